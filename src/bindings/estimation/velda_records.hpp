// The four external-record constructors of `Observation`: each reads its dictionary into the
// native record, key by key in the record's order (the first missing required key is the
// KeyError), then converts the record with the interpreter lock released.
#pragma once

#include "bindings/core/python.hpp"

namespace nv::py {

// A new Observation, or nullptr with the Python error set.
PyObject* observation_from_velda_optical(PyObject* payload);
PyObject* observation_from_velda_radar(PyObject* payload);
PyObject* observation_from_velda_doa(PyObject* payload);
PyObject* observation_from_velda_rf(PyObject* payload);

}  // namespace nv::py
