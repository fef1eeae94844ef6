/*
 * Places the Sun and the Moon with analytic series and turns their pull on a satellite into
 * changes of its mean elements. The directions and distances from getlsdata feed the other
 * functions. For averaged rates (lsdotz) and short-periodic displacements (lsper), getlsparams
 * projects both bodies onto the perigee frame and scales their strength, then pert3 or perod3 runs
 * once per body and the results are added. lsrate skips that projection and evaluates the
 * point-mass attraction at the satellite's own position. No state is kept between calls.
 */
#include "propagation/xp/ls_rp.hpp"

#include <cmath>

#include "core/constants.hpp"
#include "propagation/xp/constants.hpp"

namespace nv::xp {

namespace {
using constants::ARCSECONDS_TO_RADIANS;
using constants::DEG_TO_RAD;

using Vec3 = std::array<double, 3>;
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

// Right-handed unit triad in equatorial axes, with p × q = w. With all three angles zero it is the
// x, y and z axes.
struct Frame {
  Vec3 p, q, w;
};
// Perigee, semi-latus and orbit-normal unit vectors.
Frame orbit_frame(const Kep& kep) {
  // Kep holds [a, e, i, M, node, argument of perigee], so slots 2, 4 and 5 are the three rotation
  // angles.
  const double ci = std::cos(kep[2]), si = std::sin(kep[2]);
  const double cn = std::cos(kep[4]), sn = std::sin(kep[4]);
  const double cw = std::cos(kep[5]), sw = std::sin(kep[5]);
  return {{cw * cn - sw * ci * sn, cw * sn + sw * ci * cn, sw * si},
          {-sw * cn - cw * ci * sn, -sw * sn + cw * ci * cn, cw * si},
          {si * sn, -si * cn, ci}};
}
}  // namespace

LsData getlsdata(double ds50, double radius_km) {
  // Julian centuries from J2000: ds50 = 18263.5 gives t = 0 and 54788.5 gives t = 1. The
  // polynomials below are in this t.
  const double t = (ds50 - 18263.5) / 36525.0, t2 = t * t, t3 = t2 * t;
  const double g = wrap_two_pi(
      (357.52772333333 + 35999.05034 * t - 0.00016027777777777733 * t2 - 3.3333333333333244e-6 * t3) * DEG_TO_RAD);
  const double eps = wrap_two_pi(
      (23.4392635861111 - 0.013025380555555521 * t - 1.305555555555552e-7 * t2 + 5.027777777777764e-7 * t3) *
      DEG_TO_RAD);
  // Longitude of the Sun's perigee, so g + varpi_s is its mean longitude: at t = 0, 357.528° +
  // 282.938° wraps to 280.466°.
  const double varpi_s =
      wrap_two_pi((282.938346111111 + 1.719457222222222 * t + 0.0004627777777777765 * t2 + 3.3333333333333244e-6 * t3) *
                  DEG_TO_RAD);
  // The Moon's mean anomaly, mean longitude, argument of latitude and elongation from the Sun, in
  // arcseconds before conversion. They agree with the solar angles: at t = 0 the longitude
  // 218.316° less the Sun's 280.466° gives the elongation 297.850°.
  const double l = wrap_two_pi((485866.733 + 1717915922.633 * t + 31.31 * t2 + 0.064 * t3) * ARCSECONDS_TO_RADIANS);
  const double lm = wrap_two_pi((785939.157 + 1732564372.598 * t - 5.802 * t2 + 0.019 * t3) * ARCSECONDS_TO_RADIANS);
  const double f = wrap_two_pi((335778.877 + 1739527263.137 * t - 13.257 * t2 + 0.011 * t3) * ARCSECONDS_TO_RADIANS);
  const double dd = wrap_two_pi((1072261.307 + 1602961601.328 * t - 6.891 * t2 + 0.019 * t3) * ARCSECONDS_TO_RADIANS);
  const double es = 0.01670832 - 4.2229e-5 * t - 1.26e-7 * t2;
  const double es2 = es * es, es3 = es2 * es, es4 = es2 * es2, es5 = es4 * es;
  using std::sin, std::cos;
  // The equation of the centre as a series in the eccentricity replaces a Kepler solution for the
  // Sun. The distance below expands in the same mean anomaly, so both must use the same g and es.
  const double lambda = g + varpi_s + (2 * es - 0.25 * es3 + 0.0520833333333333 * es5) * sin(g) +
                        (1.25 * es2 - 0.458333333333333 * es4) * sin(2 * g) +
                        (1.08333333333333 * es3 - 0.671875 * es5) * sin(3 * g) + 1.07291666666667 * es4 * sin(4 * g) +
                        1.14270833333333 * es5 * sin(5 * g);
  const double r_au = 1 - es * cos(g) - (es2 / 2) * (cos(2 * g) - 1) - (3 * es3 / 8) * (cos(3 * g) - cos(g)) -
                      (es4 / 3) * (cos(4 * g) - cos(2 * g)) -
                      (5 * es5 / 384) * (2 * cos(g) - 27 * cos(3 * g) + 25 * cos(5 * g));
  // The amplitudes are in arcseconds and the factor after the sum converts them all; a new term
  // must go inside the parentheses.
  const double lambda_m =
      lm + (22639.5 * sin(l) - 4586.465 * sin(l - 2 * dd) + 2369.912 * sin(2 * dd) + 769.016 * sin(2 * l) -
            668.146 * sin(g) - 411.608 * sin(2 * f) - 211.656 * sin(2 * l - 2 * dd) - 205.962 * sin(g + l - 2 * dd) +
            191.953 * sin(l + 2 * dd) - 165.145 * sin(g - 2 * dd) + 147.687 * sin(l - g) - 125.154 * sin(dd) -
            109.673 * sin(g + l)) *
               ARCSECONDS_TO_RADIANS;
  // The Moon's argument of latitude with its own periodic terms added. The latitude series below
  // takes the sine of this perturbed angle, except its last term, which uses the unperturbed f.
  const double f_c = f + (22609.07 * sin(l) - 4578.13 * sin(l - 2 * dd) + 2373.36 * sin(2 * dd) + 767.96 * sin(2 * l) +
                          192.72 * sin(l + 2 * dd) - 182.36 * sin(g + l - 2 * dd) - 165.06 * sin(g - 2 * dd) -
                          152.53 * sin(2 * l - 2 * dd) - 138.76 * sin(g - l) - 126.98 * sin(g) - 115.18 * sin(g + l) -
                          112.79 * sin(dd)) *
                             ARCSECONDS_TO_RADIANS;
  // A slow scale on the latitude amplitude. With t in centuries each cosine takes about 68 years,
  // and together they move q by no more than about 0.00055 from 1.
  const double q = 1.00000271 - 139.978e-6 * (0.53858 * cos(3.040944319 - 9.253193406 * t) +
                                              3.33179 * cos(4.523601504 - 9.242202921 * t) +
                                              0.064043 * cos(3.295762417 - 9.246503573 * t));
  const double beta_m = 0.089785955 * q * sin(f_c) - 3.02572e-5 * q * q * q * sin(3 * f_c) +
                        1.94e-8 * q * q * q * q * q * sin(5 * f_c) - 0.00255045 * sin(f - 2 * dd);
  // Horizontal parallax, whose inverse sine is the Moon's distance in Earth radii: the constant
  // 3422.7 arcseconds alone gives about 60.3.
  const double parallax =
      (3422.7 + 186.5398 * cos(l) + 34.3117 * cos(l - 2 * dd) + 28.2333 * cos(2 * dd) + 10.1657 * cos(2 * l) +
       3.0861 * cos(l + 2 * dd) + 1.9178 * cos(g - 2 * dd) + 1.4437 * cos(g + l - 2 * dd) + 1.1528 * cos(l - g) +
       0.6215 * cos(3 * l) + 0.6008 * cos(l - 4 * dd) + 0.3722 * cos(2 * l - 4 * dd) + 0.2833 * cos(2 * l + 2 * dd) +
       0.2607 * cos(4 * dd) + 0.2302 * cos(l - g + 2 * dd) + 0.1494 * cos(g + dd) + 0.1268 * cos(2 * l - g) -
       0.1038 * cos(g + 2 * l) - 0.1052 * cos(2 * f - 2 * dd) - 0.1093 * cos(l + dd) - 0.1187 * cos(3 * l - 2 * dd) -
       0.2257 * cos(l - g - 2 * dd) - 0.3 * cos(g + 2 * dd) - 0.3039 * cos(2 * l - 2 * dd) - 0.3997 * cos(g) -
       0.7136 * cos(l - 2 * f) - 0.949 * cos(g + l) - 0.9781 * cos(dd)) *
      ARCSECONDS_TO_RADIANS;
  const double ce = cos(eps), se = sin(eps), cb = cos(beta_m), sb = sin(beta_m);
  // Turns ecliptic longitude and latitude into equatorial axes by the obliquity, with the distance
  // already multiplied in. The norm taken next is therefore the distance itself, and dividing by
  // it leaves the unit vector.
  const Vec3 moon{cb * cos(lambda_m) / sin(parallax), (ce * cb * sin(lambda_m) - se * sb) / sin(parallax),
                  (se * cb * sin(lambda_m) + ce * sb) / sin(parallax)};
  const double rm = norm(moon);
  // Value-initialised because slot 0 and the slots after 11 are not assigned and must read as
  // zero.
  LsData out{};
  out[1] = moon[0] / rm;
  out[2] = moon[1] / rm;
  out[3] = moon[2] / rm;
  out[4] = rm;
  // The Sun's ecliptic latitude is taken as zero, so its direction needs only the longitude and
  // the obliquity.
  out[5] = cos(lambda);
  out[6] = ce * sin(lambda);
  out[7] = se * sin(lambda);
  // radius_km scales only the Sun. The Moon's distance is in Earth radii already through the
  // parallax. With 6378.135 km, 1 au comes to about 23455 radii.
  out[8] = r_au * ASTRONOMICAL_UNIT_KM / radius_km;
  out[9] = r_au * r_au;
  out[10] = lambda;
  out[11] = eps;
  return out;
}

// Takes a in Earth radii, like the distances in ls. The strengths carry the factor n, so pert3
// returns rates per unit of the time in n, while perod3 divides n out again.
std::array<double, 10> getlsparams(const Kep& kep, const LsData& ls, double n) {
  const Frame fr = orbit_frame(kep);
  // ls stores the Moon in slots 1 to 4 and the Sun in 5 to 8, whereas the returned array starts
  // with the Sun.
  const Vec3 sun{ls[5], ls[6], ls[7]}, moon{ls[1], ls[2], ls[3]};
  const double a = kep[0], rs = ls[8], rm = ls[4];
  const double ars = a / rs, arm = a / rm;
  // The quadrupole strength falls with the cube of the distance ratio, and the octupole strength
  // has one more factor a/r. At mean distances the Moon's quadrupole strength is about 2.2 times
  // the Sun's, whatever a is.
  const double ks = n * SUN_MASS_RATIO * ars * ars * ars, km = n * MOON_MASS_RATIO * arm * arm * arm;
  return {
      ks, ks * ars, dot(sun, fr.p), dot(sun, fr.q), dot(sun, fr.w), dot(moon, fr.p), dot(moon, fr.q), dot(moon, fr.w),
      km, km * arm};
}

// Returns [n', e', i', e varpi', sin i node', L'] without the unperturbed motion n in L'. The
// first entry is zero because the averaged attraction leaves the semi-major axis alone. Needs e
// below 1 and an inclination other than 180°, where 1 + cos i vanishes.
RateVector pert3(const Kep& kep, const std::array<double, 3>& pqw, double kq, double ko) {
  const double e = kep[1], e2 = e * e, w = kep[5];
  const double beta = std::sqrt(1 - e2), cw = std::cos(w), sw = std::sin(w);
  const double si = std::sin(kep[2]), ci = std::cos(kep[2]);
  const auto [p, q, wz] = pqw;
  const double p2 = p * p, q2 = q * q;
  const double edot = -7.5 * kq * e * beta * p * q -
                      (15.0 / 16.0) * ko * beta * q * (4 + 3 * e2 - 5 * (1 + 6 * e2) * p2 - 5 * (1 - e2) * q2);
  // Both out-of-plane factors are proportional to the body's component along the orbit normal, so
  // a body in the orbital plane changes neither inclination nor node.
  const double b = 1.5 * kq * wz / beta, m = (15.0 / 16.0) * ko * e * wz / beta;
  const double idot =
      b * ((1 + 4 * e2) * cw * p - (1 - e2) * sw * q) +
      m * (cw * (4 + 3 * e2) + 10 * (1 - e2) * sw * p * q - 5 * (1 - e2) * cw * q2 - 5 * (3 + 4 * e2) * cw * p2);
  const double u = 1.5 * kq * e * beta * (4 * p2 - q2 - 1) -
                   (15.0 / 16.0) * ko * beta * p * (5 * (1 + 4 * e2) * p2 + 5 * (1 - 3 * e2) * q2 - (4 + 9 * e2));
  const double bn =
      b * ((1 + 4 * e2) * sw * p + (1 - e2) * cw * q) -
      m * (5 * (3 + 4 * e2) * sw * p2 + 10 * (1 - e2) * cw * p * q + 5 * (1 - e2) * sw * q2 - (4 + 3 * e2) * sw);
  // u is e (w' + cos i node'). Since sin² i / (1 + cos i) = 1 - cos i, the added term supplies e
  // (1 - cos i) node' and the sum is e (w' + node'), with no division by e or sin i.
  const double evarpi = u + e * si * bn / (1 + ci);
  // The term e u / (1 + beta) stands for (1 - beta) u / e, because 1 - beta = e² / (1 + beta). It
  // stays finite for a circular orbit, where it is simply zero.
  const double ldot = e * u / (1 + beta) +
                      1.875 * ko * e * p * (5 * (3 + 4 * e2) * p2 + 15 * (1 - e2) * q2 - 3 * (4 + 3 * e2)) -
                      3 * kq * ((1 + 4 * e2) * p2 + (1 - e2) * q2 - (e2 + 2.0 / 3.0)) + si * bn / (1 + ci);
  return {0.0, edot, idot, evarpi, bn, ldot};
}

RateVector lsdotz(const Kep& kep, const LsData& ls, double n) {
  const auto g = getlsparams(kep, ls, n);
  RateVector sun = pert3(kep, {g[2], g[3], g[4]}, g[0], g[1]);
  const RateVector moon = pert3(kep, {g[5], g[6], g[7]}, g[8], g[9]);
  // To first order the two bodies act independently, so their rates add.
  for (int k = 0; k < 6; ++k) sun[k] += moon[k];
  return sun;
}

// Same output layout as pert3, but evaluated at the mean anomaly in kep instead of averaged over
// the orbit, so the first entry is generally not zero.
RateVector lsrate(const Kep& kep, const LsData& ls, double n) {
  const double a = kep[0], e = kep[1], inc = kep[2], w = kep[5];
  const double beta = std::sqrt(1 - e * e);
  const auto [big_e, one_minus] = finde(e, kep[3]);
  // Both arguments share the divisor 1 - e cos E, which is positive for e below 1 and leaves the
  // angle unchanged.
  const double nu = wrap_two_pi(std::atan2(beta * std::sin(big_e) / one_minus, (std::cos(big_e) - e) / one_minus));
  const double r = a * one_minus, p = a * (1 - e * e);
  const Frame fr = orbit_frame(kep);
  const double cu = std::cos(w + nu), su = std::sin(w + nu);
  // The in-plane unit vectors along the node line and 90° ahead of it.
  const Vec3 nx{std::cos(kep[4]), std::sin(kep[4]), 0.0};
  const Vec3 ny = cross(fr.w, nx);
  const Vec3 rhat{cu * nx[0] + su * ny[0], cu * nx[1] + su * ny[1], cu * nx[2] + su * ny[2]};
  const Vec3 that = cross(fr.w, rhat);
  const Vec3 sat{r * rhat[0], r * rhat[1], r * rhat[2]};
  // Acceleration relative to the Earth's centre: the body's pull on the satellite less its pull on
  // the Earth. Without the second term the whole system's fall towards the body would count as a
  // perturbation.
  auto body = [&](const Vec3& dir, double dist, double mass) {
    const Vec3 pos{dist * dir[0], dist * dir[1], dist * dir[2]};
    const Vec3 rel{pos[0] - sat[0], pos[1] - sat[1], pos[2] - sat[2]};
    const double rr = norm(rel), d3 = dist * dist * dist;
    const double rr3 = rr * rr * rr;
    return Vec3{mass * (rel[0] / rr3 - pos[0] / d3), mass * (rel[1] / rr3 - pos[1] / d3),
                mass * (rel[2] / rr3 - pos[2] / d3)};
  };
  const Vec3 am = body({ls[1], ls[2], ls[3]}, ls[4], MOON_MASS_RATIO);
  const Vec3 as = body({ls[5], ls[6], ls[7]}, ls[8], SUN_MASS_RATIO);
  // The masses are ratios to the Earth's and the distances are Earth radii; KE2 supplies the
  // Earth's gravitational parameter in these units.
  const Vec3 acc{KE2 * (am[0] + as[0]), KE2 * (am[1] + as[1]), KE2 * (am[2] + as[2])};
  const double ar = dot(acc, rhat), at = dot(acc, that), an = dot(acc, fr.w);
  const double snu = std::sin(nu), cnu = std::cos(nu);
  const double na = n * a, na2b = n * a * a * beta;
  const double si = std::sin(inc), ci = std::cos(inc);
  // The rate of a from Gauss's equation, converted through n² a³ = constant: n' = -1.5 (n / a) a'.
  // An orbit growing by 1% slows by about 1.5%.
  const double ndot = -(1.5 * n / a) * (2 / (n * beta)) * (e * snu * ar + (p / r) * at);
  const double edot = (beta / na) * (snu * ar + ((p + r) * cnu + e * r) * at / p);
  const double idot = r * cu * an / na2b;
  const double snode = r * su * an / na2b;
  const double u = (beta / na) * ((p + r) * snu * at / p - cnu * ar);
  const double evarpi = u + e * si * snode / (1 + ci);
  // As in pert3, only the perturbation of the mean longitude is given; the caller's n is not
  // included.
  const double ldot = e * u / (1 + beta) - 2 * r * ar / (n * a * a) + si * snode / (1 + ci);
  return {ndot, edot, idot, evarpi, snode, ldot};
}

}  // namespace nv::xp

namespace nv::xp {

// Each xN below is one part of one element's displacement, either quadrupole (scaled by q or kq)
// or octupole (o or ko). The return statement joins them, and several later parts reuse earlier
// ones, so their order matters.
RateVector perod3(const Kep& kep, const std::array<double, 6>& prm, double n) {
  const double e = kep[1], inc = kep[2], w = kep[5];
  const double kq = prm[0], ko = prm[1], P = prm[2], Q = prm[3], W = prm[4], ea = prm[5];
  const double e2 = e * e, e4 = e2 * e2;
  const double beta = std::sqrt(1 - e2), beta2 = beta * beta;
  const double c1 = std::cos(ea), c2 = std::cos(2 * ea), c3 = std::cos(3 * ea), c4 = std::cos(4 * ea);
  const double s1 = std::sin(ea), s2 = std::sin(2 * ea), s3 = std::sin(3 * ea), s4 = std::sin(4 * ea);
  const double cw = std::cos(w), sw = std::sin(w);
  // This is tan(i / 2), the factor that turns sin i Δnode into (1 - cos i) Δnode; at i = 90° it is
  // 1.
  const double t = std::sin(inc) / (1 + std::cos(inc));
  // es is e sin E, which by Kepler's equation is E - M. The strengths already contain n, so q and
  // o are plain numbers and the displacements need no further time factor.
  const double es = e * s1, q = kq / n, o = ko / n;
  const double P2 = P * P, Q2 = Q * Q;
  const double A = 5 * (P2 - Q2), B = 5 * Q2 - 1, C = 5 * (P2 - 3 * Q2), D = 5 * (3 * P2 - Q2), G = 5 * Q2 - 3;
  const double H = 3 * P2 - 1, Z = 3 * Q2 - 1, F1 = 10 * P2 + 1 - 5 * Q, L5 = A + B * e2;
  // Shared by the quadrupole parts x3, x10 and x13, so a change here moves node, inclination and
  // mean longitude together.
  const double J = 5 * e * c1 - (1 + e2) * c2 + (e / 3) * c3;

  // x1 and x2 are the octupole out-of-plane amplitudes in perigee axes. They are not displacements
  // yet: x6 and x14 rotate them by the argument of perigee.
  const double x1 =
      ((5.25 * e2 + 0.75 + e4) * A + (5.25 * e2 + 1 + 0.75 * e4) * B) * s1 -
      es * (0.625 * B * e * (3 * e2 + 4) + 3.125 * (P2 - Q2) * e * (4 * e2 + 3)) -
      s2 * (0.25 * B * e * (4 * e2 + 3) + 1.25 * (P2 - Q2) * e * (3 * e2 + 4)) +
      s3 * (A * (3 * e2 + 1) + B * (3 * e2 + e4)) / 12 - s4 * (e / 32) * L5 +
      2.5 * beta * P * Q * ((e2 + 2.5) * e * c2 - (6 * e2 + 1) * c1 - (2 * e2 + 1) * c3 / 3 + (e / 8) * c4);
  const double x2 =
      ((2 * e2 + 3) * A + (e2 + 6) * B) * (e * beta / 8) * c2 -
      ((2 * e2 + 1) * A + (3 * e2 + 4) * B) * (beta / 4) * c1 - ((2 * e2 + 1) * A + 3 * e2 * B) * (beta / 12) * c3 +
      (e / 32) * beta * L5 * c4 +
      10 * P * Q * beta2 * ((1 + e2) * s1 / 4 - 0.625 * e * es + (e / 4) * s2 - (1 + e2) * s3 / 12 + (e / 32) * s4);
  const double x3 = (q / beta) * W *
                        (0.75 * ((2 * e2 + 1) * P * sw - Q * cw * beta2) * s2 -
                         3 * e * (0.25 * Q * cw * beta2 + (e2 + 2.75) * P * sw) * s1 -
                         (e / 4) * (P * sw - Q * cw * beta2) * s3 + 0.75 * beta * (Q * sw + P * cw) * J) +
                    (1.5 * q / beta) * W * es * (Q * cw * beta2 + (4 * e2 + 1) * P * sw);
  const double x4 =
      -1.5 * o * Q *
          ((e / 4) * c1 * (11 * e2 + 65 * P2 - 4 - 100 * P2 * e2 - 15 * Q2 + 15 * Q2 * e2) +
           0.125 * c2 * (2 - 5 * e2 - 4 * e4 - 25 * P2 + 40 * P2 * e2 + 20 * P2 * e4 + 5 * Q2 - 5 * Q2 * e2) +
           (e / 12) * c3 * (3 * e2 - 15 * P2 + 5 * Q2 - 5 * Q2 * e2) +
           (c4 / 32) * (15 * P2 - e2 - 10 * P2 * e2 - 5 * Q2 + 5 * Q2 * e2)) +
      1.5 * o * P * beta *
          ((e / 4) * s1 * (-36 - 11 * e2 + 65 * P2 + 20 * P2 * e2 - 15 * Q2 - 5 * Q2 * e2) +
           0.125 * es * (20 + 45 * e2 - 25 * P2 - 100 * P2 * e2 - 25 * Q2 + 75 * Q2 * e2) +
           0.25 * s2 * (1 + 7 * e2 - 5 * P2 - 5 * P2 * e2 + 10 * Q2 - 20 * Q2 * e2) +
           (e / 12) * s3 * (15 * Q2 + 5 * Q2 * e2 - 5 * P2 - e2) + (s4 / 32) * (5 * P2 - e2 - 15 * Q2 + 5 * Q2 * e2));
  const double x5 = q * beta *
                        ((e / 4) * Z * s2 + (1 + 0.75 * Q2 - 3.75 * P2 - e2 * H) * s1 - (Q2 - P2) * s3 / 4 +
                         (0.75 * P * Q / beta) * ((6 - 11 * e2) * c1 + e * (1 + e2) * c2 - (2 - e2) * c3 / 3)) +
                    1.5 * q * beta * e * (4 * P2 - Q2 - 1) * es;
  // The rotated pair gives sin i Δnode here and Δi in x14. Both carry W, as do x3 and x10, so a
  // body in the orbital plane displaces neither.
  const double x6 = (1.5 * o / beta) * W * (sw * x1 + cw * x2);
  const double x14 = (1.5 * o / beta) * W * (cw * x1 - sw * x2);
  // Octupole part of ΔL, built like the L' of pert3: the node share through t, the e u / (1 +
  // beta) share through x4, then its own series. x13 repeats the pattern with x3 and x5.
  const double x7 =
      t * x6 + e * x4 / (1 + beta) -
      3 * o *
          (P * (0.25 * ((21 * e2 + 3 + 4 * e4) * C + 3 * (21 * e2 + 4 + 3 * e4) * B) * s1 -
                0.625 * e * (C * (4 * e2 + 3) + 3 * (3 * e2 + 4) * B) * es -
                (e / 4) * (C * (3 * e2 + 4) + 3 * (4 * e2 + 3) * B) * s2 +
                ((3 * e2 + 1) * C + 3 * B * (3 * e2 + e4)) * s3 / 12 - (e / 32) * (C + 3 * e2 * B) * s4) +
           Q * beta *
               (-0.25 * (G * (3 * e2 + 4) + D * (6 * e2 + 1)) * c1 + (e / 8) * ((e2 + 6) * G + (2 * e2 + 5) * D) * c2 -
                (3 * e2 * G + (2 * e2 + 1) * D) * c3 / 12 + (e / 32) * (D + e2 * G) * c4));
  // Uses ko, not o, because Δn has the dimension of n. x15 uses kq for the same reason.
  const double x8 =
      (1.125 * ko / beta) *
      (4 * e * (1 - 5 * P2) * Q * beta2 * s2 +
       Q * (3 * e2 - 4 + e4 + 5 * P2 + 15 * P2 * e2 + 5 * Q2 - 10 * Q2 * e2 + 5 * Q2 * e4 - 20 * P2 * e4) * s1 +
       Q * beta2 * (D + G * e2) * s3 / 3 + P * beta * ((4 * e2 + 1) * C + (11 * e2 + 4) * B) * c1 -
       2 * e * beta * P * (C + (e2 + 2) * B) * c2 + P * beta * (C + 3 * e2 * B) * c3 / 3);
  const double x10 = (q / beta) * W *
                         (0.75 * (Q * sw * beta2 + (2 * e2 + 1) * P * cw) * s2 -
                          3 * e * ((e2 + 2.75) * P * cw - (Q / 4) * sw * beta2) * s1 -
                          (e / 4) * (Q * sw * beta2 + P * cw) * s3 + 0.75 * beta * (Q * cw - P * sw) * J) +
                     (1.5 * q / beta) * W * es * ((4 * e2 + 1) * P * cw - Q * sw * beta2);
  const double x11 = 1.5 * o * beta *
                     (e * beta * P * ((4 * e2 + 1) * C / 2 - 2 * B) * c1 -
                      0.125 * beta * P * ((2 * e2 + 1) * C - (3 * e2 + 2) * B) * c2 + (e / 6) * beta * P * C * c3 -
                      beta * P * (C + e2 * B) * c4 / 32 + 0.625 * Q * (F1 * (3 * e2 + 4) - D * (4 * e2 + 3)) * es +
                      (e / 4) * Q * (-24 - 4 * e2 + 90 * P2 + 50 * P2 * e2 + 10 * Q2 - 10 * Q2 * e2) * s1 +
                      (Q / 4) * (8 * e2 - 1 - 10 * P2 + 5 * Q2 - 25 * P2 * e2 + 10 * Q2 * e2) * s2 +
                      (e / 12) * Q * (3 * D - (e2 + 3) * F1 + 3 - 3 * e2 + 15 * P2 - 10 * Q2 + 5 * Q2 * e2) * s3 +
                      (Q / 32) * (e2 * F1 - D) * s4);
  const double x12 =
      2.25 * q * beta * P * Q * ((3 * e2 + 2) * s1 - e * s2 + (2 - e2) * s3 / 9) - 7.5 * q * e * beta * P * Q * es +
      0.25 * q * beta2 * ((6 * Q2 - 3 * P2 - 1) * e * c2 + 3 * (P2 - 5 * Q2 + 4.0 / 3.0) * c1 - (Q2 - P2) * c3);
  const double x13 = e * x5 / (1 + beta) - 5.25 * q * (beta2 * Q2 + (4 * e2 + 1) * P2 - e2 - 2.0 / 3.0) * es -
                     7 * q *
                         (0.375 * ((2 * e2 + 1) * P2 - beta2 * Q2 - e2) * s2 -
                          1.5 * e * (0.25 * beta2 * Q2 + (e2 + 2.75) * P2 - 0.25 * e2 - 1) * s1 -
                          (e / 24) * (3 * P2 - 3 * beta2 * Q2 - e2) * s3 + 0.75 * beta * P * Q * J) +
                     t * x3;
  const double x15 =
      -3 * kq *
      (1.5 * beta * P * Q * s2 - 3 * e * beta * P * Q * s1 - e * H * c1 + 0.25 * (Z * e2 + 3 * (P2 - Q2)) * c2);
  // x8 and x11 are subtracted while the other octupole parts are added. In the fourth entry, e t
  // (x3 + x6) completes the perigee displacement with e (1 - cos i) Δnode.
  return {x15 - x8, x12 - x11, x10 + x14, x5 + e * t * x3 + x4 + e * t * x6, x6 + x3, x7 + x13};
}

RateVector lsper(const Kep& kep, double n, const LsData& ls, double ea) {
  const auto g = getlsparams(kep, ls, n);
  const RateVector sun = perod3(kep, {g[0], g[1], g[2], g[3], g[4], ea}, n);
  // The Moon's strengths sit behind its direction in g, at 8 and 9, unlike the Sun's, which come
  // first; perod3 expects strengths before direction.
  const RateVector moon = perod3(kep, {g[8], g[9], g[5], g[6], g[7], ea}, n);
  RateVector out;
  for (int k = 0; k < 6; ++k) out[k] = sun[k] + moon[k];
  return out;
}

}  // namespace nv::xp
