// The far-field records of `norvane.propagation` (`DriftOrbit`, `LambertLeg`, `ReAimedLeg`,
// `Handoff`) and the two leg functions, `sweep_lambert_legs` and `reaim_leg`.
#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/core/module.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/propagation/classes.hpp"
#include "bindings/propagation/rpo/classes.hpp"
#include "bindings/propagation/rpo/functions.hpp"
#include "bindings/time/classes.hpp"
#include "rpo/handoff.hpp"
#include "rpo/lambert_legs.hpp"

// Exposes the far-field value types and two solver entry points to Python, leaving the numerical
// work to the C++ functions they wrap. A DriftOrbit goes into the sweep, which returns a
// LambertLeg; that leg can then be handed to the re-aim function, which returns a ReAimedLeg
// holding the corrected leg and its miss history. Handoff is built from two absolute states once
// the chaser is near enough for relative motion to be used. The class records bind getters and
// methods directly on the C++ types, while the two functions run their solver with the interpreter
// lock released, so no Python object may be touched inside their lambdas.
NV_PY_CLASS(nv::DriftOrbit, "DriftOrbit", "propagation") {
  using T = DriftOrbit;
  // The sign of the offset and the sign of the gap together decide whether a coast exists. With a
  // mean motion of 0.001 rad/s and an offset of +10 km the rate is -1.5 x 0.001 x 10 = -0.015
  // km/s, so a gap of +150 km closes in -150 / -0.015 = 10000 s. With a gap of -150 km the same
  // drift moves further away and the duration is None, which callers must test for before using it
  // as a time. For a circular target at 7000 km, a gap of 70 km puts the arrival point 0.01 rad
  // ahead on a circle of 7010 km.
  return Class<T>(R"(A drift orbit: the target's own orbit raised by a semi-major-axis offset, and an in-track gap.

A positive offset sits higher and drifts aft; a positive gap is ahead of the target. Compares
equal field by field.

Attributes:
    semi_major_axis_offset (float): The offset from the target's orbit [km].
    in_track_gap (float): The signed in-track separation at arrival [km].)")
      .init<&T::create>({"semi_major_axis_offset", "in_track_gap"})
      .getter<&T::semi_major_axis_offset>("semi_major_axis_offset", "The offset [km].")
      .getter<&T::in_track_gap>("in_track_gap", "The signed in-track gap [km].")
      .method<&T::drift_rate>("get_drift_rate", {"mean_motion"}, R"(The in-track drift rate -1.5 n offset.

Args:
    mean_motion (float): The target's mean motion [rad/s].

Returns:
    float: The rate [km/s].)")
      .method<&T::gap_closure_duration>("get_gap_closure_duration", {"mean_motion"},
                                        R"(How long the drift takes to close the gap.

Args:
    mean_motion (float): The target's mean motion [rad/s].

Returns:
    TimeSpan | None: -gap / rate, or None when the drift runs away from the target or the rate
    is zero or not finite.)")
      .method<&T::arrival_state>("arrival_state", {"target_state", "mu"},
                                 R"(The state the transfer must deliver, on the drift orbit.

The target's two-body orbit (its eccentricity and orientation kept) with its semi-major axis a
raised by the offset, at the point gap / a radians of mean anomaly ahead of the target; the
target's epoch and frame. For a circular target: the circle of radius |r| + offset, gap / |r|
radians ahead, at circular speed.

Args:
    target_state (CartesianState): The target [km, km/s, inertial], with a velocity.
    mu (float): The central-body parameter [km^3/s^2].

Returns:
    CartesianState: The arrival state.

Raises:
    ValueError: when the target has no velocity or a degenerate plane, is on no closed orbit, or
        the raised radius or semi-major axis is not positive.)")
      .repr<&T::repr>()
      .record_equality();
}

// Both impulses are differences of the form velocity after minus velocity before, so each is added
// to the velocity that holds just before its burn: chaser velocity plus the departure impulse
// gives the transfer velocity, and transfer velocity plus the arrival impulse gives the drift
// orbit's velocity. Keep this order in any code that fills a leg, since reversing one subtraction
// would leave the magnitudes, and so the total, unchanged while the burn pointed the wrong way.
NV_PY_CLASS(nv::LambertLeg, "LambertLeg", "propagation") {
  using T = LambertLeg;
  // Time of flight and total delta-v are worked out from the leg on each read, so they follow the
  // stored epochs and impulses. The total adds magnitudes, not vectors: impulses of 0.03 and 0.04
  // km/s give 0.07 km/s whatever the angle between them. The aim point is what the two-body
  // transfer was solved to, which after a re-aim differs from the place the chaser should really
  // reach.
  return Class<T>(R"(A two-impulse transfer onto a drift orbit (inertial vectors).

Instances come from ``sweep_lambert_legs`` and ``reaim_leg``. Compares equal field by field.

Attributes:
    departure_epoch (ModifiedJulianDate): The first impulse.
    arrival_epoch (ModifiedJulianDate): The second impulse.
    departure_delta_v (CartesianVector): Transfer departure velocity minus the chaser's [km/s].
    arrival_delta_v (CartesianVector): Wanted arrival velocity minus the transfer's [km/s].
    aim_point (CartesianVector): The position the transfer was solved to [km].
    arrival_velocity (CartesianVector): The velocity the drift orbit wants at arrival [km/s].
    time_of_flight (TimeSpan): arrival_epoch - departure_epoch.
    total_delta_v (float): The sum of the two impulse magnitudes [km/s].)")
      .getter<&T::departure_epoch>("departure_epoch", "The first impulse's epoch.")
      .getter<&T::arrival_epoch>("arrival_epoch", "The second impulse's epoch.")
      .getter<&T::departure_delta_v>("departure_delta_v", "The first impulse [km/s].")
      .getter<&T::arrival_delta_v>("arrival_delta_v", "The second impulse [km/s].")
      .getter<&T::aim_point>("aim_point", "The aim point [km].")
      .getter<&T::arrival_velocity>("arrival_velocity", "The wanted arrival velocity [km/s].")
      .getter(
          "time_of_flight", [](const T& leg) { return leg.time_of_flight(); }, "arrival_epoch - departure_epoch.")
      .getter(
          "total_delta_v", [](const T& leg) { return leg.total_delta_v(); }, "The impulse magnitude sum [km/s].")
      .method<&T::trial_burns>("get_trial_burns", {}, R"(The two impulses as burns, in flight order.

Returns:
    list[TrialBurn]: Departure then arrival, both impulsive.)")
      .repr<&T::repr>()
      .record_equality();
}

// Pairs the corrected leg with the history that shows how the correction converged. The
// uncorrected leg is flown first and its miss recorded, which is why the number of re-aims is one
// less than the number of misses.
NV_PY_CLASS(nv::ReAimedLeg, "ReAimedLeg", "propagation") {
  using T = ReAimedLeg;
  // Misses of 12, 0.8 and 0.01 km mean two re-aims and a final miss of 0.01 km. An empty list
  // gives zero iterations and an infinite final miss, so a test such as final_miss <= tolerance
  // fails for a record that holds no flight instead of passing by accident.
  return Class<T>(R"(A leg corrected against the chaser's own force model.

Compares equal field by field.

Attributes:
    leg (LambertLeg): The corrected leg.
    misses (list[float]): The arrival miss of every truth flight [km], the uncorrected leg's first.
    iterations (int): len(misses) - 1 (0 when empty).
    final_miss (float): The last miss [km], +inf when empty.)")
      .getter<&T::leg>("leg", "A copy of the corrected leg.")
      .getter<&T::misses>("misses", "The misses [km], oldest first.")
      .getter(
          "iterations", [](const T& r) { return r.iterations(); }, "Re-aims made.")
      .getter(
          "final_miss", [](const T& r) { return r.final_miss(); }, "The last miss [km].")
      .repr<&T::repr>()
      .record_equality();
}

// The constructor takes two absolute states and keeps the result of the comparison: the relative
// state, the target's epoch and the ratio. The argument order matters because both are Cartesian
// states; swapping them would express the target relative to the chaser, in the chaser's axes.
NV_PY_CLASS(nv::Handoff, "Handoff", "propagation") {
  using T = Handoff;
  // A chaser 21 km from a target whose orbital radius is 7000 km has a ratio of 0.003. It is
  // within a bound of 0.003, because equality counts, and outside a bound of 0.002. As the model
  // error grows with the square of the ratio, halving the separation cuts that error to about a
  // quarter.
  return Class<T>(R"(The handoff from the far field to the near field.

The chaser's state relative to the target in the target's RIC axes (static convention) and its
separation ratio |rho| / |r_target|, about which the linearised relative model errs to second
order. Compares equal when the relative state, epoch and ratio are equal; not hashable.

Attributes:
    epoch (ModifiedJulianDate): The target state's epoch.
    relative_state (CartesianState): The chaser relative to the target [km, km/s, RIC].
    separation_ratio (float): |rho| / |r_target|.)")
      .init<&T::create>({"target_state", "chaser_state"})
      .getter<&T::epoch>("epoch", "The handoff epoch.")
      .getter<&T::relative_state>("relative_state", "The relative state [km, km/s, RIC].")
      .getter<&T::separation_ratio>("separation_ratio", "|rho| / |r_target|.")
      .method<&T::is_within_envelope>("is_within_envelope", {"maximum_ratio"},
                                      R"(Whether the separation ratio is at most a bound.

Args:
    maximum_ratio (float): The bound (see DEFAULT_HANDOFF_SEPARATION_RATIO).

Returns:
    bool: True only when maximum_ratio >= the ratio; a NaN ratio or bound reads as outside.)")
      .repr<&T::repr>()
      .record_equality();
}

namespace nv::py {

// Binds the grid search for the first far-field leg. The coast length depends on the drift orbit
// and the mean motion, so it is the same for each pair and simply shortens the usable horizon:
// with 10 h to the deadline and a 4 h coast, a departure 2 h in leaves at most 4 h of flight. Pair
// counts grow with the product of the two step refinements: over those 6 h, 10 s steps give a few
// million pairs, but 1 s steps give hundreds of millions and are refused.
PyMethodDef* sweep_lambert_legs_def() {
  // The record sits in a function-local static because CPython keeps a pointer to a PyMethodDef
  // rather than copying it, so it must outlive the function object made from it. C++ initialises
  // the static once, on the first call, and later calls return the same pointer.
  static PyMethodDef* def = function(
      "sweep_lambert_legs",
      {"chaser", "target", "drift", "earliest_departure", "deadline", "departure_step", "time_of_flight_step",
       "mean_motion", "mu"},
      [](const SharedEphemeris& chaser, const SharedEphemeris& target, const DriftOrbit& drift,
         const ModifiedJulianDate& earliest_departure, const ModifiedJulianDate& deadline,
         const TimeSpan& departure_step, const TimeSpan& time_of_flight_step, double mean_motion, double mu) {
        // Unwraps the two shared ephemerides and forwards the rest in the same order as the name
        // list above. Chaser and target, the two dates, the two steps and the two trailing numbers
        // are pairs of equal type, so a swap in either list would still compile and give a wrong
        // answer.
        return sweep_lambert_legs(chaser.get(), target.get(), drift, earliest_departure, deadline, departure_step,
                                  time_of_flight_step, mean_motion, mu);
      },
      R"(The cheapest single-revolution Lambert leg onto a drift orbit that leaves time for its coast.

Departures run from earliest_departure at departure_step, arrivals from each departure at
time_of_flight_step, and every pair keeps departure + time of flight + gap-closure coast within
the deadline. Each pair solves a transfer from the chaser arc's state to the drift orbit's
arrival state over the target arc's state, running in the sense of the chaser's own motion (its
angular momentum, so a retrograde orbit is served like its prograde mirror); ties keep the
earlier departure, then the shorter flight. A pair whose two-body arc passes below 120 km above
the WGS-84 ellipsoid (the sensible atmosphere ends at 100 km; the rest is room for the oblateness
the two-body arc leaves out), or through the Earth, is skipped. Runs without the interpreter
lock; Ctrl-C stops it.

Args:
    chaser (Ephemeris): The chaser's arc over the departures (inertial).
    target (Ephemeris): The target's arc over the arrivals (same frame).
    drift (DriftOrbit): The drift orbit.
    earliest_departure (ModifiedJulianDate): The first departure.
    deadline (ModifiedJulianDate): When the coast must have closed the gap.
    departure_step (TimeSpan): Departure grid step.
    time_of_flight_step (TimeSpan): Time-of-flight grid step.
    mean_motion (float): The target's mean motion [rad/s].
    mu (float): The central-body parameter [km^3/s^2].

Returns:
    LambertLeg: The cheapest leg.

Raises:
    ValueError: when the deadline is not after the departure, a step is not positive, the drift
        never closes its gap, or the grid holds more than 100000000 pairs.
    RuntimeError: when the coast alone fills the horizon or no pair solves.
    KeyboardInterrupt: on Ctrl-C.)",
      interruptible_call);
  return def;
}

// Binds the correction of one leg. The desired arrival is a separate argument because the leg's
// own aim point moves during the iteration: it ends up displaced so that the flight under the full
// force model lands near the desired point. The epochs stay fixed, so the coast planned after the
// arrival still fits its deadline.
PyMethodDef* reaim_leg_def() {
  // The lambda works on C++ values alone, which is what lets interruptible_call run it without the
  // interpreter lock. Keep Python calls out of it when adding parameters or checks.
  static PyMethodDef* def = function(
      "reaim_leg", {"chaser", "leg", "desired_arrival", "mu", "maximum_iterations", "tolerance"},
      [](const Satellite& chaser, const LambertLeg& leg, const CartesianVector& desired_arrival, double mu,
         std::uint64_t maximum_iterations,
         double tolerance) { return reaim_leg(chaser, leg, desired_arrival, mu, maximum_iterations, tolerance); },
      R"(Correct a two-body leg against the chaser's own force model by moving its aim point.

Each iteration flies the leg on a copy of the chaser, measures the arrival miss, moves the aim
point by it and re-solves the Lambert transfer over the same epochs. A re-solved transfer whose
two-body arc passes below 120 km above the WGS-84 ellipsoid (the sensible atmosphere ends at
100 km) ends the correction. The chaser is never changed. Runs without the interpreter lock;
Ctrl-C stops it.

Args:
    chaser (Satellite): The chaser.
    leg (LambertLeg): The leg to correct.
    desired_arrival (CartesianVector): Where the leg must arrive [km, inertial].
    mu (float): The central-body parameter of the re-solves [km^3/s^2].
    maximum_iterations (int): Re-aims allowed (see DEFAULT_REAIM_ITERATIONS).
    tolerance (float): Accepted miss [km] (see DEFAULT_REAIM_TOLERANCE).

Returns:
    ReAimedLeg: The corrected leg with every miss.

Raises:
    RuntimeError: when a flight fails, a miss does not shrink, or the budget runs out.
    ValueError: when a displaced transfer cannot be solved or passes below that floor.
    KeyboardInterrupt: on Ctrl-C.)",
      interruptible_call);
  return def;
}

}  // namespace nv::py
