// Withheld-pair completion: a sky blocking scope never scores the pairs it deems unreachable,
// yet a chain of compatible verdicts can still bring two such tracklets into one span, where a
// contradiction between them would go unseen. The withheld pairs inside each small group that
// compatible verdicts connect are scored up front; in a larger group, scoring every pair would
// cost the square of its size, so contradiction-aware assemblies judge the withheld pairs
// between two components when a merge would join them (`WithheldPairJudge`). Either way every
// pair inside a span they form has been judged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "estimation/uct/grouping_config.hpp"
#include "estimation/uct/grouping_evidence.hpp"
#include "estimation/uct/pair_blocking.hpp"

namespace nv {

// Groups above this size are left to judgement on demand: it bounds the pair tests of the
// up-front completion to 2016 per group.
inline constexpr std::size_t MAX_COMPLETED_COMPONENT = 128;

// The judgements of withheld pairs scored so far, abstentions included, by (first, second)
// tracklet index in pool order: a pair's verdict depends on its two tracklets alone, so a pass,
// or a maintained pool across its passes, scores each pair once.
using WithheldJudgements = std::map<std::pair<std::size_t, std::size_t>, PairJudgement>;

// Adds the new verdicts, moves the withheld pairs from the cannot-judge count to their real
// verdicts and re-sorts every listed verdict by pool rank; nothing changes without a sky scope
// or without a withheld pair. Pairs `memo` holds are taken from it; the others are scored and
// added to it. Fails only as scoring or an epoch subtraction does.
std::expected<void, Error> complete_withheld_pairs(ScoredPairs& scored, const CandidatePool& pool,
                                                   const GroupingEvidence& evidence,
                                                   const UCTCandidateGroupingConfig& config,
                                                   WithheldJudgements* memo = nullptr);

// The verdicts of the withheld pairs among some pool pairs, and how many pairs were withheld
// (each leaves the cannot-judge count and is counted again by its verdict).
struct WithheldVerdicts {
  ScoredPairs scored;
  std::uint64_t withheld = 0;
};

// Moves `fresh` into `scored`: its withheld pairs leave the cannot-judge count, its verdicts and
// counts join.
void move_to_verdicts(ScoredPairs& scored, WithheldVerdicts&& fresh);

// Judges withheld pool pairs on demand under a sky scope. Each pair is put in pool order (the
// earlier tracklet first, as the pair stage records it) and scored only when the scope did not
// offer it; an offered pair was seen by the scorer already.
class WithheldPairJudge {
 public:
  // Nothing without a sky scope. `memo` as for `complete_withheld_pairs`.
  static std::optional<WithheldPairJudge> for_scope(const CandidatePool& pool, const GroupingEvidence& evidence,
                                                    const UCTCandidateGroupingConfig& config,
                                                    WithheldJudgements* memo = nullptr);
  // `pairs` are unordered pairs of pool members that hold no verdict yet.
  std::expected<WithheldVerdicts, Error> judge(std::span<const std::pair<std::size_t, std::size_t>> pairs) const;

 private:
  WithheldPairJudge(const CandidatePool& pool, const GroupingEvidence& evidence,
                    const UCTCandidateGroupingConfig& config, BlockingScopeBounds bounds, WithheldJudgements* memo);
  const CandidatePool* pool_;
  WithheldJudgements* memo_;
  const GroupingEvidence* evidence_;
  const UCTCandidateGroupingConfig* config_;
  BlockingScopeBounds bounds_;
  std::vector<std::optional<BlockingKey>> keys_;  // by tracklet index, pool members only
};

}  // namespace nv
