/*
 * Judges one candidate geometry by a fixed series of gates and returns either the gated geometry
 * or a ranked rejection. Control enters at gate_family_insertion, which runs gate and turns a
 * thrown epoch failure into a returned error. Waypoints are covered by the geometry's natural
 * motion if possible, and otherwise by a tour of hops that takes the geometry's place as the flown
 * trajectory. Such a tour then goes through reach, phase and crossing checks of its own before the
 * condition windows are searched. The later gates rely on the earlier ones, so their order
 * matters.
 */
#include "rpo/family_stage.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include <Eigen/Dense>
#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/total_order.hpp"
#include "propagation/rpo/trajectory_scans.hpp"

namespace nv {
namespace {

using constants::PI;

// The largest conditioning of a hop's position-from-velocity block before the hop is refused.
constexpr double HOP_CONDITIONING_LIMIT = 1e8;

// Samples per target period when a geometry's reach is measured, and the most samples one
// geometry takes (a longer one is sampled more coarsely: its secular drift, the part that grows
// without bound, is still caught at its ends).
constexpr double REACH_SAMPLES_PER_PERIOD = 16.0;
// At 16 samples per period this allows 4096 periods; beyond that the stride grows with the total
// span. Each segment rounds its own count up, so the total can pass the figure slightly.
constexpr double MAXIMUM_REACH_SAMPLES = 65536.0;

StageRejection reject(std::uint8_t rank, std::string reason) { return StageRejection{rank, std::move(reason)}; }

// The largest range from the target over the geometry [km], from every segment's ends and
// samples a sixteenth of a period apart; NaN when a state is missing or not finite.
double geometry_reach(const ClosedFormTrajectory& geometry, double n) {
  // Needs at least one boundary, since front and back are read at once; gate checks the
  // insertion's boundaries before calling.
  const auto boundaries = geometry.segment_boundaries();
  const double total = (boundaries.back() - boundaries.front()).in_seconds();
  const double stride = std::max(2.0 * PI / n / REACH_SAMPLES_PER_PERIOD, total / MAXIMUM_REACH_SAMPLES);
  double reach = 0.0;
  for (std::size_t s = 0; s + 1 < boundaries.size(); ++s) {
    const double span = (boundaries[s + 1] - boundaries[s]).in_seconds();
    // Rounding up keeps the spacing at or below the stride. With a 5760 s period the stride is 360
    // s, so a 900 s segment gives 2.5, hence 3 pieces and samples at 0, 300, 600 and 900 s. A zero
    // or NaN count fails the comparison below and becomes one piece, which also avoids dividing by
    // zero.
    const double count = std::ceil(span / stride);
    const auto pieces = static_cast<std::uint64_t>(count >= 1.0 ? count : 1.0);
    for (std::uint64_t k = 0; k <= pieces; ++k) {
      const double offset = span * static_cast<double>(k) / static_cast<double>(pieces);
      // The last sample takes the boundary epoch itself, so rounding in the offset cannot push it
      // past the end of the segment.
      const ModifiedJulianDate t = k == pieces ? boundaries[s + 1] : boundaries[s] + TimeSpan::from_seconds(offset);
      const auto state = geometry.relative_state(s, t);
      if (!state) return NAN;
      const double range = state->position.magnitude();
      // This has to come before std::max, which would keep the old reach when given a NaN range
      // and so hide the bad state.
      if (!std::isfinite(range)) return NAN;
      reach = std::max(reach, range);
    }
  }
  return reach;
}

// A bar the gate set may forbid crossing: the relative-position component whose sign change is
// the crossing, and the bar's name in the rejection.
struct BarCrossing {
  bool allowed;
  int component;
  std::string_view name;
};

// An unstated gate set is the default set, field by field (a NaN makes it stated).
bool is_stated(const RPOConstraints& constraints) { return !constraints.is_unconstrained(); }

// Takes out the frame's rotation: v minus n·z × p, with z the third axis. A point fixed in the
// rotating frame at y = 1 km has v.x = -n, and the sum gives 0. The velocity is dereferenced
// unchecked, so callers test for it first.
CartesianVector hill_velocity(const CartesianState& state, double n) {
  const CartesianVector& p = state.position;
  const CartesianVector& v = *state.velocity;
  return CartesianVector{v.x + n * p.y, v.y - n * p.x, v.z};
}

// Rest-to-rest hops from the insertion through the waypoints in the cheapest order, each followed
// by a quiet dwell at its viewpoint; nothing when any leg, dwell or visit cannot be made.
std::expected<std::optional<WaypointOccupancy>, Error> build_hop_tour(const GatingProfile& profile,
                                                                      const FamilyInsertion& insertion,
                                                                      const RPOConstraints& governing,
                                                                      const ModifiedJulianDate& deadline, double n,
                                                                      const Ephemeris& chief, double step) {
  using Answer = std::optional<WaypointOccupancy>;
  // An empty answer means the tour cannot be made, which gate turns into a rejection; an
  // unexpected value is a real error that ends the gating. Callers must pass a profile with
  // waypoints, because dwell_end gets its value inside the loop.
  const CartesianState& start = insertion.insertion_state();
  if (!start.velocity) return Answer{};
  ModifiedJulianDate departure = start.epoch;
  Eigen::Vector3d p = start.position.to_eigen();
  Eigen::Vector3d v = hill_velocity(start, n).to_eigen();
  const TimeSpan leg = default_hop_duration(n);
  auto plan = plan_hop_tour(profile.waypoints, start.position, leg, n);
  if (!plan) return Answer{};
  // Every hop lasts the same time, so one set of blocks and one inverse serve the whole tour.
  const CWLegBlocks blocks = cw_leg_blocks(n, leg.in_seconds());
  const double det = blocks.rv.determinant();
  if (!(det != 0.0)) return Answer{};
  const Eigen::Matrix3d rv_inverse = blocks.rv.inverse();
  // The product of the two norms bounds how strongly position errors are magnified into velocity.
  // The test is a negated <=, so a NaN in the blocks, which the determinant test lets through, is
  // refused here.
  if (!(blocks.rv.norm() * rv_inverse.norm() <= HOP_CONDITIONING_LIMIT)) return Answer{};

  WaypointOccupancy occupancy;
  ModifiedJulianDate dwell_end;
  for (const std::uint64_t index : plan->order) {
    const InspectionWaypoint& waypoint = profile.waypoints[index];
    const ModifiedJulianDate arrival = departure + leg;
    dwell_end = arrival + waypoint.dwell;
    // The dwell, not just the arrival, must fit; a dwell that ends exactly on the deadline is
    // accepted.
    if (deadline < dwell_end) return Answer{};
    const Eigen::Vector3d w = waypoint.viewpoint.to_eigen();
    // Solves w = rr·p + rv·v for the departure velocity that carries p to the viewpoint in one
    // leg. The first burn supplies the difference from the velocity already held, and the second
    // cancels the arrival velocity, so the dwell begins at rest in the rotating frame.
    const Eigen::Vector3d v_required = rv_inverse * (w - blocks.rr * p);
    const Eigen::Vector3d v_arrival = blocks.vr * p + blocks.vv * v_required;
    occupancy.hop_burns.push_back(RelativeBurn{departure, CartesianVector::from_eigen(v_required - v)});
    occupancy.hop_burns.push_back(RelativeBurn{arrival, CartesianVector::from_eigen(-v_arrival)});
    auto coast = dwell_coast(n, waypoint.viewpoint, arrival, waypoint.dwell);
    if (!coast) return Answer{};
    auto visits = find_waypoint_visits(waypoint, *coast, chief, governing, step);
    if (!visits) return std::unexpected(visits.error());
    // A dwell that yields no visit under the governing gates sinks the whole tour, since each
    // waypoint has to be occupied. When there are several visits, the first is kept, so visits
    // stays parallel to the plan's order.
    if (visits->empty()) return Answer{};
    occupancy.visits.push_back(visits->front());
    const auto next = coast->relative_state(0, dwell_end);
    if (!next || !next->velocity) return Answer{};
    // The next hop leaves from where the coast ended, not from the viewpoint at rest. Resetting p
    // to the viewpoint and v to zero would ignore the drift built up during the dwell and make the
    // next burn miss.
    departure = dwell_end;
    p = next->position.to_eigen();
    v = hill_velocity(*next, n).to_eigen();
  }
  auto tour = ClosedFormTrajectory::build(start, occupancy.hop_burns, dwell_end, n);
  if (!tour) return Answer{};
  occupancy.hop_tour = std::move(*tour);
  // The order is copied before the plan that owns it is moved away on the next line.
  occupancy.visit_order = plan->order;
  occupancy.visit_plan = std::move(*plan);
  return Answer{std::move(occupancy)};
}

// Rejection ranks rise with the gates: 0 for the geometry, 1 for the deadline, 2 for the range
// boundary, 3 for gate sets and crossings, 4 for waypoints and 5 for windows. The exception is a
// hop tour that never comes inside the boundary, which gets 2 although it is found after the
// waypoint step.
std::expected<GatingOutcome, Error> gate(const GatingProfile& profile, double step,
                                         const std::expected<FamilyInsertion, TargetingError>& built,
                                         const ModifiedJulianDate& deadline, double n, const Ephemeris& chief) {
  // 1-2. The geometry and its span.
  if (!built) return reject(0, "the geometry does not solve: " + built.error().to_string());
  const FamilyInsertion& insertion = *built;
  const auto boundaries = insertion.trajectory.segment_boundaries();
  // Everything below reads front and back and measures spans between boundaries, so this must come
  // first.
  if (boundaries.size() < 2) return reject(0, "the geometry spans no time");
  const ModifiedJulianDate& insertion_epoch = boundaries.front();

  // The geometry must stay where the linear model that solved it holds.
  if (std::isfinite(profile.linear_extent)) {
    const double reach = geometry_reach(insertion.trajectory, n);
    // Written as a negated <= so that a NaN reach, meaning a state was missing or not finite, is
    // rejected too. The default infinite extent skips the check.
    if (!(reach <= profile.linear_extent))
      return reject(0, fmt::format("the geometry reaches {:.1f} km from the target, beyond the {:.1f} km within which "
                                   "the linear relative-motion model holds",
                                   reach, profile.linear_extent));
  }

  // 3. The deadline.
  if (deadline < boundaries.back()) {
    const double needed = (boundaries.back() - insertion_epoch).in_seconds() / 3600.0;
    const double left = (deadline - insertion_epoch).in_seconds() / 3600.0;
    return reject(1, fmt::format("the geometry needs {:.1f} h and the deadline leaves {:.1f} h", needed, left));
  }

  // 4. Stays inside the range boundary and the phase of the longest.
  const double period = 2.0 * PI / n;
  const RPOPhaseClassifier classifier{profile.range_boundary, period, profile.dwell_ratio};
  const auto stays = classifier.classify(insertion.trajectory, chief, step);
  if (!stays) return std::unexpected(stays.error());
  const auto governing_stay = longest_stay(*stays);
  if (!governing_stay)
    return reject(2,
                  fmt::format("the geometry never comes inside the {:.1f} km range boundary", profile.range_boundary));
  // Not const, because a hop tour can replace it with its own phase in step 8.
  bool proximity = governing_stay->is_proximity_operations;

  // 5. A gate set the profile states.
  const RPOConstraints& governing = profile.governing(proximity);
  // Passing under an unstated set is refused only if the other phase has a stated one. When
  // neither is stated, the candidate goes on under the default set.
  if (!is_stated(governing) && is_stated(profile.governing(!proximity)))
    return reject(3, fmt::format("the geometry's dwell classifies it as {}, but the profile gates only the {} phase, "
                                 "so no stated gate would judge it",
                                 stage_phase_name(proximity), stage_phase_name(!proximity)));

  // 6. Crossings.
  const auto crossing =
      judge_family_insertion(insertion, governing.allow_v_bar_crossing, governing.allow_r_bar_crossing, step);
  // Two layers are unwrapped: the outer one is a scan failure and ends the gating as an error,
  // while the inner one is a crossing that was found and gives a rejection.
  if (!crossing) return std::unexpected(crossing.error());
  if (*crossing)
    return reject(
        3, fmt::format("{}, which the {} gate set forbids", (*crossing)->to_string(), stage_phase_name(proximity)));

  // 7. Waypoints: natural coverage first, then a hop tour.
  WaypointOccupancy occupancy;
  if (!profile.waypoints.empty()) {
    std::optional<std::vector<WaypointVisit>> natural;
    if (usable_scan_step(step)) {
      auto found = natural_waypoint_visits(profile.waypoints, insertion.trajectory, chief, governing, step);
      if (!found) return std::unexpected(found.error());
      natural = std::move(*found);
    }
    if (natural) {
      occupancy.visits = std::move(*natural);
      for (const WaypointVisit& visit : occupancy.visits) {
        // A visit carries its waypoint and not its place in the profile's list, so the index is
        // found by equality, taking the first match.
        const auto it = std::find(profile.waypoints.begin(), profile.waypoints.end(), visit.waypoint);
        occupancy.visit_order.push_back(static_cast<std::uint64_t>(it - profile.waypoints.begin()));
      }
    } else {
      auto tour = build_hop_tour(profile, insertion, governing, deadline, n, chief, step);
      if (!tour) return std::unexpected(tour.error());
      if (!*tour) return reject(4, "the geometry cannot occupy every inspection waypoint");
      occupancy = std::move(**tour);
    }
  }

  // 8. The hop tour's own reach, stays, phase and crossings.
  if (occupancy.hop_tour) {
    // The hops leave the insertion's path, so the reach measured in step 1 says nothing about the
    // tour and is measured again.
    if (std::isfinite(profile.linear_extent)) {
      const double reach = geometry_reach(*occupancy.hop_tour, n);
      if (!(reach <= profile.linear_extent))
        return reject(4, fmt::format("the hop tour reaches {:.1f} km from the target, beyond the {:.1f} km within "
                                     "which the linear relative-motion model holds",
                                     reach, profile.linear_extent));
    }
    const auto tour_stays = classifier.classify(*occupancy.hop_tour, chief, step);
    if (!tour_stays) return std::unexpected(tour_stays.error());
    const auto tour_stay = longest_stay(*tour_stays);
    if (!tour_stay)
      return reject(
          2, fmt::format("the hop tour never comes inside the {:.1f} km range boundary", profile.range_boundary));
    const bool tour_proximity = tour_stay->is_proximity_operations;
    const RPOConstraints& tour_gates = profile.governing(tour_proximity);
    // The sets are compared, not the phases. A tour that changes phase still passes if both phases
    // share the same gates, because its visits were then judged by the right ones. This equality
    // also lets governing stay in use below.
    if (!(tour_gates == governing))
      return reject(4, fmt::format("the hop tour re-classifies the phase as {}, whose gates differ from the {} set "
                                   "its visits were judged by",
                                   stage_phase_name(tour_proximity), stage_phase_name(proximity)));
    // The v-bar is crossed where the radial component changes sign, the r-bar where the in-track one does.
    const std::array<BarCrossing, 2> bars{
        {{tour_gates.allow_v_bar_crossing, 0, "v-bar"}, {tour_gates.allow_r_bar_crossing, 1, "r-bar"}}};
    for (const BarCrossing& bar : bars) {
      if (bar.allowed) continue;
      const auto crossings = find_sign_crossings(*occupancy.hop_tour, bar.component, step);
      if (!crossings) return std::unexpected(crossings.error());
      if (!crossings->empty())
        return reject(4, fmt::format("the hop tour crosses the {}, which the {} gate set forbids", bar.name,
                                     stage_phase_name(tour_proximity)));
    }
    proximity = tour_proximity;
  }

  // 9. Condition windows of the flown trajectory.
  const ClosedFormTrajectory& flown = occupancy.hop_tour ? *occupancy.hop_tour : insertion.trajectory;
  // The windows come from what will be flown, so with a hop tour the original geometry's windows
  // play no part.
  auto windows = find_condition_windows(flown, chief, governing, step);
  if (!windows) return std::unexpected(windows.error());
  if (windows->empty())
    return reject(5, fmt::format("no epoch on the geometry satisfies the {} gate set", stage_phase_name(proximity)));

  // The occupancy is moved here, and flown may refer to the tour inside it, so later code must go
  // through gated.
  GatedGeometry gated{insertion, proximity, governing, std::move(occupancy), std::move(*windows), {}};
  if (!gated.occupancy.hop_tour) gated.family_burns = family_burns(insertion.trajectory);
  return gated;
}

}  // namespace

// Subtracting epochs inside gate can throw, so this wrapper is where that exception becomes an
// ordinary error; call it rather than gate.
std::expected<GatingOutcome, Error> gate_family_insertion(const GatingProfile& profile, double scan_step,
                                                          const std::expected<FamilyInsertion, TargetingError>& built,
                                                          const ModifiedJulianDate& deadline, double n,
                                                          const Ephemeris& target_arc) {
  try {
    return gate(profile, scan_step, built, deadline, n, target_arc);
  } catch (const EpochSubtractionError& error) {
    return std::unexpected(epoch_conversion_error(error));
  }
}

std::optional<RPOStay> longest_stay(std::span<const RPOStay> stays) {
  if (stays.empty()) return std::nullopt;
  std::size_t best = 0;
  // Integer keys are compared in place of the seconds, because a NaN dwell would make every
  // floating-point comparison false and leave the result dependent on position.
  std::int64_t best_key = total_order_key(stays[0].dwell().in_seconds());
  for (std::size_t i = 1; i < stays.size(); ++i) {
    const std::int64_t key = total_order_key(stays[i].dwell().in_seconds());
    // The >= moves the choice to the later of equals: dwells of 600, 900 and 900 s give the third
    // stay.
    if (key >= best_key) {
      best = i;
      best_key = key;
    }
  }
  return stays[best];
}

std::vector<RelativeBurn> family_burns(const ClosedFormTrajectory& geometry) {
  std::vector<RelativeBurn> burns;
  const auto boundaries = geometry.segment_boundaries();
  const auto& knots = geometry.hill_knots();
  const auto& states = geometry.segment_states();
  // The first and last boundaries are left out, so two segments give at most one burn, at the
  // boundary they share.
  for (std::size_t i = 1; i + 1 < boundaries.size(); ++i) {
    if (i >= states.size() || i - 1 >= knots.size()) break;
    const double dt = (boundaries[i] - boundaries[i - 1]).in_seconds();
    // The previous knot is carried over its whole segment to get the velocity just before the
    // boundary; the burn is the jump from there to the stored start of the next segment.
    const CartesianState before = cw_propagate_relative_state(knots[i - 1], boundaries[i], geometry.mean_motion(), dt);
    // A boundary with a missing velocity is skipped, so the result can be shorter than the
    // interior boundaries; match burns by epoch, not by index.
    if (!before.velocity || !states[i].velocity) continue;
    burns.push_back(RelativeBurn{boundaries[i], *states[i].velocity - *before.velocity});
  }
  return burns;
}

}  // namespace nv
