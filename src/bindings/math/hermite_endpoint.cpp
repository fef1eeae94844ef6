#include <array>
#include <string>

#include "bindings/core/class.hpp"
#include "bindings/math/classes.hpp"
#include "core/format.hpp"

namespace nv::py {
namespace {

using math::HermiteEndpoint;
using Triple = std::array<double, 3>;

Triple triple(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }
Eigen::Vector3d vector(const Triple& t) { return {t[0], t[1], t[2]}; }

// "(x, y, z)" with each component in its shortest round-trip form.
std::string tuple_text(const Eigen::Vector3d& v) {
  return "(" + format_debug(v.x()) + ", " + format_debug(v.y()) + ", " + format_debug(v.z()) + ")";
}

std::string text(const HermiteEndpoint& e) {
  return "HermiteEndpoint(position=" + tuple_text(e.position) + ", velocity=" + tuple_text(e.velocity) +
         ", acceleration=" + tuple_text(e.acceleration) + ")";
}

ClassDef* describe() {
  return Class<HermiteEndpoint>("HermiteEndpoint", "norvane.math",
                                R"(One grid endpoint for quintic Hermite interpolation.

The three vectors are independent: nothing checks that they are consistent with each other.

Attributes:
    position (tuple[float, float, float]): Position, any spatial unit.
    velocity (tuple[float, float, float]): Velocity [position unit/s].
    acceleration (tuple[float, float, float]): Acceleration [position unit/s²].)")
      .init({"position", "velocity", "acceleration"},
            [](const Triple& p, const Triple& v, const Triple& a) {
              return HermiteEndpoint{vector(p), vector(v), vector(a)};
            })
      .getter("position", [](const HermiteEndpoint& e) { return triple(e.position); },
              "Position, any spatial unit.")
      .setter("position", [](HermiteEndpoint& e, const Triple& value) { e.position = vector(value); })
      .getter("velocity", [](const HermiteEndpoint& e) { return triple(e.velocity); },
              "Velocity [position unit/s].")
      .setter("velocity", [](HermiteEndpoint& e, const Triple& value) { e.velocity = vector(value); })
      .getter("acceleration", [](const HermiteEndpoint& e) { return triple(e.acceleration); },
              "Acceleration [position unit/s²].")
      .setter("acceleration", [](HermiteEndpoint& e, const Triple& value) { e.acceleration = vector(value); })
      .repr([](const HermiteEndpoint& e) { return text(e); })
      .str([](const HermiteEndpoint& e) { return text(e); })
      .build();
}

}  // namespace
}  // namespace nv::py

NV_PY_DEFINE_CLASS(nv::math::HermiteEndpoint, "HermiteEndpoint", nv::py::describe)
