/*
 * Converts between an inertial position and velocity and the classical elements of an elliptic
 * orbit, for a μ supplied by the caller. The forward direction builds the angular momentum,
 * eccentricity and node vectors and takes the angles between them; the reverse solves Kepler's
 * equation, places the body in the orbit plane and rotates it into the frame. Lengths, speeds and
 * μ must share one set of units.
 */
#include "elements/keplerian.hpp"

#include <algorithm>
#include <cmath>

#include "math/kepler.hpp"

namespace nv {

double wrap_two_pi(double angle) {
  // fmod keeps the sign of its argument, so −0.5 stays −0.5 and needs the added turn to become
  // about 5.783.
  double w = std::fmod(angle, TWO_PI);
  if (w < 0.0) w += TWO_PI;
  return w;
}

std::expected<KeplerianElements, Error> KeplerianElements::from_position_velocity(const CartesianVector& r,
                                                                                  const CartesianVector& v, double mu) {
  const double r2 = r.dot(r);
  if (r2 == 0.0) return std::unexpected(Error::invalid_argument("position magnitude must be positive"));
  const double rmag = std::sqrt(r2);
  const CartesianVector h = r.cross(v);
  const double h2 = h.dot(h);
  if (h2 == 0.0) return std::unexpected(Error::invalid_argument("angular momentum magnitude must be positive"));
  const double hmag = std::sqrt(h2);
  const double energy = v.dot(v) / 2.0 - mu / rmag;
  if (energy >= 0.0) return std::unexpected(Error::invalid_argument("non-elliptic state is unsupported"));

  KeplerianElements el;
  // With μ = 1, r = (1, 0, 0) and v = (0, 1.2, 0), the energy is 0.72 − 1 = −0.28 and a = 1 / 0.56
  // ≈ 1.786; the eccentricity below comes to 1.44 − 1 = 0.44.
  el.semi_major_axis = -mu / (2.0 * energy);
  const CartesianVector vxh = v.cross(h);
  const CartesianVector e_vec{vxh.x / mu - r.x / rmag, vxh.y / mu - r.y / rmag, vxh.z / mu - r.z / rmag};
  const double e = e_vec.magnitude();
  el.eccentricity = e;
  el.inclination = std::acos(std::clamp(h.z / hmag, -1.0, 1.0));
  // Points to the ascending node, being the z axis crossed with h. It vanishes for an equatorial
  // orbit, and e_vec for a circular one, so the branches below need another reference direction in
  // those cases.
  const CartesianVector n{-h.y, h.x, 0.0};
  const bool circular = !(e > 1e-12);
  const bool equatorial = n.magnitude() <= 1e-14;

  auto true_and_mean = [&]() {
    // Both atan2 arguments carry the same positive factor |h||e||r|, which cancels, so no vector
    // has to be normalised.
    const double nu = wrap_two_pi(std::atan2(h.dot(e_vec.cross(r)), hmag * e_vec.dot(r)));
    // The half-angle form keeps the quadrant. For e = 0.6 and ν = π/2 it gives E ≈ 0.927, and then
    // M ≈ 0.927 − 0.6·0.8 = 0.447.
    const double ea =
        2.0 * std::atan2(std::sqrt(1.0 - e) * std::sin(nu / 2.0), std::sqrt(1.0 + e) * std::cos(nu / 2.0));
    return wrap_two_pi(ea - e * std::sin(ea));
  };

  if (!equatorial) {
    el.ascending_node = wrap_two_pi(std::atan2(n.y, n.x));
    if (!circular) {
      el.argument_of_periapsis = wrap_two_pi(std::atan2(h.dot(n.cross(e_vec)), hmag * n.dot(e_vec)));
      el.mean_anomaly = true_and_mean();
    } else {
      el.argument_of_periapsis = 0.0;
      // Without a periapsis the angle is counted from the node; on a circle true and mean anomaly
      // are equal, so it can be stored as M.
      el.mean_anomaly = wrap_two_pi(std::atan2(h.dot(n.cross(r)), hmag * n.dot(r)));
    }
  } else {
    el.ascending_node = 0.0;
    if (!circular) {
      el.argument_of_periapsis = wrap_two_pi(std::atan2(e_vec.y, e_vec.x));
      el.mean_anomaly = true_and_mean();
    } else {
      el.argument_of_periapsis = 0.0;
      // With neither node nor periapsis, the angle is counted from the x axis.
      el.mean_anomaly = wrap_two_pi(std::atan2(r.y, r.x));
    }
  }
  return el;
}

std::expected<PositionVelocity, Error> KeplerianElements::to_position_velocity(double mu) const {
  const double a = semi_major_axis;
  const double e = eccentricity;
  if (a <= 0.0) return std::unexpected(Error::invalid_argument("semi-major axis must be positive"));
  // Written as a negated range so that a NaN eccentricity is refused too.
  if (!(e >= 0.0 && e < 1.0)) return std::unexpected(Error::invalid_argument("eccentricity must be in [0,1)"));

  // Kepler's equation by Halley steps from E = M (not reduced).
  const double ea = solve_kepler_elliptic(e, mean_anomaly).eccentric_anomaly;

  const double cos_e = std::cos(ea);
  const double sin_e = std::sin(ea);
  const double root = std::sqrt(1.0 - e * e);
  const double xp = a * (cos_e - e);
  const double yp = a * root * sin_e;
  // The divisor is the current radius a(1 − e cos E). At E = 0 with μ = 1, a ≈ 1.786 and e = 0.44
  // the radius is 1, k ≈ 1.336 and vyp ≈ 1.2.
  const double k = std::sqrt(mu * a) / (a * (1.0 - e * cos_e));
  const double vxp = -k * sin_e;
  const double vyp = k * root * cos_e;

  const double cw = std::cos(argument_of_periapsis), sw = std::sin(argument_of_periapsis);
  const double co = std::cos(ascending_node), so = std::sin(ascending_node);
  const double ci = std::cos(inclination), si = std::sin(inclination);
  // p is the unit vector towards periapsis and q the one 90° ahead in the direction of motion,
  // both in frame axes.
  const CartesianVector p{cw * co - sw * so * ci, cw * so + co * sw * ci, sw * si};
  const CartesianVector q{-co * sw - cw * so * ci, cw * co * ci - sw * so, cw * si};
  return PositionVelocity{xp * p + yp * q, vxp * p + vyp * q};
}

std::expected<double, Error> keplerian_period(const CartesianVector& r, const CartesianVector& v, double mu) {
  const double energy = v.dot(v) / 2.0 - mu / r.magnitude();
  if (energy >= 0.0) return std::unexpected(Error::invalid_argument("non-elliptic orbit"));
  // The period depends on energy alone, so no angular momentum or eccentricity is computed.
  const double a = -mu / (2.0 * energy);
  return TWO_PI * std::sqrt(a * a * a / mu);
}

}  // namespace nv
