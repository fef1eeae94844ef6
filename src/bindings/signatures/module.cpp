/*
 * Fills the `signatures` module with its one class, `AttitudeCharacterization`.
 */
#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

bool fill_signatures_module(PyObject* m) { return add_classes(m, "signatures", {"AttitudeCharacterization"}); }

}  // namespace nv::py
