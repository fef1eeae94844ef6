#include "twobody/two_body.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "core/format.hpp"
#include "math/kepler.hpp"

namespace nv {

namespace {

// The closed forms of c₂ and c₃ lose their digits to cancellation for small |ψ| and stall the
// Newton iteration of near-parabolic orbits, so below |ψ| = 1 the series is summed instead (the
// closed forms from |ψ| = 1 on): the bound is the largest double below 1.
constexpr double SERIES_BOUND = 1.0 - 0x1p-53;

std::string no_convergence(std::uint64_t limit) {
  return fmt::format("two-body propagation: χ iteration failed to converge within {} iterations", limit);
}

constexpr const char* RADIUS_COLLAPSE = "two-body propagation: r → 0 during χ iteration";

}  // namespace

std::expected<PositionVelocity, Error> propagate_two_body_universal(const CartesianVector& r0,
                                                                    const CartesianVector& v0,
                                                                    std::uint64_t max_iterations, double dt,
                                                                    double mu) {
  const double r0mag = r0.magnitude();
  if (r0mag < 1e-9)
    return std::unexpected(Error::invalid_argument("two-body propagation requires non-zero initial radius"));
  if (dt == 0.0) return PositionVelocity{r0, v0};

  const double alpha = 2.0 / r0mag - v0.dot(v0) / mu;
  const double sigma0 = r0.dot(v0);
  const double sqrt_mu = std::sqrt(mu);
  const double target = sqrt_mu * dt;

  double chi;
  if (alpha > 1e-12) {
    chi = sqrt_mu * dt * alpha;
  } else if (alpha < -1e-12) {
    const double a = 1.0 / alpha;
    const double s = std::isnan(dt) ? dt : (dt > 0.0 ? 1.0 : -1.0);
    chi = s * std::sqrt(-a) *
          std::log(-2.0 * mu * alpha * dt / (sigma0 + s * std::sqrt(-mu * a) * (1.0 - r0mag * alpha)));
  } else {
    const CartesianVector h = r0.cross(v0);
    const double p = h.dot(h) / mu;
    const double x = 3.0 * std::sqrt(mu / (p * p * p)) * dt;
    const double inv_x = std::tan(std::numbers::pi / 2.0 - std::atan(x));
    chi = 2.0 * std::sqrt(p / 3.0) / std::tan(0.5 * std::atan(std::cbrt(inv_x)));
  }

  const UniversalKepler kepler{r0mag, sigma0 / sqrt_mu, alpha};

  if (max_iterations == 0) return std::unexpected(Error::invalid_argument(no_convergence(max_iterations)));
  UniversalC c = universal_c(chi * chi * alpha, SERIES_BOUND);
  double r = kepler.radius(chi, c);
  if (std::fabs(r) < 1e-12) return std::unexpected(Error::invalid_argument(RADIUS_COLLAPSE));
  if (max_iterations == 1) return std::unexpected(Error::invalid_argument(no_convergence(max_iterations)));
  chi -= (kepler.time(chi, c) - target) / r;
  std::uint64_t budget = max_iterations - 1;
  const double tolerance = std::max(std::fabs(dt) * sqrt_mu, 1.0) * 1e-12;
  bool converged = false;
  while (budget > 0) {
    c = universal_c(chi * chi * alpha, SERIES_BOUND);
    const double residual = kepler.time(chi, c) - target;
    if (std::fabs(residual) < tolerance) {
      converged = true;
      break;
    }
    r = kepler.radius(chi, c);
    if (std::fabs(r) < 1e-12) return std::unexpected(Error::invalid_argument(RADIUS_COLLAPSE));
    --budget;
    chi -= residual / r;
    // Once χ is not finite no later step can bring it back, so the rest of the budget (which a
    // caller may set very high) is not spent.
    if (!std::isfinite(chi)) break;
  }
  if (!converged) return std::unexpected(Error::invalid_argument(no_convergence(max_iterations)));

  const double chi2 = chi * chi;
  const double f = 1.0 - chi2 * c.c2 / r0mag;
  const double g = dt - chi2 * chi * c.c3 / sqrt_mu;
  const CartesianVector rnew = f * r0 + g * v0;
  const double rmag = rnew.magnitude();
  if (rmag < 1e-9)
    return std::unexpected(Error::invalid_argument("two-body propagation: new position has zero magnitude"));
  const double fdot = sqrt_mu / (r0mag * rmag) * (alpha * chi2 * chi * c.c3 - chi);
  const double gdot = 1.0 - chi2 * c.c2 / rmag;
  return PositionVelocity{rnew, fdot * r0 + gdot * v0};
}

std::expected<CartesianState, Error> propagate_two_body_state(const CartesianState& state, double dt, double mu,
                                                              std::uint64_t max_iterations) {
  if (!state.velocity)
    return std::unexpected(Error::invalid_argument("state must have velocity for two-body propagation"));
  // The solver runs up to max_iterations steps; with such a mu it can never converge, so it is
  // refused before the first step.
  if (!(std::isfinite(mu) && mu > 0.0))
    return std::unexpected(
        Error::invalid_argument(fmt::format("mu must be finite and positive; got {} km^3/s^2", format_display(mu))));
  if (!std::isfinite(dt))
    return std::unexpected(Error::invalid_argument(fmt::format("dt must be finite; got {} s", format_display(dt))));
  // Epoch arithmetic saturates at the representable ends (a span of some 2.9e14 years): a span
  // that saturates, or an epoch that does, no longer measures the dt the state was moved by.
  const TimeSpan span = TimeSpan::from_seconds(dt);
  const ModifiedJulianDate epoch = state.epoch.add_span(span);
  const auto moved_by = epoch.difference(state.epoch);
  if (span.days <= -MAX_EPOCH_DAYS || span.days >= MAX_EPOCH_DAYS || !moved_by || *moved_by != span)
    return std::unexpected(
        Error::invalid_argument(fmt::format("dt {} s moves the epoch beyond the representable epochs (MJD {} to {})",
                                            format_debug(dt), -MAX_EPOCH_DAYS, MAX_EPOCH_DAYS)));
  auto moved = propagate_two_body_universal(state.position, *state.velocity, max_iterations, dt, mu);
  if (!moved) return std::unexpected(std::move(moved.error()));
  return CartesianState{epoch, moved->position, moved->velocity, std::nullopt, state.reference_frame};
}

}  // namespace nv
