/*
 * Prices and plans tours of rest-to-rest hops between viewpoints, and finds when one relative
 * trajectory dwells at them. For tours, the leg's block matrices are formed and inverted once,
 * then each hop is priced from its two end positions. For visits, data runs through a chain: spans
 * inside the waypoint's sphere, cut down to the gate windows, split at burns, then filtered by
 * dwell. The interval steps rely on lists in time order, and nothing is kept between calls.
 */
#include "propagation/rpo/waypoint_visits.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/constants.hpp"
#include "core/copy_with.hpp"
#include "core/format.hpp"

namespace nv {

using constants::PI;

namespace {

// The leg blocks a tour needs, with Φ_rv inverted once; refused when Φ_rv is singular or so badly
// conditioned that the departure velocities would be noise.
struct HopLeg {
  CWLegBlocks blocks;
  // Stays zero until invert_leg succeeds, so cost may only be called after that.
  Eigen::Matrix3d rv_inverse;

  // ‖v_d‖ + ‖v_f‖ of the rest-to-rest hop from a to b.
  double cost(const Eigen::Vector3d& a, const Eigen::Vector3d& b) const {
    // Solves b = rr·a + rv·v for the velocity v that carries the chaser from a to b in one leg.
    const Eigen::Vector3d departure = rv_inverse * (b - blocks.rr * a);
    // The chaser is at rest before and after the hop, so the departure speed and the arrival speed
    // are themselves the two burns.
    const Eigen::Vector3d arrival = blocks.vr * a + blocks.vv * departure;
    return departure.norm() + arrival.norm();
  }
};

// Builds the blocks without inverting them, so a caller can run other checks before invert_leg.
// Writing the test as !(t > 0) also turns away a NaN duration.
std::expected<HopLeg, TargetingError> hop_leg(const TimeSpan& leg_duration, double n) {
  const double t = leg_duration.in_seconds();
  if (!(t > 0.0)) return std::unexpected(TargetingError::NonPositiveSpan{t});
  HopLeg leg{cw_leg_blocks(n, t), Eigen::Matrix3d::Zero()};
  return leg;
}

// Fills rv_inverse in place, and on failure the leg must not be used for pricing. An exactly zero
// determinant is caught before the inverse is formed.
std::expected<void, TargetingError> invert_leg(HopLeg& leg) {
  const Eigen::Matrix3d& rv = leg.blocks.rv;
  const double det = rv.determinant();
  if (det == 0.0) return std::unexpected(TargetingError::UnreachableDirections{});
  leg.rv_inverse = rv.inverse();
  // The product of the two Frobenius norms, an upper bound on the usual 2-norm condition number.
  // The negated comparison below also refuses a NaN product.
  const double condition = rv.norm() * leg.rv_inverse.norm();
  if (!(condition <= 1e8)) return std::unexpected(TargetingError::UnreachableDirections{});
  return {};
}

}  // namespace

// The checks act on the squared range: components so large that their squares overflow are refused
// as non-finite, and ones so small that their squares underflow to zero are refused as zero range.
std::expected<InspectionWaypoint, Error> InspectionWaypoint::create(const CartesianVector& viewpoint) {
  const double s = viewpoint.x * viewpoint.x + viewpoint.y * viewpoint.y + viewpoint.z * viewpoint.z;
  const double range = std::sqrt(s);
  if (s == 0.0 || !std::isfinite(range))
    return std::unexpected(Error::invalid_argument("a viewpoint must have a finite, non-zero range from the target"));
  // A tenth of the range, formed as √(s·0.1²): the radius is defined by that product, which is
  // what (0, 18, 0) giving 1.8000000000000003 rather than 1.8 pins.
  const double tolerance = std::sqrt(s * (DEFAULT_TOLERANCE_FRACTION * DEFAULT_TOLERANCE_FRACTION));
  // The dwell is 300 s written in nanoseconds, the same value as DEFAULT_VISIT_DWELL_SECONDS,
  // which is not read here; change the two together.
  return InspectionWaypoint{TimeSpan{0, 300'000'000'000}, viewpoint, tolerance};
}

// A zero, negative or NaN dwell is ignored without an error: the caller gets an unchanged copy.
InspectionWaypoint InspectionWaypoint::with_dwell(const TimeSpan& value) const {
  return value.in_seconds() > 0.0 ? copy_with(*this, &InspectionWaypoint::dwell, value) : *this;
}

// As with the dwell, a value that is not finite and positive leaves the tolerance as it was.
InspectionWaypoint InspectionWaypoint::with_tolerance(double value) const {
  return (std::isfinite(value) && value > 0.0) ? copy_with(*this, &InspectionWaypoint::tolerance, value) : *this;
}

std::string InspectionWaypoint::repr() const {
  return fmt::format("InspectionWaypoint(range={}, tolerance={}, dwell={} s)", format_display(range()),
                     format_display(tolerance), seconds_text(dwell));
}

std::string WaypointVisit::repr() const { return fmt::format("WaypointVisit(dwell={} s)", seconds_text(dwell())); }

std::string VisitPlan::repr() const {
  return fmt::format("VisitPlan(order=[{}], total_delta_v={})", fmt::join(order, ", "), format_display(total_delta_v));
}

// The order may skip or repeat waypoints. An empty one costs 0, though the leg must still be
// valid.
std::expected<double, TargetingError> price_hop_tour(std::span<const InspectionWaypoint> waypoints,
                                                     std::span<const std::uint64_t> order, const CartesianVector& start,
                                                     const TimeSpan& leg_duration, double n) {
  auto leg = hop_leg(leg_duration, n);
  if (!leg) return std::unexpected(leg.error());
  // Indices are checked before the inversion, so a bad index is reported even when the leg is
  // singular too, and the pricing loop can index freely.
  for (const std::uint64_t index : order)
    if (index >= waypoints.size())
      return std::unexpected(TargetingError::Overdetermined{order.size(), waypoints.size()});
  if (auto inverted = invert_leg(*leg); !inverted) return std::unexpected(inverted.error());
  double total = 0.0;
  Eigen::Vector3d from = start.to_eigen();
  for (const std::uint64_t index : order) {
    const Eigen::Vector3d to = waypoints[index].viewpoint.to_eigen();
    total += leg->cost(from, to);
    from = to;
  }
  return total;
}

std::expected<VisitPlan, TargetingError> plan_hop_tour(std::span<const InspectionWaypoint> waypoints,
                                                       const CartesianVector& start, const TimeSpan& leg_duration,
                                                       double n) {
  const std::size_t count = waypoints.size();
  // The limit bounds the fixed-size arrays below as well as the search, which at 8 waypoints tries
  // 8! = 40320 orders.
  if (count > MAXIMUM_ORDERED_WAYPOINTS)
    return std::unexpected(TargetingError::Overdetermined{count, MAXIMUM_ORDERED_WAYPOINTS});
  auto leg = hop_leg(leg_duration, n);
  if (!leg) return std::unexpected(leg.error());
  if (auto inverted = invert_leg(*leg); !inverted) return std::unexpected(inverted.error());
  // A hop's cost depends only on its two ends, so every order is priced from one table of the
  // start's hops and the waypoint-to-waypoint hops: the same numbers, summed in the same order.
  std::array<double, MAXIMUM_ORDERED_WAYPOINTS> from_start{};
  std::array<std::array<double, MAXIMUM_ORDERED_WAYPOINTS>, MAXIMUM_ORDERED_WAYPOINTS> between{};
  // Entries are directed, between[i][j] being the hop from i to j. The diagonal is filled but not
  // read, since a permutation has no repeats.
  for (std::size_t j = 0; j < count; ++j) {
    from_start[j] = leg->cost(start.to_eigen(), waypoints[j].viewpoint.to_eigen());
    for (std::size_t i = 0; i < count; ++i)
      between[i][j] = leg->cost(waypoints[i].viewpoint.to_eigen(), waypoints[j].viewpoint.to_eigen());
  }
  std::array<std::uint64_t, MAXIMUM_ORDERED_WAYPOINTS> order{};
  // next_permutation reaches every order only when started from the ascending one. It then runs in
  // lexicographic order, which together with the strict comparison below settles ties for the
  // earlier order.
  std::iota(order.begin(), order.begin() + count, 0);
  std::array<std::uint64_t, MAXIMUM_ORDERED_WAYPOINTS> best = order;
  double best_total = INFINITY;
  // Makes the first order be accepted whatever its total, even one that does not compare below
  // infinity, so best_total belongs to a real order.
  bool first = true;
  do {
    double total = 0.0;
    // For the order 2, 0, 1 this sums from_start[2], between[2][0] and between[0][1].
    for (std::size_t k = 0; k < count; ++k) total += k == 0 ? from_start[order[0]] : between[order[k - 1]][order[k]];
    if (first || total < best_total) {
      best_total = total;
      best = order;
      first = false;
    }
  } while (std::next_permutation(order.begin(), order.begin() + count));
  VisitPlan plan;
  plan.order.assign(best.begin(), best.begin() + count);
  for (std::size_t k = 0; k < count; ++k)
    plan.hop_costs.push_back(k == 0 ? from_start[best[0]] : between[best[k - 1]][best[k]]);
  plan.total_delta_v = count == 0 ? 0.0 : best_total;
  return plan;
}

// With n in radians per second, n = 0.001 gives 0.25 · 2π / 0.001, about 1571 s. n must be
// positive for a usable leg.
TimeSpan default_hop_duration(double n) { return TimeSpan::from_seconds(DEFAULT_HOP_PERIOD_FRACTION * 2.0 * PI / n); }

std::expected<ClosedFormTrajectory, TargetingError> dwell_coast(double n, const CartesianVector& w,
                                                                const ModifiedJulianDate& epoch, const TimeSpan& span) {
  // The velocity is the cross product of a rotation n about the third axis with w, which is how a
  // point fixed in the rotating frame moves. For w = (0, 18, 0) and n = 0.001 it is (-0.018, 0, 0)
  // km/s.
  const CartesianState state{epoch, w, CartesianVector{-n * w.y, n * w.x, 0.0}, std::nullopt, ReferenceFrame::RIC};
  return ClosedFormTrajectory::build(state, {}, epoch.add_span(span), n);
}

std::expected<std::vector<EpochInterval>, Error> tolerance_intervals(const RelativeTrajectory& trajectory,
                                                                     const InspectionWaypoint& waypoint, double step) {
  if (auto checked = check_scan_step(trajectory, step); !checked) return std::unexpected(checked.error());
  return guarded_scan([&]() -> std::expected<std::vector<EpochInterval>, Error> {
    return nonnegative_spans(trajectory, step, [&](std::size_t i, const ModifiedJulianDate& t) {
      // An epoch whose state cannot be computed gets a margin of minus infinity, so it counts as
      // outside the sphere instead of ending the scan.
      const auto state = trajectory.relative_state(i, t);
      return state ? waypoint.margin(state->position) : -INFINITY;
    });
  });
}

// Sweeps both lists once with two indices, so each must be sorted and free of overlaps; the result
// then is too. For a = [0, 10] and b = [2, 4], [6, 12] it gives [2, 4] and [6, 10].
std::vector<EpochInterval> intersect_intervals(std::span<const EpochInterval> a, std::span<const EpochInterval> b) {
  // Epochs compare in stored order (days, nanoseconds, time system), with no conversion.
  std::vector<EpochInterval> out;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const ModifiedJulianDate& start = a[i].first < b[j].first ? b[j].first : a[i].first;
    const ModifiedJulianDate& end = a[i].second < b[j].second ? a[i].second : b[j].second;
    // Intervals that merely touch share no duration and are dropped.
    if (start < end) out.emplace_back(start, end);
    // The interval that ends first cannot meet anything later in the other list, so it is the one
    // to leave behind. On equal ends b advances, and a follows on a later pass.
    if (a[i].second < b[j].second) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

// Expects ascending epochs. Those on or outside the ends, and repeats, cut nothing, so no piece
// has zero length: [0, 10] with epochs 0, 4, 4, 10 gives [0, 4] and [4, 10]. Without a cut the
// whole interval comes back as one piece.
std::vector<EpochInterval> split_at_epochs(const EpochInterval& interval, std::span<const ModifiedJulianDate> epochs) {
  std::vector<EpochInterval> pieces;
  ModifiedJulianDate current = interval.first;
  for (const ModifiedJulianDate& t : epochs) {
    if (current < t && t < interval.second) {
      pieces.emplace_back(current, t);
      current = t;
    }
  }
  pieces.emplace_back(current, interval.second);
  return pieces;
}

// The split comes before the dwell test, so a visit must fit its whole dwell between burns. With a
// 300 s dwell, a 500 s piece cut in the middle yields no visit, while a 600 s piece yields two of
// exactly 300 s.
std::vector<WaypointVisit> visits_from_intervals(const InspectionWaypoint& waypoint,
                                                 const RelativeTrajectory& trajectory,
                                                 std::span<const EpochInterval> tolerance,
                                                 std::span<const RPOWindow> windows) {
  std::vector<EpochInterval> gates;
  gates.reserve(windows.size());
  for (const RPOWindow& w : windows) gates.emplace_back(w.start_epoch, w.end_epoch);
  const double dwell = waypoint.dwell.in_seconds();
  std::vector<WaypointVisit> visits;
  for (const EpochInterval& piece : intersect_intervals(tolerance, gates))
    for (const EpochInterval& part : split_at_epochs(piece, trajectory.burn_epochs()))
      if ((part.second - part.first).in_seconds() >= dwell) visits.push_back({waypoint, part.first, part.second});
  return visits;
}

// Gate windows of any length are kept here, because the length that matters is the waypoint's
// dwell, tested later on the intersected parts.
std::expected<std::vector<RPOWindow>, Error> visit_gate_windows(const RelativeTrajectory& trajectory,
                                                                const Ephemeris& chief,
                                                                const RPOConstraints& constraints, double step) {
  // The crossing permissions read only the allow flags, so zeroing the duration first changes nothing there.
  return find_condition_windows(trajectory, chief,
                                copy_with(constraints, &RPOConstraints::minimum_duration, TimeSpan{}), step);
}

std::expected<std::vector<WaypointVisit>, Error> find_waypoint_visits(const InspectionWaypoint& waypoint,
                                                                      const RelativeTrajectory& trajectory,
                                                                      const Ephemeris& chief,
                                                                      const RPOConstraints& constraints, double step) {
  const auto spans = tolerance_intervals(trajectory, waypoint, step);
  if (!spans) return std::unexpected(spans.error());
  // Without time in the sphere there can be no visit, so the gate scan is skipped, along with any
  // error it would have returned.
  if (spans->empty()) return std::vector<WaypointVisit>{};
  const auto windows = visit_gate_windows(trajectory, chief, constraints, step);
  if (!windows) return std::unexpected(windows.error());
  return guarded_scan([&]() -> std::expected<std::vector<WaypointVisit>, Error> {
    return visits_from_intervals(waypoint, trajectory, *spans, *windows);
  });
}

// Has three outcomes: an error, an empty optional as soon as one waypoint has no visit, or one
// visit per waypoint. No waypoints at all gives a present but empty list.
std::expected<std::optional<std::vector<WaypointVisit>>, Error> natural_waypoint_visits(
    std::span<const InspectionWaypoint> waypoints, const RelativeTrajectory& trajectory, const Ephemeris& chief,
    const RPOConstraints& constraints, double step) {
  using Answer = std::optional<std::vector<WaypointVisit>>;
  std::vector<WaypointVisit> taken;
  // The gate windows do not depend on the waypoint, so they are found once, when the first
  // waypoint with time in its sphere needs them, and reused for the rest.
  std::optional<std::vector<RPOWindow>> windows;
  for (const InspectionWaypoint& waypoint : waypoints) {
    const auto spans = tolerance_intervals(trajectory, waypoint, step);
    if (!spans) return std::unexpected(spans.error());
    if (spans->empty()) return Answer{};
    if (!windows) {
      auto found = visit_gate_windows(trajectory, chief, constraints, step);
      if (!found) return std::unexpected(found.error());
      windows = std::move(*found);
    }
    auto visits = guarded_scan([&]() -> std::expected<std::vector<WaypointVisit>, Error> {
      return visits_from_intervals(waypoint, trajectory, *spans, *windows);
    });
    if (!visits) return std::unexpected(visits.error());
    if (visits->empty()) return Answer{};
    // Visits come out in time order, so the front one is the earliest.
    taken.push_back(visits->front());
  }
  // Visits that start together keep the order in which their waypoints were given.
  std::stable_sort(taken.begin(), taken.end(),
                   [](const WaypointVisit& a, const WaypointVisit& b) { return a.start_epoch < b.start_epoch; });
  return Answer{std::move(taken)};
}

}  // namespace nv
