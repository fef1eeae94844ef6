/*
 * Assembles the Python extension's module tree under one root object as a single short-circuit
 * chain: the submodules come first, then the root functions, then a check on the classes.
 */
#include "bindings/assembly.hpp"

#include "bindings/core/module.hpp"

namespace nv::py {

bool build_submodules(PyObject* root) {
  // The first false result skips everything after it and becomes the return value; nothing here
  // undoes the steps that had already succeeded. The class check stays last because a builder
  // placed after it would run unchecked.
  return build_submodule(root, "constants", &fill_constants_module) &&
         build_submodule(root, "data", &fill_data_module) && build_submodule(root, "bodies", &fill_bodies_module) &&
         build_submodule(root, "catalogs", &fill_catalogs_module) &&
         build_submodule(root, "enums", &fill_enums_module) &&
         build_submodule(root, "estimation", &fill_estimation_module) &&
         build_submodule(root, "events", &fill_events_module) && build_submodule(root, "time", &fill_time_module) &&
         build_submodule(root, "elements", &fill_elements_module) &&
         build_submodule(root, "frames", &fill_frames_module) && build_submodule(root, "math", &fill_math_module) &&
         build_submodule(root, "propagation", &fill_propagation_module) &&
         build_submodule(root, "schemas", &fill_schemas_module) &&
         build_submodule(root, "signatures", &fill_signatures_module) && add_root_functions(root) &&
         check_every_class_added();
}

}  // namespace nv::py
