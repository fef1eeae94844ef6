// Initialisation of the classic theory: the secular rates and drag coefficients of SGP4 and,
// for periods of 225 minutes and more, the lunar-solar and resonance coefficients of SDP4.
#include "propagation/sgp4/sgp4_init.hpp"

#include <cmath>
#include <numbers>

#include "core/constants.hpp"
#include "propagation/sgp4/half_day_resonance.hpp"
#include "propagation/sgp4/sgp4_step.hpp"
#include "propagation/sgp4/wgs72.hpp"

namespace nv::sgp4 {
namespace {

using constants::PI;
using constants::TWO_PI;
constexpr double X2O3 = 2.0 / 3.0;
// Earth's rotation in radians per minute. Over 1440 minutes it makes about 6.30039 rad, the same
// daily turn as c1 + TWO_PI in gsto_afspc.
constexpr double RPTIM = 4.37526908801129966e-3;

// The lunar-solar geometry of the epoch: the terms the long-period periodics and the secular
// rates are built from (the published dscom). The Moon's orbit is referred to the ecliptic
// through its node, which regresses once in about 18.6 years.
struct DeepSpaceCommon {
  double snodm, cnodm, sinim, cosim, sinomm, cosomm, day, emsq, gam, rtemsq;
  // The s and z terms are overwritten on each pass of the loop in dscom, so they end up holding
  // the Moon's values; the ss and sz fields keep the Sun's.
  double s1, s2, s3, s4, s5, s6, s7;
  double ss1, ss2, ss3, ss4, ss5, ss6, ss7;
  double sz1, sz2, sz3, sz11, sz12, sz13, sz21, sz22, sz23, sz31, sz32, sz33;
  double z1, z2, z3, z11, z12, z13, z21, z22, z23, z31, z32, z33;
};

// Besides returning the shared geometry, this writes the periodic coefficients and the Sun's and
// Moon's phases at epoch into rec. The eccentricity must be below 1, because s2 divides by the
// root of 1 - e^2.
DeepSpaceCommon dscom(double epoch, double ep, double argpp, double tc, double inclp, double nodep, double np,
                      satrec& rec) {
  constexpr double zes = 0.01675, zel = 0.05490;
  constexpr double c1ss = 2.9864797e-6, c1l = 4.7968065e-7;
  constexpr double zsinis = 0.39785416, zcosis = 0.91744867;
  constexpr double zcosgs = 0.1945905, zsings = -0.98088458;

  DeepSpaceCommon c{};
  double nm = np;
  double em = ep;
  c.snodm = std::sin(nodep);
  c.cnodm = std::cos(nodep);
  c.sinomm = std::sin(argpp);
  c.cosomm = std::cos(argpp);
  c.sinim = std::sin(inclp);
  c.cosim = std::cos(inclp);
  c.emsq = em * em;
  double betasq = 1.0 - c.emsq;
  c.rtemsq = std::sqrt(betasq);

  // sgp4_dpper subtracts these five offsets from the periodics it computes; at zero the periodics
  // are applied whole.
  rec.peo = rec.pinco = rec.plo = rec.pgho = rec.pho = 0.0;
  // Moves the day count from the 1950 origin back to noon on 1899 December 31, the origin of the
  // solar and lunar angle formulas below. tc is an offset in minutes.
  c.day = epoch + 18261.5 + tc / 1440.0;
  double xnodce = std::fmod(4.5236020 - 9.2422029e-4 * c.day, TWO_PI);
  double stem = std::sin(xnodce);
  double ctem = std::cos(xnodce);
  // Cosine of the lunar orbit's inclination to the equator. It stays between about 0.878 and
  // 0.949, so zsinil never falls below about 0.31 and the divisions by it are well defined.
  double zcosil = 0.91375164 - 0.03568096 * ctem;
  double zsinil = std::sqrt(1.0 - zcosil * zcosil);
  double zsinhl = 0.089683511 * stem / zsinil;
  // The positive root is the right one: zsinhl stays below 0.29 in size, so the angle is far from
  // a quarter turn.
  double zcoshl = std::sqrt(1.0 - zsinhl * zsinhl);
  c.gam = 5.8351514 + 0.0019443680 * c.day;
  double zx = 0.39785416 * stem / zsinil;
  double zy = zcoshl * ctem + 0.91744867 * zsinhl * stem;
  zx = std::atan2(zx, zy);
  zx = c.gam + zx - xnodce;
  double zcosgl = std::cos(zx);
  double zsingl = std::sin(zx);

  // First pass the Sun, second pass the Moon.
  double zcosg = zcosgs, zsing = zsings, zcosi = zcosis, zsini = zsinis;
  double zcosh = c.cnodm, zsinh = c.snodm;
  double cc = c1ss;
  double xnoi = 1.0 / nm;
  for (int lsflg = 1; lsflg <= 2; ++lsflg) {
    // a1 to a6 resolve two axes of the disturbing body's orbit along the satellite's node line
    // (a1, a3), across it in the orbital plane (a2, a4) and along the orbit normal (a5, a6). x1 to
    // x8 then turn these by the argument of perigee.
    double a1 = zcosg * zcosh + zsing * zcosi * zsinh;
    double a3 = -zsing * zcosh + zcosg * zcosi * zsinh;
    double a7 = -zcosg * zsinh + zsing * zcosi * zcosh;
    double a8 = zsing * zsini;
    double a9 = zsing * zsinh + zcosg * zcosi * zcosh;
    double a10 = zcosg * zsini;
    double a2 = c.cosim * a7 + c.sinim * a8;
    double a4 = c.cosim * a9 + c.sinim * a10;
    double a5 = -c.sinim * a7 + c.cosim * a8;
    double a6 = -c.sinim * a9 + c.cosim * a10;

    double x1 = a1 * c.cosomm + a2 * c.sinomm;
    double x2 = a3 * c.cosomm + a4 * c.sinomm;
    double x3 = -a1 * c.sinomm + a2 * c.cosomm;
    double x4 = -a3 * c.sinomm + a4 * c.cosomm;
    double x5 = a5 * c.sinomm;
    double x6 = a6 * c.sinomm;
    double x7 = a5 * c.cosomm;
    double x8 = a6 * c.cosomm;

    c.z31 = 12.0 * x1 * x1 - 3.0 * x3 * x3;
    c.z32 = 24.0 * x1 * x2 - 6.0 * x3 * x4;
    c.z33 = 12.0 * x2 * x2 - 3.0 * x4 * x4;
    c.z1 = 3.0 * (a1 * a1 + a2 * a2) + c.z31 * c.emsq;
    c.z2 = 6.0 * (a1 * a3 + a2 * a4) + c.z32 * c.emsq;
    c.z3 = 3.0 * (a3 * a3 + a4 * a4) + c.z33 * c.emsq;
    c.z11 = -6.0 * a1 * a5 + c.emsq * (-24.0 * x1 * x7 - 6.0 * x3 * x5);
    c.z12 = -6.0 * (a1 * a6 + a3 * a5) + c.emsq * (-24.0 * (x2 * x7 + x1 * x8) - 6.0 * (x3 * x6 + x4 * x5));
    c.z13 = -6.0 * a3 * a6 + c.emsq * (-24.0 * x2 * x8 - 6.0 * x4 * x6);
    c.z21 = 6.0 * a2 * a5 + c.emsq * (24.0 * x1 * x5 - 6.0 * x3 * x7);
    c.z22 = 6.0 * (a4 * a5 + a2 * a6) + c.emsq * (24.0 * (x2 * x5 + x1 * x6) - 6.0 * (x4 * x7 + x3 * x8));
    c.z23 = 6.0 * a4 * a6 + c.emsq * (24.0 * x2 * x6 - 6.0 * x4 * x8);
    // z1 to z3 are built in two stages: the first values above are doubled here and get a term in
    // z31 to z33. The order matters, since each line reads its own earlier value.
    c.z1 = c.z1 + c.z1 + betasq * c.z31;
    c.z2 = c.z2 + c.z2 + betasq * c.z32;
    c.z3 = c.z3 + c.z3 + betasq * c.z33;
    c.s3 = cc * xnoi;
    c.s2 = -0.5 * c.s3 / c.rtemsq;
    c.s4 = c.s3 * c.rtemsq;
    c.s1 = -15.0 * em * c.s4;
    c.s5 = x1 * x3 + x2 * x4;
    c.s6 = x2 * x3 + x1 * x4;
    c.s7 = x2 * x4 - x1 * x3;

    // The Sun's results must be saved before the second pass overwrites them. The geometry is then
    // switched to the Moon's, with zcosh and zsinh becoming the cosine and sine of the satellite's
    // node minus the Moon's.
    if (lsflg == 1) {
      c.ss1 = c.s1, c.ss2 = c.s2, c.ss3 = c.s3, c.ss4 = c.s4, c.ss5 = c.s5, c.ss6 = c.s6, c.ss7 = c.s7;
      c.sz1 = c.z1, c.sz2 = c.z2, c.sz3 = c.z3;
      c.sz11 = c.z11, c.sz12 = c.z12, c.sz13 = c.z13;
      c.sz21 = c.z21, c.sz22 = c.z22, c.sz23 = c.z23;
      c.sz31 = c.z31, c.sz32 = c.z32, c.sz33 = c.z33;
      zcosg = zcosgl;
      zsing = zsingl;
      zcosi = zcosil;
      zsini = zsinil;
      zcosh = zcoshl * c.cnodm + zsinhl * c.snodm;
      zsinh = c.snodm * zcoshl - c.cnodm * zsinhl;
      cc = c1l;
    }
  }

  // Mean anomalies of the Moon and Sun at the epoch. sgp4_dpper advances them at constant rates
  // and adds the first-order equation of centre.
  rec.zmol = std::fmod(4.7199672 + 0.22997150 * c.day - c.gam, TWO_PI);
  rec.zmos = std::fmod(6.2565837 + 0.017201977 * c.day, TWO_PI);

  // Solar periodic coefficients.
  rec.se2 = 2.0 * c.ss1 * c.ss6;
  rec.se3 = 2.0 * c.ss1 * c.ss7;
  rec.si2 = 2.0 * c.ss2 * c.sz12;
  rec.si3 = 2.0 * c.ss2 * (c.sz13 - c.sz11);
  rec.sl2 = -2.0 * c.ss3 * c.sz2;
  rec.sl3 = -2.0 * c.ss3 * (c.sz3 - c.sz1);
  rec.sl4 = -2.0 * c.ss3 * (-21.0 - 9.0 * c.emsq) * zes;
  rec.sgh2 = 2.0 * c.ss4 * c.sz32;
  rec.sgh3 = 2.0 * c.ss4 * (c.sz33 - c.sz31);
  rec.sgh4 = -18.0 * c.ss4 * zes;
  rec.sh2 = -2.0 * c.ss2 * c.sz22;
  rec.sh3 = -2.0 * c.ss2 * (c.sz23 - c.sz21);

  // Lunar periodic coefficients.
  rec.ee2 = 2.0 * c.s1 * c.s6;
  rec.e3 = 2.0 * c.s1 * c.s7;
  rec.xi2 = 2.0 * c.s2 * c.z12;
  rec.xi3 = 2.0 * c.s2 * (c.z13 - c.z11);
  rec.xl2 = -2.0 * c.s3 * c.z2;
  rec.xl3 = -2.0 * c.s3 * (c.z3 - c.z1);
  rec.xl4 = -2.0 * c.s3 * (-21.0 - 9.0 * c.emsq) * zel;
  rec.xgh2 = 2.0 * c.s4 * c.z32;
  rec.xgh3 = 2.0 * c.s4 * (c.z33 - c.z31);
  rec.xgh4 = -18.0 * c.s4 * zel;
  rec.xh2 = -2.0 * c.s2 * c.z22;
  rec.xh3 = -2.0 * c.s2 * (c.z23 - c.z21);
  return c;
}

// Lunar-solar secular rates and, for 12-hour and 24-hour orbits, the tesseral resonance
// coefficients and the integrator's starting point (the published dsinit at epoch).
void dsinit(const DeepSpaceCommon& c, double xpidot, double eccsq, satrec& rec) {
  constexpr double q22 = 1.7891679e-6, q31 = 2.1460748e-6, q33 = 2.2123015e-7;
  constexpr double root22 = 1.7891679e-6, root44 = 7.3636953e-9, root54 = 2.1765803e-9;
  constexpr double root32 = 3.7393792e-7, root52 = 1.1428639e-7;
  // Mean motions of the Moon and Sun in radians per minute. sgp4_dpper repeats the same numbers
  // for the periodics, so the two places must agree.
  constexpr double znl = 1.5835218e-4, zns = 1.19459e-5;

  double nm = rec.no_unkozai;
  double em = rec.ecco;
  double inclm = rec.inclo;
  double emsq = c.emsq;
  double sinim = c.sinim, cosim = c.cosim;

  rec.irez = 0;
  // Class 1 covers periods between 1200 and 1800 minutes, around one day. Class 2 covers about 680
  // to 761 minutes, around half a day, and only with an eccentricity of at least 0.5. The bands do
  // not overlap, so the second test cannot undo the first.
  if (nm < 0.0052359877 && nm > 0.0034906585) rec.irez = 1;
  if (nm >= 8.26e-3 && nm <= 9.24e-3 && em >= 0.5) rec.irez = 2;

  // Solar terms.
  double ses = c.ss1 * zns * c.ss5;
  double sis = c.ss2 * zns * (c.sz11 + c.sz13);
  double sls = -zns * c.ss3 * (c.sz1 + c.sz3 - 14.0 - 6.0 * emsq);
  double sghs = c.ss4 * zns * (c.sz31 + c.sz33 - 6.0);
  double shs = -zns * c.ss2 * (c.sz21 + c.sz23);
  // The node rate is singular at 0 and 180 degrees of inclination.
  if (inclm < 5.2359877e-2 || inclm > PI - 5.2359877e-2) shs = 0.0;
  // The band zeroed above is 3 degrees wide at either end. The test for an exactly zero sine keeps
  // 0 / 0 from making the rate a NaN. From here on shs is the node rate itself, which sgs needs
  // for its cosine term.
  if (sinim != 0.0) shs /= sinim;
  double sgs = sghs - cosim * shs;

  // Lunar terms.
  rec.dedt = ses + c.s1 * znl * c.s5;
  rec.didt = sis + c.s2 * znl * (c.z11 + c.z13);
  rec.dmdt = sls - znl * c.s3 * (c.z1 + c.z3 - 14.0 - 6.0 * emsq);
  double sghl = c.s4 * znl * (c.z31 + c.z33 - 6.0);
  double shll = -znl * c.s2 * (c.z21 + c.z23);
  if (inclm < 5.2359877e-2 || inclm > PI - 5.2359877e-2) shll = 0.0;
  // The Moon's share follows the Sun's pattern, but shll is left undivided, so the division by the
  // sine appears in each of the two corrections below.
  rec.domdt = sgs + sghl;
  rec.dnodt = shs;
  if (sinim != 0.0) {
    rec.domdt -= cosim / sinim * shll;
    rec.dnodt += shll / sinim;
  }

  // Without resonance the integrator fields keep their zeros, and the step returns before it reads
  // them.
  if (rec.irez == 0) return;
  double theta = std::fmod(rec.gsto, TWO_PI);
  // The inverse of the semi-major axis in Earth radii, from Kepler's third law.
  double aonv = std::pow(nm / rec.xke, X2O3);

  if (rec.irez == 2) {
    double cosisq = cosim * cosim;
    em = rec.ecco;
    emsq = eccsq;
    const HalfDayEccentricityFunctions g = half_day_eccentricity_functions(em);
    const double g201 = g.g201, g211 = g.g211, g310 = g.g310, g322 = g.g322, g410 = g.g410, g422 = g.g422,
                 g520 = g.g520, g521 = g.g521, g532 = g.g532, g533 = g.g533;

    double sini2 = sinim * sinim;
    double f220 = 0.75 * (1.0 + 2.0 * cosim + cosisq);
    double f221 = 1.5 * sini2;
    double f321 = 1.875 * sinim * (1.0 - 2.0 * cosim - 3.0 * cosisq);
    double f322 = -1.875 * sinim * (1.0 + 2.0 * cosim - 3.0 * cosisq);
    double f441 = 35.0 * sini2 * f220;
    double f442 = 39.3750 * sini2 * sini2;
    double f522 = 9.84375 * sinim *
                  (sini2 * (1.0 - 2.0 * cosim - 5.0 * cosisq) + 0.33333333 * (-2.0 + 4.0 * cosim + 6.0 * cosisq));
    double f523 = sinim * (4.92187512 * sini2 * (-2.0 - 4.0 * cosim + 10.0 * cosisq) +
                           6.56250012 * (1.0 + 2.0 * cosim - 3.0 * cosisq));
    double f542 = 29.53125 * sinim * (2.0 - 8.0 * cosim + cosisq * (-12.0 + 8.0 * cosim + 10.0 * cosisq));
    double f543 = 29.53125 * sinim * (-2.0 - 8.0 * cosim + cosisq * (12.0 + 8.0 * cosim - 10.0 * cosisq));
    double xno2 = nm * nm;
    double ainv2 = aonv * aonv;
    // temp1 gains one more factor of aonv before each higher degree: the d22 terms carry its
    // square, d32 the cube, d44 the fourth power, and d52 and d54 the fifth. The blocks therefore
    // cannot be reordered.
    double temp1 = 3.0 * xno2 * ainv2;
    double temp = temp1 * root22;
    rec.d2201 = temp * f220 * g201;
    rec.d2211 = temp * f221 * g211;
    temp1 *= aonv;
    temp = temp1 * root32;
    rec.d3210 = temp * f321 * g310;
    rec.d3222 = temp * f322 * g322;
    temp1 *= aonv;
    temp = 2.0 * temp1 * root44;
    rec.d4410 = temp * f441 * g410;
    rec.d4422 = temp * f442 * g422;
    temp1 *= aonv;
    temp = temp1 * root52;
    rec.d5220 = temp * f522 * g520;
    rec.d5232 = temp * f523 * g532;
    temp = 2.0 * temp1 * root54;
    rec.d5421 = temp * f542 * g521;
    rec.d5433 = temp * f543 * g533;
    // The resonant angle is the mean anomaly plus twice the node less twice the sidereal angle.
    // xfact is the rate of the same combination with the mean motion taken out, because the
    // integrator carries that separately in xni.
    rec.xlamo = std::fmod(rec.mo + rec.nodeo + rec.nodeo - theta - theta, TWO_PI);
    rec.xfact = rec.mdot + rec.dmdt + 2.0 * (rec.nodedot + rec.dnodt - RPTIM) - rec.no_unkozai;
  } else {
    double g200 = 1.0 + emsq * (-2.5 + 0.8125 * emsq);
    double g310 = 1.0 + 2.0 * emsq;
    double g300 = 1.0 + emsq * (-6.0 + 6.60937 * emsq);
    double f220 = 0.75 * (1.0 + cosim) * (1.0 + cosim);
    double f311 = 0.9375 * sinim * sinim * (1.0 + 3.0 * cosim) - 0.75 * (1.0 + cosim);
    double f330 = 1.0 + cosim;
    f330 = 1.875 * f330 * f330 * f330;
    // This local del1 is only the common factor of the three coefficients; rec.del1 is a different
    // quantity, computed from it below. The two third-degree terms take an extra factor of aonv.
    double del1 = 3.0 * nm * nm * aonv * aonv;
    rec.del2 = 2.0 * del1 * f220 * g200 * q22;
    rec.del3 = 3.0 * del1 * f330 * g300 * q33 * aonv;
    rec.del1 = del1 * f311 * g310 * q31 * aonv;
    // For one-day orbits the angle is the mean longitude less the sidereal angle, so perigee
    // enters it too, and xpidot supplies the combined perigee and node rates.
    rec.xlamo = std::fmod(rec.mo + rec.nodeo + rec.argpo - theta, TWO_PI);
    rec.xfact = rec.mdot + xpidot - RPTIM + rec.dmdt + rec.domdt + rec.dnodt - rec.no_unkozai;
  }
  // The integrator starts at the epoch with the unperturbed longitude and mean motion. The check
  // step at the end of sgp4_init already reads this point.
  rec.xli = rec.xlamo;
  rec.xni = rec.no_unkozai;
  rec.atime = 0.0;
}

}  // namespace

double days_since_1950(const ModifiedJulianDate& epoch) {
  // Modified Julian day 33281 is 1949 December 31, so day 33282 at noon gives 1.5.
  return static_cast<double>(epoch.days()) + static_cast<double>(epoch.nanoseconds()) / 86'400'000'000'000.0 - 33281.0;
}

double gsto_afspc(double ds50) {
  double ts70 = ds50 - 7305.0;
  // The small bias lets a time a rounding error short of midnight count as the new day; tfrac is
  // then slightly negative, which the linear formula below accepts.
  double ds70 = std::floor(ts70 + 1.0e-8);
  double tfrac = ts70 - ds70;
  constexpr double c1 = 1.72027916940703639e-2;  // rad per day of mean sidereal advance beyond one turn
  constexpr double thgr70 = 1.7321343856509374;  // angle at 1970 January 0.0
  constexpr double fk5r = 5.07551419432269442e-15;
  // Whole days advance the angle by c1 alone, since full turns drop out, while the day fraction
  // needs the full turn as well. For ds50 = 7306.5, ds70 is 1 and tfrac 0.5, giving 1.7321 +
  // 0.0172 + 3.1502 = 4.8995 rad.
  double gsto = std::fmod(thgr70 + c1 * ds70 + (c1 + TWO_PI) * tfrac + ts70 * ts70 * fk5r, TWO_PI);
  // fmod keeps the sign of its argument, so dates well before 1970 can come out negative and need
  // one turn added.
  return gsto < 0.0 ? gsto + TWO_PI : gsto;
}

std::expected<satrec, PropagationError> sgp4_init(const ClassicElements& el) {
  if (el.ephemeris_type != 0 && el.ephemeris_type != 2)
    return std::unexpected(PropagationError::unsupported_tle_ephemeris_type(el.ephemeris_type));

  satrec rec{};
  rec.bstar = el.b_star;
  rec.ecco = el.eccentricity;
  rec.argpo = el.arg_perigee_rad;
  rec.inclo = el.inclination_rad;
  rec.mo = el.mean_anomaly_rad;
  rec.nodeo = el.raan_rad;
  rec.no_kozai = el.mean_motion_rev_per_day / REV_PER_DAY_PER_RAD_PER_MIN;
  // With 'a', sgp4_dpper lifts a negative node into [0, 2 pi) when it uses the Lyddane form.
  rec.opsmode = 'a';
  rec.init = 'y';
  rec.t = 0.0;
  rec.radiusearthkm = wgs72::RADIUSEARTHKM;
  rec.xke = wgs72::XKE;
  rec.j2 = wgs72::J2;
  rec.j3oj2 = wgs72::J3OJ2;
  const double J2 = wgs72::J2, J4 = wgs72::J4, J3OJ2 = wgs72::J3OJ2;
  const double epoch = days_since_1950(el.epoch);

  // Atmosphere model: density falls as ((q0 - s) / (r - s))^4 above s = 78 km, q0 = 120 km.
  const double ss = 78.0 / rec.radiusearthkm + 1.0;
  const double qzms2ttemp = (120.0 - 78.0) / rec.radiusearthkm;
  const double qzms2t = qzms2ttemp * qzms2ttemp * qzms2ttemp * qzms2ttemp;

  // The element set's mean motion is Kozai's; the theory runs on Brouwer's, which differs by
  // the J2 correction of the semi-major axis.
  double eccsq = rec.ecco * rec.ecco;
  // The eccentricity must be below 1, for the root and for the divisions by these values.
  double omeosq = 1.0 - eccsq;
  double rteosq = std::sqrt(omeosq);
  double cosio = std::cos(rec.inclo);
  double cosio2 = cosio * cosio;
  if (el.ephemeris_type == 0) {
    // ak is the axis implied by Kozai's motion, adel its J2-corrected value. d1 changes sign with
    // 3 cos^2 i - 1: for an equatorial orbit it is positive and the recovered motion is the
    // smaller one.
    double ak = std::pow(rec.xke / rec.no_kozai, X2O3);
    double d1 = 0.75 * J2 * (3.0 * cosio2 - 1.0) / (rteosq * omeosq);
    double del = d1 / (ak * ak);
    double adel = ak * (1.0 - del * del - del * (1.0 / 3.0 + 134.0 * del * del / 81.0));
    del = d1 / (adel * adel);
    rec.no_unkozai = rec.no_kozai / (1.0 + del);
  } else {
    rec.no_unkozai = rec.no_kozai;
  }
  double ao = std::pow(rec.xke / rec.no_unkozai, X2O3);
  double sinio = std::sin(rec.inclo);
  double po = ao * omeosq;
  double con42 = 1.0 - 5.0 * cosio2;
  rec.con41 = -con42 - cosio2 - cosio2;
  double posq = po * po;
  double rp = ao * (1.0 - rec.ecco);
  rec.method = 'n';
  rec.gsto = gsto_afspc(epoch);
  rec.sinio = sinio;
  rec.cosio = cosio;

  // Low perigees omit the higher-order drag terms.
  rec.isimp = rp < 220.0 / rec.radiusearthkm + 1.0 ? 1 : 0;
  double sfour = ss;
  double qzms24 = qzms2t;
  double perige = (rp - 1.0) * rec.radiusearthkm;
  // Below 156 km of perigee the density reference height follows the perigee down.
  if (perige < 156.0) {
    // sfour is in kilometres until the last line of this block. A perigee of 120 km gives a
    // reference height of 42 km; the rule joins smoothly at both ends, with 78 at 156 km and 20 at
    // 98 km.
    sfour = perige < 98.0 ? 20.0 : perige - 78.0;
    double qzms24temp = (120.0 - sfour) / rec.radiusearthkm;
    qzms24 = qzms24temp * qzms24temp * qzms24temp * qzms24temp;
    sfour = sfour / rec.radiusearthkm + 1.0;
  }
  double pinvsq = 1.0 / posq;

  double tsi = 1.0 / (ao - sfour);
  rec.eta = ao * rec.ecco * tsi;
  double etasq = rec.eta * rec.eta;
  double eeta = rec.ecco * rec.eta;
  // eta passes 1 when the perigee lies below the reference height; the absolute value keeps the
  // 3.5 power real there.
  double psisq = std::fabs(1.0 - etasq);
  double coef = qzms24 * std::pow(tsi, 4.0);
  double coef1 = coef / std::pow(psisq, 3.5);
  double cc2 = coef1 * rec.no_unkozai *
               (ao * (1.0 + 1.5 * etasq + eeta * (4.0 + etasq)) +
                0.375 * J2 * tsi / psisq * rec.con41 * (8.0 + 3.0 * etasq * (8.0 + etasq)));
  rec.cc1 = rec.bstar * cc2;
  double cc3 = 0.0;
  // cc3 and xmcof divide by the eccentricity, so both stay zero for nearly circular orbits.
  if (rec.ecco > 1.0e-4) cc3 = -2.0 * coef * tsi * J3OJ2 * rec.no_unkozai * sinio / rec.ecco;
  rec.x1mth2 = 1.0 - cosio2;
  rec.cc4 = 2.0 * rec.no_unkozai * coef1 * ao * omeosq *
            (rec.eta * (2.0 + 0.5 * etasq) + rec.ecco * (0.5 + 2.0 * etasq) -
             J2 * tsi / (ao * psisq) *
                 (-3.0 * rec.con41 * (1.0 - 2.0 * eeta + etasq * (1.5 - 0.5 * eeta)) +
                  0.75 * rec.x1mth2 * (2.0 * etasq - eeta * (1.0 + etasq)) * std::cos(2.0 * rec.argpo)));
  rec.cc5 = 2.0 * coef1 * ao * omeosq * (1.0 + 2.75 * (etasq + eeta) + eeta * etasq);
  double cosio4 = cosio2 * cosio2;
  // The three factors scale the first-order J2, second-order J2 and J4 parts of the secular rates.
  double temp1 = 1.5 * J2 * pinvsq * rec.no_unkozai;
  double temp2 = 0.5 * temp1 * J2 * pinvsq;
  double temp3 = -0.46875 * J4 * pinvsq * pinvsq * rec.no_unkozai;
  rec.mdot = rec.no_unkozai + 0.5 * temp1 * rteosq * rec.con41 +
             0.0625 * temp2 * rteosq * (13.0 - 78.0 * cosio2 + 137.0 * cosio4);
  rec.argpdot = -0.5 * temp1 * con42 + 0.0625 * temp2 * (7.0 - 114.0 * cosio2 + 395.0 * cosio4) +
                temp3 * (3.0 - 36.0 * cosio2 + 49.0 * cosio4);
  double xhdot1 = -temp1 * cosio;
  rec.nodedot = xhdot1 + (0.5 * temp2 * (4.0 - 19.0 * cosio2) + 2.0 * temp3 * (3.0 - 7.0 * cosio2)) * cosio;
  double xpidot = rec.argpdot + rec.nodedot;
  rec.omgcof = rec.bstar * cc3 * std::cos(rec.argpo);
  rec.xmcof = 0.0;
  if (rec.ecco > 1.0e-4) rec.xmcof = -X2O3 * coef * rec.bstar / eeta;
  rec.nodecf = 3.5 * omeosq * xhdot1 * rec.cc1;
  rec.t2cof = 1.5 * rec.cc1;
  // Retrograde equatorial orbits would divide by zero.
  double d = std::fabs(cosio + 1.0) > 1.5e-12 ? 1.0 + cosio : 1.5e-12;
  rec.xlcof = -0.25 * J3OJ2 * sinio * (3.0 + 5.0 * cosio) / d;
  rec.aycof = -0.5 * J3OJ2 * sinio;
  // The step subtracts delmo and sinmao from their current values, so these drag corrections
  // vanish at the epoch.
  double delmotemp = 1.0 + rec.eta * std::cos(rec.mo);
  rec.delmo = delmotemp * delmotemp * delmotemp;
  rec.sinmao = std::sin(rec.mo);
  rec.x7thm1 = 7.0 * cosio2 - 1.0;

  // Periods of 225 minutes and more feel the Sun and Moon and, near 12 and 24 hours, the
  // tesseral harmonics: SDP4.
  if (TWO_PI / rec.no_unkozai >= 225.0) {
    rec.method = 'd';
    // Deep-space orbits use only the simple drag terms, here and in the step, whatever their
    // perigee.
    rec.isimp = 1;
    DeepSpaceCommon c = dscom(epoch, rec.ecco, rec.argpo, 0.0, rec.inclo, rec.nodeo, rec.no_unkozai, rec);
    // dsinit reads gsto, mdot and nodedot from rec, so it has to come after they are set.
    dsinit(c, xpidot, eccsq, rec);
  }

  if (rec.isimp != 1) {
    double cc1sq = rec.cc1 * rec.cc1;
    // d2, d3 and d4 go as the second, third and fourth powers of cc1, so they vanish with a zero
    // drag term. They multiply matching powers of time in the step, and the t cofactors are built
    // from them.
    rec.d2 = 4.0 * ao * tsi * cc1sq;
    double temp = rec.d2 * tsi * rec.cc1 / 3.0;
    rec.d3 = (17.0 * ao + sfour) * temp;
    rec.d4 = 0.5 * temp * ao * tsi * (221.0 * ao + 31.0 * sfour) * rec.cc1;
    rec.t3cof = rec.d2 + 2.0 * cc1sq;
    rec.t4cof = 0.25 * (3.0 * rec.d3 + rec.cc1 * (12.0 * rec.d2 + 10.0 * cc1sq));
    rec.t5cof =
        0.2 * (3.0 * rec.d4 + 12.0 * rec.cc1 * rec.d3 + 6.0 * rec.d2 * rec.d2 + 15.0 * cc1sq * (2.0 * rec.d2 + cc1sq));
  }

  // Unusable elements are reported here, before a caller gets the record. The step also writes its
  // working values into rec, and init turns to 'n' only once it has succeeded.
  auto check = sgp4_propagate_minutes(rec, 0.0);
  if (!check) return std::unexpected(std::move(check.error()));
  rec.init = 'n';
  return rec;
}

}  // namespace nv::sgp4
