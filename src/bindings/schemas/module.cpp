#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

// Classes NDMHeader (position 10), OEM (100), OEMSegment (110), OEMMetadata (120),
// OEMCovarianceRecord (130), OMM, OMMMetadata, OMMMeanElements, OMMTLEParameters (200-230).
bool fill_schemas_module(PyObject* m) { return add_classes(m, "schemas"); }

}  // namespace nv::py
