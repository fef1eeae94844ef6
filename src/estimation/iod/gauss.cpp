/*
 * Finds the middle position and velocity from three directions by writing the middle position as
 * c1 times the first plus c3 times the third. Given the two ratios, the geometry yields the
 * distances along the lines of sight; given the middle distance, the f and g coefficients yield
 * new ratios, and the core iterates between the two. Its result seeds a second loop that also
 * needs a velocity, and whichever state survives goes through one final check. The
 * multi-revolution entry point wraps the same core and turns its failure into an empty list.
 */
#include "estimation/iod/gauss.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "twobody/lambert.hpp"
#include "parallel/cancel.hpp"

namespace nv {
namespace {

constexpr double MIN_SEPARATION_SECONDS = 1e-6;
constexpr double MIN_DENOMINATOR = 1e-14;
constexpr double MIN_POSITION = 1e-10;             // km
constexpr double MIN_RESULT_RADIUS = 100.0;        // km
constexpr double MAX_RESULT_RADIUS = 1'000'000.0;  // km
constexpr double RATIO_TOLERANCE = 1e-10;
constexpr int REFINEMENT_PASSES = 30;
constexpr double REFINEMENT_STEP = 1e-6;  // km
constexpr double MAX_RELATIVE_REFINEMENT = 1e-5;
constexpr double MAX_LINE_OF_SIGHT_RESIDUAL = 0.05;  // rad

// The rows of a_rows invert the matrix whose columns are the three directions: row i dotted with
// direction j is 1 for i = j and 0 otherwise. Dotting a row with a vector therefore reads off its
// component along one line of sight.
struct Geometry {
  CartesianVector r_site[3];
  CartesianVector los[3];
  CartesianVector a_rows[3];
};

struct Evaluation {
  double c1 = 0.0;
  double c3 = 0.0;
  CartesianVector w;
  CartesianVector r2;
  double f1 = 0.0, g1 = 0.0, f3 = 0.0, g3 = 0.0, den = 0.0;
};

// Putting site plus range times direction into r2 = c1 r1 + c3 r3 gives w = c1 rho1 L1 - rho2 L2 +
// c3 rho3 L3. The middle row thus yields minus the middle range, hence the subtraction. w is
// handed back because the outer ranges come from it too.
CartesianVector middle_position(const Geometry& g, double c1, double c3, CartesianVector& w) {
  w = g.r_site[1] - c1 * g.r_site[0] - c3 * g.r_site[2];
  return g.r_site[1] - g.a_rows[1].dot(w) * g.los[1];
}

// One pass of the loop: ratios to middle position, then its distance to f and g at both outer
// epochs. The radius is tested before its cube is divided by, and den before callers form the next
// ratios g3/den and -g1/den.
std::expected<Evaluation, Error> evaluate(const Geometry& g, double c1, double c3, double tau1, double tau3,
                                          double mu) {
  Evaluation e{c1, c3};
  e.r2 = middle_position(g, c1, c3, e.w);
  const double r = e.r2.magnitude();
  if (r < MIN_POSITION) {
    return std::unexpected(Error::invalid_argument("computed position at middle observation is near zero"));
  }
  const double r3 = r * r * r;
  e.f1 = 1.0 - mu * tau1 * tau1 / (2.0 * r3);
  e.f3 = 1.0 - mu * tau3 * tau3 / (2.0 * r3);
  e.g1 = tau1 - mu * tau1 * tau1 * tau1 / (6.0 * r3);
  e.g3 = tau3 - mu * tau3 * tau3 * tau3 / (6.0 * r3);
  e.den = e.f1 * e.g3 - e.f3 * e.g1;
  if (std::abs(e.den) < MIN_DENOMINATOR) {
    return std::unexpected(Error::invalid_argument("f and g series denominator is near zero"));
  }
  return e;
}

// Outer positions and the middle velocity from ratios and f, g.
void outer_and_velocity(const Geometry& g, double c1, double c3, const CartesianVector& w, double f1, double f3,
                        double den, CartesianVector& v2) {
  // The outer rows give c1 rho1 and c3 rho3, so dividing by the ratio leaves the range. With r1 =
  // f1 r2 + g1 v2 and r3 = f3 r2 + g3 v2, the combination f1 r3 - f3 r1 cancels r2 and leaves den
  // times v2.
  const CartesianVector r1 = g.r_site[0] + (g.a_rows[0].dot(w) / c1) * g.los[0];
  const CartesianVector r3 = g.r_site[2] + (g.a_rows[2].dot(w) / c3) * g.los[2];
  v2 = (1.0 / den) * (f1 * r3 - f3 * r1);
}

struct ExactFg {
  double f;
  double g;
};

// Closed two-body f and g in universal variables, valid for elliptic and hyperbolic motion alike.
// alpha is the reciprocal of the semi-major axis, from the energy equation, so unlike the series
// this needs a velocity as well as a position.
std::expected<ExactFg, Error> exact_fg(double dt, const CartesianVector& r2, const CartesianVector& v2, double mu) {
  const double r = r2.magnitude();
  const double alpha = 2.0 / r - v2.dot(v2) / mu;
  const double sqrt_mu = std::sqrt(mu);
  auto chi = solve_universal_kepler(dt, r, r2.dot(v2), alpha, sqrt_mu);
  if (!chi) return std::unexpected(chi.error());
  const auto [c2, c3] = universal_c2_c3(alpha * *chi * *chi);
  return ExactFg{1.0 - (*chi * *chi / r) * c2, dt - (*chi * *chi * *chi / sqrt_mu) * c3};
}

}  // namespace

std::expected<CartesianState, Error> gauss_angles_only_core(const IodAngleSample& s1, const IodAngleSample& s2,
                                                            const IodAngleSample& s3, std::uint64_t max_iterations,
                                                            double mu) {
  if (mu <= 0.0) return std::unexpected(Error::invalid_argument("gravitational parameter must be positive"));
  auto tau1_or = iod_seconds_between(s1.epoch, s2.epoch);
  if (!tau1_or) return std::unexpected(tau1_or.error());
  auto tau3_or = iod_seconds_between(s3.epoch, s2.epoch);
  if (!tau3_or) return std::unexpected(tau3_or.error());
  // Both offsets are measured from the middle epoch, so in time order tau1 is negative and tau3
  // positive. Their signs are not tested, only that the three epochs differ.
  const double tau1 = *tau1_or;
  const double tau3 = *tau3_or;
  if (std::abs(tau3 - tau1) < MIN_SEPARATION_SECONDS || std::abs(tau1) < MIN_SEPARATION_SECONDS ||
      std::abs(tau3) < MIN_SEPARATION_SECONDS) {
    return std::unexpected(Error::invalid_argument("observation time separations must be non-zero"));
  }
  Geometry g{{s1.site_position, s2.site_position, s3.site_position},
             {line_of_sight(s1.right_ascension, s1.declination), line_of_sight(s2.right_ascension, s2.declination),
              line_of_sight(s3.right_ascension, s3.declination)},
             {}};
  // Must come before the division by d0 below, which is this same triple product.
  if (auto ok = check_lines_of_sight_not_coplanar(g.los[0], g.los[1], g.los[2]); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const double d0 = g.los[0].dot(g.los[1].cross(g.los[2]));
  g.a_rows[0] = (1.0 / d0) * g.los[1].cross(g.los[2]);
  g.a_rows[1] = (1.0 / d0) * g.los[2].cross(g.los[0]);
  g.a_rows[2] = (1.0 / d0) * g.los[0].cross(g.los[1]);

  // Phase 1: half steps towards the Lagrange ratios with the truncated series.
  auto current = evaluate(g, tau3 / (tau3 - tau1), -tau1 / (tau3 - tau1), tau1, tau3, mu);
  if (!current) return std::unexpected(current.error());
  bool converged = false;
  // The evaluation above counts as the first iteration, so the loop adds at most max_iterations -
  // 1. With a limit of 0 or 1 the starting ratios serve as they are.
  if (max_iterations >= 2) {
    double c1 = current->c1 + 0.5 * (current->g3 / current->den - current->c1);
    double c3 = current->c3 + 0.5 * (-current->g1 / current->den - current->c3);
    for (std::uint64_t k = 0; k + 1 < max_iterations; ++k) {
      if (parallel::stop_requested()) return std::unexpected(Error::failure(IOD_INTERRUPTED));
      auto next = evaluate(g, c1, c3, tau1, tau3, mu);
      if (!next) return std::unexpected(next.error());
      current = next;
      const double c1_next = c1 + 0.5 * (next->g3 / next->den - c1);
      const double c3_next = c3 + 0.5 * (-next->g1 / next->den - c3);
      // The test is on the halved steps. Running out of iterations is no error: the last
      // evaluation is still used, and the flag only adds a note to later messages.
      if (std::abs(c1_next - c1) < RATIO_TOLERANCE && std::abs(c3_next - c3) < RATIO_TOLERANCE) {
        converged = true;
        break;
      }
      c1 = c1_next;
      c3 = c3_next;
    }
  }
  const double r_seed = current->r2.magnitude();
  if (r_seed < MIN_RESULT_RADIUS) {
    return std::unexpected(
        Error::invalid_argument(fmt::format("IOD result has unreasonably small position magnitude: {} km", r_seed)));
  }
  CartesianVector r2 = current->r2;
  CartesianVector v2;
  outer_and_velocity(g, current->c1, current->c3, current->w, current->f1, current->f3, current->den, v2);
  const CartesianVector seed_r2 = r2;
  const CartesianVector seed_v2 = v2;

  // Phase 2: exact f and g, averaged with the values in use.
  double f1 = current->f1, g1 = current->g1, f3 = current->f3, g3 = current->g3;
  bool accepted = false;
  double last_step = 0.0;
  // Each break keeps the last accepted pair r2, v2, or the seed if no pass was accepted, because
  // both are assigned only after the candidate has passed its tests. A growing step counts as
  // divergence and ends the loop before it is taken.
  for (int pass = 0; pass < REFINEMENT_PASSES; ++pass) {
    auto fg1 = exact_fg(tau1, r2, v2, mu);
    if (!fg1) break;
    auto fg3 = exact_fg(tau3, r2, v2, mu);
    if (!fg3) break;
    f1 = 0.5 * (f1 + fg1->f);
    g1 = 0.5 * (g1 + fg1->g);
    f3 = 0.5 * (f3 + fg3->f);
    g3 = 0.5 * (g3 + fg3->g);
    const double den = f1 * g3 - f3 * g1;
    if (std::abs(den) < MIN_DENOMINATOR) break;
    const double c1 = g3 / den;
    const double c3 = -g1 / den;
    CartesianVector w;
    const CartesianVector candidate = middle_position(g, c1, c3, w);
    const double step = (candidate - r2).magnitude();
    if (accepted && step > last_step) break;
    const double radius = candidate.magnitude();
    // The finiteness test is needed because a NaN radius would pass both range comparisons.
    if (!std::isfinite(radius) || radius < MIN_RESULT_RADIUS || radius > MAX_RESULT_RADIUS) break;
    outer_and_velocity(g, c1, c3, w, f1, f3, den, v2);
    r2 = candidate;
    accepted = true;
    last_step = step;
    if (step < REFINEMENT_STEP) break;
  }
  // A refinement whose last step is still large has not settled, and position and velocity go back
  // to the seed together so that they stay a matching pair. At a seed radius of 7000 km the limit
  // is 1e-5 of it, 0.07 km.
  if (accepted && last_step / r_seed > std::max(1e-6 / r_seed, MAX_RELATIVE_REFINEMENT)) {
    r2 = seed_r2;
    v2 = seed_v2;
  }

  // Validation: the orbit must reproduce the outer lines of sight.
  const std::string kepler_suffix = converged ? "" : " (Phase-1 fixed point did not converge)";
  const std::string residual_suffix = converged ? "" : "; Phase-1 fixed point did not converge";
  const double taus[2] = {tau1, tau3};
  const int outer[2] = {0, 2};
  for (int i = 0; i < 2; ++i) {
    const double dt = taus[i];
    auto fg = exact_fg(dt, r2, v2, mu);
    // The empty vector is only a placeholder; the test below looks at fg first.
    const CartesianVector ri = fg ? fg->f * r2 + fg->g * v2 : CartesianVector{};
    if (!fg || !std::isfinite(ri.x) || !std::isfinite(ri.y) || !std::isfinite(ri.z)) {
      return std::unexpected(Error::invalid_argument(fmt::format(
          "Gauss IOD result is not a valid orbit: Kepler propagation to the endpoint epoch (Δt = {:.1f} s) diverged{}",
          dt, kepler_suffix)));
    }
    const CartesianVector seen = ri - g.r_site[outer[i]];
    const double residual = std::acos(std::clamp((1.0 / seen.magnitude()) * seen.dot(g.los[outer[i]]), -1.0, 1.0));
    if (residual > MAX_LINE_OF_SIGHT_RESIDUAL) {
      return std::unexpected(Error::invalid_argument(
          fmt::format("Gauss IOD result does not reproduce the observed line of sight at Δt = {:.1f} s (residual "
                      "{:.4f} rad > {:.4f} rad){}",
                      dt, residual, MAX_LINE_OF_SIGHT_RESIDUAL, residual_suffix)));
    }
  }
  return CartesianState{s2.epoch, r2, v2, std::nullopt, ReferenceFrame::TEME};
}

std::expected<std::vector<CartesianState>, Error> MultiRevGaussIOD::solve(const IodAngleSample& s1,
                                                                          const IodAngleSample& s2,
                                                                          const IodAngleSample& s3, double mu,
                                                                          std::uint64_t max_revs,
                                                                          std::uint64_t max_iterations) {
  // The core tests mu too, but its errors become an empty list below; testing here lets the caller
  // see the reason.
  if (mu <= 0.0) return std::unexpected(Error::invalid_argument("gravitational parameter must be positive"));
  auto arc = iod_seconds_between(s3.epoch, s1.epoch);
  if (!arc) return std::unexpected(arc.error());
  // Only the outer two epochs are ordered here; the middle one is left to the core, which asks
  // just that it differ from both.
  if (*arc <= 0.0) return std::unexpected(Error::invalid_argument("first observation must precede third"));
  if (max_revs != 0) {
    return std::unexpected(Error::invalid_argument(
        "multi-revolution Gauss for positive revolution counts is not implemented; use max_revs = 0 or a "
        "refinement-seeded long-arc workflow"));
  }
  std::vector<CartesianState> states;
  auto state = gauss_angles_only_core(s1, s2, s3, max_iterations, mu);
  if (state) states.push_back(*state);
  return states;
}

}  // namespace nv
