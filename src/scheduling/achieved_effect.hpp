// The requested-versus-achieved account of a solve: the look index that matches every goal look
// back to the demand it was placed for, the credit search by which a look stands in for other
// demand, and one report per lowered request.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scheduling/solve_records.hpp"

namespace nv {

// The tuple naming one expanded demand, carried by every look placed for it.
struct LookIdentity {
  SensorTaskType task_type = SensorTaskType::sample();
  std::optional<std::uint32_t> occurrence_index;
  std::optional<std::uint32_t> source_request_index;
  std::string target_id;
  double weight = 0.0;
  std::uint32_t priority = 0;

  static LookIdentity of(const SensorTask& task);
  friend bool operator==(const LookIdentity& a, const LookIdentity& b);
};

struct LookIdentityHash {
  std::size_t operator()(const LookIdentity& identity) const;
};

// Identity -> the positions of the goal looks placed for it, earliest first.
using LookIndex = std::unordered_map<LookIdentity, std::deque<std::size_t>, LookIdentityHash>;

LookIndex build_look_index(const std::optional<SensorDowntimeStrategy>& downtime_strategy,
                           std::span<const ScheduledSensorTask> looks);

using Credit = std::pair<std::size_t, CreditKind>;

// A look that serves `demand` of `request` other than through its own dedicated look; none for a
// request without a mission effect.
std::optional<Credit> find_credit(const SensorTaskRequest& request, const SensorTaskType& demand,
                                  std::span<const std::size_t> same_target_looks,
                                  std::span<const std::size_t> collateral_looks,
                                  std::span<const ScheduledSensorTask> looks, std::span<const Credit> own_credits,
                                  std::span<const Credit> group_credits);

// One report per lowered request, in request order.
std::vector<AchievedEffect> build_achieved_effects(const SolveInput& input, std::span<const ScheduledSensorTask> looks,
                                                   const CollateralMap& collateral);

}  // namespace nv
