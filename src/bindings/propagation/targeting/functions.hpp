// The module function records of maneuver targeting in `norvane.propagation` (created once).
#pragma once

#include "bindings/core/python.hpp"

namespace nv::py {

PyMethodDef* next_relative_tangent_epoch_def();
PyMethodDef* next_relative_node_epoch_def();
PyMethodDef* hill_velocity_from_ric_def();
PyMethodDef* ric_velocity_from_hill_def();

}  // namespace nv::py
