/*
 * Fills the `norvane.schemas` submodule: the message classes go in by name, then the function
 * definitions one at a time, and the first step to fail stops the chain and makes the result
 * false.
 */
#include "bindings/assembly.hpp"
#include "bindings/core/module.hpp"
#include "bindings/schemas/functions.hpp"

namespace nv::py {

bool fill_schemas_module(PyObject* m) {
  // The OEM and OMM strings repeat the names in their NV_PY_CLASS blocks, so rename both together.
  return add_classes(m, "schemas",
                     {"NDMHeader", "OMM", "OMMMetadata", "OMMMeanElements", "OMMTLEParameters", "OEM", "OEMSegment",
                      "OEMMetadata", "OEMCovarianceRecord", "CDM", "CDMHeader", "CDMRelativeMetadata", "CDMObjectData",
                      "CDMODParameters", "CDMAdditionalParameters"}) &&
         add_function(m, velda_data_to_observations_def()) && add_function(m, get_velda_residuals_def()) &&
         add_function(m, qrl_postgres_df_to_observations_def()) &&
         add_function(m, qrl_postgres_elset_df_to_constellation_def()) && add_function(m, audit_velda_optical_def()) &&
         add_function(m, audit_velda_radar_def()) && add_function(m, audit_velda_doa_def()) &&
         add_function(m, audit_velda_sensors_def());
}

}  // namespace nv::py
