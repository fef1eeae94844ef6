/*
 * Computes how radiation pressure changes an orbit, as slow averaged element rates and as
 * corrections that vary within one revolution. rpdotz scales the push with acceleration, resolves
 * its direction with getrpterms, and asks shadow_crossing where the orbit is dark, so that only
 * the lit arc contributes. shadow_crossing turns the boundary condition into a quartic in the
 * cosine of true anomaly, solved by quartic_roots through largest_cubic_root. radper uses the same
 * direction and acceleration but ignores the shadow. The functions keep no state between calls,
 * and distances are in Earth radii and times in minutes.
 */
#include "propagation/xp/rp.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "log/log.hpp"
#include "propagation/xp/constants.hpp"
#include "propagation/xp/ls_rp.hpp"

namespace nv::xp {

namespace {

// Candidate slots that hold no root.
constexpr double NO_CANDIDATE = 999.0;

// ls[9] divides unsquared, so it must already hold the squared distance, in au², and be non-zero.
double acceleration(const LsData& ls, double rp_coeff) {
  // 4.5e-6 N/m² at one au, scaled by the inverse square distance, from m/s² to Earth radii/min².
  return rp_coeff * 4.5e-6 * 3600.0 / (ls[9] * 6378136.3);
}

// Largest real root of z³ + a2 z² + a1 z + a0.
double largest_cubic_root(double a2, double a1, double a0) {
  // Substituting z = t - a2/3 removes the square term and leaves t³ + p t + q; each return adds
  // the shift back. The sign of disc then separates one real root, repeated roots and three
  // distinct ones.
  const double p = a1 - a2 * a2 / 3;
  const double q = 2 * a2 * a2 * a2 / 27 - a2 * a1 / 3 + a0;
  const double disc = q * q / 4 + p * p * p / 27;
  const double shift = -a2 / 3;
  if (disc > 0) {
    const double sq = std::sqrt(disc);
    return std::cbrt(-q / 2 + sq) + std::cbrt(-q / 2 - sq) + shift;
  }
  // p == 0 is a triple root and must return first, because the next line divides by p. Otherwise
  // the candidates are the simple root 3q/p and the double root -3q/(2p).
  if (disc == 0) {
    if (p == 0) return shift;
    return std::max(3 * q / p, -3 * q / (2 * p)) + shift;
  }
  // Here disc < 0 forces p < 0, so the square root is real; the clamp keeps rounding from pushing
  // acos out of its domain. For z³ - 6z² + 11z - 6, p = -1, q = 0 and theta = π/6, so the largest
  // cosine term is 1 and the shift of 2 gives 3.
  const double m = 2 * std::sqrt(-p / 3);
  const double theta = std::acos(std::clamp(3 * q / (p * m), -1.0, 1.0)) / 3;
  return std::max({m * std::cos(theta), m * std::cos(theta - 2.0943951023931953),
                   m * std::cos(theta - 4.1887902047863905)}) +
         shift;
}

// Real roots of A0 c⁴ + ... + A4 by Ferrari's method, each refined by Newton steps on the quartic.
std::vector<double> quartic_roots(const std::array<double, 5>& a) {
  std::vector<double> roots;
  if (!exponent_bits_set(a[0])) return roots;
  const double b = a[1] / a[0], c = a[2] / a[0], d = a[3] / a[0], e = a[4] / a[0];
  // With x = y - b/4 the quartic becomes y⁴ + p y² + q y + r. The largest root z of its resolvent
  // cubic is the square of the coefficient s that splits it into two quadratics, so a negative z
  // ends the search with no roots.
  const double p = c - 3 * b * b / 8;
  const double q = d - b * c / 2 + b * b * b / 8;
  const double r = e - b * d / 4 + b * b * c / 16 - 3 * b * b * b * b / 256;
  const double z = largest_cubic_root(2 * p, p * p - 4 * r, -q * q);
  if (z < 0) return roots;
  auto quadratic = [&](double qb, double qc) {
    const double disc = qb * qb - 4 * qc;
    if (disc < 0) return;
    const double s = std::sqrt(disc);
    roots.push_back((-qb + s) / 2 - b / 4);
    roots.push_back((-qb - s) / 2 - b / 4);
  };
  const double s = std::sqrt(z);
  if (s < 1e-12) {
    // Biquadratic: y⁴ + p y² + r.
    const double disc = p * p - 4 * r;
    // A separate branch because the general split divides q by s. With p = -3 and r = -4, disc is
    // 25 and y2 is 4 or -1; the negative value is skipped, leaving y = ±2.
    if (disc >= 0) {
      for (double y2 : {(-p + std::sqrt(disc)) / 2, (-p - std::sqrt(disc)) / 2}) {
        if (y2 < 0) continue;
        roots.push_back(std::sqrt(y2) - b / 4);
        roots.push_back(-std::sqrt(y2) - b / 4);
      }
    }
  } else {
    // For y⁴ - 5y² + 4, z = 9 and s = 3, so the factors are y² + 3y + 2 and y² - 3y + 2, with
    // roots -1, -2, 2 and 1.
    quadratic(s, (p + z - q / s) / 2);
    quadratic(-s, (p + z + q / s) / 2);
  }
  // Polishing uses the original coefficients, which removes error built up by the divisions and
  // substitutions. A zero slope, as at a repeated root, stops it before the division.
  for (double& x : roots) {
    for (int k = 0; k < 3; ++k) {
      const double f = (((a[0] * x + a[1]) * x + a[2]) * x + a[3]) * x + a[4];
      const double df = ((4 * a[0] * x + 3 * a[1]) * x + 2 * a[2]) * x + a[3];
      if (df == 0 || !std::isfinite(df)) break;
      x -= f / df;
    }
  }
  return roots;
}

}  // namespace

// Projects the unit vector of longitude ls[10] and inclination ls[11] onto the orbit: sp towards
// perigee, sq a quarter turn ahead. The last two results are the negated component along the orbit
// normal times sin w and cos w, in that order. With ci = 1 and eps = 0 only the a5 terms survive,
// so sp = cos(lambda - w - node) and sq is its sine.
std::array<double, 4> getrpterms(const Kep& kep, const LsData& ls, double ci, double si) {
  const double w = kep[5], node = kep[4];
  const double lambda = wrap_two_pi(ls[10]), eps = ls[11];
  const double c_i = (1 + ci) / 2, s_i = (1 - ci) / 2;
  const double c_e = (1 + std::cos(eps)) / 2, s_e = (1 - std::cos(eps)) / 2;
  const double d = 0.5 * si * std::sin(eps);
  const double a1 = lambda + w + node, a2 = lambda + w - node, a3 = lambda + w, a4 = lambda - w, a5 = lambda - w - node,
               a6 = lambda - w + node;
  const double sp = c_i * s_e * std::cos(a1) + s_i * c_e * std::cos(a2) - d * std::cos(a3) + d * std::cos(a4) +
                    c_i * c_e * std::cos(a5) + s_i * s_e * std::cos(a6);
  const double sq = -c_i * s_e * std::sin(a1) - s_i * c_e * std::sin(a2) + d * std::sin(a3) + d * std::sin(a4) +
                    c_i * c_e * std::sin(a5) + s_i * s_e * std::sin(a6);
  const double sl = std::sin(lambda);
  const double sw_dot =
      std::cos(lambda) * si * std::sin(node) - std::cos(eps) * sl * si * std::cos(node) + std::sin(eps) * sl * ci;
  return {sp, sq, -sw_dot * std::sin(w), -sw_dot * std::cos(w)};
}

// p must be in Earth radii, since the shadow is a cylinder of radius one. Isolating the sin·cos
// term of the boundary equation and squaring gives the quartic, which also admits false roots that
// have to be filtered out below.
ShadowCrossing shadow_crossing(double e, double p, double b1, double b2) {
  const double p2 = p * p, p4 = p2 * p2;
  const double d21 = b2 * b2 - b1 * b1, o2 = 1 - b2 * b2;
  const std::array<double, 5> coeff{
      e * e * e * e / p4 - 2 * e * e * d21 / p2 + (b1 * b1 + b2 * b2) * (b1 * b1 + b2 * b2),
      4 * e * e * e / p4 - 4 * e * d21 / p2,
      6 * e * e / p4 - 2 * d21 / p2 - 2 * e * e * o2 / p2 + 2 * o2 * d21 - 4 * b1 * b1 * b2 * b2,
      4 * e / p4 - 4 * e * o2 / p2, 1 / p4 - 2 * o2 / p2 + o2 * o2};
  // Positive inside the cylinder, zero on its surface, but blind to which side of the Earth the
  // point is on; night supplies that. With e = 0, p = 2, b1 = 1 and b2 = 0 it is 1 at nu = π and
  // -3 at nu = π/2.
  auto shadow_fn = [&](double nu) {
    const double x = b1 * std::cos(nu) + b2 * std::sin(nu);
    const double y = 1 + e * std::cos(nu);
    return y * y + p2 * x * x - p2;
  };
  auto night = [&](double nu) { return b1 * std::cos(nu) + b2 * std::sin(nu) < 0; };
  std::array<double, 8> cand;
  cand.fill(NO_CANDIDATE);
  std::size_t k = 0;
  for (double c : quartic_roots(coeff)) {
    if (k + 2 > cand.size()) break;
    // A cosine fixes nu only up to sign, so both angles are tried. A root outside [-1, 1] gives
    // NaN, which the filter below rejects.
    const double nu = std::acos(c);
    cand[k++] = wrap_two_pi(nu);
    cand[k++] = wrap_two_pi(TWO_PI - nu);
  }
  std::vector<double> valid;
  for (double nu : cand)
    if (std::isfinite(nu) && nu < 900 && night(nu) && std::abs(shadow_fn(nu)) - 1e-13 < 1e-12) valid.push_back(nu);
  std::sort(valid.begin(), valid.end());
  // Repeated quartic roots yield nearly equal angles; merging them keeps one boundary from
  // counting twice.
  valid.erase(std::unique(valid.begin(), valid.end(), [](double x, double y) { return y - x < 1e-9; }), valid.end());
  NV_TRACE("norvane::propagation::xp::rp", "xp_shadow_pre e={:.17e} p={:.17e} sun=[{:.17e},{:.17e}] valid={}", e, p, b1,
           b2, valid.size());
  if (valid.size() < 2) return {};
  // Consecutive boundaries bound an arc; the arc whose middle is in shadow runs from an entry
  // to an exit. The longest such arc is the crossing (tangent roots give empty ones).
  ShadowCrossing best;
  double best_len = 0;
  // The modulo pairs the last boundary with the first, so an arc across perigee is also tested.
  // For boundaries 0.5 and 5.8 that arc has length 0.983 and middle 6.29; passing 2π is harmless
  // to the trigonometric tests.
  for (std::size_t j = 0; j < valid.size(); ++j) {
    const double from = valid[j], to = valid[(j + 1) % valid.size()];
    const double len = wrap_two_pi(to - from);
    const double mid = from + len / 2;
    if (night(mid) && shadow_fn(mid) > 0 && len > best_len) {
      best = {from, to};
      best_len = len;
    }
  }
  NV_TRACE("norvane::propagation::xp::rp", "xp_shadow_out out=[{:.17e},{:.17e}] e={:.17e}", best.entry, best.exit, e);
  return best;
}

// Averages over one revolution and needs 0 <= e < 1. The rates are those of mean longitude
// (without the mean motion itself), mean motion, tan(i/2) times sine and cosine of node, e times
// cosine and sine of node + w, and finally e. These stay regular for circular and equatorial
// orbits.
Rates7 rpdotz(const Kep& kep, const LsData& ls, double rp_coeff) {
  const double a = kep[0], e = kep[1], inc = kep[2], node = kep[4], w = kep[5];
  const double si = std::sin(inc), ci = std::cos(inc);
  const double nk = KE / std::pow(a, 1.5);
  const double beta = std::sqrt(1 - e * e);
  const auto [sp, sq, ws, wc] = getrpterms(kep, ls, ci, si);
  const double f = acceleration(ls, rp_coeff);
  const auto g = getlsparams(kep, ls, nk);
  const ShadowCrossing sh = shadow_crossing(e, a * (1 - e * e), g[2], g[3]);
  const double ef = std::sqrt((1 - e) / (1 + e));
  // Integration runs in eccentric anomaly over the lit part, hence from shadow exit to shadow
  // entry.
  const double e_start = wrap_two_pi(2 * std::atan(ef * std::tan(sh.exit / 2)));
  const double e_end = wrap_two_pi(2 * std::atan(ef * std::tan(sh.entry / 2)));
  double arc = e_end - e_start;
  // The lit arc may pass perigee: a start of 3.7 and an end of 2.6 give -1.1 + 2π = 5.18.
  if (e_start > e_end) arc += TWO_PI;
  NV_TRACE("norvane::propagation::xp::rp",
           "xp_rpdotz_branch_pre kep=[{:.17e},{:.17e},{:.17e},{:.17e},{:.17e},{:.17e}] "
           "E1={:.17e} E2={:.17e} dE={:.17e}",
           kep[0], kep[1], kep[2], kep[3], kep[4], kep[5], e_start, e_end, arc);
  double ndot, edot, idot, x, g0, k;
  // Equal entry and exit mean no shadow, so an arc near 0 or 2π counts as fully lit. These
  // formulas are the regular ones at arc = 2π, where the sine and cosine differences vanish; ndot
  // is zero because a constant force does no net work around a closed orbit.
  if (wrap_two_pi(arc) < 1e-12) {
    NV_TRACE("norvane::propagation::xp::rp", "xp_rpdotz_branch took=small_interval");
    const double h = nk * a;
    ndot = 0;
    edot = -1.5 * f * beta * sq / h;
    idot = -wc * 1.5 * e * f / (beta * h);
    x = -ws * 1.5 * e * f / (beta * h);
    g0 = 1.5 * f * beta * sp / h;
    k = -4.5 * e * f * sp / h;
  } else {
    NV_TRACE("norvane::propagation::xp::rp", "xp_rpdotz_branch took=regular");
    const double h = TWO_PI * nk * a;
    const double dc1 = std::cos(e_end) - std::cos(e_start), ds1 = std::sin(e_end) - std::sin(e_start);
    const double dc2 = std::cos(2 * e_end) - std::cos(2 * e_start), ds2 = std::sin(2 * e_end) - std::sin(2 * e_start);
    const double y = (e / 4) * dc2 - dc1;
    const double b = (1 + e * e) * ds1 - 1.5 * e * arc - (e / 4) * ds2;
    x = y * (f / h) * wc + b * (f / (h * beta)) * ws;
    idot = b * (f / (h * beta)) * wc - y * (f / h) * ws;
    g0 = sq * (f / h) * (dc2 / 4 - e * dc1) + sp * (f * beta / h) * (1.5 * arc - e * ds1 - ds2 / 4);
    edot = dc2 * sp * f * beta / (-8 * PI * nk * a) - (f * beta / h) * sq * (1.5 * arc + ds2 / 4 - 2 * e * ds1);
    ndot = f * (beta * ds1 * sq + dc1 * sp) * 1.5 / (PI * a);
    k = (f / h) * sp * ((2 * e * e + 5) * ds1 - 4.5 * e * arc - 1.25 * e * ds2) -
        f * (dc1 - (e / 4) * dc2) * (5 * beta / h) * sq;
  }
  // t is tan(i/2), which is singular at an inclination of π. x is the node rate times sin(i), so
  // no division by sin(i) is needed.
  const double t = si / (1 + ci);
  const double varpi = node + w;
  const double gg = g0 + e * t * x;
  const double sn = std::sin(node), cn = std::cos(node), sv = std::sin(varpi), cv = std::cos(varpi);
  return {k + e * g0 / (1 + beta) + t * x,
          ndot,
          (x * cn + idot * sn) / (1 + ci),
          (idot * cn - x * sn) / (1 + ci),
          edot * cv - gg * sv,
          gg * cv + edot * sv,
          edot};
}

// Periodic counterpart of rpdotz at eccentric anomaly big_e, for a fully lit orbit. The six
// corrections follow the order of its first six rates, so they can be matched slot by slot; n must
// be non-zero and e below 1.
std::array<double, 6> radper(const Kep& kep, const LsData& ls, double n, double rp_coeff, double big_e) {
  const double a = kep[0], e = kep[1], inc = kep[2], node = kep[4], w = kep[5];
  const double si = std::sin(inc), ci = std::cos(inc);
  const auto [sp, sq, ws, wc] = getrpterms(kep, ls, ci, si);
  const double f = acceleration(ls, rp_coeff);
  const double beta = std::sqrt(1 - e * e);
  const double d = n * n * a;
  const double se = std::sin(big_e), ce = std::cos(big_e), s2e = std::sin(2 * big_e), c2e = std::cos(2 * big_e);
  const double ff = (1 - e * e / 2) * se - (e / 4) * s2e;
  const double gg = (e / 4) * c2e - ce;
  const double e1 = f / (d * beta);
  const double h = e1 * (ff * ws + gg * beta * wc);
  const double i2 = e1 * (ff * wc - gg * beta * ws);
  const double j = (e / 2) * se;
  const double k = (beta / d) * f * (sp * (j - s2e / 4) + (c2e / 4 - e * ce) * sq / beta);
  const double dl = h * si / (1 + ci) + (5 / d) * f * (sp * ff + gg * beta * sq) + e * k / (beta + 1);
  const double dn = (3 / (n * a)) * f * (sp * ce + beta * sq * se);
  const double sn = std::sin(node), cn = std::cos(node);
  const double dchi = (sn * i2 + cn * h) / (1 + ci);
  const double dpsi = (cn * i2 - sn * h) / (1 + ci);
  const double g = e * h * si / (1 + ci) + k;
  const double c = -(beta / d) * f * ((s2e / 4 - j) * sq + c2e * sp / 4);
  const double varpi = node + w;
  return {dl, dn, dchi, dpsi, c * std::cos(varpi) - g * std::sin(varpi), c * std::sin(varpi) + g * std::cos(varpi)};
}

}  // namespace nv::xp
