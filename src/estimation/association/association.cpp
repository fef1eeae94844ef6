#include "estimation/association/association.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <unordered_set>

#include "data/atomic_file.hpp"

namespace nv {
namespace {

// A value against one nested family; NaN anywhere fails every comparison and so rejects.
std::optional<AssociationConfidence> grade_family(double value, double high, double medium, double low) {
  if (value <= high) return AssociationConfidence::High;
  if (value <= medium) return AssociationConfidence::Medium;
  if (value <= low) return AssociationConfidence::Low;
  return std::nullopt;
}

}  // namespace

std::optional<AssociationConfidence> grade_residual(const ObservationResidual& r, const config::AssociationConfig& c) {
  std::optional<AssociationConfidence> worst;
  // Folds one family's grade in; false when it rejects, which ends the grading.
  auto fold = [&](double value, double high, double medium, double low) {
    auto grade = grade_family(value, high, medium, low);
    if (!grade) return false;
    if (!worst || enum_code(*grade) > enum_code(*worst)) worst = grade;
    return true;
  };
  const std::optional<double> distance = r.range ? r.range : r.cross_line_of_sight;
  if (distance && !fold(std::abs(*distance), c.high_range, c.medium_range, c.low_range)) return std::nullopt;
  if (r.range_rate && !fold(std::abs(*r.range_rate), c.high_range_rate, c.medium_range_rate, c.low_range_rate))
    return std::nullopt;
  std::optional<double> angle_rate;
  if (r.right_ascension_rate && r.declination_rate)
    angle_rate = std::hypot(*r.right_ascension_rate, *r.declination_rate);
  else if (r.right_ascension_rate)
    angle_rate = std::abs(*r.right_ascension_rate);
  else if (r.declination_rate)
    angle_rate = std::abs(*r.declination_rate);
  if (angle_rate && !fold(*angle_rate, c.high_angle_rate, c.medium_angle_rate, c.low_angle_rate)) return std::nullopt;
  if (r.fdoa && !fold(std::abs(*r.fdoa), c.high_fdoa_hz, c.medium_fdoa_hz, c.low_fdoa_hz)) return std::nullopt;
  return worst;
}

std::optional<AssociationConfidence> grade_residual(const ObservationResidual& residual) {
  return grade_residual(residual, config::association_config());
}

CollectionAssociationReport CollectionAssociationReport::create(std::vector<Observation> orphan_observations,
                                                                std::vector<ObservationAssociation> associations,
                                                                std::vector<std::string> moving_satellite_ids) {
  return {data::random_uuid_v4(), std::move(orphan_observations), std::move(associations),
          std::move(moving_satellite_ids)};
}

CollectionAssociationReport build_association_report(const std::vector<Observation>& observations,
                                                     const std::vector<ScoredAssociation>& candidates) {
  std::vector<bool> observation_claimed(observations.size(), false);
  std::unordered_set<std::string> satellite_claimed;
  std::vector<ObservationAssociation> accepted;
  std::vector<const ScoredAssociation*> level;
  for (const auto confidence :
       {AssociationConfidence::High, AssociationConfidence::Medium, AssociationConfidence::Low}) {
    level.clear();
    for (const auto& c : candidates)
      if (c.association.confidence == confidence && c.observation_index < observations.size() &&
          !observation_claimed[c.observation_index] && !satellite_claimed.contains(c.association.satellite_id))
        level.push_back(&c);
    std::ranges::stable_sort(level, [](const ScoredAssociation* a, const ScoredAssociation* b) {
      return std::strong_order(a->score, b->score) < 0;
    });
    for (const ScoredAssociation* c : level) {
      if (observation_claimed[c->observation_index] || satellite_claimed.contains(c->association.satellite_id))
        continue;
      observation_claimed[c->observation_index] = true;
      satellite_claimed.insert(c->association.satellite_id);
      accepted.push_back(c->association);
    }
  }
  std::vector<Observation> orphans;
  for (std::size_t i = 0; i < observations.size(); ++i)
    if (!observation_claimed[i]) orphans.push_back(observations[i].clone());
  std::vector<std::string> moving;
  for (const auto& a : accepted)
    if (a.confidence != AssociationConfidence::High) moving.push_back(a.satellite_id);
  return CollectionAssociationReport::create(std::move(orphans), std::move(accepted), std::move(moving));
}

}  // namespace nv
