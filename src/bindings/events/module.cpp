#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"

namespace nv::py {

bool fill_events_module(PyObject* m) {
  return add_classes(m, "events",
                     {"CoverageGrid", "FieldOfViewCandidate", "FieldOfViewReport", "HorizonAccess",
                      "HorizonAccessReport", "SensorAccess", "SensorAccessReport", "SensorPlacementReport"});
}

}  // namespace nv::py
