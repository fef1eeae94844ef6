#include "estimation/filters/particle_filter.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "estimation/filters/factorisation.hpp"
#include "estimation/filters/filter_records.hpp"
#include "estimation/filters/member_batches.hpp"
#include "estimation/filters/particle_weights.hpp"
#include "estimation/observation/measurement_model.hpp"
#include "parallel/cancel.hpp"

namespace nv {
namespace {

constexpr std::size_t MAX_PROGRESSIVE_PASSES = 32;
constexpr int TEMPERING_BISECTIONS = 40;

std::unexpected<Error> interrupted() { return filter_error(PropagationError::interrupted().to_string()); }

// Shortest round-tripping scientific form with a lower-case e and no plus sign: 2.5e6, 1.25e-3.
std::string shortest_scientific(double value) {
  if (!std::isfinite(value)) return fmt::format("{}", value);
  std::string text;
  for (int digits = 0; digits <= 17; ++digits) {
    text = fmt::format("{:.{}e}", value, digits);
    if (std::strtod(text.c_str(), nullptr) == value) break;
  }
  const auto e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  const bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

std::vector<double> uniform(std::size_t n) { return std::vector<double>(n, 1.0 / static_cast<double>(n)); }

struct CloudResiduals {
  std::vector<Eigen::VectorXd> residuals;
  std::vector<bool> valid;
  bool all_valid = true;
};

FilterExpected<CloudResiduals> cloud_residuals(const std::vector<Eigen::VectorXd>& cloud,
                                               const ModifiedJulianDate& epoch, const Observation& observation,
                                               std::size_t m) {
  auto results = member_residual_batch(cloud, epoch, observation, m, "particle");
  CloudResiduals out;
  std::optional<Error> first_failure;
  std::size_t valid_count = 0;
  for (auto& r : results) {
    if (r) {
      out.residuals.push_back(std::move(*r));
      out.valid.push_back(true);
      ++valid_count;
    } else {
      if (!first_failure) first_failure = r.error();
      out.residuals.push_back(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(m)));
      out.valid.push_back(false);
      out.all_valid = false;
    }
  }
  if (valid_count == 0 && first_failure) return std::unexpected(std::move(*first_failure));
  return out;
}

}  // namespace

FilterExpected<ParticleFilter> ParticleFilter::create(std::vector<Observation> observations,
                                                      const Satellite& a_priori) {
  auto core = EnsembleFilterCore::create(std::move(observations), a_priori, PARTICLE_FILTER_DEFAULT_PARTICLES,
                                         PARTICLE_FILTER_DEFAULT_SEED, "particle filter");
  if (!core) return std::unexpected(core.error());
  return ParticleFilter{std::move(*core)};
}

FilterExpected<void> ParticleFilter::forecast(const ModifiedJulianDate& target) {
  const ModifiedJulianDate start = core.epoch ? *core.epoch : core.a_priori.cartesian_state->epoch;
  std::vector<Eigen::VectorXd> cloud;
  if (!core.members) {
    auto prior = draw_prior_members(core.a_priori, core.member_count, core.seed, core.draw_counter, target);
    if (!prior) return std::unexpected(prior.error());
    cloud = std::move(*prior);
    weights = uniform(cloud.size());
  } else {
    auto results = propagate_member_batch(core.a_priori, *core.members, start, target, false, false, "particle");
    if (parallel::stop_requested()) return interrupted();
    std::vector<Eigen::VectorXd> survivors;
    std::vector<double> survivor_weights;
    std::optional<Error> first_failure;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (!results[i]) {
        if (!first_failure) first_failure = results[i].error();
        continue;
      }
      const double radius = results[i]->head<3>().norm();
      if (!(radius <= HILL_RADIUS_KM)) {
        if (!first_failure) {
          first_failure = Error::invalid_argument(fmt::format(
              "particle {}: geocentric radius {} km is beyond the Earth's Hill radius ({} km), outside the regime "
              "the measurement model describes",
              i, shortest_scientific(radius), HILL_RADIUS_KM));
        }
        continue;
      }
      survivors.push_back(std::move(*results[i]));
      survivor_weights.push_back(i < weights.size() ? weights[i] : 1.0);
    }
    if (!first_failure) {
      cloud = std::move(survivors);
    } else {
      if (survivors.empty()) return std::unexpected(std::move(*first_failure));
      const auto w = normalize_weights(survivor_weights, survivors.size());
      const Eigen::VectorXd mean = weighted_mean(survivors, w);
      const Eigen::MatrixXd cov = weighted_covariance(survivors, w, mean);
      cloud = regularized_resample(survivors, w, cov, core.members->size(), resampling_strategy, target, core.seed,
                                   core.draw_counter);
      weights = uniform(cloud.size());
    }
  }
  auto dt = filter_seconds_between(start, target);
  if (!dt) return std::unexpected(dt.error());
  if (auto noise = add_member_process_noise(cloud, core.process_noise, std::fabs(*dt), core.seed, core.draw_counter);
      !noise) {
    return std::unexpected(noise.error());
  }
  // A process noise that throws particles out of the regime the measurement model describes
  // would leave particles no update recovers from; the cloud is kept.
  if (auto placed = check_forecast_members(cloud, "particle", HILL_RADIUS_KM); !placed) {
    return std::unexpected(placed.error());
  }
  core.members = std::move(cloud);
  core.epoch = target;
  return {};
}

FilterExpected<bool> ParticleFilter::update(const Observation& observation) {
  if (!core.epoch) return filter_error("cloud has no epoch; forecast before updating");
  if (!core.members) return filter_error("cloud is empty; forecast before updating");
  if (core.members->size() < 2) return filter_error("particle filter must have at least two particles");
  const ModifiedJulianDate epoch = *core.epoch;
  const MeasurementVector measured = measurement_vector(observation);
  const std::size_t m = measured.size;
  const auto mi = static_cast<Eigen::Index>(m);
  Eigen::MatrixXd r_noise = Eigen::MatrixXd::Zero(mi, mi);
  for (std::size_t j = 0; j < m; ++j) {
    const double w = measured.weights[j];
    r_noise(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(j)) =
        (w > 0.0 ? 1.0 / w : 1.0) * (core.measurement_noise_scale * core.measurement_noise_scale);
  }
  auto residuals = cloud_residuals(*core.members, epoch, observation, m);
  if (!residuals) return std::unexpected(residuals.error());
  if (!residuals->all_valid) weights = mask_weights(weights, residuals->valid);
  const std::vector<double> weights_after_residuals = weights;
  const std::size_t n = core.members->size();
  const double half = static_cast<double>(n) / 2.0;
  for (std::size_t pass = 0; pass < MAX_PROGRESSIVE_PASSES; ++pass) {
    if (parallel::stop_requested()) return interrupted();
    const auto& r = residuals->residuals;
    const Eigen::VectorXd r_bar = weighted_mean(r, weights);
    Eigen::MatrixXd s_r = Eigen::MatrixXd::Zero(mi, mi);
    for (std::size_t k = 0; k < std::min(weights.size(), n); ++k) {
      const Eigen::VectorXd d = r[k] - r_bar;
      s_r += weights[k] * d * d.transpose();
    }
    s_r = symmetrize_matrix(s_r);
    auto l_s = cholesky_with_eigen_floor(s_r + r_noise);
    if (!l_s) {
      core.members.reset();
      return filter_error("Cholesky decomposition failed for innovation covariance");
    }
    if (pass == 0 && core.innovation_gate_chi_squared) {
      const double nis = r_bar.dot(l_s->solve(r_bar));
      if (!(std::isfinite(nis) && nis <= *core.innovation_gate_chi_squared)) {
        weights = normalize_weights(weights_after_residuals, n);
        core.rejected_observation_ids.push_back(observation.id);
        return false;
      }
    }
    std::vector<double> log_likelihoods(n);
    for (std::size_t k = 0; k < n; ++k) {
      log_likelihoods[k] =
          residuals->valid[k] ? -0.5 * r[k].dot(l_s->solve(r[k])) : -std::numeric_limits<double>::infinity();
    }
    const auto ess_at = [&](double alpha) {
      return nv::effective_sample_size(tempered_reweight(weights, log_likelihoods, alpha, n));
    };
    double alpha = 1.0;
    if (ess_at(1.0) < half && ess_at(0.0) >= half) {
      double lo = 0.0, hi = 1.0;
      for (int i = 0; i < TEMPERING_BISECTIONS; ++i) {
        const double mid = (lo + hi) * 0.5;
        if (ess_at(mid) < half)
          hi = mid;
        else
          lo = mid;
      }
      alpha = lo > 0.0 ? lo : hi;
    }
    weights = tempered_reweight(weights, log_likelihoods, alpha, n);
    if (s_r.trace() <= r_noise.trace() || pass + 1 == MAX_PROGRESSIVE_PASSES) break;
    const Eigen::VectorXd mean = weighted_mean(*core.members, weights);
    const Eigen::MatrixXd cov = weighted_covariance(*core.members, weights, mean);
    *core.members =
        regularized_resample(*core.members, weights, cov, n, resampling_strategy, epoch, core.seed, core.draw_counter);
    weights = uniform(n);
    residuals = cloud_residuals(*core.members, epoch, observation, m);
    if (!residuals) return std::unexpected(residuals.error());
    if (!residuals->all_valid) weights = mask_weights(weights, residuals->valid);
  }
  if (nv::effective_sample_size(weights) < half) {
    const Eigen::VectorXd mean = weighted_mean(*core.members, weights);
    const Eigen::MatrixXd cov = weighted_covariance(*core.members, weights, mean);
    *core.members =
        regularized_resample(*core.members, weights, cov, n, resampling_strategy, epoch, core.seed, core.draw_counter);
    weights = uniform(n);
  }
  core.accepted_observation_ids.push_back(observation.id);
  return true;
}

FilterExpected<CovarianceMatrix> ParticleFilter::covariance() const {
  if (!core.members) return filter_error("filter has not processed any observation");
  const Eigen::VectorXd mean = weighted_mean(*core.members, weights);
  auto p = CovarianceMatrix::try_new(weighted_covariance(*core.members, weights, mean), teme_covariance_type());
  if (!p) return filter_error(p.error().to_string());
  return std::move(*p);
}

FilterExpected<Satellite> ParticleFilter::estimate() const {
  if (!core.epoch || !core.members) return filter_error("filter has not processed any observation");
  const Eigen::VectorXd mean = weighted_mean(*core.members, weights);
  auto satellite = satellite_from_state_vector(mean, *core.epoch, core.a_priori, false, false);
  if (!satellite) return std::unexpected(satellite.error());
  auto p = covariance();
  if (!p) return std::unexpected(p.error());
  satellite->covariance = std::move(*p);
  return std::move(*satellite);
}

FilterExpected<Satellite> ParticleFilter::solve() {
  auto prepared = prepare_filter_observations(core.observations);
  if (!prepared) return std::unexpected(prepared.error());
  if (prepared->empty()) return filter_error("no observations to process");
  core.run_reset();
  weights.clear();
  if (auto run = assimilate_in_order(*this, *prepared); !run) return std::unexpected(run.error());
  core.observations = std::move(*prepared);
  return estimate();
}

FilterExpected<bool> ParticleFilter::process_observation(const Observation& observation) {
  return assimilate_one(*this, observation);
}

std::optional<double> ParticleFilter::effective_sample_size() const {
  if (weights.empty()) return std::nullopt;
  return nv::effective_sample_size(weights);
}

}  // namespace nv
