// `norvane.propagation.ClohessyWiltshireModel` and the two velocity-convention conversions.
#include <vector>

#include "bindings/core/class.hpp"
#include "bindings/core/module.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/propagation/classes.hpp"
#include "bindings/propagation/targeting/functions.hpp"

// The mean motion n defines the model, and equality and hash both rest on it; change them
// together, because Python requires equal objects to hash alike. For example, a semi-major axis of
// 7000 km with mu = 398600.4418 km^3/s^2 gives n of about 0.001078 rad/s and a relative period of
// about 5828.5 s.
NV_PY_CLASS(nv::ClohessyWiltshireModel, "ClohessyWiltshireModel", "propagation") {
  // The determinant and the cross-track term vanish at different times. At nt = pi the determinant
  // is (8 + 8 - 0)/n^2 = 16/n^2 while sin(nt)/n is 0, so just the cross-track direction is lost;
  // at nt = 2 pi both are 0. The frame rate is constant, which is why its binding accepts an
  // elapsed time and ignores it.
  return Class<ClohessyWiltshireModel>(R"(Linearised relative motion about a circular chief.

Two-body motion of a chaser near a chief on a circular orbit, with no J2, drag, radiation
pressure or third body. Relative states are in the chief's RIC axes ordered radial, in-track,
cross-track [km, km/s]; the state transition matrix acts on the rotating-frame (Hill) velocity.
Models compare equal and hash alike when their mean motions are equal.

Attributes:
    name (str): Always ``"Clohessy-Wiltshire"``.
    mean_motion (float): Mean motion of the chief [rad/s].
    relative_period (float): 2 pi / mean_motion, the chief's period [s].)")
      .init<&ClohessyWiltshireModel::create>({"mean_motion"})
      .staticmethod<&ClohessyWiltshireModel::from_semi_major_axis>("from_semi_major_axis", {"semi_major_axis", "mu"},
                                                                   R"(Model of a circular orbit of the given size.

Args:
    semi_major_axis (float): Semi-major axis [km].
    mu (float): Gravitational parameter [km^3/s^2].

Returns:
    ClohessyWiltshireModel: The model with mean motion sqrt(mu / a^3).

Raises:
    ValueError: when the resulting mean motion is not finite and strictly positive (a zero,
        negative or NaN axis reports NaN).)")
      .staticmethod<&ClohessyWiltshireModel::from_chief_state>("from_chief_state", {"chief_state", "mu"},
                                                               R"(Model of a chief's mean orbit.

The semi-major axis comes from the osculating specific energy; the state's frame tag is not
examined, so any inertial frame serves.

Args:
    chief_state (CartesianState): The chief's state [km, km/s].
    mu (float): Gravitational parameter [km^3/s^2].

Returns:
    ClohessyWiltshireModel: The model.

Raises:
    ValueError: when the state carries no velocity, or the chief is not on a bound orbit (the
        mean motion is then reported as NaN).)")
      .getter(
          "name", [](const ClohessyWiltshireModel&) { return std::string(ClohessyWiltshireModel::NAME); },
          "Always ``\"Clohessy-Wiltshire\"``.")
      .getter<&ClohessyWiltshireModel::mean_motion>("mean_motion", "Mean motion of the chief [rad/s].")
      .getter<&ClohessyWiltshireModel::relative_period>("relative_period", "2 pi / mean_motion [s].")
      .method(
          "get_state_transition_matrix", {"elapsed"},
          [](const ClohessyWiltshireModel& model, double elapsed) {
            // The matrix expects Hill velocities. A state in the static RIC convention must pass
            // through hill_velocity_from_ric before it is multiplied, and the result through
            // ric_velocity_from_hill afterwards.
            const Matrix6d phi = model.state_transition_matrix(elapsed);
            // The rows are sized in full first because the loop below assigns by index and does
            // not append.
            std::vector<std::vector<double>> rows(6, std::vector<double>(6));
            // Reading through phi(i, j) gives row-major output whatever the matrix's storage
            // order. The first index is the resulting component and the second the initial one, so
            // rows[2][5] is the effect of the initial cross-track rate on the later cross-track
            // position, sin(nt)/n.
            for (int i = 0; i < 6; ++i)
              for (int j = 0; j < 6; ++j) rows[i][j] = phi(i, j);
            return rows;
          },
          R"(State transition matrix from 0 to ``elapsed``.

Maps [radial, in-track, cross-track, and their rates in the Hill convention] at time 0 to the
same at ``elapsed``; a negative time propagates backwards.

Args:
    elapsed (float): Elapsed time [s].

Returns:
    list[list[float]]: Six rows of six entries, row-major.)")
      .method<&ClohessyWiltshireModel::in_plane_determinant>("get_in_plane_determinant", {"elapsed"},
                                                             R"(In-plane position-versus-velocity determinant.

(8 - 8 cos nt - 3 nt sin nt) / n^2: zero at every whole relative period, where a schedule has
no in-plane authority.

Args:
    elapsed (float): Elapsed time [s].

Returns:
    float: The determinant [s^2].)")
      .method<&ClohessyWiltshireModel::cross_track_term>("get_cross_track_term", {"elapsed"},
                                                         R"(Cross-track position-versus-velocity entry.

sin(nt) / n: zero at every relative node.

Args:
    elapsed (float): Elapsed time [s].

Returns:
    float: The entry [s].)")
      .method(
          "get_frame_angular_velocity", {"elapsed"},
          [](const ClohessyWiltshireModel& model, double) { return model.frame_angular_velocity(); },
          R"(Angular velocity of the RIC frame.

Args:
    elapsed (float): Elapsed time [s]; the rate is (0, 0, n) at every time.

Returns:
    CartesianVector: (0, 0, mean_motion) [rad/s, RIC components].)")
      .repr<&ClohessyWiltshireModel::repr>()
      .record_equality()
      .hash<&ClohessyWiltshireModel::hash>();
}

namespace nv::py {

// Removes the part of the velocity that comes from the frame's own turning. With a rate of (0, 0,
// 0.001) rad/s and a position of (1, 0, 0) km, the cross product is (0, 0.001, 0) km/s, so a
// static velocity of (0, 0.001, 0) becomes zero: the chaser is at rest in the rotating frame. As
// inputs are not checked, a NaN component carries through to the result.
PyMethodDef* hill_velocity_from_ric_def() {
  static PyMethodDef* def = function<&hill_velocity_from_ric>(
      "hill_velocity_from_ric", {"ric_position", "ric_velocity", "frame_angular_velocity"},
      R"(Rotating-frame (Hill) velocity from the static RIC velocity.

Returns ric_velocity - frame_angular_velocity x ric_position; nothing is validated.

Args:
    ric_position (CartesianVector): Chief-relative position [km, RIC].
    ric_velocity (CartesianVector): Chief-relative velocity, static convention [km/s, RIC].
    frame_angular_velocity (CartesianVector): The frame rate, as the model reports it [rad/s].

Returns:
    CartesianVector: The Hill-convention velocity [km/s].)");
  return def;
}

// Adds back what hill_velocity_from_ric subtracts. Zero Hill velocity at (1, 0, 0) km with a rate
// of (0, 0, 0.001) rad/s gives (0, 0.001, 0) km/s. A round trip restores the velocity, up to
// rounding, if both calls get the same position and rate, so after propagating a state use its new
// position here and not the initial one.
PyMethodDef* ric_velocity_from_hill_def() {
  static PyMethodDef* def = function<&ric_velocity_from_hill>(
      "ric_velocity_from_hill", {"ric_position", "hill_velocity", "frame_angular_velocity"},
      R"(Static RIC velocity from the rotating-frame (Hill) velocity.

Returns hill_velocity + frame_angular_velocity x ric_position, the exact inverse of
``hill_velocity_from_ric``; nothing is validated.

Args:
    ric_position (CartesianVector): Chief-relative position [km, RIC].
    hill_velocity (CartesianVector): Chief-relative velocity, rotating convention [km/s, RIC].
    frame_angular_velocity (CartesianVector): The frame rate, as the model reports it [rad/s].

Returns:
    CartesianVector: The static-convention velocity [km/s].)");
  return def;
}

}  // namespace nv::py
