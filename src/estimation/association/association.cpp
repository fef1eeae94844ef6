/*
 * Grades observation residuals against nested cutoffs and turns the graded pairs into
 * associations. An observation is first brought into TEME with its observer's velocity, then its
 * residual against a satellite's state is graded, and rejected pairs drop out. For a constellation
 * the surviving pairs are ranked by score; for a collection they go through a greedy one-to-one
 * assignment, and the observations left over become orphans. The assignment works on list
 * positions alone, so callers map observations and satellites to positions before it and back
 * afterwards.
 */
#include "estimation/association/association.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "data/atomic_file.hpp"
#include "estimation/observation/observer_velocity.hpp"
#include "log/log.hpp"
#include "parallel/pool.hpp"

namespace nv {
namespace {

// A value against one nested family; NaN anywhere fails every comparison and so rejects.
std::optional<AssociationConfidence> grade_family(double value, double high, double medium, double low) {
  // The cutoffs are inclusive and tried tightest first, which relies on high <= medium <= low.
  // With cutoffs 1, 5 and 20, a value of exactly 5 is Medium and 20.1 is rejected.
  if (value <= high) return AssociationConfidence::High;
  if (value <= medium) return AssociationConfidence::Medium;
  if (value <= low) return AssociationConfidence::Low;
  return std::nullopt;
}

}  // namespace

ResidualGrade grade_residual(const ObservationResidual& r, const config::AssociationConfig& c) {
  std::optional<AssociationConfidence> worst;
  double score = 0.0;
  // Folds one family's grade in; false when it rejects, which ends the grading.
  auto fold = [&](double value, double high, double medium, double low) {
    auto grade = grade_family(value, high, medium, low);
    if (!grade) return false;
    // A larger enum code is taken as a weaker grade, so a High distance with a Low range rate
    // grades Low overall.
    if (!worst || enum_code(*grade) > enum_code(*worst)) worst = grade;
    // Magnitudes of different units are compared as bare numbers: a distance of 3 and a range rate
    // of 0.2 give a score of 3.
    score = std::max(score, value);
    return true;
  };
  // A range delta alone says nothing about the direction: a satellite far off the line of sight
  // at the right range would grade High. The closure carries the sideways miss, so the larger of
  // the two magnitudes is graded.
  std::optional<double> distance;
  if (r.range && r.cross_line_of_sight) {
    const double along = std::abs(*r.range), closure = std::abs(*r.cross_line_of_sight);
    // A range of 2 with a closure of 7 is graded as 7. Comparisons with NaN are false, so a NaN
    // closure falls through to the last branch and a NaN range is caught by isnan; std::max(along,
    // closure) would drop a NaN closure and grade the pair on range alone.
    distance = along >= closure || std::isnan(along) ? along : closure;  // a NaN in either rejects
  } else if (r.range)
    distance = std::abs(*r.range);
  else if (r.cross_line_of_sight)
    distance = std::abs(*r.cross_line_of_sight);
  if (distance && !fold(*distance, c.high_range, c.medium_range, c.low_range)) return {};
  if (r.range_rate && !fold(std::abs(*r.range_rate), c.high_range_rate, c.medium_range_rate, c.low_range_rate))
    return {};
  // The two angular rates form one family: 0.3 and 0.4 together are graded as 0.5, and one rate
  // alone by its magnitude.
  std::optional<double> angle_rate;
  if (r.right_ascension_rate && r.declination_rate)
    angle_rate = std::hypot(*r.right_ascension_rate, *r.declination_rate);
  else if (r.right_ascension_rate)
    angle_rate = std::abs(*r.right_ascension_rate);
  else if (r.declination_rate)
    angle_rate = std::abs(*r.declination_rate);
  if (angle_rate && !fold(*angle_rate, c.high_angle_rate, c.medium_angle_rate, c.low_angle_rate)) return {};
  if (r.fdoa && !fold(std::abs(*r.fdoa), c.high_fdoa_hz, c.medium_fdoa_hz, c.low_fdoa_hz)) return {};
  // With no channel graded, worst is still empty, and grade_teme treats that like a rejection, so
  // a residual with nothing to compare produces no association.
  return {worst, worst ? score : 0.0};
}

ResidualGrade grade_residual(const ObservationResidual& residual) {
  return grade_residual(residual, config::association_config());
}

namespace {

constexpr std::string_view OBSERVATION_LOG_TARGET = "norvane::estimation::observation";

// Grades an observation already in TEME.
std::expected<std::optional<ScoredAssociation>, Error> grade_teme(const Observation& teme,
                                                                  const std::string& satellite_id,
                                                                  const CartesianState& expected) {
  auto residual = residual_against_state(teme, expected);
  if (!residual) return std::unexpected(residual.error());
  const ResidualGrade grade = grade_residual(*residual);
  if (!grade.confidence) return std::nullopt;
  // The index is left at 0 because only one observation is known here. build_association_report
  // reads it as a position in the collection, so whoever gathers pairs from several observations
  // must set it first.
  return ScoredAssociation{{std::move(*residual), teme.id, satellite_id, *grade.confidence}, grade.score, 0};
}

}  // namespace

std::expected<std::optional<ScoredAssociation>, Error> associate_with_state(const Observation& observation,
                                                                            const std::string& satellite_id,
                                                                            const CartesianState& expected) {
  auto teme = teme_with_observer_velocity(observation);
  if (!teme) return std::unexpected(teme.error());
  return grade_teme(*teme, satellite_id, expected);
}

std::expected<std::vector<ObservationAssociation>, Error> associate_with_constellation(
    const Observation& observation, const Constellation& constellation) {
  const auto members = constellation.member_refs();
  log::write(log::Level::Info, OBSERVATION_LOG_TARGET, "Associating observation {} to {} satellites", observation.id,
             members.size());
  // The observer's velocity once, not per member: a ground site given by position alone is
  // completed, any other observer without one refuses the call.
  auto teme = teme_with_observer_velocity(observation);
  if (!teme) return std::unexpected(teme.error());
  using Outcome = std::variant<std::monostate, ScoredAssociation, PropagationError>;
  // Outcomes are read back in member order, which is what lets the stable sort below keep equal
  // scores in that order.
  auto outcomes = parallel::map(members.size(), [&](std::size_t i) -> Outcome {
    if (parallel::stop_requested()) return std::monostate{};
    auto state = members[i].second->state_at_epoch(teme->epoch(), ReferenceFrame::TEME);
    if (!state) return std::move(state.error());
    auto scored = grade_teme(*teme, *members[i].first, *state);
    // A residual error is dropped in the same way as a rejected grade; only propagation failures
    // are counted as skipped.
    if (!scored || !*scored) return std::monostate{};
    return std::move(**scored);
  });
  std::vector<ScoredAssociation> scored;
  std::size_t skipped = 0;
  for (auto& outcome : outcomes) {
    if (auto* failure = std::get_if<PropagationError>(&outcome)) {
      log::write(log::Level::Debug, OBSERVATION_LOG_TARGET,
                 "Skipped a satellite during observation association because {}", failure->to_string());
      ++skipped;
    } else if (auto* association = std::get_if<ScoredAssociation>(&outcome)) {
      scored.push_back(std::move(*association));
    }
  }
  std::ranges::stable_sort(scored, [](const ScoredAssociation& a, const ScoredAssociation& b) {
    return std::strong_order(a.score, b.score) < 0;
  });
  std::vector<ObservationAssociation> result;
  result.reserve(scored.size());
  for (auto& s : scored) result.push_back(std::move(s.association));
  log::write(log::Level::Info, OBSERVATION_LOG_TARGET, "Generated {} associations from {} satellites", result.size(),
             members.size());
  if (skipped > 0)
    log::write(log::Level::Info, OBSERVATION_LOG_TARGET, "Skipped {} satellites in association", skipped);
  return result;
}

// Each call draws a new id, so two reports built from the same input still differ in it.
CollectionAssociationReport CollectionAssociationReport::create(std::vector<Observation> orphan_observations,
                                                                std::vector<ObservationAssociation> associations,
                                                                std::vector<std::string> moving_satellite_ids) {
  return {data::random_uuid_v4(), std::move(orphan_observations), std::move(associations),
          std::move(moving_satellite_ids)};
}

std::vector<std::size_t> assign_one_to_one(std::span<const AssignmentCandidate> candidates, std::size_t observations,
                                           std::size_t satellites) {
  std::vector<bool> observation_taken(observations, false), satellite_taken(satellites, false);
  std::vector<std::size_t> retained, level;
  // Confidence outranks score. Take pairs (observation, satellite): 0 is (0, 0) High 2.0, 1 is (0,
  // 1) High 1.0, 2 is (1, 1) Medium 0.1 and 3 is (1, 0) Medium 5.0. The High pass retains 1 and
  // passes over 0, whose observation is gone; the Medium pass filters out 2, whose satellite is
  // gone, and retains 3. The result is 1, 3.
  for (const auto confidence :
       {AssociationConfidence::High, AssociationConfidence::Medium, AssociationConfidence::Low}) {
    level.clear();
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      const AssignmentCandidate& c = candidates[k];
      // The bounds tests must come before the taken lookups, which would otherwise index past the
      // end of the vectors.
      if (c.confidence == confidence && c.observation < observations && c.satellite < satellites &&
          !observation_taken[c.observation] && !satellite_taken[c.satellite])
        level.push_back(k);
    }
    // std::strong_order is a total order even over NaN, whereas plain < on a NaN score would break
    // the ordering the sort requires.
    std::ranges::stable_sort(level, [&](std::size_t a, std::size_t b) {
      return std::strong_order(candidates[a].score, candidates[b].score) < 0;
    });
    for (const std::size_t k : level) {
      const AssignmentCandidate& c = candidates[k];
      // The filter above saw only what earlier levels took; a better pair of this same level may
      // have claimed either side since.
      if (observation_taken[c.observation] || satellite_taken[c.satellite]) continue;
      observation_taken[c.observation] = true;
      satellite_taken[c.satellite] = true;
      retained.push_back(k);
    }
  }
  return retained;
}

CollectionAssociationReport report_from_accepted(const std::vector<Observation>& observations,
                                                 std::vector<ObservationAssociation> accepted,
                                                 const std::vector<bool>& claimed) {
  std::vector<Observation> orphans;
  // Observations beyond the end of a short claimed list count as unclaimed and become orphans.
  for (std::size_t i = 0; i < observations.size(); ++i)
    if (i >= claimed.size() || !claimed[i]) orphans.push_back(observations[i].clone());
  std::vector<std::string> moving;
  // The ids are collected before accepted is moved into the report. They are not deduplicated
  // here; a one-to-one assignment names a satellite at most once.
  for (const auto& a : accepted)
    if (a.confidence != AssociationConfidence::High) moving.push_back(a.satellite_id);
  return CollectionAssociationReport::create(std::move(orphans), std::move(accepted), std::move(moving));
}

CollectionAssociationReport build_association_report(const std::vector<Observation>& observations,
                                                     const std::vector<ScoredAssociation>& candidates) {
  // Satellites are told apart by id.
  std::unordered_map<std::string_view, std::size_t> satellite_index;
  std::vector<AssignmentCandidate> offered;
  offered.reserve(candidates.size());
  for (const auto& c : candidates) {
    // The size is read before the insertion, so new ids are numbered 0, 1, 2 in order of first
    // appearance: satellites B, A, B become 0, 1, 0. The keys are views into the candidates'
    // strings, which must stay in place while the map is used.
    const auto [at, added] = satellite_index.try_emplace(c.association.satellite_id, satellite_index.size());
    offered.push_back({c.association.confidence, c.score, c.observation_index, at->second});
  }
  std::vector<bool> claimed(observations.size(), false);
  std::vector<ObservationAssociation> accepted;
  // offered has one entry per candidate in the same order, so k is valid in both lists. Candidates
  // with an observation index out of range are not returned, which keeps the write to claimed in
  // bounds.
  for (const std::size_t k : assign_one_to_one(offered, observations.size(), satellite_index.size())) {
    claimed[candidates[k].observation_index] = true;
    accepted.push_back(candidates[k].association);
  }
  return report_from_accepted(observations, std::move(accepted), claimed);
}

}  // namespace nv
