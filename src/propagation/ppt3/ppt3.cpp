/*
 * Turns a TLE's mean elements into a TEME position and velocity in two stages. ppt3_initialise
 * does the time-independent work once and leaves it in a PropagationBlock; ppt3_propagate_minutes
 * only reads that block, advances the mean elements, adds the lunisolar and zonal periodic terms,
 * and converts the result to kilometres. PPT3 keeps a block with its UTC epoch and turns target
 * epochs into minutes. The block mixes units (rates per minute, per TU of TU_MIN minutes, and per
 * radian of mean motion), so a use has to match the unit of its field.
 */
#include "propagation/ppt3/ppt3.hpp"

#include <algorithm>
#include <cmath>

#include "core/constants.hpp"
#include "propagation/sgp4/sgp4.hpp"

namespace nv {
namespace ppt3 {
namespace {

using constants::TWO_PI;
constexpr double EARTH_RADIUS_KM = 6378.135;
using constants::WGS72_MU;
// Earth radii^(3/2) per minute: the mean-motion scale of the element set's validity check.
constexpr double KE = 0.07436691613317341;
constexpr double VALIDITY_1_5_J2 = 0.0016239240000000001;
constexpr double K2 = 0.00054130789501014;
constexpr double K4 = 6.2098875e-07;
constexpr double J3_CONSTANT = 2.5388100430714e-06;
constexpr double J5_CONSTANT = 2.1848265806466e-07;
using constants::REV_PER_DAY_PER_RAD_PER_MIN;
// 1440² / 2π: dividing rev/day² by it gives rad/min².
constexpr double REV_DAY2_PER_RAD_MIN2 = 330023.68999535416;
constexpr double J2000_MJD = 51544.5;

// (1 - exp(-100 D5²)) / D5 in a form that stays accurate as D5 goes to zero, where it takes the
// place of 1/D5 and so removes the critical-inclination singularity:
// 1 - exp(-2^11 x) = (1 - exp(-x)) · ∏ (1 + exp(-x)^(2^k)) with x = 100 D5² / 2^11, and the
// first factor is x · Σ (-x)^k / (k+1)! summed from its largest term.
double damped_inverse(double d5) {
  // 100 / 2^11 = 0.048828125. The result is built as d5 times this factor, with no division by d5,
  // so d5 = 0 gives exactly 0 while d5 = 1 gives 1 to double precision.
  constexpr double x_per_d5_squared = 25.0 / 512.0;
  const double x = x_per_d5_squared * d5 * d5;
  double term = 1;
  double series = 1;
  // With d5 = 1 - 5cos²i between -4 and 1, x stays below 0.79 and the first dropped term is under
  // 1e-12.
  for (int k = 1; k <= 12; ++k) {
    term = term * -x / (k + 1);
    series += term;
  }
  // q is squared on each pass, so at step k it holds exp(-x)^(2^k); the eleven factors stand for
  // the eleven doublings from x to 2^11·x.
  double q = std::exp(-x);
  double product = 1;
  for (int k = 0; k <= 10; ++k) {
    product *= 1 + q;
    q *= q;
  }
  return d5 * x_per_d5_squared * series * product;
}

// x - 2π·(the integer nearest x/2π, halves away from zero).
double wrap_pi(double x) { return x - TWO_PI * std::round(x / TWO_PI); }

// One added turn is enough because the callers pass atan2 results, which lie within ±π.
double positive_angle(double x) { return x < 0 ? x + TWO_PI : x; }

// Expands the zonal theory into the numbered slots that ppt3_propagate_minutes multiplies by sines
// and cosines. It reads a, e0, i0 and cos_i0 from the block, so it has to run after those are
// final.
void fill_periodic_coefficients(PropagationBlock& b, double beta2, double beta) {
  const double e0 = b.e0;
  const double e02 = e0 * e0;
  const double th = b.cos_i0;
  const double th2 = th * th;
  const double th4 = th2 * th2;
  const double s = std::sin(b.i0);
  const double p = b.a * beta2;
  const double p2 = p * p;
  const double g2 = K2 / p2;
  const double g4 = K4 / (p2 * p2);
  const double g3 = J3_CONSTANT / (p2 * p);
  const double g5 = J5_CONSTANT / (p2 * p2 * p);
  const double d5 = 1 - 5 * th2;
  // Stands for 1/d5 in the long-period terms. Near i = 63.43°, cos²i is 1/5 and d5 is 0; r is then
  // 0 instead of infinite, and these terms stay bounded.
  const double r = damped_inverse(d5);

  const double a3 = g3 / (4 * g2);
  const double a5 = 5 * g5 / (64 * g2);
  const double q = 10 * g4 / (3 * g2);
  const double q1 = 5 * g4 / (12 * g2);
  const double big_p = a3 + (4 + 3 * e02) * (1 - 9 * th2 - 24 * th4 * r) * a5;
  const double v = (1 - 5 * th2 - 16 * th4 * r) * e02 * (7.0 / 6.0) * a5;
  const double l = (1 - 11 * th2 - 40 * th4 * r) * g2 / 8 - (1 - 3 * th2 - 8 * th4 * r) * q1;
  const double w = e0 * th * s * s * a5;
  const double x = (5 + 32 * th2 * r + 80 * th4 * r * r) * e02 * w * (7.0 / 9.0);
  const double y0 = 3 + 16 * th2 * r + 40 * th4 * r * r;
  const double y = y0 * (4 + 3 * e02) * w * 6;
  const double z = (1 - 9 * th2 - 24 * th4 * r) * a5;
  const double h = 1 + r * (8 * th2 + 20 * th4 * r);
  // tan(i/2) by half-angle roots: cos i = 0.5 gives 0.5 / 0.866 = 0.577, the tangent of 30°.
  const double tau = std::sqrt((1 - th) / 2) / std::sqrt((1 + th) / 2);
  // Equals (1 - beta) / e0² without the division by e0², so a circular orbit gives 1/2 rather than
  // 0/0.
  const double kappa = 1 / (1 + beta);
  const double beta3 = beta2 * beta;

  // Slot numbers are shared with ppt3_propagate_minutes: 2 to 4 and 12 to 14 feed the eccentricity
  // pair, 1, 18, 19 and 22 the sigma term, 15 to 17 and 22 the eta term, and 5 and 9 to 11 the
  // angle sum. Renumbering one side alone would mix up the terms.
  auto& c = b.c;
  c[1] = -e0 * th * big_p;
  c[2] = -beta2 * s * v;
  c[3] = e0 * beta2 * l;
  c[4] = beta2 * s * big_p;
  c[5] = d5;
  c[6] = beta;
  c[7] = beta2;
  c[8] = s * s;
  c[9] = -v * (e0 * th * tau / 3 + e0 * s * (beta + kappa + 2.0 / 3.0)) - tau * x;
  c[10] = 25 * e02 * (th2 * r) * (th4 * r) * (g2 - q / 5) + (beta3 - 1) * l -
          th * e02 * ((10 * h + 1) * g2 - (2 * h + 1) * q) / 8 -
          e02 * ((1 - 33 * th2 - 200 * th4 * r) * g2 - (1 - 9 * th2 - 40 * th4 * r) * q) / 16;
  c[11] = e0 * s * ((beta + kappa) * a3 + (5 * (4 + 3 * e02) + beta2 * (4 + 9 * e02) * kappa) * z) +
          e0 * th * tau * big_p + tau * y;
  c[12] = beta * beta2 * s * v;
  c[13] = beta * e0 * beta2 * l;
  c[14] = -(a3 + (4 + 9 * e02) * z) * s * beta3;
  c[15] = -v * e0 * th / 3 - x;
  c[16] = -s * e02 * th * ((11 + 80 * th2 * r + 200 * th4 * r * r) * g2 / 8 - y0 * q1);
  c[17] = e0 * th * big_p + y;
  c[18] = e0 * th * v;
  c[19] = -e0 * th * (e0 / s) * l;
  // 2 - 3sin²i is 3cos²i - 1, the factor of the short-period terms without the perigee; c[21] goes
  // with the terms in twice the perigee.
  c[20] = 2 - 3 * s * s;
  c[21] = 3 * s * s;
  c[22] = s * th * g2 / 2;
  c[23] = g2;
  b.gamma2 = g2;
  b.gamma2_4 = g2 / 4;
  b.gamma2_2 = g2 / 2;
  b.t1 = tau;
  b.t2 = beta + kappa;
  b.t3 = kappa;
  b.t4 = beta3;
}

}  // namespace

// Each pass takes two plain steps and extrapolates to their limit. For M = 1 and e = 0.1 the steps
// give 1.08415 and 1.08839, and the extrapolation 1.08862, against a root of 1.08860. Below e = 1
// the second step is shorter than the first, so the divisor, which is their difference, does not
// vanish.
double ppt3_solve_kepler(double mean_anomaly, double e) {
  double e0 = mean_anomaly;
  for (int aitken = 0; aitken < 20; ++aitken) {
    const double e1 = mean_anomaly + e * std::sin(e0);
    if (std::fabs(e1 - e0) < 1e-8) return e1;
    const double e2 = mean_anomaly + e * std::sin(e1);
    if (std::fabs(e2 - e1) < 1e-8) return e2;
    e0 = e2 + (e2 - e1) * (e2 - e1) / (2 * e1 - e0 - e2);
  }
  return e0;
}

std::expected<StateKmKms, PropagationError> ppt3_propagate_minutes(const PropagationBlock& b, ResonanceCache& cache,
                                                                   double t) {
  const auto& c = b.c;
  // Secular and resonant part.
  double m_s = b.mean_anomaly0 + b.n0 * t;
  double a_s = b.a;
  double d_lambda = 0;
  // A resonant orbit replaces the linear mean anomaly and the constant axis with integrated ones,
  // and its longitude correction enters phi below.
  if (b.resonance.kind != ResonanceKind::None) {
    const ResonantMeanElements res = ppt3_resonance_integrate(b.resonance, b.resonance_inputs, b.n0, cache, t);
    m_s = res.mean_anomaly;
    a_s = res.semi_major_axis;
    d_lambda = res.longitude_correction;
  }

  const double e_t = b.e0 + b.eccentricity_rate * t;
  // Written as a negated range test so that a NaN is refused too. It comes before the Kepler solve
  // and the root of 1 - e_t², which need this range.
  if (!(0 <= e_t && e_t < 1))
    return std::unexpected(PropagationError::invalid_ppt3_state("eccentricity outside [0,1)"));

  const double drag = b.n2 * t * t;
  // The angle swept by the mean motion, in radians. Node and perigee rates are per radian of it,
  // so drag and resonance carry both angles along: phi = 6 with a rate of -0.001 moves the node by
  // -0.006 rad.
  const double phi = drag + b.n0 * t + d_lambda;
  const double omega = b.perigee0 + phi * b.perigee_rate_per_nu;
  const double node = b.node0 + phi * b.node_rate_per_nu;
  const double a_t = a_s + b.a_rate * t / TU_MIN;
  const double cos_i_t = std::cos(b.i0 + b.inclination_rate * t / TU_MIN);

  // The resonance inputs hold no drag term, so drag is added here for resonant and plain orbits
  // alike.
  const double m = reduce_two_pi(drag + m_s);
  const double ecc_anomaly = ppt3_solve_kepler(m, e_t);
  const double sin_e = std::sin(ecc_anomaly);
  const double cos_e = std::cos(ecc_anomaly);
  const double denom = 1 - e_t * cos_e;
  const double sin_f = std::sqrt(1 - e_t * e_t) * sin_e / denom;
  const double cos_f = (cos_e - e_t) / denom;

  const LunisolarPeriodics ls = ppt3_lunisolar_periodics(b.lunisolar, b.t_ep + t / TU_MIN);

  const double sin_w = std::sin(omega);
  const double cos_w = std::cos(omega);
  // Multiple angles come from identities instead of further trigonometric calls: for a perigee of
  // 60°, c2 = 2·0.25 - 1 = -0.5 and c3 = 0.5·(1 - 3) = -1.
  const double c2 = 2 * cos_w * cos_w - 1;
  const double s2 = 2 * sin_w * cos_w;
  const double c3 = cos_w * (4 * cos_w * cos_w - 3);
  const double s3 = sin_w * (3 - 4 * sin_w * sin_w);
  const double cos_2f = cos_f * cos_f - sin_f * sin_f;
  const double sin_2f = 2 * sin_f * cos_f;
  const double cos_3f = cos_2f * cos_f - sin_2f * sin_f;
  const double sin_3f = sin_2f * cos_f + cos_2f * sin_f;
  // With w the perigee, u and v are the cosine and sine of 2w + f, 2w + 2f and 2w + 3f by their
  // number; k3 is 3cos(2w + f) + cos(2w + 3f).
  const double u1 = c2 * cos_f - s2 * sin_f;
  const double v1 = s2 * cos_f + c2 * sin_f;
  const double u2 = c2 * cos_2f - s2 * sin_2f;
  const double v2 = s2 * cos_2f + c2 * sin_2f;
  const double v3 = s2 * cos_3f + c2 * sin_3f;
  const double k3 = 3 * u1 + (c2 * cos_3f - s2 * sin_3f);
  // The ratio of semi-latus rectum to radius, whose cube drives the short-period change of the
  // axis below.
  const double rho = 1 + e_t * cos_f;
  const double psi = rho * (rho + 1);
  const double psi_c = cos_f * (psi + 1);
  const double beta2 = c[7];
  const double beta = c[6];

  const double big_delta = 2 * c[20] * sin_f * (psi + beta2) + c[21] * (v1 * (beta2 - psi) + v3 * (psi + beta2 / 3));

  // Lyddane's eccentricity–mean-anomaly pair, free of the small-eccentricity divisor.
  const double e_c = e_t + c[4] * sin_w + c[3] * c2 + c[2] * s3 + ls.de +
                     b.gamma2_2 * (c[21] * u2 * (b.e0 + psi_c) + c[20] * (psi_c + b.e0 * b.t2) - k3 * beta2 * c[8]);
  // The eccentricity times the shift of the mean anomaly, paired with e_c as the two legs of a
  // right triangle.
  const double e_s = c[12] * c3 + c[13] * s2 + c[14] * cos_w + e_t * ls.dl - big_delta * b.gamma2_4 * beta;
  const double sin_m = std::sin(m);
  const double cos_m = std::cos(m);
  const double e_osc = std::sqrt(e_c * e_c + e_s * e_s);
  // Turns the pair by m, which gives m + atan2(e_s, e_c). With e_c = 0.003 and e_s = 0.004 the
  // eccentricity is 0.005 and the shift 0.927 rad: a large shift at small eccentricity, reached
  // without dividing by it.
  const double l_osc = positive_angle(std::atan2(sin_m * e_c + cos_m * e_s, cos_m * e_c - sin_m * e_s));

  const double f = positive_angle(std::atan2(sin_f, cos_f));
  // f and m can sit on opposite sides of zero: f = 0.01 and m = 6.28 differ by -6.27, which wraps
  // to 0.013. Unwrapped, a whole turn times six would enter chi.
  const double chi = 6 * wrap_pi(f - m + e_t * sin_f) - (3 * v2 + e_t * (3 * v1 + v3));

  // Lyddane's node–inclination pair, free of the small-inclination divisor.
  const double c_h = std::sqrt((1 + cos_i_t) / 2);
  const double sigma = std::sqrt((1 - cos_i_t) / 2) +
                       (c_h / 2) * (ls.di + (3 * u2 + b.e0 * k3) * c[22] + c[1] * sin_w + c[19] * c2 + c[18] * s3);
  // The node terms carry a factor sin i; dividing by 2cos(i/2) leaves sin(i/2) times the node
  // shift, the partner of sigma.
  const double eta = (c[15] * c3 + c[16] * s2 + c[17] * cos_w + ls.dh - c[22] * chi) / (2 * c_h);
  const double sin_node = std::sin(node);
  const double cos_node = std::cos(node);
  const double h_osc = positive_angle(std::atan2(sin_node * sigma + cos_node * eta, cos_node * sigma - sin_node * eta));

  const double big_lambda =
      m + omega + node + c[9] * c3 + c[10] * s2 + c[11] * cos_w +
      b.gamma2_4 * (2 * (3 * v2 + e_t * (3 * v1 + v3)) + big_delta * b.e0 * b.t3 - chi * (2 * b.cos_i0 + c[5])) +
      b.t1 * ls.dh + ls.dg + ls.dl;
  // The perigee is what remains of the well-defined sum after anomaly and node. Near a circular or
  // equatorial orbit those two may jump, but the perigee takes up the opposite jump and the
  // position stays continuous.
  const double g_osc = reduce_two_pi(big_lambda - l_osc - h_osc);

  const double m_osc = reduce_two_pi(l_osc);
  const double e_anom = ppt3_solve_kepler(m_osc, e_osc);
  const double sin_e2 = std::sin(e_anom);
  const double cos_e2 = std::cos(e_anom);
  const double denom2 = 1 - e_osc * cos_e2;
  const double f_osc =
      positive_angle(std::atan2(std::sqrt(1 - e_osc * e_osc) * sin_e2 / denom2, (cos_e2 - e_osc) / denom2));

  const double rho3 = rho * rho * rho;
  const double e_osc2 = e_osc * e_osc;
  const double p_osc = (1 - e_osc2) * (a_t + b.gamma2 * (a_t / beta2) * (u2 * rho3 * c[21] + c[20] * (rho3 - b.t4)));
  // Also discards an anomaly solved above with an eccentricity of 1 or more. A NaN eccentricity
  // passes these comparisons and is caught by the finiteness test at the end.
  if (p_osc <= 0 || e_osc2 < 0 || e_osc >= 1)
    return std::unexpected(PropagationError::invalid_ppt3_state("non-physical osculating elements"));

  // cos i = 1 - 2sin²(i/2), with the pair's squared length as sin²(i/2): sigma = 0.5 and eta = 0
  // give 0.5, or 60°.
  const double cos_inc = 1 - 2 * (sigma * sigma + eta * eta);
  const double sin_inc = std::sqrt(1 - cos_inc * cos_inc);
  const double p_km = EARTH_RADIUS_KM * p_osc;
  const double cos_fo = std::cos(f_osc);
  const double sin_fo = std::sin(f_osc);
  const double r = p_km / (1 + e_osc * cos_fo);
  // Below one Earth radius the satellite has re-entered: a decay, as SGP4 reports it.
  if (r < EARTH_RADIUS_KM)
    return std::unexpected(
        PropagationError::satellite_decayed("produced a decayed state with radius below one Earth radius"));
  const double v_c = std::sqrt(WGS72_MU / p_km);

  const double ch = std::cos(h_osc);
  const double sh = std::sin(h_osc);
  const double cg = std::cos(g_osc);
  const double sg = std::sin(g_osc);
  // p points to perigee and q lies 90° ahead in the orbit plane; position and velocity are
  // combinations of these two unit vectors.
  const double px = ch * cg - cos_inc * sh * sg;
  const double py = sh * cg + cos_inc * ch * sg;
  const double pz = sin_inc * sg;
  const double qx = -ch * sg - cos_inc * sh * cg;
  const double qy = cos_inc * ch * cg - sh * sg;
  const double qz = sin_inc * cg;
  const double rc = r * cos_fo;
  const double rs = r * sin_fo;
  const double vp = -v_c * sin_fo;
  const double vq = v_c * (e_osc + cos_fo);
  StateKmKms out{rc * px + rs * qx, rc * py + rs * qy, rc * pz + rs * qz,
                 vp * px + vq * qx, vp * py + vq * qy, vp * pz + vq * qz};
  // Every component: a node-inclination pair past the unit circle leaves sin i, and so only the
  // out-of-plane terms, NaN.
  if (!std::all_of(out.begin(), out.end(), [](double x) { return std::isfinite(x); }))
    return std::unexpected(PropagationError::invalid_ppt3_state("produced a non-finite state"));
  return out;
}

// Works in order: validity check, lunisolar rates, mean axis, secular rates, drag, then resonance
// and periodic coefficients, since each step reads fields set by those before it.
std::expected<PropagationBlock, PropagationError> ppt3_initialise(const InitialElements& el, bool with_third_bodies) {
  PropagationBlock b;
  b.e0 = el.eccentricity;
  b.i0 = el.inclination;
  b.cos_i0 = std::cos(b.i0);
  b.node0 = el.node;
  b.perigee0 = el.perigee;
  b.mean_anomaly0 = el.mean_anomaly;
  const double th = b.cos_i0;
  const double th2 = th * th;
  const double s = std::sin(b.i0);
  const double beta2 = 1 - b.e0 * b.e0;
  const double beta = std::sqrt(beta2);
  b.n0 = el.mean_motion_rev_day / REV_PER_DAY_PER_RAD_PER_MIN;

  // Recovers the SGP4-style semi-major axis only to refuse element sets whose mean motion and
  // eccentricity describe no orbit.
  const double a1 = std::pow(KE / b.n0, 2.0 / 3.0);
  const double delta1 = VALIDITY_1_5_J2 * (3 * th2 - 1) / (a1 * a1 * beta2 * beta);
  const double a0 = a1 * (1 - delta1 * (1.0 / 3.0 + delta1 * (1 + (134.0 / 81.0) * delta1)));
  // The negated test also refuses a NaN, which a negative mean motion or an eccentricity above 1
  // produces through the power or the root.
  if (!(a0 > 0))
    return std::unexpected(PropagationError::invalid_ppt3_state("recovered a non-positive semi-major axis"));

  b.t_ep = (el.mjd_utc - J2000_MJD) * 1440 / TU_MIN;

  const double nu = b.n0 * TU_MIN;
  LunisolarCoefficients ls{};
  LunisolarRates ls_rates{0, 0, 0, 0, 0};
  if (with_third_bodies) {
    ls = ppt3_lunisolar_coefficients(nu, b.e0, th, s, b.node0, b.perigee0, b.t_ep);
    ls_rates = ppt3_lunisolar_rates(ls, b.e0, th, s);
  }
  b.inclination_rate = ls_rates.inclination;

  // Brouwer's mean semi-major axis from the mean motion, with the lunisolar mean-anomaly rate
  // taken out of it first.
  const double nu_c = nu - ls_rates.mean_anomaly;
  const double th4 = th2 * th2;
  const double big_a =
      25 * beta2 + 16 * beta - 15 + th2 * (30 - 96 * beta - 90 * beta2) + th4 * (25 * beta2 + 144 * beta + 105);
  // Starts from Kepler's third law in Earth radii and TU, where a = nu^(-2/3). The zonal
  // corrections are small and depend on the axis, so each pass recomputes g2 and g4 from the last
  // axis; the rates below use the values of the fifth pass.
  double a = std::pow(nu_c, -2.0 / 3.0);
  double g2 = 0;
  double g4 = 0;
  for (int pass = 0; pass < 5; ++pass) {
    const double p = a * beta2;
    g2 = K2 / (p * p);
    g4 = K4 / (p * p * p * p);
    a = std::pow((1 + 1.5 * g2 * beta * (3 * th2 - 1) + (3.0 / 32.0) * g2 * g2 * beta * big_a +
                  (15.0 / 16.0) * g4 * beta * b.e0 * b.e0 * (3 - 30 * th2 + 35 * th4)) /
                     nu_c,
                 2.0 / 3.0);
  }
  b.a = a;
  // The Keplerian motion at the mean axis over nu, close to 1; it converts the zonal rates to
  // radians per radian of nu.
  const double f = 1 / (std::pow(a, 1.5) * nu);
  b.node_rate_per_nu =
      ls_rates.node / nu +
      f * th *
          (-3 * g2 + (3.0 / 8.0) * g2 * g2 * (9 * beta2 + 12 * beta - 5 + th2 * (-36 * beta - 35 - 5 * beta2)) +
           (5.0 / 4.0) * g4 * (5 - 3 * beta2) * (3 - 7 * th2));
  b.perigee_rate_per_nu =
      ls_rates.perigee / nu +
      f * ((3.0 / 32.0) * g2 * g2 *
               (25 * beta2 + 24 * beta - 35 + th2 * (90 - 192 * beta - 126 * beta2) +
                th4 * (45 * beta2 + 360 * beta + 385)) -
           1.5 * g2 * (1 - 5 * th2) +
           (5.0 / 16.0) * g4 * (21 - 9 * beta2 + th2 * (126 * beta2 - 270) + th4 * (385 - 189 * beta2)));

  // Drag from the first mean-motion derivative alone: the mean anomaly grows by N₂·t², and the
  // axis and eccentricity shrink in step with it.
  b.n2 = el.mean_motion_dot_rev_day2 / REV_DAY2_PER_RAD_MIN2;
  // From a ∝ n^(-2/3), the axis changes by -(2/3)·a·n'/n, and n' = 2·N₂ makes the factor 4/3. The
  // squared TU_MIN turns rad/min² into rad/TU², so d is per TU.
  const double d = (4.0 / 3.0) * a * b.n2 * TU_MIN * TU_MIN / nu;
  b.a_rate = -d;
  b.eccentricity_rate = (ls_rates.eccentricity - beta2 * b.e0 * d / a) / TU_MIN;

  // Filled by position, so the order has to follow the fields of ResonanceInputs, and the axis and
  // both rates must already be final.
  b.resonance_inputs = {
      nu, a, b.e0, th, s, b.mean_anomaly0, b.node0, b.perigee0, b.t_ep, b.node_rate_per_nu, b.perigee_rate_per_nu};
  if (with_third_bodies) {
    b.lunisolar = ppt3_lunisolar_periodic_coefficients(ls, b.e0);
    b.resonance = ppt3_resonance_setup(b.resonance_inputs);
  }

  fill_periodic_coefficients(b, beta2, beta);
  return b;
}

}  // namespace ppt3

std::expected<PPT3, PropagationError> PPT3::from_tle(TLE tle) {
  const auto utc = tle.mean_elements.epoch.to_system(TimeSystem::UTC);
  if (!utc) return std::unexpected(PropagationError::invalid_ppt3_state("failed to convert the epoch to UTC"));
  const KeplerianElements& el = tle.mean_elements.elements;
  // A double near MJD 60000 resolves about 0.6 microseconds. This value only sets t_ep for the
  // lunisolar and resonance terms; elapsed time is measured from the stored epoch instead.
  const ppt3::InitialElements initial{
      .eccentricity = el.eccentricity,
      .inclination = el.inclination,
      .node = el.ascending_node,
      .perigee = el.argument_of_periapsis,
      .mean_anomaly = el.mean_anomaly,
      // The record keeps the semi-major axis; the theory wants the mean motion back from it.
      .mean_motion_rev_day = tle.mean_motion(),
      .mean_motion_dot_rev_day2 = tle.force_terms.mean_motion_dot,
      .mjd_utc = static_cast<double>(utc->days()) + static_cast<double>(utc->nanoseconds()) / 86'400'000'000'000.0,
  };
  auto block = ppt3::ppt3_initialise(initial);
  if (!block) return std::unexpected(std::move(block.error()));
  const ModifiedJulianDate epoch = *utc;
  // The TLE is moved only here, after the last use of el, which refers into it.
  return PPT3(std::make_shared<const TLE>(std::move(tle)), epoch, *block);
}

std::expected<CartesianState, PropagationError> PPT3::state_at_epoch(const ModifiedJulianDate& target) const {
  const auto utc = target.to_system(TimeSystem::UTC);
  if (!utc) return std::unexpected(PropagationError::invalid_ppt3_state("failed to convert the target epoch to UTC"));
  ppt3::ResonanceCache cache;
  // Both epochs are in UTC by now, so the difference is the t the block's rates expect.
  auto s = ppt3::ppt3_propagate_minutes(block_, cache, minutes_between(epoch_, *utc));
  if (!s) return std::unexpected(std::move(s.error()));
  const auto& v = *s;
  return CartesianState{
      target, {v[0], v[1], v[2]}, CartesianVector{v[3], v[4], v[5]}, std::nullopt, ReferenceFrame::TEME};
}

}  // namespace nv
