/*
 * Folds a request into another for the same satellite when the host's look type covers the
 * donor's, editing the vector in place. Candidates are grouped by satellite id and tried as donors
 * in index order, and the first suitable host takes on the donor's weight and the smaller priority
 * number. Two flag arrays keep merges one level deep: a host never donates and a donor never
 * hosts. Absorbed requests keep their slots, so stored indices stay valid.
 */
#include "scheduling/same_target_merge.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace nv {
namespace {

// Every sensor the host may use is one the donor may use too.
bool allowlist_within(const SensorTaskRequest& host, const SensorTaskRequest& donor) {
  if (!donor.allowed_sensors) return true;
  // No list means any sensor, so an unrestricted host could use one the donor excludes.
  if (!host.allowed_sensors) return false;
  const auto& wanted = *donor.allowed_sensors;
  return std::all_of(host.allowed_sensors->begin(), host.allowed_sensors->end(), [&](const std::string& id) {
    return std::find(wanted.begin(), wanted.end(), id) != wanted.end();
  });
}

}  // namespace

void merge_same_target(std::vector<SensorTaskRequest>& requests) {
  std::unordered_map<std::string_view, std::vector<std::size_t>> groups;
  std::size_t eligible = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const SensorTaskRequest& r = requests[i];
    if (!r.mission_effect || r.task_types.size() != 1) continue;
    groups[r.satellite->id].push_back(i);
    ++eligible;
  }
  if (eligible < 2) return;
  std::vector<std::uint8_t> absorbed(requests.size(), 0);
  std::vector<std::uint8_t> hosting(requests.size(), 0);
  // Groups are independent: the result does not depend on the order they are visited in.
  for (auto& [target, members] : groups) {
    if (members.size() < 2) continue;
    for (std::size_t d : members) {
      SensorTaskRequest& donor = requests[d];
      if (absorbed[d] || hosting[d] || donor.earliest_start) continue;
      for (std::size_t h : members) {
        if (h == d) continue;
        const SensorTaskRequest& host = requests[h];
        if (absorbed[h] || host.earliest_start) continue;
        if (host.source_request_index == donor.source_request_index) continue;
        const SensorTaskType& look = host.task_types.front();
        const SensorTaskType& demand = donor.task_types.front();
        if (!task_type_covers(look, demand) || !allowlist_within(host, donor)) continue;
        // When each look covers the other, only the later request may donate: with 2 and 5
        // interchangeable, 2 skips 5, then 5 can fold into 2.
        if (h > d && task_type_covers(demand, look)) continue;
        SensorTaskRequest& chosen = requests[h];
        // Copied before the clear below, which leaves the demand reference dangling.
        donor.absorbed_task_type = demand;
        donor.task_types.clear();
        donor.absorbed_into = static_cast<std::uint32_t>(h);
        chosen.absorbed_effect_weight += donor.effect_weight;
        chosen.priority = std::min(chosen.priority, donor.priority);
        absorbed[d] = 1;
        hosting[h] = 1;
        break;
      }
    }
  }
}

}  // namespace nv
