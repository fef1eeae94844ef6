// Candidate-span grouping: one pass from a batch of tracklets to disjoint candidate spans. It
// counts id occurrences, builds the evidence every later stage reads (fits, the ungrouped set,
// angles fits, hypothesis clouds and their prepared forms, motion summaries, angular models,
// orbit-plane caps: each only when the configured scorer, scope or assembly reads it), offers
// and scores the pool's pairs, and hands everything to span assembly. Every input tracklet ends
// in exactly one span or among the ungrouped ids.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "estimation/tracklets/tracklet.hpp"
#include "estimation/tracklets/tracklet_fit.hpp"
#include "estimation/uct/grouping_config.hpp"
#include "estimation/uct/grouping_evidence.hpp"
#include "estimation/uct/grouping_report.hpp"
#include "estimation/uct/hypotheses.hpp"
#include "estimation/uct/span_assembly.hpp"
#include "estimation/uct/withheld_pairs.hpp"

namespace nv {

// Fits are computed on the calling thread below this many tracklets, on the pool from it; the
// same holds for angles fits.
inline constexpr std::size_t FIT_POOL_THRESHOLD = 4096;
// Hypothesis clouds and prepared clouds go to the pool from this many items.
inline constexpr std::size_t CLOUD_POOL_THRESHOLD = 32;

// The memory the hypothesis clouds of one evidence build (with the tracklets a grouper already
// holds) and their prepared forms may take: half the machine's physical memory, so that a batch
// too large for the machine is refused instead of the process being killed part way through its
// clouds.
std::uint64_t evidence_memory_budget();

namespace detail {
// Tests set the budget directly (0 keeps the machine's) to reach it on small batches.
extern std::atomic<std::uint64_t> evidence_memory_budget_override;
}  // namespace detail

using OccurrenceCounts = std::unordered_map<std::string, std::size_t>;
using OptionalFits = std::vector<std::optional<TrackletFit>>;
using OptionalClouds = std::vector<std::optional<HypothesisCloud>>;

// How many input positions carry each tracklet id.
OccurrenceCounts occurrence_counts(const std::vector<Tracklet>& tracklets);

// The tracklets whose evidence a caller keeps beside a new build, and the bytes of their clouds.
struct HeldEvidence {
  std::size_t tracklets = 0;
  std::uint64_t bytes = 0;
};

// The bytes the hypothesis clouds and prepared clouds of `evidence` hold.
std::uint64_t held_cloud_bytes(const GroupingEvidence& evidence);

struct GroupingEvidenceStage {
  GroupingEvidence evidence;
  std::set<std::size_t> ungrouped;  // duplicated ids (every occurrence) and tracklets without a fit
};

// The evidence of one pass. `precomputed_fits` (one optional fit per input position) are used
// as given; a shorter list leaves the remaining positions without a fit and a longer one is cut
// to the tracklets. `force_prepared_clouds` prepares the clouds for correlation even when fewer
// than three tracklets can pair (the incremental grouper pairs them with later arrivals).
// `held` is the evidence already kept elsewhere (a grouper's pool), which counts against the
// memory budget with this batch's. Fails on an epoch conversion across time systems, when the
// caller asked to stop, or when the clouds with their prepared forms would take more than the
// memory budget: judged from a spread sample of clouds when the batch is far past it, else from
// the bytes of the clouds really built, counted as they are made; nothing built is kept.
std::expected<GroupingEvidenceStage, Error> build_grouping_evidence(
    std::vector<Tracklet> tracklets, const UCTCandidateGroupingConfig& config, const OccurrenceCounts& occurrences,
    std::optional<OptionalFits> precomputed_fits, bool force_prepared_clouds, const HeldEvidence& held = {});

// The robust angular scatter of one tracklet about a quadratic in time (never below its
// sensors' median angular noise) and its apparent angular rate (0 unless finite and positive).
std::expected<AngularModel, Error> angular_model_of_tracklet(const Tracklet& tracklet, double max_apparent_rate);

// Span assembly of a pass with the services its evidence provides: withheld-pair completion and
// judgement over the candidate pool (taking the pairs `withheld` already holds and adding the
// ones it scores), the angular fit check under `fit_check_split`, joint-fit verification
// whenever clouds were built.
std::expected<UCTCandidateGroupingReport, Error> assemble_with_evidence(
    const GroupingEvidence& evidence, ScoredPairs scored, std::set<std::size_t> ungrouped, const CandidatePool& pool,
    const UCTCandidateGroupingConfig& config, const SpanAssemblyTiming& timing, WithheldJudgements& withheld);

struct CandidateGrouping {
  UCTCandidateGroupingReport report;
  // One optional cloud per input position, present only when the pass built clouds.
  std::optional<OptionalClouds> hypothesis_clouds;
};

// The grouping pass. No tracklet or configuration value fails it: an unfittable tracklet or a
// duplicated id ends ungrouped and missing evidence gives cannot-judge verdicts. It fails only on
// an epoch conversion across time systems whose tables are missing, with "interrupted" when the
// caller asked to stop, or when the batch's hypothesis clouds would exceed the memory budget.
std::expected<CandidateGrouping, Error> group_candidate_spans(
    std::vector<Tracklet> tracklets, const UCTCandidateGroupingConfig& config,
    std::optional<OptionalFits> precomputed_fits = std::nullopt);

}  // namespace nv
