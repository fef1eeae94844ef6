/*
 * Answers per-pair access questions for a solve and orders its tasks. Ids become small integers,
 * two of which are packed into one key, so a lookup goes from names to indices to the borrowed
 * access record. An id or pair that is not known gives an empty result rather than an error. Both
 * orderings return positions and leave the task list as it was.
 */
#include "scheduling/solve_records.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

namespace nv {
namespace {

// The sensor index is widened before the shift, since shifting a 32-bit value by 32 is undefined.
std::uint64_t pair_key(std::uint32_t sensor, std::uint32_t target) {
  return (static_cast<std::uint64_t>(sensor) << 32) | target;
}

}  // namespace

std::optional<std::uint32_t> SolveInput::index_of(std::string_view id) const {
  if (interner.empty()) return std::nullopt;
  const auto found = interner.find(id);
  if (found == interner.end()) return std::nullopt;
  return found->second;
}

std::uint32_t SolveInput::intern(const std::string& id) {
  // The candidate index is the size before insertion, so ids get 0, 1, 2 in turn and a known id
  // keeps its own. Erasing an entry would break this numbering.
  const auto [it, inserted] = interner.try_emplace(id, static_cast<std::uint32_t>(interner.size()));
  return it->second;
}

const AccessFillEntry* SolveInput::access_entry(std::string_view sensor_id, std::string_view target_id) const {
  const auto sensor = index_of(sensor_id);
  if (!sensor) return nullptr;
  const auto target = index_of(target_id);
  if (!target) return nullptr;
  const auto found = pairs.find(pair_key(*sensor, *target));
  return found == pairs.end() ? nullptr : found->second;
}

std::optional<Eigen::Vector3d> SolveInput::look_direction(std::string_view sensor_id,
                                                          std::string_view target_id) const {
  const AccessFillEntry* entry = access_entry(sensor_id, target_id);
  // A known pair may still lack a first-window line of sight, which also gives no value.
  if (entry == nullptr || !entry->first_window_line_of_sight) return std::nullopt;
  return entry->first_window_line_of_sight->direction;
}

std::optional<double> SolveInput::slant_range(std::string_view sensor_id, std::string_view target_id) const {
  const AccessFillEntry* entry = access_entry(sensor_id, target_id);
  if (entry == nullptr || !entry->first_window_line_of_sight) return std::nullopt;
  return entry->first_window_line_of_sight->range;
}

std::vector<std::size_t> task_table_order(std::span<const ExpandedTask> tasks, std::uint32_t hard_band_cutoff) {
  std::vector<std::size_t> order(tasks.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto key = [&](std::size_t i) {
    const ExpandedTask& t = tasks[i];
    // Inverting the bits reverses the integer order without overflow: keys 5 and 3 become -6 and
    // -4, so the larger weight sorts first.
    const bool soft = !is_hard(t.task.priority, hard_band_cutoff);
    // Hard entries sort by priority alone before their indices; soft ones by weight first.
    const std::int64_t weight = soft ? ~total_order_key(t.task.effect_weight) : 0;
    return std::make_tuple(soft, weight, t.task.priority, t.request_index, t.index_in_request);
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  return order;
}

std::vector<std::size_t> soft_order(std::span<const SensorTask* const> tasks) {
  std::vector<std::size_t> order(tasks.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Weights are compared as integer keys, so the order stays consistent even for a value that is
  // not a number. Full ties keep list order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const SensorTask& x = *tasks[a];
    const SensorTask& y = *tasks[b];
    const std::int64_t kx = total_order_key(x.effect_weight);
    const std::int64_t ky = total_order_key(y.effect_weight);
    if (kx != ky) return kx > ky;
    if (x.priority != y.priority) return x.priority < y.priority;
    if (x.target->id != y.target->id) return x.target->id < y.target->id;
    return x.task_type.tag() < y.task_type.tag();
  });
  return order;
}

}  // namespace nv
