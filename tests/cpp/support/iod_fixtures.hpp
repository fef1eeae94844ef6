// A two-body truth for the angles-only IOD tests: an orbit flown exactly with the
// universal-variable f and g, seen from a site turning with the Earth.
#pragma once

#include <cmath>

#include "estimation/iod/gauss.hpp"
#include "twobody/lambert.hpp"

namespace iod_fixtures {

// Produces noise-free angle samples whose true orbit is known, so that a solver's answer can be
// held against it. The truth is propagated from its start state to time t, the site position at t
// is subtracted, and the difference gives either the two angles or the range. Times are seconds
// after EPOCH, and lengths are in km.
inline constexpr double MU = 398600.4418;
inline const nv::ModifiedJulianDate EPOCH(60000, 0, nv::TimeSystem::TT);

struct Truth {
  nv::CartesianVector r0{6800.0, 1200.0, 300.0};
  nv::CartesianVector v0{-1.2, 5.9, 4.6};

  void state_at(double t, nv::CartesianVector& r, nv::CartesianVector& v) const {
    const double radius = r0.magnitude();
    // This is the inverse of the semi-major axis: the default state gives about 1.4534e-4 per km,
    // an axis near 6880 km.
    const double alpha = 2.0 / radius - v0.dot(v0) / MU;
    const double chi = *nv::solve_universal_kepler(t, radius, r0.dot(v0), alpha, std::sqrt(MU));
    const double psi = alpha * chi * chi;
    const auto [c2, c3] = nv::universal_c2_c3(psi);
    const double f = 1.0 - chi * chi / radius * c2;
    const double g = t - chi * chi * chi / std::sqrt(MU) * c3;
    r = f * r0 + g * v0;
    // The new radius is needed first, since fdot and gdot both divide by it.
    const double rn = r.magnitude();
    const double fdot = std::sqrt(MU) / (rn * radius) * chi * (psi * c3 - 1.0);
    const double gdot = 1.0 - chi * chi / rn * c2;
    v = fdot * r0 + gdot * v0;
  }
};

inline nv::CartesianVector site(double t) {
  // The angle starts at 0.3 rad and grows by about 0.2625 rad an hour, on a spherical Earth.
  const double theta = 0.3 + 7.2921159e-5 * t;
  const double lat = 0.6;
  return {6378.137 * std::cos(lat) * std::cos(theta), 6378.137 * std::cos(lat) * std::sin(theta),
          6378.137 * std::sin(lat)};
}

inline nv::IodAngleSample sample(const Truth& truth, double t) {
  nv::CartesianVector r, v;
  truth.state_at(t, r, v);
  const nv::CartesianVector R = site(t);
  const nv::CartesianVector d = r - R;
  const double rho = d.magnitude();
  return {std::atan2(d.y, d.x), std::asin(d.z / rho), R, EPOCH.add_span(nv::TimeSpan::from_seconds(t))};
}

inline double slant_range(const Truth& truth, double t) {
  nv::CartesianVector r, v;
  truth.state_at(t, r, v);
  return (r - site(t)).magnitude();
}

}  // namespace iod_fixtures
