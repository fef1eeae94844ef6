// The builders of the fourteen submodules, called in this order by build_submodules. Each lives
// in the folder of its submodule; adding a class is one add_class line in that builder.
#pragma once

#include "bindings/core/python.hpp"

namespace nv::py {

bool build_submodules(PyObject* root);

bool fill_constants_module(PyObject* module);
bool fill_data_module(PyObject* module);
bool fill_bodies_module(PyObject* module);
bool fill_catalogs_module(PyObject* module);
bool fill_enums_module(PyObject* module);
bool fill_estimation_module(PyObject* module);
bool fill_events_module(PyObject* module);
bool fill_time_module(PyObject* module);
bool fill_elements_module(PyObject* module);
bool fill_frames_module(PyObject* module);
bool fill_math_module(PyObject* module);
bool fill_propagation_module(PyObject* module);
bool fill_schemas_module(PyObject* module);
bool fill_signatures_module(PyObject* module);

bool add_root_functions(PyObject* root);

// The `atexit` hook; not in any namespace.
PyMethodDef* mark_interpreter_finalizing_def();

}  // namespace nv::py
