/*
 * Computes Sun and Moon perturbations of a mean orbit and the resonance of near-one-day and
 * eccentric half-day orbits with Earth's rotation. The lunisolar path builds one coefficient set
 * per body at the epoch, then derives from the sets both the secular rates and the periodic
 * coefficients, which are evaluated later at each requested time. The resonance path classifies
 * the orbit, fills a block of amplitudes and phases, and integrates the resonant angle from it.
 * Set-up must come before integration and both need the same inputs. What persists between
 * integration calls is the cache the caller owns.
 */
#include "propagation/ppt3/lunisolar.hpp"

#include <cmath>

#include "core/constants.hpp"
#include "propagation/sgp4/half_day_resonance.hpp"

namespace nv::ppt3 {
namespace {

using constants::TWO_PI;
// TU from J1900 to J2000: the body polynomials count from J1900.
constexpr double J1900_TO_J2000_TU = 3911386.746944953;

// Radians per TU. Each is also the linear coefficient of that body's anomaly polynomial below, so
// the secular rates and the periodic terms assume the same motion and must be changed together.
constexpr double SUN_MEAN_MOTION = 0.00016063372073655;
constexpr double MOON_MEAN_MOTION = 0.0021293402795682;
// The periodic terms also use these doubled, as the literals 0.03350208 and 0.109800978 in
// ppt3_lunisolar_periodics, so a change here has to be carried there.
constexpr double SUN_ECCENTRICITY = 0.01675104;
constexpr double MOON_ECCENTRICITY = 0.054900489;
constexpr double SUN_C = 4.01584301841375e-05;
constexpr double MOON_C = 6.4502007741675755e-06;
// The Sun's perigee is held fixed, whereas the Moon's is recomputed for each epoch.
constexpr double SUN_SIN_G = -0.98085996787682;
constexpr double SUN_COS_G = 0.1947144663775236;
// The ecliptic's obliquity, which is also the Sun's orbit's inclination to the equator.
constexpr double SIN_OBLIQUITY = 0.3979853620232832;
constexpr double COS_OBLIQUITY = 0.917391765613359;

constexpr double SIN_3_DEG = 0.052335956242943835;
constexpr double EARTH_ROTATION_RAD_TU = 0.058833782030058124;
// The time, in TU after J2000, at which greenwich_angle is zero.
constexpr double GREENWICH_OFFSET_TU = 23.59579281353903;

// Takes TU since J1900 and returns an unreduced angle; add_body_periodics does the reduction.
double sun_mean_anomaly(double t) {
  return 6.2565835746793 + SUN_MEAN_MOTION * t - 1.7045606877397e-19 * t * t - 9.9483492730311e-28 * t * t * t;
}

double moon_mean_anomaly(double t) {
  return 5.1680003398476 + MOON_MEAN_MOTION * t + 1.0484570158785e-17 * t * t + 4.2493663323376e-27 * t * t * t;
}

// Takes TU since J2000, unlike the anomaly polynomials, so the J1900 shift must not be applied to
// its argument.
double greenwich_angle(double t_tu) { return reduce_two_pi((t_tu - GREENWICH_OFFSET_TU) * EARTH_ROTATION_RAD_TU); }

// The body's eccentricity zeta enters just l4 and g4, the terms that go with sin f. h2 and h3 are
// not divided by sin i, unlike the node rate in ppt3_lunisolar_rates, so dh still carries that
// factor and stays finite at zero inclination.
BodyPeriodicCoefficients body_periodic_coefficients(const CoefficientSet& z, double e2, double zeta) {
  return {
      .e2 = 2 * z.s1 * z.s6,
      .e3 = 2 * z.s1 * z.s7,
      .i2 = 2 * z.s2 * z.z12,
      .i3 = 2 * z.s2 * (z.z13 - z.z11),
      .l2 = -2 * z.s3 * z.z2,
      .l3 = -2 * z.s3 * (z.z3 - z.z1),
      .l4 = -2 * z.s3 * (-21 - 9 * e2) * zeta,
      .g2 = 2 * z.s4 * z.z32,
      .g3 = 2 * z.s4 * (z.z33 - z.z31),
      .g4 = -18 * z.s4 * zeta,
      .h2 = -2 * z.s2 * z.z22,
      .h3 = -2 * z.s2 * (z.z23 - z.z21),
  };
}

// One body's periodic terms from its mean anomaly and the eccentricity term of its true anomaly.
void add_body_periodics(LunisolarPeriodics& sum, const BodyPeriodicCoefficients& c, double mean_anomaly,
                        double true_anomaly_term) {
  const double m = reduce_two_pi(mean_anomaly);
  // True anomaly to first order in the body's eccentricity, f = m + 2e sin m. For the Sun at m =
  // π/2 this gives 1.5708 + 0.0335 = 1.6043.
  const double f = m + true_anomaly_term * std::sin(m);
  const double sin_f = std::sin(f);
  const double cos_f = std::cos(f);
  // Equal to -cos(2f)/4, and f3 to -sin(2f)/4, so both average to zero over a turn of f and leave
  // the constant part to the secular rates. At f = 0 they are -0.25 and 0.
  const double f2 = sin_f * sin_f / 2 - 0.25;
  const double f3 = -sin_f * cos_f / 2;
  // Adds to the sum instead of assigning, so the caller must start from zeros and call once per
  // body.
  sum.de += c.e2 * f2 + c.e3 * f3;
  sum.di += c.i2 * f2 + c.i3 * f3;
  sum.dl += c.l2 * f2 + c.l3 * f3 + c.l4 * sin_f;
  sum.dg += c.g2 * f2 + c.g3 * f3 + c.g4 * sin_f;
  sum.dh += c.h2 * f2 + c.h3 * f3;
}

}  // namespace

double reduce_two_pi(double x) {
  // fmod keeps the sign of x: -7 leaves -0.7168, which the next line lifts to 5.5664.
  double r = std::fmod(x, TWO_PI);
  return r < 0 ? r + TWO_PI : r;
}

// Projects the body's orbit axes onto the satellite's orbit axes and forms the products the rates
// and periodics need. Requires 0 <= e < 1 and a nonzero nu, since beta and nu are divisors.
CoefficientSet ppt3_body_coefficients(const BodyGeometry& b, const SatelliteAngles& sat) {
  const double theta = sat.cos_i;
  const double s = sat.sin_i;
  const double e2 = sat.e2;
  const double beta = std::sqrt(1 - e2);

  // (a1, a7, a8) is the unit vector to the body's perigee and (a3, a9, a10) the one 90° ahead in
  // its orbit, in equatorial axes with x along the satellite's node.
  const double a1 = b.cos_g * b.cos_h + b.sin_g * b.cos_i * b.sin_h;
  const double a3 = -b.sin_g * b.cos_h + b.cos_g * b.cos_i * b.sin_h;
  const double a7 = -b.cos_g * b.sin_h + b.sin_g * b.cos_i * b.cos_h;
  const double a8 = b.sin_g * b.sin_i;
  const double a9 = b.sin_g * b.sin_h + b.cos_g * b.cos_i * b.cos_h;
  const double a10 = b.cos_g * b.sin_i;

  // Tilting those axes by the satellite's inclination gives in-plane components a2 and a4 and
  // orbit-normal components a5 and a6; a1 and a3 lie along the node and do not change.
  const double a2 = theta * a7 + s * a8;
  const double a4 = theta * a9 + s * a10;
  const double a5 = -s * a7 + theta * a8;
  const double a6 = -s * a9 + theta * a10;

  const double so = sat.sin_omega;
  const double co = sat.cos_omega;
  // Turning by the argument of perigee gives x1 and x2 along the satellite's perigee and x3 and x4
  // across it. x5 to x8 are the normal components times its sine or cosine.
  const double x1 = a1 * co + a2 * so;
  const double x2 = a3 * co + a4 * so;
  const double x3 = -a1 * so + a2 * co;
  const double x4 = -a3 * so + a4 * co;
  const double x5 = a5 * so;
  const double x6 = a6 * so;
  const double x7 = a5 * co;
  const double x8 = a6 * co;

  CoefficientSet z;
  // z31 to z33 come first because z1 to z3 are built from them.
  z.z31 = 12 * x1 * x1 - 3 * x3 * x3;
  z.z32 = 24 * x1 * x2 - 6 * x3 * x4;
  z.z33 = 12 * x2 * x2 - 3 * x4 * x4;
  z.z1 = 6 * (a1 * a1 + a2 * a2) + (1 + e2) * z.z31;
  z.z2 = 12 * (a1 * a3 + a2 * a4) + (1 + e2) * z.z32;
  z.z3 = 6 * (a3 * a3 + a4 * a4) + (1 + e2) * z.z33;
  z.z11 = -6 * a1 * a5 + e2 * (-24 * x1 * x7 - 6 * x3 * x5);
  z.z12 = -6 * (a1 * a6 + a3 * a5) + e2 * (-24 * (x2 * x7 + x1 * x8) - 6 * (x3 * x6 + x4 * x5));
  z.z13 = -6 * a3 * a6 + e2 * (-24 * x2 * x8 - 6 * x4 * x6);
  z.z21 = 6 * a2 * a5 + e2 * (24 * x1 * x5 - 6 * x3 * x7);
  z.z22 = 6 * (a4 * a5 + a2 * a6) + e2 * (24 * (x2 * x5 + x1 * x6) - 6 * (x4 * x7 + x3 * x8));
  z.z23 = 6 * a4 * a6 + e2 * (24 * x2 * x6 - 6 * x4 * x8);

  // The other scale factors derive from s3, so it must be set first. With e = 0.6, beta is 0.8,
  // giving s2 = -0.625 s3, s4 = 0.8 s3 and s1 = -7.2 s3. A circular orbit has s1 = 0 and therefore
  // no eccentricity rate.
  z.s3 = b.c / sat.nu;
  z.s2 = -0.5 * z.s3 / beta;
  z.s4 = z.s3 * beta;
  z.s1 = -15 * sat.e * z.s4;
  z.s5 = x1 * x3 + x2 * x4;
  z.s6 = x2 * x3 + x1 * x4;
  z.s7 = x2 * x4 - x1 * x3;
  return z;
}

LunisolarCoefficients ppt3_lunisolar_coefficients(double nu, double e, double cos_i, double sin_i, double node,
                                                  double perigee, double t_ep) {
  const double t = t_ep + J1900_TO_J2000_TU;

  // The Moon's node on the ecliptic moves; its orbit's inclination to the equator and the
  // angle of its node follow from that node by spherical trigonometry.
  const double node_m = reduce_two_pi(4.5236015148519 - 8.6304618975717e-06 * t + 2.3696437417953e-18 * t * t +
                                      7.1059637664508e-28 * t * t * t);
  const double sin_node_m = std::sin(node_m);
  const double cos_node_m = std::cos(node_m);
  // Between 0.878 and 0.949 over a full turn of the node, so sin_i_m stays above 0.31 and is a
  // valid divisor.
  const double cos_i_m = 0.9136949707184078 - 0.03569269965930753 * cos_node_m;
  const double sin_i_m = std::sqrt(1 - cos_i_m * cos_i_m);
  const double sin_h_m = 0.08968344835059389 * sin_node_m / sin_i_m;
  // The positive root is right because |sin_h_m| stays below 0.29: the Moon's equatorial node
  // never strays far from the equinox.
  const double cos_h_m = std::sqrt(1 - sin_h_m * sin_h_m);
  // Arc along the Moon's orbit between its equatorial and ecliptic nodes. atan2 keeps the
  // quadrant, which an arcsine would lose.
  double psi =
      std::atan2(SIN_OBLIQUITY * sin_node_m / sin_i_m, COS_OBLIQUITY * sin_h_m * sin_node_m + cos_node_m * cos_h_m);
  if (psi < 0) psi += TWO_PI;
  const double gamma =
      5.8351515389308 + 1.8156703607937e-05 * t - 1.1778209966444e-17 * t * t - 3.6951011585544e-27 * t * t * t;
  // Moves the perigee's origin from the ecliptic node to the equatorial one. Left unreduced, since
  // just its sine and cosine are used.
  const double g_m = gamma + psi - node_m;

  const double cos_node = std::cos(node);
  const double sin_node = std::sin(node);
  // Filled by position: the perigee pair is sine first, the inclination pair cosine first. A swap
  // would still compile.
  const SatelliteAngles sat{std::sin(perigee), std::cos(perigee), cos_i, sin_i, e, e * e, nu};

  // The Sun's orbit crosses the equator at the equinox, so the relative node is the satellite's
  // own node.
  const BodyGeometry sun{SUN_SIN_G, SUN_COS_G, SIN_OBLIQUITY, COS_OBLIQUITY, cos_node, sin_node, SUN_C};
  // The last two angle terms are the cosine and sine of the satellite's node minus the Moon's,
  // from the difference formulas.
  const BodyGeometry moon{std::sin(g_m),
                          std::cos(g_m),
                          sin_i_m,
                          cos_i_m,
                          cos_h_m * cos_node + sin_h_m * sin_node,
                          sin_node * cos_h_m - cos_node * sin_h_m,
                          MOON_C};
  LunisolarCoefficients out;
  out.sun = ppt3_body_coefficients(sun, sat);
  out.moon = ppt3_body_coefficients(moon, sat);
  out.c_sun = SUN_C;
  out.c_moon = MOON_C;
  return out;
}

LunisolarRates ppt3_lunisolar_rates(const LunisolarCoefficients& c, double e, double cos_i, double sin_i) {
  const CoefficientSet& s = c.sun;
  const CoefficientSet& m = c.moon;
  const double ns = SUN_MEAN_MOTION;
  const double nl = MOON_MEAN_MOTION;
  const double e2 = e * e;
  LunisolarRates r;
  r.inclination = ns * s.s2 * (s.z11 + s.z13) + nl * m.s2 * (m.z11 + m.z13);
  r.eccentricity = ns * s.s1 * s.s5 + nl * m.s1 * m.s5;
  r.mean_anomaly = -ns * s.s3 * (s.z1 + s.z3 - 14 - 6 * e2) - nl * m.s3 * (m.z1 + m.z3 - 14 - 6 * e2);
  double h_sun = 0;
  double h_moon = 0;
  // Testing the sine covers both ends of the range at once: 2° and 178° both give 0.0349, below
  // the 0.0523 limit.
  if (sin_i >= SIN_3_DEG) {
    h_sun = -ns * s.s2 * (s.z21 + s.z23) / sin_i;
    h_moon = -nl * m.s2 * (m.z21 + m.z23) / sin_i;
  }
  r.node = h_sun + h_moon;
  r.perigee = ns * s.s4 * (s.z31 + s.z33 - 6) + nl * m.s4 * (m.z31 + m.z33 - 6) - cos_i * (h_sun + h_moon);
  return r;
}

LunisolarPeriodicCoefficients ppt3_lunisolar_periodic_coefficients(const LunisolarCoefficients& c, double e) {
  const double e2 = e * e;
  return {body_periodic_coefficients(c.sun, e2, SUN_ECCENTRICITY),
          body_periodic_coefficients(c.moon, e2, MOON_ECCENTRICITY)};
}

LunisolarPeriodics ppt3_lunisolar_periodics(const LunisolarPeriodicCoefficients& c, double t_tu) {
  const double t = t_tu + J1900_TO_J2000_TU;
  LunisolarPeriodics sum{0, 0, 0, 0, 0};
  add_body_periodics(sum, c.sun, sun_mean_anomaly(t), 0.03350208);
  add_body_periodics(sum, c.moon, moon_mean_anomaly(t), 0.109800978);
  return sum;
}

ResonanceKind ppt3_resonance_kind(double nu, double e) {
  // The limits correspond to periods of 1200 and 1800 minutes, and those below to 680 and 760. A
  // near-circular half-day orbit yields None, and so does a NaN mean motion, since each comparison
  // fails.
  if (0.04693851223461522 < nu && nu < 0.07040776835192282) return ResonanceKind::Synchronous;
  if (0.11117016055566761 <= nu && nu <= 0.12424900297398146 && e > 0.5) return ResonanceKind::HalfDay;
  return ResonanceKind::None;
}

namespace {

// Amplitudes for the angles lambda, 2 lambda and 3 lambda. The factors 2 and 3 in r2 and r3 are
// those multiples, and the extra division by a in r1 and r3 comes from their higher-degree
// harmonics.
void setup_synchronous(ResonanceBlock& r, const ResonanceInputs& in, double big_a, double theta_g) {
  const double e2 = in.e * in.e;
  const double th = in.cos_i;
  const double s = in.sin_i;
  const double a = in.a;
  r.r1 = (1 + 2 * e2) * (big_a / a) * (0.9375 * s * s * (1 + 3 * th) - 0.75 * (1 + th)) * 2.236814918073649e-06;
  r.r2 = (1 + e2 * (0.8125 * e2 - 2.5)) * 0.75 * (1 + th) * (1 + th) * 2 * big_a * 1.818300746347143e-06;
  r.r3 =
      (1 + e2 * (6.60937 * e2 - 6)) * 1.875 * (1 + th) * (1 + th) * (1 + th) * (big_a / a) * 3 * 2.1938098659638017e-07;
  r.lambda0 = reduce_two_pi(in.mean_anomaly + in.node + in.perigee - theta_g);
  // The integrator adds the current mean motion to k to get the angle's rate, so nu itself is left
  // out here.
  r.k = in.nu * (in.perigee_rate_per_nu + in.node_rate_per_nu) - EARTH_ROTATION_RAD_TU;
  r.phi1 = 0.12930469307141476;
  r.phi2 = 5.761573378155656;
  r.phi3 = 1.1060571641274692;
}

void setup_half_day(ResonanceBlock& r, const ResonanceInputs& in, double big_a, double theta_g) {
  const sgp4::HalfDayEccentricityFunctions g = sgp4::half_day_eccentricity_functions(in.e);

  const double th = in.cos_i;
  const double th2 = th * th;
  const double s = in.sin_i;
  const double s2 = s * s;
  // Inclination functions. At zero inclination those with a factor s vanish and f220 = 3 remains,
  // leaving d2201 as the sole amplitude.
  const double f220 = 0.75 * (1 + 2 * th + th2);
  const double f221 = 1.5 * s2;
  const double f321 = 1.875 * s * (1 - 2 * th - 3 * th2);
  const double f322 = -1.875 * s * (1 + 2 * th - 3 * th2);
  const double f441 = 35 * s2 * f220;
  const double f442 = 39.375 * s2 * s2;
  const double f522 = 6.5625 * s * (1.5 * s2 * (1 - 2 * th - 5 * th2) - (1 - 2 * th - 3 * th2));
  const double f523 = 6.5625 * s * ((1 + 2 * th - 3 * th2) - 1.5 * s2 * (1 + 2 * th - 5 * th2));
  const double f542 = 29.53125 * s * (2 - 8 * th + th2 * (-12 + 8 * th + 10 * th2));
  const double f543 = 29.53125 * s * (-2 - 8 * th + th2 * (12 + 8 * th - 10 * th2));

  constexpr double q22 = 1.818300746347143e-06;
  constexpr double q32 = 3.8204850882029386e-07;
  constexpr double q44 = 7.836782531525846e-09;
  constexpr double q52 = 1.1737535818090083e-07;
  constexpr double q54 = 2.2281458787198477e-09;
  const double a = in.a;
  // big_a already holds 1/a², so these reach the powers that harmonics of degree 3, 4 and 5 need.
  const double a_1 = big_a / a;
  const double a_2 = big_a / (a * a);
  const double a_3 = big_a / (a * a * a);
  r.d2201 = big_a * q22 * f220 * g.g201;
  r.d2211 = big_a * q22 * f221 * g.g211;
  r.d3210 = a_1 * q32 * f321 * g.g310;
  r.d3222 = a_1 * q32 * f322 * g.g322;
  r.d4410 = 2 * a_2 * q44 * f441 * g.g410;
  r.d4422 = 2 * a_2 * q44 * f442 * g.g422;
  r.d5220 = a_3 * q52 * f522 * g.g520;
  r.d5232 = a_3 * q52 * f523 * g.g532;
  r.d5421 = 2 * a_3 * q54 * f542 * g.g521;
  r.d5433 = 2 * a_3 * q54 * f543 * g.g533;

  // Perigee is absent from this angle; resonance_rates adds it term by term, which is why it takes
  // w. With nu near twice Earth's rotation, 0.11767, the angle is almost stationary.
  r.lambda0 = reduce_two_pi(in.mean_anomaly + 2 * (in.node - theta_g));
  r.k = 2 * (in.nu * in.node_rate_per_nu - EARTH_ROTATION_RAD_TU);
  r.g22 = 5.761573378155656;
  r.g32 = 0.9553930944654105;
  r.g44 = 2.1160060988356033;
  r.g52 = 1.1173044403826413;
  r.g54 = 4.5029518873797265;
}

// The derivatives of the resonant mean motion at the angle `lambda` (and, for the half-day
// kind, the argument of perigee `w`): ṅ and n̈.
struct ResonanceRates {
  double n_dot, n_ddot;
};

// n_ddot is returned as the slope of n_dot with respect to lambda, hence the factors 2 and 3 on
// the cosines; the integrator multiplies it by the angle's rate. The motion of w is not part of
// it.
ResonanceRates resonance_rates(const ResonanceBlock& r, double lambda, double w) {
  if (r.kind == ResonanceKind::Synchronous) {
    const double x1 = lambda - r.phi1;
    const double x2 = 2 * lambda - r.phi2;
    const double x3 = 3 * lambda - r.phi3;
    return {r.r1 * std::sin(x1) + r.r2 * std::sin(x2) + r.r3 * std::sin(x3),
            r.r1 * std::cos(x1) + 2 * r.r2 * std::cos(x2) + 3 * r.r3 * std::cos(x3)};
  }
  const double t1 = lambda + 2 * w - r.g22;
  const double t2 = lambda - r.g22;
  const double t3 = lambda + w - r.g32;
  const double t4 = lambda - w - r.g32;
  const double t5 = 2 * lambda + 2 * w - r.g44;
  const double t6 = 2 * lambda - r.g44;
  const double t7 = lambda + w - r.g52;
  const double t8 = lambda - w - r.g52;
  const double t9 = 2 * lambda + w - r.g54;
  const double t10 = 2 * lambda - w - r.g54;
  const double n_dot = r.d2201 * std::sin(t1) + r.d2211 * std::sin(t2) + r.d3210 * std::sin(t3) +
                       r.d3222 * std::sin(t4) + r.d4410 * std::sin(t5) + r.d4422 * std::sin(t6) +
                       r.d5220 * std::sin(t7) + r.d5232 * std::sin(t8) + r.d5421 * std::sin(t9) +
                       r.d5433 * std::sin(t10);
  const double n_ddot = r.d2201 * std::cos(t1) + r.d2211 * std::cos(t2) + r.d3210 * std::cos(t3) +
                        r.d3222 * std::cos(t4) + 2 * r.d4410 * std::cos(t5) + 2 * r.d4422 * std::cos(t6) +
                        r.d5220 * std::cos(t7) + r.d5232 * std::cos(t8) + 2 * r.d5421 * std::cos(t9) +
                        2 * r.d5433 * std::cos(t10);
  return {n_dot, n_ddot};
}

}  // namespace

ResonanceBlock ppt3_resonance_setup(const ResonanceInputs& in) {
  ResonanceBlock r;
  r.kind = ppt3_resonance_kind(in.nu, in.e);
  // The steps stay zero here, so a None block must not be integrated: a whole step would never
  // advance the time.
  if (r.kind == ResonanceKind::None) return r;
  const double theta_g = greenwich_angle(in.t_ep);
  const double big_a = 3 * in.nu * in.nu / (in.a * in.a);
  if (r.kind == ResonanceKind::Synchronous)
    setup_synchronous(r, in, big_a, theta_g);
  else
    setup_half_day(r, in, big_a, theta_g);
  r.step_forward = RESONANCE_STEP_TU;
  r.step_backward = -RESONANCE_STEP_TU;
  r.half_step_squared = RESONANCE_HALF_STEP_SQUARED;
  return r;
}

// Walks from the epoch in 720-minute steps and finishes with one partial step. A cache must serve
// a single block, because it is matched by epoch and direction, not by orbit.
ResonantMeanElements ppt3_resonance_integrate(const ResonanceBlock& r, const ResonanceInputs& in, double n0_rad_min,
                                              ResonanceCache& cache, double t_min) {
  const double t_ep = in.t_ep;
  const double t_now = t_ep + t_min / TU_MIN;
  double lambda = r.lambda0;
  double n_r = in.nu;
  double drift = 0;
  double reached = t_ep;

  if (t_now != t_ep) {
    const bool backward = t_now < t_ep;
    const double h = backward ? r.step_backward : r.step_forward;
    const auto direction = backward ? CacheDirection::Backward : CacheDirection::Forward;
    if (cache.direction != CacheDirection::Empty) {
      // Resume only on the same side of the same epoch and not past the requested time;
      // anything else would replay a different sequence of steps.
      if (cache.direction == direction && h * (t_now - cache.time_reached) >= 0 &&
          h * (cache.time_reached - t_ep) >= 0 && cache.epoch_key == t_ep) {
        lambda = cache.lambda;
        n_r = cache.mean_motion;
        drift = cache.drift;
        reached = cache.time_reached;
      } else {
        // Refilled below if the walk completes a whole step; otherwise it stays empty.
        cache.direction = CacheDirection::Empty;
      }
    }
    for (;;) {
      const double u = t_now - reached;
      // Perigee at the start of the step, measured from the epoch so that a resumed walk gets the
      // same value.
      const double w = in.perigee + in.perigee_rate_per_nu * in.nu * (reached - t_ep);
      const ResonanceRates rates = resonance_rates(r, lambda, w);
      // For 2000 minutes two whole steps reach 1440 and the last covers 560. An exact multiple
      // ends with a zero-length step.
      const bool whole = std::fabs(u) >= RESONANCE_STEP_TU;
      const double dt = whole ? h : u;
      const double d = whole ? r.half_step_squared : u * u / 2;
      // Taken before n_r changes, because both second-order updates below need the rate at the
      // start of the step.
      const double lambda_dot = n_r + r.k;
      n_r = n_r + dt * rates.n_dot + d * lambda_dot * rates.n_ddot;
      // What lambda would have gained without resonance; the return value subtracts it to isolate
      // the resonant part.
      drift = drift + (in.nu + r.k) * dt;
      lambda = lambda + lambda_dot * dt + d * rates.n_dot;
      if (!whole) break;
      reached = reached + h;
      // Saved after whole steps and not after the partial one, so later calls stay on the same
      // step grid whatever times were requested before.
      cache = {t_ep, reached, lambda, n_r, drift, direction};
    }
  }

  const double theta_g = greenwich_angle(t_now);
  const double node = reduce_two_pi(in.node + n0_rad_min * t_min * in.node_rate_per_nu);
  const double perigee = reduce_two_pi(in.perigee + n0_rad_min * t_min * in.perigee_rate_per_nu);
  // Inverts the definition of lambda0 for each kind, using the Greenwich angle, node and perigee
  // at the requested time.
  const double m =
      r.kind == ResonanceKind::Synchronous ? theta_g + lambda - node - perigee : 2 * theta_g + lambda - 2 * node;
  // Semi-major axis from Kepler's third law to first order: a mean motion 0.3% above nu lowers it
  // by 0.2%.
  return {reduce_two_pi(m), in.a - (2.0 / 3.0) * in.a * (n_r - in.nu) / in.nu, (lambda - r.lambda0) - drift};
}

}  // namespace nv::ppt3
