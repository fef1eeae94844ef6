// Candidate expansion: every refined candidate gates the observations no candidate explains
// against its predicted orbit, folds the ones that pass into a re-fit and repeats with the
// better orbit; under the respawn strategy a candidate that gained nothing first folds in the
// orphan tracklets whose hypothesis clouds agree with it. Observations claimed by several
// candidates are then settled against the pre-expansion orbits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "enums/uct_strategy.hpp"
#include "estimation/observation/observation_residual.hpp"
#include "estimation/tracklets/formation_config.hpp"
#include "estimation/uct/grouping_config.hpp"
#include "tracking/uct/candidate.hpp"
#include "tracking/uct/refinement.hpp"

namespace nv {

struct ChiSquared {
  bool graded = false;
  double value = 0.0;
};

// Σ (component / sensor noise)² over range, range rate, angle, angular rate, TDOA and FDOA,
// counting a channel only when the residual has it and its noise is positive.
ChiSquared observation_chi_squared(const Observation& observation, const ObservationResidual& residual);

// Copies of the observations whose predicted state is present, that associate with it under the
// process-wide cutoffs and whose graded chi-squared is at most `gate`, in input order.
std::vector<Observation> expansion_gate(std::span<const Observation* const> observations,
                                        std::span<const std::optional<CartesianState>> states,
                                        const std::string& satellite_id, double gate);

struct ExpansionOutcome {
  UCTCandidate candidate;
  std::uint64_t passes = 0;
};

// Fills the satellite's cache over the window in one integration run, so the predictions that
// follow read it instead of integrating observation by observation (analytic sources need nothing).
void prepropagate_window(Satellite& satellite, const ModifiedJulianDate& start, const ModifiedJulianDate& end);

// The gate-and-re-fit loop over the pool, at most max(cap, 1) passes.
ExpansionOutcome expand_candidate(UCTCandidate candidate, std::span<const Observation> pool,
                                  const BatchIndex& batch_index, std::uint64_t max_expansion_iterations,
                                  double gate_chi2);

// One candidate's claim on one observation: graded when its residual against the candidate's
// pre-expansion orbit was.
struct ExpansionClaim {
  std::size_t candidate = 0;
  bool graded = false;
  double chi_squared = 0.0;
};

// The claimant that keeps the observation: the only one, else the first in claim order (graded
// before ungraded, chi-squared in the IEEE total order, candidate index) when it is graded and
// the runner-up is ungraded or at least 1.0 higher; nothing otherwise. Sorts the claims.
std::optional<std::size_t> expansion_claim_winner(std::vector<ExpansionClaim>& claims);

// Gives each observation claimed by several candidates to a clear winner (graded, at least 1.0
// below the runner-up in chi-squared against the pre-expansion orbits) or to nobody, and rebuilds
// the candidates that lost one: their pre-expansion copy, or a re-fit over what survives.
void resolve_expansion_conflicts(std::vector<UCTCandidate>& candidates, std::span<const UCTCandidate> pre_expansion,
                                 std::span<const Observation> pool, const BatchIndex& batch_index);

struct ExpansionSettings {
  UCTExpansionMethod expansion = UCTExpansionMethod::default_method();
  std::uint64_t max_expansion_iterations = 5;
  TrackletFormationConfig tracklet_formation;
  ARBounds ar_bounds = ARBounds::defaults();
  AdmissibleRegionSampling ar_sampling = AdmissibleRegionSampling::default_sampling();
  UCTPairScoring pair_scoring = UCTPairScoring::default_scoring();
  double mu = 0.0;
};

// The respawn strategy for one candidate: returns the candidate and p1, or p1 + p2 + 1 when the
// respawn ran.
ExpansionOutcome respawn_candidate(const UCTCandidate& candidate, std::span<const Observation> pool,
                                   const BatchIndex& batch_index, const ExpansionSettings& settings);

struct ExpansionStage {
  std::vector<UCTCandidate> candidates;
  std::uint64_t passes = 0;
  TimeSpan duration;
};

// Every refined candidate expanded against the pool (the batch observations no refined candidate
// associates), then conflicts settled when there are two or more. A stop request ends the loop
// with the candidates as they are.
ExpansionStage expand_candidates(std::vector<UCTCandidate> refined, std::span<const Observation> batch,
                                 const ExpansionSettings& settings);

}  // namespace nv
