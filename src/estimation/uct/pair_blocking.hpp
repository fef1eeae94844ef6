// Pair blocking of candidate grouping: which pool pairs are offered to the scorer at all. The
// sky scopes keep a pair only when its sky separation, apparent-rate band and epoch separation
// are jointly reachable (or, for the two-stage scope, when the orbit-plane caps are within a
// nodal-drift allowance); a spatial and temporal hash index proposes candidates that always
// include every pair the exact test admits, so the offered pairs are exactly the eligible ones.
// A pair not offered is counted as cannot-judge, never rejected.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "core/error.hpp"
#include "estimation/uct/grouping_config.hpp"
#include "estimation/uct/grouping_evidence.hpp"

namespace nv {

struct BlockingScopeBounds {
  bool two_stage = false;
  double max_gap = 0.0;                // s
  double cross_night_tolerance = 0.0;  // s; 0 disables folding by whole sidereal days
  double reach_factor = 1.0;
  double angular_slack = 0.0;    // rad
  double min_range = 1.0;        // km
  double long_gap = 0.0;         // s
  double pole_slack = 0.0;       // rad
  double pole_drift_rate = 0.0;  // rad/s
};

// The bounds of a sky scope; nothing for None and SameSensor.
std::optional<BlockingScopeBounds> blocking_scope_bounds(const UCTPairBlocking& scope);

struct BlockingKey {
  std::optional<OrbitPlaneCap> pole_cap;
  ModifiedJulianDate epoch;
  double right_ascension = 0.0;  // [0, 2π)
  double declination = 0.0;      // [−π/2, π/2]
  Eigen::Vector3d observer_position = Eigen::Vector3d::Zero();
  int rate_band = 4;
  bool angles_usable = false;
};

// The key of one fitted tracklet; its pole cap only when `with_pole_cap` and the evidence holds one.
BlockingKey blocking_key_of_tracklet(const GroupingEvidence& evidence, std::size_t index, bool with_pole_cap);

// Whether a pair may be offered. Fails only on an epoch subtraction across systems.
std::expected<bool, Error> pair_blocking_eligible(const BlockingScopeBounds& bounds, const BlockingKey& a,
                                                  const BlockingKey& b);

// The eligible pairs of the keys (given in pool order) as (key number, key number), ordered by
// the first then the second; `hash_seed` only perturbs the index's hashing.
std::expected<std::vector<std::pair<std::uint32_t, std::uint32_t>>, Error> eligible_key_pairs(
    const BlockingScopeBounds& bounds, const std::vector<BlockingKey>& keys, std::uint64_t hash_seed = 0);

// The work budget of one pass of pair scoring under the scorers that compare hypothesis clouds
// outright, in the units of CloudFlightCache::work (one per particle pair compared, a hundred
// per particle flown; a unit takes some 40 to 100 ns of one thread), about a minute of eight
// threads. The work is counted as the pairs are scored, in blocks of PAIR_SCORING_BLOCK pairs;
// scoring stops after the block that spends the budget.
inline constexpr std::uint64_t PAIR_SCORING_WORK_LIMIT = 5'000'000'000;
inline constexpr std::size_t PAIR_SCORING_BLOCK = 1024;

// The log target of the grouping passes.
inline constexpr std::string_view GROUPING_LOG_TARGET = "norvane::estimation::uct";

namespace detail {
// Tests set the budget directly (0 keeps the constant) to reach it on small pools.
extern std::atomic<std::uint64_t> pair_scoring_work_limit_override;
}  // namespace detail

std::uint64_t pair_scoring_work_limit();

// Blocks, scores and accounts the pairs of the candidate pool: n(n−1)/2 pairs in all, those not
// offered counted as cannot-judge. Under the cloud scorers, pairs after the block that spends the
// work budget (in enumeration order) are not scored either: they count as cannot-judge and a
// warning says so.
std::expected<ScoredPairs, Error> generate_and_score_pairs(const CandidatePool& pool, const GroupingEvidence& evidence,
                                                           const UCTCandidateGroupingConfig& config,
                                                           std::uint64_t hash_seed = 0);

}  // namespace nv
