// The module function records of relative motion in `norvane.propagation` (created once).
#pragma once

#include "bindings/core/python.hpp"

namespace nv::py {

// Declares accessors that each return a pointer to one function record, so the code that assembles
// the module needs no view of the lambdas or docstrings behind them; a new module function needs a
// declaration here beside its definition.
PyMethodDef* evaluate_rpo_margin_def();
PyMethodDef* find_condition_windows_def();
PyMethodDef* find_v_bar_crossings_def();
PyMethodDef* find_r_bar_crossings_def();
PyMethodDef* requires_v_bar_crossing_permission_def();
PyMethodDef* requires_r_bar_crossing_permission_def();
PyMethodDef* reachable_families_def();
PyMethodDef* judge_insertion_def();
PyMethodDef* find_visits_def();
PyMethodDef* covers_naturally_def();
PyMethodDef* tour_delta_v_def();
PyMethodDef* plan_hop_order_def();
PyMethodDef* default_hop_duration_def();
PyMethodDef* dwell_coast_def();
PyMethodDef* sweep_lambert_legs_def();
PyMethodDef* reaim_leg_def();

}  // namespace nv::py
