#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

// Classes ModifiedJulianDate, TimeSpan, CalendarComponents.
bool fill_time_module(PyObject* m) {
  (void)m;
  return true;
}

}  // namespace nv::py
