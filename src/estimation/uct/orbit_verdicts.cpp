#include "estimation/uct/orbit_verdicts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <Eigen/Cholesky>
#include <Eigen/LU>

#include "estimation/tracklets/tracklet.hpp"

namespace nv {

namespace {

constexpr double NOT_COMPUTED = std::numeric_limits<double>::quiet_NaN();
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
// Factor by which a distance's lower bound must exceed the smallest distance found (or the gate)
// before the pair is skipped.
constexpr double BOUND_MARGIN = 2.0;

PairJudgement cannot_judge() { return {PairVerdictKind::CannotJudge, NOT_COMPUTED}; }

double gate_score(double x, double gate) { return 1.0 - std::min(std::max(x / gate, 0.0), 1.0); }

PairJudgement decide(double x, double gate) {
  if (x <= gate) return {PairVerdictKind::Compatible, gate_score(x, gate)};
  return {PairVerdictKind::Incompatible, gate_score(x, gate)};
}

// The log of a running sum of exponentials; terms that are not finite are left out.
struct LogSumExp {
  double peak = NEG_INF;
  double sum = 0.0;
  void add(double x) {
    if (!std::isfinite(x)) return;
    if (x > peak) {
      sum = sum * std::exp(peak - x) + 1.0;
      peak = x;
    } else {
      sum += std::exp(x - peak);
    }
  }
  void add(const LogSumExp& other) {
    if (other.peak == NEG_INF) return;
    if (other.peak > peak) {
      sum = sum * std::exp(peak - other.peak) + other.sum;
      peak = other.peak;
    } else {
      sum += other.sum * std::exp(other.peak - peak);
    }
  }
  double value() const { return peak == NEG_INF ? NEG_INF : peak + std::log(sum); }
};

// The summaries of one side: the cloud pair's own, else computed once here.
std::vector<std::optional<double>> summaries_of(std::span<const Particle> particles,
                                                const std::optional<std::span<const std::optional<double>>>& given) {
  if (given) return {given->begin(), given->end()};
  std::vector<std::optional<double>> out;
  out.reserve(particles.size());
  for (const auto& p : particles) out.push_back(particle_summary(p));
  return out;
}

double bound(const Particle& a, const Particle& b, double sa, double sb) {
  return (a.position - b.position).squaredNorm() / (sa + sb);
}

// What the distance bounds of one particle need, from one factorisation of its symmetrised
// covariance P = L Lᵀ: the lower triangular F = L⁻¹ (so Δᵀ P⁻¹ Δ = |F Δ|²), and P and P⁻¹ packed
// as their upper triangles, P⁻¹'s off-diagonal terms doubled, so tr(Pa⁻¹ Pb) is one 21-term dot
// product (padded with zeros to whole vector registers). Present only when the particle has a
// summary (P positive definite).
using Packed = Eigen::Matrix<double, 24, 1>;

struct Metric {
  Matrix6d factor;
  Packed covariance;
  Packed precision;
};

// The inverse F = L⁻¹ of the Cholesky factor of a symmetric positive definite P = L Lᵀ, so that
// P⁻¹ = Fᵀ F; nothing when P does not factor.
std::optional<Matrix6d> inverse_factor(const Matrix6d& p) {
  Eigen::LLT<Matrix6d> llt(p);
  if (llt.info() != Eigen::Success) return std::nullopt;
  Matrix6d f = Matrix6d::Identity();
  llt.matrixL().solveInPlace(f);
  f.triangularView<Eigen::StrictlyUpper>().setZero();
  return f;
}

// The metric of one particle with a summary, nothing when its covariance cannot be inverted.
std::optional<Metric> metric_of(const Particle& particle) {
  const Matrix6d p = 0.5 * (particle.covariance + particle.covariance.transpose());
  const auto factor = inverse_factor(p);
  if (!factor) return std::nullopt;
  Metric m{*factor, Packed::Zero(), Packed::Zero()};
  const Matrix6d inverse = m.factor.transpose() * m.factor;
  if (!inverse.allFinite()) return std::nullopt;
  int k = 0;
  for (int r = 0; r < 6; ++r) {
    for (int c = r; c < 6; ++c, ++k) {
      m.covariance[k] = p(r, c);
      m.precision[k] = (r == c ? 1.0 : 2.0) * inverse(r, c);
    }
  }
  return m;
}

// Metrics built on first use: most particles of a pair far apart in time or on the sky are
// pruned by their summaries alone and never need one.
class Metrics {
 public:
  Metrics(std::span<const Particle> particles, const std::vector<std::optional<double>>& summaries)
      : particles_(particles), summaries_(summaries), metrics_(particles.size()), built_(particles.size(), false) {}
  const Metric* at(std::size_t i) {
    if (!built_[i]) {
      built_[i] = true;
      if (summaries_[i]) metrics_[i] = metric_of(particles_[i]);
    }
    return metrics_[i] ? &*metrics_[i] : nullptr;
  }

 private:
  std::span<const Particle> particles_;
  const std::vector<std::optional<double>>& summaries_;
  std::vector<std::optional<Metric>> metrics_;
  std::vector<bool> built_;
};

// Δᵀ Pa⁻¹ Δ / (1 + tr(Pa⁻¹ Pb)) as one triangular product and one dot product: this runs for
// many particle pairs and must cost far less than the factorisation it spares.
double scaled_form(const Vector6d& delta, const Metric& a, const Metric& b) {
  return (a.factor * delta).squaredNorm() / (1.0 + a.precision.dot(b.covariance));
}

// Whether a lower bound of the squared Mahalanobis distance d² = Δᵀ S⁻¹ Δ of two particles
// with positive definite covariances Pa, Pb (S = Pa + Pb) lies above `limit`. In Pa's own
// metric S ≤ (1 + tr(Pa⁻¹ Pb)) Pa, so d² ≥ Δᵀ Pa⁻¹ Δ / (1 + tr(Pa⁻¹ Pb)), and the same with a
// and b exchanged: tight when one covariance dwarfs the other, as after a long propagation.
bool distance_bound_exceeds(const Particle& a, const Metric& ma, const Particle& b, const Metric& mb, double limit) {
  Vector6d delta;
  delta << a.position - b.position, a.velocity - b.velocity;
  return scaled_form(delta, ma, mb) > limit || scaled_form(delta, mb, ma) > limit;
}

// An upper bound of the largest eigenvalue of a symmetric positive semidefinite W: the eighth
// root of Σλ⁸ = ‖W⁴‖², within a factor 6^⅛ of it; +∞ when it cannot be formed.
double largest_eigenvalue_bound(const Matrix6d& w) {
  const double scale = w.norm();
  if (!std::isfinite(scale)) return std::numeric_limits<double>::infinity();
  if (scale == 0.0) return 0.0;
  const Matrix6d unit = w / scale;
  const Matrix6d square = unit * unit;
  const double bound = scale * std::sqrt(std::sqrt(std::sqrt((square * square).norm())));
  return std::isfinite(bound) ? bound : std::numeric_limits<double>::infinity();
}

// Particles of side a per shared metric: few enough that a group's covariances share a shape
// (particles of one speed share their two-body growth), many enough that the whitening of side b
// for each group stays cheap beside the pairs it bounds.
constexpr std::size_t SHARED_METRIC_GROUP = 16;

// Metrics shared by many particle pairs of a cloud pair. With R a mean covariance and κ an upper
// bound of the largest eigenvalue of R⁻¹P for each particle's covariance P, Pa + Pb ≤ max(κa, κb)
// (Ra + Rb), so d² ≥ |L⁻¹Δ|² / max(κa, κb) where L Lᵀ = Ra + Rb. Side b has one R; side a one per
// group of particles of similar speed. Once every state is whitened by its group's L⁻¹ the bound
// costs six products a pair, and a ball around side b's whitened states bounds a whole row. A
// cross-night cloud's covariances share the shape of its two-body growth and J2 allowance, so κ
// stays within a few units where the trace bound rules nothing out. A particle without a summary
// gets κ = +∞: its pairs are never skipped by this bound.
class SharedMetric {
 public:
  SharedMetric(const CloudPair& pair, const std::vector<std::optional<double>>& sa,
               const std::vector<std::optional<double>>& sb)
      : whitened_a_(pair.a.size()), kappa_a_(pair.a.size(), INFINITE), group_of_(pair.a.size(), NONE) {
    std::vector<std::size_t> all_b(pair.b.size());
    for (std::size_t j = 0; j < all_b.size(); ++j) all_b[j] = j;
    const auto other = mean_covariance(pair.b, sb, all_b);
    const auto own_b = other ? inverse_factor(*other) : std::nullopt;
    if (!own_b) return;
    kappa_b_.reserve(pair.b.size());
    for (std::size_t j = 0; j < pair.b.size(); ++j) kappa_b_.push_back(kappa(pair.b[j], sb[j], *own_b));
    rows_bounded_ = std::all_of(sb.begin(), sb.end(), [](const auto& s) { return s.has_value(); });
    kappa_b_max_ = *std::max_element(kappa_b_.begin(), kappa_b_.end());
    // States are taken from one particle's, so whitening never subtracts large nearly equal values.
    origin_ << pair.a.front().position, pair.a.front().velocity;
    if (!origin_.allFinite()) return;
    // Grouped by speed; a speed that is not finite sorts last (a NaN would break the order).
    std::vector<double> speed(pair.a.size());
    std::vector<std::size_t> order(pair.a.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      order[i] = i;
      speed[i] = pair.a[i].velocity.squaredNorm();
      if (!std::isfinite(speed[i])) speed[i] = INFINITE;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return speed[x] < speed[y]; });
    for (std::size_t start = 0; start < order.size(); start += SHARED_METRIC_GROUP) {
      const std::span<const std::size_t> members(order.data() + start,
                                                 std::min(SHARED_METRIC_GROUP, order.size() - start));
      add_group(pair, sa, members, *other);
    }
  }

  // Whether every pair of particle i of side a with a particle of side b has d² above `limit`.
  bool row_exceeds(std::size_t i, double limit) const {
    if (group_of_[i] == NONE || !rows_bounded_) return false;
    const Group& g = groups_[group_of_[i]];
    const double gap = std::max((whitened_a_[i] - g.centre_b).norm() - g.radius_b, 0.0);
    return gap * gap > limit * std::max(kappa_a_[i], kappa_b_max_);
  }
  // Whether the pair (i, j) has d² above `limit`.
  bool pair_exceeds(std::size_t i, std::size_t j, double limit) const {
    if (group_of_[i] == NONE) return false;
    const Group& g = groups_[group_of_[i]];
    return (whitened_a_[i] - g.whitened_b[j]).squaredNorm() > limit * std::max(kappa_a_[i], kappa_b_[j]);
  }

 private:
  static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  static constexpr double INFINITE = std::numeric_limits<double>::infinity();

  struct Group {
    std::vector<Vector6d> whitened_b;
    Vector6d centre_b = Vector6d::Zero();
    double radius_b = 0.0;
  };

  static std::optional<Matrix6d> mean_covariance(std::span<const Particle> particles,
                                                 const std::vector<std::optional<double>>& summaries,
                                                 std::span<const std::size_t> members) {
    Matrix6d sum = Matrix6d::Zero();
    std::size_t count = 0;
    for (std::size_t i : members) {
      if (!summaries[i]) continue;
      sum += 0.5 * (particles[i].covariance + particles[i].covariance.transpose());
      ++count;
    }
    if (count == 0) return std::nullopt;
    sum /= static_cast<double>(count);
    if (!sum.allFinite()) return std::nullopt;
    return sum;
  }

  // κ of one particle against a reference given by its inverse factor F: the bound of the
  // largest eigenvalue of F P Fᵀ; +∞ without a summary.
  static double kappa(const Particle& particle, const std::optional<double>& summary, const Matrix6d& own) {
    if (!summary) return INFINITE;
    const Matrix6d p = 0.5 * (particle.covariance + particle.covariance.transpose());
    const Matrix6d w = own * p * own.transpose();
    return largest_eigenvalue_bound(0.5 * (w + w.transpose()));
  }

  Vector6d whiten(const Particle& particle, const Matrix6d& joint) const {
    Vector6d x;
    x << particle.position, particle.velocity;
    return joint * (x - origin_);
  }

  // One group of side a: its reference, its members' whitened states and κ, side b whitened by
  // the group's joint factor. A group whose metric cannot be formed is left out: its particles'
  // pairs are not skipped by this bound.
  void add_group(const CloudPair& pair, const std::vector<std::optional<double>>& sa,
                 std::span<const std::size_t> members, const Matrix6d& other) {
    const auto reference = mean_covariance(pair.a, sa, members);
    if (!reference) return;
    const auto own = inverse_factor(*reference);
    const auto joint = inverse_factor(*reference + other);
    if (!own || !joint) return;
    Group g;
    g.whitened_b.reserve(pair.b.size());
    for (const auto& p : pair.b) {
      g.whitened_b.push_back(whiten(p, *joint));
      if (!g.whitened_b.back().allFinite()) return;
      g.centre_b += g.whitened_b.back();
    }
    g.centre_b /= static_cast<double>(g.whitened_b.size());
    for (const auto& y : g.whitened_b) g.radius_b = std::max(g.radius_b, (y - g.centre_b).norm());
    for (std::size_t i : members) {
      whitened_a_[i] = whiten(pair.a[i], *joint);
      if (!whitened_a_[i].allFinite()) continue;
      kappa_a_[i] = kappa(pair.a[i], sa[i], *own);
      group_of_[i] = groups_.size();
    }
    groups_.push_back(std::move(g));
  }

  Vector6d origin_ = Vector6d::Zero();
  std::vector<Vector6d> whitened_a_;
  std::vector<double> kappa_a_, kappa_b_;
  std::vector<std::size_t> group_of_;
  std::vector<Group> groups_;
  bool rows_bounded_ = false;
  double kappa_b_max_ = 0.0;
};

PairJudgement particle_mahalanobis(const CloudPair& pair, double gate, std::uint64_t& work) {
  const auto sa = summaries_of(pair.a, pair.summaries_a);
  const auto sb = summaries_of(pair.b, pair.summaries_b);
  if (pair.a.empty() || pair.b.empty()) return cannot_judge();
  // A row whose particle lies beyond the capsule of side b has every pair pruned by the summary
  // bound: one projection instead of |B| comparisons.
  const auto capsule = detail::particle_reach_bounds_off.load() ? std::nullopt : ParticleCapsule::of(pair.b, sb);
  // The shared metrics serve only once a distance is known; most pairs of unrelated arcs are
  // pruned whole before that and never need them.
  std::optional<SharedMetric> shared_metric;
  const auto shared = [&]() -> const SharedMetric& {
    if (!shared_metric) shared_metric.emplace(pair, sa, sb);
    return *shared_metric;
  };
  Metrics ma(pair.a, sa), mb(pair.b, sb);
  std::optional<double> smallest;
  bool pruned = false;
  for (std::size_t i = 0; i < pair.a.size(); ++i) {
    if (capsule && sa[i] && capsule->out_of_reach(pair.a[i].position, 0.0, *sa[i], gate)) {
      // Every pair of the row is pruned; across frames none is compared at all.
      if (pair.a[i].frame == capsule->frame()) pruned = true;
      continue;
    }
    // Once a distance is known, a pair whose lower bound lies well above both it and the gate
    // cannot change the verdict or the score (every distance above the gate scores 0); the
    // margin keeps round-off on ill-conditioned covariances from mattering.
    if (smallest && sa[i] && shared().row_exceeds(i, BOUND_MARGIN * std::min(*smallest, gate))) continue;
    work += pair.b.size();
    for (std::size_t j = 0; j < pair.b.size(); ++j) {
      if (pair.a[i].frame != pair.b[j].frame) continue;
      if (sa[i] && sb[j] && (pair.a[i].position - pair.b[j].position).squaredNorm() > (*sa[i] + *sb[j]) * gate) {
        pruned = true;  // its distance must exceed the gate
        continue;
      }
      if (smallest) {
        const double limit = BOUND_MARGIN * std::min(*smallest, gate);
        if (sa[i] && sb[j] && shared().pair_exceeds(i, j, limit)) continue;
        const Metric* a = ma.at(i);
        const Metric* b = a != nullptr ? mb.at(j) : nullptr;
        if (b != nullptr && distance_bound_exceeds(pair.a[i], *a, pair.b[j], *b, limit)) continue;
      }
      const auto d2 = particle_pair_distance(pair.a[i], pair.b[j]);
      if (d2 && (!smallest || *d2 < *smallest)) smallest = d2;
    }
  }
  if (smallest) return decide(*smallest, gate);
  return pruned ? PairJudgement{PairVerdictKind::Incompatible, NOT_COMPUTED} : cannot_judge();
}

// Whether `particle_mahalanobis` would prune every pair of the two clouds by the summary bound,
// judged before flying `early` (prepared) `dt` seconds to the epoch of `late` (prepared, at its
// own epoch): every hypothesis the flight keeps is bounded (`flight_bound`) and lies, with its
// bounded summary, out of reach of late's capsule. The flown particles then share late's frame,
// so the pruned pairs make the verdict Incompatible without a distance, as the flight would.
// Taken as given: the flight keeps each such hypothesis and gives it a summary (a two-body flight
// of a closed orbit and a covariance that stays positive definite).
bool flight_out_of_reach(const PreparedCloud& early, const PreparedCloud& late, double dt, double gate, double mu) {
  if (!late.capsule || dt == 0.0) return false;
  bool any = false;
  for (const FlightReach& reach : early.reaches) {
    if (!reach.flies) continue;
    if (reach.frame != late.capsule->frame()) return false;
    const auto bound = flight_bound(reach, dt, mu);
    if (!bound || !late.capsule->out_of_reach(bound->centre, bound->spread, bound->summary, gate)) return false;
    any = true;
  }
  return any;
}

PairJudgement weighted_particle_mahalanobis(const CloudPair& pair, double gate) {
  const auto sa = summaries_of(pair.a, pair.summaries_a);
  const auto sb = summaries_of(pair.b, pair.summaries_b);
  const auto usable = [](double w) { return std::isfinite(w) && w > 0.0; };
  double wa = 0.0, wb = 0.0;
  for (const auto& p : pair.a)
    if (usable(p.weight)) wa += p.weight;
  for (const auto& p : pair.b)
    if (usable(p.weight)) wb += p.weight;
  if (!(std::isfinite(wa) && wa > 0.0 && std::isfinite(wb) && wb > 0.0)) return cannot_judge();
  const double log_wa = std::log(wa), log_wb = std::log(wb);
  const double g = -gate / 2.0;
  LogSumExp exact, bounded, undefined;
  std::size_t compared = 0;
  const auto each_pair = [&](auto&& visit) {
    for (std::size_t i = 0; i < pair.a.size(); ++i) {
      if (!usable(pair.a[i].weight)) continue;
      for (std::size_t j = 0; j < pair.b.size(); ++j) {
        if (!usable(pair.b[j].weight) || pair.a[i].frame != pair.b[j].frame) continue;
        const double lw = std::log(pair.a[i].weight) - log_wa + std::log(pair.b[j].weight) - log_wb;
        std::optional<double> l;
        if (sa[i] && sb[j]) l = std::max(bound(pair.a[i], pair.b[j], *sa[i], *sb[j]), 0.0);
        visit(i, j, lw, l);
      }
    }
  };
  each_pair([&](std::size_t i, std::size_t j, double lw, std::optional<double> l) {
    ++compared;
    if (l && *l > gate) {
      bounded.add(lw - *l / 2.0);
      return;
    }
    const auto d2 = particle_pair_distance(pair.a[i], pair.b[j]);
    if (d2) {
      exact.add(lw - *d2 / 2.0);
    } else {
      undefined.add(lw);
    }
  });
  // No pair to compare (every pair across frames): no evidence, not a rejection.
  if (compared == 0) return cannot_judge();
  const auto upper = [&] {
    LogSumExp all = exact;
    all.add(bounded);
    all.add(undefined);
    return all.value();
  };
  double l_exact = exact.value(), l_upper = upper();
  if (!(l_upper < g) && !(l_exact >= g)) {
    // The bound could not decide: evaluate the bounded pairs exactly.
    bounded = LogSumExp{};
    each_pair([&](std::size_t i, std::size_t j, double lw, std::optional<double> l) {
      if (!(l && *l > gate)) return;
      const auto d2 = particle_pair_distance(pair.a[i], pair.b[j]);
      if (d2) {
        exact.add(lw - *d2 / 2.0);
      } else {
        bounded.add(lw - *l / 2.0);
      }
    });
    l_exact = exact.value();
    l_upper = upper();
  }
  if (l_exact >= g) {
    const double x = std::max(-2.0 * l_exact, 0.0);
    return {PairVerdictKind::Compatible, gate_score(x, gate)};
  }
  if (l_upper < g) return {PairVerdictKind::Incompatible, gate_score(std::max(-2.0 * l_upper, 0.0), gate)};
  return cannot_judge();
}

MixtureComponent component_of(std::span<const Particle> particles, std::span<const std::size_t> members) {
  MixtureComponent c{Vector6d::Zero(), Matrix6d::Zero()};
  std::vector<Vector6d> xs;
  xs.reserve(members.size());
  for (std::size_t m : members) {
    Vector6d x;
    x << particles[m].position, particles[m].velocity;
    xs.push_back(x);
    c.mean += x;
  }
  c.mean /= static_cast<double>(xs.size());
  for (const auto& x : xs) c.covariance += (x - c.mean) * (x - c.mean).transpose();
  const double divisor = xs.size() > 1 ? static_cast<double>(xs.size() - 1) : 1.0;
  c.covariance /= divisor;
  c.covariance.diagonal().array() += MIXTURE_REGULARISATION;
  return c;
}

double determinant(const Matrix6d& m) { return Eigen::PartialPivLU<Matrix6d>(m).determinant(); }

PairJudgement mixture(const CloudPair& pair, std::uint64_t k, double gate) {
  if (pair.a.empty() || pair.b.empty()) return cannot_judge();
  const auto ca = gaussian_mixture_components(pair.a, k);
  const auto cb = gaussian_mixture_components(pair.b, k);
  double smallest = std::numeric_limits<double>::infinity();
  for (const auto& a : ca) {
    const double det_a = determinant(a.covariance);
    for (const auto& b : cb) {
      const Matrix6d s = 0.5 * (a.covariance + b.covariance);
      const double det_s = determinant(s);
      const double det_b = determinant(b.covariance);
      if (!(std::isfinite(det_s) && det_s > 0.0 && det_a > 0.0 && det_b > 0.0)) continue;
      const Vector6d delta = a.mean - b.mean;
      Vector6d x;
      Eigen::LLT<Matrix6d> llt(s);
      if (llt.info() == Eigen::Success) {
        x = llt.solve(delta);
      } else {
        x = Eigen::PartialPivLU<Matrix6d>(s).solve(delta);
        if (!x.allFinite()) continue;
      }
      const double m = delta.dot(x);
      double d = m / 8.0 + 0.5 * std::log(det_s / std::sqrt(det_a * det_b));
      if (d < 0.0) d = 0.0;
      if (!std::isfinite(d)) continue;
      smallest = std::min(smallest, d);
    }
  }
  if (!std::isfinite(smallest)) return cannot_judge();
  return decide(smallest, gate);
}

std::expected<PairJudgement, Error> joint_fit(const HypothesisCloud& a, const HypothesisCloud& b,
                                              const PreparedCloud* prepared_a, const PreparedCloud* prepared_b,
                                              std::span<const Observation> observations_a,
                                              std::span<const Observation> observations_b, double mu, double gate,
                                              std::uint64_t max_pairs) {
  auto shared = std::make_shared<std::vector<Observation>>(observations_a.begin(), observations_a.end());
  shared->insert(shared->end(), observations_b.begin(), observations_b.end());
  auto list = best_particle_pairs(a, b, prepared_a, prepared_b, std::move(shared), max_pairs, mu);
  if (!list) return std::unexpected(list.error());
  if (!*list) return cannot_judge();
  std::optional<double> best;
  std::uint64_t successes = 0;
  for (const auto& [d2, ia, ib] : (*list)->entries) {
    if (successes >= max_pairs) break;
    const auto rms = joint_fit_pair(**list, ia, ib);
    if (!rms) continue;
    ++successes;
    if (!best || *rms < *best) best = rms;
  }
  if (!best) return cannot_judge();
  return decide(*best * *best, gate);
}

}  // namespace

std::atomic<bool> detail::particle_reach_bounds_off{false};

std::vector<MixtureComponent> gaussian_mixture_components(std::span<const Particle> particles,
                                                          std::uint64_t n_components) {
  std::vector<MixtureComponent> out;
  const std::size_t n = particles.size();
  if (n == 0) return out;
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n_components, n));
  if (k <= 1) {
    std::vector<std::size_t> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = i;
    out.push_back(component_of(particles, all));
    return out;
  }
  // Farthest-point seeding on positions, then each particle joins its nearest centre.
  std::vector<std::size_t> centres{0};
  std::vector<double> nearest(n, std::numeric_limits<double>::infinity());
  std::vector<bool> is_centre(n, false);
  is_centre[0] = true;
  while (centres.size() < k) {
    const Eigen::Vector3d& last = particles[centres.back()].position;
    double best = -1.0;
    std::size_t pick = n;
    for (std::size_t i = 0; i < n; ++i) {
      nearest[i] = std::min(nearest[i], (particles[i].position - last).squaredNorm());
      if (!is_centre[i] && nearest[i] > best) {
        best = nearest[i];
        pick = i;
      }
    }
    if (pick == n) break;
    centres.push_back(pick);
    is_centre[pick] = true;
  }
  std::vector<std::vector<std::size_t>> members(centres.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t owner = 0;
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < centres.size(); ++c) {
      const double d = (particles[i].position - particles[centres[c]].position).squaredNorm();
      if (d < best) {
        best = d;
        owner = c;
      }
    }
    members[owner].push_back(i);
  }
  for (const auto& m : members)
    if (!m.empty()) out.push_back(component_of(particles, m));
  return out;
}

std::expected<PairJudgement, Error> score_orbit_hypothesis_pair(
    const HypothesisCloud& a, const HypothesisCloud& b, const PreparedCloud* prepared_a,
    const PreparedCloud* prepared_b, std::span<const Observation> observations_a,
    std::span<const Observation> observations_b, double mu, const UCTPairScoring& strategy, CloudFlightCache* cache) {
  using S = UCTPairScoring;
  if (strategy.tag() < 3 || strategy.tag() > 6) return cannot_judge();
  if (a.hypotheses.empty() || b.hypotheses.empty()) return cannot_judge();
  std::uint64_t scratch = 0;
  std::uint64_t& work = cache != nullptr ? cache->work : scratch;
  const std::uint64_t na = a.hypotheses.size(), nb = b.hypotheses.size();
  work += na + nb;
  if (strategy.get_if<S::JointFitChiSquared>() != nullptr ||
      strategy.get_if<S::WeightedParticleMahalanobis>() != nullptr)
    work += na * nb;  // every particle pair is compared
  if (const auto* j = strategy.get_if<S::JointFitChiSquared>()) {
    return joint_fit(a, b, prepared_a, prepared_b, observations_a, observations_b, mu, j->gate_chi2, j->max_pairs);
  }
  const auto* g = strategy.get_if<S::GMM>();
  if (g != nullptr && g->n_components == 0) return cannot_judge();
  const auto* particle = strategy.get_if<S::ParticleMahalanobis>();
  if (particle != nullptr && prepared_a != nullptr && prepared_b != nullptr &&
      !detail::particle_reach_bounds_off.load()) {
    // Most pairs of unrelated arcs lie so far apart that every particle pair is pruned: tell so
    // from bounds of the flight before flying a cloud.
    auto b_after_a = subtraction_seconds(b.epoch, a.epoch);
    if (!b_after_a) return std::unexpected(b_after_a.error());
    const double dt = *b_after_a;
    const bool out = dt >= 0.0 ? flight_out_of_reach(*prepared_a, *prepared_b, dt, particle->gate_chi2, mu)
                               : flight_out_of_reach(*prepared_b, *prepared_a, -dt, particle->gate_chi2, mu);
    if (out) return PairJudgement{PairVerdictKind::Incompatible, NOT_COMPUTED};
  }
  auto pair = prepare_cloud_pair(a, prepared_a, b, prepared_b, mu, cache);
  if (!pair) return std::unexpected(pair.error());
  if (particle != nullptr) return particle_mahalanobis(*pair, particle->gate_chi2, work);
  if (const auto* w = strategy.get_if<S::WeightedParticleMahalanobis>()) {
    return weighted_particle_mahalanobis(*pair, w->gate_chi2);
  }
  return mixture(*pair, g->n_components, g->gate_distance);
}

}  // namespace nv
