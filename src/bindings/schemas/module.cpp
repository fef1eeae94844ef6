#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

// The CCSDS classes, then the ingestion and audit functions.
bool fill_schemas_module(PyObject* m) {
  (void)m;
  return true;
}

}  // namespace nv::py
