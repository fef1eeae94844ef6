/*
 * Estimates a satellite's state with a weighted cloud of particles. A forecast draws the cloud or
 * flies it to a new epoch, and an update reweights it by how well each particle explains an
 * observation, resampling when the weights become too uneven. The estimate and its covariance are
 * the weighted mean and spread of that cloud. Weight k belongs to particle k, so a step that
 * replaces the cloud must also replace the weights. An update needs a forecast to the
 * observation's epoch first.
 */
#include "estimation/filters/particle_filter.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "covariance/exponent_text.hpp"
#include "estimation/filters/factorisation.hpp"
#include "estimation/filters/filter_records.hpp"
#include "estimation/filters/member_batches.hpp"
#include "estimation/filters/particle_weights.hpp"
#include "estimation/observation/measurement_model.hpp"
#include "parallel/cancel.hpp"

namespace nv {
namespace {

// Bounds the loop in update, which would otherwise run for as long as the cloud's residual spread
// stays above the measurement noise.
constexpr std::size_t MAX_PROGRESSIVE_PASSES = 32;
// Forty halvings narrow the interval [0, 1] to 2^-40, about 9e-13.
constexpr int TEMPERING_BISECTIONS = 40;

std::unexpected<Error> interrupted() { return filter_error(PropagationError::interrupted().to_string()); }

// Shortest round-tripping scientific form (2.5e6, 1.25e-3); a non-finite radius as fmt writes it.
std::string radius_text(double value) {
  return std::isfinite(value) ? estimation_text::shortest_exponent(value) : fmt::format("{}", value);
}

std::vector<double> uniform(std::size_t n) { return std::vector<double>(n, 1.0 / static_cast<double>(n)); }

// `count` particles regularised-resampled from the weighted cloud, the kernel shaped by the
// cloud's own weighted covariance.
std::vector<Eigen::VectorXd> resample_cloud(const std::vector<Eigen::VectorXd>& cloud, const std::vector<double>& w,
                                            std::size_t count, ResamplingStrategy strategy,
                                            const ModifiedJulianDate& epoch, std::uint64_t seed,
                                            std::uint64_t& draw_counter) {
  const Eigen::VectorXd mean = weighted_mean(cloud, w);
  const Eigen::MatrixXd cov = weighted_covariance(cloud, w, mean);
  return regularized_resample(cloud, w, cov, count, strategy, epoch, seed, draw_counter);
}

// Both vectors run parallel to the cloud. A particle whose residual failed keeps its place with a
// zero vector and a false flag, so the zeros mean something only together with the flag.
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
      // A zero residual would look like a perfect fit, so callers must mask the weights whenever
      // all_valid is false.
      out.residuals.push_back(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(m)));
      out.valid.push_back(false);
      out.all_valid = false;
    }
  }
  // Single failures are tolerated; the call fails with the first error only when no particle has a
  // residual.
  if (valid_count == 0 && first_failure) return std::unexpected(std::move(*first_failure));
  return out;
}

}  // namespace

// Sets up the core only; the first forecast creates the cloud and its weights together.
FilterExpected<ParticleFilter> ParticleFilter::create(std::vector<Observation> observations,
                                                      const Satellite& a_priori) {
  auto core = EnsembleFilterCore::create(std::move(observations), a_priori, PARTICLE_FILTER_DEFAULT_PARTICLES,
                                         PARTICLE_FILTER_DEFAULT_SEED, "particle filter");
  if (!core) return std::unexpected(core.error());
  return ParticleFilter{std::move(*core)};
}

FilterExpected<void> ParticleFilter::forecast(const ModifiedJulianDate& target) {
  // Before the first forecast there is no cloud epoch, so the span is measured from the a-priori
  // state.
  const ModifiedJulianDate start = core.epoch ? *core.epoch : core.a_priori.cartesian_state->epoch;
  if (auto span = core.check_forecast_span(start, target); !span) return span;
  std::vector<Eigen::VectorXd> cloud;
  // The prior is drawn and flown to the target in one call, so this branch needs no separate
  // flight. It also runs after a failed update has dropped the cloud.
  if (!core.members) {
    auto prior = draw_prior_members(core.a_priori, core.member_count, core.seed, core.draw_counter, target);
    if (!prior) return std::unexpected(prior.error());
    cloud = std::move(*prior);
    weights = uniform(cloud.size());
  } else {
    auto results = propagate_member_batch(core.a_priori, *core.members, start, target, false, false, "particle");
    // Must come before the results are sorted: particles cut short by a stop would otherwise count
    // as lost and be replaced by resampling. The stored cloud and weights are still untouched
    // here.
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
      // The negated test also drops a particle whose radius is NaN.
      if (!(radius <= HILL_RADIUS_KM)) {
        if (!first_failure) {
          first_failure = Error::invalid_argument(fmt::format(
              "particle {}: geocentric radius {} km is beyond the Earth's Hill radius ({} km), outside the regime "
              "the measurement model describes",
              i, radius_text(radius), HILL_RADIUS_KM));
        }
        continue;
      }
      survivors.push_back(std::move(*results[i]));
      // A particle with no stored weight counts as 1.0; the weights are normalised before they are
      // used for resampling.
      survivor_weights.push_back(i < weights.size() ? weights[i] : 1.0);
    }
    // When nothing was lost, order and size are unchanged, so the present weights still match the
    // cloud.
    if (!first_failure) {
      cloud = std::move(survivors);
    } else {
      if (survivors.empty()) return std::unexpected(std::move(*first_failure));
      // Survivors are resampled back to the former size: if 10 of 1000 particles are lost, 1000
      // are drawn from the remaining 990 and given equal weights.
      const auto w = normalize_weights(survivor_weights, survivors.size());
      cloud =
          resample_cloud(survivors, w, core.members->size(), resampling_strategy, target, core.seed, core.draw_counter);
      weights = uniform(cloud.size());
    }
  }
  // Noise goes on after any resampling and before the commit, so the commit judges the cloud in
  // its final form.
  if (auto noise = core.add_forecast_noise(cloud, start, target); !noise) return noise;
  // A process noise that throws particles out of the regime the measurement model describes
  // would leave particles no update recovers from; the cloud is kept.
  return core.commit_forecast(std::move(cloud), target, "particle", HILL_RADIUS_KM);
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
    // The weights act as inverse variances: a weight of 4 with a noise scale of 2 gives 0.25 · 4 =
    // 1. A weight that is not positive stands for a variance of 1 before scaling.
    const double w = measured.weights[j];
    r_noise(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(j)) =
        (w > 0.0 ? 1.0 / w : 1.0) * (core.measurement_noise_scale * core.measurement_noise_scale);
  }
  auto residuals = cloud_residuals(*core.members, epoch, observation, m);
  if (!residuals) return std::unexpected(residuals.error());
  // Takes the particles without a residual out of the means and sums below, where their
  // placeholder zeros would otherwise count.
  if (!residuals->all_valid) weights = mask_weights(weights, residuals->valid);
  const std::vector<double> weights_after_residuals = weights;
  const std::size_t n = core.members->size();
  // Half the particle count is the smallest effective sample size accepted before tempering or
  // resampling steps in.
  const double half = static_cast<double>(n) / 2.0;
  // Each pass weights the cloud against the same observation. While the residuals spread wider
  // than the measurement noise, the cloud is resampled and scored again, so a broad cloud closes
  // in by steps.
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
    // The innovation covariance is the cloud's residual spread plus the measurement noise.
    auto l_s = cholesky_with_eigen_floor(s_r + r_noise);
    if (!l_s) {
      // With the cloud gone, further updates are refused until a forecast draws a new prior.
      core.members.reset();
      return filter_error("Cholesky decomposition failed for innovation covariance");
    }
    // Gated on the first pass only, because later passes see a cloud already drawn towards this
    // observation.
    if (pass == 0 && core.innovation_gate_chi_squared) {
      // Squared mean residual in units of the innovation covariance: for one channel, a mean of 3
      // with a covariance of 4 gives 9 / 4 = 2.25, which a gate of 2 rejects. A non-finite value
      // is rejected as well.
      const double nis = r_bar.dot(l_s->solve(r_bar));
      if (!(std::isfinite(nis) && nis <= *core.innovation_gate_chi_squared)) {
        // Rejection is a normal outcome: the particles stay where they are, and the weights keep
        // only the masking of failed residuals.
        weights = normalize_weights(weights_after_residuals, n);
        core.rejected_observation_ids.push_back(observation.id);
        return false;
      }
    }
    // Gaussian log-likelihood without its constant term, which is the same for all particles. In
    // one channel, a residual of 2 with a covariance of 4 scores −0.5. A particle without a
    // residual gets minus infinity.
    std::vector<double> log_likelihoods(n);
    for (std::size_t k = 0; k < n; ++k) {
      log_likelihoods[k] =
          residuals->valid[k] ? -0.5 * r[k].dot(l_s->solve(r[k])) : -std::numeric_limits<double>::infinity();
    }
    const auto ess_at = [&](double alpha) {
      return nv::effective_sample_size(tempered_reweight(weights, log_likelihoods, alpha, n));
    };
    double alpha = 1.0;
    // Tempering is used only if the full likelihood would push the effective size below half while
    // the present weights still reach it; otherwise alpha stays at 1.
    if (ess_at(1.0) < half && ess_at(0.0) >= half) {
      // Throughout the search, lo is an exponent that keeps the effective size at half or more and
      // hi one that does not. If the limit lies at 0.3, the midpoints 0.5, 0.25 and 0.375 set hi,
      // lo and hi in turn.
      double lo = 0.0, hi = 1.0;
      for (int i = 0; i < TEMPERING_BISECTIONS; ++i) {
        const double mid = (lo + hi) * 0.5;
        if (ess_at(mid) < half)
          hi = mid;
        else
          lo = mid;
      }
      // If every midpoint fell short, lo is still 0 and would ignore the observation, so the tiny
      // hi is used instead.
      alpha = lo > 0.0 ? lo : hi;
    }
    weights = tempered_reweight(weights, log_likelihoods, alpha, n);
    // Leaves before resampling, so the cloud keeps the weights just computed; the test after the
    // loop decides whether they are too uneven.
    if (s_r.trace() <= r_noise.trace() || pass + 1 == MAX_PROGRESSIVE_PASSES) break;
    *core.members = resample_cloud(*core.members, weights, n, resampling_strategy, epoch, core.seed, core.draw_counter);
    weights = uniform(n);
    // Resampling has replaced the particles, so the old residuals no longer belong to them.
    residuals = cloud_residuals(*core.members, epoch, observation, m);
    if (!residuals) return std::unexpected(residuals.error());
    if (!residuals->all_valid) weights = mask_weights(weights, residuals->valid);
  }
  // With 1000 particles, an effective size of 400 triggers a resample and 600 leaves the weighted
  // cloud as it is.
  if (nv::effective_sample_size(weights) < half) {
    *core.members = resample_cloud(*core.members, weights, n, resampling_strategy, epoch, core.seed, core.draw_counter);
    weights = uniform(n);
  }
  // Recorded only after the update has gone through, so process_observation refuses the same id
  // later but still takes one that was gated out.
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

// The mean holds six elements, as both coefficient flags are off; the a-priori satellite is passed
// along as the template for the rest.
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
  // The weights live outside the core, so its run reset does not cover them and they are cleared
  // here before the new prior is drawn.
  return solve_in_order(*this, [this] { weights.clear(); });
}

FilterExpected<bool> ParticleFilter::process_observation(const Observation& observation) {
  return assimilate_one(*this, observation);
}

std::optional<double> ParticleFilter::effective_sample_size() const {
  // No weights means no cloud has been drawn yet in this run, which is reported as no value and
  // not as zero.
  if (weights.empty()) return std::nullopt;
  return nv::effective_sample_size(weights);
}

}  // namespace nv
