/*
 * Compares observations with the known catalogue twice: once to take out of a batch what catalogue
 * members already explain, and once to judge finished candidates. Both passes group the batch into
 * collections and spread the work over the thread pool, leaving items unprocessed once a stop is
 * requested. The first pass returns its matches and the remaining observations, while the second
 * writes its verdicts into the caller's candidates. Each returns the time it took.
 */
#include "tracking/uct/catalogue_checks.hpp"

#include <algorithm>
#include <compare>
#include <unordered_map>
#include <unordered_set>

#include "estimation/association/association.hpp"
#include "estimation/observation/observer_velocity.hpp"
#include "estimation/tracklets/tracklet_fit.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"
#include "tracking/uct/expansion.hpp"
#include "tracking/uct/refinement.hpp"

namespace nv {

// Right ascension and declination count only as a pair, while a range or a time difference is
// enough alone. An observation with right ascension only is therefore never matched by the
// pre-filter.
bool locates_target(const Observation& observation) {
  const TopocentricElements& e = observation.topocentric_state.elements();
  return (e.right_ascension && e.declination) || e.range || observation.tdoa();
}

// Where the sensor declares no positive angular noise, the angle is scored against the noise floor
// instead: a residual of three times the floor adds 9. Nothing is returned when no term was
// graded, so a missing score cannot pass for a perfect 0.
std::optional<double> prefilter_chi_squared(const Observation& observation, const ObservationResidual& residual) {
  ChiSquared chi = observation_chi_squared(observation, residual);
  const auto& declared = observation.sensor.angular_noise;
  if (residual.angle && !(declared && *declared > 0.0)) {
    const double r = *residual.angle / angular_noise_floor(observation);
    chi.value += r * r;
    chi.graded = true;
  }
  if (!chi.graded) return std::nullopt;
  return chi.value;
}

// Each member's state is computed once, at the collection epoch, and reused for every observation
// in it. Members whose state fails or has no velocity are left out. Each observation yields at
// most one pair, and none when no member passes both the grade and the gate.
CatalogPairs prefilter_collection_against_catalog(const ObservationCollection& collection,
                                                  const Constellation& catalogue) {
  // Members in id order: the states and the tie-break by id do not depend on the table's order.
  std::vector<std::pair<std::string, CartesianState>> states;
  for (const std::string& id : catalogue.sorted_keys()) {
    auto member = catalogue.members.find(id);
    if (member == catalogue.members.end()) continue;
    auto state = member->second.state_at_epoch(collection.epoch, ReferenceFrame::TEME);
    if (state && state->velocity) states.emplace_back(id, std::move(*state));
  }
  CatalogPairs pairs;
  if (states.empty()) return pairs;
  for (const Observation& observation : collection.observations) {
    if (!locates_target(observation)) continue;
    // The generator completes every observer's velocity before this stage; doing it here too
    // keeps the residuals below from deriving it once per member.
    auto teme = teme_with_observer_velocity(observation);
    if (!teme) continue;
    // Points into `states`, which must not grow or be reordered while the pointer is in use.
    const std::string* best_id = nullptr;
    AssociationConfidence best_confidence = AssociationConfidence::Low;
    double best_score = 0.0;
    for (const auto& [id, state] : states) {
      auto residual = residual_against_state(*teme, state);
      if (!residual) continue;
      const ResidualGrade grade = grade_residual(*residual);
      if (!grade.confidence) continue;
      const std::optional<double> chi = prefilter_chi_squared(*teme, *residual);
      // The negated comparison also turns away a NaN score.
      if (!chi || !(*chi <= PREFILTER_GATE_CHI_SQUARED)) continue;
      // Lower confidence code is better; a strictly better score replaces, so ties keep the
      // smaller id.
      const bool better = best_id == nullptr || *grade.confidence < best_confidence ||
                          (*grade.confidence == best_confidence && std::strong_order(grade.score, best_score) < 0);
      // With equal confidence, scores of 0.8 then 0.5 move the match to the second member, while
      // 0.5 then 0.5 keep the first. The strong order stays well defined even for NaN.
      if (better) {
        best_id = &id;
        best_confidence = *grade.confidence;
        best_score = grade.score;
      }
    }
    if (best_id != nullptr) pairs.emplace_back(observation.id, *best_id);
  }
  return pairs;
}

PrefilterResult prefilter_batch_against_catalog(const Constellation& catalogue, std::span<const Observation> batch) {
  const StageClock clock;
  PrefilterResult result;
  std::vector<ObservationCollection> collections =
      group_observations_into_collections(std::vector<Observation>(batch.begin(), batch.end()));
  std::unordered_map<std::string, std::string> explained;
  if (!collections.empty() && !catalogue.members.empty()) {
    auto per_collection = parallel::map(collections.size(), [&](std::size_t i) -> CatalogPairs {
      // A skipped collection yields no pairs, so its observations stay in the batch as
      // unexplained.
      if (parallel::stop_requested()) return {};
      return prefilter_collection_against_catalog(collections[i], catalogue);
    });
    // Merging happens on the calling thread after the parallel step, so the map needs no lock. If
    // an id turns up in several lists, the last one merged wins.
    for (auto& list : per_collection)
      for (auto& [observation, satellite] : list) explained[observation] = satellite;
  }
  collections = {};
  // Walking the input keeps its order in both outputs, and each observation lands in exactly one
  // of them. Observations sharing an id share the outcome.
  for (const Observation& o : batch) {
    if (auto it = explained.find(o.id); it != explained.end())
      result.pairs.emplace_back(o.id, it->second);
    else
      result.batch.push_back(o);
  }
  result.duration = clock.elapsed();
  return result;
}

// Turns a validity verdict into at most one catalogue id. The cross-tag and manoeuvre verdicts use
// only the first entry of their lists, so the order of those lists decides the answer; an empty
// list gives nothing.
std::optional<std::string> recovered_satellite_id(const UCTValidityReport& report, const Constellation& catalogue) {
  switch (report.validity) {
    case UCTValidity::LikelyReal: {
      const ObservationAssociation* best = nullptr;
      // A lower confidence code is better, and the strict comparison keeps the first of equals.
      for (const ObservationAssociation& a : report.associations)
        if (best == nullptr || a.confidence < best->confidence) best = &a;
      // The assessment associates the orphan observations with the candidate itself, so its
      // best association names the candidate: that is no catalogue object recovered.
      if (best == nullptr || !catalogue.members.contains(best->satellite_id)) return std::nullopt;
      return best->satellite_id;
    }
    case UCTValidity::PossibleCrossTag:
      return report.possible_cross_tags.empty() ? std::nullopt
                                                : std::optional(report.possible_cross_tags.front().secondary_id);
    case UCTValidity::PossibleManeuver:
      return report.possible_origins.empty() ? std::nullopt
                                             : std::optional(report.possible_origins.front().secondary_id);
    case UCTValidity::Inconclusive:
      return std::nullopt;
  }
  return std::nullopt;
}

TimeSpan postcheck_candidates_against_catalog(const Constellation& catalogue, std::span<const Observation> batch,
                                              std::vector<UCTCandidate>& candidates) {
  const StageClock clock;
  std::unordered_set<std::string> associated;
  // Only associated ids are collected. Observations a candidate excluded therefore count as
  // orphans below, unless another candidate claims them.
  for (const UCTCandidate& c : candidates)
    associated.insert(c.associated_observation_ids.begin(), c.associated_observation_ids.end());
  // (epoch, sensor) collections in key order, as the pre-filter forms them: one sensor observing
  // at several epochs still gives one collection per epoch.
  const std::vector<ObservationCollection> all =
      group_observations_into_collections(std::vector<Observation>(batch.begin(), batch.end()));
  std::vector<Observation> orphans;
  for (const Observation& o : batch)
    if (!associated.contains(o.id)) orphans.push_back(o);
  const std::vector<ObservationCollection> orphan_collections = group_observations_into_collections(std::move(orphans));
  warm_reference_tables();
  const std::size_t n = candidates.size();
  if (n > 0) {
    const std::size_t threads = std::max<std::size_t>(parallel::thread_count(), 1);
    // Rounds up so that the chunks cover every candidate: 10 candidates on 4 threads give chunks
    // of 3, and the loop below runs 4 of them, the last holding one. Each candidate belongs to a
    // single chunk, so the workers write without locking.
    const std::size_t chunk = std::max<std::size_t>(1, (n + threads - 1) / threads);
    parallel::for_each((n + chunk - 1) / chunk, [&](std::size_t c) {
      for (std::size_t i = c * chunk; i < std::min(n, (c + 1) * chunk); ++i) {
        UCTCandidate& candidate = candidates[i];
        // Cleared before the stop check, so a cancelled or failed assessment leaves both fields
        // empty rather than holding an earlier verdict.
        candidate.validity_report.reset();
        candidate.recovered_satellite_id.reset();
        if (parallel::stop_requested()) continue;
        auto report = uct_validity(catalogue, candidate.satellite, all, orphan_collections);
        if (!report) continue;
        // Must come before the next statement, which moves the report's contents away.
        candidate.recovered_satellite_id = recovered_satellite_id(*report, catalogue);
        candidate.validity_report = std::move(*report);
      }
    });
  }
  return clock.elapsed();
}

}  // namespace nv
