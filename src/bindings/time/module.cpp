/*
 * Registers the three time classes on the Python module passed in.
 */
#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

bool fill_time_module(PyObject* m) {
  return add_classes(m, "time", {"ModifiedJulianDate", "TimeSpan", "CalendarComponents"});
}

}  // namespace nv::py
