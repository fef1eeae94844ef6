// The gravity functions of `norvane.bodies`: point mass, zonal J2 to J4 and the spherical
// harmonics of the Earth models.
#include <cstdint>
#include <optional>

#include <Eigen/Core>

#include "bindings/bodies/functions.hpp"
#include "bindings/bodies/rotation.hpp"
#include "bindings/core/eigen.hpp"
#include "bindings/core/module.hpp"
#include "bindings/enums/classes.hpp"
#include "forces/gravity/earth_model.hpp"
#include "forces/gravity/pines.hpp"

namespace nv::py {
namespace {

// The requested degree is used twice: limited to the table's maximum to size the workspace, and as
// given in the summation call. With a table of degree 36, None and 50 both size the workspace for
// 36, while 8 sizes it for 8.
Eigen::Vector3d spherical_harmonics(const Eigen::Vector3d& position_inertial,
                                    const Eigen::Matrix3d& inertial_to_body_fixed, EarthGravityModel model,
                                    std::optional<std::uint32_t> max_degree) {
  // The table is bound by reference, so a call does not copy the coefficients. The pointer is
  // followed at once, which means a model offered to Python has to come with a table.
  const nv::bodies::GravityCoefficients& table = *nv::bodies::earth_model(model).table;
  // The has_value test must come first, since reading an empty optional is undefined. A request
  // equal to the table's maximum is accepted as it stands.
  const std::uint32_t degree =
      max_degree.has_value() && *max_degree <= table.max_degree ? *max_degree : table.max_degree;
  // Each call builds its own workspace, so no scratch values are shared between calls, at the
  // price of setting it up every time.
  nv::bodies::PinesWorkspace workspace(degree);
  // The position stays inertial here and the transposed matrix goes with it, unlike the tide
  // function, which rotates the position itself. The original max_degree is passed, so the limit
  // the callee applies has to agree with the degree the workspace was sized for.
  return workspace.acceleration(position_inertial, body_fixed_to_inertial(inertial_to_body_fixed), table, max_degree);
}

}  // namespace

// Returns a view of a static array, which is why the span can outlive the call.
std::span<PyMethodDef* const> gravity_functions() {
  // The point-mass and zonal functions are bound directly because their parameters already suit
  // Python; only the spherical harmonics need a wrapper, to turn the matrix and prepare the
  // workspace.
  static PyMethodDef* defs[] = {
      function<&nv::bodies::point_mass_acceleration>("acceleration_point_mass", {"position", "mu"},
                                                     R"(Point-mass gravitational acceleration.

Args:
    position (tuple[float, float, float]): Position relative to the body [km].
    mu (float): Gravitational parameter [km^3/s^2].

Returns:
    tuple[float, float, float]: -mu r / |r|^3 [km/s^2]; zero at the origin.)"),
      function<&nv::bodies::zonal_acceleration>(
          "acceleration_zonal", {"position", "mu", "j2", "j3", "j4", "r_eq"},
          R"(Gravitational acceleration of a point mass with the zonal terms J2, J3 and J4.

Args:
    position (tuple[float, float, float]): Body-fixed position, z along the spin axis [km].
    mu (float): Gravitational parameter [km^3/s^2].
    j2 (float): Unnormalised J2.
    j3 (float): Unnormalised J3.
    j4 (float): Unnormalised J4.
    r_eq (float): Equatorial radius [km].

Returns:
    tuple[float, float, float]: The acceleration [km/s^2]; zero at the origin.)"),
      function<&spherical_harmonics>(
          "acceleration_spherical_harmonics", {"position_inertial", "inertial_to_body_fixed", "model", "max_degree"},
          R"(Gravitational acceleration of the Earth's spherical-harmonic field, central term included.

Sums the field of the model's coefficient table (the EGM96 table for ``WGS84``) by Pines'
recursion, with the table's own GM and reference radius.

Args:
    position_inertial (tuple[float, float, float]): Position in an inertial frame [km].
    inertial_to_body_fixed (tuple[tuple[float, float, float], ...]): The rows of the 3 x 3
        matrix that maps inertial vectors to the Earth-fixed frame.
    model (EarthGravityModel): The gravity model.
    max_degree (int | None): Degree and order summed, 0 to 4294967295; ``None`` or a value
        above the table's maximum (36) sums the whole table, and 0 or 1 gives the point mass.

Returns:
    tuple[float, float, float]: The acceleration in the inertial frame [km/s^2].

Raises:
    OverflowError: when ``max_degree`` is outside the unsigned 32-bit range.)"),
  };
  return defs;
}

}  // namespace nv::py
