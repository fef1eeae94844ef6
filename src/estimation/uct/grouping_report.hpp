// The outcome of one candidate-span grouping pass: the ordered spans, the tracklets left
// ungrouped, the verdict counters, the merge-verification tally and the stage durations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  friend bool operator==(const UCTVerificationTally&, const UCTVerificationTally&) = default;
};

struct UCTGroupingStageDurations {
  TimeSpan evidence;
  TimeSpan scoring;
  TimeSpan assembly;
  TimeSpan verification;  // inside `assembly`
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
};

}  // namespace nv
