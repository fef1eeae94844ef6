// Candidate-span assembly, the last stage of a grouping pass: turns the pair verdicts into
// disjoint spans by a greedy union-find merge over the compatible verdicts in priority order,
// refusing merges by contradiction, an angular fit check or a joint-fit verification as the
// configured assembly asks, then packages the spans and fills the grouping report.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "estimation/uct/grouping_config.hpp"
#include "estimation/uct/grouping_evidence.hpp"
#include "estimation/uct/grouping_report.hpp"
#include "estimation/uct/withheld_pairs.hpp"

namespace nv {

using MemberList = std::vector<std::size_t>;

// The stages assembly calls into that need more than the verdicts: withheld-pair completion
// under sky-based blocking, the angular fit check and worst-member eviction of
// `fit_check_split`, and joint-fit verification of the verifying assemblies and of leftover
// recovery.
// A configuration that needs a stage its services lack is refused before anything is merged.
struct SpanAssemblyServices {
  // Up front, for plain chaining.
  std::function<std::expected<void, Error>(ScoredPairs&)> complete_withheld_pairs;
  // On demand, for the contradiction-aware assemblies: the verdicts of the withheld pairs among
  // unordered pool pairs that hold no verdict yet.
  std::function<std::expected<WithheldVerdicts, Error>(std::span<const std::pair<std::size_t, std::size_t>>)>
      judge_withheld_pairs;
  // The overall studentized residual of the union, nothing when the check cannot be evaluated.
  std::function<std::expected<std::optional<double>, Error>(std::span<const std::size_t> members, double k_sigma)>
      fit_check;
  // The kept members followed by one single-member list per evicted member.
  std::function<std::expected<std::vector<MemberList>, Error>(const MemberList& members, double k_sigma)>
      evict_worst_members;
  std::function<std::expected<VerificationOutcome, Error>(
      std::span<const std::size_t> a, std::span<const std::size_t> b, std::size_t first, std::size_t second,
      double gate_chi2, std::uint64_t max_pairs)>
      verify_merge;
};

// The angular fit check and the eviction pass over the evidence's tracklets and angular models.
void install_fit_check_services(SpanAssemblyServices& services, const GroupingEvidence& evidence);
// Joint-fit verification over the evidence's hypothesis clouds.
void install_verification_service(SpanAssemblyServices& services, const GroupingEvidence& evidence);

// Elapsed whole nanoseconds as a span; a clock that went backwards counts as zero. Whole
// nanoseconds keep the stage durations summing to no more than the total.
TimeSpan elapsed_span(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

struct SpanAssemblyTiming {
  std::chrono::steady_clock::time_point grouping_start = std::chrono::steady_clock::now();
  TimeSpan evidence;
  TimeSpan scoring;
};

// Consumes the scored pairs and the ungrouped set. Fails only when the configuration needs a
// service that is missing, or when withheld-pair completion fails.
std::expected<UCTCandidateGroupingReport, Error> assemble_candidate_spans(
    const GroupingEvidence& evidence, ScoredPairs scored, std::set<std::size_t> ungrouped,
    const UCTCandidateGroupingConfig& config, const SpanAssemblyServices& services, const SpanAssemblyTiming& timing);

// Priority descending with an undefined priority after every number, then the first and the
// second tracklet id byte-wise ascending: a strict weak order even with NaN.
struct MergeEdge {
  double priority = 0.0;
  double score = 0.0;
  std::size_t first = 0;
  std::size_t second = 0;
};
void sort_merge_edges(std::vector<MergeEdge>& edges, const std::vector<Tracklet>& tracklets);

}  // namespace nv
