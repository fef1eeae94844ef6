/*
 * Grows refined orbit candidates with batch observations that none of them holds yet, then takes
 * back what several of them claimed at once. expand_candidates builds the pool and the id index
 * once and runs the candidates one after another. The pool does not shrink as they gain, so two
 * candidates can take the same observation. For that reason the seeds are cloned before the loop:
 * the conflict step judges claims on those earlier orbits and pairs them with the expanded
 * candidates by index. The same chi-squared decides both the gate and the conflicts. A failed
 * prediction, fit or solve falls back to an earlier form of the candidate instead of raising an
 * error.
 */
#include "tracking/uct/expansion.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "estimation/association/association.hpp"
#include "estimation/batch/batch_least_squares.hpp"
#include "estimation/tracklets/formation.hpp"
#include "estimation/tracklets/tracklet_fit.hpp"
#include "estimation/uct/hypotheses.hpp"
#include "estimation/uct/orbit_verdicts.hpp"
#include "estimation/uct/pair_scoring.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"

namespace nv {

// The sum is not divided by the number of channels, so more channels make a fixed gate harder to
// pass: a range off by two sigma and an angle off by three give 4 + 9 = 13. `graded` separates a
// perfect match, value 0, from a residual with nothing to compare, also 0.
ChiSquared observation_chi_squared(const Observation& observation, const ObservationResidual& residual) {
  ChiSquared out;
  const Sensor& sensor = observation.sensor;
  const auto add = [&](const std::optional<double>& component, const std::optional<double>& noise) {
    // Written as a negated comparison so that a NaN noise is skipped along with zero and negative
    // ones.
    if (!component || !noise || !(*noise > 0.0)) return;
    const double r = *component / *noise;
    out.value += r * r;
    out.graded = true;
  };
  add(residual.range, sensor.range_noise);
  add(residual.range_rate, sensor.range_rate_noise);
  add(residual.angle, sensor.angular_noise);
  add(residual.angular_rate, sensor.angular_rate_noise);
  add(residual.tdoa, sensor.tdoa_noise);
  add(residual.fdoa, sensor.fdoa_noise);
  return out;
}

namespace {

// The chi-squared of the observation against the state, when it associates and is graded.
std::optional<double> graded_chi_squared(const Observation& observation, const std::string& satellite_id,
                                         const CartesianState& state) {
  // Two levels are checked: the association call may fail, or succeed without associating the
  // observation. Callers see both as no chi-squared.
  auto association = associate_with_state(observation, satellite_id, state);
  if (!association || !*association) return std::nullopt;
  const ChiSquared chi = observation_chi_squared(observation, (*association)->association.residual);
  if (!chi.graded) return std::nullopt;
  return chi.value;
}

// Observations of one gate task: the work of an association is a few microseconds, so chunks
// keep the pool's overhead small against it.
constexpr std::size_t GATE_CHUNK = 64;

}  // namespace

std::vector<Observation> expansion_gate(std::span<const Observation* const> observations,
                                        std::span<const std::optional<CartesianState>> states,
                                        const std::string& satellite_id, double gate) {
  // Entry i of both spans belongs together; a surplus in the longer one is ignored.
  const std::size_t n = std::min(observations.size(), states.size());
  // One char per observation, not vector<bool>: tasks write neighbouring entries at the same time,
  // and packed bits would share a byte between them.
  std::vector<char> accepted(n, 0);
  // The chunk count rounds up: 130 observations give (130 + 63) / 64 = 3 chunks, the last holding
  // 2.
  parallel::for_each((n + GATE_CHUNK - 1) / GATE_CHUNK, [&](std::size_t chunk) {
    for (std::size_t i = chunk * GATE_CHUNK; i < std::min(n, (chunk + 1) * GATE_CHUNK); ++i) {
      if (!states[i]) continue;
      auto chi = graded_chi_squared(*observations[i], satellite_id, *states[i]);
      // The gate is inclusive, and a NaN chi-squared compares false and is therefore rejected.
      accepted[i] = chi && *chi <= gate ? 1 : 0;
    }
  });
  std::vector<Observation> out;
  // Collecting after the parallel part keeps the input order whatever order the chunks finished
  // in.
  for (std::size_t i = 0; i < n; ++i)
    if (accepted[i]) out.push_back(*observations[i]);
  return out;
}

void prepropagate_window(Satellite& satellite, const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  // The outcome is dropped on purpose: this only warms the cache, and each later prediction still
  // reports its own success or failure. The frame is the one expand_candidate asks its predictions
  // in.
  if (auto step = satellite.integrator_window_step(start, end))
    (void)satellite.propagate_window(start, end, *step, ReferenceFrame::TEME);
}

// Each pass predicts the unowned observations, gates them and re-fits with those accepted. The
// returned count includes the pass that ended the loop: a gain in pass 1 and none in pass 2 report
// 2, and an empty pool reports 1.
ExpansionOutcome expand_candidate(UCTCandidate candidate, std::span<const Observation> pool,
                                  const BatchIndex& batch_index, std::uint64_t max_expansion_iterations,
                                  double gate_chi2) {
  std::unordered_set<std::string> owned(candidate.associated_observation_ids.begin(),
                                        candidate.associated_observation_ids.end());
  const std::uint64_t cap = std::max<std::uint64_t>(max_expansion_iterations, 1);
  if (pool.empty()) return {std::move(candidate), 1};
  for (std::uint64_t pass = 1;; ++pass) {
    std::vector<const Observation*> listed;
    for (const Observation& o : pool)
      if (!owned.contains(o.id)) listed.push_back(&o);
    if (listed.empty() || parallel::stop_requested()) return {std::move(candidate), pass};
    // `order` holds positions in `listed`, so predictions can run in time order while `listed` and
    // `states` stay in pool order, which the gate's output follows.
    std::vector<std::size_t> order(listed.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return listed[a]->epoch() < listed[b]->epoch(); });
    // Predicting changes the satellite, so a clone is used, taken anew each pass because the last
    // re-fit replaced the orbit.
    Satellite prediction = candidate.satellite.clone();
    if (listed.size() >= 2)
      prepropagate_window(prediction, listed[order.front()]->epoch(), listed[order.back()]->epoch());
    std::vector<std::optional<CartesianState>> states(listed.size());
    for (std::size_t k : order) {
      auto state = prediction.state_at_epoch_mut(listed[k]->epoch(), ReferenceFrame::TEME);
      // A failed prediction leaves its slot empty; the gate skips that observation now, and a
      // later pass may try it again.
      if (state) states[k] = std::move(*state);
    }
    std::vector<Observation> accepted = expansion_gate(listed, states, candidate.satellite.id, gate_chi2);
    if (accepted.empty()) return {std::move(candidate), pass};
    // The ids are read before the observations are moved into the re-fit.
    std::vector<std::string> accepted_ids = observation_ids(accepted);
    auto refit = refit_candidate(candidate, std::move(accepted), batch_index);
    // When the re-fit fails, the candidate from the previous pass is returned and this pass's
    // observations are not added.
    if (!refit) return {std::move(candidate), pass};
    // Every accepted id is marked as owned, whatever the re-fit made of it, so each further pass
    // lists fewer observations and none is offered twice.
    owned.insert(accepted_ids.begin(), accepted_ids.end());
    candidate = std::move(*refit);
    if (pass == cap) return {std::move(candidate), pass};
  }
}

namespace {

// Graded before ungraded; graded by chi-squared in the IEEE total order, then candidate index.
bool claim_before(const ExpansionClaim& a, const ExpansionClaim& b) {
  // The total order also ranks NaN, which a plain `<` would not do consistently, and std::sort
  // needs a consistent order.
  if (a.graded != b.graded) return a.graded;
  if (a.graded) {
    const auto order = std::strong_order(a.chi_squared, b.chi_squared);
    if (order != 0) return order < 0;
  }
  return a.candidate < b.candidate;
}

}  // namespace

// With chi-squared 3.0 against 4.2 the first claimant wins; with 3.0 against 3.6 the gap is under
// 1.0 and nobody does. A sole claimant wins even when ungraded, while two or more ungraded ones
// leave no winner.
std::optional<std::size_t> expansion_claim_winner(std::vector<ExpansionClaim>& claims) {
  if (claims.empty()) return std::nullopt;
  if (claims.size() == 1) return claims.front().candidate;
  std::sort(claims.begin(), claims.end(), claim_before);
  const ExpansionClaim& first = claims[0];
  const ExpansionClaim& second = claims[1];
  if (!first.graded) return std::nullopt;
  if (!second.graded || second.chi_squared - first.chi_squared >= 1.0) return first.candidate;
  return std::nullopt;
}

// Works in three steps: collect claims per observation, mark the losers' ids, then rebuild each
// candidate that lost one. Only pool observations count, so what a candidate held before expansion
// is not contested.
void resolve_expansion_conflicts(std::vector<UCTCandidate>& candidates, std::span<const UCTCandidate> pre_expansion,
                                 std::span<const Observation> pool, const BatchIndex& batch_index) {
  const std::size_t n = std::min(candidates.size(), pre_expansion.size());
  std::unordered_map<std::string, std::vector<ExpansionClaim>> claims;
  for (std::size_t i = 0; i < n; ++i) {
    const UCTCandidate& candidate = candidates[i];
    if (candidate.associated_observation_ids.empty()) continue;
    const std::unordered_set<std::string> associated(candidate.associated_observation_ids.begin(),
                                                     candidate.associated_observation_ids.end());
    // Claims are judged on the orbit from before expansion, which the disputed observation has not
    // yet pulled towards itself.
    Satellite prediction = pre_expansion[i].satellite.clone();
    // An id repeated in the pool must count once; otherwise a candidate would be its own runner-up
    // with a gap of 0 and lose the observation.
    std::unordered_set<std::string> visited;
    for (const Observation& o : pool) {
      if (!associated.contains(o.id) || !visited.insert(o.id).second) continue;
      // A claim that cannot be predicted or graded is still recorded, so it counts as a rival and
      // can be revoked.
      ExpansionClaim claim{i, false, 0.0};
      if (auto state = prediction.state_at_epoch_mut(o.epoch(), ReferenceFrame::TEME)) {
        if (auto chi = graded_chi_squared(o, pre_expansion[i].satellite.id, *state)) {
          claim.graded = true;
          claim.chi_squared = *chi;
        }
      }
      claims[o.id].push_back(claim);
    }
  }
  std::vector<std::unordered_set<std::string>> revoked(n);
  for (auto& [id, list] : claims) {
    const auto winner = expansion_claim_winner(list);
    for (const ExpansionClaim& claim : list)
      if (!winner || claim.candidate != *winner) revoked[claim.candidate].insert(id);
  }
  for (std::size_t g = 0; g < n; ++g) {
    if (revoked[g].empty()) continue;
    const UCTCandidate& before = pre_expansion[g];
    std::vector<std::string> kept;
    for (const std::string& id : candidates[g].associated_observation_ids)
      if (!revoked[g].contains(id)) kept.push_back(id);
    // Everything gained was revoked, so the earlier copy is already the right answer and no solve
    // is needed.
    if (kept == before.associated_observation_ids) {
      candidates[g] = before.clone();
      continue;
    }
    const std::unordered_set<std::string> kept_set(kept.begin(), kept.end());
    // An id that is now kept leaves the excluded list, so the rebuilt candidate does not carry it
    // in both.
    std::vector<std::string> excluded;
    for (const std::string& id : before.excluded_observation_ids)
      if (!kept_set.contains(id)) excluded.push_back(id);
    // Stays empty if an id is not in the index, the solve fails or it does not converge. The
    // candidate then returns to its pre-expansion copy and gives up its undisputed gains too.
    std::optional<UCTCandidate> rebuilt;
    if (!kept.empty() && !batch_index.empty()) {
      std::vector<Observation> observations;
      bool complete = true;
      for (const std::string& id : kept) {
        auto it = batch_index.find(id);
        if (it == batch_index.end()) {
          complete = false;
          break;
        }
        observations.push_back(*it->second);
      }
      if (complete) {
        auto list = std::make_shared<const std::vector<Observation>>(std::move(observations));
        // The solve starts from the pre-expansion orbit, since the expanded one was fitted with
        // observations now revoked.
        BatchLeastSquares solver = BatchLeastSquares::create(list, before.satellite);
        solver.max_iterations = REFIT_MAX_ITERATIONS;
        solver.set_output_type(KeplerianType::Osculating);
        solver.invalidate_solution();
        if (solver.solve(false) && solver.termination_reason == BLSTerminationReason::Converged) {
          const double rms = solver.weighted_rms.value_or(0.0);
          rebuilt = UCTCandidate{estimate_with_covariance(solver),
                                 std::move(kept),
                                 std::move(excluded),
                                 solver.weighted_rms ? rms * rms : 0.0,
                                 candidates[g].recovered_satellite_id,
                                 candidates[g].validity_report};
        }
      }
    }
    candidates[g] = rebuilt ? std::move(*rebuilt) : before.clone();
  }
}

namespace {

// The verdict of the respawn cloud against an orphan tracklet's cloud under the grouping's
// scorer; the measurement-space scorers have no cloud verdict of their own, so a particle
// Mahalanobis gate stands in for them.
bool respawn_compatible(const HypothesisCloud& respawn, const HypothesisCloud& orphan,
                        std::span<const Observation> orphan_observations, const UCTPairScoring& scoring, double mu) {
  using S = UCTPairScoring;
  std::expected<PairJudgement, Error> judgement = PairJudgement{};
  if (scoring.get_if<S::MeasurementSpace>()) {
    judgement = score_orbit_hypothesis_pair(respawn, orphan, nullptr, nullptr, {}, orphan_observations, mu,
                                            S::particle_mahalanobis(16.0));
  } else if (const auto* overlap = scoring.get_if<S::ElementRangeOverlap>()) {
    judgement = score_element_range_overlap(&respawn, &orphan, *overlap);
  } else if (const auto* boundary = scoring.get_if<S::BoundaryValueIOD>()) {
    judgement = score_boundary_value_iod(&respawn, &orphan, boundary->max_pairs, boundary->max_velocity_residual);
  } else if (const auto* staged = scoring.get_if<S::MeasurementThenParticle>()) {
    judgement = score_orbit_hypothesis_pair(respawn, orphan, nullptr, nullptr, {}, orphan_observations, mu,
                                            S::particle_mahalanobis(staged->gate_chi2));
  } else {
    judgement = score_orbit_hypothesis_pair(respawn, orphan, nullptr, nullptr, {}, orphan_observations, mu, scoring);
  }
  // A scoring error counts as not compatible, so the tracklet is left out.
  return judgement && judgement->kind == PairVerdictKind::Compatible;
}

constexpr double RESPAWN_RANGE_SPREAD = 50.0;      // km
constexpr double RESPAWN_RANGE_RATE_SPREAD = 0.5;  // km/s

}  // namespace

// Runs the plain expansion first and goes on only if that gained nothing and the respawn method is
// set. It then tests each orphan tracklet's cloud against a cloud around the current state,
// re-fits with the tracklets that agree and expands again. Until that second expansion, every
// early exit returns the first result.
ExpansionOutcome respawn_candidate(const UCTCandidate& candidate, std::span<const Observation> pool,
                                   const BatchIndex& batch_index, const ExpansionSettings& settings) {
  const auto* respawn = settings.expansion.get_if<UCTExpansionMethod::ARRespawn>();
  const double gate = respawn ? respawn->gate_chi2 : UCTExpansionMethod::DEFAULT_GATE_CHI2;
  const std::uint64_t cap = settings.max_expansion_iterations;
  ExpansionOutcome first = expand_candidate(candidate.clone(), pool, batch_index, cap, gate);
  // A reference into `first`, so `first` must not be moved from while `e1` is in use.
  const UCTCandidate& e1 = first.candidate;
  if (e1.associated_observation_ids.size() > candidate.associated_observation_ids.size() || !respawn) return first;
  const std::unordered_set<std::string> owned(e1.associated_observation_ids.begin(),
                                              e1.associated_observation_ids.end());
  std::vector<Observation> orphans;
  for (const Observation& o : pool)
    if (!owned.contains(o.id)) orphans.push_back(o);
  if (orphans.empty()) return first;
  auto formed = form_tracklets(orphans, {}, settings.tracklet_formation);
  if (!formed) return first;
  std::vector<std::pair<std::size_t, TrackletFit>> fits;
  for (std::size_t i = 0; i < formed->tracklets.size(); ++i) {
    auto fit = fit_tracklet(formed->tracklets[i]);
    if (fit && *fit) fits.emplace_back(i, std::move(**fit));
  }
  if (fits.empty() || !e1.satellite.cartesian_state) return first;
  const CartesianState& state = *e1.satellite.cartesian_state;
  auto type = CovarianceType::inertial(state.reference_frame);
  if (!type) return first;
  // A diagonal covariance from the configured sigmas: a position sigma of 10 puts 100 on the first
  // three entries, and the velocity sigma squared fills the last three.
  Eigen::MatrixXd matrix = Eigen::MatrixXd::Zero(6, 6);
  for (int i = 0; i < 3; ++i) {
    matrix(i, i) = respawn->position_sigma * respawn->position_sigma;
    matrix(i + 3, i + 3) = respawn->velocity_sigma * respawn->velocity_sigma;
  }
  auto covariance = CovarianceMatrix::try_new(std::move(matrix), *type);
  if (!covariance) return first;
  // A single hypothesis of full weight stands for the candidate. It is not updated as tracklets
  // are gathered, so each is judged independently of the others.
  HypothesisCloud cloud{state.epoch, {Hypothesis{state.epoch, state, std::move(*covariance), 1.0}}};
  std::vector<Observation> gathered;
  for (const auto& [index, fit] : fits) {
    if (parallel::stop_requested()) return first;
    const AdmissibleRegion region =
        admissible_region_range_bounds(fit, settings.ar_bounds, settings.ar_sampling, settings.mu);
    const HypothesisCloud orphan =
        angles_only_state_hypothesis(fit, region.particles, RESPAWN_RANGE_SPREAD, RESPAWN_RANGE_RATE_SPREAD);
    if (orphan.hypotheses.empty()) continue;
    // Tracklets without a fit were skipped, so the stored index is needed to get back from a fit
    // to its tracklet.
    const Tracklet& tracklet = formed->tracklets[index];
    if (respawn_compatible(cloud, orphan, tracklet.observations, settings.pair_scoring, settings.mu))
      gathered.insert(gathered.end(), tracklet.observations.begin(), tracklet.observations.end());
  }
  std::optional<UCTCandidate> base;
  if (!gathered.empty()) base = refit_candidate(e1, std::move(gathered), batch_index);
  // If nothing was gathered or the re-fit failed, this expansion starts again from `e1`.
  ExpansionOutcome second = expand_candidate(base ? std::move(*base) : e1.clone(), pool, batch_index, cap, gate);
  // The extra one counts the respawn itself: 1 pass before and 3 after report 5.
  second.passes += first.passes + 1;
  return second;
}

ExpansionStage expand_candidates(std::vector<UCTCandidate> refined, std::span<const Observation> batch,
                                 const ExpansionSettings& settings) {
  std::unordered_set<std::string> associated;
  for (const UCTCandidate& c : refined)
    associated.insert(c.associated_observation_ids.begin(), c.associated_observation_ids.end());
  std::vector<Observation> pool;
  for (const Observation& o : batch)
    if (!associated.contains(o.id)) pool.push_back(o);
  associated = {};
  const StageClock clock;
  ExpansionStage stage;
  std::vector<UCTCandidate> seeds;
  // Seeds must be cloned before the loop moves the candidates away. A lone candidate has no rival,
  // so it needs none.
  if (refined.size() >= 2) {
    seeds.reserve(refined.size());
    for (const UCTCandidate& c : refined) seeds.push_back(c.clone());
  }
  const BatchIndex index = build_batch_index(batch);
  const auto* gate = settings.expansion.get_if<UCTExpansionMethod::MahalanobisGate>();
  for (UCTCandidate& candidate : refined) {
    if (parallel::stop_requested()) {
      // After a stop the remaining candidates pass through unexpanded, so the output keeps its
      // length and order.
      stage.candidates.push_back(std::move(candidate));
      continue;
    }
    ExpansionOutcome outcome =
        gate ? expand_candidate(std::move(candidate), pool, index, settings.max_expansion_iterations, gate->gate_chi2)
             : respawn_candidate(candidate, pool, index, settings);
    stage.candidates.push_back(std::move(outcome.candidate));
    stage.passes += outcome.passes;
  }
  if (!seeds.empty() && !parallel::stop_requested()) resolve_expansion_conflicts(stage.candidates, seeds, pool, index);
  stage.duration = clock.elapsed();
  return stage;
}

}  // namespace nv
