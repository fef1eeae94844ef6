/*
 * Keeps a pool of tracklets with their evidence and pair verdicts between calls, so that spans are
 * regrouped without scoring the held pairs again. Seeding builds and scores a whole pool,
 * screening appends one tracklet and scores it against the held ones, and dropping compacts and
 * renumbers what is held; all three end by assembling spans and comparing their ids with the last
 * report. Verdicts, withheld judgements, caches and the id index all refer to tracklets by pool
 * position, so a change of positions must reach all of them before the next regrouping. Exclusions
 * and ranks are not stored but derived again for each regrouping.
 */
#include "estimation/uct/tracklet_grouper.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "estimation/uct/pair_blocking.hpp"
#include "estimation/uct/pair_scoring.hpp"
#include "estimation/uct/span_assembly.hpp"
#include "parallel/cancel.hpp"

namespace nv {

namespace {

using Clock = std::chrono::steady_clock;

// Either choice alone is enough: measurement-space scoring restricts pairs to one sensor whatever
// the blocking is.
bool same_sensor_only(const UCTCandidateGroupingConfig& config) {
  return config.pair_scoring.get_if<UCTPairScoring::MeasurementSpace>() != nullptr ||
         config.blocking.get_if<UCTPairBlocking::SameSensor>() != nullptr;
}

// Matters for ordering only: under these scopes the verdicts are not grouped by sensor, even when
// scoring admits same-sensor pairs only.
bool sky_scope(const UCTCandidateGroupingConfig& config) {
  return config.blocking.get_if<UCTPairBlocking::SkyRateTime>() != nullptr ||
         config.blocking.get_if<UCTPairBlocking::SkyRateTimeOrOrbitPole>() != nullptr;
}

// Applies `edit` to every per-tracklet list the evidence holds (tracklets, fits and each
// present cache), so the caches stay index-aligned with the pool.
template <class Edit>
void for_each_cache(GroupingEvidence& e, Edit&& edit) {
  // A per-tracklet list missing here would keep its entries through a roll-back or a drop and then
  // describe the wrong tracklets. The same lists are named in `append_evidence`, and the two must
  // agree.
  edit(e.tracklets);
  edit(e.fits);
  edit(e.motion_summaries);
  if (e.angular_models) edit(*e.angular_models);
  if (e.angles_fits) edit(*e.angles_fits);
  if (e.hypothesis_clouds) edit(*e.hypothesis_clouds);
  if (e.prepared_clouds) edit(*e.prepared_clouds);
  if (e.orbit_plane_caps) edit(*e.orbit_plane_caps);
}

// Appends the one-tracklet evidence `one` to `pool`; both were built under one configuration,
// so they hold the same caches.
void append_evidence(GroupingEvidence& pool, GroupingEvidence&& one) {
  const auto move_back = [](auto& to, auto& from) {
    for (auto& x : from) to.push_back(std::move(x));
  };
  move_back(pool.tracklets, one.tracklets);
  move_back(pool.fits, one.fits);
  move_back(pool.motion_summaries, one.motion_summaries);
  // An optional cache grows only when both sides hold it, so a cache absent from the pool would
  // silently discard the arrival's entry. The constructor therefore creates the configured caches
  // before the first tracklet comes.
  if (pool.angular_models && one.angular_models) move_back(*pool.angular_models, *one.angular_models);
  if (pool.angles_fits && one.angles_fits) move_back(*pool.angles_fits, *one.angles_fits);
  if (pool.hypothesis_clouds && one.hypothesis_clouds) move_back(*pool.hypothesis_clouds, *one.hypothesis_clouds);
  if (pool.prepared_clouds && one.prepared_clouds) move_back(*pool.prepared_clouds, *one.prepared_clouds);
  if (pool.orbit_plane_caps && one.orbit_plane_caps) move_back(*pool.orbit_plane_caps, *one.orbit_plane_caps);
}

// Unordered pairs among m tracklets, for example m = 5 gives 20 / 2 = 10. The early return also
// keeps m - 1 from wrapping at zero and from being a zero divisor at one.
std::uint64_t pair_total(std::uint64_t m) {
  if (m < 2) return 0;
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // m(m−1) saturates before halving.
  const std::uint64_t product = m > most / (m - 1) ? most : m * (m - 1);
  return product / 2;
}

// The ids in `from` that `in` lacks. Both sets iterate in byte order, which `set_difference`
// requires and which the result inherits; {a, b, c} against {b} gives a, c.
std::vector<std::string> missing_from(const std::set<std::string>& from, const std::set<std::string>& in) {
  std::vector<std::string> out;
  std::set_difference(from.begin(), from.end(), in.begin(), in.end(), std::back_inserter(out));
  return out;
}

}  // namespace

// A repeated id excludes every position carrying it, not just the later copies, because the count
// is looked up by id.
bool pool_position_excluded(const MaintainedPool& pool, std::size_t position) {
  const auto count = pool.occurrences.find(pool.evidence.tracklets[position].id);
  if (count != pool.occurrences.end() && count->second > 1) return true;
  // The size test comes first so that a position beyond the fits counts as having no fit instead
  // of being read out of range.
  return position >= pool.evidence.fits.size() || !pool.evidence.fits[position];
}

PoolExclusions pool_exclusions(const MaintainedPool& pool) {
  PoolExclusions out;
  for (std::size_t i = 0; i < pool.evidence.tracklets.size(); ++i)
    if (pool_position_excluded(pool, i)) out.excluded.insert(out.excluded.end(), i);
  // Ranks come from this candidate pool, so they hold only for the pool contents and exclusions of
  // this moment.
  out.pool = candidate_pool(pool.evidence, out.excluded);
  return out;
}

void sort_pool_verdicts(std::vector<PairVerdict>& verdicts, const GroupingEvidence& evidence,
                        const CandidatePool& candidates, bool same_sensor_groups, std::size_t sorted_prefix) {
  const auto before = [&](const PairVerdict& x, const PairVerdict& y) {
    if (same_sensor_groups) {
      const int sensor = evidence.tracklets[x.first].sensor_id.compare(evidence.tracklets[y.first].sensor_id);
      if (sensor != 0) return sensor < 0;
    }
    // Positions are compared through their rank, not directly. With ranks written as pairs, (2, 5)
    // comes before (2, 7), and both come before (3, 0).
    const std::size_t xf = candidates.rank[x.first], yf = candidates.rank[y.first];
    if (xf != yf) return xf < yf;
    return candidates.rank[x.second] < candidates.rank[y.second];
  };
  // The prefix is capped at the list size. With a prefix of zero the whole list is sorted and the
  // merge has nothing to do; with 100 held and 3 new verdicts, only the 3 are sorted and then
  // merged in.
  const auto middle = verdicts.begin() + static_cast<std::ptrdiff_t>(std::min(sorted_prefix, verdicts.size()));
  std::stable_sort(middle, verdicts.end(), before);
  std::inplace_merge(verdicts.begin(), middle, verdicts.end(), before);
}

std::expected<PoolRegrouping, Error> regroup_pool(MaintainedPool& pool, const PoolExclusions& exclusions,
                                                  std::chrono::steady_clock::time_point start, TimeSpan evidence,
                                                  TimeSpan scoring) {
  ScoredPairs scored;
  scored.verdicts.reserve(pool.verdicts.size());
  for (const PairVerdict& v : pool.verdicts) {
    // The verdicts are filtered into a copy, so the pool keeps its own list unchanged for the next
    // regrouping.
    if (exclusions.excluded.contains(v.first) || exclusions.excluded.contains(v.second)) continue;
    scored.verdicts.push_back(v);
    ++(v.kind == PairVerdictKind::Compatible ? scored.compatible_count : scored.incompatible_count);
  }
  const std::uint64_t judged = scored.compatible_count + scored.incompatible_count;
  const std::uint64_t total = pair_total(pool.evidence.tracklets.size() - exclusions.excluded.size());
  // Pairs without a verdict are counted by subtraction, including those that blocking skipped.
  // With 5 tracklets and 1 excluded there are 6 pairs; 4 judged leave 2. The comparison keeps the
  // unsigned difference from wrapping.
  scored.cannot_judge_count = total > judged ? total - judged : 0;

  SpanAssemblyTiming timing;
  timing.grouping_start = start;
  timing.evidence = evidence;
  timing.scoring = scoring;
  // The pool's withheld judgements go along so that assembly can reuse those made in earlier
  // regroupings.
  auto report = assemble_with_evidence(pool.evidence, std::move(scored), exclusions.excluded, exclusions.pool,
                                       pool.config, timing, pool.withheld);
  if (!report) return std::unexpected(std::move(report.error()));

  // The ids of the last report must be collected before it is replaced below, or both differences
  // would come out empty. A span id present in both reports appears in neither list.
  std::set<std::string> before, after;
  for (const UCTCandidateSpan& s : pool.last_report.spans) before.insert(s.id);
  for (const UCTCandidateSpan& s : report->spans) after.insert(s.id);
  PoolRegrouping out;
  out.new_span_ids = missing_from(after, before);
  out.superseded_span_ids = missing_from(before, after);
  // Copied first and moved afterwards, since the pool and the caller each need the report.
  pool.last_report = *report;
  out.report = std::move(*report);
  return out;
}

UCTTrackletGrouper::UCTTrackletGrouper(UCTCandidateGroupingConfig config) {
  pool_.config = std::move(config);
  // The caches a configuration uses are present (and empty) from the start.
  auto empty = build_grouping_evidence({}, pool_.config, {}, std::nullopt, true);
  if (empty) pool_.evidence = std::move(empty->evidence);
}

// Repeats the last report with its stage figures cleared and the duration of this call. `accepted`
// stays false and both id lists stay empty.
UCTScreeningReport UCTTrackletGrouper::noop(Clock::time_point start) const {
  UCTScreeningReport out;
  out.report = pool_.last_report;
  out.report.stages = {};
  out.report.duration = elapsed_span(start, Clock::now());
  return out;
}

std::expected<UCTScreeningReport, Error> UCTTrackletGrouper::report(Clock::time_point start, TimeSpan evidence,
                                                                    TimeSpan scoring) {
  const PoolExclusions exclusions = pool_exclusions(pool_);
  auto regrouped = regroup_pool(pool_, exclusions, start, evidence, scoring);
  if (!regrouped) return std::unexpected(std::move(regrouped.error()));
  return UCTScreeningReport{std::move(regrouped->report), std::move(regrouped->superseded_span_ids),
                            std::move(regrouped->new_span_ids), true};
}

// When an id occurs more than once, the last position wins.
void UCTTrackletGrouper::rebuild_index() {
  index_by_id_.clear();
  const auto& ts = pool_.evidence.tracklets;
  for (std::size_t i = 0; i < ts.size(); ++i) index_by_id_[ts[i].id] = i;
}

std::expected<UCTScreeningReport, Error> UCTTrackletGrouper::seed(std::vector<Tracklet> tracklets) {
  const auto start = Clock::now();
  // Counted before the tracklets are moved into the evidence stage.
  OccurrenceCounts occurrences = occurrence_counts(tracklets);
  // The pool in hand stays alive until the new one is complete, so both count against the budget.
  const HeldEvidence pooled{pool_.evidence.tracklets.size(), held_cloud_bytes(pool_.evidence)};
  auto stage = build_grouping_evidence(std::move(tracklets), pool_.config, occurrences, std::nullopt, true, pooled);
  if (!stage) return std::unexpected(std::move(stage.error()));
  const auto evidence_end = Clock::now();
  const CandidatePool candidates = candidate_pool(stage->evidence, stage->ungrouped);
  auto scored = generate_and_score_pairs(candidates, stage->evidence, pool_.config);
  if (!scored) return std::unexpected(std::move(scored.error()));
  const auto scoring_end = Clock::now();

  // Nothing of the previous pool is touched until the new one is complete.
  pool_.evidence = std::move(stage->evidence);
  pool_.occurrences = std::move(occurrences);
  pool_.verdicts = std::move(scored->verdicts);
  // These judgements are keyed by positions in the previous pool, which now mean other tracklets.
  pool_.withheld.clear();
  // The ranks were computed before the evidence was moved into the pool, but moving keeps the
  // positions, so they still apply.
  sort_pool_verdicts(pool_.verdicts, pool_.evidence, candidates,
                     same_sensor_only(pool_.config) && !sky_scope(pool_.config));
  rebuild_index();
  return report(start, elapsed_span(start, evidence_end), elapsed_span(evidence_end, scoring_end));
}

std::expected<UCTScreeningReport, Error> UCTTrackletGrouper::screen(Tracklet incoming) {
  const auto start = Clock::now();
  if (holds_tracklet_id(incoming.id)) return noop(start);
  // The id is copied because `incoming` is moved from next, while the id is still needed for the
  // counts, the roll-back and the index.
  const std::string id = incoming.id;
  std::vector<Tracklet> one;
  one.push_back(std::move(incoming));
  const HeldEvidence pooled{pool_.evidence.tracklets.size(), held_cloud_bytes(pool_.evidence)};
  auto stage = build_grouping_evidence(std::move(one), pool_.config, {{id, 1}}, std::nullopt, true, pooled);
  if (!stage) return std::unexpected(std::move(stage.error()));

  // The arrival takes position h, the old pool size, so the held positions and the verdicts that
  // name them stay valid.
  const std::size_t h = pool_.evidence.tracklets.size();
  append_evidence(pool_.evidence, std::move(stage->evidence));
  // Must be set before the exclusion test below, which reads the count.
  pool_.occurrences[id] = 1;
  // Undone when scoring fails, so a failed call leaves the pool as it was.
  const auto roll_back = [&] {
    // Cutting each list back to h entries removes just the arrival. Verdicts and index need no
    // undoing, since they change only after the scoring loop.
    for_each_cache(pool_.evidence, [h](auto& list) {
      if (list.size() > h) list.resize(h);
    });
    pool_.occurrences.erase(id);
  };
  const auto evidence_end = Clock::now();

  std::vector<PairVerdict> added;
  // An arrival without a fit skips scoring but stays in the pool, and the regrouping below still
  // runs with it excluded.
  if (!pool_position_excluded(pool_, h)) {
    const GroupingEvidence& ev = pool_.evidence;
    const auto bounds = blocking_scope_bounds(pool_.config.blocking);
    const bool same_sensor = same_sensor_only(pool_.config);
    std::optional<BlockingKey> key_h;
    // The arrival's key is the same for every pair, so it is built once; the keys of the held
    // entries are built inside the loop.
    if (bounds) key_h = blocking_key_of_tracklet(ev, h, bounds->two_stage);
    ScoredPairs scored;
    CloudFlightCache cache;
    for (std::size_t i = 0; i < h; ++i) {
      if (parallel::stop_requested()) {
        roll_back();
        return std::unexpected(Error::failure("interrupted"));
      }
      if (pool_position_excluded(pool_, i)) continue;
      if (same_sensor && ev.tracklets[i].sensor_id != ev.tracklets[h].sensor_id) continue;
      // The pair stage orders every pair by fit epoch (earlier first).
      const bool earlier = compare_tracklets_by_fit_epoch(ev, i, h);
      // If held entry 3 has the earlier epoch and h is 7, the pair is (3, 7); otherwise it is (7,
      // 3). The blocking keys below are passed in the same order.
      const std::size_t first = earlier ? i : h, second = earlier ? h : i;
      if (bounds) {
        const BlockingKey key_i = blocking_key_of_tracklet(ev, i, bounds->two_stage);
        auto eligible =
            earlier ? pair_blocking_eligible(*bounds, key_i, *key_h) : pair_blocking_eligible(*bounds, *key_h, key_i);
        if (!eligible) {
          roll_back();
          return std::unexpected(std::move(eligible.error()));
        }
        // A blocked pair gets no verdict and is later counted among those that could not be
        // judged.
        if (!*eligible) continue;
      }
      auto judgement = score_pair(first, second, ev, pool_.config, &cache);
      if (!judgement) {
        roll_back();
        return std::unexpected(std::move(judgement.error()));
      }
      scored.record(*judgement, first, second);
    }
    // Only the verdicts are taken; the counts are made afresh over the whole pool in
    // `regroup_pool`.
    added = std::move(scored.verdicts);
  }
  const auto scoring_end = Clock::now();

  // Computed after the append, so that the ranks cover position h, which the new verdicts refer
  // to.
  const PoolExclusions exclusions = pool_exclusions(pool_);
  const bool groups = same_sensor_only(pool_.config) && !sky_scope(pool_.config);
  const std::size_t held = pool_.verdicts.size();
  pool_.verdicts.insert(pool_.verdicts.end(), added.begin(), added.end());
  // Inserting one entry into the pool order does not reorder the others: the held list stays
  // sorted and the new pairs merge into it.
  sort_pool_verdicts(pool_.verdicts, pool_.evidence, exclusions.pool, groups, held);
  index_by_id_[id] = h;

  auto regrouped = regroup_pool(pool_, exclusions, start, elapsed_span(start, evidence_end),
                                elapsed_span(evidence_end, scoring_end));
  if (!regrouped) return std::unexpected(std::move(regrouped.error()));
  return UCTScreeningReport{std::move(regrouped->report), std::move(regrouped->superseded_span_ids),
                            std::move(regrouped->new_span_ids), true};
}

std::expected<UCTScreeningReport, Error> UCTTrackletGrouper::drop_tracklets(const std::vector<std::string>& ids) {
  const auto start = Clock::now();
  std::unordered_set<std::string> named;
  // Keeping only held ids, once each, makes unknown and repeated names harmless.
  for (const std::string& id : ids)
    if (pool_.occurrences.contains(id)) named.insert(id);
  if (named.empty()) return noop(start);

  const std::size_t n = pool_.evidence.tracklets.size();
  constexpr std::size_t GONE = std::numeric_limits<std::size_t>::max();
  // Maps old positions to new ones. With 5 tracklets, dropping positions 1 and 3 gives 0, GONE, 1,
  // GONE, 2.
  std::vector<std::size_t> renumbered(n, GONE);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (!named.contains(pool_.evidence.tracklets[i].id)) renumbered[i] = kept++;
  // Compacts in place: `to` never passes `from`, so no entry is overwritten before it has been
  // read, and the test before the move avoids moving an entry onto itself.
  for_each_cache(pool_.evidence, [&](auto& list) {
    std::size_t to = 0;
    for (std::size_t from = 0; from < list.size(); ++from) {
      if (from < n && renumbered[from] == GONE) continue;
      if (to != from) list[to] = std::move(list[from]);
      ++to;
    }
    list.resize(to);
  });
  // Must run before the renumbering below, because the test looks up old positions. In the example
  // above, pair (2, 4) survives and becomes (1, 2), while (1, 2) is erased.
  std::erase_if(pool_.verdicts,
                [&](const PairVerdict& v) { return renumbered[v.first] == GONE || renumbered[v.second] == GONE; });
  for (PairVerdict& v : pool_.verdicts) {
    v.first = renumbered[v.first];
    v.second = renumbered[v.second];
  }
  // Dropping entries keeps the order of the others, so each kept judgement keeps its pair order.
  WithheldJudgements still_judged;
  for (const auto& [pair, judgement] : pool_.withheld) {
    if (renumbered[pair.first] != GONE && renumbered[pair.second] != GONE) {
      // Renumbering preserves order, so the keys arrive ascending and the end is the right hint.
      still_judged.emplace_hint(still_judged.end(), std::pair{renumbered[pair.first], renumbered[pair.second]},
                                judgement);
    }
  }
  pool_.withheld = std::move(still_judged);
  // The whole count goes at once, since every copy of a named id was removed above.
  for (const std::string& id : named) pool_.occurrences.erase(id);
  rebuild_index();
  const auto evidence_end = Clock::now();
  // No pair is scored here, so the scoring time is zero.
  return report(start, elapsed_span(start, evidence_end), TimeSpan{});
}

std::optional<std::vector<Tracklet>> UCTTrackletGrouper::get_span_members(const UCTCandidateSpan& span) const {
  std::vector<Tracklet> members;
  members.reserve(span.tracklet_ids.size());
  for (const std::string& id : span.tracklet_ids) {
    const auto found = index_by_id_.find(id);
    // A span from an earlier report may name a tracklet dropped since; one such id gives up the
    // whole list instead of returning a partial one.
    if (found == index_by_id_.end()) return std::nullopt;
    members.push_back(pool_.evidence.tracklets[found->second]);
  }
  return members;
}

}  // namespace nv
