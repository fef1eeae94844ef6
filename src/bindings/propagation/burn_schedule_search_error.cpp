/*
 * Creates the Python exception class for a failed burn schedule search on first use and hands the
 * same cached type to later callers.
 */
#include "bindings/propagation/burn_schedule_search_error.hpp"

#include "bindings/core/errors.hpp"

namespace nv::py {

PyObject* burn_schedule_search_error_type() {
  static OnceObject cell;
  PyObject* type = cell.get([] {
    return PyErr_NewExceptionWithDoc(
        "_norvane.BurnScheduleSearchError",
        "Raised when `BurnScheduleSearch.solve` finds nothing both reachable and feasible.\n\n"
        "Carries a ``rejections`` attribute holding every `BurnScheduleRejection` the search turned down, "
        "in the order tried. That list is the point: a failed search still hands back the diagnosis, so "
        "the caller can see whether to widen the arrival window, raise a limit, or allow more burns.",
        PyExc_RuntimeError, nullptr);
  });
  if (type == nullptr) {
    // Drops the original creation error so that the panic replaces it; the null type is still
    // returned, so callers must check.
    PyErr_Clear();
    raise_panic("Failed to initialize new exception type.");
  }
  return type;
}

}  // namespace nv::py
