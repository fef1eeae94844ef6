// The requested-versus-achieved account of a solve: the look index that matches every goal look
// back to the demand it was placed for, the credit search by which a look stands in for other
// demand, and one report per lowered request.
#pragma once

#include <cstddef>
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

// The positions of the goal looks of one identity, earliest first, taken from the front. Most
// identities hold one look: a vector and a read position cost one small block where a deque
// costs a map and a half-kilobyte chunk.
class LookQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t front() const { return items_[head_]; }
  void pop_front() { ++head_; }
  void push_back(std::size_t look) { items_.push_back(look); }

 private:
  std::vector<std::size_t> items_;
  std::size_t head_ = 0;
};

// Identity -> the positions of the goal looks placed for it, earliest first.
using LookIndex = std::unordered_map<LookIdentity, LookQueue, LookIdentityHash>;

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

// How a target's position error grows over the run's horizon: sigma at the start [km] and the
// steepest growth rate to any later sample [km/s]; none without a horizon of positive length or
// a first sample. Fails (ValueError) when the horizon cannot be measured across time systems.
struct PositionErrorGrowth {
  double sigma0 = 0.0;
  double rate = 0.0;
};
std::expected<std::optional<PositionErrorGrowth>, Error> position_error_growth(const SolveInput& input,
                                                                               const Satellite& target);

// One report per lowered request, in request order. Fails (ValueError) only when an epoch
// difference across time systems cannot be taken.
std::expected<std::vector<AchievedEffect>, Error> build_achieved_effects(const SolveInput& input,
                                                                         std::span<const ScheduledSensorTask> looks,
                                                                         const CollateralMap& collateral);

}  // namespace nv
