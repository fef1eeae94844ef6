// Joint-fit merge verification: a merge of two groups of tracklets is accepted only when a joint
// orbit fit over all their observations, seeded from the anchors' closest hypothesis pairs,
// converges inside the chi-squared gate. It fails closed, and the outcome tells a contradiction
// (a converged fit outside the gate) from a merge that could not be judged.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "core/error.hpp"
#include "estimation/uct/grouping_evidence.hpp"
#include "estimation/uct/grouping_report.hpp"

namespace nv {

// Seeds are fitted in chunks of the pool's thread count and scanned in seed order, so the
// outcome does not depend on the thread count. Fails on a stop request and on an epoch
// conversion the seeding cannot make.
std::expected<VerificationOutcome, Error> verify_merge_by_joint_fit(const GroupingEvidence& evidence,
                                                                    std::span<const std::size_t> a_members,
                                                                    std::span<const std::size_t> b_members,
                                                                    std::size_t anchor_a, std::size_t anchor_b,
                                                                    double gate_chi2, std::uint64_t max_pairs);

}  // namespace nv
