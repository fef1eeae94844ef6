#include <string>

#include "bindings/core/args.hpp"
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

std::string endpoint_text(const math::HermiteEndpoint& e) {
  return "HermiteEndpoint(position=" + tuple_text(e.position) + ", velocity=" + tuple_text(e.velocity) +
         ", acceleration=" + tuple_text(e.acceleration) + ")";
}

// Assigning a vector: the layer's setters report a conversion failure without naming the
// argument, so the value is converted here and its TypeError named after it.
template <Eigen::Vector3d math::HermiteEndpoint::*Field>
void assign(math::HermiteEndpoint& endpoint, PyObject* value) {
  Eigen::Vector3d vector;
  if (!FromPy<Eigen::Vector3d>::load(value, vector)) return wrap_argument_error("value");
  endpoint.*Field = vector;
}

}  // namespace
}  // namespace nv::py

NV_PY_CLASS(nv::math::HermiteEndpoint, "HermiteEndpoint", "math", 10) {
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
              return HermiteEndpoint{p, v, a};
            })
      .getter<&HermiteEndpoint::position>("position", "Position, any spatial unit.")
      .setter("position", [](HermiteEndpoint& e, PyObject* value) { assign<&HermiteEndpoint::position>(e, value); })
      .getter<&HermiteEndpoint::velocity>("velocity", "Velocity [position unit/s].")
      .setter("velocity", [](HermiteEndpoint& e, PyObject* value) { assign<&HermiteEndpoint::velocity>(e, value); })
      .getter<&HermiteEndpoint::acceleration>("acceleration", "Acceleration [position unit/s²].")
      .setter("acceleration", [](HermiteEndpoint& e, PyObject* value) { assign<&HermiteEndpoint::acceleration>(e, value); })
      .repr<&endpoint_text>()
      .str<&endpoint_text>();
}
