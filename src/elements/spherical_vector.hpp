// A direction with a length: range r (km), right ascension α and declination δ (rad).
#pragma once

#include "frames/cartesian_vector.hpp"

namespace nv {

struct SphericalVector {
  double range = 0.0;
  double right_ascension = 0.0;
  double declination = 0.0;

  // x = (r·cos α)·cos δ, y = (r·sin α)·cos δ, z = r·sin δ
  CartesianVector to_cartesian() const;
  // α in [−π, π]; the zero vector gives (0, 0, 0).
  static SphericalVector from_cartesian(const CartesianVector& v);
};

}  // namespace nv
