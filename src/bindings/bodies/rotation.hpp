// The rotation argument of the force functions, turned the way the native code takes it.
#pragma once

#include <Eigen/Core>

namespace nv::py {

// Python callers give the matrix that maps inertial vectors to the Earth-fixed frame; the
// gravity recursion and the tide model take the one that maps Earth-fixed vectors into the
// inertial frame, its transpose.
inline Eigen::Matrix3d body_fixed_to_inertial(const Eigen::Matrix3d& inertial_to_body_fixed) {
  return inertial_to_body_fixed.transpose();
}

}  // namespace nv::py
