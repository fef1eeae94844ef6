// The RIC rotations of a reference state as module functions of `norvane.frames`.
#include "bindings/core/eigen.hpp"
#include "bindings/core/module.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/frames/frames.hpp"
#include "frames/ric.hpp"

namespace nv::py {
namespace {

using nv::frames::Matrix6;

// The rotation R of the state's RIC axes, or the reason they are undefined (ValueError).
auto ric_of(const CartesianState& state) {
  // All three functions below get their axes here, so they fail for the same states. For position
  // (7000, 0, 0) and velocity (0, 7.5, 0) the radial axis is x, the cross-track axis along
  // position × velocity is z, and the in-track axis completing the set is y, so R is the identity.
  return nv::frames::ric_rotation_from_inertial(state.position, state.velocity);
}

// diag(R, R), or its transpose.
std::expected<Matrix6, Error> ric_6(const CartesianState& state, bool transposed) {
  auto r = ric_of(state);
  // Without valid axes there is no block matrix to build, so the reason is passed on unchanged.
  if (!r) return std::unexpected(std::move(r.error()));
  // Position and velocity are turned by the same R, with zero blocks off the diagonal. The
  // velocity part is thus the inertial velocity expressed along the RIC axes, without a term for
  // the turning of the axes themselves.
  const Matrix6 t6 = nv::frames::ric_block_diagonal(*r);
  // R is orthogonal, so the transpose of the block matrix is its inverse and leads back to the
  // inertial frame.
  return transposed ? Matrix6(t6.transpose()) : t6;
}

}  // namespace

// Called as the last step of add_frames_functions, whose result it decides.
bool add_ric_functions(PyObject* m) {
  // Static for the same reason as the table of the matrix functions: the definitions must live as
  // long as the Python functions.
  static PyMethodDef* defs[] = {
      function(
          "ric_rotation_from_inertial", {"reference_state"}, [](const CartesianState& state) { return ric_of(state); },
          R"(Rotation from the reference state's inertial frame to its RIC axes (rows R, I, C).

Args:
    reference_state (CartesianState): The state whose axes are built.

Returns:
    tuple[tuple[float, float, float], ...]: The matrix as three row tuples.

Raises:
    ValueError: without a velocity or for a degenerate position or angular momentum.)"),
      function(
          "ric_rotation_from_inertial_6", {"reference_state"},
          [](const CartesianState& state) { return ric_6(state, false); },
          R"(6x6 block-diagonal rotation diag(R, R) from inertial position-velocity to RIC.

Args:
    reference_state (CartesianState): The state whose axes are built.

Returns:
    tuple[tuple[float, ...], ...]: The matrix as six row tuples of six.

Raises:
    ValueError: without a velocity or for a degenerate position or angular momentum.)"),
      function(
          "ric_rotation_to_inertial_6", {"reference_state"},
          [](const CartesianState& state) { return ric_6(state, true); },
          R"(6x6 block-diagonal rotation diag(Rᵀ, Rᵀ) from RIC position-velocity to inertial.

Args:
    reference_state (CartesianState): The state whose axes are built.

Returns:
    tuple[tuple[float, ...], ...]: The matrix as six row tuples of six.

Raises:
    ValueError: without a velocity or for a degenerate position or angular momentum.)"),
  };
  for (PyMethodDef* def : defs) {
    // Returns at the first failure, so later entries are not attempted.
    if (!add_function(m, def)) return false;
  }
  return true;
}

}  // namespace nv::py
