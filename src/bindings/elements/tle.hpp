// Module functions of the element-set conversions.
#pragma once

#include "bindings/core/python.hpp"

namespace nv::py {

// mean_motion_from_semi_major_axis, semi_major_axis_from_mean_motion, kozai_to_brouwer,
// brouwer_to_kozai (norvane.elements).
bool add_mean_motion_functions(PyObject* m);
// b_star_to_drag_coefficient, drag_coefficient_to_b_star (norvane.propagation).
bool add_drag_term_functions(PyObject* m);

}  // namespace nv::py
