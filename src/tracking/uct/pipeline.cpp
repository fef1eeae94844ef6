#include "tracking/uct/pipeline.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <Eigen/Dense>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "estimation/observation/observer_velocity.hpp"
#include "estimation/tracklets/formation.hpp"
#include "estimation/tracklets/tracklet_fit.hpp"
#include "estimation/uct/candidate_grouping.hpp"
#include "log/log.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"
#include "tracking/uct/catalogue_checks.hpp"
#include "tracking/uct/expansion.hpp"
#include "tracking/uct/iod_dispatch.hpp"
#include "tracking/uct/refinement.hpp"
#include "tracking/uct/row_screening.hpp"
#include "tracking/uct/tracklet_claims.hpp"

namespace nv {

UCTGeneratorProfile UCTGeneratorProfile::defaults() {
  UCTGeneratorProfile profile;
  auto formation =
      TrackletFormationConfig::create(TrackletFormation::default_regime_cascade(), 3, TimeSpan::from_seconds(300.0));
  if (formation) profile.tracklet_formation = std::move(*formation);
  return profile;
}

bool grouping_clouds_reusable(const UCTGeneratorProfile& profile) {
  const ARBounds& a = profile.ar_bounds;
  const ARBounds& b = profile.candidate_grouping.ar_bounds;
  return a.perigee_altitude_min == b.perigee_altitude_min && a.apogee_altitude_max == b.apogee_altitude_max &&
         a.eccentricity_max == b.eccentricity_max &&
         a.curvature_k_sigma.has_value() == b.curvature_k_sigma.has_value() &&
         (!a.curvature_k_sigma || *a.curvature_k_sigma == *b.curvature_k_sigma) &&
         profile.ar_sampling == profile.candidate_grouping.ar_sampling;
}

namespace {

std::unexpected<Error> stopped() { return std::unexpected(Error::failure("interrupted")); }

// The most unusable observations the warning names one by one.
constexpr std::size_t UNUSABLE_NAMED = 10;

// The observations every stage can use; the others leave the run (they are reported
// unassociated) and are named in one warning with why.
std::vector<Observation> usable_observations(std::span<const Observation> observations,
                                             std::span<const std::optional<std::string>> reasons) {
  std::vector<Observation> kept;
  std::vector<std::string> named;
  std::size_t dropped = 0;
  kept.reserve(observations.size());
  for (std::size_t i = 0; i < observations.size(); ++i) {
    if (!reasons[i]) {
      kept.push_back(observations[i]);
      continue;
    }
    if (++dropped <= UNUSABLE_NAMED) named.push_back(fmt::format("{} ({})", observations[i].id, *reasons[i]));
  }
  if (dropped > 0)
    log::write(log::Level::Warn, UCT_LOG_TARGET, "{} observation{} cannot be used and {} left unassociated: {}{}",
               dropped, dropped == 1 ? "" : "s", dropped == 1 ? "is" : "are", fmt::join(named, "; "),
               dropped > named.size() ? fmt::format("; and {} more", dropped - named.size()) : std::string());
  return kept;
}

// Counts the failed refinements by cause. A run whose candidates a missing or unusable reference
// table failed would otherwise return fewer candidates, or none, as though the sky held nothing:
// each such file is named once, at warning, with the number of candidates it cost and the error
// that says where it was looked for.
void report_refinement_failures(std::span<const RefinementFailure> failures, UCTGenerationDiagnostics& diagnostics) {
  std::map<std::string, const RefinementFailure*> first;
  for (const RefinementFailure& failure : failures) {
    ++diagnostics.refinement_failure_counts[failure.cause];
    first.try_emplace(failure.cause, &failure);
  }
  for (const auto& [cause, failure] : first) {
    if (cause == REFINEMENT_FIT_FAILED || cause == REFINEMENT_NO_OBSERVATIONS || cause == REFINEMENT_UNDETERMINED ||
        cause == REFINEMENT_TRACKLETS_CLAIMED)
      continue;
    const std::uint64_t count = diagnostics.refinement_failure_counts[cause];
    log::write(log::Level::Warn, UCT_LOG_TARGET, "The reference file {} failed {} candidate{}: {}", cause, count,
               count == 1 ? "" : "s", failure->message);
  }
}

}  // namespace

std::expected<UCTCandidateReport, Error> run_uct_pipeline_with(const UCTGeneratorProfile& profile,
                                                               std::span<const Observation> input,
                                                               const SpanGroupingStage& grouping) {
  UCTCandidateReport report;
  UCTGenerationDiagnostics& diagnostics = report.diagnostics;

  // 1. De-duplication: consistent re-deliveries count once, conflicting ones leave the run.
  std::vector<Observation> deduplicated;
  std::span<const Observation> unique = input;
  {
    const DeliveryGrouping groups = group_observations_by_first_seen_id(input);
    if (parallel::stop_requested()) return stopped();
    if (groups.accepted.size() != input.size()) {
      deduplicated.reserve(groups.accepted.size());
      for (const Observation* o : groups.accepted) deduplicated.push_back(*o);
      unique = deduplicated;
    }
  }

  // An observation no candidate can hold (an observer that stands nowhere, a noise that cannot
  // weigh it, an epoch the tables or the run's span do not reach) leaves the run here, whatever a
  // later stage would make of it: reported unassociated, it costs its object nothing else.
  std::vector<Observation> screened;
  {
    const auto reasons = unusable_row_reasons(unique, profile.tracklet_formation);
    if (parallel::stop_requested()) return stopped();
    if (std::any_of(reasons.begin(), reasons.end(), [](const auto& why) { return why.has_value(); })) {
      screened = usable_observations(unique, reasons);
      unique = screened;
    }
  }
  if (parallel::stop_requested()) return stopped();

  // Observer velocities: the pre-filter's residuals, the fits' hypotheses, refinement and
  // expansion all read them. A ground site given by position alone moves with the Earth and gets
  // that velocity; any other observer without one refuses the run, because every stage would
  // drop its observations and report them unassociated as though that were a finding.
  std::vector<Observation> completed;
  if (std::any_of(unique.begin(), unique.end(),
                  [](const Observation& o) { return !o.topocentric_state.origin_state().velocity; })) {
    completed.reserve(unique.size());
    for (const Observation& o : unique) {
      if (parallel::stop_requested_at(completed.size())) return stopped();
      auto moving = with_observer_velocity(o);
      if (!moving) return std::unexpected(std::move(moving.error()));
      completed.push_back(std::move(*moving));
    }
    deduplicated = {};
    screened = {};
    unique = completed;
  }

  // 2. Catalogue pre-filter.
  std::vector<Observation> filtered;
  std::span<const Observation> batch = unique;
  if (profile.a_priori_satellites) {
    PrefilterResult prefilter = prefilter_batch_against_catalog(*profile.a_priori_satellites, unique);
    report.catalog_associated_observations = std::move(prefilter.pairs);
    diagnostics.catalog_prefilter_duration = prefilter.duration;
    diagnostics.catalog_prefilter_associated_count = report.catalog_associated_observations.size();
    filtered = std::move(prefilter.batch);
    batch = filtered;
  }
  if (parallel::stop_requested()) return stopped();

  // 3. Tracklet formation; its orphans stay in the batch and reach the expansion pool.
  std::vector<Tracklet> tracklets;
  {
    const StageClock clock;
    auto formed = form_tracklets(batch, {}, profile.tracklet_formation);
    if (formed) tracklets = std::move(formed->tracklets);
    diagnostics.tracklet_formation_duration = clock.elapsed();
  }
  diagnostics.tracklet_count = tracklets.size();
  if (parallel::stop_requested()) return stopped();

  // 4. Fitting.
  std::vector<std::optional<TrackletFit>> fits(tracklets.size());
  {
    const StageClock clock;
    const auto fit_one = [&](std::size_t i) {
      auto fit = fit_tracklet(tracklets[i]);
      if (fit && *fit) fits[i] = std::move(**fit);
    };
    if (tracklets.size() < PARALLEL_FIT_MINIMUM) {
      for (std::size_t i = 0; i < tracklets.size(); ++i) fit_one(i);
    } else {
      parallel::for_each(tracklets.size(), fit_one);
    }
    diagnostics.tracklet_fitting_duration = clock.elapsed();
  }
  if (parallel::stop_requested()) return stopped();

  // 5. Grouping. A grouping that fails (its clouds past the memory budget, an epoch it cannot
  // convert) fails the run: a report with every tracklet ungrouped would pass for a sky in which
  // nothing goes together.
  SpanGrouping grouped;
  {
    auto result = grouping(tracklets, profile.candidate_grouping, fits);
    if (!result) {
      if (parallel::stop_requested()) return stopped();
      return std::unexpected(std::move(result.error()));
    }
    grouped = std::move(*result);
  }
  const std::vector<UCTCandidateSpan>& spans = grouped.report.spans;
  diagnostics.candidate_span_count = spans.size();
  diagnostics.ungrouped_tracklet_count = grouped.report.ungrouped_tracklet_ids.size();
  diagnostics.candidate_grouping_duration = grouped.report.duration;
  for (const UCTCandidateSpan& span : spans) {
    diagnostics.candidate_span_size_distribution.push_back(span.tracklet_ids.size());
    if (span.tracklet_ids.size() == 1) ++diagnostics.singleton_span_count;
  }

  // 6. Seeds.
  TrackletFitMap fit_map;
  for (std::size_t k = 0; k < std::min(fits.size(), tracklets.size()); ++k)
    if (fits[k]) fit_map.emplace(tracklets[k].id, &*fits[k]);
  std::optional<TrackletCloudMap> cloud_map;
  if (grouped.clouds && grouping_clouds_reusable(profile)) {
    cloud_map.emplace();
    for (std::size_t k = 0; k < std::min(grouped.clouds->size(), tracklets.size()); ++k)
      if ((*grouped.clouds)[k]) cloud_map->emplace(tracklets[k].id, &*(*grouped.clouds)[k]);
  }
  const HypothesisSettings settings{profile.ar_bounds, profile.ar_sampling, NUMERICAL_EARTH_MU};
  TrackletObservationMap observations;
  for (const Tracklet& t : tracklets) observations.emplace(t.id, &t.observations);
  std::vector<UCTCandidateSpan> seeded_spans;
  std::vector<Satellite> seeds;
  std::vector<std::optional<Satellite>> alternatives;
  std::vector<std::vector<Satellite>> further;
  {
    const StageClock clock;
    auto results =
        dispatch_spans(spans, fit_map, cloud_map ? &*cloud_map : nullptr, settings, profile.iod_method, &observations);
    for (std::size_t i = 0; i < spans.size(); ++i) {
      if (!results[i]) continue;
      seeded_spans.push_back(spans[i]);
      seeds.push_back(std::move(results[i]->satellite));
      alternatives.push_back(std::move(results[i]->alternative));
      further.push_back(std::move(results[i]->further));
      diagnostics.ar_particle_count += results[i]->particle_count;
    }
    diagnostics.hypothesis_generation_duration = clock.elapsed();
    diagnostics.iod_duration = diagnostics.hypothesis_generation_duration;
  }
  cloud_map.reset();
  grouped.clouds.reset();
  if (parallel::stop_requested()) return stopped();

  // 7. Refinement.
  std::vector<UCTCandidate> refined;
  {
    const StageClock clock;
    if (seeded_spans.size() != seeds.size())
      return std::unexpected(Error::failure("spans and seed_satellites must be parallel slices"));
    warm_reference_tables();
    RefinedSpans outcome = refine_seeded_spans(seeded_spans, seeds, observations, profile.refinement,
                                               profile.refinement_config, alternatives, further);
    refined = std::move(outcome.candidates);
    // A candidate whose tracklets better-determined candidates take in at the noise, not all the
    // same one, joins objects; it is withdrawn and its tracklets go to them.
    if (!parallel::stop_requested()) {
      auto claimed = settle_claimed_tracklets(refined, observations, build_batch_index(batch),
                                              profile.refinement_config.max_iterations);
      for (RefinementFailure& failure : claimed) outcome.failures.push_back(std::move(failure));
    }
    diagnostics.refinement_duration = clock.elapsed();
    report_refinement_failures(outcome.failures, diagnostics);
    diagnostics.partially_fitted_span_count = outcome.partial_fits;
    diagnostics.filter_fallback_span_count = outcome.filter_fallbacks;
  }
  if (parallel::stop_requested()) return stopped();

  // 8. Expansion.
  ExpansionSettings expansion{
      profile.expansion,   profile.max_expansion_iterations,        profile.tracklet_formation, profile.ar_bounds,
      profile.ar_sampling, profile.candidate_grouping.pair_scoring, NUMERICAL_EARTH_MU};
  ExpansionStage expanded = expand_candidates(std::move(refined), batch, expansion);
  diagnostics.expansion_duration = expanded.duration;
  diagnostics.expansion_iteration_count = expanded.passes;
  report.candidates = std::move(expanded.candidates);
  if (parallel::stop_requested()) return stopped();

  // Each candidate's uncertainty made to hold what its observations leave open between theories
  // of motion; after expansion, whose re-fits state the covariance of their own observations.
  // Its time is the refinement's.
  {
    const StageClock clock;
    const BatchIndex index = build_batch_index(batch);
    parallel::for_each(report.candidates.size(), [&](std::size_t i) {
      (void)widen_by_theory_discrepancy(report.candidates[i], index, profile.refinement_config.max_iterations);
    });
    diagnostics.refinement_duration =
        TimeSpan::from_seconds(diagnostics.refinement_duration.in_seconds() + clock.elapsed().in_seconds());
  }
  if (parallel::stop_requested()) return stopped();

  // 9. Post-check.
  if (profile.a_priori_satellites)
    diagnostics.catalog_postcheck_duration =
        postcheck_candidates_against_catalog(*profile.a_priori_satellites, batch, report.candidates);
  if (parallel::stop_requested()) return stopped();

  // 10. Unassociated ids, in first-occurrence order of the input.
  std::unordered_set<std::string> explained;
  for (const UCTCandidate& c : report.candidates)
    explained.insert(c.associated_observation_ids.begin(), c.associated_observation_ids.end());
  for (const auto& [observation, satellite] : report.catalog_associated_observations) explained.insert(observation);
  std::unordered_set<std::string> emitted;
  for (const Observation& o : input)
    if (!explained.contains(o.id) && emitted.insert(o.id).second) report.unassociated_observation_ids.push_back(o.id);
  return report;
}

std::expected<UCTCandidateReport, Error> run_uct_pipeline(const UCTGeneratorProfile& profile,
                                                          std::span<const Observation> input) {
  return run_uct_pipeline_with(
      profile, input,
      [](const std::vector<Tracklet>& tracklets, const UCTCandidateGroupingConfig& config,
         const std::vector<std::optional<TrackletFit>>& fits) -> std::expected<SpanGrouping, Error> {
        auto grouped = group_candidate_spans(tracklets, config, fits);
        if (!grouped) return std::unexpected(std::move(grouped.error()));
        return SpanGrouping{std::move(grouped->report), std::move(grouped->hypothesis_clouds)};
      });
}

}  // namespace nv
