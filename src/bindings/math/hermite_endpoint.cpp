/*
 * Exposes the quintic Hermite endpoint to Python as a mutable value with three vector fields. The
 * constructor fills all three, accessors bound to the struct's members read or replace one at a
 * time, and a single text function serves both repr and str.
 */
#include <string>

#include "bindings/core/class.hpp"
#include "bindings/core/eigen.hpp"
#include "bindings/math/classes.hpp"
#include "core/format.hpp"

namespace nv::py {
namespace {

// "(x, y, z)", each component in its shortest round-trip form.
std::string tuple_text(const Eigen::Vector3d& v) {
  return "(" + format_debug(v.x()) + ", " + format_debug(v.y()) + ", " + format_debug(v.z()) + ")";
}

// Mirrors the Python constructor call, with the same keyword names in the same order, so a renamed
// argument has to be changed here as well.
std::string endpoint_text(const math::HermiteEndpoint& e) {
  return "HermiteEndpoint(position=" + tuple_text(e.position) + ", velocity=" + tuple_text(e.velocity) +
         ", acceleration=" + tuple_text(e.acceleration) + ")";
}

}  // namespace
}  // namespace nv::py

NV_PY_CLASS(nv::math::HermiteEndpoint, "HermiteEndpoint", "math") {
  using math::HermiteEndpoint;
  return Class<HermiteEndpoint>(R"(One grid endpoint for quintic Hermite interpolation.

The three vectors are independent fields: nothing checks that they are consistent with each
other. Each setter replaces one vector.

Attributes:
    position (tuple[float, float, float]): Position, any spatial unit.
    velocity (tuple[float, float, float]): Velocity [position unit/s].
    acceleration (tuple[float, float, float]): Acceleration [position unit/s²].)")
      .init({"position", "velocity", "acceleration"},
            [](const Eigen::Vector3d& p, const Eigen::Vector3d& v, const Eigen::Vector3d& a) {
              // Aggregate initialization fills the fields in declaration order. All three have the
              // same type, so reordering the struct's fields would mix them up without a compile
              // error.
              return HermiteEndpoint{p, v, a};
            })
      .getter<&HermiteEndpoint::position>("position", "Position, any spatial unit.")
      .setter<&HermiteEndpoint::position>("position")
      .getter<&HermiteEndpoint::velocity>("velocity", "Velocity [position unit/s].")
      .setter<&HermiteEndpoint::velocity>("velocity")
      .getter<&HermiteEndpoint::acceleration>("acceleration", "Acceleration [position unit/s²].")
      .setter<&HermiteEndpoint::acceleration>("acceleration")
      .repr<&endpoint_text>()
      .str<&endpoint_text>();
}
