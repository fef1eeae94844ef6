/*
 * Solves Kepler's equation in two forms by iteration from a closed-form seed. The elliptic solver
 * works on trigonometric functions alone. The universal solver forms ψ = χ²α at each step, takes
 * c₂ and c₃ from the shared evaluator, and feeds them to the time function and its derivative, the
 * radius. The elliptic path returns whatever it last reached, while the universal path reports
 * failure through its result type.
 */
#include "math/kepler.hpp"

#include <algorithm>
#include <cmath>

namespace nv {

namespace {

constexpr int HALLEY_STEPS = 20;
constexpr double HALLEY_DENOMINATOR_FLOOR = 1e-30;
constexpr double HALLEY_TOLERANCE = 1e-14;
constexpr int STUMPFF_SERIES_TERMS = 10;
constexpr int UNIVERSAL_KEPLER_STEPS = 50;
constexpr double UNIVERSAL_ALPHA_FLOOR = 1e-12;
constexpr double UNIVERSAL_DERIVATIVE_FLOOR = 1e-14;
constexpr double UNIVERSAL_STEP_TOLERANCE = 1e-12;
constexpr double UNIVERSAL_RESIDUAL_TOLERANCE = 1e-9;

}  // namespace

EccentricAnomaly solve_kepler_elliptic(double e, double mean_anomaly) {
  double ea = mean_anomaly;
  for (int step = 0; step < HALLEY_STEPS; ++step) {
    const double e_sin = e * std::sin(ea);
    const double g = ea - e_sin - mean_anomaly;
    const double fp = 1.0 - e * std::cos(ea);
    const double d = 2.0 * fp * fp - e_sin * g;
    const double s = std::fabs(d) > HALLEY_DENOMINATOR_FLOOR ? 2.0 * fp * g / d : g / fp;
    ea -= s;
    if (std::fabs(s) < HALLEY_TOLERANCE) break;
  }
  // The last step moved ea after fp was computed, so the factor is evaluated again to match the
  // returned anomaly.
  return {ea, 1.0 - e * std::cos(ea)};
}

UniversalC universal_c(double psi, double series_bound) {
  // 1 − cos s as 2 sin²(s/2) (and cosh s − 1 as 2 sinh²(s/2)): the difference cancels to nothing
  // as √ψ nears 2π, where a transfer of nearly a full turn takes its c₂.
  if (psi > series_bound) {
    const double s = std::sqrt(psi);
    const double half = std::sin(0.5 * s);
    return {2.0 * half * half / psi, (s - std::sin(s)) / (psi * s)};
  }
  if (psi < -series_bound) {
    const double s = std::sqrt(-psi);
    const double half = std::sinh(0.5 * s);
    return {2.0 * half * half / (-psi), (std::sinh(s) - s) / ((-psi) * s)};
  }
  // Each term comes from the one before by a ratio, without factorials or powers: 1/2 · (−ψ/12) =
  // −ψ/24, and 1/6 · (−ψ/20) = −ψ/120. At ψ = 0 this yields exactly 1/2 and 1/6 with no division
  // by ψ.
  double c2 = 0.0;
  double c3 = 0.0;
  double t2 = 0.5;
  double t3 = 1.0 / 6.0;
  for (int k = 0; k < STUMPFF_SERIES_TERMS; ++k) {
    c2 += t2;
    c3 += t3;
    t2 *= -psi / ((2.0 * k + 3.0) * (2.0 * k + 4.0));
    t3 *= -psi / ((2.0 * k + 4.0) * (2.0 * k + 5.0));
  }
  return {c2, c3};
}

double universal_one_minus_psi_c3(double psi, double series_bound) {
  if (psi > series_bound) {
    const double s = std::sqrt(psi);
    return std::sin(s) / s;
  }
  if (psi < -series_bound) {
    const double s = std::sqrt(-psi);
    return std::sinh(s) / s;
  }
  return 1.0 - psi * universal_c(psi, series_bound).c3;
}

std::pair<double, double> universal_c2_c3(double z) {
  const UniversalC c = universal_c(z, UNIVERSAL_C_SERIES_BOUND);
  return {c.c2, c.c3};
}

std::expected<double, Error> solve_universal_kepler(double dt, double r0, double sigma, double alpha, double sqrt_mu) {
  // For near-zero alpha the first seed would collapse towards 0, so distance over radius is used;
  // the floor of 1 keeps a tiny r0 from blowing it up.
  double chi = std::abs(alpha) > UNIVERSAL_ALPHA_FLOOR ? alpha * sqrt_mu * dt : sqrt_mu * dt / std::max(r0, 1.0);
  const UniversalKepler kepler{r0, sigma / sqrt_mu, alpha};
  const double target = sqrt_mu * dt;
  for (int step = 0; step < UNIVERSAL_KEPLER_STEPS; ++step) {
    const UniversalC c = universal_c(chi * chi * alpha, UNIVERSAL_C_SERIES_BOUND);
    const double f = kepler.time(chi, c);
    const double df = kepler.radius(chi, c);
    // Tested before the division below. A NaN passes this test and fails the convergence test too,
    // so it ends in the failure after the last step.
    if (std::abs(df) < UNIVERSAL_DERIVATIVE_FLOOR) {
      return std::unexpected(Error::invalid_argument("universal Kepler derivative vanished"));
    }
    const double delta = (f - target) / df;
    chi -= delta;
    if (std::abs(delta) < UNIVERSAL_STEP_TOLERANCE && std::abs(f - target) < UNIVERSAL_RESIDUAL_TOLERANCE) return chi;
  }
  return std::unexpected(Error::invalid_argument("universal Kepler iteration failed to converge"));
}

}  // namespace nv
