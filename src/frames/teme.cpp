#include "frames/teme.hpp"

#include <cmath>

namespace nv::frames {

namespace {

constexpr double SIDEREAL_SECONDS_TO_RADIANS = 7.27220521664304e-5;  // 2π / 86 400


template <class Apply>
VectorBatch map_batch(std::span<const Vector3> positions, std::span<const Vector3> velocities,
                      Apply&& apply) {
  VectorBatch out;
  out.positions.resize(positions.size());
  const bool with_velocity = !velocities.empty();
  if (with_velocity) out.velocities.resize(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    apply(positions[i], with_velocity ? &velocities[i] : nullptr, out.positions[i],
          with_velocity ? &out.velocities[i] : nullptr);
  }
  return out;
}

}  // namespace

double gmst_1982(double mjd_ut1) {
  const double t = (mjd_ut1 + 2400000.5 - 2451545.0) / 36525.0;
  double seconds = ((3164400184.812866 * t + 67310.54841) + t * (0.093104 * t)) + t * (t * (-6.2e-6 * t));
  seconds = std::fmod(seconds, 86400.0);
  if (seconds < 0.0) seconds += 86400.0;
  double theta = std::fmod(seconds * SIDEREAL_SECONDS_TO_RADIANS, 2.0 * M_PI);
  if (theta < 0.0) theta += 2.0 * M_PI;
  return theta;
}

Matrix3 pef_to_itrf_matrix(double x_p, double y_p) {
  const double cx = std::cos(x_p), sx = std::sin(x_p);
  const double cy = std::cos(y_p), sy = std::sin(y_p);
  Matrix3 w;
  w << cx, sx * sy, sx * cy, 0.0, cy, -sy, -sx, cx * sy, cx * cy;
  return w;
}

Matrix3 teme_to_itrf_matrix(double theta, double x_p, double y_p) {
  const double cx = std::cos(x_p), sx = std::sin(x_p);
  const double cy = std::cos(y_p), sy = std::sin(y_p);
  const double ct = std::cos(theta), st = std::sin(theta);
  Matrix3 m;
  m << cx * ct - sx * sy * st, cx * st + sx * sy * ct, sx * cy,  //
      -cy * st, cy * ct, -sy,                                    //
      -sx * ct - cx * sy * st, cx * sy * ct - sx * st, cx * cy;
  return m;
}

StatePair teme_to_pef(const StatePair& pair, double mjd_ut1) {
  const Matrix3 rz = rotation_z(gmst_1982(mjd_ut1));
  const Eigen::Vector3d r = pair.position;
  StatePair out{rz * r, std::nullopt};
  if (pair.velocity) out.velocity = Vector3(rz * (*pair.velocity - earth_rate_cross(r)));
  return out;
}

StatePair pef_to_teme(const StatePair& pair, double mjd_ut1) {
  const Matrix3 rz_t = rotation_z(gmst_1982(mjd_ut1)).transpose();
  const Eigen::Vector3d r = rz_t * pair.position;
  StatePair out{r, std::nullopt};
  if (pair.velocity) out.velocity = Vector3(rz_t * *pair.velocity + earth_rate_cross(r));
  return out;
}

VectorBatch teme_to_pef_batch(std::span<const Vector3> positions, std::span<const Vector3> velocities,
                              double mjd_ut1) {
  const Matrix3 rz = rotation_z(gmst_1982(mjd_ut1));
  return map_batch(positions, velocities, [&](const Vector3& p, const Vector3* v, Vector3& op,
                                              Vector3* ov) {
    const Eigen::Vector3d r = p;
    op = rz * r;
    if (v) *ov = rz * (*v - earth_rate_cross(r));
  });
}

VectorBatch pef_to_teme_batch(std::span<const Vector3> positions, std::span<const Vector3> velocities,
                              double mjd_ut1) {
  const Matrix3 rz_t = rotation_z(gmst_1982(mjd_ut1)).transpose();
  return map_batch(positions, velocities, [&](const Vector3& p, const Vector3* v, Vector3& op,
                                              Vector3* ov) {
    const Eigen::Vector3d r = rz_t * p;
    op = r;
    if (v) *ov = rz_t * *v + earth_rate_cross(r);
  });
}

VectorBatch teme_to_itrf_batch(std::span<const Vector3> positions,
                               std::span<const Vector3> velocities, double mjd_ut1, double x_p, double y_p) {
  const Matrix3 m = teme_to_itrf_matrix(gmst_1982(mjd_ut1), x_p, y_p);
  return map_batch(positions, velocities, [&](const Vector3& p, const Vector3* v, Vector3& op,
                                              Vector3* ov) {
    const Eigen::Vector3d r = p;
    op = m * r;
    if (v) *ov = m * (*v - earth_rate_cross(r));
  });
}

VectorBatch itrf_to_teme_batch(std::span<const Vector3> positions,
                               std::span<const Vector3> velocities, double mjd_ut1, double x_p, double y_p) {
  const Matrix3 m_t = teme_to_itrf_matrix(gmst_1982(mjd_ut1), x_p, y_p).transpose();
  return map_batch(positions, velocities, [&](const Vector3& p, const Vector3* v, Vector3& op,
                                              Vector3* ov) {
    const Eigen::Vector3d r = m_t * p;
    op = r;
    if (v) *ov = m_t * *v + earth_rate_cross(r);
  });
}

}  // namespace nv::frames
