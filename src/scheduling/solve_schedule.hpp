// The fixed pipeline of one solve: expansion, greedy, local search, the chosen optimizer,
// backfill, the collateral step and the per-request account.
#pragma once

#include <expected>

#include "core/error.hpp"
#include "scheduling/solve_records.hpp"

namespace nv {

inline constexpr std::uint64_t BACKFILL_LOOK_LIMIT = 100'000;

// Fails only on a broken pipeline invariant (a failure) or when stopped ("interrupted").
std::expected<SolveOutput, Error> solve_schedule(const SolveInput& input);

// The backfill post-pass over the final committed looks: appends looks of provenance Backfill
// and returns the merged list (demand before backfill at an equal sensor and start).
std::expected<std::vector<ScheduledSensorTask>, Error> backfill_schedule(const SolveInput& input,
                                                                         std::vector<ScheduledSensorTask> looks);

}  // namespace nv
