#include "rpo/success_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "core/format.hpp"
#include "events/probability_of_collision/probability_of_collision.hpp"
#include "forces/perturbations/sun_moon.hpp"
#include "frames/ric.hpp"
#include "math/gaussian_ball.hpp"

namespace nv {

namespace {

using Vector6d = Eigen::Matrix<double, 6, 1>;

constexpr double TWO_OVER_SQRT_PI = 1.1283791670955126;
constexpr double INV_SQRT_TWO = 0.7071067811865476;
constexpr std::size_t SIMPSON_INTERVALS = 128;
constexpr double DEGENERATE_CORRELATION = 0.9999;

// Margins closer than this (relative to the larger, or absolute below one unit) are equal. One
// geometry reached along different paths (a trajectory split into other segments, a coast
// rebuilt from a knot) gives margins that differ in their last digits, so a plain comparison
// would let rounding pick between sub-windows that tie (a drift passing a range gate twice, a
// perch at a constant margin); a tie goes to the earliest epoch, whichever path computed it.
constexpr double MARGIN_TIE = 1e-9;

bool clearly_greater(double a, double b) {
  if (!std::isfinite(a) || !std::isfinite(b)) return a > b;
  return a - b > MARGIN_TIE * std::max({1.0, std::abs(a), std::abs(b)});
}

bool is_lighting_gate(GateKind kind) {
  return kind == GateKind::MINIMUM_SUN_ANGLE || kind == GateKind::TARGET_ECLIPSE || kind == GateKind::SENSOR_ECLIPSE;
}

// erf by its Taylor form 2/√π·e^(−x²)·Σ |x|(2x²)^k/(1·3···(2k+1)), whose terms are all positive
// (no cancellation near the tails, unlike the alternating series); beyond |x| = 6 the result is
// ±1 to double precision.
double erf_series(double x) {
  if (x == 0.0) return 0.0;
  const double a = std::abs(x);
  const double sign = x < 0.0 ? -1.0 : 1.0;
  if (a >= 6.0) return sign;
  const double two_x2 = 2.0 * x * x;
  double term = a;
  double sum = 0.0;
  for (int k = 0;; ++k) {
    if (k > 0) term *= two_x2 / static_cast<double>(2 * k + 1);
    sum += term;
    if (term <= 1e-18 * sum || k == 501) break;
  }
  return sign * std::min(1.0, TWO_OVER_SQRT_PI * std::exp(-x * x) * sum);
}

std::expected<double, Error> seconds_between(const ModifiedJulianDate& later, const ModifiedJulianDate& earlier) {
  auto span = targeting_seconds_between(later, earlier);
  if (!span) return std::unexpected(Error::from(span.error()));
  return *span;
}

// The burns reduced to (epoch, |Δv|), sorted by stored epoch (stable), with the convention maps.
struct CovarianceWalk {
  const RPOSuccessModel& model;
  std::vector<std::pair<ModifiedJulianDate, double>> burns;  // (epoch, q = (fraction·|Δv|)²/3)
  Matrix6d p0;
  bool has_p0 = false;
  Matrix6d s;      // static from Hill
  Matrix6d s_inv;  // Hill from static

  explicit CovarianceWalk(const RPOSuccessModel& m) : model(m) {
    const double fraction = m.dispersion.execution_fraction;
    burns.reserve(m.burns.size());
    for (const DispersingBurn& b : m.burns) {
      const double sigma = fraction * b.delta_v.magnitude();
      burns.emplace_back(b.epoch, sigma * sigma / 3.0);
    }
    std::stable_sort(burns.begin(), burns.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    p0 = m.dispersion.initial_covariance();
    has_p0 = !p0.isZero(0.0);
    const double n = m.model.mean_motion();
    s.setIdentity();
    s(3, 1) = -n;
    s(4, 0) = n;
    s_inv.setIdentity();
    s_inv(3, 1) = n;
    s_inv(4, 0) = -n;
  }

  Matrix6d phi_static(double dt) const { return s * model.model.state_transition_matrix(dt) * s_inv; }

  std::expected<Matrix6d, Error> between(const ModifiedJulianDate& t1, const ModifiedJulianDate& t2) const {
    const bool same = t1 == t2;
    Matrix6d k = Matrix6d::Zero();
    if (has_p0) {
      const auto d1 = seconds_between(t1, model.reference_epoch);
      if (!d1) return std::unexpected(d1.error());
      const Matrix6d phi1 = phi_static(*d1);
      if (same) {
        k += phi1 * p0 * phi1.transpose();
      } else {
        const auto d2 = seconds_between(t2, model.reference_epoch);
        if (!d2) return std::unexpected(d2.error());
        k += phi1 * p0 * phi_static(*d2).transpose();
      }
    }
    for (const auto& [epoch, q] : burns) {
      if (t1 < epoch || t2 < epoch) break;  // sorted: no later burn precedes both either
      if (q == 0.0) continue;
      const auto d1 = seconds_between(t1, epoch);
      if (!d1) return std::unexpected(d1.error());
      // Q puts q on the velocity diagonal only, so only the velocity columns of Φ enter.
      const Eigen::Matrix<double, 6, 3> a = phi_static(*d1).rightCols<3>();
      if (same) {
        k += q * a * a.transpose();
      } else {
        const auto d2 = seconds_between(t2, epoch);
        if (!d2) return std::unexpected(d2.error());
        k += q * a * phi_static(*d2).rightCols<3>().transpose();
      }
    }
    return k;
  }
};

// The chief's position, RIC axes and the Sun at one epoch: what the lighting margins and their
// finite differences share.
struct LightingFrame {
  Eigen::Vector3d chief_position;
  Eigen::Matrix3d ric;
  Eigen::Vector3d sun;
};

std::optional<LightingFrame> lighting_frame(
    const Ephemeris& chief, const std::optional<std::pair<ModifiedJulianDate, ModifiedJulianDate>>& span,
    const ModifiedJulianDate& t) {
  if (!span || t < span->first || span->second < t) return std::nullopt;
  const auto state = chief.state_at_epoch(t);
  if (!state) return std::nullopt;
  const auto axes = frames::ric_rotation_from_inertial(state->position, state->velocity);
  if (!axes) return std::nullopt;
  const auto days = bodies::days_from_j2000_tt(t);
  if (!days) return std::nullopt;
  return LightingFrame{state->position.to_eigen(), *axes, bodies::sun_series_position(*days)};
}

// The samples of one requirement: epochs on demand, margins (gate-major within a sample) held.
struct RequirementSamples {
  ModifiedJulianDate start;
  double span = 0.0;  // s
  std::uint64_t parts = 1;
  std::size_t gate_count = 0;
  std::vector<double> margins;  // (parts + 1) × gate_count

  std::uint64_t count() const { return parts + 1; }
  ModifiedJulianDate epoch(std::uint64_t k) const {
    const double offset = span * static_cast<double>(k) / static_cast<double>(parts);
    const double ns = std::round(offset * 1e9);
    if (std::abs(ns) < 9.2e18) return start.add_span(TimeSpan{0, static_cast<std::int64_t>(ns)});
    return start.add_span(TimeSpan::from_seconds(offset));
  }
  double margin(std::uint64_t k, std::size_t slot) const { return margins[k * gate_count + slot]; }
  double worst(std::uint64_t k) const {
    double w = INFINITY;
    for (std::size_t g = 0; g < gate_count; ++g) w = std::min(w, margin(k, g));
    return w;
  }
};

struct SampleContext {
  const RPOSuccessModel& model;
  const RelativeTrajectory& trajectory;
  const RPOConstraints& constraints;
  std::optional<std::pair<ModifiedJulianDate, ModifiedJulianDate>> chief_span;
};

// The segment of the first boundary after t (stored order); the last one from its end on.
std::size_t segment_of(std::span<const ModifiedJulianDate> boundaries, const ModifiedJulianDate& t) {
  const auto after = std::upper_bound(boundaries.begin() + 1, boundaries.end(), t);
  if (after == boundaries.end()) return boundaries.size() - 2;
  return static_cast<std::size_t>(after - boundaries.begin()) - 1;
}

std::optional<CartesianState> state_at(const RelativeTrajectory& trajectory, const ModifiedJulianDate& t) {
  const auto b = trajectory.segment_boundaries();
  if (b.size() < 2) return std::nullopt;
  return trajectory.relative_state(segment_of(b, t), t);
}

std::optional<GateWaypoint> gate_waypoint(const RPORequirement& requirement) {
  if (!requirement.waypoint) return std::nullopt;
  return GateWaypoint{requirement.waypoint->viewpoint, requirement.waypoint->tolerance};
}

// Nothing when the requirement cannot be sampled; an error for a step over the bound.
std::expected<std::optional<RequirementSamples>, Error> sample_requirement(const SampleContext& c,
                                                                           const RPORequirement& requirement,
                                                                           std::span<const GateKind> gates) {
  const auto span = seconds_between(requirement.end_epoch, requirement.start_epoch);
  if (!span) return std::unexpected(span.error());
  if (*span < 0.0 || !std::isfinite(*span)) return std::nullopt;
  const double step = c.model.step.in_seconds();
  if (!(step > 0.0) || !std::isfinite(step)) return std::nullopt;
  const double parts = std::max(std::ceil(*span / step), 1.0);
  if (!(parts + 1.0 <= MAXIMUM_REQUIREMENT_SAMPLES))
    return std::unexpected(Error::invalid_argument(fmt::format(
        "a step of {} s needs {} samples over requirement '{}', more than the bound of {}; use a coarser step",
        format_display(step), format_display(parts + 1.0), requirement.label,
        format_display(MAXIMUM_REQUIREMENT_SAMPLES))));
  const auto boundaries = c.trajectory.segment_boundaries();
  if (boundaries.size() < 2) return std::nullopt;
  RequirementSamples samples{requirement.start_epoch, *span, static_cast<std::uint64_t>(parts), gates.size(), {}};
  const bool lighting = std::any_of(gates.begin(), gates.end(), is_lighting_gate);
  const auto waypoint = gate_waypoint(requirement);
  samples.margins.resize(samples.count() * gates.size());
  for (std::uint64_t k = 0; k < samples.count(); ++k) {
    const ModifiedJulianDate t = samples.epoch(k);
    const auto state = c.trajectory.relative_state(segment_of(boundaries, t), t);
    if (!state) return std::nullopt;
    std::optional<RPOIllumination> light;
    if (lighting)
      if (const auto frame = lighting_frame(c.model.chief.get(), c.chief_span, t))
        light = illumination_from_frame(frame->chief_position, frame->ric, frame->sun, state->position);
    for (std::size_t g = 0; g < gates.size(); ++g) {
      const double m =
          gate_margin(gates[g], c.constraints, waypoint ? &*waypoint : nullptr, *state, light ? &*light : nullptr);
      if (std::isnan(m)) return std::nullopt;
      samples.margins[k * gates.size() + g] = m;
    }
  }
  return samples;
}

// The committed sub-window: the span of at least the required duration whose worst folded
// margin is largest, the earliest of equals (equal up to MARGIN_TIE); the whole span when nothing
// is longer than it.
std::pair<std::uint64_t, std::uint64_t> best_placement(const RequirementSamples& samples,
                                                       const TimeSpan& required_duration) {
  const double needed = required_duration.in_seconds();
  const double d = needed > 0.0 && std::isfinite(needed) ? needed : 0.0;
  const std::uint64_t last = samples.count() - 1;
  std::vector<ModifiedJulianDate> epochs;
  epochs.reserve(samples.count());
  for (std::uint64_t k = 0; k <= last; ++k) epochs.push_back(samples.epoch(k));
  const auto apart = [&](std::uint64_t j, std::uint64_t f) { return (epochs[j] - epochs[f]).in_seconds(); };
  std::pair<std::uint64_t, std::uint64_t> best{0, last};
  if (d >= apart(last, 0)) return best;
  double best_value = -INFINITY;
  std::deque<std::uint64_t> window;  // indices in [f, j], worst margins increasing
  std::uint64_t next = 0;            // first index not yet pushed
  std::uint64_t j = 0;
  for (std::uint64_t f = 0; f <= last; ++f) {
    j = std::max(j, f);
    while (j <= last && apart(j, f) < d) ++j;
    if (j > last) break;
    while (next <= j) {
      const double w = samples.worst(next);
      while (!window.empty() && samples.worst(window.back()) >= w) window.pop_back();
      window.push_back(next++);
    }
    while (window.front() < f) window.pop_front();
    const double value = samples.worst(window.front());
    if (clearly_greater(value, best_value)) {
      best_value = value;
      best = {f, j};
    }
  }
  return best;
}

struct MarginRecord {
  RPOGateMargin margin;
  Vector6d gradient = Vector6d::Zero();
  bool reported = false;
  // A record judged by the exact law of its range: the relative position's offset from the
  // ball's centre, and the variance of its squared range 2·offset·δ + |δ|².
  std::optional<Eigen::Vector3d> ball_offset;
  double squared_range_variance = 0.0;
};

// Where a ball gate's probability by the exact law of the range differs from the linear one by
// more than this, the exact one is kept; closer, the linear verdict stands as it always has.
constexpr double LINEAR_AGREEMENT = 1e-9;

// The ball a gate keeps the chaser in (maximum range about the target, the tolerance sphere about
// a viewpoint); nothing for the other gates. Only these need the range's own law: a ball lies
// inside the half-space the linear margin tests, so the linear probability overstates it, while
// the minimum-range gate's region contains its half-space and its linear probability is a
// bound from below.
struct Ball {
  Eigen::Vector3d centre;
  double radius;
};
std::optional<Ball> gate_ball(GateKind kind, const RPOConstraints& constraints,
                              const std::optional<GateWaypoint>& waypoint) {
  if (kind == GateKind::MAXIMUM_RANGE) return Ball{Eigen::Vector3d::Zero(), constraints.maximum_range};
  if (kind == GateKind::VISIT_TOLERANCE && waypoint) return Ball{waypoint->viewpoint.to_eigen(), waypoint->tolerance};
  return std::nullopt;
}

// Φ⁻¹ of a probability given with its complement (each accurate on its own), refined by one
// Newton step on the smaller tail so that Φ(z) returns it to rounding.
double normal_quantile(double p, double q) {
  if (!(p > 0.0)) return -INFINITY;
  if (!(q > 0.0)) return INFINITY;
  const double tail = std::min(p, q);
  double w = acklam_normal_quantile(tail);
  const double density = std::exp(-0.5 * w * w) / std::sqrt(2.0 * std::numbers::pi);
  if (density > 0.0) w -= (0.5 * std::erfc(-w * INV_SQRT_TWO) - tail) / density;
  return p <= q ? w : -w;
}

// ∂margin/∂(r, v) of one gate at a relative state, static convention.
Vector6d gate_gradient(GateKind kind, const CartesianState& state, const std::optional<GateWaypoint>& waypoint,
                       const std::optional<LightingFrame>& frame) {
  Vector6d g = Vector6d::Zero();
  const Eigen::Vector3d r = state.position.to_eigen();
  const double rho = r.norm();
  switch (kind) {
    case GateKind::MINIMUM_RANGE:
      if (rho > 0.0) g.head<3>() = r / rho;
      break;
    case GateKind::MAXIMUM_RANGE:
      if (rho > 0.0) g.head<3>() = -r / rho;
      break;
    case GateKind::MAXIMUM_RANGE_RATE:
      if (state.velocity && rho > 0.0) {
        const Eigen::Vector3d v = state.velocity->to_eigen();
        const double rate = r.dot(v) / rho;
        const double s = rate < 0.0 ? 1.0 : -1.0;
        g.head<3>() = s * (v - (r / rho) * rate) / rho;
        g.tail<3>() = s * r / rho;
      }
      break;
    case GateKind::TARGET_ECLIPSE:
      break;  // the target's shadow does not move with the chaser
    case GateKind::VISIT_TOLERANCE:
      if (waypoint) {
        const Eigen::Vector3d offset = r - waypoint->viewpoint.to_eigen();
        const double distance = offset.norm();
        if (distance > 0.0) g.head<3>() = -offset / distance;
      }
      break;
    case GateKind::MINIMUM_SUN_ANGLE:
    case GateKind::SENSOR_ECLIPSE: {
      if (!frame) break;
      const double h = std::max(0.001 * rho, 1e-6);
      const auto value = [&](const Eigen::Vector3d& p) {
        const RPOIllumination l =
            illumination_from_frame(frame->chief_position, frame->ric, frame->sun, CartesianVector::from_eigen(p));
        return kind == GateKind::MINIMUM_SUN_ANGLE ? l.sun_angle : l.sensor_eclipse_margin;
      };
      for (int i = 0; i < 3; ++i) {
        const Eigen::Vector3d e = Eigen::Vector3d::Unit(i) * h;
        const double derivative = (value(r + e) - value(r - e)) / (2.0 * h);
        g(i) = std::isfinite(derivative) ? derivative : 0.0;
      }
      break;
    }
  }
  return g;
}

void judge(MarginRecord& record, const Matrix6d& covariance) {
  const double variance = record.gradient.dot(covariance * record.gradient);
  RPOGateMargin& m = record.margin;
  if (!std::isfinite(variance)) {
    // A dispersion whose square overflows (a sigma or an execution fraction past 1e154) leaves
    // nothing to judge by; read as no spread it would make the gate certain, so the probability
    // would rise with the dispersion. It fails closed instead.
    m.sigma = INFINITY;
    m.z_score = -INFINITY;
    m.probability = 0.0;
    return;
  }
  m.sigma = variance > 0.0 ? std::sqrt(variance) : 0.0;
  if (m.sigma > 0.0) {
    m.z_score = m.margin / m.sigma;
    m.probability = std::isnan(m.z_score) ? 0.0 : normal_cdf(m.z_score);
  } else if (m.margin >= 0.0) {
    m.z_score = INFINITY;
    m.probability = 1.0;
  } else {
    m.z_score = -INFINITY;
    m.probability = 0.0;
  }
}

// A ball gate judged by the exact law of the range under the position dispersion: the margin's
// first-order spread vanishes along every axis across the line of sight (a cross-track sigma on
// a coast behind the chief), yet that spread moves the range all the same.
void judge_ball(MarginRecord& record, const Matrix6d& covariance, const CartesianState& state, const Ball& ball) {
  RPOGateMargin& m = record.margin;
  if (!std::isfinite(m.sigma)) return;  // failed closed already
  const Eigen::Matrix3d spread = covariance.topLeftCorner<3, 3>();
  if (spread.isZero(0.0)) return;  // an exactly known position: the nominal margin decides
  const Eigen::Vector3d offset = state.position.to_eigen() - ball.centre;
  const BallProbability exact = gaussian_ball_probability(offset, spread, ball.radius);
  if (std::isnan(exact.inside) || std::isnan(exact.outside)) return;
  if (std::abs(exact.inside - m.probability) <= LINEAR_AGREEMENT) return;
  m.probability = exact.inside;
  m.z_score = normal_quantile(exact.inside, exact.outside);
  // The margin's spread to second order: the line-of-sight variance plus half the trace of the
  // squared (Hessian × covariance) of the distance, whose Hessian is the projector across the
  // line of sight over the distance. At the centre the distance's mean square is the trace.
  const double distance = offset.norm();
  if (distance > 0.0) {
    const Eigen::Vector3d along = offset / distance;
    const Eigen::Matrix3d across = Eigen::Matrix3d::Identity() - along * along.transpose();
    const Eigen::Matrix3d curvature = across * spread / distance;
    m.sigma = std::sqrt(along.dot(spread * along) + 0.5 * (curvature * curvature).trace());
  } else {
    m.sigma = std::sqrt(spread.trace());
  }
  record.ball_offset = offset;
  record.squared_range_variance = 4.0 * offset.dot(spread * offset) + 2.0 * spread.cwiseAbs2().sum();
}

// The correlation of two records' margins for the composition. Two linear margins correlate
// through their gradients. A record judged by its range stands for its squared range
// 2·offset·δ + |δ|² (which falls as its margin rises), whose covariance with a normal margin and
// with another squared range is exact under a Gaussian dispersion.
std::expected<double, Error> record_correlation(const MarginRecord& a, const MarginRecord& b,
                                                const CovarianceWalk& walk) {
  if (!a.ball_offset && !b.ball_offset) {
    if (!(a.margin.sigma > 0.0) || !(b.margin.sigma > 0.0)) return 0.0;
    const auto cross = walk.between(a.margin.epoch, b.margin.epoch);
    if (!cross) return std::unexpected(cross.error());
    const double rho = a.gradient.dot(*cross * b.gradient) / (a.margin.sigma * b.margin.sigma);
    return std::isfinite(rho) ? std::clamp(rho, -1.0, 1.0) : 0.0;
  }
  const double va = a.ball_offset ? a.squared_range_variance : a.margin.sigma * a.margin.sigma;
  const double vb = b.ball_offset ? b.squared_range_variance : b.margin.sigma * b.margin.sigma;
  if (!(va > 0.0) || !(vb > 0.0)) return 0.0;
  const auto cross = walk.between(a.margin.epoch, b.margin.epoch);
  if (!cross) return std::unexpected(cross.error());
  double covariance;
  if (a.ball_offset && b.ball_offset) {
    const Eigen::Matrix3d k = cross->topLeftCorner<3, 3>();
    covariance = 4.0 * a.ball_offset->dot(k * *b.ball_offset) + 2.0 * k.cwiseAbs2().sum();
  } else if (a.ball_offset) {
    covariance = -2.0 * a.ball_offset->dot(cross->topRows<3>() * b.gradient);
  } else {
    covariance = -2.0 * a.gradient.dot(cross->leftCols<3>() * *b.ball_offset);
  }
  const double rho = covariance / std::sqrt(va * vb);
  return std::isfinite(rho) ? std::clamp(rho, -1.0, 1.0) : 0.0;
}

// The kept records of one requirement, appended to `records`.
std::expected<void, Error> evaluate_requirement(const SampleContext& c, const CovarianceWalk& walk,
                                                const RPORequirement& requirement, std::vector<MarginRecord>& records) {
  const std::vector<GateKind> gates = enabled_gates(c.constraints, requirement.waypoint.has_value());
  if (gates.empty()) return {};
  const auto sampled = sample_requirement(c, requirement, gates);
  if (!sampled) return std::unexpected(sampled.error());
  if (!*sampled || (*sampled)->count() == 0) {
    MarginRecord failed;
    failed.margin = RPOGateMargin{
        std::string(gate_name(gates.front())), requirement.label, requirement.start_epoch, NAN, 0.0, -INFINITY, 0.0};
    failed.reported = true;
    records.push_back(std::move(failed));
    return {};
  }
  const RequirementSamples& samples = **sampled;
  const auto [o, e] = best_placement(samples, requirement.required_duration);
  const auto waypoint = gate_waypoint(requirement);

  // What every gate of the requirement shares at a candidate sample, resolved once per index.
  struct Candidate {
    std::uint64_t index;
    ModifiedJulianDate epoch;
    CartesianState state;
    std::optional<LightingFrame> frame;
    Matrix6d covariance;
  };
  std::vector<Candidate> cache;
  const bool lighting = std::any_of(gates.begin(), gates.end(), is_lighting_gate);
  const auto candidate = [&](std::uint64_t index) -> std::expected<const Candidate*, Error> {
    for (const Candidate& known : cache)
      if (known.index == index) return &known;
    const ModifiedJulianDate t = samples.epoch(index);
    auto state = state_at(c.trajectory, t);
    if (!state) return std::unexpected(Error::failure("a sampled relative state is no longer available"));
    auto covariance = walk.between(t, t);
    if (!covariance) return std::unexpected(covariance.error());
    std::optional<LightingFrame> frame;
    if (lighting) frame = lighting_frame(c.model.chief.get(), c.chief_span, t);
    cache.push_back(Candidate{index, t, std::move(*state), frame, *covariance});
    return &cache.back();
  };
  cache.reserve(10 * gates.size());

  const std::uint64_t d = e - o;
  for (std::size_t slot = 0; slot < gates.size(); ++slot) {
    std::vector<std::uint64_t> indices;
    for (std::uint64_t k = 0; k <= 8; ++k) indices.push_back(o + k * d / 8);
    std::uint64_t worst = o;
    for (std::uint64_t i = o + 1; i <= e; ++i)
      if (clearly_greater(samples.margin(worst, slot), samples.margin(i, slot))) worst = i;
    indices.push_back(worst);
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());

    std::vector<MarginRecord> gate_records;
    for (const std::uint64_t index : indices) {
      const auto found = candidate(index);
      if (!found) return std::unexpected(found.error());
      const Candidate& at = **found;
      MarginRecord record;
      record.margin = RPOGateMargin{
          std::string(gate_name(gates[slot])), requirement.label, at.epoch, samples.margin(index, slot), 0.0, 0.0, 0.0};
      record.gradient = gate_gradient(gates[slot], at.state, waypoint, at.frame);
      judge(record, at.covariance);
      if (const auto ball = gate_ball(gates[slot], c.constraints, waypoint))
        judge_ball(record, at.covariance, at.state, *ball);
      gate_records.push_back(std::move(record));
    }
    std::stable_sort(gate_records.begin(), gate_records.end(),
                     [](const MarginRecord& a, const MarginRecord& b) { return a.margin.z_score < b.margin.z_score; });
    for (std::size_t i = 0; i < gate_records.size(); ++i) {
      if (i > 0 && !(gate_records[i].margin.z_score <= CERTAIN_Z_SCORE)) break;
      gate_records[i].reported = i == 0;
      records.push_back(std::move(gate_records[i]));
    }
  }
  return {};
}

SampleContext context_of(const RPOSuccessModel& model, const RelativeTrajectory& trajectory,
                         const RPOConstraints& constraints) {
  return SampleContext{model, trajectory, constraints, model.chief->get_epoch_range()};
}

}  // namespace

RPODispersion RPODispersion::create(const std::optional<RPONavigationSigmas>& navigation_sigmas,
                                    double execution_fraction) {
  // An infinite fraction is the largest dispersion there is: kept, so that its variance fails closed
  // (probability 0) like any fraction whose square overflows, never read as no spread at all.
  return RPODispersion{navigation_sigmas, std::isnan(execution_fraction) ? 0.0 : std::abs(execution_fraction)};
}

RPODispersion RPODispersion::from_profile(const RPOProfile& profile) {
  return create(profile.navigation_sigmas, profile.execution_error_fraction);
}

Matrix6d RPODispersion::initial_covariance() const {
  Matrix6d p = Matrix6d::Zero();
  if (navigation_sigmas) {
    const auto [r, i, c] = navigation_sigmas->variances();
    p(0, 0) = r;
    p(1, 1) = i;
    p(2, 2) = c;
  }
  return p;
}

Eigen::Matrix3d RPODispersion::burn_covariance(double delta_v_magnitude) const {
  const double sigma = execution_fraction * std::abs(delta_v_magnitude);
  return Eigen::Matrix3d::Identity() * (sigma * sigma / 3.0);
}

std::string RPODispersion::repr() const {
  return fmt::format("RPODispersion(execution_fraction={}, deterministic={})", format_display(execution_fraction),
                     is_deterministic() ? "True" : "False");
}

RPORequirement RPORequirement::condition_window(const RPOWindow& window, const RPOConstraints& constraints,
                                                std::string label) {
  return RPORequirement{std::nullopt, std::move(label), window.start_epoch, window.end_epoch,
                        constraints.minimum_duration};
}

RPORequirement RPORequirement::visit(const WaypointVisit& visit, std::string label) {
  return RPORequirement{visit.waypoint, std::move(label), visit.start_epoch, visit.end_epoch, visit.waypoint.dwell};
}

std::string RPORequirement::repr() const {
  return fmt::format("RPORequirement(label='{}', required_duration={} s)", label, seconds_text(required_duration));
}

std::string RPOGateMargin::repr() const {
  return fmt::format("RPOGateMargin(gate='{}', z_score={}, probability={})", gate, format_display(z_score),
                     format_display(probability));
}

std::string RPOSuccess::repr() const {
  return fmt::format("RPOSuccess(probability={}, gates={})", format_display(probability), gates.size());
}

std::expected<RPOSuccessModel, Error> RPOSuccessModel::with_burns(std::span<const ModifiedJulianDate> burn_epochs,
                                                                  std::span<const CartesianVector> delta_vs) const {
  if (burn_epochs.size() != delta_vs.size())
    return std::unexpected(Error::invalid_argument(
        fmt::format("burn_epochs has {} entries and delta_vs has {}", burn_epochs.size(), delta_vs.size())));
  RPOSuccessModel copy = *this;
  copy.burns.clear();
  copy.burns.reserve(burn_epochs.size());
  for (std::size_t i = 0; i < burn_epochs.size(); ++i)
    copy.burns.push_back(DispersingBurn{burn_epochs[i], delta_vs[i]});
  return copy;
}

std::string RPOSuccessModel::repr() const {
  return fmt::format("RPOSuccessModel(burns={}, deterministic={})", burns.size(),
                     dispersion.is_deterministic() ? "True" : "False");
}

double normal_cdf(double z) { return 0.5 * (1.0 + erf_series(z * INV_SQRT_TWO)); }

double bivariate_normal_cdf(double z_j, double z_k, double rho) {
  if (std::isnan(rho) || std::isnan(z_j) || std::isnan(z_k) || z_j == -INFINITY || z_k == -INFINITY) return 0.0;
  if (z_j == INFINITY) return normal_cdf(z_k);
  if (z_k == INFINITY) return normal_cdf(z_j);
  if (rho >= DEGENERATE_CORRELATION) return normal_cdf(std::min(z_j, z_k));
  if (rho <= -DEGENERATE_CORRELATION) return std::max(normal_cdf(z_j) + normal_cdf(z_k) - 1.0, 0.0);
  // Φ2 = Φ(z_j)Φ(z_k) + (1/2π)∫₀^asin ρ exp(−(z_j² + z_k² − 2 z_j z_k sin t)/(2 cos² t)) dt.
  const double theta = std::asin(rho);
  const double width = theta / static_cast<double>(SIMPSON_INTERVALS);
  const double squares = z_j * z_j + z_k * z_k;
  const double cross = 2.0 * z_j * z_k;
  const auto f = [&](double t) {
    const double c = std::cos(t);
    return std::exp(-(squares - cross * std::sin(t)) / (2.0 * c * c));
  };
  double sum = f(0.0) + f(theta);
  for (std::size_t i = 1; i < SIMPSON_INTERVALS; ++i)
    sum += (i % 2 == 1 ? 4.0 : 2.0) * f(width * static_cast<double>(i));
  const double integral = sum * width / 3.0;
  return std::clamp(normal_cdf(z_j) * normal_cdf(z_k) + integral / (2.0 * std::numbers::pi), 0.0, 1.0);
}

std::expected<Matrix6d, Error> covariance_between(const RPOSuccessModel& model, const ModifiedJulianDate& t1,
                                                  const ModifiedJulianDate& t2) {
  return CovarianceWalk(model).between(t1, t2);
}

std::expected<std::optional<RPOWindow>, Error> success_placement(const RPOSuccessModel& model,
                                                                 const RelativeTrajectory& trajectory,
                                                                 const RPOConstraints& constraints,
                                                                 const RPORequirement& requirement) {
  try {
    const SampleContext c = context_of(model, trajectory, constraints);
    const std::vector<GateKind> gates = enabled_gates(constraints, requirement.waypoint.has_value());
    const auto sampled = sample_requirement(c, requirement, gates);
    if (!sampled) return std::unexpected(sampled.error());
    if (!*sampled || (*sampled)->count() == 0) return std::optional<RPOWindow>{};
    const auto [first, last] = best_placement(**sampled, requirement.required_duration);
    return std::optional<RPOWindow>{RPOWindow{(*sampled)->epoch(first), (*sampled)->epoch(last)}};
  } catch (const EpochSubtractionError& error) {
    return std::unexpected(epoch_conversion_error(error));
  }
}

std::expected<RPOSuccess, Error> evaluate_success(const RPOSuccessModel& model, const RelativeTrajectory& trajectory,
                                                  const RPOConstraints& constraints,
                                                  std::span<const RPORequirement> requirements) {
  try {
    const SampleContext c = context_of(model, trajectory, constraints);
    const CovarianceWalk walk(model);
    std::vector<MarginRecord> records;
    for (const RPORequirement& requirement : requirements)
      if (auto done = evaluate_requirement(c, walk, requirement, records); !done) return std::unexpected(done.error());
    std::stable_sort(records.begin(), records.end(),
                     [](const MarginRecord& a, const MarginRecord& b) { return a.margin.z_score < b.margin.z_score; });

    // Representatives, each with its correlations to the earlier ones for the product.
    std::vector<const MarginRecord*> chosen;
    std::vector<std::vector<double>> correlations;
    for (const MarginRecord& record : records) {
      std::vector<double> row;
      row.reserve(chosen.size());
      bool redundant = false;
      for (const MarginRecord* earlier : chosen) {
        const auto correlation = record_correlation(*earlier, record, walk);
        if (!correlation) return std::unexpected(correlation.error());
        const double rho = *correlation;
        if (rho > REDUNDANT_CORRELATION) {
          redundant = true;
          break;
        }
        row.push_back(rho);
      }
      if (redundant) continue;
      chosen.push_back(&record);
      correlations.push_back(std::move(row));
    }

    RPOSuccess success;
    double p = chosen.empty() ? 1.0 : chosen.front()->margin.probability;
    for (std::size_t k = 1; k < chosen.size() && p > 0.0; ++k) {
      double factor = 1.0;
      for (std::size_t j = 0; j < k; ++j) {
        const double pj = chosen[j]->margin.probability;
        if (!(pj > 0.0)) {
          factor = 0.0;
          break;
        }
        const double joint =
            bivariate_normal_cdf(chosen[j]->margin.z_score, chosen[k]->margin.z_score, correlations[k][j]);
        factor = std::min(factor, std::clamp(joint / pj, 0.0, 1.0));
      }
      p *= factor;
    }
    success.probability = std::isnan(p) ? 0.0 : std::clamp(p, 0.0, 1.0);
    for (const MarginRecord& record : records)
      if (record.reported) success.gates.push_back(record.margin);
    return success;
  } catch (const EpochSubtractionError& error) {
    return std::unexpected(epoch_conversion_error(error));
  }
}

}  // namespace nv
