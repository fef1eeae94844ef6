/*
 * Numerical helpers for a weighted cloud of state vectors. Weights are normalised, masked or
 * tempered first; the mean, covariance and robust kernel matrix are then formed from them, and
 * resampling combines these results. regularized_resample picks parent indices, then pulls each
 * parent towards the mean and adds Gaussian noise, first trying equinoctial elements and falling
 * back to the coordinates it was given. Randomness flows through two numbers owned by the caller,
 * a seed and a draw counter: opening a stream advances the counter, so the order of calls decides
 * which numbers come out. Weight lists that cannot be used are replaced by equal weights instead
 * of being reported.
 */
#include "estimation/filters/particle_weights.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "estimation/filters/factorisation.hpp"
#include "estimation/filters/kalman_common.hpp"
#include "math/robust_scale.hpp"
#include "math/splitmix64.hpp"

namespace nv {
namespace {

// 2⁻⁵², the floor under 1 − Σw² in weighted_covariance, below which the small-sample correction
// would divide by rounding noise.
constexpr double MACHINE_EPSILON = 2.220446049250313e-16;

// The shared fallback when weights carry no usable information. A count of zero gives an empty
// list, and the max keeps the divisor at one or more.
std::vector<double> uniform_weights(std::size_t n) {
  return std::vector<double>(n, 1.0 / static_cast<double>(std::max<std::size_t>(n, 1)));
}

// (4 / (d + 2))^(1/(d+4)) · N^(−1/(d+4)), the normal-reference bandwidth.
double bandwidth(Eigen::Index d, std::size_t count) {
  // For d = 6 and 1000 particles: (4/8)^0.1 ≈ 0.933 times 1000^−0.1 ≈ 0.501 gives h ≈ 0.468. More
  // particles shrink h slowly, so the jitter fades as the cloud grows.
  const double dd = static_cast<double>(d);
  return std::pow(4.0 / (dd + 2.0), 1.0 / (dd + 4.0)) * std::pow(static_cast<double>(count), -1.0 / (dd + 4.0));
}

// With L·Lᵀ = kernel, the factor h·L yields noise of covariance h²·kernel, which is the amount
// kernel_shrink_factors subtracts. Both must be given the same h.
std::optional<Eigen::MatrixXd> scaled_kernel_factor(const Eigen::MatrixXd& kernel, double h) {
  auto l = lower_cholesky_with_eigen_floor(kernel);
  if (!l) return std::nullopt;
  return Eigen::MatrixXd(h * *l);
}

// Element-space jitter; nothing when a particle does not convert or the kernel has no factor.
std::optional<std::vector<Eigen::VectorXd>> element_jitter(const std::vector<Eigen::VectorXd>& particles,
                                                           const std::vector<double>& weights,
                                                           const std::vector<std::size_t>& parents,
                                                           const ModifiedJulianDate& epoch, std::uint64_t seed,
                                                           std::uint64_t& draw_counter) {
  // Both ways of giving up lie before the stream is opened below, so a failed attempt leaves
  // draw_counter alone and the caller's Cartesian kernel takes the stream this one would have
  // used.
  const std::size_t n = particles.size();
  std::vector<Eigen::VectorXd> elements;
  elements.reserve(n);
  for (const auto& x : particles) {
    auto e = cartesian_vector_to_equinoctial(x, epoch);
    // One failed conversion abandons the whole attempt, because the moments below need the entire
    // cloud in one set of coordinates.
    if (!e) return std::nullopt;
    elements.push_back(std::move(*e));
  }
  // Mean longitude is averaged as a direction. Equal weights on 0.1 and 2π − 0.1 give 0 here,
  // where a plain average would give π, on the far side of the orbit.
  double s = 0.0, c = 0.0;
  for (std::size_t k = 0; k < std::min(weights.size(), n); ++k) {
    s += weights[k] * std::sin(elements[k](5));
    c += weights[k] * std::cos(elements[k](5));
  }
  const double l_bar = std::atan2(s, c);
  for (auto& e : elements) {
    // Moves each longitude to the turn within π of l_bar. fmod keeps the sign of its dividend,
    // hence the correction for negative r. With l_bar = 0.1 and L = 6.2, r = 9.2416 − 6.2832 =
    // 2.9584 and the result is −0.0832, the same angle next to the mean.
    double r = std::fmod(e(5) - l_bar + std::numbers::pi, 2.0 * std::numbers::pi);
    if (r < 0.0) r += 2.0 * std::numbers::pi;
    e(5) = l_bar + (r - std::numbers::pi);
  }
  // These linear moments are meaningful for L because of the unwrapping above; a cloud straddling
  // zero would otherwise show a spread of about π.
  const Eigen::VectorXd mu = weighted_mean(elements, weights);
  const Eigen::MatrixXd p = weighted_covariance(elements, weights, mu);
  const Eigen::MatrixXd b = robust_kernel_matrix(elements, weights, p);
  const Eigen::Index d = mu.size();
  // The bandwidth follows the number of particles being produced, which may differ from the number
  // in the cloud.
  const double h = bandwidth(d, parents.size());
  auto l_b = scaled_kernel_factor(b, h);
  if (!l_b) return std::nullopt;
  // A second stream, separate from the one that chose the parents, so the kernel noise does not
  // depend on how many uniforms the resampling strategy consumed.
  std::uint64_t stream = stream_seed(seed, draw_counter);
  const auto kernel = draw_gaussian_samples(Eigen::VectorXd::Zero(d), *l_b, parents.size(), stream);
  const Eigen::VectorXd phi = kernel_shrink_factors(p, b, h);
  std::vector<Eigen::VectorXd> out;
  out.reserve(parents.size());
  for (std::size_t m = 0; m < parents.size(); ++m) {
    const std::size_t parent = parents[m];
    Eigen::VectorXd y = ((elements[parent] - mu).cwiseProduct(phi) + mu) + kernel[m];
    // The unwrapped longitude plus noise may be negative or beyond a full turn, so the state is
    // normalised before it is converted.
    normalize_equinoctial_state(y);
    auto x = equinoctial_vector_to_cartesian(y, epoch);
    // A jittered state that does not convert is replaced by its unjittered parent, which keeps the
    // output as long as the parent list.
    out.push_back(x ? std::move(*x) : particles[parent]);
  }
  return out;
}

}  // namespace

// SplitMix64 adds a fixed increment to its state per output, so multiplying by the counter jumps
// straight to the wanted output without stepping through the earlier ones. Counter 2, for
// instance, gives the third output. Unsigned arithmetic wraps modulo 2⁶⁴, which the generator
// relies on. The counter is the caller's and must be carried forward, or the next stream repeats
// this one.
std::uint64_t stream_seed(std::uint64_t seed, std::uint64_t& draw_counter) {
  std::uint64_t state = seed + draw_counter * math::SPLITMIX64_INCREMENT;
  ++draw_counter;
  return math::splitmix64_next(state);
}

// The result has covariance L·Lᵀ around the mean. `stream` is advanced in place, so a second call
// with the same variable continues the sequence; the sample-then-component order of draws is part
// of what makes results reproducible.
std::vector<Eigen::VectorXd> draw_gaussian_samples(const Eigen::VectorXd& mean, const Eigen::MatrixXd& lower_factor,
                                                   std::size_t count, std::uint64_t& stream) {
  std::vector<Eigen::VectorXd> samples;
  samples.reserve(count);
  const Eigen::Index d = mean.size();
  Eigen::VectorXd z(d);
  for (std::size_t k = 0; k < count; ++k) {
    for (Eigen::Index i = 0; i < d; ++i) z(i) = math::gaussian_from_splitmix64(stream);
    samples.push_back(lower_factor * z + mean);
  }
  return samples;
}

// Weights {2, 6} become {0.25, 0.75}. A list of the wrong length, or one whose sum is zero,
// negative, infinite or NaN, becomes `count` equal weights, so the result always has `count`
// entries.
std::vector<double> normalize_weights(const std::vector<double>& weights, std::size_t count) {
  if (weights.size() != count) return uniform_weights(count);
  double s = 0.0;
  for (double w : weights) s += w;
  // Written as a negated test so that a NaN sum also takes the fallback.
  if (!(std::isfinite(s) && s > 0.0)) return uniform_weights(count);
  std::vector<double> out(weights);
  for (double& w : out) w /= s;
  return out;
}

// Removes the invalid particles' share and rescales the rest. Weights {0.5, 0.3, 0.2} with the
// middle one invalid have a surviving sum of 0.7 and become {0.714, 0, 0.286}.
std::vector<double> mask_weights(const std::vector<double>& weights, const std::vector<bool>& valid) {
  const std::size_t n = weights.size();
  if (valid.size() != n || n == 0) return uniform_weights(valid.size());
  const auto v = static_cast<std::size_t>(std::count(valid.begin(), valid.end(), true));
  // With no valid particle left, equal weights go to the whole cloud, invalid particles included,
  // so the sum stays one.
  if (v == 0) return uniform_weights(n);
  std::vector<double> out(n, 0.0);
  double s = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    if (valid[k]) {
      out[k] = weights[k];
      s += weights[k];
    }
  }
  const bool usable = std::isfinite(s) && s > 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    // If the survivors' weights have no usable sum, they share equally among the v valid ones
    // while the invalid ones stay at zero.
    if (valid[k]) out[k] = usable ? out[k] / s : 1.0 / static_cast<double>(v);
  }
  return out;
}

// Computes w·Lᵉ, normalised, in logarithms. The result is as long as the shorter input list;
// `count` sizes the equal-weight fallback alone.
std::vector<double> tempered_reweight(const std::vector<double>& weights, const std::vector<double>& log_likelihoods,
                                      double exponent, std::size_t count) {
  const std::size_t m = std::min(weights.size(), log_likelihoods.size());
  std::vector<double> lambda(m);
  double top = -std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < m; ++k) {
    const double value = std::log(weights[k]) + exponent * log_likelihoods[k];
    // A zero weight has logarithm −∞, and a NaN or infinite likelihood is mapped there too. Such a
    // particle ends with weight zero instead of spoiling the sum.
    lambda[k] = std::isfinite(value) ? value : -std::numeric_limits<double>::infinity();
    top = std::max(top, lambda[k]);
  }
  // Must precede the subtraction below, where −∞ − (−∞) would be NaN.
  if (m == 0 || top == -std::numeric_limits<double>::infinity()) return uniform_weights(count);
  double s = 0.0;
  for (double& l : lambda) {
    // Subtracting the largest exponent makes the best particle exp(0) = 1, so the sum is at least
    // one. Log-likelihoods −1000 and −1001 would both underflow to zero if exponentiated directly;
    // shifted, they give 1 and 0.368, hence weights 0.731 and 0.269.
    l = std::exp(l - top);
    s += l;
  }
  for (double& l : lambda) l /= s;
  return lambda;
}

// Expects weights that sum to one. Four weights of 0.25 give 4, {0.5, 0.5, 0, 0} gives 2, and a
// single dominant weight gives 1. An empty or all-zero list gives 0.
double effective_sample_size(const std::vector<double>& weights) {
  double s = 0.0;
  for (double w : weights) s += w * w;
  return s > 0.0 ? 1.0 / s : 0.0;
}

// The weighted sum is not divided by the total weight, so weights must already sum to one. A list
// of the wrong length selects the plain average.
Eigen::VectorXd weighted_mean(const std::vector<Eigen::VectorXd>& particles, const std::vector<double>& weights) {
  if (particles.empty()) return Eigen::VectorXd(0);
  Eigen::VectorXd sum = Eigen::VectorXd::Zero(particles.front().size());
  if (weights.size() == particles.size()) {
    for (std::size_t k = 0; k < particles.size(); ++k) sum += weights[k] * particles[k];
    return sum;
  }
  for (const auto& x : particles) sum += x;
  return sum / static_cast<double>(particles.size());
}

// Divides by 1 − Σw², which for equal weights is the familiar n − 1 correction. Values 0 and 2 at
// weight 0.5 give a raw sum of 1 and 1 − 0.5 = 0.5, hence a variance of 2. One particle or a
// mismatched weight list gives a zero matrix.
Eigen::MatrixXd weighted_covariance(const std::vector<Eigen::VectorXd>& particles, const std::vector<double>& weights,
                                    const Eigen::VectorXd& mean) {
  const Eigen::Index d = mean.size();
  Eigen::MatrixXd p = Eigen::MatrixXd::Zero(d, d);
  const std::size_t n = particles.size();
  if (n <= 1 || weights.size() != n) return p;
  double s2 = 0.0;
  for (double w : weights) s2 += w * w;
  for (std::size_t k = 0; k < n; ++k) {
    const Eigen::VectorXd dx = particles[k] - mean;
    p += weights[k] * dx * dx.transpose();
  }
  // When one particle holds nearly all the weight the divisor vanishes, and the uncorrected sum is
  // kept.
  if (1.0 - s2 > MACHINE_EPSILON) p /= (1.0 - s2);
  return symmetrize_matrix(p);
}

// Returns an actual element, the first in ascending order at which the accumulated weight reaches
// half the total, with no averaging of neighbours. Values {3, 1, 2} with weights {0.2, 0.5, 0.3}
// give 1, since its 0.5 already meets the half.
double weighted_median(const std::vector<double>& values, const std::vector<double>& weights) {
  if (values.empty()) return 0.0;
  std::vector<std::size_t> order(values.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // strong_order places NaN values too, where a plain less-than would break the ordering the sort
  // requires. Ties stay in particle order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return std::strong_order(values[a], values[b]) < 0; });
  const auto usable = [](double w) { return std::isfinite(w) && w > 0.0; };
  double total = 0.0;
  if (weights.size() == values.size()) {
    for (double w : weights) total += usable(w) ? w : 0.0;
  }
  if (weights.size() == values.size() && total > 0.0) {
    double running = 0.0;
    for (std::size_t i : order) {
      running += usable(weights[i]) ? weights[i] : 0.0;
      if (running >= total * 0.5) return values[i];
    }
    return values[order.back()];
  }
  // Without usable weights each value counts as one: {5, 1, 3} has half = 1.5, reached at the
  // second sorted value, 3.
  const double half = static_cast<double>(values.size()) * 0.5;
  double running = 0.0;
  for (std::size_t i : order) {
    running += 1.0;
    if (running >= half) return values[i];
  }
  return values[order.back()];
}

// Scales the covariance as D·Σ·D with factors of at most one, so outliers do not widen the jitter
// while correlations between the scaled axes are kept. A spread of 10 against a robust estimate of
// 4 gives a factor 0.4 and turns the variance 100 into 16.
Eigen::MatrixXd robust_kernel_matrix(const std::vector<Eigen::VectorXd>& particles, const std::vector<double>& weights,
                                     const Eigen::MatrixXd& covariance) {
  const std::size_t n = particles.size();
  const Eigen::Index d = covariance.rows();
  if (n <= 1 || weights.size() != n || d == 0) return covariance;
  Eigen::VectorXd r = Eigen::VectorXd::Ones(d);
  std::vector<double> component(n), deviation(n);
  for (Eigen::Index j = 0; j < d; ++j) {
    const double s = std::sqrt(std::max(covariance(j, j), 0.0));
    // An axis without a positive finite spread keeps factor one, which also avoids dividing by
    // zero below.
    if (!(std::isfinite(s) && s > 0.0)) continue;
    for (std::size_t k = 0; k < n; ++k) component[k] = particles[k](j);
    const double median = weighted_median(component, weights);
    for (std::size_t k = 0; k < n; ++k) deviation[k] = std::fabs(component[k] - median);
    const double sigma = MAD_TO_SIGMA * weighted_median(deviation, weights);
    // The kernel can shrink but not widen. If the weighted median deviation is zero, the factor is
    // zero and the axis's row and column vanish.
    if (s > sigma && std::isfinite(sigma)) r(j) = sigma / s;
  }
  // An exact comparison works because untouched factors are still the literal 1.0; the covariance
  // is then returned bit for bit.
  if ((r.array() == 1.0).all()) return covariance;
  Eigen::MatrixXd b = covariance;
  for (Eigen::Index i = 0; i < d; ++i) {
    for (Eigen::Index j = 0; j < d; ++j) b(i, j) = covariance(i, j) * (r(i) * r(j));
  }
  return b;
}

// Solves φ²·P + h²·B = P on each diagonal entry, so shrinking plus jitter restores the variance.
// With P = B = 4 and h = 0.5, φ = √0.75 ≈ 0.866, and 3 + 1 = 4. The max yields φ = 0 when the
// kernel alone exceeds P; an axis with no variance keeps φ = 1.
Eigen::VectorXd kernel_shrink_factors(const Eigen::MatrixXd& covariance, const Eigen::MatrixXd& kernel,
                                      double bandwidth) {
  const Eigen::Index d = covariance.rows();
  Eigen::VectorXd phi = Eigen::VectorXd::Ones(d);
  for (Eigen::Index j = 0; j < d; ++j) {
    const double p = covariance(j, j);
    if (p > 0.0) phi(j) = std::sqrt(std::max(1.0 - (bandwidth * bandwidth * kernel(j, j)) / p, 0.0));
  }
  return phi;
}

// The systematic branch compares against running sums on a scale of one and so needs normalised
// weights; the multinomial branch scales by the actual total. Empty weights or a zero count return
// nothing and leave the stream untouched.
std::vector<std::size_t> resample_indices(const std::vector<double>& weights, std::size_t count,
                                          ResamplingStrategy strategy, std::uint64_t& stream) {
  const std::size_t n = weights.size();
  std::vector<std::size_t> indices;
  if (n == 0 || count == 0) return indices;
  indices.reserve(count);
  if (strategy == ResamplingStrategy::Systematic) {
    const double u = math::uniform_from_splitmix64(stream);
    double c = weights[0];
    std::size_t l = 0;
    for (std::size_t k = 0; k < count; ++k) {
      // One offset u places `count` evenly spaced thresholds. Weights {0.1, 0.6, 0.3} with u = 0.5
      // and three draws give t = 0.167, 0.5, 0.833 and parents 1, 1, 2. The bound on l stops
      // rounding in the running sum from walking past the last weight.
      const double t = (u + static_cast<double>(k)) / static_cast<double>(count);
      while (l < n - 1 && t > c) c += weights[++l];
      indices.push_back(l);
    }
    return indices;
  }
  // A single particle needs no random number, so the stream does not advance here.
  if (n == 1) return std::vector<std::size_t>(count, 0);
  std::vector<double> running(n);
  double sum = 0.0;
  for (std::size_t j = 0; j < n; ++j) running[j] = (sum += weights[j]);
  const double total = running[n - 1];
  for (std::size_t k = 0; k < count; ++k) {
    const double t = total * math::uniform_from_splitmix64(stream);
    std::size_t lo = 0, hi = n - 1;
    while (lo < hi) {
      // Finds the first running sum not below t. For sums {0.1, 0.7, 1.0} and t = 0.5, hi drops to
      // 1, then lo rises to 1, and index 1 is chosen.
      const std::size_t mid = (lo + hi) / 2;
      if (running[mid] < t)
        lo = mid + 1;
      else
        hi = mid;
    }
    indices.push_back(lo);
  }
  return indices;
}

std::vector<Eigen::VectorXd> regularized_resample(const std::vector<Eigen::VectorXd>& particles,
                                                  const std::vector<double>& weights, const Eigen::MatrixXd& covariance,
                                                  std::size_t count, ResamplingStrategy strategy,
                                                  const std::optional<ModifiedJulianDate>& epoch, std::uint64_t seed,
                                                  std::uint64_t& draw_counter) {
  // Opened before the empty check, so a call on an empty cloud still advances the counter by one.
  std::uint64_t stream = stream_seed(seed, draw_counter);
  if (particles.empty()) return {};
  // A weight list that does not match the cloud would be read past its end.
  const std::vector<double> w =
      weights.size() == particles.size() ? weights : normalize_weights(weights, particles.size());
  const auto parents = resample_indices(w, count, strategy, stream);
  if (epoch) {
    // The element path works out its own moments in element space; `covariance` is used by the
    // Cartesian path below.
    if (auto jittered = element_jitter(particles, w, parents, *epoch, seed, draw_counter)) return *jittered;
  }
  std::vector<Eigen::VectorXd> out;
  out.reserve(parents.size());
  // Parents are copied before the kernel is factored, so if no factor exists the plain resample is
  // returned and no second stream is opened.
  for (std::size_t p : parents) out.push_back(particles[p]);
  const Eigen::MatrixXd b = robust_kernel_matrix(particles, w, covariance);
  const double h = bandwidth(covariance.rows(), parents.size());
  auto l_b = scaled_kernel_factor(b, h);
  if (!l_b) return out;
  std::uint64_t kernel_stream = stream_seed(seed, draw_counter);
  const auto kernel =
      draw_gaussian_samples(Eigen::VectorXd::Zero(covariance.rows()), *l_b, parents.size(), kernel_stream);
  const Eigen::VectorXd mu = weighted_mean(particles, w);
  const Eigen::VectorXd phi = kernel_shrink_factors(covariance, b, h);
  // Shrinks about the mean of the original cloud, not of the resampled one. Shrinking before
  // adding the noise leaves the kernel at its full h²·B.
  for (std::size_t m = 0; m < out.size(); ++m) out[m] = ((out[m] - mu).cwiseProduct(phi) + mu) + kernel[m];
  return out;
}

}  // namespace nv
