/*
 * Runs a stochastic ensemble Kalman filter over a cloud of Cartesian members. forecast draws the
 * cloud or flies the existing one to the target epoch, adds noise and inflation, and commits it.
 * update then compares each member with one observation and shifts it by a gain built from the
 * spread of the members, so it refuses to run before a forecast has left a cloud and an epoch.
 * estimate and covariance read that same cloud as a plain mean and a sample covariance.
 */
#include "estimation/filters/ensemble_kalman_filter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "estimation/filters/covariance_propagation.hpp"
#include "estimation/filters/factorisation.hpp"
#include "estimation/filters/filter_records.hpp"
#include "estimation/filters/member_batches.hpp"
#include "estimation/filters/particle_weights.hpp"
#include "estimation/observation/measurement_model.hpp"
#include "parallel/cancel.hpp"

namespace nv {
namespace {

// One double-precision epsilon: an inflation this close to 1 counts as exactly 1, and the scaling
// is skipped.
constexpr double INFLATION_TOLERANCE = 2.220446049250313e-16;

// fmod(x + π, 2π), plus 2π when negative, minus π: a value in [−π, π).
double wrap(double x) {
  double r = std::fmod(x + std::numbers::pi, 2.0 * std::numbers::pi);
  // fmod keeps the sign of its first argument, so a negative sum needs one more turn. For x = −4
  // the remainder is −0.858, which becomes 5.425 here and returns as 2.283, the same angle as −4.
  if (r < 0.0) r += 2.0 * std::numbers::pi;
  return r - std::numbers::pi;
}

std::unexpected<Error> interrupted() { return filter_error(PropagationError::interrupted().to_string()); }

}  // namespace

Eigen::MatrixXd ensemble_sample_covariance(const std::vector<Eigen::VectorXd>& members) {
  const Eigen::Index d = members.empty() ? 6 : members.front().size();
  Eigen::MatrixXd p = Eigen::MatrixXd::Zero(d, d);
  // Returning early keeps the divisor N − 1 from being zero for one member, or wrapping around as
  // an unsigned value for none. An empty ensemble gives a 6x6 zero matrix.
  if (members.size() < 2) return p;
  const Eigen::VectorXd mean = mean_of_vectors(members);
  for (const auto& x : members) p += (x - mean) * (x - mean).transpose();
  p /= static_cast<double>(members.size() - 1);
  return symmetrize_matrix(p);
}

FilterExpected<EnsembleKalmanFilter> EnsembleKalmanFilter::create(std::vector<Observation> observations,
                                                                  const Satellite& a_priori) {
  auto core = EnsembleFilterCore::create(std::move(observations), a_priori, ENSEMBLE_FILTER_DEFAULT_SIZE,
                                         ENSEMBLE_FILTER_DEFAULT_SEED, "Kalman filter");
  if (!core) return std::unexpected(core.error());
  return EnsembleKalmanFilter{std::move(*core)};
}

void EnsembleKalmanFilter::set_inflation(double factor) {
  // NaN is tested separately because std::max(NaN, 1.0) returns NaN. An infinite factor is stored
  // as it is and shows up later, when commit_forecast refuses the non-finite members.
  inflation = std::isnan(factor) ? 1.0 : std::max(factor, 1.0);
}

FilterExpected<void> EnsembleKalmanFilter::forecast(const ModifiedJulianDate& target) {
  if (!core.epoch && !core.a_priori.cartesian_state) {
    return filter_error("a_priori must have a cartesian_state to initialize the Kalman filter");
  }
  // The first forecast starts from the a-priori state's epoch, later ones from the epoch of the
  // last committed cloud.
  const ModifiedJulianDate start = core.epoch ? *core.epoch : core.a_priori.cartesian_state->epoch;
  if (auto span = core.check_forecast_span(start, target); !span) return span;
  std::vector<Eigen::VectorXd> members;
  if (core.members) {
    auto results = propagate_member_batch(core.a_priori, *core.members, start, target, false, false, "member");
    // A stop request is looked at before the single results, so a cancelled batch is reported as
    // interrupted and not as the failure of some member.
    if (parallel::stop_requested()) return interrupted();
    members.reserve(results.size());
    for (auto& r : results) {
      if (!r) return std::unexpected(std::move(r.error()));
      members.push_back(std::move(*r));
    }
  } else {
    // The draw takes the target epoch itself, and its members are not flown again here. Both
    // branches therefore meet with members meant for the target, and the noise below covers the
    // whole span from start.
    auto prior = draw_prior_members(core.a_priori, core.member_count, core.seed, core.draw_counter, target);
    if (!prior) return std::unexpected(prior.error());
    members = std::move(*prior);
  }
  if (auto noise = core.add_forecast_noise(members, start, target); !noise) return noise;
  // Scaling the anomalies about the mean keeps the mean and multiplies the sample covariance by
  // the factor squared: 1.1 gives 1.21. It follows the noise, so the noise is inflated too.
  if (members.size() >= 2 && std::fabs(inflation - 1.0) > INFLATION_TOLERANCE) {
    const Eigen::VectorXd mean = mean_of_vectors(members);
    for (auto& x : members) x = mean + inflation * (x - mean);
  }
  // An infinite inflation would leave members no update recovers from; the ensemble and its
  // epoch are kept. The ensemble sets no regime bound on where a member may be.
  return core.commit_forecast(std::move(members), target, "member", std::numeric_limits<double>::infinity());
}

// Returns true when the observation was used and false when the gate refused it. Members are
// replaced only at the end, so an error or a refusal leaves the cloud as it was.
FilterExpected<bool> EnsembleKalmanFilter::update(const Observation& observation) {
  if (!core.epoch) return filter_error("ensemble has no epoch; forecast before updating");
  if (!core.members) return filter_error("ensemble is empty; forecast before updating");
  const std::vector<Eigen::VectorXd>& x = *core.members;
  if (x.size() < 2) return filter_error("ensemble must have at least two members for a sample covariance");
  const ModifiedJulianDate epoch = *core.epoch;
  const MeasurementVector measured = measurement_vector(observation);
  const std::size_t m = measured.size;
  const auto mi = static_cast<Eigen::Index>(m);
  auto results = member_residual_batch(x, epoch, observation, m, "member");
  std::vector<Eigen::VectorXd> r;
  r.reserve(results.size());
  for (auto& result : results) {
    if (!result) return std::unexpected(std::move(result.error()));
    r.push_back(std::move(*result));
  }
  const Eigen::VectorXd r_bar = mean_of_vectors(r);

  std::vector<Eigen::VectorXd> working;
  working.reserve(x.size());
  bool elements = true;
  // One member that does not convert sends the whole ensemble to Cartesian, because the mean and
  // the cross covariance need every member in the same coordinates.
  for (const auto& member : x) {
    auto e = cartesian_vector_to_equinoctial(member, epoch);
    if (!e) {
      elements = false;
      break;
    }
    working.push_back(std::move(*e));
  }
  if (!elements) {
    working = x;
  } else {
    // Element 5 is an angle, so it is averaged through its sine and cosine and each value is moved
    // to the turn nearest that mean. For 0.1 and 6.2 rad the circular mean is about 0.008 and 6.2
    // becomes −0.083; a plain mean would have given 3.15, on the far side of the orbit.
    double s = 0.0, c = 0.0;
    for (const auto& e : working) {
      s += std::sin(e(5));
      c += std::cos(e(5));
    }
    const double l_bar = std::atan2(s, c);
    for (auto& e : working) e(5) = l_bar + wrap(e(5) - l_bar);
  }
  const Eigen::VectorXd x_bar = mean_of_vectors(working);
  const auto n = x.size();
  const double denominator = static_cast<double>(n - 1);
  const Eigen::Index d = x_bar.size();
  Eigen::MatrixXd p_yy = Eigen::MatrixXd::Zero(mi, mi);
  Eigen::MatrixXd p_xy = Eigen::MatrixXd::Zero(d, mi);
  for (std::size_t i = 0; i < std::min(r.size(), working.size()); ++i) {
    // Residuals are measured minus predicted, so this difference is the member's prediction minus
    // the mean prediction. With a measurement of 10 and predictions 8 and 12, the residuals are 2
    // and −2, and dy is −2 and 2.
    const Eigen::VectorXd dy = r_bar - r[i];
    Eigen::VectorXd dx = working[i] - x_bar;
    if (elements) dx(5) = wrap(dx(5));
    p_yy += dy * dy.transpose() / denominator;
    p_xy += dx * dy.transpose() / denominator;
  }
  Eigen::MatrixXd r_noise = Eigen::MatrixXd::Zero(mi, mi);
  for (std::size_t j = 0; j < m; ++j) {
    // A positive weight is an inverse variance, and any other weight falls back to unit variance.
    // The scale acts on the standard deviation: w = 4 with a scale of 2 gives 0.25 · 4 = 1.
    const double w = measured.weights[j];
    r_noise(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(j)) =
        (w > 0.0 ? 1.0 / w : 1.0) * (core.measurement_noise_scale * core.measurement_noise_scale);
  }
  auto l_s = cholesky_with_eigen_floor(symmetrize_matrix(p_yy) + r_noise);
  if (!l_s) return filter_error("Cholesky decomposition failed for innovation covariance");
  // The gain is P_xy S⁻¹, found without forming the inverse: S is symmetric, so solving S Kᵀ =
  // P_xyᵀ and transposing gives the same matrix.
  const Eigen::MatrixXd gain = l_s->solve(p_xy.transpose()).transpose();
  const double nis = r_bar.dot(l_s->solve(r_bar));
  // Without a gate every observation is accepted, whatever the statistic. With one, a non-finite
  // statistic is refused.
  const bool accepted =
      !core.innovation_gate_chi_squared || (std::isfinite(nis) && nis <= *core.innovation_gate_chi_squared);
  // Recorded before the gate returns, so a refused observation also leaves its statistic for the
  // caller to read.
  last_update_accepted = accepted;
  last_innovation_chi_squared = nis;
  last_measurement_dimension = m;
  if (!accepted) {
    core.rejected_observation_ids.push_back(observation.id);
    return false;
  }
  auto l_r = lower_cholesky_with_eigen_floor(r_noise);
  if (!l_r) return filter_error("measurement-noise covariance is not factorable");
  std::uint64_t stream = stream_seed(core.seed, core.draw_counter);
  // Each member gets its own noise draw with the measurement's covariance. Shifting all of them by
  // the same unperturbed measurement would leave the updated spread too small.
  const auto perturbations = draw_gaussian_samples(Eigen::VectorXd::Zero(mi), *l_r, n, stream);
  // Starting from a copy of the forecast means that a member whose updated elements do not convert
  // back to Cartesian keeps its forecast state.
  std::vector<Eigen::VectorXd> analysis = x;
  for (std::size_t i = 0; i < std::min({r.size(), working.size(), perturbations.size()}); ++i) {
    Eigen::VectorXd y = working[i] + gain * (r[i] + perturbations[i]);
    if (!elements) {
      analysis[i] = std::move(y);
      continue;
    }
    normalize_equinoctial_state(y);
    if (auto back = equinoctial_vector_to_cartesian(y, epoch)) analysis[i] = std::move(*back);
  }
  core.members = std::move(analysis);
  core.accepted_observation_ids.push_back(observation.id);
  return true;
}

FilterExpected<CovarianceMatrix> EnsembleKalmanFilter::covariance() const {
  if (!core.members) return filter_error("filter has not processed any observation");
  auto p = CovarianceMatrix::try_new(ensemble_sample_covariance(*core.members), teme_covariance_type());
  if (!p) return filter_error(p.error().to_string());
  return std::move(*p);
}

FilterExpected<Satellite> EnsembleKalmanFilter::estimate() const {
  if (!core.epoch || !core.members) return filter_error("filter has not processed any observation");
  // The mean is taken over the Cartesian members, not over the elements used in update. The two
  // false flags say that no drag or SRP coefficient is carried in the vector.
  auto satellite =
      satellite_from_state_vector(mean_of_vectors(*core.members), *core.epoch, core.a_priori, false, false);
  if (!satellite) return std::unexpected(satellite.error());
  auto p = covariance();
  if (!p) return std::unexpected(p.error());
  satellite->covariance = std::move(*p);
  return std::move(*satellite);
}

FilterExpected<Satellite> EnsembleKalmanFilter::solve() {
  // The callback clears this filter's own records of the last update, which the core's run_reset
  // does not know about.
  return solve_in_order(*this, [this] {
    last_update_accepted.reset();
    last_innovation_chi_squared.reset();
    last_measurement_dimension.reset();
  });
}

FilterExpected<bool> EnsembleKalmanFilter::process_observation(const Observation& observation) {
  return assimilate_one(*this, observation);
}

}  // namespace nv
