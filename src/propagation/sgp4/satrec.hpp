// The classic SGP4/SDP4 element record: the element set at epoch, the WGS-72 constants, the
// secular, drag and deep-space coefficients filled once by sgp4_init, and the values the step
// writes back (the last call's mean elements and the resonance integrator's point).
//
// Field names are those of the published theory ("Revisiting Spacetrack Report #3", 2006) so
// the equations read the same here, in the batch arrays and in the GPU buffers that copy the
// record field by field. Angles are radians, time minutes since the element epoch, lengths
// Earth radii, mean motions radians per minute. The record is trivially copyable.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

namespace nv::sgp4 {

struct satrec {
  // Free text for callers (an object name, a note); the step only clears it.
  std::array<char, 24> text{};

  // ---- flags ----------------------------------------------------------------------------------
  char method = 'n';       // 'n' near Earth (SGP4), 'd' deep space (SDP4)
  char opsmode = 'a';      // AFSPC compatibility, the only mode built
  char init = 'y';         // 'y' while sgp4_init fills the record
  std::int32_t isimp = 0;  // 1: higher-order drag terms omitted
  std::int32_t irez = 0;   // resonance: 0 none, 1 synchronous (24 h), 2 half-day (12 h)
  std::int32_t error = 0;  // code of the last call (0, 1, 2, 3, 4, 6)

  // ---- elements at epoch ----------------------------------------------------------------------
  double mo = 0, argpo = 0, inclo = 0, nodeo = 0, ecco = 0;
  double no_kozai = 0;    // mean motion as the element set gives it
  double no_unkozai = 0;  // Brouwer mean motion the theory runs on
  double bstar = 0;

  // ---- WGS-72 ---------------------------------------------------------------------------------
  double radiusearthkm = 0, xke = 0, j2 = 0, j3oj2 = 0;

  // ---- secular and drag coefficients ----------------------------------------------------------
  double mdot = 0, argpdot = 0, nodedot = 0, nodecf = 0;
  double cc1 = 0, cc4 = 0, cc5 = 0, d2 = 0, d3 = 0, d4 = 0;
  double omgcof = 0, xmcof = 0, delmo = 0, sinmao = 0, eta = 0;
  double t2cof = 0, t3cof = 0, t4cof = 0, t5cof = 0;
  // short period (recomputed by deep-space calls from the perturbed inclination)
  double aycof = 0, xlcof = 0, con41 = 0, x1mth2 = 0, x7thm1 = 0;
  double sinio = 0, cosio = 0;

  // ---- deep space -----------------------------------------------------------------------------
  double dedt = 0, didt = 0, dmdt = 0, dnodt = 0, domdt = 0;
  double gsto = 0;  // Greenwich sidereal angle at epoch
  double se2 = 0, se3 = 0, si2 = 0, si3 = 0, sl2 = 0, sl3 = 0, sl4 = 0;
  double sgh2 = 0, sgh3 = 0, sgh4 = 0, sh2 = 0, sh3 = 0;
  double ee2 = 0, e3 = 0, xi2 = 0, xi3 = 0, xl2 = 0, xl3 = 0, xl4 = 0;
  double xgh2 = 0, xgh3 = 0, xgh4 = 0, xh2 = 0, xh3 = 0;
  double peo = 0, pgho = 0, pho = 0, pinco = 0, plo = 0;
  double zmos = 0, zmol = 0;
  double del1 = 0, del2 = 0, del3 = 0;
  double d2201 = 0, d2211 = 0, d3210 = 0, d3222 = 0, d4410 = 0, d4422 = 0;
  double d5220 = 0, d5232 = 0, d5421 = 0, d5433 = 0;
  double xlamo = 0, xfact = 0;

  // ---- written by every call ------------------------------------------------------------------
  double t = 0;
  double am = 0, em = 0, inclm = 0, nodem = 0, argpm = 0, mm = 0, nm = 0;
  // resonance integrator point: reached offset (minutes), mean longitude, mean motion
  double atime = 0, xli = 0, xni = 0;
  // The integrator's rates (dλ/dt, dn/dt, d²n/dt²) at the point (rates_atime, rates_xli,
  // rates_xni): a pure function of that point, kept so that calls ending at the same point
  // do not evaluate the resonance terms again. NaN keys match no point.
  double rates_atime = std::numeric_limits<double>::quiet_NaN(), rates_xli = 0, rates_xni = 0;
  double xldot = 0, xndt = 0, xnddt = 0;
  // cbrt(xke / ak_nm): the mean motion stays at its epoch value unless resonance moves it, so
  // the root is mostly known.
  double ak_nm = std::numeric_limits<double>::quiet_NaN(), ak = 0;
};

}  // namespace nv::sgp4
