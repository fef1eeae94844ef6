// Three components x, y, z: a position (km), velocity (km/s), acceleration (km/s²) or a
// direction. Nothing is validated: NaN and infinite components are carried as they are.
#pragma once

#include <cmath>
#include <string>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

#include "json/reader.hpp"

namespace nv {

struct CartesianVector {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;

  static CartesianVector from_eigen(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }
  Eigen::Vector3d to_eigen() const { return {x, y, z}; }

  // (x₁·x₂ + y₁·y₂) + z₁·z₂
  double dot(const CartesianVector& o) const { return (x * o.x + y * o.y) + z * o.z; }
  // √((x·x + y·y) + z·z)
  double magnitude() const { return std::sqrt((x * x + y * y) + z * z); }
  CartesianVector cross(const CartesianVector& o) const {
    return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x};
  }

  friend CartesianVector operator+(const CartesianVector& a, const CartesianVector& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
  }
  friend CartesianVector operator-(const CartesianVector& a, const CartesianVector& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
  }
  friend CartesianVector operator-(const CartesianVector& a) { return {-a.x, -a.y, -a.z}; }
  friend CartesianVector operator*(double s, const CartesianVector& a) { return {s * a.x, s * a.y, s * a.z}; }
  // Component-wise, bit for bit (NaN components make vectors unequal).
  friend bool operator==(const CartesianVector&, const CartesianVector&) = default;

  // "CartesianVector { inner: [1.0, 2.0, 3.0] }", floats in their debug form.
  std::string debug_string() const;

  // {"inner":[x,y,z]}
  void write_json(std::string& out) const;
  static json::Result<CartesianVector> read_json(json::Reader& reader);
  static json::Result<CartesianVector> read_value(const nlohmann::json& value);
};

// Angle in [0, π] between two vectors; the cosine is clamped so parallel vectors give 0, not
// NaN. A zero vector gives NaN.
double angle_between_vectors(const CartesianVector& a, const CartesianVector& b);

// Whether a body at `position` (km from the Earth's centre) lies in the Earth's cylindrical
// shadow cast by the Sun at `sun_position` (same frame): on the anti-Sun side and strictly
// closer than the WGS-84 equatorial radius to the shadow axis. No penumbra, no flattening. A
// zero or non-finite Sun position, or a NaN body position, gives false.
bool in_earth_shadow(const CartesianVector& position, const CartesianVector& sun_position);

}  // namespace nv
