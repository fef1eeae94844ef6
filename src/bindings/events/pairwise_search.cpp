// The encounter searches of `norvane.bodies.Satellite` against one other satellite: deepest
// approach, proximity over the whole window and maneuver detection against a post-burn twin.
#include "bindings/bodies/classes.hpp"
#include "bindings/bodies/state_query.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/events/classes.hpp"
#include "bindings/events/pairwise_search.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/elements/geometry.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/time/classes.hpp"
#include "bodies/satellite/relative_geometry.hpp"
#include "events/close_approach/pairwise_search.hpp"

namespace nv::py {

// The other satellite arrives as a copy (its cache shared), so integration checkpoints written
// while the search propagates never reach the caller's object; this one is borrowed shared.
Class<Satellite>& add_satellite_encounter_methods(Class<Satellite>& c) {
  // Every call in the chain hands the class on, and the final reference goes back to the caller
  // for further members. The methods fall into two kinds. The three epoch queries wrap their work
  // in `run_state_query`, which is told whether integration may be involved. The three window
  // searches call their function directly and pass `interruptible_call` as the last argument
  // instead, because a window can span up to 366 days and has to answer Ctrl-C. A new method that
  // walks a window belongs with the second kind.
  return c
      .method(
          "relative_to", {"origin", "epoch", "frame"},
          [](const Satellite& self, Satellite origin, ModifiedJulianDate epoch, RelativeFrame frame) {
            // One satellite that may integrate is enough to set the flag, because the relative
            // state needs both states at the epoch: a tabulated `self` with an integrating
            // `origin` still gives true. The inner lambda captures the parameters by reference,
            // including the by-value copy `origin`, so it may only run while this call is active
            // and must not be stored for later.
            return run_state_query(may_integrate(self) || may_integrate(origin),
                                   [&] { return relative_state(self, origin, epoch, frame); });
          },
          R"(This satellite's state relative to another one at an epoch.

Both states come from the cached ephemerides when both cover the epoch, else from copies of
both satellites, so neither satellite's integration checkpoint moves.

Args:
    origin (Satellite): The satellite whose state is the origin.
    epoch (ModifiedJulianDate): The epoch.
    frame (RelativeFrame): ``Rotating`` for the origin's radial, in-track, cross-track axes,
        ``Inertial`` for the common inertial axes.

Returns:
    CartesianState | None: The relative state [km, km/s], or None when either state has no
        velocity.

Raises:
    ValueError: when a state cannot be computed or the relative state cannot be formed.)")
      .method(
          "get_relative_state_at_epoch", {"other", "epoch"},
          [](const Satellite& self, Satellite other, ModifiedJulianDate epoch) {
            // The argument order decides whose axes are used: `other` is the origin, and the
            // result describes `self` as seen from it. If this satellite flies 2 km ahead of
            // `other` on the same track, the in-track component is about +2; with the two swapped
            // it would be about -2. The frame is fixed here, so this method and `relative_to`
            // share one computation and cannot drift apart.
            return run_state_query(may_integrate(self) || may_integrate(other),
                                   [&] { return relative_state(self, other, epoch, RelativeFrame::Rotating); });
          },
          R"(This satellite's state in the other satellite's radial, in-track, cross-track axes.

The same as ``relative_to(other, epoch, RelativeFrame.Rotating)``.

Args:
    other (Satellite): The satellite whose state is the origin.
    epoch (ModifiedJulianDate): The epoch.

Returns:
    CartesianState | None: The relative state, or None when either state has no velocity.

Raises:
    ValueError: when a state cannot be computed or the relative state cannot be formed.)")
      .method(
          "get_body_angles_at_epoch", {"other", "epoch"},
          [](const Satellite& self, const Satellite& other, ModifiedJulianDate epoch) {
            // Both satellites are taken by const reference here, unlike the sibling methods, which
            // receive the second one by value. Both still count towards the flag, since the line
            // of sight needs both positions. The order matters: the line runs from `self` to
            // `other`. Swapping them reverses it, and for a body as distant as the Sun an angle of
            // 0.5 rad would become about 2.64 rad, that is pi minus the angle.
            return run_state_query(may_integrate(self) || may_integrate(other),
                                   [&] { return body_angles(self, other, epoch); });
          },
          R"(Angles between the line of sight to another satellite and the Earth, Sun and Moon.

The Sun and Moon come from their tables at the epoch converted to UTC.

Args:
    other (Satellite): The satellite looked at.
    epoch (ModifiedJulianDate): The epoch.

Returns:
    BoreToBodyAngles | None: The three angles [rad], or None when either satellite has no
        state at the epoch or a direction is degenerate (the same satellite, a state at the
        Earth's centre).

Raises:
    ValueError: "failed to compute sun position" or "failed to compute moon position" when a
        table cannot serve the epoch.)")
      .method(
          "get_close_approach", {"other", "start", "end", "distance_threshold"},
          [](const Satellite& self, Satellite other, ModifiedJulianDate start, ModifiedJulianDate end,
             double distance_threshold) { return first_close_approach(self, other, start, end, distance_threshold); },
          R"(The deepest approach of the two satellites over a window, when within the threshold.

States come from both cached ephemerides when they cover the window in TEME, else from both
satellites' own propagators (a cache covering only one side is set aside: it is an interpolation
of its propagator). Only one approach is reported: the smallest separation within the window,
not the first crossing of the threshold, and never a moment outside the window. On the knots of
two caches on one grid, intervals that may come within the threshold widened by the knots'
interpolation error are settled on the states the caches serve. From the propagators, every
stretch between samples whose separation, bounded by the largest relative acceleration of two
bodies in flight, could still come under the threshold and the best so far is halved until the
minimum is located, so no approach passes between samples.

Args:
    other (Satellite): The secondary satellite.
    start (ModifiedJulianDate): Window start.
    end (ModifiedJulianDate): Window end, at most 366 days after start.
    distance_threshold (float): Largest separation reported [km].

Returns:
    CloseApproach | None: The approach, or None when the pair stays farther apart.

Raises:
    ValueError: when the threshold is negative or not finite, start follows end, or a state
        cannot be computed.
    KeyboardInterrupt: on Ctrl-C.)",
          interruptible_call)
      .method(
          "get_proximity_report", {"other", "start", "end", "distance_threshold"},
          [](const Satellite& self, Satellite other, ModifiedJulianDate start, ModifiedJulianDate end,
             double distance_threshold) { return proximity_report(self, other, start, end, distance_threshold); },
          R"(Whether the two satellites stay within the threshold for the whole window.

The separation is sampled at the cache spacing (at most 600 s, at least 1 s) and every maximum
between samples is located, so a pair that leaves the threshold between two samples is not
reported as staying within it. States come from both cached ephemerides when they cover the
window in TEME, caches the caller made included: the event, its minimum and its maximum are then
those of the interpolated arcs, off by up to their interpolation error (cache finely, or clear
the caches, for the propagators' own values). Otherwise the satellites answer through their own
sources. The constellation screens locate their events on the propagators instead.

Args:
    other (Satellite): The secondary satellite.
    start (ModifiedJulianDate): Window start.
    end (ModifiedJulianDate): Window end, at most 366 days after start.
    distance_threshold (float): Largest separation allowed [km].

Returns:
    ProximityReport: One event spanning the window with the smallest and largest separation,
        or no event as soon as the pair is found farther apart.

Raises:
    ValueError: when the threshold is negative or not finite, start follows end, or a state
        cannot be computed.
    KeyboardInterrupt: on Ctrl-C.)",
          interruptible_call)
      .method(
          "get_maneuver_event", {"future_sat", "start", "end", "distance_threshold", "velocity_threshold"},
          [](const Satellite& self, Satellite future_sat, ModifiedJulianDate start, ModifiedJulianDate end,
             double distance_threshold, double velocity_threshold) {
            // The two thresholds are neighbouring doubles in different units, km and then m/s, so
            // exchanging them would compile and quietly change the result. They also work in
            // opposite directions: the first is an upper limit on separation, the second a lower
            // limit on the velocity jump. With thresholds of 5 km and 10 m/s, trajectories that
            // come within 2 km and differ there by 0.012 km/s, which is 12 m/s, give an event,
            // while a jump of 8 m/s gives None. Trajectories that stay 6 km apart also give None,
            // however large their velocity difference. `self` stands for the orbit before the burn
            // and `future_sat` for the one after it.
            return maneuver_event(self, future_sat, start, end, distance_threshold, velocity_threshold);
          },
          R"(The velocity jump against a post-maneuver twin of this satellite.

The two trajectories' closest approach in the window (as ``get_close_approach``) is taken as
the maneuver epoch; the velocity difference there is the maneuver.

Args:
    future_sat (Satellite): The same object after the maneuver.
    start (ModifiedJulianDate): Window start.
    end (ModifiedJulianDate): Window end, at most 366 days after start.
    distance_threshold (float): Largest separation of the trajectories at the epoch [km].
    velocity_threshold (float): Smallest velocity jump reported [m/s].

Returns:
    ManeuverEvent | None: The event (delta-v in m/s, TEME), or None when the trajectories do
        not meet within the threshold or the jump is smaller than ``velocity_threshold``.

Raises:
    ValueError: when the threshold is negative or not finite, start follows end, a state cannot
        be computed, or a state lacks velocity.
    KeyboardInterrupt: on Ctrl-C.)",
          interruptible_call);
}

}  // namespace nv::py
