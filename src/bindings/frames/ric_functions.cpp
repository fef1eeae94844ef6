// The RIC rotations of a reference state as module functions of `norvane.frames`.
#include "bindings/core/module.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/frames/frames.hpp"
#include "bindings/frames/vectors.hpp"
#include "frames/ric.hpp"

namespace nv::py {
namespace {

using frames_bind::matrix_to_python;

// form 3: R; 6: diag(R, R); -6: its transpose.
PyObject* ric_matrix(const CartesianState& state, int form) {
  auto r = nv::frames::ric_rotation_from_inertial(state.position, state.velocity);
  if (!r) return raise(PyExc_ValueError, r.error());
  if (form == 3) return matrix_to_python(*r);
  const nv::frames::Matrix6 t6 = nv::frames::ric_block_diagonal(*r);
  return matrix_to_python(form == 6 ? t6 : nv::frames::Matrix6(t6.transpose()));
}

}  // namespace

bool add_ric_functions(PyObject* m) {
  static PyMethodDef* defs[] = {
      function("ric_rotation_from_inertial", {"reference_state"},
               [](CartesianState state) { return ric_matrix(state, 3); },
               "Rotation from the reference state's inertial frame to its RIC axes (rows R, I, C). Raises "
               "ValueError without a velocity or for a degenerate position or angular momentum."),
      function("ric_rotation_from_inertial_6", {"reference_state"},
               [](CartesianState state) { return ric_matrix(state, 6); },
               "6x6 block-diagonal rotation diag(R, R) from inertial position-velocity to RIC."),
      function("ric_rotation_to_inertial_6", {"reference_state"},
               [](CartesianState state) { return ric_matrix(state, -6); },
               "6x6 block-diagonal rotation diag(Rᵀ, Rᵀ) from RIC position-velocity to inertial."),
  };
  for (PyMethodDef* def : defs) {
    if (!add_function(m, def)) return false;
  }
  return true;
}

}  // namespace nv::py
