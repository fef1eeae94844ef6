#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

// Classes ModifiedJulianDate, TimeSpan, CalendarComponents (their positions 1 to 3).
bool fill_time_module(PyObject* m) { return add_classes(m, "time"); }

}  // namespace nv::py
