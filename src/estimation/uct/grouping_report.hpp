// The outcome of one candidate-span grouping pass: the ordered spans, the tracklets left
// ungrouped, the verdict counters, the merge-verification tally and the stage durations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "estimation/tracklets/tracklet.hpp"
#include "estimation/uct/candidate_span.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// The outcome of one joint-fit merge verification.
enum class VerificationOutcome : std::uint8_t { Verified, Unhypothesizable, EmptyRegion, Unverifiable, Contradicted };

struct UCTVerificationTally {
  std::uint64_t verified = 0;
  std::uint64_t unhypothesizable = 0;
  std::uint64_t empty_region = 0;
  std::uint64_t unverifiable = 0;
  std::uint64_t contradicted = 0;

  void count(VerificationOutcome outcome);
  // Every judged merge, each counted once.
  std::uint64_t total() const { return verified + unhypothesizable + empty_region + unverifiable + contradicted; }
  // Every judged merge that did not grow a span.
  std::uint64_t refused() const { return unhypothesizable + empty_region + unverifiable + contradicted; }
  // The share of refusals made without evidence about the pair; nothing without a refusal.
  std::optional<double> evidence_starved_fraction() const;
  // "UCTVerificationTally(verified=1, unhypothesizable=0, empty_region=0, unverifiable=3, contradicted=1)"
  std::string repr() const;
  friend bool operator==(const UCTVerificationTally&, const UCTVerificationTally&) = default;
};

struct UCTGroupingStageDurations {
  TimeSpan evidence;
  TimeSpan scoring;
  TimeSpan assembly;
  TimeSpan verification;  // inside `assembly`

  // "UCTGroupingStageDurations(evidence=0.000000s, scoring=0.000000s, assembly=0.000000s,
  // verification=0.000000s)"
  std::string repr() const;
};

struct UCTCandidateGroupingReport {
  std::vector<UCTCandidateSpan> spans;
  std::vector<std::string> ungrouped_tracklet_ids;
  std::uint64_t compatible_pair_count = 0;
  std::uint64_t incompatible_pair_count = 0;
  std::uint64_t cannot_judge_pair_count = 0;
  std::optional<UCTVerificationTally> verification;
  TimeSpan duration;
  UCTGroupingStageDurations stages;

  std::size_t size() const { return spans.size(); }
  // Span members plus ungrouped ids: the input occurrences the report represents.
  std::uint64_t accounted_tracklet_count() const;
};

// The observation ids of the given tracklets whose id the report lists as ungrouped, sorted
// byte-wise without repeats; tracklets grouped into spans are ignored.
std::vector<std::string> ungrouped_observation_ids(const UCTCandidateGroupingReport& report,
                                                   const std::vector<Tracklet>& tracklets);

}  // namespace nv
