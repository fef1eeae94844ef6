// SGP4 (near Earth) and SDP4 (deep space): secular gravity and drag, the lunar-solar secular
// rates and resonance integration, the long-period and short-period periodics, and the
// orientation of the osculating state in TEME.
#include "propagation/sgp4/sgp4_step.hpp"

#include "core/constants.hpp"
#include "propagation/sgp4/resonance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace nv::sgp4 {
namespace {

using constants::PI;
using constants::TWO_PI;

struct DeepSpaceMean {
  double em, inclm, argpm, nodem, mm, nm;
};

// Lunar-solar secular rates, then for resonant orbits the mean longitude and mean motion by
// the fixed-step integrator. The integrator always walks the same +-720 minute grid from the
// epoch, so its cached point only saves work and never changes a result.
DeepSpaceMean deep_space_secular(satrec& rec, double t, DeepSpaceMean m) {
  m.em += rec.dedt * t;
  m.inclm += rec.didt * t;
  m.argpm += rec.domdt * t;
  m.nodem += rec.dnodt * t;
  m.mm += rec.dmdt * t;
  if (rec.irez == 0) return m;
  ResonancePoint p{rec.atime, rec.xli, rec.xni};
  ResonanceRateCache cache{rec.rates_atime, rec.rates_xli, rec.rates_xni, {rec.xldot, rec.xndt, rec.xnddt}};
  ResonanceMean r = resonance_walk(rec, t, m.nodem, m.argpm, p, &cache);
  rec.atime = p.atime;
  rec.xli = p.xli;
  rec.xni = p.xni;
  rec.rates_atime = cache.atime;
  rec.rates_xli = cache.xli;
  rec.rates_xni = cache.xni;
  rec.xldot = cache.rates.xldot;
  rec.xndt = cache.rates.xndt;
  rec.xnddt = cache.rates.xnddt;
  m.mm = r.mm;
  m.nm = r.nm;
  return m;
}

// Sine and cosine of a small angle (|x| <= 0.25) by their series, to within an ulp: the step
// turns known sines and cosines by such angles instead of evaluating new ones.
struct SinCos {
  double s, c;
};
constexpr double SMALL_ANGLE = 0.25;
inline SinCos sincos_small(double x) {
  double x2 = x * x;
  double s =
      x *
      (1.0 + x2 * (-1.0 / 6 + x2 * (1.0 / 120 + x2 * (-1.0 / 5040 + x2 * (1.0 / 362880 + x2 * (-1.0 / 39916800))))));
  double c =
      1.0 + x2 * (-0.5 + x2 * (1.0 / 24 + x2 * (-1.0 / 720 +
                                                x2 * (1.0 / 40320 + x2 * (-1.0 / 3628800 + x2 * (1.0 / 479001600))))));
  return {s, c};
}
// (sin, cos) of a + d from those of a, for |d| <= small_angle.
inline SinCos turn(SinCos a, double d) {
  SinCos t = sincos_small(d);
  return {a.s * t.c + a.c * t.s, a.c * t.c - a.s * t.s};
}

PropagationError invalid(int code, satrec& rec, const char* message) {
  rec.error = code;
  return PropagationError::invalid_sgp4_state(message);
}

// Kept inline for the step, which calls it on every evaluation.
inline KeplerSolution solve_kepler(double u, double axnl, double aynl) {
  double e = u;
  double sin_e = std::sin(e), cos_e = std::cos(e);
  for (int k = 0; k < 10; ++k) {
    double tem5 = (u - aynl * cos_e + axnl * sin_e - e) / (1.0 - cos_e * axnl - sin_e * aynl);
    if (std::fabs(tem5) < 1.0e-12) return {e + tem5, sin_e + cos_e * tem5, cos_e - sin_e * tem5};
    double step = std::clamp(tem5, -0.95, 0.95);
    e += step;
    // Newton's later steps are small: turn the sine and cosine by them; a large first step
    // evaluates them afresh.
    if (std::fabs(step) <= SMALL_ANGLE) {
      SinCos turned = turn({sin_e, cos_e}, step);
      sin_e = turned.s, cos_e = turned.c;
    } else {
      sin_e = std::sin(e);
      cos_e = std::cos(e);
    }
  }
  return {e, std::sin(e), std::cos(e)};
}

}  // namespace

KeplerSolution sgp4_solve_kepler(double u, double axnl, double aynl) { return solve_kepler(u, axnl, aynl); }

PerturbedElements sgp4_dpper(const satrec& rec, char flag, double inclo, double em, double inclm, double nodem,
                             double argpm, double mm) {
  PerturbedElements p{em, inclm, nodem, argpm, mm};
  if (flag == 'y') return p;
  constexpr double zns = 1.19459e-5, zes = 0.01675, znl = 1.5835218e-4, zel = 0.05490;

  double zm = rec.zmos + zns * rec.t;
  double zf = zm + 2.0 * zes * std::sin(zm);
  double sinzf = std::sin(zf);
  double f2 = 0.5 * sinzf * sinzf - 0.25;
  double f3 = -0.5 * sinzf * std::cos(zf);
  double ses = rec.se2 * f2 + rec.se3 * f3;
  double sis = rec.si2 * f2 + rec.si3 * f3;
  double sls = rec.sl2 * f2 + rec.sl3 * f3 + rec.sl4 * sinzf;
  double sghs = rec.sgh2 * f2 + rec.sgh3 * f3 + rec.sgh4 * sinzf;
  double shs = rec.sh2 * f2 + rec.sh3 * f3;

  zm = rec.zmol + znl * rec.t;
  zf = zm + 2.0 * zel * std::sin(zm);
  sinzf = std::sin(zf);
  f2 = 0.5 * sinzf * sinzf - 0.25;
  f3 = -0.5 * sinzf * std::cos(zf);
  double sel = rec.ee2 * f2 + rec.e3 * f3;
  double sil = rec.xi2 * f2 + rec.xi3 * f3;
  double sll = rec.xl2 * f2 + rec.xl3 * f3 + rec.xl4 * sinzf;
  double sghl = rec.xgh2 * f2 + rec.xgh3 * f3 + rec.xgh4 * sinzf;
  double shll = rec.xh2 * f2 + rec.xh3 * f3;

  double pe = ses + sel - rec.peo;
  double pinc = sis + sil - rec.pinco;
  double pl = sls + sll - rec.plo;
  double pgh = sghs + sghl - rec.pgho;
  double ph = shs + shll - rec.pho;
  p.inclp += pinc;
  p.ep += pe;
  double sinip = std::sin(p.inclp);
  double cosip = std::cos(p.inclp);
  p.sinip = sinip;
  p.cosip = cosip;

  // Near the equator the node is ill-defined, so the periodics go into the Lyddane form; the
  // perturbed inclination picks the form.
  if (p.inclp >= 0.2) {
    ph /= sinip;
    pgh -= cosip * ph;
    p.argpp += pgh;
    p.nodep += ph;
    p.mp += pl;
  } else {
    double sinop = std::sin(p.nodep);
    double cosop = std::cos(p.nodep);
    double alfdp = sinip * sinop + (ph * cosop + pinc * cosip * sinop);
    double betdp = sinip * cosop + (-ph * sinop + pinc * cosip * cosop);
    double xls = p.mp + p.argpp + cosip * p.nodep + (pl + pgh - pinc * p.nodep * sinip);
    double xnoh = p.nodep;
    p.nodep = std::atan2(alfdp, betdp);
    if (p.nodep < 0.0 && rec.opsmode == 'a') p.nodep += TWO_PI;
    if (std::fabs(xnoh - p.nodep) > PI) p.nodep += p.nodep < xnoh ? TWO_PI : -TWO_PI;
    p.mp += pl;
    p.argpp = xls - p.mp - cosip * p.nodep;
  }
  return p;
}

std::expected<StateKmKms, PropagationError> sgp4_propagate_minutes(satrec& rec, double t) {
  rec.t = t;
  rec.error = 0;
  rec.text.fill('\0');

  // Secular gravity and atmospheric drag.
  double xmdf = rec.mo + rec.mdot * t;
  double argpm = rec.argpo + rec.argpdot * t;
  double t2 = t * t;
  double nodem = rec.nodeo + rec.nodedot * t + rec.nodecf * t2;
  double mm = xmdf;
  double tempa = 1.0 - rec.cc1 * t;
  double tempe = rec.bstar * rec.cc4 * t;
  double templ = rec.t2cof * t2;
  if (rec.isimp != 1) {
    double delomg = rec.omgcof * t;
    SinCos xmdf_sc{std::sin(xmdf), std::cos(xmdf)};
    double delmtemp = 1.0 + rec.eta * xmdf_sc.c;
    double delm = rec.xmcof * (delmtemp * delmtemp * delmtemp - rec.delmo);
    double temp = delomg + delm;
    mm = xmdf + temp;
    argpm -= temp;
    double t3 = t2 * t;
    double t4 = t3 * t;
    tempa = tempa - rec.d2 * t2 - rec.d3 * t3 - rec.d4 * t4;
    // The drag correction of the mean anomaly is small: turn its sine rather than evaluate it.
    double sin_mm = std::fabs(temp) <= SMALL_ANGLE ? turn(xmdf_sc, temp).s : std::sin(mm);
    tempe += rec.bstar * rec.cc5 * (sin_mm - rec.sinmao);
    templ += rec.t3cof * t3 + t4 * (rec.t4cof + t * rec.t5cof);
  }

  double em = rec.ecco;
  double inclm = rec.inclo;
  double nm = rec.no_unkozai;
  if (rec.method == 'd') {
    DeepSpaceMean m = deep_space_secular(rec, t, {em, inclm, argpm, nodem, mm, nm});
    em = m.em;
    inclm = m.inclm;
    argpm = m.argpm;
    nodem = m.nodem;
    mm = m.mm;
    nm = m.nm;
  }

  if (nm <= 0.0)
    return std::unexpected(invalid(2, rec, "encountered an invalid mean motion that is less than or equal to zero"));
  if (nm != rec.ak_nm) {
    rec.ak = std::cbrt(rec.xke / nm);
    rec.ak_nm = nm;
  }
  double ak = rec.ak;
  double am = tempa * (tempa * (ak * ak));
  em -= tempe;
  // Written so that a NaN eccentricity fails too.
  if (!(em >= -0.001 && em < 1.0)) return std::unexpected(invalid(1, rec, "produced an invalid eccentricity"));
  em = std::max(em, 1.0e-6);
  double xlm = nodem + ((rec.no_unkozai * templ + mm) + argpm);
  nodem = wrap_two_pi(nodem);
  argpm = wrap_two_pi(argpm);
  mm = wrap_two_pi(wrap_two_pi(xlm) - argpm - nodem);
  nm = rec.xke / (am * std::sqrt(am));
  rec.am = am;
  rec.em = em;
  rec.inclm = inclm;
  rec.nodem = nodem;
  rec.argpm = argpm;
  rec.mm = mm;
  rec.nm = nm;

  // Lunar-solar periodics.
  double ep = em, xincp = inclm, nodep = nodem, argpp = argpm, mp = mm;
  double sinip = rec.sinio, cosip = rec.cosio;
  if (rec.method == 'd') {
    PerturbedElements p = sgp4_dpper(rec, 'n', rec.inclo, em, inclm, nodem, argpm, mm);
    ep = p.ep;
    xincp = p.inclp;
    nodep = p.nodep;
    argpp = p.argpp;
    mp = p.mp;
    if (!(ep >= 0.0 && ep <= 1.0))
      return std::unexpected(invalid(3, rec, "produced a perturbed eccentricity outside the valid range"));
    sinip = p.sinip;
    cosip = p.cosip;
    if (xincp < 0.0) {
      xincp = -xincp;
      sinip = -sinip;
      nodep += PI;
      argpp -= PI;
    }
    rec.aycof = sinip * (-0.5 * rec.j3oj2);
    // Retrograde equatorial orbits would divide by zero.
    double d = std::fabs(1.0 + cosip) > 1.5e-12 ? 1.0 + cosip : 1.5e-12;
    rec.xlcof = (5.0 * cosip + 3.0) * (sinip * (-0.25 * rec.j3oj2)) / d;
  }

  // Long-period periodics.
  double axnl = ep * std::cos(argpp);
  double temp = 1.0 / (am * (1.0 - ep * ep));
  double aynl = ep * std::sin(argpp) + rec.aycof * temp;
  double xl = mp + argpp + nodep + axnl * (rec.xlcof * temp);
  double u = wrap_two_pi(xl - nodep);
  KeplerSolution k = solve_kepler(u, axnl, aynl);

  // Short-period periodics.
  double ecose = axnl * k.cos_e + aynl * k.sin_e;
  double esine = axnl * k.sin_e - aynl * k.cos_e;
  double el2 = axnl * axnl + aynl * aynl;
  double pl = am * (1.0 - el2);
  if (pl < 0.0) return std::unexpected(invalid(4, rec, "produced a negative semilatus rectum"));
  double rl = am * (1.0 - ecose);
  double rdotl = std::sqrt(am) * esine / rl;
  double rvdotl = std::sqrt(pl) / rl;
  double betal = std::sqrt(1.0 - el2);
  temp = esine / (1.0 + betal);
  double sinu = am / rl * (k.sin_e - aynl - axnl * temp);
  double cosu = am / rl * (k.cos_e - axnl + aynl * temp);
  double sin2u = sinu * (2.0 * cosu);
  double cos2u = 1.0 - 2.0 * sinu * sinu;
  double temp1 = 0.5 * rec.j2 / pl;
  double temp2 = temp1 / pl;
  if (rec.method == 'd') {
    double cosisq = cosip * cosip;
    rec.con41 = 3.0 * cosisq - 1.0;
    rec.x1mth2 = 1.0 - cosisq;
    rec.x7thm1 = 7.0 * cosisq - 1.0;
  }
  double mrt = rl * (1.0 - 1.5 * temp2 * betal * rec.con41) + 0.5 * temp1 * rec.x1mth2 * cos2u;
  double dsu = -0.25 * temp2 * rec.x7thm1 * sin2u;
  double xnode = nodep + 1.5 * temp2 * cosip * sin2u;
  double dinc = 1.5 * temp2 * cosip * sinip * cos2u;
  double xinc = xincp + dinc;
  double mvt = rdotl - nm * temp1 * rec.x1mth2 * sin2u / rec.xke;
  double rvdot = rvdotl + nm * temp1 * (rec.x1mth2 * cos2u + 1.5 * rec.con41) / rec.xke;

  if (mrt < 1.0) {
    rec.error = 6;
    return std::unexpected(PropagationError::decayed_below_earth_radius());
  }

  // Orientation vectors. The short-period corrections of the argument of latitude and of the
  // inclination are small turns of angles whose sine and cosine are already known: (sinu,
  // cosu) is the unit vector of atan2(sinu, cosu) up to rounding.
  double sinsu, cossu, sini, cosi;
  if (std::fabs(dsu) <= SMALL_ANGLE) {
    double norm = 1.0 / std::sqrt(sinu * sinu + cosu * cosu);
    SinCos s = turn({sinu * norm, cosu * norm}, dsu);
    sinsu = s.s, cossu = s.c;
  } else {
    double su = std::atan2(sinu, cosu) + dsu;
    sinsu = std::sin(su), cossu = std::cos(su);
  }
  if (std::fabs(dinc) <= SMALL_ANGLE) {
    SinCos s = turn({sinip, cosip}, dinc);
    sini = s.s, cosi = s.c;
  } else {
    sini = std::sin(xinc), cosi = std::cos(xinc);
  }
  double snod = std::sin(xnode), cnod = std::cos(xnode);
  double xmx = -snod * cosi;
  double xmy = cnod * cosi;
  double ux = xmx * sinsu + cnod * cossu;
  double uy = xmy * sinsu + snod * cossu;
  double uz = sini * sinsu;
  double vx = xmx * cossu - cnod * sinsu;
  double vy = xmy * cossu - snod * sinsu;
  double vz = sini * cossu;

  double vkmpersec = rec.radiusearthkm * rec.xke / 60.0;
  StateKmKms s{mrt * ux * rec.radiusearthkm,        mrt * uy * rec.radiusearthkm,
               mrt * uz * rec.radiusearthkm,        (mvt * ux + rvdot * vx) * vkmpersec,
               (mvt * uy + rvdot * vy) * vkmpersec, (mvt * uz + rvdot * vz) * vkmpersec};
  if (!std::isfinite(s[0]) || !std::isfinite(s[3]))
    return std::unexpected(PropagationError::invalid_sgp4_state("produced a non-finite state"));
  return s;
}

}  // namespace nv::sgp4
