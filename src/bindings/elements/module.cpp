#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/elements/tle.hpp"

namespace nv::py {

// The element classes in their fixed order (positions 10 to 80, Ephemeris at 30 after the
// vectors), the element-set classes (from 100) and conversions, then the waypoint tolerance
// constants.
bool fill_elements_module(PyObject* m) {
  return add_classes(m, "elements") && add_mean_motion_functions(m) &&
         add_float_constant(m, "DEFAULT_WAYPOINT_POSITION_TOLERANCE", 0.05) &&
         add_float_constant(m, "DEFAULT_WAYPOINT_VELOCITY_TOLERANCE", 5e-05);
}

}  // namespace nv::py
