// Covariance propagation at three fidelity levels.
//
// Balanced: with alpha = 1e-3 the centre point's weight is about −10⁶, so the centre and the
// twelve points must come from one propagator: a centre taken from an ephemeris cache or an
// element set while the points are integrated would be amplified a millionfold. All thirteen are
// integrated from the reference state on one integrator-only copy.
#include "estimation/filters/covariance_propagation.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <Eigen/LU>
#include <fmt/format.h>

#include "bodies/force_model/force_epoch_cache.hpp"
#include "twobody/two_body.hpp"
#include "covariance/equinoctial_jacobian.hpp"
#include "estimation/filters/factorisation.hpp"
#include "estimation/filters/filter_records.hpp"
#include "estimation/filters/kalman_common.hpp"
#include "estimation/filters/particle_weights.hpp"
#include "parallel/pool.hpp"
#include "propagation/integrator/single_step.hpp"

namespace nv {
namespace {

using Matrix6 = Eigen::Matrix<double, 6, 6>;

constexpr std::uint64_t TWO_BODY_ITERATIONS = 200;
constexpr double SIGMA_ALPHA = 1e-3;
// Enters only the centre point's covariance weight; 2 is the usual choice for a Gaussian
// distribution.
constexpr double SIGMA_BETA = 2.0;

// Failures raised in this file itself become Generic and differ only in their text, whereas errors
// from the propagator are passed on with their own kind.
PropagationError message(std::string text) { return PropagationError{PropagationErrorKind::Generic, std::move(text)}; }

PropagationError missing_velocity() { return message("CartesianState must carry velocity for covariance propagation"); }

PropagationError factorisation_failed() {
  return message("Cholesky decomposition of input covariance failed; matrix must be positive-definite");
}

std::expected<double, PropagationError> span_seconds(const ModifiedJulianDate& from, const ModifiedJulianDate& to) {
  auto span = to.difference(from);
  if (!span) return std::unexpected(message(span.error().to_string()));
  return span->in_seconds();
}

// A copy of the satellite (its own sources kept) sharing one force-epoch cache over the window,
// propagated to the target in TEME.
std::expected<std::pair<Satellite, CartesianState>, PropagationError> propagate_satellite_with_force_cache(
    const Satellite& satellite, const CartesianState& reference, const ModifiedJulianDate& target) {
  // Needed only to choose the cache step. Without a velocity it stays empty, and member_cache_step
  // falls back to the integrator's step size.
  std::optional<Eigen::VectorXd> start;
  if (auto v = state_vector_of(reference)) start = std::move(*v);
  auto cache = member_force_cache(reference.epoch, target, member_cache_step(satellite, start));
  // The cache is attached to the copy, so the caller's satellite keeps its own integrator context.
  Satellite copy = satellite.clone();
  copy.integrator.get().set_shared_context(cache);
  // Drops a checkpoint the clone may carry, so that the flight does not resume from it.
  copy.integration_checkpoint.reset();
  // The flight starts from the satellite's own sources; `reference` supplies only the window start
  // and the cache step. It therefore has to describe the same orbit as the satellite.
  auto state = copy.state_at_epoch_mut(target, ReferenceFrame::TEME);
  if (!state) return std::unexpected(state.error());
  return std::pair{std::move(copy), std::move(*state)};
}

// Each start vector flown on its own clone of `base` from `start` to `target`, in chunks over the
// pool; the first failure in input order wins.
std::expected<std::vector<Eigen::VectorXd>, PropagationError> fly(const Satellite& base,
                                                                  const std::vector<Eigen::VectorXd>& starts,
                                                                  const ModifiedJulianDate& start,
                                                                  const ModifiedJulianDate& target,
                                                                  ReferenceFrame frame) {
  return parallel::try_map(starts.size(), [&](std::size_t i) -> std::expected<Eigen::VectorXd, PropagationError> {
    // Checked per member, so a stop request takes effect between flights and surfaces as an
    // interruption and not as a numerical failure.
    if (parallel::stop_requested()) return std::unexpected(PropagationError::interrupted());
    // Each task flies its own clone because state_at_epoch_mut modifies the satellite. The start
    // vector is read in `frame`, but the result is in TEME whatever that frame is.
    Satellite member = base.clone().with_cartesian_state(state_from_vector(starts[i], start, frame));
    auto state = member.state_at_epoch_mut(target, ReferenceFrame::TEME);
    if (!state) return std::unexpected(state.error());
    return state_vector_of(*state);
  });
}

// Tries the route through equinoctial elements first. If the Jacobian is unavailable or not
// invertible, or the element transition fails, control falls through to finite differences, so a
// singular element map is not an error.
std::expected<Matrix6, PropagationError> two_body_transition(const CartesianState& reference, double dt) {
  if (!reference.velocity) return std::unexpected(missing_velocity());
  if (dt == 0.0) return Matrix6::Identity();
  // Serves both routes: as the end state of the element transition and as the base point of the
  // differences.
  auto nominal =
      propagate_two_body_universal(reference.position, *reference.velocity, TWO_BODY_ITERATIONS, dt, EGM96_MU);
  if (!nominal) return std::unexpected(message(nominal.error().message()));
  auto j0 = cartesian_to_equinoctial_with_jacobian(reference, EGM96_MU);
  if (j0) {
    Eigen::PartialPivLU<Matrix6> lu(j0->first);
    const Matrix6 inverse = lu.inverse();
    // PartialPivLU does not report a singular matrix, hence the determinant test; the inverse of a
    // nearly singular one can still overflow, hence the finiteness test.
    if (lu.determinant() != 0.0 && inverse.allFinite()) {
      // The epoch stays that of the reference; the elapsed time goes into the transition
      // separately as dt.
      const CartesianState propagated{reference.epoch, nominal->position, nominal->velocity, std::nullopt,
                                      reference.reference_frame};
      if (auto phi = two_body_stm_equinoctial(inverse, propagated, j0->second, dt, EGM96_MU)) return *phi;
    }
  }
  // Forward differences of the same two-body flight where the element map is singular.
  Eigen::Matrix<double, 6, 1> base;
  base << nominal->position.x, nominal->position.y, nominal->position.z, nominal->velocity.x, nominal->velocity.y,
      nominal->velocity.z;
  // The relative step is floored so that the difference does not drown in rounding. At 7000 km the
  // relative step of 0.0007 km gives way to the floor of 0.001 km; at 42000 km it is 0.0042 km.
  // The velocity floor applies below 10 km/s.
  const double h_r = std::max(1e-7 * reference.position.magnitude(), 1e-3);
  const double h_v = std::max(1e-7 * reference.velocity->magnitude(), 1e-6);
  Matrix6 phi;
  for (int j = 0; j < 6; ++j) {
    // Fresh copies in each pass keep the shifts from accumulating, so one component differs from
    // the reference at a time.
    CartesianVector r = reference.position, v = *reference.velocity;
    const double h = j < 3 ? h_r : h_v;
    double* component = j < 3 ? (&r.x + j) : (&v.x + (j - 3));
    *component += h;
    auto shifted = propagate_two_body_universal(r, v, TWO_BODY_ITERATIONS, dt, EGM96_MU);
    if (!shifted) return std::unexpected(message(shifted.error().message()));
    Eigen::Matrix<double, 6, 1> y;
    y << shifted->position.x, shifted->position.y, shifted->position.z, shifted->velocity.x, shifted->velocity.y,
        shifted->velocity.z;
    // Column j holds the change of the final state per unit change of start component j, at the
    // cost of one extra flight per column.
    phi.col(j) = (y - base) / h;
  }
  return phi;
}

// Maps the covariance as ΦPΦᵀ with two-body motion only, so the satellite's force model has no
// influence on the result.
std::expected<Eigen::MatrixXd, PropagationError> linearised(const CartesianState& reference, const Eigen::MatrixXd& p,
                                                            const ModifiedJulianDate& target) {
  auto dt = span_seconds(reference.epoch, target);
  if (!dt) return std::unexpected(dt.error());
  auto phi = two_body_transition(reference, *dt);
  if (!phi) return std::unexpected(phi.error());
  // Parameters beyond the six state components are carried by the identity: a 7x7 input keeps its
  // seventh variance, and only the cross terms of that parameter with the state are turned by Φ.
  Eigen::MatrixXd full = Eigen::MatrixXd::Identity(p.rows(), p.cols());
  full.topLeftCorner(6, 6) = *phi;
  // Rounding in the product can leave the two triangles slightly different, so symmetry is
  // restored.
  return symmetrize_matrix(full * p * full.transpose());
}

// The centre travels with the covariance so that propagate_covariance can convert back without
// another flight.
struct UnscentedResult {
  Eigen::MatrixXd covariance;
  CartesianState centre;
};

// Requires a 6x6 covariance, which propagate_covariance checks before calling. The Cholesky
// columns give the directions of the sigma points, and the covariance is rebuilt from their
// weighted spread at the target.
std::expected<UnscentedResult, PropagationError> unscented(const Satellite& satellite, const CartesianState& reference,
                                                           const Eigen::MatrixXd& p, const ModifiedJulianDate& target) {
  auto mean = state_vector_of(reference);
  if (!mean) return std::unexpected(mean.error());
  auto l = lower_cholesky_with_eigen_floor(p);
  if (!l) return std::unexpected(factorisation_failed());
  // One cache over the whole window is shared by all the flights, so they see the same force
  // epochs and these are prepared once.
  auto cache = member_force_cache(reference.epoch, target, member_cache_step(satellite, *mean));
  Satellite base = satellite.integrator_only_copy();
  base.integrator.get().set_shared_context(cache);
  const double n = 6.0;
  // With n = 6 this is 6e-6 − 6 = −5.999994. Then n + lambda is 6e-6, gamma about 0.00245, the
  // centre's mean weight −999999 and each outer weight about 83333.3; twelve of those add up to
  // 1000000, so the mean weights sum to 1.
  const double lambda = SIGMA_ALPHA * SIGMA_ALPHA * (n + 0.0) - n;
  const double gamma = std::sqrt(n + lambda);
  const double w0_mean = lambda / (n + lambda);
  const double w0_cov = w0_mean + 1.0 - SIGMA_ALPHA * SIGMA_ALPHA + SIGMA_BETA;
  const double wi = 1.0 / (2.0 * (n + lambda));
  // The centre must stay at index 0: the sums below give y[0] its own weight, and it becomes the
  // returned centre state.
  std::vector<Eigen::VectorXd> starts{*mean};
  for (int i = 0; i < 6; ++i) starts.push_back(*mean + gamma * l->col(i));
  for (int i = 0; i < 6; ++i) starts.push_back(*mean - gamma * l->col(i));
  auto flown = fly(base, starts, reference.epoch, target, reference.reference_frame);
  if (!flown) return std::unexpected(flown.error());
  const auto& y = *flown;
  Eigen::VectorXd y_bar = w0_mean * y[0];
  for (std::size_t i = 1; i < y.size(); ++i) y_bar += wi * y[i];
  // The centre's covariance weight is about −999996, so this first term is negative or zero and
  // the matrix means nothing until the outer points are added.
  Eigen::MatrixXd out = w0_cov * (y[0] - y_bar) * (y[0] - y_bar).transpose();
  // For linear motion the centre term vanishes, and each plus and minus pair adds 2 · 83333.3 ·
  // 6e-6 = 1 times the outer product of its mapped column, which gives back the mapped covariance.
  for (std::size_t i = 1; i < y.size(); ++i) out += wi * (y[i] - y_bar) * (y[i] - y_bar).transpose();
  // The centre is the flown reference point itself and not the weighted mean y_bar.
  return UnscentedResult{symmetrize_matrix(out), state_from_vector(y[0], target, ReferenceFrame::TEME)};
}

// Estimates the covariance from the scatter of flown random samples. Sample count and seed are
// constants, so equal input draws from the same seed in each call.
std::expected<Eigen::MatrixXd, PropagationError> monte_carlo(const Satellite& satellite,
                                                             const CartesianState& reference, const Eigen::MatrixXd& p,
                                                             const ModifiedJulianDate& target) {
  auto l = lower_cholesky_with_eigen_floor(p);
  if (!l) return std::unexpected(factorisation_failed());
  auto mean = state_vector_of(reference);
  if (!mean) return std::unexpected(mean.error());
  auto samples = sample_and_propagate(
      satellite, GaussianSampler{*mean, *l, COVARIANCE_MONTE_CARLO_SAMPLES, COVARIANCE_MONTE_CARLO_SEED},
      reference.epoch, target, reference.reference_frame);
  if (!samples) return std::unexpected(samples.error());
  const Eigen::VectorXd y_bar = mean_of_vectors(*samples);
  Eigen::MatrixXd out = Eigen::MatrixXd::Zero(6, 6);
  for (const auto& y : *samples) out += (y - y_bar) * (y - y_bar).transpose();
  // Dividing by one less than the count makes up for using the sample mean: values 1 and 3 have
  // mean 2 and squared deviations summing to 2, which gives a variance of 2 / 1 = 2. At least two
  // samples are needed.
  out /= static_cast<double>(samples->size() - 1);
  return symmetrize_matrix(out);
}

}  // namespace

// The step of the force-epoch cache: the default integration step of the state under the
// satellite's ceiling when that is a positive finite number, else the ceiling; at least 1 s.
double member_cache_step(const Satellite& satellite, const std::optional<Eigen::VectorXd>& state) {
  // The sign is dropped because only the length of the step matters for the cache.
  const double ceiling = std::fabs(satellite.integrator.settings().step_size);
  double s = ceiling;
  if (state && state->size() >= 6) {
    const double d = default_integration_step_seconds(state->head<3>(), state->segment<3>(3), ceiling);
    if (std::isfinite(d) && d > 0.0) s = d;
  }
  // A default step of 0.4 s becomes 1 s, and so does a step size of zero, which would otherwise
  // reach the cache builder.
  return std::max(s, 1.0);
}

// Puts the earlier epoch first, so a propagation backwards in time gets the same window as a
// forward one.
std::shared_ptr<const ForceEpochCache> member_force_cache(const ModifiedJulianDate& a, const ModifiedJulianDate& b,
                                                          double step) {
  return a <= b ? build_force_epoch_cache(a, b, step) : build_force_epoch_cache(b, a, step);
}

// The order x, y, z, vx, vy, vz is shared with state_from_vector and with the rows of the
// covariance; changing it in one place alone would mix up components.
std::expected<Eigen::VectorXd, PropagationError> state_vector_of(const CartesianState& state) {
  if (!state.velocity) return std::unexpected(missing_velocity());
  Eigen::VectorXd v(6);
  v << state.position.x, state.position.y, state.position.z, state.velocity->x, state.velocity->y, state.velocity->z;
  return v;
}

// A vector carries neither epoch nor frame, so the caller must pass those its numbers belong to.
// It needs at least six entries.
CartesianState state_from_vector(const Eigen::VectorXd& v, const ModifiedJulianDate& epoch, ReferenceFrame frame) {
  return CartesianState{epoch, CartesianVector{v(0), v(1), v(2)}, CartesianVector{v(3), v(4), v(5)}, std::nullopt,
                        frame};
}

// An empty list gives a vector of length zero and avoids the division by zero. Otherwise the
// vectors must all have the length of the first.
Eigen::VectorXd mean_of_vectors(const std::vector<Eigen::VectorXd>& vectors) {
  if (vectors.empty()) return Eigen::VectorXd(0);
  Eigen::VectorXd sum = Eigen::VectorXd::Zero(vectors.front().size());
  for (const auto& v : vectors) sum += v;
  return sum / static_cast<double>(vectors.size());
}

std::expected<std::vector<Eigen::VectorXd>, PropagationError> sample_and_propagate(const Satellite& satellite,
                                                                                   const GaussianSampler& sampler,
                                                                                   const ModifiedJulianDate& start,
                                                                                   const ModifiedJulianDate& target,
                                                                                   ReferenceFrame start_frame) {
  // Drawing works on a local copy of the seed, so the sampler is unchanged and a second call
  // starts from the same value.
  std::uint64_t stream = sampler.seed;
  auto samples = draw_gaussian_samples(sampler.mean, sampler.lower_factor, sampler.count, stream);
  // With nothing to fly, the cache is not built at all.
  if (samples.empty()) return samples;
  auto cache = member_force_cache(start, target, member_cache_step(satellite, sampler.mean));
  Satellite base = satellite.integrator_only_copy();
  base.integrator.get().set_shared_context(cache);
  return fly(base, samples, start, target, start_frame);
}

// Converts to TEME, propagates there by the method the priority selects, and returns the result in
// the covariance type that came in.
std::expected<CovarianceMatrix, PropagationError> propagate_covariance(const Satellite& satellite,
                                                                       const CartesianState& reference_state,
                                                                       const CovarianceMatrix& covariance,
                                                                       const ModifiedJulianDate& target_epoch,
                                                                       PerformancePriority priority) {
  if (covariance.dimension() < 6) {
    return std::unexpected(message(fmt::format("covariance propagation requires at least a 6x6 matrix, got {}x{}",
                                               covariance.dimension(), covariance.dimension())));
  }
  auto teme = covariance.to_type(teme_covariance_type(), reference_state);
  if (!teme) return std::unexpected(message(teme.error().to_string()));
  const Eigen::MatrixXd& p = teme->matrix();
  const Eigen::Index n = p.rows();
  Eigen::MatrixXd result;
  std::optional<CartesianState> centre;
  // The sigma-point and Monte Carlo routes fly plain six-component states, so a larger matrix goes
  // to the linearised one whatever the priority.
  if (priority == PerformancePriority::Balanced && n == 6) {
    auto u = unscented(satellite, reference_state, p, target_epoch);
    if (!u) return std::unexpected(u.error());
    result = std::move(u->covariance);
    centre = std::move(u->centre);
  } else if (priority == PerformancePriority::Precision && n == 6) {
    auto m = monte_carlo(satellite, reference_state, p, target_epoch);
    if (!m) return std::unexpected(m.error());
    result = std::move(*m);
  } else {
    auto l = linearised(reference_state, p, target_epoch);
    if (!l) return std::unexpected(l.error());
    result = std::move(*l);
  }
  auto out = CovarianceMatrix::try_new(std::move(result), teme_covariance_type());
  if (!out) return std::unexpected(message(out.error().to_string()));
  // A TEME result needs no state for a conversion, so the possible extra flight below is avoided.
  if (covariance.covariance_type() == teme_covariance_type()) return std::move(*out);
  // Only the sigma-point route has produced a state at the target; the other two need one flown
  // now.
  if (!centre) {
    auto flown = propagate_satellite_with_force_cache(satellite, reference_state, target_epoch);
    if (!flown) return std::unexpected(flown.error());
    centre = std::move(flown->second);
  }
  // The way back uses the state at the target epoch, whereas the conversion to TEME used the one
  // at the start, because the mapping between the types depends on where the satellite is.
  auto back = out->to_type(covariance.covariance_type(), *centre);
  if (!back) return std::unexpected(message(back.error().to_string()));
  return std::move(*back);
}

}  // namespace nv
