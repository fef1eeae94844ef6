#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

bool fill_schemas_module(PyObject* m) {
  return add_classes(m, "schemas",
                     {"NDMHeader", "OMM", "OMMMetadata", "OMMMeanElements", "OMMTLEParameters", "OEM", "OEMSegment",
                      "OEMMetadata", "OEMCovarianceRecord", "CDM", "CDMHeader", "CDMRelativeMetadata", "CDMObjectData",
                      "CDMODParameters", "CDMAdditionalParameters"});
}

}  // namespace nv::py
