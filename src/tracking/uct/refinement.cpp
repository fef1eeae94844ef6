#include "tracking/uct/refinement.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_set>

#include <Eigen/Dense>

#include "elements/named_data_files.hpp"
#include "estimation/batch/batch_least_squares.hpp"
#include "estimation/filters/extended_kalman_filter.hpp"
#include "estimation/filters/unscented_kalman_filter.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"

namespace nv {

BatchIndex build_batch_index(std::span<const Observation> batch) {
  BatchIndex index;
  index.reserve(batch.size());
  for (const Observation& o : batch) index.emplace(o.id, &o);
  return index;
}

std::optional<CovarianceMatrix> candidate_a_priori_covariance(const Satellite& satellite) {
  if (satellite.covariance) return satellite.covariance;
  if (!satellite.cartesian_state) return std::nullopt;
  auto type = CovarianceType::inertial(satellite.cartesian_state->reference_frame);
  if (!type) return std::nullopt;
  Eigen::MatrixXd matrix = Eigen::MatrixXd::Zero(6, 6);
  for (int i = 0; i < 3; ++i) {
    matrix(i, i) = 100.0;
    matrix(i + 3, i + 3) = 0.01;
  }
  auto covariance = CovarianceMatrix::try_new(std::move(matrix), *type);
  if (!covariance) return std::nullopt;
  return std::move(*covariance);
}

std::vector<std::string> observation_ids(std::span<const Observation> observations) {
  std::vector<std::string> ids;
  ids.reserve(observations.size());
  for (const Observation& o : observations) ids.push_back(o.id);
  return ids;
}

namespace {

// νᵀS⁻¹ν, nothing when S is singular (closed form up to 3x3, LU above).
std::optional<double> normalised_innovation(const Eigen::VectorXd& nu, const Eigen::MatrixXd& s) {
  const Eigen::Index m = nu.size();
  if (m == 0 || s.rows() != m || s.cols() != m) return std::nullopt;
  if (m <= 3) {
    double det = 0.0;
    Eigen::MatrixXd inverse(m, m);
    if (m == 1) {
      det = s(0, 0);
      if (det == 0.0) return std::nullopt;
      inverse(0, 0) = 1.0 / det;
    } else if (m == 2) {
      det = s(0, 0) * s(1, 1) - s(0, 1) * s(1, 0);
      if (det == 0.0) return std::nullopt;
      inverse << s(1, 1) / det, -s(0, 1) / det, -s(1, 0) / det, s(0, 0) / det;
    } else {
      const Eigen::Matrix3d fixed = s;
      Eigen::Matrix3d cofactor_inverse;
      bool invertible = false;
      fixed.computeInverseAndDetWithCheck(cofactor_inverse, det, invertible, 0.0);
      if (!invertible || det == 0.0) return std::nullopt;
      inverse = cofactor_inverse;
    }
    return nu.dot(inverse * nu);
  }
  Eigen::FullPivLU<Eigen::MatrixXd> lu(s);
  if (!lu.isInvertible()) return std::nullopt;
  return nu.dot(lu.solve(nu));
}

}  // namespace

double filter_post_fit_chi_squared(std::span<const FilterStepResult> steps) {
  double total = 0.0;
  std::size_t components = 0;
  for (const FilterStepResult& step : steps) {
    if (!step.accepted) continue;
    auto value = normalised_innovation(step.innovation, step.innovation_covariance);
    if (!value || !std::isfinite(*value)) continue;
    total += *value;
    components += static_cast<std::size_t>(step.innovation.size());
  }
  return components == 0 ? 0.0 : total / static_cast<double>(components);
}

std::pair<std::vector<std::string>, std::vector<std::string>> partition_observation_ids(
    std::span<const std::string> ids, std::span<const std::string> rejected) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  if (rejected.empty()) {
    out.first.assign(ids.begin(), ids.end());
    return out;
  }
  const std::unordered_set<std::string> excluded(rejected.begin(), rejected.end());
  for (const std::string& id : ids) (excluded.contains(id) ? out.second : out.first).push_back(id);
  return out;
}

namespace {

struct FitOutcome {
  Satellite satellite;
  std::vector<std::string> rejected;
  double chi_squared = 0.0;
};

std::optional<FitOutcome> fit_batch(std::vector<Observation> observations, const Satellite& seed,
                                    const UCTRefinementConfig& config) {
  auto list = std::make_shared<const std::vector<Observation>>(std::move(observations));
  BatchLeastSquares solver = BatchLeastSquares::create(list, seed);
  solver.max_iterations = config.max_iterations;
  solver.invalidate_solution();
  solver.reject_bad_observations = config.reject_bad_observations;
  solver.invalidate_solution();
  solver.set_estimate_drag(config.estimate_drag);
  solver.set_estimate_srp(config.estimate_srp);
  solver.set_output_type(KeplerianType::Osculating);
  if (!solver.solve(false)) return std::nullopt;
  if (solver.termination_reason != BLSTerminationReason::Converged) return std::nullopt;
  const double rms = solver.weighted_rms.value_or(0.0);
  return FitOutcome{estimate_with_covariance(solver), solver.rejected_observation_ids(),
                    solver.weighted_rms ? rms * rms : 0.0};
}

template <class Filter>
std::optional<Filter> configured_filter(std::vector<Observation> observations, const Satellite& seed,
                                        const UCTRefinementConfig& config) {
  Satellite start = seed.clone();
  auto covariance = candidate_a_priori_covariance(start);
  if (!covariance) return std::nullopt;
  start.covariance = std::move(*covariance);
  auto filter = Filter::create(std::move(observations), start);
  if (!filter) return std::nullopt;
  KalmanFilterCore& core = filter->core;
  core.set_innovation_gate_chi_squared(config.innovation_gate_chi_squared);
  // Escalation is bounded inflation after sustained gate rejection: without a gate there is
  // nothing to escalate, so the filter runs bare.
  core.set_innovation_gate_escalation(config.innovation_gate_chi_squared ? config.innovation_gate_escalation
                                                                         : std::nullopt);
  core.set_estimate_drag(config.estimate_drag);
  core.set_estimate_srp(config.estimate_srp);
  return std::move(*filter);
}

std::optional<FitOutcome> fit_unscented(std::vector<Observation> observations, const Satellite& seed,
                                        const UCTRefinementConfig& config) {
  auto filter = configured_filter<UnscentedKalmanFilter>(std::move(observations), seed, config);
  if (!filter) return std::nullopt;
  filter->invalidate_results();
  auto result = filter->solve();
  if (!result) return std::nullopt;
  auto estimate = filter->state_at_epoch();
  if (!estimate) return std::nullopt;
  return FitOutcome{std::move(*estimate), filter->core.rejected_observation_ids(),
                    filter_post_fit_chi_squared(result->steps)};
}

std::optional<FitOutcome> fit_extended(std::vector<Observation> observations, const Satellite& seed,
                                       const UCTRefinementConfig& config) {
  auto filter = configured_filter<ExtendedKalmanFilter>(std::move(observations), seed, config);
  if (!filter) return std::nullopt;
  auto result = filter->solve();
  if (!result || !filter->core.estimate) return std::nullopt;
  auto estimate = filter->current_estimate(*filter->core.estimate);
  if (!estimate) return std::nullopt;
  return FitOutcome{std::move(*estimate), filter->core.rejected_observation_ids(),
                    filter_post_fit_chi_squared(result->steps)};
}

}  // namespace

std::optional<UCTCandidate> refine_candidate(const UCTCandidateSpan& span, const Satellite& seed,
                                             const TrackletObservationMap& observations, UCTRefinementMethod method,
                                             const UCTRefinementConfig& config) {
  std::vector<Observation> gathered;
  for (const std::string& id : span.tracklet_ids) {
    auto it = observations.find(id);
    if (it == observations.end()) continue;
    gathered.insert(gathered.end(), it->second->begin(), it->second->end());
  }
  if (gathered.empty()) return std::nullopt;
  std::vector<std::string> ids = observation_ids(gathered);
  std::optional<FitOutcome> outcome;
  switch (method) {
    case UCTRefinementMethod::BLS:
      outcome = fit_batch(std::move(gathered), seed, config);
      break;
    case UCTRefinementMethod::UKF:
      outcome = fit_unscented(std::move(gathered), seed, config);
      break;
    case UCTRefinementMethod::EKF:
      outcome = fit_extended(std::move(gathered), seed, config);
      break;
  }
  if (!outcome) return std::nullopt;
  auto [kept, excluded] = partition_observation_ids(ids, outcome->rejected);
  return UCTCandidate{std::move(outcome->satellite), std::move(kept), std::move(excluded),
                      outcome->chi_squared,          std::nullopt,    std::nullopt};
}

std::vector<UCTCandidate> refine_seeded_spans(std::span<const UCTCandidateSpan> spans, std::span<const Satellite> seeds,
                                              const TrackletObservationMap& observations, UCTRefinementMethod method,
                                              const UCTRefinementConfig& config) {
  const std::size_t n = std::min(spans.size(), seeds.size());
  if (n == 0) return {};
  const std::size_t threads = std::max<std::size_t>(parallel::thread_count(), 1);
  const std::size_t chunk = std::max<std::size_t>(1, (n + threads - 1) / threads);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  auto results = parallel::map(chunks, [&](std::size_t c) {
    std::vector<UCTCandidate> out;
    for (std::size_t i = c * chunk; i < std::min(n, (c + 1) * chunk); ++i) {
      if (parallel::stop_requested()) break;
      if (auto candidate = refine_candidate(spans[i], seeds[i], observations, method, config))
        out.push_back(std::move(*candidate));
    }
    return out;
  });
  std::vector<UCTCandidate> candidates;
  for (auto& chunk_result : results)
    for (auto& candidate : chunk_result) candidates.push_back(std::move(candidate));
  return candidates;
}

std::optional<UCTCandidate> refit_candidate(const UCTCandidate& candidate, std::vector<Observation> new_observations,
                                            const BatchIndex& batch_index) {
  std::unordered_set<std::string> seen;
  std::vector<Observation> fit_list;
  for (const std::string& id : candidate.associated_observation_ids) {
    if (!seen.insert(id).second || batch_index.empty()) continue;
    if (auto it = batch_index.find(id); it != batch_index.end()) fit_list.push_back(*it->second);
  }
  for (Observation& o : new_observations)
    if (seen.insert(o.id).second) fit_list.push_back(std::move(o));
  if (fit_list.empty()) return std::nullopt;
  std::vector<std::string> ids = observation_ids(fit_list);
  auto list = std::make_shared<const std::vector<Observation>>(std::move(fit_list));
  BatchLeastSquares solver = BatchLeastSquares::create(list, candidate.satellite);
  solver.max_iterations = REFIT_MAX_ITERATIONS;
  solver.set_output_type(KeplerianType::Osculating);
  solver.invalidate_solution();
  if (!solver.solve(false)) return std::nullopt;
  if (solver.termination_reason != BLSTerminationReason::Converged) return std::nullopt;
  std::vector<std::string> excluded;
  for (const std::string& id : candidate.excluded_observation_ids)
    if (!seen.contains(id)) excluded.push_back(id);
  const double rms = solver.weighted_rms.value_or(0.0);
  return UCTCandidate{estimate_with_covariance(solver),
                      std::move(ids),
                      std::move(excluded),
                      solver.weighted_rms ? rms * rms : 0.0,
                      candidate.recovered_satellite_id,
                      candidate.validity_report};
}

Satellite estimate_with_covariance(const BatchLeastSquares& solver) {
  Satellite estimate = solver.current_estimate.clone();
  // A candidate is handed on with the uncertainty of its fit, which the batch solver leaves on
  // the solver rather than on its estimate.
  if (auto covariance = solver.covariance()) estimate.covariance = std::move(*covariance);
  return estimate;
}

void warm_reference_tables() {
  (void)preload_body_tables();
  // The leap-second and Earth-orientation tables load on the first conversion that needs them.
  const ModifiedJulianDate probe(60000, 0, TimeSystem::UTC);
  (void)probe.to_system(TimeSystem::TAI);
  (void)probe.to_system(TimeSystem::UT1);
}

}  // namespace nv
