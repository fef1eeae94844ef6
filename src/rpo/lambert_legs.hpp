// The building blocks of the far field: the co-orbital drift orbit a chaser is delivered onto, the
// pork-chop sweep of single-revolution Lambert legs into it, and the fixed-point re-aim that makes
// a two-body leg land on its aim point under the chaser's own force model. Everything here is
// inertial (the frame of the arcs and states given; TEME for the truth flights).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/ephemeris.hpp"
#include "frames/cartesian_vector.hpp"
#include "propagation/targeting/maneuver.hpp"
#include "propagation/targeting/targeting_error.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// The documented re-aim budget and tolerance [km] (the functions apply no defaults).
inline constexpr std::uint64_t DEFAULT_REAIM_ITERATIONS = 6;
inline constexpr double DEFAULT_REAIM_TOLERANCE = 0.001;

// The most departure/arrival pairs one sweep may visit: the count is known before the loop, and a
// finer grid (1 s steps over a day are about 3.7e9 Lambert solves) is refused instead of run.
inline constexpr std::uint64_t MAXIMUM_SWEEP_PAIRS = 100'000'000;

// The target's own orbit raised by a semi-major-axis offset, the arrival displaced along track by
// a gap. Positive offsets sit higher and drift aft; positive gaps are ahead.
struct DriftOrbit {
  double semi_major_axis_offset;  // km, finite and non-zero
  double in_track_gap;            // km, finite and non-zero

  static std::expected<DriftOrbit, Error> create(double semi_major_axis_offset, double in_track_gap);

  // −1.5 · n · Δa [km/s]; nothing validated.
  double drift_rate(double mean_motion) const { return -1.5 * mean_motion * semi_major_axis_offset; }
  // −gap / rate as a nanosecond-rounded span when the rate is finite and non-zero and the gap
  // opposes it; nothing when the coast would never close the gap.
  std::optional<TimeSpan> gap_closure_duration(double mean_motion) const;
  // The state the transfer must deliver, for the target's state: the target's two-body orbit
  // (its eccentricity and orientation kept) with its semi-major axis a raised to a + Δa, at the
  // point gap / a radians of mean anomaly ahead of the target; the target's epoch and frame. For
  // a circular target this is the circle of radius |r| + Δa, gap / |r| radians ahead.
  std::expected<CartesianState, TargetingError> arrival_state(const CartesianState& target_state, double mu) const;
  // The same over the target's own arc: the point ahead is the arc's state a gap's worth of the
  // target's motion later (where the arc covers it), so that the drift orbit also shares the
  // target's perturbations there. An osculating orbit copied from the target's own position to a
  // point 50 km away carries J2's short-period semi-major axis of the wrong place, some 0.1 km at
  // LEO, which drifts the handoff kilometres off within hours.
  std::expected<CartesianState, TargetingError> arrival_state_along(const CartesianState& target_state,
                                                                    const Ephemeris& target_arc, double mu) const;
  // The drift orbit's state at `epoch` through `point`, a state on the target's own orbit: the
  // point's conic with its semi-major axis a raised to a + Δa, at the point's position scaled.
  std::expected<CartesianState, TargetingError> through(const CartesianState& point, const ModifiedJulianDate& epoch,
                                                        double mu) const;

  std::string repr() const;
  friend bool operator==(const DriftOrbit&, const DriftOrbit&) = default;

 private:
  std::expected<CartesianState, TargetingError> arrival(const CartesianState& target_state, double mu,
                                                        const Ephemeris* target_arc) const;
};

// A two-impulse transfer onto a drift orbit: impulses [km/s] and positions [km] inertial.
struct LambertLeg {
  ModifiedJulianDate departure_epoch;
  ModifiedJulianDate arrival_epoch;
  CartesianVector departure_delta_v;
  CartesianVector arrival_delta_v;
  CartesianVector aim_point;
  CartesianVector arrival_velocity;  // what the drift orbit wants; never moved by re-aiming

  // arrival − departure; fails when the two systems cannot be converted.
  std::expected<TimeSpan, TargetingError> time_of_flight() const;
  double total_delta_v() const { return departure_delta_v.magnitude() + arrival_delta_v.magnitude(); }
  // Departure then arrival, both impulsive.
  std::vector<TrialBurn> trial_burns() const;

  std::string repr() const;
  friend bool operator==(const LambertLeg&, const LambertLeg&) = default;
};

// A leg corrected against truth, with the arrival miss of every flight [km], oldest first.
struct ReAimedLeg {
  LambertLeg leg;
  std::vector<double> misses;

  std::uint64_t iterations() const { return misses.empty() ? 0 : misses.size() - 1; }
  double final_miss() const { return misses.empty() ? INFINITY : misses.back(); }

  std::string repr() const;
  friend bool operator==(const ReAimedLeg&, const ReAimedLeg&) = default;
};

// The arc's state at `epoch` when the epoch lies between its first and last knots, else nothing
// (an arc is never extrapolated). Inline: the leg sweep asks it for every pair it visits.
inline std::optional<CartesianState> state_inside(const Ephemeris& arc, const ModifiedJulianDate& epoch) {
  if (!arc.covers_epoch(epoch)) return std::nullopt;
  return arc.state_at_epoch(epoch);
}

// The cheapest single-revolution leg, run in the sense of the chaser's angular momentum at
// departure (never a fixed sense about +Z), from the chaser arc onto the drift orbit over the
// target arc whose departure + time of flight + gap-closure coast fits the deadline. Departures
// run from `earliest_departure` at `departure_step`, arrivals from each departure at
// `time_of_flight_step`; ties keep the earlier departure, then the shorter flight. A stop
// request ends the walk with the best leg found so far (or the no-solution error).
std::expected<LambertLeg, TargetingError> sweep_lambert_legs(
    const Ephemeris& chaser, const Ephemeris& target, const DriftOrbit& drift,
    const ModifiedJulianDate& earliest_departure, const ModifiedJulianDate& deadline, const TimeSpan& departure_step,
    const TimeSpan& time_of_flight_step, double mean_motion, double mu);

// Flies the leg on copies of the chaser, moves the aim point by each arrival miss and re-solves,
// until the miss is within `tolerance` [km]; one truth flight and one state query per iteration.
// The returned leg's arrival impulse delivers `arrival_velocity` from the velocity the last truth
// flight arrived with. `chaser` is never changed.
std::expected<ReAimedLeg, TargetingError> reaim_leg(const Satellite& chaser, const LambertLeg& leg,
                                                    const CartesianVector& desired_arrival, double mu,
                                                    std::uint64_t maximum_iterations, double tolerance);

}  // namespace nv
