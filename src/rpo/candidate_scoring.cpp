/*
 * Turns one candidate geometry into a plan with a scored report. The scoring function first
 * derives the requirements and the dispersion model from the candidate, evaluates the success
 * probability from both, and then works out when the effect is complete. Those results feed the
 * verdict, and only after that are the candidate's lists moved into the plan. One duration test
 * decides which windows count in all of these places, so requirement, completion epoch and verdict
 * agree on them.
 */
#include "rpo/candidate_scoring.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace nv {

namespace {

// Whether a window lasts at least the minimum duration (seconds, end's time system).
std::expected<bool, Error> qualifies(const RPOWindow& window, const TimeSpan& minimum_duration) {
  // The end comes first, giving a positive span for an ordered window. The comparison is
  // inclusive: a window of exactly the minimum duration qualifies.
  const auto span = targeting_seconds_between(window.end_epoch, window.start_epoch);
  if (!span) return std::unexpected(Error::from(span.error()));
  return *span >= minimum_duration.in_seconds();
}

}  // namespace

std::expected<std::vector<RPORequirement>, Error> candidate_requirements(const RPOConstraints& governing,
                                                                         std::span<const RPOWindow> windows,
                                                                         std::span<const WaypointVisit> visits) {
  std::vector<RPORequirement> requirements;
  requirements.reserve(visits.size() + 1);
  for (const RPOWindow& window : windows) {
    // The search ends at the first qualifying window, so windows after it are not measured and
    // cannot cause an error here. If none qualifies, the list holds visits only.
    const auto ok = qualifies(window, governing.minimum_duration);
    if (!ok) return std::unexpected(ok.error());
    if (*ok) {
      requirements.push_back(RPORequirement::condition_window(window, governing, "condition window"));
      break;
    }
  }
  for (std::size_t i = 0; i < visits.size(); ++i)
    requirements.push_back(RPORequirement::visit(visits[i], fmt::format("visit {}", i + 1)));
  return requirements;
}

std::expected<RPOSuccessModel, Error> candidate_success_model(const RPOProfile& profile, double scan_step,
                                                              const ScoringContext& context,
                                                              const ScoredCandidate& candidate) {
  const auto model = ClohessyWiltshireModel::create(context.mean_motion);
  if (!model) return std::unexpected(Error::from(model.error()));
  RPOSuccessModel scored{*model,
                         context.target_arc,
                         RPODispersion::from_profile(profile),
                         context.near_field_start,
                         TimeSpan::from_seconds(scan_step),
                         {}};
  if (candidate.transfer) {
    // A burn needs both an epoch and a delta-v, so the shorter list sets the count: three epochs
    // with two delta-vs give two burns.
    const std::size_t pairs = std::min(candidate.transfer->burn_epochs.size(), candidate.transfer->delta_vs.size());
    for (std::size_t i = 0; i < pairs; ++i)
      scored.burns.push_back(DispersingBurn{candidate.transfer->burn_epochs[i], candidate.transfer->delta_vs[i]});
  }
  // Copied, not moved, because the candidate's burns are still needed for the plan.
  scored.burns.insert(scored.burns.end(), candidate.family_burns.begin(), candidate.family_burns.end());
  scored.burns.insert(scored.burns.end(), candidate.hop_burns.begin(), candidate.hop_burns.end());
  return scored;
}

std::expected<std::optional<ModifiedJulianDate>, Error> effect_completion_epoch(const RPOConstraints& governing,
                                                                                std::span<const RPOWindow> windows,
                                                                                std::span<const WaypointVisit> visits,
                                                                                std::size_t waypoint_count) {
  // Compares counts only, not which waypoints were visited. An absent epoch is a successful answer
  // here, distinct from an error.
  if (visits.size() != waypoint_count) return std::optional<ModifiedJulianDate>{};
  std::optional<ModifiedJulianDate> window_done;
  for (const RPOWindow& window : windows) {
    const auto ok = qualifies(window, governing.minimum_duration);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) continue;
    // The window part is done once the minimum duration has elapsed, not when the window closes. A
    // window from 100 s to 1000 s with a 600 s minimum is done at 700 s; a visit ending at 900 s
    // then moves completion to 900 s.
    const ModifiedJulianDate done = window.start_epoch + governing.minimum_duration;
    // Takes the minimum over all qualifying windows, so the result does not depend on their order.
    if (!window_done || done < *window_done) window_done = done;
  }
  if (!window_done) return std::optional<ModifiedJulianDate>{};
  ModifiedJulianDate completion = *window_done;
  for (const WaypointVisit& visit : visits)
    if (completion < visit.end_epoch) completion = visit.end_epoch;
  return std::optional<ModifiedJulianDate>{completion};
}

std::expected<RPOPlan, Error> score_candidate_plan(const RPOProfile& profile, double scan_step,
                                                   const ScoringContext& context, ScoredCandidate candidate) {
  // Both the governing and flown pointers are dereferenced without a check, so the caller must set
  // them and keep their targets alive during the call.
  const RPOConstraints& governing = *candidate.governing;
  const auto requirements = candidate_requirements(governing, candidate.windows, candidate.visits);
  if (!requirements) return std::unexpected(requirements.error());
  const auto model = candidate_success_model(profile, scan_step, context, candidate);
  if (!model) return std::unexpected(model.error());
  auto success = evaluate_success(*model, *candidate.flown, governing, *requirements);
  if (!success) return std::unexpected(success.error());
  const auto completion =
      effect_completion_epoch(governing, candidate.windows, candidate.visits, profile.waypoints.size());
  if (!completion) return std::unexpected(completion.error());

  bool window_met = false;
  for (const RPOWindow& window : candidate.windows) {
    const auto ok = qualifies(window, governing.minimum_duration);
    if (!ok) return std::unexpected(ok.error());
    window_met = window_met || *ok;
  }
  // The initializers are positional and must follow the member order of the verdict: window,
  // visits, deadline, probability. Completion exactly at the deadline passes, while a missing
  // completion epoch fails that check.
  const RPOEffectVerdict verdict{
      window_met,
      candidate.visits.size() == profile.waypoints.size(),
      completion->has_value() && !(context.deadline < **completion),
      success->probability >= profile.minimum_success_probability,
  };

  // From here on the candidate is emptied by moves, so anything that reads its windows or visits,
  // the verdict included, has to come earlier.
  RPOPlan plan;
  plan.family = candidate.family;
  plan.insertion_state = candidate.insertion_state;
  plan.transfer = std::move(candidate.transfer);
  plan.family_burns = std::move(candidate.family_burns);
  plan.hop_burns = std::move(candidate.hop_burns);
  plan.far_field_burns = context.far_field_burns;
  RPOReport& report = plan.report;
  report.family = candidate.family;
  report.is_proximity_operations = candidate.is_proximity_operations;
  report.windows = std::move(candidate.windows);
  report.visits = std::move(candidate.visits);
  report.visit_order = std::move(candidate.visit_order);
  report.gate_margins = std::move(success->gates);
  report.success_probability = success->probability;
  report.effect_completion = *completion;
  report.verdict = verdict;
  return plan;
}

}  // namespace nv
