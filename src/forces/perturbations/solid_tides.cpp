/*
 * Turns the pull of the Sun and the Moon on an elastic Earth into five degree-2 coefficient
 * changes, then into an acceleration on a satellite. The first function sums both bodies'
 * contributions into one TideDeltas; the second takes the gradient of the potential those deltas
 * describe. Both use direction_of and the same normalised P20, P21 and P22, so the deltas fit only
 * formulas with that normalisation. The first takes inertial positions and rotates them itself,
 * while the second expects a position that is already body-fixed.
 */
#include "forces/perturbations/solid_tides.hpp"

#include <algorithm>
#include <cmath>

namespace nv::bodies {
namespace {

// Nominal Love numbers k_2m divided by 2n + 1 = 5.
constexpr double K20_OVER_5 = 0.06038;
constexpr double K21_OVER_5 = 0.05966;
constexpr double K22_OVER_5 = 0.06020599913279624;

// Normalisation factors of P20, P21, P22 and of dP20/dphi: sqrt(5)/2, sqrt(15), sqrt(15)/2, sqrt(45).
constexpr double N20 = 1.118033988749895;
constexpr double N21 = 3.872983346207417;
constexpr double N22 = 1.9364916731037085;
constexpr double N20_DERIVATIVE = 6.708203932499369;

// Latitude and longitude terms of a direction, with the longitude of a point on the polar axis
// taken as 0.
struct Direction {
  double sin_phi;
  double cos_phi;
  double cos_lambda = 1.0;
  double sin_lambda = 0.0;
};

// Needs r to be the non-zero norm of p; both callers return early on zero. For p = (3, 0, 4) and r
// = 5 it gives sin_phi 0.8, cos_phi 0.6, cos_lambda 1 and sin_lambda 0.
Direction direction_of(const Eigen::Vector3d& p, double r) {
  Direction out{};
  out.sin_phi = p.z() / r;
  // Rounding can push sin_phi slightly past 1 near the axis; the clamp keeps the root from
  // becoming NaN.
  out.cos_phi = std::sqrt(std::max(1.0 - out.sin_phi * out.sin_phi, 0.0));
  const double rho2 = p.x() * p.x() + p.y() * p.y();
  if (rho2 > 0.0) {
    const double rho = std::sqrt(rho2);
    out.cos_lambda = p.x() / rho;
    out.sin_lambda = p.y() / rho;
  }
  return out;
}

}  // namespace

TideDeltas solid_tide_coefficient_corrections(const Eigen::Vector3d& sun_position, const Eigen::Vector3d& moon_position,
                                              const Eigen::Matrix3d& rotation, double earth_radius, double earth_mu,
                                              double sun_mu, double moon_mu) {
  TideDeltas deltas;
  const auto add = [&](const Eigen::Vector3d& position, double mu) {
    const Eigen::Vector3d b = rotation.transpose() * position;
    const double r = b.norm();
    if (r == 0.0) return;
    const Direction dir = direction_of(b, r);
    const double ratio = earth_radius / r;
    // The tide scales with the mass ratio and the cube of the distance ratio, so a body twice as
    // far away raises one eighth of it.
    const double f = (mu / earth_mu) * (ratio * ratio * ratio);
    const double p20 = N20 * (3.0 * dir.sin_phi * dir.sin_phi - 1.0);
    const double p21 = N21 * dir.sin_phi * dir.cos_phi;
    const double p22 = N22 * dir.cos_phi * dir.cos_phi;
    const double cos_2lambda = dir.cos_lambda * dir.cos_lambda - dir.sin_lambda * dir.sin_lambda;
    const double sin_2lambda = 2.0 * dir.sin_lambda * dir.cos_lambda;
    deltas.dc20 += K20_OVER_5 * f * p20;
    deltas.dc21 += K21_OVER_5 * f * p21 * dir.cos_lambda;
    deltas.ds21 += K21_OVER_5 * f * p21 * dir.sin_lambda;
    deltas.dc22 += K22_OVER_5 * f * p22 * cos_2lambda;
    deltas.ds22 += K22_OVER_5 * f * p22 * sin_2lambda;
  };
  add(sun_position, sun_mu);
  add(moon_position, moon_mu);
  return deltas;
}

Eigen::Vector3d tide_correction_acceleration(const Eigen::Vector3d& p, const Eigen::Matrix3d& rotation,
                                             const TideDeltas& c, double earth_radius, double earth_mu) {
  const double r = p.norm();
  if (r == 0.0) return Eigen::Vector3d::Zero();
  const Direction dir = direction_of(p, r);
  const double sin_phi = dir.sin_phi;
  const double cos_phi = dir.cos_phi;
  const double cos_2lambda = dir.cos_lambda * dir.cos_lambda - dir.sin_lambda * dir.sin_lambda;
  const double sin_2lambda = 2.0 * dir.sin_lambda * dir.cos_lambda;

  const double t0 = c.dc20;
  const double t1 = c.dc21 * dir.cos_lambda + c.ds21 * dir.sin_lambda;
  const double t2 = c.dc22 * cos_2lambda + c.ds22 * sin_2lambda;
  // Longitude derivatives of t1 and t2; t0 has none because the zonal term does not depend on
  // longitude.
  const double dt1 = c.ds21 * dir.cos_lambda - c.dc21 * dir.sin_lambda;
  const double dt2 = 2.0 * (c.ds22 * cos_2lambda - c.dc22 * sin_2lambda);

  const double p20 = N20 * (3.0 * sin_phi * sin_phi - 1.0);
  const double p21 = N21 * sin_phi * cos_phi;
  const double p22 = N22 * cos_phi * cos_phi;
  const double dp20 = N20_DERIVATIVE * sin_phi * cos_phi;
  const double dp21 = N21 * (cos_phi * cos_phi - sin_phi * sin_phi);
  // The derivative of N22 cos^2 is -2 N22 sin cos, and 2 N22 equals N21.
  const double dp22 = -N21 * sin_phi * cos_phi;

  const double k = earth_mu * earth_radius * earth_radius / (r * r * r);
  // The potential falls as 1/r^3, so its radial derivative is -3/r times the potential itself.
  const double du_dr = -3.0 * k * (p20 * t0 + p21 * t1 + p22 * t2) / r;
  const double du_dphi = k * (dp20 * t0 + dp21 * t1 + dp22 * t2);
  const double du_dlambda = k * (p21 * dt1 + p22 * dt2);

  Eigen::Vector3d a = du_dr * (p / r);
  const double rho = std::sqrt(p.x() * p.x() + p.y() * p.y());
  // Both horizontal terms divide by rho. The first runs along the unit north vector, the second
  // along east.
  if (rho > 0.0) {
    a += (du_dphi / r) * Eigen::Vector3d(-p.z() * p.x() / (r * rho), -p.z() * p.y() / (r * rho), rho / r);
    a += (du_dlambda / (rho * rho)) * Eigen::Vector3d(-p.y(), p.x(), 0.0);
  }
  return rotation * a;
}

}  // namespace nv::bodies
