#include "estimation/uct/withheld_pairs.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "estimation/uct/pair_blocking.hpp"
#include "estimation/uct/pair_scoring.hpp"

namespace nv {

std::expected<void, Error> complete_withheld_pairs(ScoredPairs& scored, const CandidatePool& pool,
                                                   const GroupingEvidence& evidence,
                                                   const UCTCandidateGroupingConfig& config) {
  const std::optional<BlockingScopeBounds> bounds = blocking_scope_bounds(config.blocking);
  if (!bounds) return {};
  const std::size_t n = evidence.tracklets.size();
  std::vector<std::size_t> parent(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = i;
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

  std::vector<std::pair<std::size_t, std::size_t>> judged;
  judged.reserve(scored.verdicts.size());
  for (const PairVerdict& v : scored.verdicts) judged.emplace_back(v.first, v.second);
  std::sort(judged.begin(), judged.end());

  std::vector<std::pair<std::size_t, std::size_t>> withheld;
  std::vector<BlockingKey> keys;
  for (const auto& [root, members] : components) {
    if (members.size() < 2 || members.size() > MAX_COMPLETED_COMPONENT) continue;
    keys.clear();
    for (std::size_t m : members) keys.push_back(blocking_key_of_tracklet(evidence, m, bounds->two_stage));
    for (std::size_t p = 0; p < members.size(); ++p) {
      for (std::size_t q = p + 1; q < members.size(); ++q) {
        const std::pair<std::size_t, std::size_t> pair{members[p], members[q]};
        if (std::binary_search(judged.begin(), judged.end(), pair)) continue;
        auto eligible = pair_blocking_eligible(*bounds, keys[p], keys[q]);
        if (!eligible) return std::unexpected(eligible.error());
        if (!*eligible) withheld.push_back(pair);
      }
    }
  }
  if (withheld.empty()) return {};
  std::sort(withheld.begin(), withheld.end());
  withheld.erase(std::unique(withheld.begin(), withheld.end()), withheld.end());
  auto fresh = score_pairs(withheld, evidence, config);
  if (!fresh) return std::unexpected(fresh.error());
  const auto count = static_cast<std::uint64_t>(withheld.size());
  scored.cannot_judge_count = scored.cannot_judge_count > count ? scored.cannot_judge_count - count : 0;
  scored.append(std::move(*fresh));
  std::stable_sort(scored.verdicts.begin(), scored.verdicts.end(), [&pool](const PairVerdict& x, const PairVerdict& y) {
    const std::size_t xf = pool.rank[x.first], yf = pool.rank[y.first];
    if (xf != yf) return xf < yf;
    return pool.rank[x.second] < pool.rank[y.second];
  });
  return {};
}

}  // namespace nv
