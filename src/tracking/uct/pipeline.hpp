// The uncorrelated-track candidate pipeline from raw observations to refined, expanded and
// catalogue-checked candidates: de-duplication, catalogue pre-filter, tracklet formation and
// fitting, candidate-span grouping, seed orbits, refinement, expansion, catalogue post-check.
// No content of the batch is an error: what a stage cannot handle is dropped and its
// observations are reported unassociated.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "bodies/constellation/constellation.hpp"
#include "core/error.hpp"
#include "enums/model_options.hpp"
#include "enums/uct_strategy.hpp"
#include "estimation/tracklets/formation_config.hpp"
#include "estimation/tracklets/tracklet_fit.hpp"
#include "estimation/uct/grouping_config.hpp"
#include "estimation/hypothesis/hypothesis.hpp"
#include "estimation/uct/grouping_report.hpp"
#include "tracking/uct/candidate.hpp"

namespace nv {

struct UCTGeneratorProfile {
  TrackletFormationConfig tracklet_formation;
  UCTCandidateGroupingConfig candidate_grouping = UCTCandidateGroupingConfig::default_profile();
  ARBounds ar_bounds = ARBounds::defaults();
  AdmissibleRegionSampling ar_sampling = AdmissibleRegionSampling::default_sampling();
  UCTIODMethod iod_method = UCTIODMethod::Auto;
  UCTRefinementMethod refinement = UCTRefinementMethod::BLS;
  UCTRefinementConfig refinement_config;
  UCTExpansionMethod expansion = UCTExpansionMethod::default_method();
  std::uint64_t max_expansion_iterations = 5;
  std::optional<Constellation> a_priori_satellites;

  // Regime-cascade formation (40, 400, 4000, 8000 arcsec/s bands, gate 5, 300 s gap, 120 s fit
  // window), at least three observations over at most 300 s, and the default downstream stages.
  static UCTGeneratorProfile defaults();
};

// What grouping hands on: the report and, when it sampled them, the per-tracklet clouds.
struct SpanGrouping {
  UCTCandidateGroupingReport report;
  std::optional<std::vector<std::optional<HypothesisCloud>>> clouds;
};
using SpanGroupingStage = std::function<std::expected<SpanGrouping, Error>(
    const std::vector<Tracklet>&, const UCTCandidateGroupingConfig&, const std::vector<std::optional<TrackletFit>>&)>;

// Fitting moves to the pool from this many tracklets.
inline constexpr std::size_t PARALLEL_FIT_MINIMUM = 4096;

// Whether hypothesis generation may reuse the grouping clouds: equal bounds (NaN never equal)
// and equal sampling.
bool grouping_clouds_reusable(const UCTGeneratorProfile& profile);

// The pipeline with the given grouping stage. Fails on a stop request, with the grouping
// stage's own error when grouping fails (a batch whose hypothesis clouds would pass the memory
// budget, an epoch grouping cannot convert), and on a broken internal invariant.
std::expected<UCTCandidateReport, Error> run_uct_pipeline_with(const UCTGeneratorProfile& profile,
                                                               std::span<const Observation> input,
                                                               const SpanGroupingStage& grouping);

// The pipeline with candidate-span grouping.
std::expected<UCTCandidateReport, Error> run_uct_pipeline(const UCTGeneratorProfile& profile,
                                                          std::span<const Observation> input);

}  // namespace nv
