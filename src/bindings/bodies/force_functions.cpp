// The third-body and solid-tide functions of `norvane.bodies`.
#include <Eigen/Core>

#include "bindings/bodies/functions.hpp"
#include "bindings/bodies/rotation.hpp"
#include "bindings/core/eigen.hpp"
#include "bindings/core/module.hpp"
#include "bindings/enums/classes.hpp"
#include "forces/gravity/earth_model.hpp"
#include "forces/perturbations/solid_tides.hpp"
#include "forces/perturbations/third_body.hpp"

namespace nv::py {
namespace {

// Python passes both positions first and the gravitational parameter last, while the native
// function takes the parameter first, so this wrapper exists to reorder the arguments. Both
// positions have the same type, so exchanging them would compile and give a wrong force without
// any error.
Eigen::Vector3d third_body(const Eigen::Vector3d& position_sat, const Eigen::Vector3d& position_third_body,
                           double mu_third_body) {
  // With mu = 1, the satellite at (1, 0, 0) and the third body at (2, 0, 0), the direct part is -1
  // and the indirect part 0.25 along x, so the result is +0.75, a pull towards the third body.
  return nv::bodies::third_body_acceleration(mu_third_body, position_sat, position_third_body);
}

// The three positions arrive in the inertial frame, but only the satellite's is rotated here;
// those of the Sun and the Moon go on as they are, together with the rotation.
Eigen::Vector3d solid_earth_tide(const Eigen::Vector3d& position, const Eigen::Vector3d& sun_position,
                                 const Eigen::Vector3d& moon_position, const Eigen::Matrix3d& inertial_to_body_fixed,
                                 EarthGravityModel earth_model, double mu_sun, double mu_moon) {
  // Both steps below read the radius and mu from this one model, which keeps the corrections and
  // the acceleration computed from them on the same scale.
  const nv::bodies::EarthModel& earth = nv::bodies::earth_model(earth_model);
  // The transpose undoes the matrix only if its rows are orthonormal, so the caller has to pass a
  // pure rotation. With rows (0, 1, 0), (-1, 0, 0), (0, 0, 1), the vector (1, 0, 0) maps to (0,
  // -1, 0), and the transpose brings it back.
  const Eigen::Matrix3d rotation = body_fixed_to_inertial(inertial_to_body_fixed);
  // The gravitational parameters go in as Earth, Sun, Moon; all are doubles, so the compiler would
  // not notice a different order.
  const nv::bodies::TideDeltas deltas = nv::bodies::solid_tide_coefficient_corrections(
      sun_position, moon_position, rotation, earth.equatorial_radius, earth.mu, mu_sun, mu_moon);
  // The satellite position needs the matrix as given, to reach the Earth-fixed frame, and the call
  // also needs the transpose, because its result is returned to Python as an inertial vector.
  return nv::bodies::tide_correction_acceleration(inertial_to_body_fixed * position, rotation, deltas,
                                                  earth.equatorial_radius, earth.mu);
}

}  // namespace

// The span points into a static array, so it stays valid after the return, when fill_bodies_module
// passes it on.
std::span<PyMethodDef* const> force_functions() {
  // Argument names are listed in the order of the C++ parameters; changing one side means changing
  // the other.
  static PyMethodDef* defs[] = {
      function<&third_body>("acceleration_third_body", {"position_sat", "position_third_body", "mu_third_body"},
                            R"(Perturbing acceleration of a third body on a satellite, relative to the central body.

The direct minus the indirect term, -mu ((r - b)/|r - b|^3 + b/|b|^3), evaluated in Battin's
form, which avoids the cancellation of the two nearly equal terms near the central body.

Args:
    position_sat (tuple[float, float, float]): Satellite position relative to the central body [km].
    position_third_body (tuple[float, float, float]): Third-body position relative to the
        central body, same frame [km].
    mu_third_body (float): The third body's gravitational parameter [km^3/s^2].

Returns:
    tuple[float, float, float]: The acceleration in the same frame [km/s^2]; zero when the two
    positions coincide.)"),
      function<&solid_earth_tide>(
          "solid_earth_tide_acceleration",
          {"position", "sun_position", "moon_position", "inertial_to_body_fixed", "earth_model", "mu_sun", "mu_moon"},
          R"(Acceleration of the solid Earth tide raised by the Sun and the Moon.

The tide is modelled as corrections to the normalised degree-2 coefficients from the nominal
Love numbers of an elastic Earth (k20 = 0.30190, k21 = 0.29830, k22 = 0.30103), without
frequency-dependent, anelastic or permanent-tide terms.

Args:
    position (tuple[float, float, float]): Satellite position in an inertial frame [km].
    sun_position (tuple[float, float, float]): Geocentric Sun position, same frame [km].
    moon_position (tuple[float, float, float]): Geocentric Moon position, same frame [km].
    inertial_to_body_fixed (tuple[tuple[float, float, float], ...]): The rows of the 3 x 3
        matrix that maps inertial vectors to the Earth-fixed frame.
    earth_model (EarthGravityModel): The model whose equatorial radius and GM scale the tide.
    mu_sun (float): The Sun's gravitational parameter [km^3/s^2].
    mu_moon (float): The Moon's gravitational parameter [km^3/s^2].

Returns:
    tuple[float, float, float]: The acceleration in the inertial frame [km/s^2].)"),
  };
  return defs;
}

}  // namespace nv::py
