// Grading of one observation residual against the nested association cutoffs, the association
// records, and the greedy one-to-one assignment of a collection's graded pairs.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bodies/constellation/constellation.hpp"
#include "config/config_file.hpp"
#include "enums/estimation_options.hpp"
#include "estimation/observation/observation_residual.hpp"

namespace nv {

// One observation paired with one candidate satellite.
struct ObservationAssociation {
  ObservationResidual residual;
  std::string observation_id;
  std::string satellite_id;
  AssociationConfidence confidence = AssociationConfidence::Low;
};

// The association of one observation collection: observations no satellite claimed, the accepted
// pairs, and the satellites of accepted pairs graded below High (likely manoeuvred).
struct CollectionAssociationReport {
  std::string id;  // version-4 UUID, drawn by `create`
  std::vector<Observation> orphan_observations;
  std::vector<ObservationAssociation> associations;
  std::vector<std::string> moving_satellite_ids;

  static CollectionAssociationReport create(std::vector<Observation> orphan_observations,
                                            std::vector<ObservationAssociation> associations,
                                            std::vector<std::string> moving_satellite_ids);
};

// A grade and its score: the largest graded magnitude, each in its own unit (smaller is better).
struct ResidualGrade {
  std::optional<AssociationConfidence> confidence;
  double score = 0.0;
};

// The worst grade over the measured channels (distance, range rate, angular rate, FDOA) under
// `cutoffs`; no confidence when any graded channel exceeds its low cutoff or is NaN, or when no
// channel is graded at all.
ResidualGrade grade_residual(const ObservationResidual& residual, const config::AssociationConfig& cutoffs);

// The same under the process-wide cutoffs (the configuration's table, else the built-in values).
ResidualGrade grade_residual(const ObservationResidual& residual);

// A graded candidate pair: `observation_index` is the observation's position in its collection,
// which decides claims, so observations sharing an id are still each accounted for once.
struct ScoredAssociation {
  ObservationAssociation association;
  double score = 0.0;
  std::size_t observation_index = 0;
};

// The observation (brought into TEME) graded against `expected` offered as `satellite_id`;
// nothing when the grade rejects; the TEME conversion's or the residual's error otherwise.
std::expected<std::optional<ScoredAssociation>, Error> associate_with_state(const Observation& observation,
                                                                            const std::string& satellite_id,
                                                                            const CartesianState& expected);

// The observation graded against every member of `constellation` at its epoch, best (smallest
// score) first, equal scores in member order. Members that do not propagate are skipped and
// logged; only the observation's TEME conversion fails the call.
std::expected<std::vector<ObservationAssociation>, Error> associate_with_constellation(
    const Observation& observation, const Constellation& constellation);

// A graded pair offered to the one-to-one assignment: positions in the caller's observation and
// satellite lists.
struct AssignmentCandidate {
  AssociationConfidence confidence = AssociationConfidence::Low;
  double score = 0.0;
  std::size_t observation = 0;
  std::size_t satellite = 0;
};

// The positions of the retained candidates, in retention order: confidence level by level (High
// first); within a level the candidates whose observation and satellite are both still free,
// smaller score first (IEEE total order; stable, so equal scores keep candidate order), each
// retained when neither its observation nor its satellite was taken meanwhile. Candidates naming
// a position outside the lists are ignored.
std::vector<std::size_t> assign_one_to_one(std::span<const AssignmentCandidate> candidates, std::size_t observations,
                                           std::size_t satellites);

// The report of accepted associations: orphans are copies of the observations no association
// claimed (`claimed`, by position), moving ids the satellites of accepted pairs graded below High.
CollectionAssociationReport report_from_accepted(const std::vector<Observation>& observations,
                                                 std::vector<ObservationAssociation> accepted,
                                                 const std::vector<bool>& claimed);

// The one-to-one assignment, confidence level by level (High first), smaller score first within a
// level (stable: equal scores keep candidate order). Every observation ends either in exactly one
// accepted association or among the orphans. Candidates naming an index outside `observations`
// are ignored.
CollectionAssociationReport build_association_report(const std::vector<Observation>& observations,
                                                     const std::vector<ScoredAssociation>& candidates);
}  // namespace nv
