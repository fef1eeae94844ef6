#include "estimation/batch/batch_least_squares.hpp"
#include "core/constants.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <fmt/format.h>

#include "bodies/force_model/force_epoch_cache.hpp"
#include "core/format.hpp"
#include "data/atomic_file.hpp"
#include "covariance/element_set_builder.hpp"
#include "covariance/exponent_text.hpp"
#include "estimation/observation/measurement_model.hpp"
#include "frames/ric.hpp"
#include "log/log.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"
#include "propagation/integrator/single_step.hpp"
#include "propagation/sgp4/sgp4.hpp"
#include "propagation/sgp4/sgp4_step.hpp"
#include "math/robust_scale.hpp"

namespace nv {
namespace {

constexpr std::string_view TARGET = "norvane::estimation::batch_least_squares";
using constants::PI;
constexpr double LARGEST = std::numeric_limits<double>::max();
// The smallest squared pivot of the unit-diagonal orbital block that still fixes its direction:
// far above the rounding of the normal sums (near 1e-16), far below what short arcs of real
// tracking leave.
constexpr double MIN_SCALED_PIVOT = 1e-12;

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::invalid_argument(std::move(text))); }
// A typed error passed on with its own case and text.
template <TypedError E>
std::unexpected<Error> fail(const E& error) {
  return std::unexpected(Error::from(error));
}

std::string exp3(double value) { return estimation_text::exponent(value, 3); }

// Seconds of left − right, the right epoch converted into the left's time system first.
std::optional<double> seconds_between(const ModifiedJulianDate& left, const ModifiedJulianDate& right) {
  auto span = left.difference(right);
  if (!span) return std::nullopt;
  return span->in_seconds();
}

bool is_general_perturbations(KeplerianType type) {
  return type == KeplerianType::MeanKozaiGP || type == KeplerianType::MeanBrouwerGP ||
         type == KeplerianType::MeanKozaiPPT3;
}

bool has_right_ascension(const Observation& observation) {
  return observation.topocentric_state.elements().right_ascension.has_value();
}

// wrap(x + π) − π: the difference of two angles in [−π, π).
double wrap_difference(double x) { return wrap_two_pi(x + PI) - PI; }

bool finite_state(const CartesianState& state) {
  const auto finite = [](const CartesianVector& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
  };
  return finite(state.position) && (!state.velocity || finite(*state.velocity));
}

// Refuses, before any work, what would otherwise surface many iterations later as an anonymous
// damping failure (a NaN value poisons every normal matrix) or as a silently wrong weight (a
// noise of zero or below cannot be turned into 1/σ², and unit weight in native units puts radians
// and kilometres on one scale): every value a fit reads must be finite, and every channel a fit
// uses weighed by a positive finite noise or by none at all.
std::expected<void, Error> check_fit_inputs(const std::vector<Observation>& observations) {
  // One measurement listed twice would be weighed twice, and the covariance would claim
  // information the observations do not hold.
  std::unordered_map<std::string_view, std::size_t> first_index;
  first_index.reserve(observations.size());
  for (std::size_t i = 0; i < observations.size(); ++i) {
    const Observation& o = observations[i];
    if (auto [at, fresh] = first_index.try_emplace(o.id, i); !fresh)
      return fail(fmt::format("observation {} ('{}') repeats observation {}: a fit counts each observation once", i,
                              o.id, at->second));
    const MeasurementVector z = measurement_vector(o);
    for (std::size_t k = 0; k < z.size; ++k) {
      const ChannelNoise names = channel_noise(z.channels[k]);
      if (!std::isfinite(z.values[k]))
        return fail(fmt::format("observation {} ('{}') has a non-finite {} ({})", i, o.id, names.value,
                                format_display(z.values[k])));
      const std::optional<double>& sigma = o.sensor.*names.sigma;
      if (sigma && !(std::isfinite(*sigma) && *sigma > 0.0))
        return fail(fmt::format(
            "observation {} ('{}') uses {} of sensor '{}', which is {}: a fit weighs a channel by 1/sigma^2 and "
            "needs a positive finite noise (None for unit weight)",
            i, o.id, names.noise, o.sensor.id, format_display(*sigma)));
    }
    if (!finite_state(o.topocentric_state.origin_state()))
      return fail(fmt::format("observation {} ('{}') has a non-finite observer state", i, o.id));
    if (const auto& payload = o.signal_measurement) {
      if (!finite_state(payload->second_origin_state))
        return fail(fmt::format("observation {} ('{}') has a non-finite second observer state", i, o.id));
      if (payload->has_fdoa_channel() && !std::isfinite(*payload->transmission_frequency))
        return fail(fmt::format("observation {} ('{}') has a non-finite transmission frequency", i, o.id));
    }
  }
  return {};
}

// Stops a long solve on a stop request between iterations.
std::expected<void, Error> check_stop() {
  if (parallel::stop_requested()) return fail("batch least squares interrupted");
  return {};
}

}  // namespace

// ---- epoch order ------------------------------------------------------------------------------

std::optional<std::pair<ModifiedJulianDate, ModifiedJulianDate>> observation_epoch_bounds(
    const std::vector<Observation>& observations) {
  if (observations.empty()) return std::nullopt;
  ModifiedJulianDate lo = observations.front().epoch();
  ModifiedJulianDate hi = lo;
  for (const auto& observation : observations) {
    lo = std::min(lo, observation.epoch());
    hi = std::max(hi, observation.epoch());
  }
  return std::pair{lo, hi};
}

bool epoch_is_before(const ModifiedJulianDate& x, const ModifiedJulianDate& y) {
  const auto key = [](const ModifiedJulianDate& e) { return std::pair{e.days(), e.nanoseconds()}; };
  if (x.time_system() == y.time_system()) return key(x) < key(y);
  auto converted = y.to_system(x.time_system());
  if (!converted) return x < y;
  return key(x) < key(*converted);
}

std::vector<std::size_t> observation_epoch_order(const std::vector<Observation>& observations) {
  std::vector<ModifiedJulianDate> epochs;
  epochs.reserve(observations.size());
  // Epochs of one time system keep their order in TAI (the conversion is monotonic), so they are
  // compared as they are: converting each would look up the time-scale tables once per epoch.
  const bool one_system = std::all_of(observations.begin(), observations.end(), [&](const Observation& observation) {
    return observation.epoch().time_system() == observations.front().epoch().time_system();
  });
  for (const auto& observation : observations) {
    if (one_system) {
      epochs.push_back(observation.epoch());
      continue;
    }
    auto tai = observation.epoch().to_system(TimeSystem::TAI);
    epochs.push_back(tai ? *tai : observation.epoch());
  }
  std::vector<std::size_t> order(observations.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return epoch_is_before(epochs[a], epochs[b]); });
  return order;
}

std::vector<BlsParameter> parameter_kinds(bool estimate_drag, bool estimate_srp) {
  std::vector<BlsParameter> kinds{BlsParameter::A,   BlsParameter::Af,  BlsParameter::Ag,
                                  BlsParameter::Chi, BlsParameter::Psi, BlsParameter::L};
  if (estimate_drag) kinds.push_back(BlsParameter::Drag);
  if (estimate_srp) kinds.push_back(BlsParameter::Srp);
  return kinds;
}

// ---- normal equations -------------------------------------------------------------------------

namespace {

// The sums of assemble_normal_equations for a fit of N parameters, row by row in row order: each
// row of the column-stored Jacobian is gathered once, and the N(N+3)/2 running sums stay in
// registers.
template <int N>
void accumulate_normal_equations(const Eigen::MatrixXd& jacobian, const Eigen::VectorXd& weights,
                                 const Eigen::VectorXd& residuals, NormalEquations& out) {
  double normal[N][N] = {};
  double gradient[N] = {};
  double cost = 0.0;
  for (Eigen::Index k = 0; k < jacobian.rows(); ++k) {
    const double w = weights[k];
    const double r = residuals[k];
    cost += w * r * r;
    double row[N];
    for (int i = 0; i < N; ++i) row[i] = jacobian(k, i);
    for (int i = 0; i < N; ++i) {
      const double wji = w * row[i];
      gradient[i] += wji * r;
      for (int j = i; j < N; ++j) normal[i][j] += wji * row[j];
    }
  }
  out.cost = cost;
  for (int i = 0; i < N; ++i) {
    out.gradient[i] = gradient[i];
    for (int j = i; j < N; ++j) out.normal(i, j) = normal[i][j];
  }
}

}  // namespace

NormalEquations assemble_normal_equations(const Eigen::MatrixXd& jacobian, const Eigen::VectorXd& weights,
                                          const Eigen::VectorXd& residuals) {
  const Eigen::Index n = jacobian.cols();
  NormalEquations out{Eigen::MatrixXd::Zero(n, n), Eigen::VectorXd::Zero(n), 0.0};
  switch (n) {
    case 6:
      accumulate_normal_equations<6>(jacobian, weights, residuals, out);
      break;
    case 7:
      accumulate_normal_equations<7>(jacobian, weights, residuals, out);
      break;
    case 8:
      accumulate_normal_equations<8>(jacobian, weights, residuals, out);
      break;
    default:
      for (Eigen::Index k = 0; k < jacobian.rows(); ++k) {
        const double w = weights[k];
        const double r = residuals[k];
        out.cost += w * r * r;
        for (Eigen::Index i = 0; i < n; ++i) {
          const double wji = w * jacobian(k, i);
          out.gradient[i] += wji * r;
          for (Eigen::Index j = i; j < n; ++j) out.normal(i, j) += wji * jacobian(k, j);
        }
      }
  }
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j < i; ++j) out.normal(i, j) = out.normal(j, i);
  return out;
}

double relative_gradient(const Eigen::MatrixXd& normal, const Eigen::VectorXd& gradient, double cost) {
  double worst = 0.0;
  for (Eigen::Index i = 0; i < gradient.size(); ++i) {
    const double scale = cost * normal(i, i);
    const double root = std::sqrt(scale);
    double term;
    if (!(scale > 0.0) || !std::isfinite(root))
      term = gradient[i] == 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
    else
      term = std::abs(gradient[i]) / root;
    worst = std::max(worst, term);
  }
  return worst;
}

std::optional<Eigen::LLT<Eigen::MatrixXd>> orbital_normal_factor(const Eigen::MatrixXd& normal) {
  if (normal.rows() < 6 || normal.cols() < 6) return std::nullopt;
  const Eigen::MatrixXd orbital = normal.topLeftCorner(6, 6);
  if (!orbital.allFinite()) return std::nullopt;
  const Eigen::VectorXd diagonal = orbital.diagonal();
  if (!(diagonal.array() > 0.0).all()) return std::nullopt;
  const Eigen::VectorXd inverse_root = diagonal.array().sqrt().inverse();
  const Eigen::MatrixXd scaled = inverse_root.asDiagonal() * orbital * inverse_root.asDiagonal();
  Eigen::LLT<Eigen::MatrixXd> scaled_factor(scaled);
  if (scaled_factor.info() != Eigen::Success) return std::nullopt;
  // Each squared pivot is the share of its element's information that the elements before it
  // do not already carry; a direction no observation sees keeps only the rounding of the sums.
  const Eigen::MatrixXd l = scaled_factor.matrixL();
  double smallest = 1.0;
  for (Eigen::Index i = 0; i < 6; ++i) smallest = std::min(smallest, l(i, i) * l(i, i));
  if (!(smallest > MIN_SCALED_PIVOT)) return std::nullopt;
  Eigen::LLT<Eigen::MatrixXd> factor(orbital);
  if (factor.info() != Eigen::Success) return std::nullopt;
  return factor;
}

std::expected<Eigen::VectorXd, Error> solve_damped_normal_equations(const Eigen::MatrixXd& normal,
                                                                    const Eigen::VectorXd& gradient, double lambda) {
  Eigen::MatrixXd a = normal;
  for (Eigen::Index i = 0; i < a.rows(); ++i) a(i, i) = normal(i, i) + lambda * std::max(normal(i, i), 1.0);
  Eigen::LLT<Eigen::MatrixXd> llt(a);
  if (llt.info() == Eigen::Success) {
    Eigen::VectorXd delta = llt.solve(gradient);
    if (delta.allFinite()) return delta;
  }
  Eigen::PartialPivLU<Eigen::MatrixXd> lu(a);
  const auto& packed = lu.matrixLU();
  for (Eigen::Index i = 0; i < packed.rows(); ++i)
    if (packed(i, i) == 0.0 || !std::isfinite(packed(i, i))) return fail("unable to solve LM normal equations");
  return Eigen::VectorXd(lu.solve(gradient));
}

// ---- the record -------------------------------------------------------------------------------

BatchLeastSquares BatchLeastSquares::create(ObservationList observations, const Satellite& a_priori) {
  BatchLeastSquares solver{.a_priori = a_priori.clone(), .current_estimate = a_priori.clone()};
  if (!observations) observations = std::make_shared<const std::vector<Observation>>();
  solver.observation_order = observation_epoch_order(*observations);
  solver.observations = std::move(observations);
  solver.output_type = a_priori.tle ? a_priori.tle->mean_elements.keplerian_type : KeplerianType::MeanKozaiGP;
  return solver;
}

void BatchLeastSquares::set_observations(ObservationList list) {
  if (!list) list = std::make_shared<const std::vector<Observation>>();
  observation_order = observation_epoch_order(*list);
  observations = std::move(list);
}

void BatchLeastSquares::invalidate_solution() {
  current_estimate = a_priori.clone();
  measurements.reset();
  normal_matrix.reset();
  solve_epoch.reset();
  weighted_rms.reset();
  delta_v.reset();
  maneuver_epoch.reset();
  iteration_count = 0;
  converged = false;
  termination_reason.reset();
  rejection_flags.clear();
  resume_from_current = false;
}

std::vector<std::string> BatchLeastSquares::rejected_observation_ids() const {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < rejection_flags.size() && i < observations->size(); ++i)
    if (rejection_flags[i]) ids.push_back((*observations)[i].id);
  return ids;
}

// ---- estimate mapping -------------------------------------------------------------------------

namespace {

// Steps of the extended theory's differences where they give every column of the Jacobian. Its flight is not smooth in
// its elements at the scale of metres: a low, drag-heavy set moved by 1e-8 in one element can land tens of metres away
// at some samples of a week's flight. Each step therefore moves the set by about a kilometre over such a week, far
// above those jumps and well inside the range where the flight is linear. The drag and radiation-pressure terms are
// stepped by a part of their value: the decay they drive grows faster than linearly with them, and a step of half the
// term overstated the slope by up to a quarter, so each damped step went only part of the way.
double xp_finite_difference_step(BlsParameter kind, const SatellitePhysicalProperties& properties) {
  switch (kind) {
    case BlsParameter::A:
      return 1e-2;
    case BlsParameter::Af:
    case BlsParameter::Ag:
    case BlsParameter::Chi:
    case BlsParameter::Psi:
    case BlsParameter::L:
      return 1e-4;
    case BlsParameter::Drag:
      return std::max(1e-2 * std::abs(properties.drag_coefficient), 1e-4);
    case BlsParameter::Srp:
      return std::max(0.1 * std::abs(properties.srp_coefficient), 1e-3);
  }
  return 1e-4;
}

}  // namespace

double BatchLeastSquares::finite_difference_step(BlsParameter kind) const {
  const auto& properties = current_estimate.physical_properties;
  if (output_type == KeplerianType::MeanBrouwerXP && !analytic_jacobian)
    return xp_finite_difference_step(kind, properties);
  switch (kind) {
    case BlsParameter::A:
      return 1e-3;
    case BlsParameter::Af:
    case BlsParameter::Ag:
    case BlsParameter::Chi:
    case BlsParameter::Psi:
      return 1e-6;
    case BlsParameter::L:
      return 1e-8;
    case BlsParameter::Drag:
      if (output_type == KeplerianType::MeanKozaiPPT3) {
        if (!current_estimate.tle) return 1e-9;
        return std::max(0.5 * std::abs(current_estimate.tle->force_terms.mean_motion_dot), 1e-9);
      }
      if (fine_drag_differences) return std::max(1e-2 * std::abs(properties.drag_coefficient), 1e-6);
      return std::max(0.5 * std::abs(properties.drag_coefficient), 1e-3);
    case BlsParameter::Srp:
      return std::max(0.5 * std::abs(properties.srp_coefficient), 1e-3);
  }
  return 1e-3;
}

std::expected<CartesianState, Error> BatchLeastSquares::estimate_state_at(const ModifiedJulianDate& fit_epoch) const {
  Satellite copy = current_estimate.clone_without_caches();
  auto state = copy.state_at_epoch_mut(fit_epoch, ReferenceFrame::TEME);
  if (!state) return fail(state.error());
  if (!state->velocity) return fail("state is missing velocity");
  return *state;
}

std::expected<Satellite, Error> BatchLeastSquares::satellite_from_elements(
    const ModifiedJulianDate& fit_epoch, const EquinoctialStateVector& elements) const {
  const double mu = gravitational_parameter();
  const KeplerianElements k = equinoctial_to_keplerian(elements);
  if (!current_estimate.tle) {
    auto state = keplerian_to_cartesian(k, fit_epoch, ReferenceFrame::TEME, mu);
    if (!state) return fail(state.error());
    return current_estimate.clone_without_caches().with_cartesian_state(*state);
  }
  TLE tle = *current_estimate.tle;
  tle.mean_elements.elements = k;
  tle.mean_elements.epoch = fit_epoch;
  tle.mean_elements.mu = mu;
  tle.mean_elements.keplerian_type = output_type;
  return current_estimate.copy_without_analytic_sources().with_tle(std::move(tle));
}

std::expected<Satellite, Error> BatchLeastSquares::perturbed_satellite(const ModifiedJulianDate& fit_epoch,
                                                                       BlsParameter kind) const {
  const double step = finite_difference_step(kind);
  if (!current_estimate.tle) {
    Satellite copy = current_estimate.clone_without_caches();
    auto& properties = copy.physical_properties;
    if (kind == BlsParameter::Drag) {
      properties.drag_coefficient = std::max(properties.drag_coefficient + step, 0.0);
      return copy;
    }
    if (kind == BlsParameter::Srp) {
      properties.srp_coefficient = std::max(properties.srp_coefficient + step, 0.0);
      return copy;
    }
    auto state = copy.state_at_epoch_mut(fit_epoch, ReferenceFrame::TEME);
    if (!state) return fail(state.error());
    if (!state->velocity) return fail("state is missing velocity");
    auto elements = state->to_keplerian(gravitational_parameter());
    if (!elements) return fail(elements.error());
    EquinoctialStateVector v = keplerian_to_equinoctial(*elements);
    apply_element_step(v, static_cast<std::uint8_t>(kind), step);
    return satellite_from_elements(fit_epoch, v);
  }
  TLE tle = *current_estimate.tle;
  auto& terms = tle.force_terms;
  if (kind == BlsParameter::Drag) {
    if (output_type == KeplerianType::MeanKozaiPPT3)
      terms.mean_motion_dot = std::max(terms.mean_motion_dot + step, 0.0);
    else if (output_type == KeplerianType::MeanKozaiGP || output_type == KeplerianType::MeanBrouwerGP)
      terms.b_term = std::max(terms.b_term * BALLISTIC_PER_BSTAR + step, 0.0) / BALLISTIC_PER_BSTAR;
    else
      terms.b_term = std::max(terms.b_term + step, 0.0);
  } else if (kind == BlsParameter::Srp) {
    terms.agom = std::max(terms.agom.value_or(0.0) + step, 0.0);
  } else {
    EquinoctialStateVector v = keplerian_to_equinoctial(tle.mean_elements.elements);
    apply_element_step(v, static_cast<std::uint8_t>(kind), step);
    tle.mean_elements.elements = equinoctial_to_keplerian(v);
    tle.mean_elements.epoch = fit_epoch;
    tle.mean_elements.mu = gravitational_parameter();
    tle.mean_elements.keplerian_type = output_type;
  }
  const double factor = is_general_perturbations(output_type) ? BALLISTIC_PER_BSTAR : 1.0;
  const double drag = std::max(terms.b_term * factor, 0.0);
  const double srp = std::max(terms.agom.value_or(0.0), 0.0);
  Satellite copy = current_estimate.clone_without_caches().with_tle(std::move(tle));
  copy.physical_properties.drag_coefficient = drag;
  copy.physical_properties.srp_coefficient = srp;
  return copy;
}

// ---- correction update ------------------------------------------------------------------------

std::vector<std::optional<double>> BatchLeastSquares::step_floors() const {
  const auto layout = kinds();
  const auto& tle = current_estimate.tle;
  const auto& properties = current_estimate.physical_properties;
  // The limit is the current value of the parameter itself, in the units the correction is
  // applied in: for the classic general-perturbation theories that is the ballistic term
  // 12.741621 B*. Comparing B* with a step in ballistic units let an overshooting drag term fall by
  // only 1/12.74 of itself per iteration, so mean-element fits ran out of iterations kilometres off.
  double drag;
  if (output_type == KeplerianType::MeanKozaiPPT3)
    drag = tle ? std::max(tle->force_terms.mean_motion_dot, 0.0) : 0.0;
  else if (tle && (output_type == KeplerianType::MeanKozaiGP || output_type == KeplerianType::MeanBrouwerGP))
    drag = std::max(tle->force_terms.b_term * BALLISTIC_PER_BSTAR, 0.0);
  else
    drag = tle ? std::max(tle->force_terms.b_term, 0.0) : std::max(properties.drag_coefficient, 0.0);
  const double srp =
      tle && tle->force_terms.agom ? std::max(*tle->force_terms.agom, 0.0) : std::max(properties.srp_coefficient, 0.0);
  std::vector<std::optional<double>> floors(layout.size());
  for (std::size_t k = 0; k < layout.size(); ++k) {
    if (layout[k] == BlsParameter::Drag) floors[k] = -drag;
    if (layout[k] == BlsParameter::Srp) floors[k] = -srp;
  }
  return floors;
}

std::expected<void, Error> BatchLeastSquares::clamp_correction(Eigen::VectorXd& delta) const {
  const auto floors = step_floors();
  if (static_cast<std::size_t>(delta.size()) != floors.size())
    return fail("delta vector size does not match parameterization");
  for (std::size_t k = 0; k < floors.size(); ++k) {
    double& d = delta[static_cast<Eigen::Index>(k)];
    if (floors[k] && -*floors[k] + d < 0.0) d = *floors[k];
  }
  return {};
}

std::expected<void, Error> BatchLeastSquares::hold_at_floors(const Eigen::MatrixXd& normal,
                                                             const Eigen::VectorXd& gradient, double lambda,
                                                             Eigen::VectorXd& delta) const {
  const auto floors = step_floors();
  const Eigen::Index n = delta.size();
  if (static_cast<std::size_t>(n) != floors.size()) return fail("delta vector size does not match parameterization");
  std::vector<bool> held(floors.size(), false);
  // Each pass holds the terms the step would carry below zero and solves again for the others:
  // the best step that keeps them at zero, where cutting the one entry would leave the rest of
  // the step aimed at a term that cannot follow.
  for (Eigen::Index pass = 0; pass < n; ++pass) {
    bool grew = false;
    for (Eigen::Index k = 0; k < n; ++k) {
      const auto& floor = floors[static_cast<std::size_t>(k)];
      if (floor && !held[static_cast<std::size_t>(k)] && -*floor + delta[k] < 0.0) {
        held[static_cast<std::size_t>(k)] = true;
        grew = true;
      }
    }
    if (!grew) return {};
    std::vector<Eigen::Index> free;
    for (Eigen::Index k = 0; k < n; ++k)
      if (held[static_cast<std::size_t>(k)])
        delta[k] = *floors[static_cast<std::size_t>(k)];
      else
        free.push_back(k);
    if (free.empty()) return {};
    const auto m = static_cast<Eigen::Index>(free.size());
    Eigen::MatrixXd block(m, m);
    Eigen::VectorXd rhs(m);
    for (Eigen::Index i = 0; i < m; ++i) {
      rhs[i] = gradient[free[static_cast<std::size_t>(i)]];
      for (Eigen::Index k = 0; k < n; ++k)
        if (held[static_cast<std::size_t>(k)]) rhs[i] -= normal(free[static_cast<std::size_t>(i)], k) * delta[k];
      for (Eigen::Index j = 0; j < m; ++j)
        block(i, j) = normal(free[static_cast<std::size_t>(i)], free[static_cast<std::size_t>(j)]);
    }
    auto reduced = solve_damped_normal_equations(block, rhs, lambda);
    if (!reduced) return std::unexpected(reduced.error());
    for (Eigen::Index i = 0; i < m; ++i) delta[free[static_cast<std::size_t>(i)]] = (*reduced)[i];
  }
  return {};
}

std::expected<Satellite, Error> BatchLeastSquares::updated_estimate(const ModifiedJulianDate& fit_epoch,
                                                                    const Eigen::VectorXd& delta) const {
  const auto layout = kinds();
  if (static_cast<std::size_t>(delta.size()) != layout.size())
    return fail("delta vector size does not match parameterization");
  if (current_estimate.tle) {
    NV_DEBUG(TARGET, "updated_estimate: taking TLE path (output_type={})", enum_name(output_type));
    TLE tle = *current_estimate.tle;
    auto& terms = tle.force_terms;
    EquinoctialStateVector v = keplerian_to_equinoctial(tle.mean_elements.elements);
    for (std::size_t k = 0; k < layout.size(); ++k) {
      const double d = delta[static_cast<Eigen::Index>(k)];
      switch (layout[k]) {
        case BlsParameter::Drag:
          if (output_type == KeplerianType::MeanKozaiPPT3)
            terms.mean_motion_dot = std::max(terms.mean_motion_dot + d, 0.0);
          else if (output_type == KeplerianType::MeanKozaiGP || output_type == KeplerianType::MeanBrouwerGP)
            terms.b_term = std::max(BALLISTIC_PER_BSTAR * terms.b_term + d, 0.0) / BALLISTIC_PER_BSTAR;
          else
            terms.b_term = std::max(terms.b_term + d, 0.0);
          break;
        case BlsParameter::Srp:
          terms.agom = std::max(terms.agom.value_or(0.0) + d, 0.0);
          break;
        default:
          apply_element_step(v, static_cast<std::uint8_t>(layout[k]), d);
          break;
      }
    }
    tle.mean_elements.epoch = fit_epoch;
    tle.mean_elements.elements = equinoctial_to_keplerian(v);
    tle.mean_elements.mu = gravitational_parameter();
    tle.mean_elements.keplerian_type = output_type;
    const double factor = is_general_perturbations(output_type) ? BALLISTIC_PER_BSTAR : 1.0;
    const double drag = std::max(terms.b_term * factor, 0.0);
    const std::optional<double> agom = terms.agom;
    Satellite candidate = current_estimate.copy_without_analytic_sources().with_tle(std::move(tle));
    if (estimate_drag) candidate.physical_properties.drag_coefficient = drag;
    if (estimate_srp) candidate.physical_properties.srp_coefficient = agom ? std::max(*agom, 0.0) : 0.0;
    return candidate;
  }
  auto state = estimate_state_at(fit_epoch);
  if (!state) return std::unexpected(state.error());
  auto elements = state->to_keplerian(gravitational_parameter());
  if (!elements) return fail(elements.error());
  EquinoctialStateVector v = keplerian_to_equinoctial(*elements);
  for (std::size_t k = 0; k < layout.size(); ++k)
    if (layout[k] != BlsParameter::Drag && layout[k] != BlsParameter::Srp)
      apply_element_step(v, static_cast<std::uint8_t>(layout[k]), delta[static_cast<Eigen::Index>(k)]);
  auto candidate = satellite_from_elements(fit_epoch, v);
  if (!candidate) return candidate;
  auto& properties = candidate->physical_properties;
  for (std::size_t k = 0; k < layout.size(); ++k) {
    const double d = delta[static_cast<Eigen::Index>(k)];
    if (layout[k] == BlsParameter::Drag) properties.drag_coefficient = std::max(properties.drag_coefficient + d, 0.0);
    if (layout[k] == BlsParameter::Srp) properties.srp_coefficient = std::max(properties.srp_coefficient + d, 0.0);
  }
  return candidate;
}

// ---- measurement assembly ---------------------------------------------------------------------

struct BlsFit {
  BlsMeasurements& measurements;
  ModifiedJulianDate solve_epoch;
  // Damped steps accepted so far: once the estimate has moved, a failure to linearise at it is
  // the fit's divergence, not a fault of the a-priori satellite.
  std::uint64_t accepted_steps = 0;
  // With `secant_updates`: the last accepted step and the residuals it started from, so the next
  // iteration can carry the Jacobian on by the step's secant; and whether the Jacobian of the
  // last linearisation was such an update.
  std::optional<Eigen::VectorXd> secant_step;
  Eigen::VectorXd secant_residuals;
  bool jacobian_is_secant = false;
  // The solve went on from the estimate it held rather than from a seed of the a-priori.
  bool resumed = false;
};

namespace {

// The observations in `order`, each converted to TEME.
std::expected<std::vector<Observation>, Error> observations_in_teme(const std::vector<Observation>& list,
                                                                    const std::vector<std::size_t>& order) {
  return parallel::try_map(order.size(), [&](std::size_t j) -> std::expected<Observation, Error> {
    auto teme = list[order[j]].to_teme();
    if (!teme) return fail(teme.error());
    return std::move(*teme);
  });
}

// The right-ascension entries of a difference of two measurement vectors, wrapped into [−π, π).
void wrap_right_ascension_entries(const BlsMeasurements& measurements, Eigen::VectorXd& difference) {
  for (std::size_t j = 0; j < measurements.observations.size(); ++j)
    if (measurements.sizes[j] > 0 && has_right_ascension(measurements.observations[j])) {
      auto& entry = difference[static_cast<Eigen::Index>(measurements.offsets[j])];
      entry = wrap_difference(entry);
    }
}

// The first measured value of observation j, which a predicted right ascension is moved next to.
double observed_first(const BlsMeasurements& measurements, std::size_t j) {
  return measurements.sizes[j] > 0 ? measurements.values[static_cast<Eigen::Index>(measurements.offsets[j])] : 0.0;
}

}  // namespace

std::expected<BlsMeasurements, Error> BlsMeasurements::build(const std::vector<Observation>& list,
                                                             const std::vector<std::size_t>& order) {
  auto converted = observations_in_teme(list, order);
  if (!converted) return std::unexpected(converted.error());
  BlsMeasurements out;
  out.observations = std::move(*converted);
  std::vector<MeasurementVector> parts;
  parts.reserve(out.observations.size());
  std::size_t total = 0;
  for (const auto& observation : out.observations) {
    parts.push_back(nv::measurement_vector(observation));
    total += parts.back().size;
  }
  out.values.resize(static_cast<Eigen::Index>(total));
  out.weights.resize(static_cast<Eigen::Index>(total));
  std::size_t offset = 0;
  for (const auto& part : parts) {
    out.sizes.push_back(part.size);
    out.offsets.push_back(offset);
    for (std::size_t k = 0; k < part.size; ++k) {
      out.values[static_cast<Eigen::Index>(offset + k)] = part.values[k];
      out.weights[static_cast<Eigen::Index>(offset + k)] = part.weights[k];
    }
    offset += part.size;
  }
  out.original_weights = out.weights;
  out.predicted = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(total));
  out.utc_epochs.reserve(out.observations.size());
  for (const auto& observation : out.observations) {
    auto utc = observation.epoch().to_system(TimeSystem::UTC);
    if (!utc) {
      out.utc_epochs.clear();
      break;
    }
    out.utc_epochs.push_back(*utc);
  }
  return out;
}

Eigen::VectorXd BlsMeasurements::residuals() const {
  Eigen::VectorXd r = values - predicted;
  wrap_right_ascension_entries(*this, r);
  return r;
}

std::expected<std::reference_wrapper<BlsMeasurements>, Error> BatchLeastSquares::ensure_measurements() {
  if (!measurements) {
    auto built = BlsMeasurements::build(*observations, observation_order);
    if (!built) return std::unexpected(built.error());
    measurements = std::move(*built);
  }
  return std::ref(*measurements);
}

namespace {

// One observation's predicted values from the target's state into its slice, the right
// ascension moved by whole turns next to the observed one so that residuals never jump by 2π.
std::expected<void, Error> predict_from_state(const Observation& observation, const CartesianState& state,
                                              double observed_first, std::size_t size, double* out) {
  auto prediction = measurement_partials(observation, state, false);
  if (!prediction) return fail(prediction.error());
  if (prediction->size != size) return fail("observation residual vector length mismatch");
  for (std::size_t k = 0; k < size; ++k) out[k] = prediction->values[k];
  if (size > 0 && has_right_ascension(observation))
    out[0] = observed_first - (wrap_two_pi(observed_first - out[0] + PI) - PI);
  return {};
}

std::expected<void, Error> predict_observation(const Observation& observation, Satellite& satellite,
                                               double observed_first, std::size_t size, double* out) {
  auto state = satellite.state_at_epoch_mut(observation.epoch(), ReferenceFrame::TEME);
  if (!state) return fail(state.error());
  return predict_from_state(observation, *state, observed_first, size, out);
}

// ---- classic element sets ----------------------------------------------------------------------
//
// A fit to a classic SGP4/SDP4 theory evaluates the model at every observation for the estimate,
// for each perturbed copy of the Jacobian and for every damped trial. Such a satellite answers a
// state query from its record alone (no cache stands in front of it and the record keeps nothing
// a later result depends on), so the fit steps copies of the record directly: the same states,
// bit for bit, without a satellite copy and a time conversion per query. Any failure sends the
// work back to the satellite's own query, which reports it as it always has.

// The classic propagator every state query of the satellite goes to, or null.
const SGP4* classic_propagator(const Satellite& satellite) {
  if (satellite.ephemeris || !satellite.sgp4 || satellite.sgp4->xp()) return nullptr;
  return &*satellite.sgp4;
}

// The fewest observations handed to a pool thread: below this the hand-over outweighs the work.
constexpr std::size_t MIN_OBSERVATIONS_PER_TASK = 16;

// `body(lo, hi)` over [0, n) in runs of consecutive observations on the pool, one run per thread;
// true when every run returned true. Every observation's result depends on that observation and
// its record alone, so the split changes no value.
template <class Body>
bool all_runs(std::size_t n, const Body& body) {
  const std::size_t threads = std::max<std::size_t>(parallel::thread_count(), 1);
  const std::size_t size = std::max(MIN_OBSERVATIONS_PER_TASK, (n + threads - 1) / threads);
  const std::size_t runs = (n + size - 1) / size;
  const std::vector<char> done =
      parallel::map(runs, [&](std::size_t r) -> char { return body(r * size, std::min(n, (r + 1) * size)) ? 1 : 0; });
  return std::all_of(done.begin(), done.end(), [](char ok) { return ok != 0; });
}

// The state SGP4::state_at_epoch gives at observation j, from the record copy `record`.
std::optional<CartesianState> classic_state(const BlsMeasurements& m, const SGP4& propagator, sgp4::satrec& record,
                                            std::size_t j) {
  auto s = sgp4::sgp4_propagate_minutes(record, minutes_between(propagator.epoch(), m.utc_epochs[j]));
  if (!s) return std::nullopt;
  const auto& v = *s;
  return CartesianState{m.observations[j].epoch(),
                        {v[0], v[1], v[2]},
                        CartesianVector{v[3], v[4], v[5]},
                        std::nullopt,
                        ReferenceFrame::TEME};
}

// The state at every observation from a classic propagator; false on any failure.
bool classic_states(const BlsMeasurements& m, const SGP4& propagator, std::vector<CartesianState>& states) {
  const std::size_t n = m.observations.size();
  if (m.utc_epochs.size() != n || n == 0) return false;
  states.assign(n, CartesianState{});
  return all_runs(n, [&](std::size_t lo, std::size_t hi) {
    sgp4::satrec record = propagator.record();
    for (std::size_t j = lo; j < hi; ++j) {
      auto state = classic_state(m, propagator, record, j);
      if (!state) return false;
      states[j] = std::move(*state);
    }
    return true;
  });
}

// Every observation predicted from a classic propagator into `out`; false on any failure.
bool predict_classic(const BlsMeasurements& m, const SGP4& propagator, Eigen::VectorXd& out) {
  const std::size_t n = m.observations.size();
  if (m.utc_epochs.size() != n) return false;
  return all_runs(n, [&](std::size_t lo, std::size_t hi) {
    sgp4::satrec record = propagator.record();
    for (std::size_t j = lo; j < hi; ++j) {
      auto state = classic_state(m, propagator, record, j);
      if (!state) return false;
      if (!predict_from_state(m.observations[j], *state, observed_first(m, j), m.sizes[j], out.data() + m.offsets[j]))
        return false;
    }
    return true;
  });
}

// The finite-difference columns of a fit whose perturbed copies all fly classic records: column k
// is the change of the model's predictions from the estimate's (`m.predicted`) to copy k's over
// `steps[k]`, each copy stepped from its own record, so the columns are those of the satellites'
// own queries bit for bit. The batch SGP4 kernel is not used here: its polynomial sine, cosine and
// arctangent move a state by some 1e-11 km, parts in 1e6 of the columns with the smallest steps,
// which is enough to send a fit that is far from converging down another path. False when a step
// or a prediction fails.
bool classic_jacobian_columns(BlsMeasurements& m, std::span<const SGP4* const> perturbed,
                              std::span<const double> steps) {
  const std::size_t n = m.observations.size();
  if (m.utc_epochs.size() != n || n == 0) return false;
  return all_runs(n, [&](std::size_t lo, std::size_t hi) {
    std::vector<sgp4::satrec> records;
    records.reserve(perturbed.size());
    for (const SGP4* p : perturbed) records.push_back(p->record());
    std::array<double, MAX_MEASUREMENT_CHANNELS> values{};
    for (std::size_t j = lo; j < hi; ++j) {
      const Observation& observation = m.observations[j];
      const std::size_t size = m.sizes[j];
      const Eigen::Index o = static_cast<Eigen::Index>(m.offsets[j]);
      for (std::size_t i = 0; i < perturbed.size(); ++i) {
        auto state = classic_state(m, *perturbed[i], records[i], j);
        if (!state) return false;
        if (!predict_from_state(observation, *state, observed_first(m, j), size, values.data())) return false;
        // Both right ascensions were moved next to the observed one, so the difference needs no
        // wrapping.
        for (std::size_t k = 0; k < size; ++k)
          m.jacobian(o + static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(i)) =
              (values[k] - m.predicted[o + static_cast<Eigen::Index>(k)]) / steps[i];
      }
    }
    return true;
  });
}

// Observation j of `measurements` predicted from `satellite` into `out` at the observation's offset.
std::expected<void, Error> predict_into(const BlsMeasurements& measurements, Satellite& satellite, std::size_t j,
                                        Eigen::VectorXd& out) {
  return predict_observation(measurements.observations[j], satellite, observed_first(measurements, j),
                             measurements.sizes[j], out.data() + measurements.offsets[j]);
}

// An extended-theory element set grows its integration table with each query; one evaluation at
// the observation farthest from its epoch fills it before copies are taken, so they share it.
void warm_xp_cache_for_observations(Satellite& satellite, const std::vector<Observation>& observations) {
  if (!satellite.sgp4 || !satellite.sgp4->xp() || observations.empty()) return;
  const ModifiedJulianDate& element_epoch = satellite.sgp4->epoch();
  double farthest = 0.0;
  std::optional<ModifiedJulianDate> target;
  for (const auto& observation : observations) {
    auto utc = observation.epoch().to_system(TimeSystem::UTC);
    if (!utc) continue;
    auto minutes = seconds_between(*utc, element_epoch);
    if (!minutes) continue;
    if (std::abs(*minutes) > std::abs(farthest)) {
      farthest = *minutes;
      target = *utc;
    }
  }
  if (target && farthest != 0.0) (void)satellite.sgp4->state_at_epoch(*target);
}

// `step(own, j)` for j in [0, n), in one run of consecutive observations per worker, each run on
// its own copy of `satellite`: a propagator keeps state between queries, so no copy is shared,
// and consecutive epochs keep each copy's cache warm.
template <class Step>
std::expected<void, Error> for_each_in_chunks(std::size_t n, const Satellite& satellite, const Step& step) {
  const std::size_t threads = std::max<std::size_t>(parallel::thread_count(), 1);
  const std::size_t chunk = std::max<std::size_t>((n + threads - 1) / threads, 1);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  auto done = parallel::try_map(chunks, [&](std::size_t c) -> std::expected<int, Error> {
    Satellite own = satellite.clone();
    for (std::size_t j = c * chunk; j < std::min(n, (c + 1) * chunk); ++j)
      if (auto ok = step(own, j); !ok) return std::unexpected(ok.error());
    return 0;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace

std::expected<void, Error> BatchLeastSquares::prepare_osculating_ephemeris(Satellite& satellite) const {
  if (output_type != KeplerianType::Osculating) return {};
  auto bounds = observation_epoch_bounds(*observations);
  if (!bounds) return {};
  const auto& [first, last] = *bounds;
  if (ephemeris_cache_window_step(satellite.ephemeris, first, last)) return {};
  if (!satellite.cartesian_state || !satellite.cartesian_state->velocity) return {};
  const auto& state = *satellite.cartesian_state;
  const double h = default_integration_step_seconds(state.position.to_eigen(), state.velocity->to_eigen(),
                                                    std::abs(satellite.integrator.settings().step_size));
  if (!std::isnormal(h) || !(h > 0.0) || !std::isfinite(h)) return {};
  auto window = satellite.propagate_window(first, last, TimeSpan::from_seconds(h), ReferenceFrame::TEME);
  if (!window) return fail(window.error());
  return {};
}

std::expected<void, Error> BatchLeastSquares::predict(BlsMeasurements& measurements, const Satellite& candidate) const {
  measurements.predicted_is_estimate = false;
  if (output_type != KeplerianType::Osculating)
    if (const SGP4* classic = classic_propagator(candidate))
      if (predict_classic(measurements, *classic, measurements.predicted)) return {};
  Satellite copy = candidate.clone();
  if (!observations->empty())
    if (auto ok = prepare_osculating_ephemeris(copy); !ok) return ok;
  const std::size_t n = measurements.observations.size();
  if (copy.ephemeris) {
    for (std::size_t j = 0; j < n; ++j)
      if (auto ok = predict_into(measurements, copy, j, measurements.predicted); !ok) return ok;
    return {};
  }
  warm_xp_cache_for_observations(copy, measurements.observations);
  return for_each_in_chunks(n, copy, [&](Satellite& own, std::size_t j) {
    return predict_into(measurements, own, j, measurements.predicted);
  });
}

std::expected<void, Error> BatchLeastSquares::predict_measurements(const Satellite& candidate) {
  auto prepared = ensure_measurements();
  if (!prepared) return std::unexpected(prepared.error());
  return predict(*prepared, candidate);
}

std::expected<double, Error> BatchLeastSquares::cost_of(BlsMeasurements& measurements,
                                                        const Satellite& candidate) const {
  Satellite prepared = candidate.clone();
  if (auto ok = prepare_osculating_ephemeris(prepared); !ok) return std::unexpected(ok.error());
  if (auto ok = predict(measurements, prepared); !ok) return std::unexpected(ok.error());
  return (measurements.weights.array() * measurements.residuals().array().square()).sum();
}

std::expected<double, Error> BatchLeastSquares::trial_cost(const Satellite& candidate) {
  auto prepared = ensure_measurements();
  if (!prepared) return std::unexpected(prepared.error());
  return cost_of(*prepared, candidate);
}

namespace {

// The S x P Jacobian zeroed, reallocated only when the layout changed.
void reset_jacobian(BlsMeasurements& measurements, Eigen::Index parameters) {
  const Eigen::Index s = measurements.values.size();
  auto& jacobian = measurements.jacobian;
  if (jacobian.rows() != s || jacobian.cols() != parameters)
    jacobian = Eigen::MatrixXd::Zero(s, parameters);
  else
    jacobian.setZero();
}

}  // namespace

std::expected<std::vector<CartesianState>, Error> BatchLeastSquares::estimate_states_at(
    const BlsMeasurements& measurements) const {
  const auto& normalized = measurements.observations;
  const std::size_t n = normalized.size();
  std::vector<CartesianState> states(n);
  Satellite copy = current_estimate.clone();
  if (!current_estimate.sgp4) {
    for (std::size_t j = 0; j < n; ++j) {
      auto state = copy.state_at_epoch_mut(normalized[j].epoch(), ReferenceFrame::TEME);
      if (!state) return fail(state.error());
      states[j] = std::move(*state);
    }
    return states;
  }
  warm_xp_cache_for_observations(copy, normalized);
  auto done = for_each_in_chunks(n, copy, [&](Satellite& own, std::size_t j) -> std::expected<void, Error> {
    auto state = own.state_at_epoch_mut(normalized[j].epoch(), ReferenceFrame::TEME);
    if (!state) return fail(state.error());
    states[j] = std::move(*state);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return states;
}

// The predicted values and the six element columns from the measurement partials at each state,
// chained through the Cartesian-to-equinoctial Jacobian. The mean longitude drifts with the
// semi-major axis between an observation and the solve epoch (dL/da = −3n/(2a)·dt).
std::expected<void, Error> BatchLeastSquares::fill_orbital_rows(BlsFit& fit,
                                                                const std::vector<CartesianState>& states) const {
  BlsMeasurements& m = fit.measurements;
  const double mu = gravitational_parameter();
  auto rows = parallel::try_map(m.observations.size(), [&](std::size_t j) -> std::expected<int, Error> {
    const Observation& observation = m.observations[j];
    auto prediction = measurement_partials(observation, states[j], true);
    if (!prediction) return fail(prediction.error());
    const std::size_t size = m.sizes[j];
    if (prediction->size != size) return fail("observation residual vector length mismatch");
    auto jacobian = cartesian_to_equinoctial_with_jacobian(states[j], mu);
    if (!jacobian) return fail(jacobian.error());
    const auto& [j_eq, a] = *jacobian;
    const double dt = seconds_between(observation.epoch(), fit.solve_epoch).value_or(0.0);
    const double mean_motion = std::sqrt(mu / (a * a * a));
    const double drift = -1.5 * mean_motion / a * dt;
    const std::size_t o = m.offsets[j];
    for (std::size_t k = 0; k < size; ++k) {
      double value = prediction->values[k];
      if (k == 0 && has_right_ascension(observation)) {
        const double observed = m.values[static_cast<Eigen::Index>(o)];
        value = observed - (wrap_two_pi(observed - value + PI) - PI);
      }
      m.predicted[static_cast<Eigen::Index>(o + k)] = value;
      Eigen::Matrix<double, 1, 6> row = prediction->partials->row(static_cast<Eigen::Index>(k)) * j_eq;
      row[0] += drift * row[5];
      for (int c = 0; c < 6; ++c) m.jacobian(static_cast<Eigen::Index>(o + k), c) = row[c];
    }
    return 0;
  });
  if (!rows) return std::unexpected(rows.error());
  return {};
}

// A force-parameter column by a forward difference of the predictions of a perturbed copy.
std::expected<void, Error> BatchLeastSquares::fill_parameter_column(BlsFit& fit, Satellite& perturbed,
                                                                    Eigen::Index column) const {
  BlsMeasurements& m = fit.measurements;
  Eigen::VectorXd values = Eigen::VectorXd::Zero(m.values.size());
  warm_xp_cache_for_observations(perturbed, m.observations);
  auto done = for_each_in_chunks(m.observations.size(), perturbed,
                                 [&](Satellite& own, std::size_t j) { return predict_into(m, own, j, values); });
  if (!done) return std::unexpected(done.error());
  Eigen::VectorXd d = values - m.predicted;
  wrap_right_ascension_entries(m, d);
  m.jacobian.col(column) = d / finite_difference_step(kinds()[static_cast<std::size_t>(column)]);
  return {};
}

std::expected<void, Error> BatchLeastSquares::assemble_analytic_jacobian(BlsFit& fit) const {
  const auto layout = kinds();
  const Eigen::Index p = static_cast<Eigen::Index>(layout.size());
  reset_jacobian(fit.measurements, p);
  std::vector<Satellite> perturbed;
  for (Eigen::Index k = 6; k < p; ++k) {
    auto satellite = perturbed_satellite(fit.solve_epoch, layout[static_cast<std::size_t>(k)]);
    if (!satellite) return std::unexpected(satellite.error());
    perturbed.push_back(std::move(*satellite));
  }
  auto states = estimate_states_at(fit.measurements);
  if (!states) return std::unexpected(states.error());
  if (auto ok = fill_orbital_rows(fit, *states); !ok) return ok;
  for (std::size_t e = 0; e < perturbed.size(); ++e)
    if (auto ok = fill_parameter_column(fit, perturbed[e], 6 + static_cast<Eigen::Index>(e)); !ok) return ok;
  return {};
}

std::expected<void, Error> BatchLeastSquares::assemble_finite_difference_jacobian(BlsFit& fit) const {
  BlsMeasurements& m = fit.measurements;
  const auto layout = kinds();
  const Eigen::Index p = static_cast<Eigen::Index>(layout.size());
  reset_jacobian(m, p);
  std::vector<Satellite> perturbed;
  for (auto kind : layout) {
    auto satellite = perturbed_satellite(fit.solve_epoch, kind);
    if (!satellite) return std::unexpected(satellite.error());
    perturbed.push_back(std::move(*satellite));
  }
  if (output_type != KeplerianType::Osculating && classic_propagator(current_estimate)) {
    std::vector<const SGP4*> copies;
    std::vector<double> steps;
    for (std::size_t k = 0; k < layout.size(); ++k) {
      copies.push_back(classic_propagator(perturbed[k]));
      steps.push_back(finite_difference_step(layout[k]));
    }
    if (std::none_of(copies.begin(), copies.end(), [](const SGP4* p) { return p == nullptr; }) &&
        classic_jacobian_columns(m, copies, steps))
      return {};
    reset_jacobian(m, p);
  }
  auto columns = parallel::try_map(layout.size(), [&](std::size_t k) -> std::expected<Eigen::VectorXd, Error> {
    Satellite& satellite = perturbed[k];
    if (auto ok = prepare_osculating_ephemeris(satellite); !ok) return std::unexpected(ok.error());
    Eigen::VectorXd values = Eigen::VectorXd::Zero(m.values.size());
    for (std::size_t j = 0; j < m.observations.size(); ++j)
      if (auto ok = predict_into(m, satellite, j, values); !ok) return std::unexpected(ok.error());
    return Eigen::VectorXd((values - m.predicted) / finite_difference_step(layout[k]));
  });
  if (!columns) return std::unexpected(columns.error());
  for (Eigen::Index k = 0; k < p; ++k) m.jacobian.col(k) = (*columns)[static_cast<std::size_t>(k)];
  return {};
}

std::expected<void, Error> BatchLeastSquares::install_shared_force_cache(const ModifiedJulianDate& first,
                                                                         const ModifiedJulianDate& fit_epoch) {
  if (!current_estimate.cartesian_state) return fail("osculating current_estimate missing cartesian_state");
  const auto& state = *current_estimate.cartesian_state;
  if (!state.velocity) return fail("osculating current_estimate missing velocity");
  const double h = default_integration_step_seconds(state.position.to_eigen(), state.velocity->to_eigen(),
                                                    std::abs(current_estimate.integrator.settings().step_size));
  if (!std::isnormal(h) || !(h > 0.0) || !std::isfinite(h)) return {};
  auto x = seconds_between(fit_epoch, first);
  if (!x || !std::isfinite(*x)) return {};
  const double step_ns = std::round(h * 1e9);
  const double count = std::ceil(*x / h) + 8.0;
  const double span_ns = count * step_ns;
  if (!(std::abs(span_ns) < 9.2e18)) return fail("shared cache span overflowed i64 nanoseconds");
  const std::int64_t back = static_cast<std::int64_t>(count) * static_cast<std::int64_t>(step_ns);
  constexpr std::int64_t NS_PER_DAY = 86'400'000'000'000LL;
  const auto step = static_cast<std::int64_t>(step_ns);
  const ModifiedJulianDate start = fit_epoch.sub_span(TimeSpan{back / NS_PER_DAY, back % NS_PER_DAY});
  const ModifiedJulianDate end = fit_epoch.add_span(TimeSpan{step / NS_PER_DAY, step % NS_PER_DAY});
  current_estimate.integrator.get().set_shared_context(build_force_epoch_cache(start, end, h));
  return {};
}

// ---- post-fit residuals -----------------------------------------------------------------------

std::vector<CartesianState> BatchLeastSquares::classic_estimate_states() const {
  std::vector<CartesianState> states;
  const SGP4* classic = output_type != KeplerianType::Osculating ? classic_propagator(current_estimate) : nullptr;
  if (!classic || !measurements || !classic_states(*measurements, *classic, states)) states.clear();
  return states;
}

std::expected<std::vector<ObservationResidual>, Error> BatchLeastSquares::post_fit_residuals() const {
  const auto& list = *observations;
  std::vector<Observation> temporary;
  const std::vector<Observation>* normalized = nullptr;
  if (measurements && measurements->observations.size() == observation_order.size()) {
    normalized = &measurements->observations;
  } else {
    auto converted = observations_in_teme(list, observation_order);
    if (!converted) return std::unexpected(converted.error());
    temporary = std::move(*converted);
    normalized = &temporary;
  }
  Satellite copy = current_estimate.clone();
  if (auto ok = prepare_osculating_ephemeris(copy); !ok) return std::unexpected(ok.error());
  std::vector<CartesianState> states;
  if (measurements && normalized == &measurements->observations) states = classic_estimate_states();
  if (states.empty()) {
    states.reserve(normalized->size());
    for (const auto& observation : *normalized) {
      auto state = copy.state_at_epoch_mut(observation.epoch(), ReferenceFrame::TEME);
      if (!state) return fail(state.error());
      states.push_back(std::move(*state));
    }
  }
  auto residuals =
      parallel::try_map(normalized->size(), [&](std::size_t j) -> std::expected<ObservationResidual, Error> {
        auto residual = residual_against_state((*normalized)[j], states[j]);
        if (!residual) return fail(residual.error());
        return std::move(*residual);
      });
  if (!residuals) return std::unexpected(residuals.error());
  // The epoch order is a permutation of the caller's indices (`create`, `set_observations`), so
  // every slot is written once.
  std::vector<ObservationResidual> out(list.size());
  for (std::size_t j = 0; j < residuals->size(); ++j) out[observation_order[j]] = std::move((*residuals)[j]);
  return out;
}

std::optional<double> BatchLeastSquares::rms() const {
  auto residuals = post_fit_residuals();
  if (!residuals) return std::nullopt;
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < residuals->size(); ++i) {
    if (i < rejection_flags.size() && rejection_flags[i]) continue;
    const auto& residual = (*residuals)[i];
    std::optional<double> value = residual.range ? residual.range : residual.cross_line_of_sight;
    if (!value) continue;
    sum += *value * *value;
    ++count;
  }
  if (count == 0) return std::nullopt;
  return std::sqrt(sum / static_cast<double>(count));
}

// ---- robust rejection -------------------------------------------------------------------------

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Each observation's worst channel in robust sigmas (median and MAD of the batch). The two
// right-ascension channels are scaled by `sky_scale` (cos δ) first, so they compare on the sky.
std::vector<double> robust_scores(const std::vector<ObservationResidual>& residuals,
                                  const std::vector<double>& sky_scale) {
  using Channel = std::optional<double> ObservationResidual::*;
  constexpr Channel CHANNELS[] = {&ObservationResidual::right_ascension,
                                  &ObservationResidual::declination,
                                  &ObservationResidual::range,
                                  &ObservationResidual::range_rate,
                                  &ObservationResidual::right_ascension_rate,
                                  &ObservationResidual::declination_rate,
                                  &ObservationResidual::tdoa,
                                  &ObservationResidual::fdoa,
                                  &ObservationResidual::cross_line_of_sight};
  const std::size_t n = residuals.size();
  std::vector<double> scores(n, 0.0);
  for (Channel channel : CHANNELS) {
    const bool on_sky =
        channel == &ObservationResidual::right_ascension || channel == &ObservationResidual::right_ascension_rate;
    std::vector<double> values;
    std::vector<std::size_t> index;
    for (std::size_t j = 0; j < n; ++j)
      if (const auto& value = residuals[j].*channel) {
        values.push_back(on_sky ? *value * sky_scale[j] : *value);
        index.push_back(j);
      }
    if (values.size() < 2) continue;
    const double m = median(values);
    std::vector<double> deviations(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) deviations[k] = std::abs(values[k] - m);
    const double sigma = MAD_TO_SIGMA * median(deviations);
    if (!(sigma > 0.0)) continue;
    for (std::size_t k = 0; k < values.size(); ++k)
      scores[index[k]] = std::max(scores[index[k]], deviations[k] / sigma);
  }
  return scores;
}

}  // namespace

std::expected<void, Error> BatchLeastSquares::update_robust_weights() {
  auto prepared = ensure_measurements();
  if (!prepared) return std::unexpected(prepared.error());
  return update_robust_weights(*prepared);
}

std::expected<void, Error> BatchLeastSquares::update_robust_weights(BlsMeasurements& m) {
  m.weights = m.original_weights;
  auto residuals = post_fit_residuals();
  if (!residuals) return std::unexpected(residuals.error());
  const std::size_t n = residuals->size();
  rejection_flags.resize(n, false);

  // A right-ascension error of one arc on the sky grows as 1/cos δ: near the pole clean
  // observations would score as outliers against a batch spread over lower declinations. Those
  // two channels are compared on the sky, with the floor the weights use.
  std::vector<double> sky_scale(n, 1.0);
  const bool sorted_cache = m.observations.size() == observation_order.size();
  for (std::size_t j = 0; j < observation_order.size(); ++j) {
    const std::size_t caller = observation_order[j];
    if (caller >= n) continue;
    const Observation& o = sorted_cache ? m.observations[j] : (*observations)[caller];
    if (const auto& delta = o.topocentric_state.elements().declination)
      sky_scale[caller] = std::max(std::abs(std::cos(*delta)), 1e-6);
  }
  const std::vector<double> scores = robust_scores(*residuals, sky_scale);
  // Hysteresis: a flag is raised beyond 10 robust sigmas and kept while above 3.
  std::size_t flagged = 0;
  for (std::size_t j = 0; j < n; ++j) {
    rejection_flags[j] = rejection_flags[j] ? scores[j] >= 3.0 : scores[j] > 10.0;
    flagged += rejection_flags[j] ? 1 : 0;
  }
  for (std::size_t j = 0; j < observation_order.size(); ++j) {
    const std::size_t caller = observation_order[j];
    if (caller >= n || !rejection_flags[caller]) continue;
    const std::size_t o = m.offsets[j];
    for (std::size_t k = 0; k < m.sizes[j]; ++k) m.weights[static_cast<Eigen::Index>(o + k)] = 0.0;
  }
  if (flagged > 0) NV_DEBUG(TARGET, "bls iter={}: rejected {}/{} observations", iteration_count, flagged, n);
  return {};
}

std::expected<void, Error> BatchLeastSquares::rejection_cycles(BlsFit& fit) {
  double best_rms = weighted_rms.value_or(LARGEST);
  struct Snapshot {
    Satellite estimate;
    std::vector<bool> flags;
    Eigen::VectorXd weights;
    std::optional<Eigen::MatrixXd> normal;
  };
  Eigen::VectorXd& weights = fit.measurements.weights;
  Snapshot best{current_estimate.clone(), rejection_flags, weights, normal_matrix};
  const auto restore = [&] {
    current_estimate = best.estimate.clone();
    rejection_flags = best.flags;
    weights = best.weights;
    normal_matrix = best.normal;
    weighted_rms = best_rms;
    converged = false;
    termination_reason = BLSTerminationReason::Stalled;
  };
  std::vector<std::vector<bool>> history;
  std::uint64_t cycle = 0;
  for (;;) {
    if (auto ok = check_stop(); !ok) return ok;
    history.push_back(rejection_flags);
    if (auto ok = update_robust_weights(fit.measurements); !ok) return ok;
    if (rejection_flags == history.back()) return {};
    if (std::find(history.begin(), history.end(), rejection_flags) != history.end()) {
      NV_DEBUG(TARGET, "bls: rejection oscillation detected at cycle {}; restoring best solution (wrms={:.6f})", cycle,
               best_rms);
      restore();
      return {};
    }
    ++cycle;
    if (cycle > 19) {
      NV_DEBUG(TARGET, "bls: max rejection cycles ({}) reached; restoring best solution (wrms={:.6f})", 20, best_rms);
      restore();
      return {};
    }
    converged = false;
    termination_reason.reset();
    weighted_rms.reset();
    if (auto ok = levenberg_marquardt_phase(fit, 1e-3, true); !ok) return ok;
    if (!converged && !termination_reason) termination_reason = BLSTerminationReason::IterationLimit;
    if (weighted_rms && *weighted_rms < best_rms) {
      best_rms = *weighted_rms;
      best = Snapshot{current_estimate.clone(), rejection_flags, weights, normal_matrix};
    }
  }
}

std::expected<void, Error> BatchLeastSquares::check_minimum_fit_span() const {
  if (!minimum_fit_span) return {};
  std::optional<ModifiedJulianDate> earliest;
  std::optional<ModifiedJulianDate> latest;
  const auto& list = *observations;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i < rejection_flags.size() && rejection_flags[i]) continue;
    const auto& epoch = list[i].epoch();
    if (!earliest || epoch < *earliest) earliest = epoch;
    if (!latest || epoch > *latest) latest = epoch;
  }
  if (!earliest) return fail("observation rejection left no active observations");
  auto span = seconds_between(*latest, *earliest);
  if (!span) return fail("observation rejection cannot measure the fit span: the epochs' time systems do not convert");
  const double required = minimum_fit_span->in_seconds();
  if (*span < required)
    return fail(
        fmt::format("observation rejection left a fit span of {:.1f}s, need at least {:.1f}s", *span, required));
  return {};
}

// ---- the driver -------------------------------------------------------------------------------

namespace {

// The force terms a fit starts from, in the output theory's units: the drag term (B*, or the
// ballistic coefficient), the radiation-pressure term and the mean-motion rate of the
// third-order theory.
struct SeedForceTerms {
  double drag = 0.0;
  std::optional<double> srp;
  double mean_motion_dot = 0.0;
};

SeedForceTerms seed_force_terms(const Satellite& a_priori, KeplerianType output_type, bool estimate_drag,
                                bool estimate_srp) {
  const bool gp_output = is_general_perturbations(output_type);
  const bool carries_srp = output_type == KeplerianType::MeanBrouwerXP || output_type == KeplerianType::Osculating;
  SeedForceTerms seed;
  const auto& properties = a_priori.physical_properties;
  if (!a_priori.tle) {
    seed.drag = properties.mass > 0.0
                    ? std::max(properties.drag_coefficient * properties.drag_area / properties.mass, 0.0)
                    : 0.0;
    if (gp_output) seed.drag /= BALLISTIC_PER_BSTAR;
    if (carries_srp && properties.srp_coefficient > 0.0)
      seed.srp = properties.mass > 0.0
                     ? std::max(properties.srp_coefficient * properties.srp_area / properties.mass, 0.0)
                     : 0.0;
  } else {
    const auto& terms = a_priori.tle->force_terms;
    seed.drag = terms.b_term;
    if (is_general_perturbations(a_priori.tle->mean_elements.keplerian_type)) seed.drag *= BALLISTIC_PER_BSTAR;
    if (gp_output) seed.drag /= BALLISTIC_PER_BSTAR;
    if (carries_srp) seed.srp = terms.agom;
    seed.mean_motion_dot = terms.mean_motion_dot;
  }
  // A fitted term starts off zero (a zero column cannot be fitted) and never negative.
  if (estimate_srp && (!seed.srp || *seed.srp == 0.0)) seed.srp = 0.03;
  if (estimate_drag) {
    if (output_type == KeplerianType::MeanKozaiPPT3) {
      if (seed.mean_motion_dot == 0.0)
        seed.mean_motion_dot = 1e-6;
      else if (seed.mean_motion_dot < 0.0)
        seed.mean_motion_dot = 0.0;
    } else {
      if (seed.drag == 0.0)
        seed.drag = gp_output ? 0.01 / BALLISTIC_PER_BSTAR : 0.01;
      else if (seed.drag < 0.0)
        seed.drag = 0.0;
    }
  }
  if (estimate_srp && seed.srp && *seed.srp < 0.0) seed.srp = 0.0;
  return seed;
}

// A fitted force term is carried by a unit-mass, unit-area body whose coefficient is the term.
void set_unit_body(SatellitePhysicalProperties& p, bool estimate_drag, double drag, bool estimate_srp, double srp) {
  p.mass = 1.0;
  if (estimate_drag) {
    p.drag_area = 1.0;
    p.drag_coefficient = drag;
  }
  if (estimate_srp) {
    p.srp_area = 1.0;
    p.srp_coefficient = srp;
  }
}

// The farthest [km] a seed's set may fly from the a-priori's state at the fit epoch and still be
// taken for the a-priori's own orbit: an equivalent set differs from it by rounding alone.
constexpr double EQUIVALENT_SET_TOLERANCE_KM = 1e-6;

}  // namespace

std::expected<void, Error> BatchLeastSquares::seed(const ModifiedJulianDate& fit_epoch, bool resume) {
  Satellite copy = a_priori.clone();
  auto state = copy.state_at_epoch_mut(fit_epoch, ReferenceFrame::TEME);
  if (!state) return fail(state.error());
  if (!state->velocity) return fail("state is missing velocity");
  const Eigen::Vector3d r = state->position.to_eigen();
  const Eigen::Vector3d v = state->velocity->to_eigen();
  if (!r.allFinite() || !v.allFinite())
    return fail("batch least squares seed state is non-finite at the solve epoch; check the a-priori satellite state");
  auto elements = state->to_keplerian(gravitational_parameter());
  if (!elements) return fail(elements.error());
  const EquinoctialStateVector equinoctial = keplerian_to_equinoctial(*elements);
  const SeedForceTerms terms = seed_force_terms(a_priori, output_type, estimate_drag, estimate_srp);
  const bool fits_forces = estimate_drag || estimate_srp;

  Satellite seeded;
  if (output_type == KeplerianType::Osculating) {
    seeded = a_priori.clone().with_cartesian_state(*state);
    if (fits_forces) {
      auto& p = seeded.physical_properties;
      // The term not fitted keeps its area per unit mass.
      if (p.mass > 0.0) {
        if (!estimate_drag) p.drag_area /= p.mass;
        if (!estimate_srp) p.srp_area /= p.mass;
      }
      set_unit_body(p, estimate_drag, std::max(terms.drag, 0.0), estimate_srp,
                    terms.srp ? std::max(*terms.srp, 0.0) : 0.03);
    }
  } else {
    TLEForceTerms force_terms;
    force_terms.b_term = terms.drag;
    force_terms.agom = terms.srp;
    force_terms.mean_motion_dot = terms.mean_motion_dot;
    if (a_priori.tle) force_terms.mean_motion_dot_dot = a_priori.tle->force_terms.mean_motion_dot_dot;
    TLE tle =
        element_set_from_equinoctial(equinoctial, fit_epoch, output_type, force_terms, a_priori.tle, a_priori.norad_id);
    seeded = a_priori.clone().with_tle(tle);
    // An a-priori flying a set of the other classic mean form, given at the fit epoch, has that
    // set's exact equivalent in the output theory: a fit of samples it flies starts at its answer,
    // where the osculating state read as mean elements can lie too far off for a fast-decaying
    // orbit to be found at all. Taken only when it flies where the a-priori is at the fit epoch
    // (the a-priori may follow another source).
    if (a_priori.tle && a_priori.tle->mean_elements.epoch == fit_epoch)
      if (auto same = classic_equivalent_set(*a_priori.tle, output_type, a_priori.norad_id)) {
        Satellite candidate = a_priori.clone().with_tle(*same);
        auto flown = candidate.state_at_epoch_mut(fit_epoch, ReferenceFrame::TEME);
        if (flown && (flown->position.to_eigen() - r).norm() <= EQUIVALENT_SET_TOLERANCE_KM) {
          NV_DEBUG(TARGET, "seed: starting from the {} equivalent of the a-priori {} set", enum_name(output_type),
                   enum_name(a_priori.tle->mean_elements.keplerian_type));
          tle = std::move(*same);
          seeded = std::move(candidate);
        }
      }
    if (fits_forces) {
      const double factor = is_general_perturbations(output_type) ? BALLISTIC_PER_BSTAR : 1.0;
      set_unit_body(seeded.physical_properties, estimate_drag, std::max(tle.force_terms.b_term * factor, 0.0),
                    estimate_srp, tle.force_terms.agom ? std::max(*tle.force_terms.agom, 0.0) : 0.03);
    }
  }
  if (!resume) current_estimate = std::move(seeded);
  return {};
}

// ---- the damped iteration ---------------------------------------------------------------------

namespace {

// Damped trials per iteration before the iteration gives up.
constexpr int LM_TRIALS = 7;

}  // namespace

// The fit linearised at the current estimate.
struct BatchLeastSquares::Linearization {
  Eigen::VectorXd residuals;
  NormalEquations equations;
  double wrms = 0.0;               // over the components of positive weight
  double relative_gradient = 0.0;  // the convergence test's gradient measure
  double residual_count = 1.0;     // at least one: divides the trial costs in the log
};

// A damped trial either moves the estimate (relaxing the damping when the model predicted the
// gain well) or is refused: with the reason it failed, or with none when it could be evaluated
// and only did not lower the cost enough, so a more damped trial may.
struct BatchLeastSquares::TrialOutcome {
  struct Accepted {
    Satellite candidate;
    bool relax_damping = false;
    // The candidate's cost was evaluated, which left its predictions in the measurements.
    bool predicted = false;
    // The correction that reached the candidate.
    Eigen::VectorXd step;
  };
  struct Rejected {
    std::optional<std::string> failure;
  };
  std::variant<Accepted, Rejected> verdict;
};

// What the trials of one iteration came to.
struct BatchLeastSquares::TrialsSummary {
  bool accepted = false;
  bool evaluable = false;  // some trial was evaluated and only not good enough
  std::optional<std::string> last_failure;
};

namespace {

// The weighted RMS of the residuals of the last predictions, over the components of positive
// weight, as a linearisation there measures it.
double weighted_rms_of(const BlsMeasurements& m) {
  const Eigen::VectorXd r = m.residuals();
  double cost = 0.0;
  std::size_t positive = 0;
  for (Eigen::Index k = 0; k < r.size(); ++k) {
    cost += m.weights[k] * r[k] * r[k];
    positive += m.weights[k] > 0.0 ? 1 : 0;
  }
  return std::sqrt(cost / static_cast<double>(std::max<std::size_t>(positive, 1)));
}

}  // namespace

std::expected<BatchLeastSquares::Linearization, Error> BatchLeastSquares::linearize(BlsFit& fit,
                                                                                    bool finite_differences) {
  BlsMeasurements& m = fit.measurements;
  if (finite_differences) {
    if (!m.predicted_is_estimate)
      if (auto ok = predict(m, current_estimate.clone()); !ok) return std::unexpected(ok.error());
    m.predicted_is_estimate = false;
    if (auto ok = assemble_finite_difference_jacobian(fit); !ok) return std::unexpected(ok.error());
  } else {
    m.predicted_is_estimate = false;
    if (auto ok = assemble_analytic_jacobian(fit); !ok) return std::unexpected(ok.error());
  }
  return linearization_of(m);
}

BatchLeastSquares::Linearization BatchLeastSquares::linearization_of(const BlsMeasurements& m) {
  Linearization out;
  out.residuals = m.residuals();
  out.equations = assemble_normal_equations(m.jacobian, m.weights, out.residuals);
  normal_matrix = out.equations.normal;
  std::size_t positive = 0;
  for (Eigen::Index k = 0; k < m.weights.size(); ++k) positive += m.weights[k] > 0.0 ? 1 : 0;
  out.residual_count = static_cast<double>(std::max<Eigen::Index>(out.residuals.size(), 1));
  out.wrms = std::sqrt(out.equations.cost / static_cast<double>(std::max<std::size_t>(positive, 1)));
  out.relative_gradient = relative_gradient(out.equations.normal, out.equations.gradient, out.equations.cost);
  return out;
}

std::optional<BatchLeastSquares::Linearization> BatchLeastSquares::secant_linearization(BlsFit& fit) {
  BlsMeasurements& m = fit.measurements;
  const Eigen::VectorXd& step = *fit.secant_step;
  const auto layout = kinds();
  if (static_cast<std::size_t>(step.size()) != layout.size() || m.jacobian.cols() != step.size() ||
      fit.secant_residuals.size() != m.values.size())
    return std::nullopt;
  const Eigen::VectorXd residuals = m.residuals();
  // The change of the predictions the step made (the residuals fell by it), and what the
  // Jacobian missed of it. Each parameter is measured in its difference step, so that the
  // update spreads the miss over the parameters as the differences would see it.
  Eigen::VectorXd change = fit.secant_residuals - residuals;
  wrap_right_ascension_entries(m, change);
  Eigen::VectorXd scaled(step.size());
  for (Eigen::Index k = 0; k < step.size(); ++k) {
    const double h = finite_difference_step(layout[static_cast<std::size_t>(k)]);
    scaled[k] = step[k] / (h * h);
  }
  const double norm = step.dot(scaled);
  if (!(norm > 0.0) || !std::isfinite(norm) || !change.allFinite()) return std::nullopt;
  m.jacobian += (change - m.jacobian * step) * (scaled / norm).transpose();
  m.predicted_is_estimate = false;
  return linearization_of(m);
}

std::expected<BatchLeastSquares::TrialOutcome, Error> BatchLeastSquares::damped_trial(
    BlsFit& fit, const Linearization& linearization, double lambda, int trial, std::string_view prefix) const {
  using Accepted = TrialOutcome::Accepted;
  using Rejected = TrialOutcome::Rejected;
  const auto rejected = [&](const Error& error) {
    NV_DEBUG(TARGET, "{} iter={} trial={} lambda={} rejected: {}", prefix, iteration_count, trial, exp3(lambda),
             error.message());
    return TrialOutcome{Rejected{error.message()}};
  };
  const NormalEquations& equations = linearization.equations;
  const double wrms = linearization.wrms;
  const double m = linearization.residual_count;
  auto delta = solve_damped_normal_equations(equations.normal, equations.gradient, lambda);
  if (!delta) return rejected(delta.error());
  // A fit on the extended theory's own partials has no other way off a force term at zero: each
  // cut step would leave the elements aimed at a drag or radiation-pressure term that cannot
  // follow, and the solve stalled there with every trial's linear gain refused.
  if (output_type == KeplerianType::MeanBrouwerXP && !analytic_jacobian)
    if (auto held = hold_at_floors(equations.normal, equations.gradient, lambda, *delta); !held)
      return rejected(held.error());
  if (auto ok = clamp_correction(*delta); !ok) return std::unexpected(ok.error());
  const BlsMeasurements& measurements = fit.measurements;
  const Eigen::VectorXd predicted_change = linearization.residuals - measurements.jacobian * *delta;
  const double linear = (measurements.weights.array() * predicted_change.array().square()).sum();
  const double step_norm = delta->norm();
  if (!(linear < equations.cost) || !std::isfinite(linear)) {
    NV_DEBUG(TARGET, "{} iter={} trial={} wrms={:.6f} trial_wrms={:.6f} lambda={} |delta|={} linear_reject", prefix,
             iteration_count, trial, wrms, std::sqrt(linear / m), exp3(lambda),
             estimation_text::exponent(step_norm, 6));
    if (!std::isfinite(linear)) return TrialOutcome{Rejected{"non-finite linear trial cost"}};
    return TrialOutcome{Rejected{}};
  }
  auto candidate = updated_estimate(fit.solve_epoch, *delta);
  if (!candidate) return rejected(candidate.error());
  if (!(estimate_drag || estimate_srp)) {
    // The orbit alone: the linear model decides, the candidate need only fly.
    bool finite = false;
    if (auto state = candidate->state_at_epoch_mut(fit.solve_epoch, ReferenceFrame::TEME))
      finite = state->position.to_eigen().allFinite() && (!state->velocity || state->velocity->to_eigen().allFinite());
    NV_DEBUG(TARGET, "{} iter={} trial={} wrms={:.6f} trial_wrms={:.6f} lambda={} |delta|={} state_finite={}", prefix,
             iteration_count, trial, wrms, std::sqrt(linear / m), exp3(lambda), estimation_text::exponent(step_norm, 6),
             finite);
    if (finite) return TrialOutcome{Accepted{std::move(*candidate), true}};
    return TrialOutcome{Rejected{"non-finite candidate state"}};
  }
  auto actual = cost_of(fit.measurements, *candidate);
  if (!actual) return rejected(actual.error());
  const double c = *actual;
  const double rho = equations.cost - linear > 0.0 ? (equations.cost - c) / (equations.cost - linear) : 0.0;
  NV_DEBUG(TARGET,
           "{} iter={} trial={} wrms={:.6f} trial_wrms={:.6f} actual_wrms={:.6f} rho={:.4f} lambda={} |delta|={}",
           prefix, iteration_count, trial, wrms, std::sqrt(linear / m), std::sqrt(c / m), rho, exp3(lambda),
           estimation_text::exponent(step_norm, 6));
  if (std::isfinite(c) && rho > 0.25)
    return TrialOutcome{
        Accepted{std::move(*candidate), rho > 0.75, output_type != KeplerianType::Osculating, std::move(*delta)}};
  if (!std::isfinite(c)) return TrialOutcome{Rejected{"non-finite actual trial cost"}};
  return TrialOutcome{Rejected{}};
}

std::expected<BatchLeastSquares::TrialsSummary, Error> BatchLeastSquares::damped_step(
    BlsFit& fit, const Linearization& linearization, double& lambda, std::string_view prefix) {
  TrialsSummary summary;
  // A secant Jacobian gets one trial: a step it does not predict well is taken again on fresh
  // differences rather than damped down to nothing.
  const int trials = fit.jacobian_is_secant ? 1 : LM_TRIALS;
  fit.secant_step.reset();
  for (int trial = 0; trial < trials; ++trial) {
    auto outcome = damped_trial(fit, linearization, lambda, trial, prefix);
    if (!outcome) return std::unexpected(outcome.error());
    if (auto* accepted = std::get_if<TrialOutcome::Accepted>(&outcome->verdict)) {
      current_estimate = std::move(accepted->candidate);
      ++fit.accepted_steps;
      fit.measurements.predicted_is_estimate = accepted->predicted;
      if (secant_updates && accepted->predicted) {
        fit.secant_step = std::move(accepted->step);
        fit.secant_residuals = linearization.residuals;
      }
      if (accepted->relax_damping) lambda = std::max(lambda / 10.0, 1e-10);
      summary.accepted = true;
      return summary;
    }
    auto& rejection = std::get<TrialOutcome::Rejected>(outcome->verdict);
    if (rejection.failure)
      summary.last_failure = std::move(rejection.failure);
    else
      summary.evaluable = true;
    lambda = std::min(10.0 * lambda, 1e10);
  }
  return summary;
}

Error BatchLeastSquares::diverged(const BlsFit& fit, const Error& error) const {
  // The accepted steps kept a finite state at the solve epoch, but led the estimate where the
  // observations can no longer be predicted from it (through the Earth, off to escape): name
  // where it went, with the propagation's own text as the cause.
  std::string reached = "a state that cannot be propagated to the solve epoch";
  Satellite estimate = current_estimate.clone();
  if (auto state = estimate.state_at_epoch_mut(fit.solve_epoch, ReferenceFrame::TEME)) {
    const Eigen::Vector3d r = state->position.to_eigen();
    reached = fmt::format("radius {:.3f} km (position [{:.3f}, {:.3f}, {:.3f}] km", r.norm(), r.x(), r.y(), r.z());
    if (state->velocity) {
      const Eigen::Vector3d v = state->velocity->to_eigen();
      reached += fmt::format(", velocity [{:.6f}, {:.6f}, {:.6f}] km/s", v.x(), v.y(), v.z());
    }
    reached += ") at the solve epoch";
  }
  return error.prefixed(
      fmt::format("batch least squares diverged at iteration {} after {} accepted step{}: the estimate reached {}, "
                  "and its observations could not be predicted: ",
                  iteration_count, fit.accepted_steps, fit.accepted_steps == 1 ? "" : "s", reached));
}

Error BatchLeastSquares::unpredicted_start(const BlsFit& fit, const Error& error) const {
  // The estimate is the solver's own: a set or state it made from the a-priori one, or the one an
  // earlier solve reached. A propagation that fails on it names the satellite it was copied from,
  // which may itself fly the whole span; say which estimate could not be flown.
  const std::string estimate = output_type == KeplerianType::Osculating
                                   ? std::string("osculating state")
                                   : fmt::format("{} element set", enum_text(output_type));
  if (fit.resumed)
    return error.prefixed(
        fmt::format("batch least squares could not predict the observations from the {} it resumed from: ", estimate));
  return error.prefixed(
      fmt::format("batch least squares could not predict the observations from the {} it starts "
                  "from, made from the a-priori state at {}: ",
                  estimate, fit.solve_epoch));
}

std::expected<void, Error> BatchLeastSquares::levenberg_marquardt_phase(BlsFit& fit, double lambda,
                                                                        bool rejection_phase) {
  const std::string_view prefix = rejection_phase ? "bls reject-resolve" : "bls";
  const bool finite_differences =
      !analytic_jacobian ||
      (estimate_drag && (output_type == KeplerianType::MeanKozaiGP || output_type == KeplerianType::MeanBrouwerGP));
  // Predictions carried over from an earlier phase may belong to an estimate restored since.
  fit.measurements.predicted_is_estimate = false;
  fit.secant_step.reset();
  fit.jacobian_is_secant = false;
  for (std::uint64_t iteration = 0; iteration < max_iterations; ++iteration) {
    if (auto ok = check_stop(); !ok) return ok;
    ++iteration_count;
    lambda = std::min(lambda, 1e-3);
    // The gain of the last step, from the predictions its trial left: one that gained too little
    // ends the fit before the next costly linearisation.
    if (least_step_gain && weighted_rms && fit.measurements.predicted_is_estimate) {
      const double reached = weighted_rms_of(fit.measurements);
      if (!(reached < *weighted_rms * (1.0 - *least_step_gain))) {
        NV_DEBUG(TARGET, "{} iter={}: the last step lowered the weighted RMS from {:.6f} only to {:.6f}; stalled",
                 prefix, iteration_count, *weighted_rms, reached);
        weighted_rms = reached;
        termination_reason = BLSTerminationReason::Stalled;
        return {};
      }
    }
    std::optional<Linearization> carried;
    if (finite_differences && fit.secant_step && fit.measurements.predicted_is_estimate)
      carried = secant_linearization(fit);
    fit.jacobian_is_secant = carried.has_value();
    auto linearization =
        carried ? std::expected<Linearization, Error>(std::move(*carried)) : linearize(fit, finite_differences);
    if (!linearization) {
      if (parallel::stop_requested()) return std::unexpected(linearization.error());
      if (fit.accepted_steps == 0) return std::unexpected(unpredicted_start(fit, linearization.error()));
      return std::unexpected(diverged(fit, linearization.error()));
    }
    const double wrms = linearization->wrms;
    const double rg = linearization->relative_gradient;
    if (weighted_rms) {
      const double previous = *weighted_rms;
      const double scale = std::max(std::abs(previous), std::abs(wrms));
      if (wrms <= 10.0 && rg <= 1e-3 && (scale == 0.0 || std::abs(wrms - previous) / scale < 1e-4)) {
        converged = true;
        termination_reason = BLSTerminationReason::Converged;
      }
    }
    weighted_rms = wrms;
    if (converged) return {};

    auto step = damped_step(fit, *linearization, lambda, prefix);
    if (!step) return std::unexpected(step.error());
    if (step->accepted) continue;
    if (fit.jacobian_is_secant) continue;
    if (step->evaluable) {
      converged = wrms <= 10.0 && rg <= 1e-3;
      termination_reason = converged ? BLSTerminationReason::Converged : BLSTerminationReason::Stalled;
      if (!rejection_phase)
        NV_DEBUG(TARGET, "bls iter={}: all LM trials rejected (wrms={:.6f}, relative_gradient={}, reason={})",
                 iteration_count, wrms, exp3(rg), enum_name(*termination_reason));
      return {};
    }
    termination_reason = BLSTerminationReason::DampingExhausted;
    return fail(fmt::format(
        "batch least squares exhausted Levenberg-Marquardt damping at iteration {}: all {} trials rejected (final "
        "lambda={}); last trial failed: {}",
        iteration_count, LM_TRIALS, exp3(lambda), step->last_failure.value_or("no evaluable trial")));
  }
  return {};
}

void BatchLeastSquares::refuse_undetermined_convergence() {
  // A stationary fit whose normal matrix leaves a direction of the orbit unseen has settled on
  // one of many states that fit equally well: it is not a solution, however small its residuals.
  if (!converged || (normal_matrix && orbital_normal_factor(*normal_matrix))) return;
  converged = false;
  termination_reason = BLSTerminationReason::Stalled;
  NV_DEBUG(TARGET, "bls iter={}: the normal matrix does not determine the orbit; stalled", iteration_count);
}

std::expected<void, Error> BatchLeastSquares::solve(bool resume) {
  // A solve stopped by the caller (Ctrl-C from Python) leaves the record as it was: the estimate,
  // the iteration count and every result of the previous solve. Other failures keep the record
  // as far as the solve got.
  BatchLeastSquares before = *this;
  auto result = solve_in_place(resume);
  if (!result && parallel::stop_requested()) *this = std::move(before);
  return result;
}

void BatchLeastSquares::reset_for_fresh_solve() {
  iteration_count = 0;
  converged = false;
  termination_reason.reset();
  weighted_rms.reset();
  resume_from_current = false;
  measurements.reset();
  rejection_flags.clear();
}

std::expected<void, Error> BatchLeastSquares::solve_in_place(bool resume) {
  const auto bounds = observation_epoch_bounds(*observations);
  if (!bounds) return fail("batch least squares requires at least one observation");
  if (auto ok = check_fit_inputs(*observations); !ok) return ok;
  NV_INFO(TARGET, "Starting BLS solve for satellite {} with {} observations", a_priori.id, observations->size());
  if (estimate_maneuver) return maneuver_search();
  if (!resume) reset_for_fresh_solve();
  const auto& [first, last] = *bounds;
  solve_epoch = last;
  if (auto ok = seed(last, resume); !ok) return ok;
  auto prepared = ensure_measurements();
  if (!prepared) return std::unexpected(prepared.error());
  BlsFit fit{prepared->get(), last};
  fit.resumed = resume;
  if (output_type == KeplerianType::Osculating)
    if (auto ok = install_shared_force_cache(first, last); !ok) return ok;
  if (auto ok = levenberg_marquardt_phase(fit, 1e-3, false); !ok) return ok;
  if (!converged && !termination_reason) termination_reason = BLSTerminationReason::IterationLimit;
  if (reject_bad_observations)
    if (auto ok = rejection_cycles(fit); !ok) return ok;
  refuse_undetermined_convergence();
  if (auto ok = check_minimum_fit_span(); !ok) return ok;
  log_solution_quality();
  return {};
}

// ---- maneuver estimation ----------------------------------------------------------------------

std::expected<std::optional<CartesianVector>, Error> BatchLeastSquares::maneuver_delta_v(
    const Satellite& estimate, const ModifiedJulianDate& t) const {
  Satellite before = a_priori.clone();
  auto origin = before.state_at_epoch_mut(t, ReferenceFrame::TEME);
  if (!origin) return fail(origin.error());
  Satellite after = estimate.clone();
  auto state = after.state_at_epoch_mut(t, ReferenceFrame::TEME);
  if (!state) return fail(state.error());
  if (!origin->velocity || !state->velocity) return std::optional<CartesianVector>{};
  auto rotation = frames::ric_rotation_from_inertial(origin->position, origin->velocity);
  if (!rotation) return fail(rotation.error());
  // An impulse changes the velocity at one position: the plain difference in the a-priori's RIC
  // axes, without the frame-rotation term a relative motion would carry.
  const Eigen::Vector3d dv = *rotation * (state->velocity->to_eigen() - origin->velocity->to_eigen());
  return std::optional<CartesianVector>{CartesianVector::from_eigen(dv)};
}

std::expected<std::pair<double, BatchLeastSquares>, Error> BatchLeastSquares::evaluate_maneuver_split(
    const ModifiedJulianDate& t) const {
  std::vector<Observation> after;
  for (const auto& observation : *observations)
    if (observation.epoch() > t) after.push_back(observation.clone());
  if (after.empty()) return fail("No observations after maneuver epoch");
  const std::size_t u = after.size();
  Satellite copy = a_priori.clone();
  auto state = copy.state_at_epoch_mut(t, ReferenceFrame::TEME);
  if (!state) return fail(state.error());
  auto geodetic = GeodeticPosition::from_cartesian_state(*state);
  if (!geodetic) return fail(geodetic.error());

  // Angles-only anchors from sites under the a-priori position pin the post-maneuver orbit to
  // the pre-maneuver position at t.
  constexpr double HALF_WIDTH = 0.003490658503988659;  // 0.2°
  constexpr double WIDTH = 0.006981317007977318;
  constexpr double ANCHOR_NOISE = 1.7453292519943296e-05;  // 0.001°
  const std::size_t count = std::max<std::size_t>(5, u);
  std::vector<Observation> list;
  list.reserve(count + u);
  for (std::size_t j = 0; j < count; ++j) {
    const double offset = static_cast<double>(j) * WIDTH / static_cast<double>(count - 1) - HALF_WIDTH;
    GeodeticPosition site = GeodeticPosition::at(geodetic->latitude, geodetic->longitude + offset, 0.0);
    auto site_state = site.site_state(t).to_reference_frame(ReferenceFrame::TEME, PerformancePriority::Balanced);
    if (!site_state) return fail(site_state.error());
    const Eigen::Vector3d d = state->position.to_eigen() - site_state->position.to_eigen();
    TopocentricElements elements;
    elements.right_ascension = std::atan2(d.y(), d.x());
    elements.declination = std::atan2(d.z(), std::hypot(d.x(), d.y()));
    Sensor sensor;
    sensor.id = data::random_uuid_v4();
    sensor.angular_noise = ANCHOR_NOISE;
    list.push_back(Observation::create(sensor, TopocentricState(elements, *site_state, t, ReferenceFrame::TEME)));
  }
  for (auto& observation : after) list.push_back(std::move(observation));
  BatchLeastSquares sub =
      BatchLeastSquares::create(std::make_shared<const std::vector<Observation>>(std::move(list)), a_priori);
  sub.output_type = output_type;
  sub.analytic_jacobian = analytic_jacobian;
  sub.max_iterations = max_iterations;
  sub.invalidate_solution();
  if (auto ok = sub.solve(false); !ok) return std::unexpected(ok.error());
  double cost = sub.rms().value_or(LARGEST);
  if (radial_penalty_weight > 0.0) {
    auto dv = maneuver_delta_v(sub.current_estimate, t);
    if (!dv) return std::unexpected(dv.error());
    if (*dv) cost += radial_penalty_weight * std::abs((*dv)->x);
  }
  return std::pair<double, BatchLeastSquares>{cost, std::move(sub)};
}

std::expected<void, Error> BatchLeastSquares::maneuver_search() {
  if (observations->empty()) return fail("No observations");
  const ModifiedJulianDate first = observation_epoch_bounds(*observations)->first;
  const double a = a_priori.tle ? a_priori.tle->mean_elements.elements.semi_major_axis : 7000.0;
  constexpr double PHI = 1.618033988749895;
  const auto truncated = [](double seconds) {
    const auto ns = static_cast<std::int64_t>(seconds * 1e9);
    return TimeSpan{ns / 86'400'000'000'000LL, ns % 86'400'000'000'000LL};
  };
  const double window = std::isfinite(a) && a > 0.0 ? 0.75 * 2.0 * PI * std::sqrt(a * a * a / EGM96_MU) : 4050.0;
  ModifiedJulianDate lo = minimum_maneuver_epoch ? *minimum_maneuver_epoch : first.sub_span(truncated(window));
  ModifiedJulianDate hi = first;
  if (!(lo < hi)) return fail("minimum_maneuver_epoch must be before the first observation");
  const auto length = [&] { return seconds_between(hi, lo).value_or(0.0); };
  double d = length() / PHI;
  ModifiedJulianDate x1 = hi.sub_span(truncated(d));
  ModifiedJulianDate x2 = lo.add_span(truncated(d));
  auto s1 = evaluate_maneuver_split(x1);
  if (!s1) return std::unexpected(s1.error());
  auto s2 = evaluate_maneuver_split(x2);
  if (!s2) return std::unexpected(s2.error());
  while (length() > 60.0) {
    if (auto ok = check_stop(); !ok) return ok;
    if (s2->first > s1->first) {
      hi = x2;
      x2 = x1;
      s2 = std::move(s1);
      x1 = hi.sub_span(truncated(length() / PHI));
      s1 = evaluate_maneuver_split(x1);
      if (!s1) return std::unexpected(s1.error());
    } else {
      lo = x1;
      x1 = x2;
      s1 = std::move(s2);
      x2 = lo.add_span(truncated(length() / PHI));
      s2 = evaluate_maneuver_split(x2);
      if (!s2) return std::unexpected(s2.error());
    }
  }
  const bool first_point = s2->first >= s1->first;
  const ModifiedJulianDate chosen = first_point ? x1 : x2;
  BatchLeastSquares& sub = first_point ? s1->second : s2->second;
  current_estimate = std::move(sub.current_estimate);
  converged = sub.converged;
  termination_reason = sub.termination_reason;
  iteration_count = sub.iteration_count;
  weighted_rms = sub.weighted_rms;
  normal_matrix = std::move(sub.normal_matrix);
  solve_epoch = sub.solve_epoch;
  auto dv = maneuver_delta_v(current_estimate, chosen);
  if (!dv) return std::unexpected(dv.error());
  if (*dv && (*dv)->to_eigen().norm() >= 5e-5) {
    maneuver_epoch = chosen;
    delta_v = **dv;
  } else {
    maneuver_epoch.reset();
    delta_v.reset();
  }
  log_solution_quality();
  return {};
}

}  // namespace nv
