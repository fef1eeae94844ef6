#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "core/format.hpp"

namespace nv::py {
namespace {

ClassDef* describe() {
  return Class<SphericalVector>("SphericalVector", "norvane.elements",
                                "A range (km) with a right ascension and a declination (rad).")
      .init({"range", "right_ascension", "declination"},
            [](double range, double ra, double dec) { return SphericalVector{range, ra, dec}; })
      .getter("range", [](const SphericalVector& s) { return s.range; }, "Range (km).")
      .getter("right_ascension", [](const SphericalVector& s) { return s.right_ascension; },
              "Right ascension (rad).")
      .getter("declination", [](const SphericalVector& s) { return s.declination; }, "Declination (rad).")
      .method("to_cartesian", {}, [](const SphericalVector& s) { return s.to_cartesian(); },
              "The Cartesian vector of the same point.")
      .staticmethod("from_cartesian", {"vector"},
                    [](const CartesianVector& v) { return SphericalVector::from_cartesian(v); },
                    "The spherical form of a Cartesian vector; right ascension in [-pi, pi].")
      .repr([](const SphericalVector& s) {
        return fmt::format("SphericalVector(range={}, right_ascension={}, declination={})", format_display(s.range),
                           format_display(s.right_ascension), format_display(s.declination));
      })
      .build();
}

}  // namespace
}  // namespace nv::py

NV_PY_DEFINE_CLASS(nv::SphericalVector, "SphericalVector", nv::py::describe)
