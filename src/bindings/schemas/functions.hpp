// The module functions of `norvane.schemas` over the external observation service's records
// and tables, one definition each, registered by the submodule's builder in their order.
#pragma once

#include "bindings/core/python.hpp"

namespace nv::py {

PyMethodDef* velda_data_to_observations_def();
PyMethodDef* get_velda_residuals_def();
PyMethodDef* qrl_postgres_df_to_observations_def();
PyMethodDef* qrl_postgres_elset_df_to_constellation_def();
PyMethodDef* audit_velda_doa_def();
PyMethodDef* audit_velda_radar_def();
PyMethodDef* audit_velda_optical_def();
PyMethodDef* audit_velda_sensors_def();

}  // namespace nv::py
