/*
 * Derives totals, fractions, text and observation ids from the results of a grouping pass, without
 * changing them. The counts go by occurrence, whereas the observation ids are reduced to a sorted
 * list without repeats.
 */
#include "estimation/uct/grouping_report.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

namespace nv {

std::optional<double> UCTVerificationTally::evidence_starved_fraction() const {
  const std::uint64_t starved = unhypothesizable + empty_region + unverifiable;
  // Verified merges are left out, as the fraction concerns refusals alone. Three unverifiable and
  // one contradicted merge give 3 / 4 = 0.75, however many were verified.
  const std::uint64_t all = starved + contradicted;
  if (all == 0) return std::nullopt;
  return static_cast<double>(starved) / static_cast<double>(all);
}

std::string UCTVerificationTally::repr() const {
  return "UCTVerificationTally(verified=" + std::to_string(verified) +
         ", unhypothesizable=" + std::to_string(unhypothesizable) + ", empty_region=" + std::to_string(empty_region) +
         ", unverifiable=" + std::to_string(unverifiable) + ", contradicted=" + std::to_string(contradicted) + ")";
}

std::string UCTGroupingStageDurations::repr() const {
  const auto seconds = [](const TimeSpan& span) {
    // Fixed microsecond digits; `snprintf` cuts longer text off at the buffer's end instead of
    // overrunning it.
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", span.in_seconds());
    return std::string(text);
  };
  return "UCTGroupingStageDurations(evidence=" + seconds(evidence) + "s, scoring=" + seconds(scoring) +
         "s, assembly=" + seconds(assembly) + "s, verification=" + seconds(verification) + "s)";
}

std::uint64_t UCTCandidateGroupingReport::accounted_tracklet_count() const {
  std::uint64_t count = ungrouped_tracklet_ids.size();
  // Adds up list lengths, so an id present in two places counts twice.
  for (const UCTCandidateSpan& span : spans) count += span.tracklet_ids.size();
  return count;
}

std::vector<std::string> ungrouped_observation_ids(const UCTCandidateGroupingReport& report,
                                                   const std::vector<Tracklet>& tracklets) {
  // A set makes each lookup below constant time on average instead of a scan of the id list.
  const std::unordered_set<std::string> ungrouped(report.ungrouped_tracklet_ids.begin(),
                                                  report.ungrouped_tracklet_ids.end());
  std::vector<std::string> ids;
  if (ungrouped.empty()) return ids;
  for (const Tracklet& tracklet : tracklets) {
    if (!ungrouped.contains(tracklet.id)) continue;
    for (const Observation& o : tracklet.observations) ids.push_back(o.id);
  }
  // The sort must come first, since `std::unique` removes only adjacent repeats.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace nv
