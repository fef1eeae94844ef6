/*
 * Finds tracklet pairs that a sky blocking scope kept from the scorer, scores them and folds the
 * results into the existing verdicts. Two routes feed one scoring helper: the up-front pass groups
 * tracklets linked by compatible verdicts and takes the unjudged pairs of each small group, while
 * the on-demand judge takes pairs from its caller. The helper keeps the pairs the scope rules
 * ineligible, reuses judgements held in the optional memo and scores the rest in one batch. Both
 * routes put a pair in pool order first, because the memo and the lookups treat (a, b) and (b, a)
 * as different pairs.
 */
#include "estimation/uct/withheld_pairs.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "estimation/uct/pair_scoring.hpp"

namespace nv {

namespace {

using IndexPair = std::pair<std::size_t, std::size_t>;

// Scores the pairs of `candidates` (each in pool order) that the scope did not offer, in
// ascending (first, second) order without repeats.
template <class KeyOf>
std::expected<WithheldVerdicts, Error> score_withheld(std::vector<IndexPair> candidates,
                                                      const BlockingScopeBounds& bounds, KeyOf&& key_of,
                                                      const GroupingEvidence& evidence,
                                                      const UCTCandidateGroupingConfig& config,
                                                      WithheldJudgements* memo) {
  std::vector<IndexPair> withheld;
  for (const auto& [a, b] : candidates) {
    auto eligible = pair_blocking_eligible(bounds, key_of(a), key_of(b));
    if (!eligible) return std::unexpected(eligible.error());
    // A pair the scope did offer is dropped here, so one that lacks a listed verdict because the
    // scorer abstained is not scored or counted twice.
    if (!*eligible) withheld.emplace_back(a, b);
  }
  WithheldVerdicts out;
  if (withheld.empty()) return out;
  // Sorting makes repeats adjacent for unique and gives the order in which the batch results are
  // matched below.
  std::sort(withheld.begin(), withheld.end());
  withheld.erase(std::unique(withheld.begin(), withheld.end()), withheld.end());
  WithheldJudgements local;
  WithheldJudgements& known = memo != nullptr ? *memo : local;
  std::vector<IndexPair> unknown;
  for (const IndexPair& pair : withheld)
    if (!known.contains(pair)) unknown.push_back(pair);
  if (!unknown.empty()) {
    auto fresh = score_pairs(unknown, evidence, config);
    if (!fresh) return std::unexpected(fresh.error());
    // The batch scorer lists every verdict but an abstention, in pair order.
    auto listed = fresh->verdicts.begin();
    // Both lists are walked in step, and a pair missing from the results is an abstention. With
    // unknown (1,4), (2,5), (3,7) and listed (1,4), (3,7), the pair (2,5) keeps CannotJudge while
    // `listed` waits at (3,7).
    for (const IndexPair& pair : unknown) {
      PairJudgement judgement{PairVerdictKind::CannotJudge, std::numeric_limits<double>::quiet_NaN()};
      if (listed != fresh->verdicts.end() && listed->first == pair.first && listed->second == pair.second) {
        judgement = {listed->kind, listed->score};
        ++listed;
      }
      known.emplace(pair, judgement);
    }
  }
  // Recording from `known` rather than the fresh batch also brings in pairs the memo already held.
  for (const IndexPair& pair : withheld) out.scored.record(known.at(pair), pair.first, pair.second);
  out.withheld = static_cast<std::uint64_t>(withheld.size());
  return out;
}

}  // namespace

void move_to_verdicts(ScoredPairs& scored, WithheldVerdicts&& fresh) {
  // Unsigned counts would wrap, so the subtraction stops at zero. It precedes the append, which
  // adds the new abstentions: 10 unjudged with 4 withheld, 1 of them abstaining, gives 6 and then
  // 7.
  scored.cannot_judge_count =
      scored.cannot_judge_count > fresh.withheld ? scored.cannot_judge_count - fresh.withheld : 0;
  scored.append(std::move(fresh.scored));
}

std::expected<void, Error> complete_withheld_pairs(ScoredPairs& scored, const CandidatePool& pool,
                                                   const GroupingEvidence& evidence,
                                                   const UCTCandidateGroupingConfig& config, WithheldJudgements* memo) {
  const std::optional<BlockingScopeBounds> bounds = blocking_scope_bounds(config.blocking);
  if (!bounds) return {};
  const std::size_t n = evidence.tracklets.size();
  std::vector<std::size_t> parent(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = i;
  // The second loop points every node on the path straight at the root, which keeps later lookups
  // short: with 5 -> 3 -> 1, looking up 5 leaves both 5 and 3 under 1.
  const auto find_root = [&parent](std::size_t i) {
    std::size_t root = i;
    while (parent[root] != root) root = parent[root];
    while (parent[i] != root) i = std::exchange(parent[i], root);
    return root;
  };
  for (const PairVerdict& v : scored.verdicts) {
    if (v.kind != PairVerdictKind::Compatible) continue;
    const std::size_t ra = find_root(v.first), rb = find_root(v.second);
    if (ra != rb) parent[ra] = rb;
  }
  std::map<std::size_t, std::vector<std::size_t>> components;
  for (std::size_t member : pool.members) components[find_root(member)].push_back(member);

  std::vector<IndexPair> judged;
  judged.reserve(scored.verdicts.size());
  for (const PairVerdict& v : scored.verdicts) judged.emplace_back(v.first, v.second);
  // The binary search below needs index order, which a list sorted by pool rank need not have.
  std::sort(judged.begin(), judged.end());

  std::vector<IndexPair> candidates;
  std::vector<std::optional<BlockingKey>> keys(n);
  for (const auto& [root, members] : components) {
    // Keys are filled only for groups that pass this test, and candidates come only from those
    // groups, so the key lookup never dereferences an empty entry.
    if (members.size() < 2 || members.size() > MAX_COMPLETED_COMPONENT) continue;
    for (std::size_t m : members) keys[m] = blocking_key_of_tracklet(evidence, m, bounds->two_stage);
    for (std::size_t p = 0; p < members.size(); ++p) {
      for (std::size_t q = p + 1; q < members.size(); ++q) {
        const IndexPair pair{members[p], members[q]};
        if (!std::binary_search(judged.begin(), judged.end(), pair)) candidates.push_back(pair);
      }
    }
  }
  auto fresh = score_withheld(
      std::move(candidates), *bounds, [&keys](std::size_t i) -> const BlockingKey& { return *keys[i]; }, evidence,
      config, memo);
  if (!fresh) return std::unexpected(fresh.error());
  if (fresh->withheld == 0) return {};
  move_to_verdicts(scored, std::move(*fresh));
  // The new verdicts were appended at the end, so the whole list is put back in rank order.
  std::stable_sort(scored.verdicts.begin(), scored.verdicts.end(), [&pool](const PairVerdict& x, const PairVerdict& y) {
    const std::size_t xf = pool.rank[x.first], yf = pool.rank[y.first];
    if (xf != yf) return xf < yf;
    return pool.rank[x.second] < pool.rank[y.second];
  });
  return {};
}

WithheldPairJudge::WithheldPairJudge(const CandidatePool& pool, const GroupingEvidence& evidence,
                                     const UCTCandidateGroupingConfig& config, BlockingScopeBounds bounds,
                                     WithheldJudgements* memo)
    : pool_(&pool),
      memo_(memo),
      evidence_(&evidence),
      config_(&config),
      bounds_(bounds),
      keys_(evidence.tracklets.size()) {
  for (std::size_t m : pool.members) keys_[m] = blocking_key_of_tracklet(evidence, m, bounds.two_stage);
}

std::optional<WithheldPairJudge> WithheldPairJudge::for_scope(const CandidatePool& pool,
                                                              const GroupingEvidence& evidence,
                                                              const UCTCandidateGroupingConfig& config,
                                                              WithheldJudgements* memo) {
  const std::optional<BlockingScopeBounds> bounds = blocking_scope_bounds(config.blocking);
  if (!bounds) return std::nullopt;
  return WithheldPairJudge(pool, evidence, config, *bounds, memo);
}

std::expected<WithheldVerdicts, Error> WithheldPairJudge::judge(std::span<const IndexPair> pairs) const {
  std::vector<IndexPair> candidates;
  candidates.reserve(pairs.size());
  for (const auto& [a, b] : pairs) {
    // A tracklet outside the pool has no key; the call then fails before anything is scored or
    // added to the memo.
    if (!keys_[a] || !keys_[b]) return std::unexpected(Error::failure("withheld pairs join pool members"));
    // If tracklet 7 ranks before tracklet 3, both {3, 7} and {7, 3} become {7, 3} and share one
    // memo entry.
    candidates.push_back(pool_->rank[a] < pool_->rank[b] ? IndexPair{a, b} : IndexPair{b, a});
  }
  return score_withheld(
      std::move(candidates), bounds_, [this](std::size_t i) -> const BlockingKey& { return *keys_[i]; }, *evidence_,
      *config_, memo_);
}

}  // namespace nv
