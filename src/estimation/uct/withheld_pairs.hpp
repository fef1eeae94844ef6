// Withheld-pair completion: a sky blocking scope never scores the pairs it deems unreachable,
// yet a chain of compatible verdicts can still bring two such tracklets into one span, where a
// contradiction between them would go unseen. This scores the withheld pairs inside each group
// that compatible verdicts connect, so contradiction-aware assemblies see them.
#pragma once

#include <cstddef>
#include <expected>

#include "core/error.hpp"
#include "estimation/uct/grouping_config.hpp"
#include "estimation/uct/grouping_evidence.hpp"

namespace nv {

// Groups above this size are left as they are: it bounds the pair tests per group to 130 816.
inline constexpr std::size_t MAX_COMPLETED_COMPONENT = 512;

// Adds the new verdicts, moves the withheld pairs from the cannot-judge count to their real
// verdicts and re-sorts every listed verdict by pool rank; nothing changes without a sky scope
// or without a withheld pair. Fails only as scoring or an epoch subtraction does.
std::expected<void, Error> complete_withheld_pairs(ScoredPairs& scored, const CandidatePool& pool,
                                                   const GroupingEvidence& evidence,
                                                   const UCTCandidateGroupingConfig& config);

}  // namespace nv
