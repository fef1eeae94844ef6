/*
 * Gives Python an immutable state: a position, an optional velocity and an optional acceleration,
 * tied to an epoch and a frame. Python arguments pass through the init lambda, which leaves the
 * acceleration empty; with_acceleration then sets one on a copy. Frame conversion, relative
 * states, elements and period are bound directly to the C++ member functions. A position-only
 * state can be built and printed, but the relative, element and period methods need a velocity.
 */
#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/time/classes.hpp"
#include "core/format.hpp"

namespace nv::py {
namespace {

// Makes the text for both repr and str. The acceleration is not included, so a state and its
// with_acceleration copy print alike.
std::string state_text(const CartesianState& s) {
  // The optional is tested before its components are read, as reading an empty one is undefined
  // behaviour; a position-only state gets the word None instead.
  const std::string velocity = s.velocity ? fmt::format("({}, {}, {})", format_display(s.velocity->x),
                                                        format_display(s.velocity->y), format_display(s.velocity->z))
                                          : std::string("None");
  // The velocity arrives as finished text, either "(vx, vy, vz)" or "None", so one format string
  // serves both cases.
  return fmt::format("CartesianState(epoch={}, reference_frame={}, position=({}, {}, {}), velocity={})",
                     s.epoch.to_iso(), reference_frame_name(s.reference_frame), format_display(s.position.x),
                     format_display(s.position.y), format_display(s.position.z), velocity);
}

}  // namespace
}  // namespace nv::py

NV_PY_CLASS(nv::CartesianState, "CartesianState", "elements") {
  // Python's to_cartesian_vector and position read the same member, and get_period is the C++
  // period. Units matter for mu: with 398600.4418 km³/s² an orbit of semi-major axis 7000 km has a
  // two-body period of about 5828 s, whereas the same constant in m³/s² would make it some 31600
  // times shorter.
  return Class<CartesianState>(R"(A position with an optional velocity at an epoch in a reference frame.

``velocity`` may be None (a position-only state) but must be given. The acceleration is
present only when the source of the state supplied one. Immutable; methods return new states.

Attributes:
    epoch (ModifiedJulianDate): The epoch of the state.
    reference_frame (ReferenceFrame): The frame of position, velocity and acceleration.
    position (CartesianVector): Position [km].
    velocity (CartesianVector | None): Velocity [km/s], or None.
    acceleration (CartesianVector | None): Force-model acceleration [km/s²], or None.)")
      .init({"epoch", "reference_frame", "position", "velocity"},
            [](const ModifiedJulianDate& epoch, ReferenceFrame frame, const CartesianVector& position,
               std::optional<CartesianVector> velocity) {
              // The C++ order is epoch, position, velocity, acceleration, frame, unlike the Python
              // argument order. The nullopt fills the acceleration slot, so a state built from
              // Python starts without one.
              return CartesianState{epoch, position, velocity, std::nullopt, frame};
            })
      .getter<&CartesianState::epoch>("epoch", "The epoch of the state.")
      .getter<&CartesianState::reference_frame>("reference_frame", "The frame of position, velocity and acceleration.")
      .getter<&CartesianState::position>("position", "Position [km].")
      .getter<&CartesianState::velocity>("velocity", "Velocity [km/s], or None.")
      .getter<&CartesianState::acceleration>("acceleration",
                                             "Force-model acceleration [km/s²] in the state's frame, or None.")
      .method<&CartesianState::position>("to_cartesian_vector", {}, R"(A copy of the position.

Returns:
    CartesianVector: The position [km].)")
      .method(
          "with_acceleration", {"acceleration"},
          [](const CartesianState& s, const CartesianVector& acceleration) {
            // Works on a copy because s is const and states are immutable in Python; epoch, frame,
            // position and velocity carry over.
            CartesianState out = s;
            // Replaces any acceleration already present. A vector carries no frame or unit of its
            // own, so neither can be checked here: 9.81 m/s² has to be passed as 0.00981.
            out.acceleration = acceleration;
            return out;
          },
          R"(This state with the acceleration set.

Args:
    acceleration (CartesianVector): Acceleration in the state's own frame [km/s²].

Returns:
    CartesianState: The new state.)")
      .method<&CartesianState::to_reference_frame>(
          "to_reference_frame", {"target", "priority"},
          R"(This state in the target frame by the frame-conversion chain of the pair.

The acceleration is dropped unless ``target`` is the state's own frame. Call
``norvane.data.load_data_files()`` first.

Args:
    target (ReferenceFrame): The frame to convert to.
    priority (PerformancePriority): Model of the CIO-based GCRS/ITRF legs.

Returns:
    CartesianState: The state in ``target`` [km, km/s].

Raises:
    ValueError: for an unsupported pair of frames or missing Earth-orientation data.)")
      .method<&CartesianState::relative_to>("relative_to", {"origin_state", "frame"},
                                            R"(This state relative to ``origin_state``.

Both states must share epoch and frame and carry a velocity. RelativeFrame.Inertial gives the
plain differences; RelativeFrame.Rotating rotates both differences into the origin's RIC axes,
with no term for the turning of the axes. The result carries the RIC frame.

Args:
    origin_state (CartesianState): The origin.
    frame (RelativeFrame): Inertial or rotating differences.

Returns:
    CartesianState: The relative state [km, km/s].

Raises:
    ValueError: when the states differ in epoch or frame, or lack a velocity.)")
      .method<&CartesianState::to_keplerian>("to_keplerian", {"mu"}, R"(Classical Keplerian elements of the state.

Elements describe inertial motion: a state in an Earth-fixed frame (ITRF, PEF) is converted to
TEME first, so its elements are those of its TEME state.

Args:
    mu (float): Gravitational parameter [km³/s²].

Returns:
    KeplerianElements: The osculating elements.

Raises:
    ValueError: when the state has no velocity, is in RIC (a relative state), or cannot be
        converted to TEME.)")
      .method<&CartesianState::period>("get_period", {"mu"}, R"(Two-body period of the state.

A state in an Earth-fixed frame (ITRF, PEF) is converted to TEME first, as in ``to_keplerian``.

Args:
    mu (float): Gravitational parameter [km³/s²].

Returns:
    float: The period [s].

Raises:
    ValueError: when the state has no velocity, is in RIC (a relative state), or cannot be
        converted to TEME.)")
      .repr<&state_text>()
      .str<&state_text>();
}
