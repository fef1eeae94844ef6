// The non-singular equinoctial set: af = e·cos(Ω+ω), ag = e·sin(Ω+ω), chi = tan(i/2)·sin Ω,
// psi = tan(i/2)·cos Ω, L = Ω + ω + M. chi and psi diverge as i → π, so retrograde equatorial
// orbits have no representation.
#pragma once

#include "elements/keplerian.hpp"

namespace nv {

struct EquinoctialElements {
  double semi_major_axis = 0.0;  // km
  double af = 0.0;
  double ag = 0.0;
  double chi = 0.0;
  double psi = 0.0;
  double mean_longitude = 0.0;  // rad

  static EquinoctialElements from_keplerian(const KeplerianElements& k);
  // Ω, ω, M wrapped into [0, 2π); for e = 0 or i = 0 only the sums of the angles survive.
  KeplerianElements to_keplerian() const;
};

// Revolutions per day of a semi-major axis: √(μ/(a·(a·a)))·86400/(2π).
double mean_motion_rev_per_day(double semi_major_axis, double mu);
// 2π·√(a·(a·a)/μ).
double orbital_period(double semi_major_axis, double mu);

}  // namespace nv
