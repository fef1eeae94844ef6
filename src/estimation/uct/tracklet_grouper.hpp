// Grouping over a maintained tracklet pool, and the incremental grouper built on it. The grouper
// keeps every pooled tracklet's evidence and every pair verdict it has judged, so screening one
// arrival costs one tracklet's evidence and its pairs with the held entries, and dropping
// tracklets only compacts. After any sequence of seeds, screens and drops its spans, ids, scores
// and ungrouped accounting equal one batch grouping of the tracklets it holds, in pool order.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "estimation/tracklets/tracklet.hpp"
#include "estimation/uct/candidate_grouping.hpp"
#include "estimation/uct/grouping_config.hpp"
#include "estimation/uct/grouping_evidence.hpp"
#include "estimation/uct/grouping_report.hpp"
#include "estimation/uct/withheld_pairs.hpp"

namespace nv {

// The pool a grouper maintains: the tracklets in pool order with their index-aligned evidence
// caches, the id occurrences, the judged pairs and the last report.
struct MaintainedPool {
  UCTCandidateGroupingConfig config;
  GroupingEvidence evidence;
  OccurrenceCounts occurrences;
  std::vector<PairVerdict> verdicts;  // in the pair order of `sort_pool_verdicts`
  // The withheld pairs assembly has judged, kept so that a regrouping never scores one twice.
  WithheldJudgements withheld;
  UCTCandidateGroupingReport last_report;
};

struct PoolExclusions {
  std::set<std::size_t> excluded;
  CandidatePool pool;
};

struct PoolRegrouping {
  UCTCandidateGroupingReport report;
  std::vector<std::string> new_span_ids;         // byte order
  std::vector<std::string> superseded_span_ids;  // byte order
};

// True when the position's id is carried by more than one pooled tracklet, else when it has no fit.
bool pool_position_excluded(const MaintainedPool& pool, std::size_t position);
PoolExclusions pool_exclusions(const MaintainedPool& pool);

// The batch pair stage's enumeration order: with `same_sensor_groups`, the first tracklet's
// sensor id byte-wise; then the pool rank of the first tracklet, then of the second. The first
// `sorted_prefix` verdicts are already in that order; the rest are sorted and merged into them.
void sort_pool_verdicts(std::vector<PairVerdict>& verdicts, const GroupingEvidence& evidence,
                        const CandidatePool& candidates, bool same_sensor_groups, std::size_t sorted_prefix = 0);

// Assembles the pool's spans from its cached pairs (pairs with an excluded end skipped), replaces
// the pool's last report and gives the span ids that appeared and disappeared.
std::expected<PoolRegrouping, Error> regroup_pool(MaintainedPool& pool, const PoolExclusions& exclusions,
                                                  std::chrono::steady_clock::time_point start, TimeSpan evidence,
                                                  TimeSpan scoring);

struct UCTScreeningReport {
  UCTCandidateGroupingReport report;
  std::vector<std::string> superseded_span_ids;
  std::vector<std::string> new_span_ids;
  bool accepted = false;

  bool is_noop() const { return superseded_span_ids.empty() && new_span_ids.empty(); }
};

class UCTTrackletGrouper {
 public:
  explicit UCTTrackletGrouper(UCTCandidateGroupingConfig config);

  // Replaces the pool by the batch (a re-seed slides the window; the grouper never ages
  // tracklets on its own).
  std::expected<UCTScreeningReport, Error> seed(std::vector<Tracklet> tracklets);
  // Adds one tracklet and scores it against the held eligible entries; a held id is a
  // redelivery and returns the no-op report.
  std::expected<UCTScreeningReport, Error> screen(Tracklet incoming);
  // Removes every occurrence of the named held ids; unknown ids are ignored, and naming none
  // returns the no-op report.
  std::expected<UCTScreeningReport, Error> drop_tracklets(const std::vector<std::string>& ids);

  bool holds_tracklet_id(const std::string& id) const { return pool_.occurrences.contains(id); }
  // Copies of the members in the span's id order; nothing when any member is not held.
  std::optional<std::vector<Tracklet>> get_span_members(const UCTCandidateSpan& span) const;
  bool is_empty() const { return pool_.evidence.tracklets.empty(); }
  const std::vector<Tracklet>& tracklets() const { return pool_.evidence.tracklets; }
  std::size_t size() const { return pool_.evidence.tracklets.size(); }
  const UCTCandidateGroupingConfig& config() const { return pool_.config; }
  const MaintainedPool& pool() const { return pool_; }

 private:
  UCTScreeningReport noop(std::chrono::steady_clock::time_point start) const;
  std::expected<UCTScreeningReport, Error> report(std::chrono::steady_clock::time_point start, TimeSpan evidence,
                                                  TimeSpan scoring);
  void rebuild_index();

  MaintainedPool pool_;
  std::unordered_map<std::string, std::size_t> index_by_id_;
};

}  // namespace nv
