#include "events/close_approach/pairwise_search.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "core/format.hpp"
#include "elements/ephemeris_span.hpp"
#include "events/close_approach/detail/knot_interval.hpp"
#include "math/interval_minimum.hpp"
#include "parallel/cancel.hpp"
#include "propagation/window_order.hpp"
#include "propagation/work_limits.hpp"

namespace nv {

namespace {

constexpr double SCAN_STEP_CAP_S = 600.0;
constexpr double SCAN_STEP_FLOOR_S = 1.0;
constexpr double WINDOW_DIVISOR = 5.0;
constexpr double GRID_AGREEMENT_S = 0.001;
constexpr double VELOCITY_FLOOR = 1e-20;  // (km/s)²
constexpr double SEPARATION_FLOOR_KM = 1e-10;
constexpr double TIME_TOLERANCE_S = 1e-6;
constexpr int NEWTON_ITERATIONS = 10;
constexpr int TERNARY_ITERATIONS = 30;
constexpr double INF = std::numeric_limits<double>::infinity();
// Bounds of the relative motion of two bodies in flight (both above the Earth's surface): twice
// the surface gravity with room for perturbations and thrust, and well over twice the escape
// speed. The propagated search subdivides until these can no longer hide an approach.
constexpr double RELATIVE_ACCELERATION_BOUND = 0.025;  // km/s²
constexpr double RELATIVE_SPEED_BOUND = 25.0;          // km/s
// Intervals this short are settled on the separation, by at most this many probes.
constexpr double LEAF_INTERVAL_S = 30.0;
constexpr int LEAF_EVALUATIONS = 60;
// A point proposed by the velocities is the separation's minimum when the separation is no
// smaller this far on either side of it [s].
constexpr double SEPARATION_CHECK_S = 1e-3;

using Vec = Eigen::Vector3d;

PropagationError missing_state(const Satellite& satellite) {
  return {PropagationErrorKind::MissingSatelliteState, satellite.id};
}

std::expected<void, PropagationError> check_inputs(const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                                   double distance_threshold) {
  if (auto refusal = encounter_inputs_refusal(start, end, distance_threshold))
    return std::unexpected(std::move(*refusal));
  return {};
}

// later − earlier in seconds (earlier converted to later's time system); NaN when the systems
// cannot be converted.
double seconds_from(const ModifiedJulianDate& earlier, const ModifiedJulianDate& later) {
  const auto span = later.difference(earlier);
  return span ? span->in_seconds() : std::numeric_limits<double>::quiet_NaN();
}

ModifiedJulianDate after(const ModifiedJulianDate& epoch, double seconds) {
  return epoch.add_span(TimeSpan::from_seconds(std::max(seconds, TIME_TOLERANCE_S)));
}

bool cache_covers(const Satellite& satellite, const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  if (!satellite.ephemeris) return false;
  return spans_instants(satellite.ephemeris->get().knots, start, end);
}

bool cache_in_teme(const Satellite& satellite) {
  return satellite.ephemeris->get().knots.frame(0) == ReferenceFrame::TEME;
}

PerformancePriority priority_of(const Satellite& satellite) {
  return satellite.integrator.settings().performance_priority;
}

// Start from the cap, shorten to the finest covering cache's spacing, never below the floor.
double cached_scan_step(const Satellite& primary, const Satellite& secondary, const ModifiedJulianDate& start,
                        const ModifiedJulianDate& end) {
  double step = SCAN_STEP_CAP_S;
  for (const Satellite* satellite : {&primary, &secondary})
    if (cache_covers(*satellite, start, end))
      if (const auto spacing = ephemeris_cache_window_step(satellite->ephemeris, start, end))
        step = std::min(step, *spacing);
  return std::max(step, SCAN_STEP_FLOOR_S);
}

// One relative sample: separation, and the range rate when both states carry velocity.
struct Sample {
  double separation = 0.0;
  std::optional<double> range_rate;
};

Sample relative_sample(const CartesianState& p, const CartesianState& s) {
  const Vec dr = p.position.to_eigen() - s.position.to_eigen();
  Sample sample{dr.norm(), std::nullopt};
  if (p.velocity && s.velocity) {
    const Vec dv = p.velocity->to_eigen() - s.velocity->to_eigen();
    sample.range_rate = sample.separation <= SEPARATION_FLOOR_KM ? 0.0 : dv.dot(dr) / sample.separation;
  }
  return sample;
}

using StatePair = std::pair<CartesianState, CartesianState>;
using StateReader = std::function<std::expected<StatePair, PropagationError>(const ModifiedJulianDate&)>;

StateReader cached_reader(const Satellite& primary, const Satellite& secondary) {
  return [&](const ModifiedJulianDate& epoch) -> std::expected<StatePair, PropagationError> {
    auto p = ephemeris_cache_state_at(primary.ephemeris, priority_of(primary), epoch);
    if (!p) return std::unexpected(missing_state(primary));
    auto s = ephemeris_cache_state_at(secondary.ephemeris, priority_of(secondary), epoch);
    if (!s) return std::unexpected(missing_state(secondary));
    return StatePair{std::move(*p), std::move(*s)};
  };
}

StateReader propagated_reader(Satellite& primary, Satellite& secondary) {
  return [&](const ModifiedJulianDate& epoch) -> std::expected<StatePair, PropagationError> {
    auto p = primary.teme_state_prefer_cache(epoch);
    if (!p) return std::unexpected(std::move(p.error()));
    auto s = secondary.teme_state_prefer_cache(epoch);
    if (!s) return std::unexpected(std::move(s.error()));
    return StatePair{std::move(*p), std::move(*s)};
  };
}

std::expected<double, PropagationError> separation_at(const StateReader& read, const ModifiedJulianDate& epoch) {
  auto states = read(epoch);
  if (!states) return std::unexpected(std::move(states.error()));
  return (states->first.position.to_eigen() - states->second.position.to_eigen()).norm();
}

// The samples start, start + step, ...; the first sum at or after end is replaced by end, which
// is the last. `visit` returns false to stop early.
template <class Visit>
std::expected<void, PropagationError> walk_samples(const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                                   TimeSpan step, Visit&& visit) {
  ModifiedJulianDate t = start;
  while (true) {
    if (parallel::stop_requested()) return std::unexpected(PropagationError::interrupted());
    auto keep_going = visit(t);
    if (!keep_going) return std::unexpected(std::move(keep_going.error()));
    if (!*keep_going || t == end) return {};
    const ModifiedJulianDate next = t + step;
    t = next >= end ? end : next;
  }
}

// Extremum of the separation inside [lo, lo + length] by ternary search; the running value
// starts at lo and `closing` picks the minimum, else the maximum.
struct Extremum {
  double value = 0.0;
  double tau = 0.0;
};
std::expected<Extremum, PropagationError> ternary_extremum(const StateReader& read, const ModifiedJulianDate& lo,
                                                           double length, bool minimum) {
  auto first = separation_at(read, lo);
  if (!first) return std::unexpected(std::move(first.error()));
  Extremum best{*first, 0.0};
  const auto better = [minimum](double a, double b) { return minimum ? a < b : a > b; };
  double a = 0.0, b = length;
  for (int i = 0; i < TERNARY_ITERATIONS; ++i) {
    if (parallel::stop_requested()) return std::unexpected(PropagationError::interrupted());
    const double third = (b - a) / 3.0;
    const double m1 = a + third, m2 = b - third;
    auto s1 = separation_at(read, after(lo, m1));
    if (!s1) return std::unexpected(std::move(s1.error()));
    auto s2 = separation_at(read, after(lo, m2));
    if (!s2) return std::unexpected(std::move(s2.error()));
    if (better(*s1, *s2)) {
      b = m2;
      if (better(*s1, best.value)) best = {*s1, m1};
    } else {
      a = m1;
      if (better(*s2, best.value)) best = {*s2, m2};
    }
  }
  return best;
}

// Newton steps on the linear closest-approach offset between two cached samples, from `tau0`
// seconds after the first.
std::expected<Extremum, PropagationError> cached_bracket_minimum(const Satellite& primary, const Satellite& secondary,
                                                                 const ModifiedJulianDate& prev, double length,
                                                                 double tau0 = 0.0) {
  const auto start_probe = relative_speed_and_closing_rate(primary, secondary, prev);
  if (!start_probe) return std::unexpected(missing_state(primary));
  Extremum best{start_probe->separation, 0.0};
  double tau = std::clamp(tau0, 0.0, length);
  const auto probe = [&](double at) -> std::expected<RangeProbe, PropagationError> {
    const auto value = relative_speed_and_closing_rate(primary, secondary, after(prev, at));
    if (!value) return std::unexpected(missing_state(primary));
    if (value->separation < best.value) best = {value->separation, at};
    return *value;
  };
  for (int i = 0; i < NEWTON_ITERATIONS; ++i) {
    auto value = probe(tau);
    if (!value) return std::unexpected(std::move(value.error()));
    if (std::abs(value->offset_seconds) < TIME_TOLERANCE_S) break;
    tau = std::clamp(tau + value->offset_seconds, 0.0, length);
  }
  if (auto last = probe(tau); !last) return std::unexpected(std::move(last.error()));
  return best;
}

struct Approach {
  ModifiedJulianDate epoch;
  double distance = INF;
};

// The deepest approach within [start, end] of two caches on one grid. Their knots flag the
// intervals where the pair may come within `threshold` (the caller widens it by the arcs'
// interpolation error), the cubic curve of the relative motion gives a first guess in each, and
// Newton steps on the states the caches themselves serve settle it inside the part of the
// interval that lies in the window. Knots outside the window never count: the window's ends
// are read from the caches instead. Nothing when the caches are not on one grid (steps, first
// knot) or lack what the path needs.
std::optional<Approach> uniform_arc_search(const Satellite& primary, const Satellite& secondary,
                                           const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                           double threshold) {
  const Ephemeris& ep = primary.ephemeris->get();
  const Ephemeris& es = secondary.ephemeris->get();
  const auto wp = ep.uniform_window(start, end);
  const auto ws = es.uniform_window(start, end);
  if (!wp || !ws) return std::nullopt;
  if (!(std::abs(wp->step_seconds - ws->step_seconds) <= GRID_AGREEMENT_S)) return std::nullopt;
  const EphemerisKnots& kp = *wp->knots;
  const EphemerisKnots& ks = *ws->knots;
  // Knot k is paired with knot k: equal steps alone would pair knots of offset grids.
  if (kp.epoch(wp->first) != ks.epoch(ws->first)) return std::nullopt;
  const std::size_t n = std::min(wp->count, ws->count);
  if (n < 2 || !kp.has_velocity(wp->first) || !ks.has_velocity(ws->first)) return std::nullopt;
  const double h = wp->step_seconds;
  const ModifiedJulianDate first = kp.epoch(wp->first);
  const double window_lo = seconds_from(first, start);
  const double window_hi = seconds_from(first, end);
  if (!(window_lo <= window_hi)) return std::nullopt;

  const auto relative = [&](std::size_t k, Vec& dr, Vec& dv) {
    dr = kp.position(wp->first + k).to_eigen() - ks.position(ws->first + k).to_eigen();
    dv = kp.velocity(wp->first + k)->to_eigen() - ks.velocity(ws->first + k)->to_eigen();
  };
  const double threshold_sq3 = 3.0 * threshold * threshold;
  const double half_h = h / 2.0;
  // Within the gate widened by half a step at the knot's relative speed and by the most the
  // interval's cubic bends over that half step (a straight line alone misses the curve of an
  // eccentric orbit's perigee); the square-root-free bound first.
  const auto near = [&](double u, double w, double bend2) {
    if (!(u <= threshold_sq3 + 3.0 * half_h * half_h * w + 3.0 * bend2)) return false;
    return std::sqrt(u) <= threshold + std::sqrt(w) * half_h + std::sqrt(bend2);
  };

  Approach best{start, INF};
  const auto consider = [&](const ModifiedJulianDate& epoch, double distance) {
    if (distance < best.distance) best = {epoch, distance};
  };
  const auto in_window = [&](const ModifiedJulianDate& epoch) { return start <= epoch && epoch <= end; };
  const auto at_start = relative_speed_and_closing_rate(primary, secondary, start);
  const auto at_end = relative_speed_and_closing_rate(primary, secondary, end);
  if (!at_start || !at_end) return std::nullopt;
  consider(start, at_start->separation);

  Vec dr0, dv0, dr1, dv1;
  relative(0, dr0, dv0);
  if (in_window(first)) consider(first, dr0.norm());
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (!kp.has_velocity(wp->first + k + 1) || !ks.has_velocity(ws->first + k + 1)) continue;
    relative(k + 1, dr1, dv1);
    const double u0 = dr0.squaredNorm(), w0 = dv0.squaredNorm(), c0 = dr0.dot(dv0);
    const double u1 = dr1.squaredNorm(), w1 = dv1.squaredNorm(), c1 = dr1.dot(dv1);
    const ModifiedJulianDate knot = kp.epoch(wp->first + k);
    const double a = seconds_from(first, knot);
    const double lo = std::max(a, window_lo);
    const double hi = std::min(a + h, window_hi);
    const auto flagged = [&] {
      if (c0 <= 0.0 && c1 >= 0.0) return true;
      const double bend2 = detail::interval_bend_squared(dr0, dv0, dr1, dv1, h);
      return near(u0, w0, bend2) || near(u1, w1, bend2);
    };
    if (lo < hi && flagged()) {
      const double tau0 = w0 > VELOCITY_FLOOR ? std::clamp(-c0 / (h * w0), 0.0, 1.0) : 0.5;
      const HermiteMinimum guess = hermite_refine_min_distance(dr0, dv0, dr1, dv1, h, tau0);
      const ModifiedJulianDate from = lo > a ? start : knot;
      const auto settled =
          cached_bracket_minimum(primary, secondary, from, hi - lo, std::clamp(a + guess.tau * h, lo, hi) - lo);
      if (!settled) return std::nullopt;
      consider(settled->tau > 0.0 ? after(from, settled->tau) : from, settled->value);
    }
    if (const ModifiedJulianDate next = kp.epoch(wp->first + k + 1); in_window(next)) consider(next, std::sqrt(u1));
    dr0 = dr1;
    dv0 = dv1;
  }
  consider(end, at_end->separation);
  return best;
}

std::expected<Approach, PropagationError> cached_walk_search(const Satellite& primary, const Satellite& secondary,
                                                             const ModifiedJulianDate& start,
                                                             const ModifiedJulianDate& end) {
  const TimeSpan step = TimeSpan::from_seconds(cached_scan_step(primary, secondary, start, end));
  const StateReader read = cached_reader(primary, secondary);
  Approach best{start, INF};
  std::optional<double> previous_rate;
  ModifiedJulianDate previous = start;
  auto walked =
      walk_samples(start, end, step, [&](const ModifiedJulianDate& t) -> std::expected<bool, PropagationError> {
        auto states = read(t);
        if (!states) return std::unexpected(std::move(states.error()));
        const Sample sample = relative_sample(states->first, states->second);
        if (sample.range_rate && previous_rate && *previous_rate < 0.0 && *sample.range_rate >= 0.0) {
          auto refined = cached_bracket_minimum(primary, secondary, previous, seconds_from(previous, t));
          if (!refined) return std::unexpected(std::move(refined.error()));
          if (refined->value < best.distance) best = {after(previous, refined->tau), refined->value};
        }
        if (sample.separation < best.distance) best = {t, sample.separation};
        previous_rate = sample.range_rate;
        previous = t;
        return true;
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return best;
}

// One propagated relative sample of the scan: epoch, seconds from the window start, relative
// position and (when both states carry one) relative velocity.
struct ScanSample {
  ModifiedJulianDate epoch;
  double seconds = 0.0;
  Vec dr = Vec::Zero();
  std::optional<Vec> dv;
  double separation() const { return dr.norm(); }
};

std::expected<ScanSample, PropagationError> scan_sample(const StateReader& read, const ModifiedJulianDate& start,
                                                        const ModifiedJulianDate& epoch) {
  auto states = read(epoch);
  if (!states) return std::unexpected(std::move(states.error()));
  ScanSample sample{epoch, seconds_from(start, epoch),
                    states->first.position.to_eigen() - states->second.position.to_eigen(), std::nullopt};
  if (states->first.velocity && states->second.velocity)
    sample.dv = states->first.velocity->to_eigen() - states->second.velocity->to_eigen();
  return sample;
}

// The smallest |dr + dv t| for t in [0, length].
double straight_line_minimum(const Vec& dr, const Vec& dv, double length) {
  const double w = dv.squaredNorm();
  const double t = w > VELOCITY_FLOOR ? std::clamp(-dr.dot(dv) / w, 0.0, length) : 0.0;
  return (dr + dv * t).norm();
}

// Whether the two samples' relative velocities agree with how their relative position moved
// between them: from either end, the straight line of its velocity bent by at most the largest
// relative acceleration must reach the other end. A theory failing near re-entry may serve a
// velocity hundreds of metres per second off the rate of its own position.
bool velocities_hold(const ScanSample& a, const ScanSample& b) {
  const double length = b.seconds - a.seconds;
  const double bend = 0.5 * RELATIVE_ACCELERATION_BOUND * length * length;
  return (b.dr - a.dr - *a.dv * length).norm() <= bend && (a.dr - b.dr + *b.dv * length).norm() <= bend;
}

// A separation no point of the interval between two samples can go below: from each end the
// straight-line motion over half the interval, less what the largest relative acceleration can
// bend it by; without velocities the positions bear out, the largest relative speed from the mean
// of the two ends.
double interval_lower_bound(const ScanSample& a, const ScanSample& b) {
  const double length = b.seconds - a.seconds;
  const double half = length / 2.0;
  if (a.dv && b.dv && velocities_hold(a, b)) {
    const double bend = 0.5 * RELATIVE_ACCELERATION_BOUND * half * half;
    return std::min(straight_line_minimum(a.dr, *a.dv, half), straight_line_minimum(b.dr, -*b.dv, half)) - bend;
  }
  return (a.separation() + b.separation()) / 2.0 - RELATIVE_SPEED_BOUND * half;
}

// The deepest approach over [start, end] from the satellites' own propagators. A coarse scan
// alone misses approaches that come and go between its samples (a crossing at 10 km/s passes a
// 10 km gate in two seconds), and refining only the best sample misses a deeper dip elsewhere,
// so every interval between samples is kept while a bound on its separation (straight-line
// motion bent by the largest relative acceleration) still admits a value below both the gate
// and the best found so far: such intervals are halved until they are short enough for a search
// on the propagated separation to locate their minimum. Intervals are taken in time order, so
// ties keep the earliest.
std::expected<Approach, PropagationError> propagated_scan_search(const Satellite& primary, const Satellite& secondary,
                                                                 const ModifiedJulianDate& start,
                                                                 const ModifiedJulianDate& end, double threshold) {
  Satellite p = propagator_copy(primary);
  Satellite s = propagator_copy(secondary);
  const StateReader read = propagated_reader(p, s);
  const double window = seconds_from(start, end);
  const double step_s =
      std::max(std::min(cached_scan_step(primary, secondary, start, end), window / WINDOW_DIVISOR), SCAN_STEP_FLOOR_S);
  const TimeSpan step = TimeSpan::from_seconds(step_s);

  Approach best{start, INF};
  const auto consider = [&](const ModifiedJulianDate& epoch, double separation) {
    if (separation < best.distance) best = {epoch, separation};
  };
  // Newton steps of the straight-line closing time on the propagated states, from `t` inside
  // [a, a + length]: the last point probed and its squared separation. Every probe counts.
  const auto closing_time = [&](const ScanSample& a, double length,
                                double t) -> std::expected<std::pair<double, double>, PropagationError> {
    double at_t = INF;
    for (int i = 0; i < NEWTON_ITERATIONS; ++i) {
      auto probe = scan_sample(read, start, after(a.epoch, t));
      if (!probe) return std::unexpected(std::move(probe.error()));
      consider(probe->epoch, probe->separation());
      at_t = probe->dr.squaredNorm();
      if (!probe->dv) break;
      const double w = probe->dv->squaredNorm();
      if (!(w > VELOCITY_FLOOR)) break;
      const double next = std::clamp(t - probe->dr.dot(*probe->dv) / w, 0.0, length);
      if (std::abs(next - t) < TIME_TOLERANCE_S) break;
      if (i + 1 < NEWTON_ITERATIONS) t = next;
    }
    return std::pair{t, at_t};
  };
  // The least separation inside [a, a + length]. It is the separation's own minimum that counts:
  // a theory failing near re-entry may serve a velocity hundreds of metres per second off the
  // rate of its position, and the closing time its velocities give then lies away from it. Newton
  // steps of that closing time, from the cubic curve's guess, propose a point; the separation
  // accepts it when it rises on both sides of it within SEPARATION_CHECK_S, else Brent's method
  // on the squared separation (smooth through even a near-zero miss) searches the interval on the
  // separation alone. Every probe counts.
  const auto separation_minimum = [&](const ScanSample& a, const ScanSample& b,
                                      double length) -> std::expected<void, PropagationError> {
    std::optional<PropagationError> failed;
    const auto squared = [&](double t) {
      if (failed) return INF;
      auto probe = scan_sample(read, start, after(a.epoch, t));
      if (!probe) {
        failed = std::move(probe.error());
        return INF;
      }
      consider(probe->epoch, probe->separation());
      return probe->dr.squaredNorm();
    };
    if (a.dv && b.dv && velocities_hold(a, b)) {
      const double w0 = a.dv->squaredNorm();
      const double tau0 = w0 > VELOCITY_FLOOR ? std::clamp(-a.dr.dot(*a.dv) / (length * w0), 0.0, 1.0) : 0.5;
      const HermiteMinimum curve = hermite_refine_min_distance(a.dr, *a.dv, b.dr, *b.dv, length, tau0);
      auto proposed = closing_time(a, length, curve.tau * length);
      if (!proposed) return std::unexpected(std::move(proposed.error()));
      const auto [t, at_t] = *proposed;
      const auto rises_towards = [&](double u) { return u == t || squared(u) >= at_t; };
      const bool accepted = rises_towards(std::max(t - SEPARATION_CHECK_S, 0.0)) &&
                            rises_towards(std::min(t + SEPARATION_CHECK_S, length));
      if (failed) return std::unexpected(std::move(*failed));
      if (accepted) return {};
    }
    math::interval_minimum(squared, 0.0, length, TIME_TOLERANCE_S, LEAF_EVALUATIONS,
                           [&](double, double) { return failed.has_value() || parallel::stop_requested(); });
    if (failed) return std::unexpected(std::move(*failed));
    if (parallel::stop_requested()) return std::unexpected(PropagationError::interrupted());
    return {};
  };

  // Everything between two samples, before the next sample is taken (so the scan holds two).
  const auto search_interval = [&](const ScanSample& first,
                                   const ScanSample& last) -> std::expected<void, PropagationError> {
    std::vector<std::pair<ScanSample, ScanSample>> pending{{first, last}};
    while (!pending.empty()) {
      if (parallel::stop_requested()) return std::unexpected(PropagationError::interrupted());
      auto [a, b] = std::move(pending.back());
      pending.pop_back();
      const double length = b.seconds - a.seconds;
      if (!(length > 0.0)) continue;
      if (interval_lower_bound(a, b) > std::min(threshold, best.distance)) continue;
      if (length <= LEAF_INTERVAL_S) {
        if (auto settled = separation_minimum(a, b, length); !settled)
          return std::unexpected(std::move(settled.error()));
        continue;
      }
      auto middle = scan_sample(read, start, after(a.epoch, length / 2.0));
      if (!middle) return std::unexpected(std::move(middle.error()));
      consider(middle->epoch, middle->separation());
      // The later half is pushed first so that the earlier one is taken first.
      pending.emplace_back(*middle, b);
      pending.emplace_back(a, std::move(*middle));
    }
    return {};
  };

  std::optional<ScanSample> previous;
  const auto take = [&](const ModifiedJulianDate& t) -> std::expected<void, PropagationError> {
    auto sample = scan_sample(read, start, t);
    if (!sample) return std::unexpected(std::move(sample.error()));
    consider(t, sample->separation());
    if (previous)
      if (auto searched = search_interval(*previous, *sample); !searched) return searched;
    previous = std::move(*sample);
    return {};
  };
  for (ModifiedJulianDate t = start; t < end; t = t + step) {
    if (parallel::stop_requested()) return std::unexpected(PropagationError::interrupted());
    if (auto taken = take(t); !taken) return std::unexpected(std::move(taken.error()));
  }
  if (auto taken = take(end); !taken) return std::unexpected(std::move(taken.error()));
  return best;
}

}  // namespace

std::optional<PropagationError> encounter_inputs_refusal(const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                                         double distance_threshold) {
  if (!std::isfinite(distance_threshold) || distance_threshold < 0.0)
    return PropagationError{PropagationErrorKind::Generic, "distance_threshold must be finite and not negative, got " +
                                                               format_display(distance_threshold) + " km"};
  if (auto reversed = window_order_refusal(start, end))
    return PropagationError{PropagationErrorKind::Generic, std::move(*reversed)};
  if (auto refusal = window_span_refusal(start, end))
    return PropagationError{PropagationErrorKind::Generic, std::move(*refusal)};
  return std::nullopt;
}

Satellite propagator_copy(const Satellite& satellite) {
  if (satellite.sgp4 || satellite.ppt3 || satellite.cartesian_state) return satellite.clone_without_caches();
  return satellite.clone();
}

HermiteMinimum hermite_refine_min_distance(const Vec& dr0, const Vec& dv0, const Vec& dr1, const Vec& dv1,
                                           double step_seconds, double tau0) {
  const Vec m0 = step_seconds * dv0;
  const Vec m1 = step_seconds * dv1;
  const auto position = [&](double t) {
    const double t2 = t * t, t3 = t2 * t;
    return Vec((2 * t3 - 3 * t2 + 1) * dr0 + (t3 - 2 * t2 + t) * m0 + (-2 * t3 + 3 * t2) * dr1 + (t3 - t2) * m1);
  };
  const auto derivative = [&](double t) {
    const double t2 = t * t;
    return Vec((6 * t2 - 6 * t) * dr0 + (3 * t2 - 4 * t + 1) * m0 + (-6 * t2 + 6 * t) * dr1 + (3 * t2 - 2 * t) * m1);
  };
  double tau = tau0;
  HermiteMinimum best{tau, position(tau).norm()};
  for (int i = 0; i < NEWTON_ITERATIONS; ++i) {
    const Vec d = derivative(tau);
    const double d2 = d.squaredNorm();
    if (d2 < VELOCITY_FLOOR) break;
    const Vec p = position(tau);
    const double delta = -p.dot(d) / d2;
    if (const double distance = p.norm(); distance < best.distance) best = {tau, distance};
    if (std::abs(delta) < TIME_TOLERANCE_S) break;
    tau = std::clamp(tau + delta, 0.0, 1.0);
  }
  if (const double distance = position(tau).norm(); distance < best.distance) best = {tau, distance};
  return best;
}

double hermite_interpolation_error_km(const EphemerisKnots& knots, std::size_t first, std::size_t count,
                                      double step_seconds) {
  // Fourth derivative of two-body motion, from the t^4 terms of the f and g series:
  // u (3q - 15p^2 + u) r + 6 u p v, with u = mu/r^3, p = r.v/r^2, q = v^2/r^2 - u.
  constexpr double MU = NUMERICAL_EARTH_MU;
  double snap = 0.0;
  for (std::size_t k = first; k < first + count; ++k) {
    const auto velocity = knots.velocity(k);
    if (!velocity) continue;
    const Vec r = knots.position(k).to_eigen();
    const Vec v = velocity->to_eigen();
    const double r2 = r.squaredNorm();
    if (!(r2 > 0.0)) continue;
    const double u = MU / (r2 * std::sqrt(r2));
    const double p = r.dot(v) / r2;
    const double q = v.squaredNorm() / r2 - u;
    const double value = (u * (3.0 * q - 15.0 * p * p + u) * r + 6.0 * u * p * v).norm();
    if (value > snap) snap = value;
  }
  const double h2 = step_seconds * step_seconds;
  const double bound = 2.0 * h2 * h2 / 384.0 * snap;
  return std::isfinite(bound) ? bound : INF;
}

double pair_interpolation_margin(double a_km, double b_km) {
  const double margin = a_km + b_km;
  return std::isfinite(margin) && margin > 0.0 ? margin : 0.0;
}

std::optional<RangeProbe> relative_speed_and_closing_rate(const Satellite& primary, const Satellite& secondary,
                                                          const ModifiedJulianDate& epoch) {
  const auto p = ephemeris_cache_state_at(primary.ephemeris, priority_of(primary), epoch);
  if (!p) return std::nullopt;
  const auto s = ephemeris_cache_state_at(secondary.ephemeris, priority_of(secondary), epoch);
  if (!s) return std::nullopt;
  const Vec dr = p->position.to_eigen() - s->position.to_eigen();
  RangeProbe probe{dr.norm(), 0.0};
  if (p->velocity && s->velocity) {
    const Vec dv = p->velocity->to_eigen() - s->velocity->to_eigen();
    if (const double w = dv.squaredNorm(); w > VELOCITY_FLOOR) probe.offset_seconds = -dr.dot(dv) / w;
  }
  return probe;
}

std::expected<std::optional<CloseApproach>, PropagationError> first_close_approach(const Satellite& primary,
                                                                                   const Satellite& secondary,
                                                                                   const ModifiedJulianDate& start,
                                                                                   const ModifiedJulianDate& end,
                                                                                   double distance_threshold) {
  if (auto valid = check_inputs(start, end, distance_threshold); !valid) return std::unexpected(valid.error());
  const bool cached = cache_covers(primary, start, end) && cache_covers(secondary, start, end) &&
                      cache_in_teme(primary) && cache_in_teme(secondary);
  std::expected<Approach, PropagationError> found = std::unexpected(PropagationError{});
  std::optional<Approach> on_grid;
  double margin = 0.0;
  if (cached) {
    // The knots only flag intervals: the gate is widened by the pair's interpolation error
    // bound, and the flagged ones are settled on the caches' own states.
    const auto wp = primary.ephemeris->get().uniform_window(start, end);
    const auto ws = secondary.ephemeris->get().uniform_window(start, end);
    if (wp && ws) {
      margin =
          pair_interpolation_margin(hermite_interpolation_error_km(*wp->knots, wp->first, wp->count, wp->step_seconds),
                                    hermite_interpolation_error_km(*ws->knots, ws->first, ws->count, ws->step_seconds));
    }
    on_grid = uniform_arc_search(primary, secondary, start, end, distance_threshold + margin);
  }
  if (on_grid) {
    if (!(on_grid->distance <= distance_threshold)) return std::optional<CloseApproach>{};
    return CloseApproach{primary.id, secondary.id, on_grid->epoch, on_grid->distance};
  }
  if (cached)
    found = cached_walk_search(primary, secondary, start, end);
  else
    found = propagated_scan_search(primary, secondary, start, end, distance_threshold);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!(found->distance <= distance_threshold)) return std::optional<CloseApproach>{};
  return CloseApproach{primary.id, secondary.id, found->epoch, found->distance};
}

namespace {

// The proximity walk over [start, end] on the states `read` serves: samples `step` apart, every
// maximum between samples located (a pair that leaves the threshold between two samples is not
// reported as staying within it) and every minimum. `cached` reads the two caches, whose
// minima are settled by Newton steps on the states they serve; otherwise both extremes are found
// by ternary search on the states read.
std::expected<ProximityReport, PropagationError> proximity_walk(const Satellite& primary, const Satellite& secondary,
                                                                const ModifiedJulianDate& start,
                                                                const ModifiedJulianDate& end,
                                                                double distance_threshold, const StateReader& read,
                                                                TimeSpan step, bool cached) {
  ProximityReport report{start, end, distance_threshold, {}};
  double minimum = INF, maximum = 0.0;
  bool apart = false;
  std::optional<double> previous_rate;
  ModifiedJulianDate previous = start;
  auto walked =
      walk_samples(start, end, step, [&](const ModifiedJulianDate& t) -> std::expected<bool, PropagationError> {
        auto states = read(t);
        if (!states) return std::unexpected(std::move(states.error()));
        const Sample sample = relative_sample(states->first, states->second);
        if (sample.separation > distance_threshold) {
          apart = true;
          return false;
        }
        if (sample.separation < minimum) minimum = sample.separation;
        if (sample.separation > maximum) maximum = sample.separation;
        if (sample.range_rate && previous_rate) {
          const double length = seconds_from(previous, t);
          if (*previous_rate > 0.0 && *sample.range_rate <= 0.0) {
            // The pair may leave the gate between samples: locate the maximum on both paths.
            auto peak = ternary_extremum(read, previous, length, false);
            if (!peak) return std::unexpected(std::move(peak.error()));
            double value = peak->value;
            if (sample.separation > value) value = sample.separation;
            if (value > distance_threshold) {
              apart = true;
              return false;
            }
            maximum = std::max(maximum, value);
          } else if (*previous_rate < 0.0 && *sample.range_rate >= 0.0) {
            std::expected<Extremum, PropagationError> dip =
                cached ? cached_bracket_minimum(primary, secondary, previous, length)
                       : ternary_extremum(read, previous, length, true);
            if (!dip) return std::unexpected(std::move(dip.error()));
            double value = dip->value;
            if (sample.separation < value) value = sample.separation;
            minimum = std::min(minimum, value);
          }
        }
        previous_rate = sample.range_rate;
        previous = t;
        return true;
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (!apart) report.events.push_back(ProximityEvent{primary.id, secondary.id, start, end, minimum, maximum});
  return report;
}

}  // namespace

std::expected<ProximityReport, PropagationError> proximity_report(const Satellite& primary, const Satellite& secondary,
                                                                  const ModifiedJulianDate& start,
                                                                  const ModifiedJulianDate& end,
                                                                  double distance_threshold) {
  if (auto valid = check_inputs(start, end, distance_threshold); !valid) return std::unexpected(valid.error());
  const TimeSpan step = TimeSpan::from_seconds(cached_scan_step(primary, secondary, start, end));
  const bool cached = cache_covers(primary, start, end) && cache_covers(secondary, start, end) &&
                      cache_in_teme(primary) && cache_in_teme(secondary);
  if (cached)
    return proximity_walk(primary, secondary, start, end, distance_threshold, cached_reader(primary, secondary), step,
                          true);
  Satellite p = primary.clone();
  Satellite s = secondary.clone();
  return proximity_walk(primary, secondary, start, end, distance_threshold, propagated_reader(p, s), step, false);
}

std::optional<double> arc_interpolation_bound(const Satellite& satellite, const ModifiedJulianDate& start,
                                              const ModifiedJulianDate& end) {
  if (!satellite.ephemeris) return 0.0;
  if (!cache_covers(satellite, start, end) || !cache_in_teme(satellite)) return std::nullopt;
  const auto window = satellite.ephemeris->get().uniform_window(start, end);
  if (!window) return std::nullopt;
  const double bound =
      hermite_interpolation_error_km(*window->knots, window->first, window->count, window->step_seconds);
  if (!std::isfinite(bound)) return std::nullopt;
  return bound;
}

std::expected<ProximityReport, PropagationError> located_proximity_report(const Satellite& primary,
                                                                          const Satellite& secondary,
                                                                          const ModifiedJulianDate& start,
                                                                          const ModifiedJulianDate& end,
                                                                          double distance_threshold) {
  if (auto valid = check_inputs(start, end, distance_threshold); !valid) return std::unexpected(valid.error());
  // The arcs only decide whether the pair is worth locating: with the gate widened by their
  // interpolation error bound, a pair that stays within the threshold stays within the gate on
  // them. Without a cache on either side, or with one whose error has no bound, the propagators
  // decide alone.
  const auto primary_bound = arc_interpolation_bound(primary, start, end);
  const auto secondary_bound = arc_interpolation_bound(secondary, start, end);
  if ((primary.ephemeris || secondary.ephemeris) && primary_bound && secondary_bound) {
    const double gate = distance_threshold + pair_interpolation_margin(*primary_bound, *secondary_bound);
    auto screened = proximity_report(primary, secondary, start, end, gate);
    if (!screened) return screened;
    if (screened->events.empty()) return ProximityReport{start, end, distance_threshold, {}};
  }
  // Sampled as finely as the arcs were, on the propagators: the extremes carry no interpolation
  // error.
  const TimeSpan step = TimeSpan::from_seconds(cached_scan_step(primary, secondary, start, end));
  Satellite p = propagator_copy(primary);
  Satellite s = propagator_copy(secondary);
  return proximity_walk(primary, secondary, start, end, distance_threshold, propagated_reader(p, s), step, false);
}

std::expected<std::optional<ManeuverEvent>, PropagationError> maneuver_event(
    const Satellite& satellite, const Satellite& future, const ModifiedJulianDate& start, const ModifiedJulianDate& end,
    double distance_threshold, double velocity_threshold) {
  auto approach = first_close_approach(satellite, future, start, end, distance_threshold);
  if (!approach) return std::unexpected(std::move(approach.error()));
  if (!*approach) return std::optional<ManeuverEvent>{};
  const ModifiedJulianDate epoch = (*approach)->epoch;
  auto before = ephemeris_cache_state_at(satellite.ephemeris, priority_of(satellite), epoch);
  auto after_burn = ephemeris_cache_state_at(future.ephemeris, priority_of(future), epoch);
  if (!before || !after_burn) {
    Satellite s = satellite.clone();
    Satellite f = future.clone();
    auto b = s.teme_state_prefer_cache(epoch);
    if (!b) return std::unexpected(std::move(b.error()));
    auto a = f.teme_state_prefer_cache(epoch);
    if (!a) return std::unexpected(std::move(a.error()));
    before = std::move(*b);
    after_burn = std::move(*a);
  }
  if (!before->velocity || !after_burn->velocity)
    return std::unexpected(PropagationError{PropagationErrorKind::VelocityRequired, {}});
  const Vec jump = (after_burn->velocity->to_eigen() - before->velocity->to_eigen()) * 1000.0;
  if (jump.norm() < velocity_threshold) return std::optional<ManeuverEvent>{};
  return ManeuverEvent{satellite.id, epoch, CartesianVector{jump.x(), jump.y(), jump.z()}};
}

}  // namespace nv
