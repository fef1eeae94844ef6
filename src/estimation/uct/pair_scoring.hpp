// Pair scoring of candidate grouping: whether two fitted tracklets can be arcs of one object,
// under the strategy of the grouping configuration, after a same-sensor overlap gate that every
// strategy shares; and the scoring of pair lists and of the pairs inside groups, on the calling
// thread for short lists and in contiguous chunks on the pool for long ones, with the same
// verdicts and counters either way.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "estimation/uct/grouping_config.hpp"
#include "estimation/uct/cloud_correlation.hpp"
#include "estimation/uct/grouping_evidence.hpp"

namespace nv {

// The gravitational parameter of the hypothesis generator and of every orbit-based scorer.
inline constexpr double GROUPING_MU = 398600.4415;
inline constexpr double SIDEREAL_DAY = 86164.0905;  // s
// Upper edges of the apparent-rate bands 0 to 3 (40, 400, 4000 and 8000 arcsec/s); band 4 lies
// above the last.
inline constexpr double RATE_BAND_EDGES[4] = {0.00019392547244381436, 0.0019392547244381437, 0.019392547244381435,
                                              0.03878509448876287};

// The band of an apparent rate; 4 above the last edge and for a NaN.
int rate_band(double rate);

// Pairs scored on the calling thread below this count.
std::size_t pool_threshold(const UCTPairScoring& scoring);

std::expected<PairJudgement, Error> score_measurement_space(const GroupingEvidence& evidence, std::size_t a,
                                                            std::size_t b,
                                                            const UCTPairScoring::MeasurementSpace& gates);
PairJudgement score_element_range_overlap(const HypothesisCloud* a, const HypothesisCloud* b,
                                          const UCTPairScoring::ElementRangeOverlap& tolerances);
std::expected<PairJudgement, Error> score_boundary_value_iod(const HypothesisCloud* a, const HypothesisCloud* b,
                                                             std::uint64_t max_pairs, double max_velocity_residual);

// `cache`, when given, keeps the last cloud flown for the orbit-hypothesis strategies (one per thread).
std::expected<PairJudgement, Error> score_pair(std::size_t first, std::size_t second, const GroupingEvidence& evidence,
                                               const UCTCandidateGroupingConfig& config,
                                               CloudFlightCache* cache = nullptr);

// `work`, when given, receives the work of the pairs in the units of the pair scoring's budget
// (CloudFlightCache::work): the same at any thread count.
std::expected<ScoredPairs, Error> score_pairs(std::span<const std::pair<std::size_t, std::size_t>> pairs,
                                              const GroupingEvidence& evidence,
                                              const UCTCandidateGroupingConfig& config, std::uint64_t* work = nullptr);

// Every pair (a before b) inside each group, in group order; only the first `limit` of them when
// a limit is given.
std::expected<ScoredPairs, Error> score_pair_groups(std::span<const std::vector<std::size_t>> groups,
                                                    const GroupingEvidence& evidence,
                                                    const UCTCandidateGroupingConfig& config,
                                                    std::optional<std::uint64_t> limit = std::nullopt);

}  // namespace nv
