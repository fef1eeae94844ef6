#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/elements/tle.hpp"

namespace nv::py {

// The element classes in their fixed order (Ephemeris, placed at 20, after the vectors), the
// element-set classes (placed from 100) and conversions, then the waypoint tolerance constants.
bool fill_elements_module(PyObject* m) {
  return add_class<CartesianState>(m) && add_class<CartesianVector>(m) && add_classes(m, "elements", 1, 99) &&
         add_class<EquinoctialElements>(m) && add_class<EquinoctialState>(m) &&
         add_class<KeplerianElements>(m) && add_class<KeplerianState>(m) &&
         add_class<SphericalVector>(m) && add_classes(m, "elements", 100, 999) && add_mean_motion_functions(m) &&
         add_float_constant(m, "DEFAULT_WAYPOINT_POSITION_TOLERANCE", 0.05) &&
         add_float_constant(m, "DEFAULT_WAYPOINT_VELOCITY_TOLERANCE", 5e-05);
}

}  // namespace nv::py
