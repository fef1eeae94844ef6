/*
 * Fills the Python catalogs module with its single class, TLECatalog.
 */
#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

bool fill_catalogs_module(PyObject* m) { return add_classes(m, "catalogs", {"TLECatalog"}); }

}  // namespace nv::py
