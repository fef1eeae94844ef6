/*
 * Turns a reference position and velocity into an orthonormal axis matrix, and repeats a 3x3
 * matrix along the diagonal of a 6x6 one. Degenerate geometry is turned away by magnitude checks
 * ahead of the divisions that need them, and the messages print the offending magnitude in a
 * compact exponent form. No state is kept between calls.
 */
#include "frames/ric.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace nv::frames {

namespace {

// Mantissa with three decimals, "e", exponent without plus sign or leading zeros: 2.500e-13,
// 0.000e0.
std::string exponent_text(double value) {
  std::string text = fmt::format("{:.3e}", value);
  const auto e = text.find('e');
  if (e == std::string::npos) return text;  // inf, nan
  // atoi reads the sign and drops leading zeros, so 1.234e-05 becomes 1.234e-5 and 0.000e+00
  // becomes 0.000e0.
  const int exponent = std::atoi(text.c_str() + e + 1);
  return text.substr(0, e + 1) + std::to_string(exponent);
}

}  // namespace

std::expected<Eigen::Matrix3d, Error> ric_rotation_from_inertial(const CartesianVector& position,
                                                                 const std::optional<CartesianVector>& velocity) {
  if (!velocity)
    return std::unexpected(Error::invalid_argument("reference state must carry a velocity to define RIC axes"));
  const CartesianVector& r = position;
  const CartesianVector& v = *velocity;
  const double rmag = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z);
  if (rmag < 1e-12) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("reference state position magnitude {} km is below singularity tolerance", exponent_text(rmag))));
  }
  const CartesianVector h = r.cross(v);
  const double hmag = std::sqrt(h.z * h.z + (h.x * h.x + h.y * h.y));
  // A zero velocity also ends here: r = (7000, 0, 0) with v = 0 gives h = 0.
  if (hmag < 1e-12) {
    return std::unexpected(Error::invalid_argument(fmt::format(
        "reference state angular momentum magnitude {} km²/s is below singularity tolerance (r and v are nearly "
        "parallel)",
        exponent_text(hmag))));
  }
  const CartesianVector radial{r.x / rmag, r.y / rmag, r.z / rmag};
  const CartesianVector cross{h.x / hmag, h.y / hmag, h.z / hmag};
  // Both factors are perpendicular unit vectors, so no normalisation is needed. With r along x and
  // v along y, z × x gives y.
  const CartesianVector in_track = cross.cross(radial);
  Eigen::Matrix3d m;
  m << radial.x, radial.y, radial.z, in_track.x, in_track.y, in_track.z, cross.x, cross.y, cross.z;
  return m;
}

Matrix6 ric_block_diagonal(const Eigen::Matrix3d& rotation) {
  Matrix6 t = Matrix6::Zero();
  t.topLeftCorner<3, 3>() = rotation;
  t.bottomRightCorner<3, 3>() = rotation;
  return t;
}

}  // namespace nv::frames
