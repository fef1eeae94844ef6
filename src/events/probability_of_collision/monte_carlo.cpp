// Monte Carlo probability of collision: sampled encounters scored as hits or misses, drawn in
// chunks of 65,536 samples that each run their own SplitMix64 stream from a seed of their own,
// so the hit count is the same for any number of threads and any scheduling.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "forces/gravity/earth_model.hpp"
#include "core/format.hpp"
#include "twobody/two_body.hpp"
#include "events/probability_of_collision/probability_of_collision.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"

namespace nv {

namespace {

// Being odd, this step makes a 64-bit state pass through all 2^64 values before one repeats. It
// both advances each stream and spaces the chunk seeds.
constexpr std::uint64_t GAMMA = 0x9e3779b97f4a7c15ULL;
using constants::TWO_PI;
// The interior points sit at this fraction of the bracket. Because 1 - GOLDEN equals GOLDEN
// squared, one of the two points stays usable after each shrink.
constexpr double GOLDEN = 0.6180339887498948;
constexpr int SCAN_INTERVALS = 32;
// Each step keeps 0.618 of the bracket, so 30 steps shrink it to about 5.4e-7 of its starting
// width.
constexpr int GOLDEN_ITERATIONS = 30;
constexpr std::uint64_t TWO_BODY_ITERATIONS = 50;
// Samples between two looks at the stop flag.
constexpr std::uint64_t STOP_POLL = 4096;

// Each xor-shift and each multiplication by an odd constant can be undone, so distinct inputs give
// distinct outputs. Distinct chunk indices under one seed therefore get distinct chunk seeds.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Each chunk owns one generator, so the state needs no locking. A change in how many draws a
// sample takes, or in their order, changes the hit count obtained for a given seed.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t state) : state_(state) {}
  std::uint64_t next() {
    state_ += GAMMA;
    return mix(state_);
  }
  // The top 53 bits fill a double's significand exactly, giving multiples of 2^-53 from 0 up to
  // but excluding 1.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Box-Muller, cosine branch only.
  double normal() {
    double u1 = 0.0;
    double u2 = 0.0;
    // Zero must be redrawn because its logarithm is infinite. The smallest non-zero uniform is
    // 2^-53, about 1.1e-16, so the threshold rejects nothing else; it also limits a normal to
    // about 8.6 in magnitude.
    do {
      u1 = uniform();
      u2 = uniform();
    } while (!(u1 > 1e-300));
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(TWO_PI * u2);
  }

 private:
  std::uint64_t state_;
};

Error interrupted() { return Error::failure("interrupted"); }

// Lower-triangular L with L·Lᵀ = m; every pivot must be strictly positive.
template <int N>
bool cholesky(const Eigen::Matrix<double, N, N>& m, Eigen::Matrix<double, N, N>& l) {
  // The loops write only the diagonal and below, while the samplers multiply by the whole matrix,
  // so the upper part has to be zero.
  l.setZero();
  for (int j = 0; j < N; ++j) {
    double d = m(j, j);
    for (int k = 0; k < j; ++k) d -= l(j, k) * l(j, k);
    // The negated test also refuses a NaN pivot. On failure l is left partly filled and must not
    // be used.
    if (!(d > 0.0)) return false;
    l(j, j) = std::sqrt(d);
    for (int i = j + 1; i < N; ++i) {
      // Only the lower triangle of m is read; the entries above the diagonal are taken to mirror
      // it.
      double s = m(i, j);
      for (int k = 0; k < j; ++k) s -= l(i, k) * l(j, k);
      l(i, j) = s / l(j, j);
    }
  }
  return true;
}

// Every chunk is full except possibly the last: 100,000 samples give 65,536 and then 34,464. The
// index must be below the chunk count, or the unsigned subtraction wraps round.
std::uint64_t chunk_size(std::uint64_t samples, std::uint64_t index) {
  return std::min(MONTE_CARLO_PC_CHUNK, samples - MONTE_CARLO_PC_CHUNK * index);
}

// Sums the chunks' hit counts, the chunks spread over the pool.
template <class Chunk>
std::expected<std::uint64_t, Error> run_chunks(std::uint64_t samples, std::uint64_t seed, Chunk&& chunk) {
  // Rounds up, so a remainder gets a chunk of its own: (100,000 + 65,535) / 65,536 = 2.
  const std::uint64_t chunks = (samples + MONTE_CARLO_PC_CHUNK - 1) / MONTE_CARLO_PC_CHUNK;
  std::vector<std::uint64_t> seeds(chunks);
  for (std::uint64_t i = 0; i < chunks; ++i) seeds[i] = monte_carlo_chunk_seed(seed, i);
  // The callable may run on several threads at once, so it may only read what it captures; both
  // samplers keep their generator and hit counter local to the call. Seed and size depend on the
  // index alone, not on the thread.
  auto counts = parallel::try_map(chunks, [&](std::size_t i) { return chunk(seeds[i], chunk_size(samples, i)); });
  // An error from the map discards the whole count, so a stopped run never reports a probability
  // from part of its samples.
  if (!counts) return std::unexpected(counts.error());
  std::uint64_t hits = 0;
  for (std::uint64_t c : *counts) hits += c;
  return hits;
}

// Samples only the relative position and scores its closest approach along the unperturbed
// relative velocity, with no limit on time. The velocity parts of the covariances play no role.
std::expected<std::uint64_t, Error> sample_linear_relative(const CartesianState& a, const CartesianState& b,
                                                           const PcCovariance6& cov_a, const PcCovariance6& cov_b,
                                                           std::uint64_t samples, std::uint64_t seed,
                                                           double radius_km) {
  // The covariance of a difference of independent positions is the sum of their covariances, so
  // one three-dimensional draw replaces two.
  const Eigen::Matrix3d sigma = cov_a.topLeftCorner<3, 3>() + cov_b.topLeftCorner<3, 3>();
  Eigen::Matrix3d l;
  if (!cholesky<3>(sigma, l))
    return std::unexpected(Error::invalid_argument("combined position covariance must be positive-definite"));
  const Eigen::Vector3d r = (b.position - a.position).to_eigen();
  const Eigen::Vector3d v = (*b.velocity - *a.velocity).to_eigen();
  const double v2 = v.dot(v);
  // Below a relative speed of 1e-9 the projection would divide by almost nothing, so the sampled
  // separation itself is scored.
  const bool degenerate = v2 < 1e-18;
  const double r2 = radius_km * radius_km;
  return run_chunks(samples, seed,
                    [&](std::uint64_t chunk_seed, std::uint64_t count) -> std::expected<std::uint64_t, Error> {
                      SplitMix64 rng(chunk_seed);
                      std::uint64_t hits = 0;
                      for (std::uint64_t s = 0; s < count; ++s) {
                        if (s % STOP_POLL == 0 && parallel::stop_requested()) return std::unexpected(interrupted());
                        // Separate statements fix the order of the draws; as constructor arguments
                        // they could be evaluated in any order, and the result for a seed could
                        // differ between compilers.
                        double z1 = rng.normal();
                        double z2 = rng.normal();
                        double z3 = rng.normal();
                        const Eigen::Vector3d p = r + l * Eigen::Vector3d(z1, z2, z3);
                        double p2 = p.dot(p);
                        double d2 = 0.0;
                        if (degenerate) {
                          d2 = p2;
                        } else {
                          double pv = p.dot(v);
                          // Removes the part of p along v. With p = (3, 4, 0) and v = (2, 0, 0)
                          // this is 25 - 36/4 = 16, a miss of 4. The clamp absorbs a slightly
                          // negative result from rounding.
                          d2 = std::max(p2 - pv * pv / v2, 0.0);
                        }
                        if (d2 <= r2) ++hits;
                      }
                      return hits;
                    });
}

// Draws full position and velocity for both objects, moves each along its own orbit, and looks for
// the smallest separation between -h and +h seconds from the epoch. A coarse scan finds the
// neighbourhood and a golden-section search refines it.
std::expected<std::uint64_t, Error> sample_two_body(const CartesianState& a, const CartesianState& b,
                                                    const PcCovariance6& cov_a, const PcCovariance6& cov_b,
                                                    const MonteCarloPcSettings& settings, double half_window_s,
                                                    double radius_km) {
  PcCovariance6 la;
  PcCovariance6 lb;
  if (!cholesky<6>(cov_a, la))
    return std::unexpected(Error::invalid_argument("object A 6x6 covariance must be positive-definite"));
  if (!cholesky<6>(cov_b, lb))
    return std::unexpected(Error::invalid_argument("object B 6x6 covariance must be positive-definite"));
  const double mu = bodies::egm96_earth_model().mu;
  const double h = half_window_s;
  const double r2 = radius_km * radius_km;
  using Vector6 = Eigen::Matrix<double, 6, 1>;
  const Vector6 mean_a =
      (Vector6() << a.position.x, a.position.y, a.position.z, a.velocity->x, a.velocity->y, a.velocity->z).finished();
  const Vector6 mean_b =
      (Vector6() << b.position.x, b.position.y, b.position.z, b.velocity->x, b.velocity->y, b.velocity->z).finished();

  auto position_at = [&](const Vector6& state, double t) {
    const CartesianVector r0{state(0), state(1), state(2)};
    const CartesianVector v0{state(3), state(4), state(5)};
    auto moved = propagate_two_body_universal(r0, v0, TWO_BODY_ITERATIONS, t, mu);
    if (moved) return moved->position;
    // When the propagator returns an error, straight-line motion stands in, so the sample is still
    // scored and the sample count stays the divisor of the probability.
    return CartesianVector{r0.x + v0.x * t, r0.y + v0.y * t, r0.z + v0.z * t};
  };

  return run_chunks(settings.samples, settings.seed,
                    [&](std::uint64_t chunk_seed, std::uint64_t count) -> std::expected<std::uint64_t, Error> {
                      SplitMix64 rng(chunk_seed);
                      std::uint64_t hits = 0;
                      for (std::uint64_t s = 0; s < count; ++s) {
                        // Polled far more often than in the linear sampler because one sample can
                        // take 65 separation evaluations, each with two propagations.
                        if (s % 64 == 0 && parallel::stop_requested()) return std::unexpected(interrupted());
                        Vector6 z;
                        for (int i = 0; i < 6; ++i) z(i) = rng.normal();
                        // The explicit vector type forces evaluation here. With auto, Eigen could
                        // keep an expression referring to z, which the next loop overwrites.
                        const Vector6 state_a = mean_a + la * z;
                        for (int i = 0; i < 6; ++i) z(i) = rng.normal();
                        const Vector6 state_b = mean_b + lb * z;
                        auto d2 = [&](double t) {
                          CartesianVector d = position_at(state_a, t) - position_at(state_b, t);
                          return d.x * d.x + d.y * d.y + d.z * d.z;
                        };
                        // k = 0 gives -h, k = 16 gives the epoch itself and k = 32 gives +h, so
                        // the scan evaluates 33 points.
                        auto time_at = [&](int k) { return static_cast<double>(k) / SCAN_INTERVALS * 2.0 * h - h; };
                        double smallest = std::numeric_limits<double>::infinity();
                        int index = 0;
                        for (int k = 0; k <= SCAN_INTERVALS; ++k) {
                          double value = d2(time_at(k));
                          if (k == 0 || value < smallest) {
                            smallest = value;
                            index = k;
                          }
                        }
                        // One scan point within the radius already settles the sample, so the
                        // refinement is skipped.
                        if (smallest <= r2) {
                          ++hits;
                          continue;
                        }
                        // The bracket spans the neighbours of the lowest scan point, h/8 wide, and
                        // is cut to one interval at either end of the window so that the search
                        // stays inside it.
                        double left = time_at(std::max(index - 1, 0));
                        double right = time_at(std::min(index + 1, SCAN_INTERVALS));
                        double x1 = right - GOLDEN * (right - left);
                        double x2 = left + GOLDEN * (right - left);
                        double f1 = d2(x1);
                        double f2 = d2(x2);
                        for (int i = 0; i < GOLDEN_ITERATIONS; ++i) {
                          // The lower point shows which end to drop. For a bracket from 0 to 1 the
                          // points are 0.382 and 0.618; dropping the right end leaves 0 to 0.618,
                          // whose upper point is again 0.382, so only 0.236 needs evaluating. The
                          // old point must be moved before it is overwritten.
                          if (f1 < f2) {
                            right = x2;
                            x2 = x1;
                            f2 = f1;
                            x1 = right - GOLDEN * (right - left);
                            f1 = d2(x1);
                          } else {
                            left = x1;
                            x1 = x2;
                            f1 = f2;
                            x2 = left + GOLDEN * (right - left);
                            f2 = d2(x2);
                          }
                        }
                        if (std::min({f1, f2, smallest}) <= r2) ++hits;
                      }
                      return hits;
                    });
}

double half_window_seconds(const TimeSpan& span) {
  // The conversion to double comes before the multiplication, so a very large day count cannot
  // overflow an integer.
  double days = static_cast<double>(span.days) * 86400.0;
  return days + static_cast<double>(span.nanoseconds) * 1e-9;
}

}  // namespace

// Equals output number index + 1 of a SplitMix64 stream started at seed, computed directly without
// stepping through the earlier ones. The unsigned arithmetic may wrap, which is well defined.
std::uint64_t monte_carlo_chunk_seed(std::uint64_t seed, std::uint64_t index) {
  return mix(seed + (index + 1) * GAMMA);
}

double acklam_normal_quantile(double q) {
  static constexpr double A[] = {-39.69683028665376, 220.9460984245205,  -275.9285104469687,
                                 138.357751867269,   -30.66479806614716, 2.506628277459239};
  static constexpr double B[] = {-54.47609879822406, 161.5858368580409, -155.6989798598866, 66.80131188771972,
                                 -13.28068155288572};
  static constexpr double C[] = {-0.007784894002430293, -0.3223964580411365, -2.400758277161838,
                                 -2.549732539343734,    4.374664141464968,   2.938163982698783};
  static constexpr double D[] = {0.007784695709041462, 0.3224671290700398, 2.445134137142996, 3.754408661907416};
  // The ends are handled first because the tail formula would take the logarithm of zero there.
  if (q <= 0.0) return -std::numeric_limits<double>::infinity();
  if (q >= 1.0) return std::numeric_limits<double>::infinity();
  auto tail = [&](double s) {
    return (((((C[0] * s + C[1]) * s + C[2]) * s + C[3]) * s + C[4]) * s + C[5]) /
           ((((D[0] * s + D[1]) * s + D[2]) * s + D[3]) * s + 1.0);
  };
  // The tail formula returns the negative, lower-side value; the upper side uses it on 1 - q with
  // the sign turned.
  if (q < 0.02425) return tail(std::sqrt(-2.0 * std::log(q)));
  if (q > 0.97575) return -tail(std::sqrt(-2.0 * std::log(1.0 - q)));
  // Here the result is t times a ratio in t squared, so it is odd about the median and exactly 0
  // at q = 0.5. A 95% interval asks for q = 0.975, which still falls in this branch.
  double t = q - 0.5;
  double w = t * t;
  return t * (((((A[0] * w + A[1]) * w + A[2]) * w + A[3]) * w + A[4]) * w + A[5]) /
         (((((B[0] * w + B[1]) * w + B[2]) * w + B[3]) * w + B[4]) * w + 1.0);
}

// The interval keeps a useful width when there are no hits: 0 of 10,000 at 95% gives 0 to about
// 3.84e-4. The sample count must not be zero, since it is a divisor.
std::pair<double, double> wilson_interval(std::uint64_t hits, std::uint64_t samples, double confidence_level) {
  // The excluded probability is shared equally by both sides, so a level of 0.95 needs the 0.975
  // quantile, about 1.96.
  const double z = acklam_normal_quantile((1.0 + confidence_level) / 2.0);
  const double n = static_cast<double>(samples);
  const double p = static_cast<double>(hits) / n;
  const double z2 = z * z;
  const double den = 1.0 + z2 / n;
  const double centre = (p + z2 / (2.0 * n)) / den;
  const double half = (z / den) * std::sqrt(p * (1.0 - p) / n + z2 / (4.0 * n * n));
  return {std::max(centre - half, 0.0), std::min(centre + half, 1.0)};
}

// Checks settings, radius and velocities before any sampling. It compares neither the frames nor
// the epochs of the states, so the caller must pass states that agree in both.
std::expected<MonteCarloPcResult, Error> monte_carlo_pc(const CartesianState& a, const CartesianState& b,
                                                        const PcCovariance6& cov_a, const PcCovariance6& cov_b,
                                                        const MonteCarloPcSettings& settings, double radius_km) {
  if (settings.samples < MIN_MONTE_CARLO_PC_SAMPLES)
    return std::unexpected(Error::invalid_argument(fmt::format("Monte Carlo Pc requires at least {} samples; got {}",
                                                               MIN_MONTE_CARLO_PC_SAMPLES, settings.samples)));
  if (settings.samples > MAX_MONTE_CARLO_PC_SAMPLES)
    return std::unexpected(Error::invalid_argument(
        fmt::format("Monte Carlo Pc takes at most {} samples; got {}", MAX_MONTE_CARLO_PC_SAMPLES, settings.samples)));
  // Written as a negation so that NaN is refused too. A level of exactly 1 would make the quantile
  // infinite.
  if (!(settings.confidence_level > 0.0 && settings.confidence_level < 1.0))
    return std::unexpected(Error::invalid_argument(
        fmt::format("confidence_level must be in (0, 1); got {}", format_display(settings.confidence_level))));
  const double half_window = half_window_seconds(settings.half_window);
  // Only the two-body sampler reads the window, so linear runs accept any value.
  if (settings.motion == PcSampleMotion::TwoBody && !(half_window > 0.0 && std::isfinite(half_window)))
    return std::unexpected(Error::invalid_argument("half_window must be positive for the TwoBody motion model"));
  if (!(radius_km > 0.0 && std::isfinite(radius_km)))
    return std::unexpected(Error::invalid_argument("combined hard-body radius must be a positive finite number"));
  // Both samplers dereference the velocities without a test of their own, so these checks must
  // come first.
  if (!a.velocity) return std::unexpected(Error::invalid_argument("state_a must have a velocity"));
  if (!b.velocity) return std::unexpected(Error::invalid_argument("state_b must have a velocity"));

  auto hits = settings.motion == PcSampleMotion::TwoBody
                  ? sample_two_body(a, b, cov_a, cov_b, settings, half_window, radius_km)
                  : sample_linear_relative(a, b, cov_a, cov_b, settings.samples, settings.seed, radius_km);
  if (!hits) return std::unexpected(hits.error());
  MonteCarloPcResult result;
  result.hits = *hits;
  result.samples = settings.samples;
  result.probability = static_cast<double>(*hits) / static_cast<double>(settings.samples);
  result.confidence_interval = wilson_interval(*hits, settings.samples, settings.confidence_level);
  result.confidence_level = settings.confidence_level;
  // Returned with the sample count and motion model so that a caller can repeat the run with the
  // same inputs.
  result.seed = settings.seed;
  result.motion = settings.motion;
  return result;
}

}  // namespace nv
