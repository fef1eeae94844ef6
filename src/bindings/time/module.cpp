#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"
#include "bindings/time/classes.hpp"

namespace nv::py {

// Classes ModifiedJulianDate, TimeSpan, CalendarComponents.
bool fill_time_module(PyObject* m) {
  return add_class<ModifiedJulianDate>(m) && add_class<TimeSpan>(m) && add_class<CalendarComponents>(m);
}

}  // namespace nv::py
