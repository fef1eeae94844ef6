#include "rpo/lambert_legs.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "bodies/satellite/maneuver.hpp"
#include "core/format.hpp"
#include "parallel/cancel.hpp"
#include "twobody/arc_clearance.hpp"
#include "twobody/lambert.hpp"
#include "twobody/two_body.hpp"

namespace nv {
namespace {

constexpr std::uint64_t LAMBERT_ITERATIONS = 100;
// Newton steps of the two-body move along the target's orbit (a fraction of an orbit).
constexpr std::uint64_t DRIFT_KEPLER_ITERATIONS = 50;

// The transfer runs in the sense of the chaser's own motion at departure: a fixed counter-clockwise
// sense about +Z would send every leg about a retrograde orbit (inclination above 90°) against
// it, at the cost of reversing the orbital velocity.
std::expected<LambertSolution, LambertFailure> lambert_with_motion(const CartesianState& from, const CartesianState& to,
                                                                   double mu) {
  const CartesianVector momentum = from.position.cross(*from.velocity);
  return solve_lambert(
      LambertIOD{from, to, mu, LAMBERT_ITERATIONS, prograde_along(from.position, to.position, momentum)});
}

}  // namespace

std::expected<DriftOrbit, Error> DriftOrbit::create(double semi_major_axis_offset, double in_track_gap) {
  const auto usable = [](double v) { return std::isfinite(v) && v != 0.0; };
  if (!usable(semi_major_axis_offset) || !usable(in_track_gap))
    return std::unexpected(
        Error::invalid_argument(fmt::format("a drift orbit needs a finite non-zero offset and gap, got {} and {} km",
                                            format_display(semi_major_axis_offset), format_display(in_track_gap))));
  return DriftOrbit{semi_major_axis_offset, in_track_gap};
}

std::optional<TimeSpan> DriftOrbit::gap_closure_duration(double mean_motion) const {
  const double rate = drift_rate(mean_motion);
  if (rate == 0.0 || !std::isfinite(rate)) return std::nullopt;
  const double seconds = -in_track_gap / rate;
  if (!(seconds > 0.0)) return std::nullopt;
  return TimeSpan::from_seconds(seconds);
}

std::expected<CartesianState, TargetingError> DriftOrbit::arrival_state(const CartesianState& target_state,
                                                                        double mu) const {
  return arrival(target_state, mu, nullptr);
}

std::expected<CartesianState, TargetingError> DriftOrbit::arrival_state_along(const CartesianState& target_state,
                                                                              const Ephemeris& target_arc,
                                                                              double mu) const {
  return arrival(target_state, mu, &target_arc);
}

std::expected<CartesianState, TargetingError> DriftOrbit::arrival(const CartesianState& target_state, double mu,
                                                                  const Ephemeris* target_arc) const {
  if (!target_state.velocity) return std::unexpected(TargetingError::MissingVelocity{});
  const CartesianVector& r_vec = target_state.position;
  const CartesianVector h_vec = r_vec.cross(*target_state.velocity);
  const double r2 = r_vec.dot(r_vec);
  const double h2 = h_vec.dot(h_vec);
  if (!(r2 > 0.0) || !(h2 > 0.0)) return std::unexpected(TargetingError::MissingVelocity{});
  const double r = std::sqrt(r2);
  const double a = r + semi_major_axis_offset;
  if (!(a > 0.0)) return std::unexpected(TargetingError::InvalidMeanMotion{a});
  // A negative or NaN mu makes no orbit (and no state) to drift along.
  if (!(mu > 0.0)) return std::unexpected(TargetingError::NonFiniteValue{"drift arrival velocity", NAN});
  // The drift orbit is the target's own orbit, its semi-major axis raised by the offset, with the
  // arrival `gap` km of arc ahead along it (the gap as mean anomaly). A circular orbit at the
  // target's radius would differ from an eccentric target's by its eccentricity: at e = 0.008 the
  // two separate by some 100 km along track within an orbit, and a handoff planned 1 m from the
  // target would in truth lie hundreds of kilometres from it.
  const CartesianVector& v_vec = *target_state.velocity;
  const double energy = 0.5 * v_vec.dot(v_vec) - mu / r;
  const double semi = -mu / (2.0 * energy);
  if (!(energy < 0.0) || !std::isfinite(semi))
    return std::unexpected(TargetingError::InvalidMeanMotion{-2.0 * energy / mu});
  const double mean_motion = std::sqrt(mu / (semi * semi * semi));
  const double seconds_ahead = in_track_gap / (semi * mean_motion);
  if (target_arc) {
    const auto along = state_inside(*target_arc, target_state.epoch + TimeSpan::from_seconds(seconds_ahead));
    if (along && along->velocity) return through(*along, target_state.epoch, mu);
  }
  auto moved = propagate_two_body_universal(r_vec, v_vec, DRIFT_KEPLER_ITERATIONS, seconds_ahead, mu);
  if (!moved) return std::unexpected(TargetingError::NonFiniteValue{"drift arrival position", NAN});
  CartesianState ahead;
  ahead.position = moved->position;
  ahead.velocity = moved->velocity;
  ahead.reference_frame = target_state.reference_frame;
  return through(ahead, target_state.epoch, mu);
}

std::expected<CartesianState, TargetingError> DriftOrbit::through(const CartesianState& point,
                                                                  const ModifiedJulianDate& epoch, double mu) const {
  if (!point.velocity) return std::unexpected(TargetingError::MissingVelocity{});
  // The semi-major axis of the point itself (on a conic, the target's).
  const double energy = 0.5 * point.velocity->dot(*point.velocity) - mu / point.position.magnitude();
  const double semi = -mu / (2.0 * energy);
  if (!(energy < 0.0) || !std::isfinite(semi))
    return std::unexpected(TargetingError::InvalidMeanMotion{-2.0 * energy / mu});
  const double scale = (semi + semi_major_axis_offset) / semi;
  if (!(scale > 0.0)) return std::unexpected(TargetingError::InvalidMeanMotion{semi + semi_major_axis_offset});
  // Scaling a Keplerian state by k in position and 1/√k in velocity keeps its eccentricity and
  // orientation and multiplies its semi-major axis by k.
  CartesianState state;
  state.epoch = epoch;
  state.position = scale * point.position;
  state.velocity = (1.0 / std::sqrt(scale)) * *point.velocity;
  state.reference_frame = point.reference_frame;
  // An infinite target would hand back a state no orbit has.
  for (const auto& [name, v] :
       {std::pair{"drift arrival position", state.position}, {"drift arrival velocity", *state.velocity}})
    for (const double c : {v.x, v.y, v.z})
      if (!std::isfinite(c)) return std::unexpected(TargetingError::NonFiniteValue{name, c});
  return state;
}

std::string DriftOrbit::repr() const {
  return fmt::format("DriftOrbit(semi_major_axis_offset={}, in_track_gap={})", format_display(semi_major_axis_offset),
                     format_display(in_track_gap));
}

std::expected<TimeSpan, TargetingError> LambertLeg::time_of_flight() const {
  auto span = arrival_epoch.difference(departure_epoch);
  if (!span) return std::unexpected(TargetingError::EpochConversion{std::move(span.error())});
  return *span;
}

std::vector<TrialBurn> LambertLeg::trial_burns() const {
  return {TrialBurn::impulsive(departure_epoch, departure_delta_v),
          TrialBurn::impulsive(arrival_epoch, arrival_delta_v)};
}

std::string LambertLeg::repr() const {
  const auto flight = time_of_flight();
  const double seconds = flight ? flight->in_seconds() : NAN;
  return fmt::format("LambertLeg(time_of_flight={} s, total_delta_v={})", format_display(seconds),
                     format_display(total_delta_v()));
}

std::string ReAimedLeg::repr() const {
  return fmt::format("ReAimedLeg(iterations={}, final_miss={})", iterations(), format_display(final_miss()));
}

std::expected<LambertLeg, TargetingError> sweep_lambert_legs(
    const Ephemeris& chaser, const Ephemeris& target, const DriftOrbit& drift,
    const ModifiedJulianDate& earliest_departure, const ModifiedJulianDate& deadline, const TimeSpan& departure_step,
    const TimeSpan& time_of_flight_step, double mean_motion, double mu) {
  const auto span = targeting_seconds_between(deadline, earliest_departure);
  if (!span) return std::unexpected(span.error());
  const double k = *span;
  if (!(k > 0.0)) return std::unexpected(TargetingError::NonPositiveSpan{k});
  const double dd = departure_step.in_seconds();
  const double dt = time_of_flight_step.in_seconds();
  if (!(dd > 0.0) || !(dt > 0.0)) return std::unexpected(TargetingError::EmptySchedule{});
  const auto coast = drift.gap_closure_duration(mean_motion);
  if (!coast) return std::unexpected(TargetingError::NonPositiveSpan{0.0});
  const double horizon = k - coast->in_seconds();
  if (!(horizon > 0.0)) return std::unexpected(TargetingError::CorrectorStalled{0, 0.0, 0.0});

  // The grid is counted before anything is solved: departures first (a departure without a
  // single arrival still costs a lookup), then the arrivals of each.
  const double departure_count = std::floor(horizon / dd) + 1.0;
  const double bound = static_cast<double>(MAXIMUM_SWEEP_PAIRS);
  if (!(departure_count <= bound))
    return std::unexpected(
        TargetingError::TooManySweepPairs{departure_count * std::floor(horizon / dt), MAXIMUM_SWEEP_PAIRS});
  const auto departures = static_cast<std::uint64_t>(departure_count);
  double pair_count = 0.0;
  for (std::uint64_t p = 0; p < departures; ++p) pair_count += std::floor((horizon - static_cast<double>(p) * dd) / dt);
  if (pair_count > bound) return std::unexpected(TargetingError::TooManySweepPairs{pair_count, MAXIMUM_SWEEP_PAIRS});

  // Every arrival lies the same stretch of the target's motion ahead of the target, looked up on
  // its own arc (see DriftOrbit::arrival_state_along): one lookup per pair.
  const double target_semi_major_axis = std::cbrt(mu / (mean_motion * mean_motion));
  const TimeSpan ahead = TimeSpan::from_seconds(drift.in_track_gap / (target_semi_major_axis * mean_motion));

  std::optional<LambertLeg> best;
  double best_cost = INFINITY;
  std::uint64_t visited = 0;
  std::uint64_t built = 0;
  for (std::uint64_t p = 0; p < departures && !parallel::stop_requested(); ++p) {
    const double offset = static_cast<double>(p) * dd;
    const ModifiedJulianDate departure = earliest_departure.add_span(TimeSpan::from_seconds(offset));
    const auto arrivals = static_cast<std::uint64_t>(std::floor((horizon - offset) / dt));
    const std::optional<CartesianState> from = state_inside(chaser, departure);
    for (std::uint64_t v = 1; v <= arrivals; ++v) {
      ++visited;
      if (!from || !from->velocity) continue;
      const ModifiedJulianDate arrival = departure.add_span(TimeSpan::from_seconds(static_cast<double>(v) * dt));
      if (!target.covers_epoch(arrival)) continue;
      const std::optional<CartesianState> point = state_inside(target, arrival + ahead);
      std::optional<CartesianState> wanted;
      if (point && mu > 0.0) {
        if (auto raised = drift.through(*point, arrival, mu)) wanted = std::move(*raised);
      } else if (const std::optional<CartesianState> at_target = state_inside(target, arrival)) {
        if (auto raised = drift.arrival_state(*at_target, mu)) wanted = std::move(*raised);
      }
      if (!wanted) continue;
      ++built;
      if (!wanted->velocity) continue;
      const auto transfer = lambert_with_motion(*from, *wanted, mu);
      if (!transfer) continue;
      const CartesianVector departure_dv = transfer->v1 - *from->velocity;
      const CartesianVector arrival_dv = *wanted->velocity - transfer->v2;
      const double cost = departure_dv.magnitude() + arrival_dv.magnitude();
      if (!(cost < best_cost)) continue;
      // A leg through the Earth is no transfer, however cheap: the short way round between two
      // points far apart on a low orbit dips deep below the surface, and one that skims the
      // sensible atmosphere loses its energy there instead of coasting. Only a leg that would
      // win is looked at for its height.
      if (!arc_clears_height(from->position, transfer->v1, wanted->position, mu, COAST_FLOOR_HEIGHT_KM)) continue;
      best_cost = cost;
      best = LambertLeg{departure, arrival, departure_dv, arrival_dv, wanted->position, *wanted->velocity};
    }
  }
  if (!best) {
    const double covered = visited == 0 ? 0.0 : static_cast<double>(built) / static_cast<double>(visited);
    return std::unexpected(TargetingError::CorrectorStalled{0, covered, 0.0});
  }
  return std::move(*best);
}

std::expected<ReAimedLeg, TargetingError> reaim_leg(const Satellite& chaser, const LambertLeg& leg,
                                                    const CartesianVector& desired_arrival, double mu,
                                                    std::uint64_t maximum_iterations, double tolerance) {
  LambertLeg current = leg;
  std::vector<double> misses;
  for (std::uint64_t k = 0;; ++k) {
    Satellite flight_copy = chaser.clone();
    auto flight = trial_flight(flight_copy, current.trial_burns(), current.arrival_epoch, ReferenceFrame::TEME, true);
    if (!flight) return std::unexpected(TargetingError::TrialPropagationFailed{flight.error().to_string()});
    const CartesianVector miss_vector = desired_arrival - flight->arrival_state.position;
    const double miss = miss_vector.magnitude();
    if (!misses.empty() && !(miss < misses.back()))
      return std::unexpected(TargetingError::CorrectorStalled{k, miss / tolerance, misses.back() / tolerance});
    misses.push_back(miss);
    if (miss <= tolerance) {
      // The arrival impulse was sized for the two-body arrival velocity, but the chaser reaches
      // the aim point with truth's: a metre per second left over there moves a LEO drift orbit's
      // semi-major axis by some 2 km, and the coast carries that into the handoff. The flown
      // pre-burn state does not depend on the arrival impulse, so matching the velocity is exact.
      if (flight->arrival_state.velocity)
        current.arrival_delta_v =
            current.arrival_delta_v + (current.arrival_velocity - *flight->arrival_state.velocity);
      return ReAimedLeg{std::move(current), std::move(misses)};
    }
    if (k == maximum_iterations)
      return std::unexpected(TargetingError::CorrectorStillConverging{maximum_iterations, miss / tolerance});

    Satellite query_copy = chaser.clone();
    auto start = query_copy.state_at_epoch_mut(current.departure_epoch, ReferenceFrame::TEME);
    if (!start) return std::unexpected(TargetingError::TrialPropagationFailed{start.error().to_string()});
    if (!start->velocity) return std::unexpected(TargetingError::UnreachableDirections{});
    current.aim_point = current.aim_point + miss_vector;
    CartesianState aim;
    aim.epoch = current.arrival_epoch;
    aim.position = current.aim_point;
    aim.reference_frame = start->reference_frame;
    const auto transfer = lambert_with_motion(*start, aim, mu);
    if (!transfer) return std::unexpected(TargetingError::UnreachableDirections{});
    if (!arc_clears_height(start->position, transfer->v1, aim.position, mu, COAST_FLOOR_HEIGHT_KM))
      return std::unexpected(
          TargetingError::LegBelowFloor{"the Lambert leg to the re-aimed arrival", COAST_FLOOR_HEIGHT_KM});
    current.departure_delta_v = transfer->v1 - *start->velocity;
    current.arrival_delta_v = current.arrival_velocity - transfer->v2;
  }
}

}  // namespace nv
