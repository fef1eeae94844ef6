// The deep-space resonance integrator shared by the single step and the batch kernel: the
// rates of the synchronous and half-day terms and the fixed-step walk from the epoch. It is a
// template over the record so that the batch, which holds the coefficients as arrays, runs the
// same operations in the same order as the single step.
#pragma once

#include <cmath>
#include <limits>

#include "propagation/sgp4/sgp4_step.hpp"

namespace nv::sgp4 {

// Earth rotation rate in radians per minute, which also turns the resonance phase.
inline constexpr double RESONANCE_RPTIM = 4.37526908801129966e-3;

struct ResonanceRates {
  double xldot, xndt, xnddt;
};

// Integrator point: reached offset (minutes), mean longitude, mean motion.
struct ResonancePoint {
  double atime, xli, xni;
};

// The rates at an integrator point (a pure function of it), kept between calls: at grid steps
// shorter than the integrator's most calls end at the point they started from. A NaN key
// matches no point.
struct ResonanceRateCache {
  double atime = std::numeric_limits<double>::quiet_NaN(), xli = 0, xni = 0;
  ResonanceRates rates{};
};

// The mean anomaly and mean motion of a resonant orbit at t.
struct ResonanceMean {
  double mm, nm;
};

// R has the record's fields irez, xfact, del1..del3, d2201..d5433, argpo, argpdot.
template <class R>
ResonanceRates resonance_rates(const R& rec, double xli, double xni, double atime) {
  // Synchronous resonance phases.
  constexpr double fasx2 = 0.13130908, fasx4 = 2.8843198, fasx6 = 0.37448087;
  // Half-day resonance phases.
  constexpr double g22 = 5.7686396, g32 = 0.95240898, g44 = 1.8014998, g52 = 1.050833, g54 = 4.4108898;
  ResonanceRates r;
  r.xldot = xni + rec.xfact;
  if (rec.irez == 1) {
    double a1 = xli - fasx2, a2 = 2.0 * (xli - fasx4), a3 = 3.0 * (xli - fasx6);
    r.xndt = rec.del1 * std::sin(a1) + rec.del2 * std::sin(a2) + rec.del3 * std::sin(a3);
    r.xnddt = (rec.del1 * std::cos(a1) + 2.0 * rec.del2 * std::cos(a2) + 3.0 * rec.del3 * std::cos(a3)) * r.xldot;
  } else {
    double xomi = rec.argpo + rec.argpdot * atime;
    double x2omi = xomi + xomi;
    double x2li = xli + xli;
    double a2201 = x2omi + xli - g22, a2211 = xli - g22;
    double a3210 = xomi + xli - g32, a3222 = -xomi + xli - g32;
    double a4410 = x2omi + x2li - g44, a4422 = x2li - g44;
    double a5220 = xomi + xli - g52, a5232 = -xomi + xli - g52;
    double a5421 = xomi + x2li - g54, a5433 = -xomi + x2li - g54;
    r.xndt = rec.d2201 * std::sin(a2201) + rec.d2211 * std::sin(a2211) + rec.d3210 * std::sin(a3210) +
             rec.d3222 * std::sin(a3222) + rec.d4410 * std::sin(a4410) + rec.d4422 * std::sin(a4422) +
             rec.d5220 * std::sin(a5220) + rec.d5232 * std::sin(a5232) + rec.d5421 * std::sin(a5421) +
             rec.d5433 * std::sin(a5433);
    double c = rec.d2201 * std::cos(a2201) + rec.d2211 * std::cos(a2211) + rec.d3210 * std::cos(a3210) +
               rec.d3222 * std::cos(a3222) + rec.d5220 * std::cos(a5220) + rec.d5232 * std::cos(a5232) +
               2.0 * (rec.d4410 * std::cos(a4410) + rec.d4422 * std::cos(a4422) + rec.d5421 * std::cos(a5421) +
                      rec.d5433 * std::cos(a5433));
    r.xnddt = c * r.xldot;
  }
  return r;
}

// The fixed-step walk to t from the point `p` (or from the epoch, when p lies on the other side
// of it or beyond t): it always walks the same +-720 minute grid from the epoch, so the cached
// point only saves work and never changes a result. R also needs gsto, no_unkozai and xlamo.
// `cache` (optional) holds the rates at `p` between calls; the rates are the same values either
// way, so the result does not depend on it.
template <class R>
ResonanceMean resonance_walk(const R& rec, double t, double nodem, double argpm, ResonancePoint& p,
                             ResonanceRateCache* cache = nullptr) {
  constexpr double stepp = 720.0;
  constexpr double step2 = 259200.0;
  // About 1900 years: at most some 1.4 million integrator steps. An offset that is not finite,
  // or so large that the walk would not end in reasonable time, has no resonance state and
  // fails downstream.
  constexpr double max_resonance_minutes = 1.0e9;
  if (!(std::fabs(t) <= max_resonance_minutes)) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    return {nan, nan};
  }
  double theta = wrap_two_pi(rec.gsto + t * RESONANCE_RPTIM);
  if (std::fabs(t) < std::fabs(p.atime) || t * p.atime <= 0.0 || p.atime == 0.0) {
    p.atime = 0.0;
    p.xni = rec.no_unkozai;
    p.xli = rec.xlamo;
  }
  double delt = t > 0.0 ? stepp : -stepp;
  double atime = p.atime, xli = p.xli, xni = p.xni;
  ResonanceRates r = cache && atime == cache->atime && xli == cache->xli && xni == cache->xni
                         ? cache->rates
                         : resonance_rates(rec, xli, xni, atime);
  while (std::fabs(t - atime) >= stepp) {
    xli += delt * r.xldot + r.xndt * step2;
    xni += delt * r.xndt + r.xnddt * step2;
    atime += delt;
    r = resonance_rates(rec, xli, xni, atime);
  }
  p = {atime, xli, xni};
  if (cache) *cache = {atime, xli, xni, r};
  double ft = t - atime;
  double xl = xli + r.xldot * ft + ft * (r.xndt * ft) * 0.5;
  double nm = xni + r.xndt * ft + ft * (r.xnddt * ft) * 0.5;
  double mm = rec.irez == 1 ? theta + xl - nodem - argpm : 2.0 * theta + xl - 2.0 * nodem;
  return {mm, nm};
}

}  // namespace nv::sgp4
