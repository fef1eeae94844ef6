#include "scheduling/achieved_effect.hpp"

#include <algorithm>
#include <bit>
#include <functional>

namespace nv {
namespace {

std::size_t mix_hash(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

bool listed(std::span<const Credit> credits, std::size_t look) {
  return std::any_of(credits.begin(), credits.end(), [&](const Credit& c) { return c.first == look; });
}

bool admits(const SensorTaskRequest& request, const ScheduledSensorTask& look) {
  if (request.earliest_start && look.start < *request.earliest_start) return false;
  if (request.allowed_sensors && std::find(request.allowed_sensors->begin(), request.allowed_sensors->end(),
                                           look.sensor.id) == request.allowed_sensors->end())
    return false;
  return true;
}

}  // namespace

LookIdentity LookIdentity::of(const SensorTask& task) {
  return LookIdentity{task.task_type,  task.occurrence_index, task.source_request_index,
                      task.target->id, task.effect_weight,    task.priority};
}

bool operator==(const LookIdentity& a, const LookIdentity& b) {
  return task_types_identical(a.task_type, b.task_type) && a.occurrence_index == b.occurrence_index &&
         a.source_request_index == b.source_request_index && a.target_id == b.target_id &&
         std::bit_cast<std::uint64_t>(a.weight) == std::bit_cast<std::uint64_t>(b.weight) && a.priority == b.priority;
}

std::size_t LookIdentityHash::operator()(const LookIdentity& identity) const {
  std::size_t h = std::hash<std::string>{}(identity.target_id);
  h = mix_hash(h, identity.task_type.tag());
  h = mix_hash(h, identity.occurrence_index.value_or(0xFFFFFFFFu));
  h = mix_hash(h, identity.source_request_index.value_or(0xFFFFFFFFu));
  h = mix_hash(h, std::bit_cast<std::uint64_t>(identity.weight));
  return mix_hash(h, identity.priority);
}

LookIndex build_look_index(const std::optional<SensorDowntimeStrategy>& downtime_strategy,
                           std::span<const ScheduledSensorTask> looks) {
  LookIndex index;
  index.reserve(downtime_strategy ? looks.size() : looks.size());
  for (std::size_t k = 0; k < looks.size(); ++k) {
    if (looks[k].provenance == SensorTaskProvenance::Backfill) continue;
    index[LookIdentity::of(looks[k].task)].push_back(k);
  }
  return index;
}

std::optional<Credit> find_credit(const SensorTaskRequest& request, const SensorTaskType& demand,
                                  std::span<const std::size_t> same_target_looks,
                                  std::span<const std::size_t> collateral_looks,
                                  std::span<const ScheduledSensorTask> looks, std::span<const Credit> own_credits,
                                  std::span<const Credit> group_credits) {
  if (!request.mission_effect) return std::nullopt;
  for (std::size_t k : same_target_looks) {
    if (listed(own_credits, k) || listed(group_credits, k)) continue;
    const ScheduledSensorTask& look = looks[k];
    if (!task_type_covers(look.task.task_type, demand) || !admits(request, look)) continue;
    if (look.provenance == SensorTaskProvenance::Backfill) return Credit{k, CreditKind::Opportunistic};
    if (look.task.source_request_index != request.source_request_index) return Credit{k, CreditKind::Contributing};
  }
  if (demand.get_if<SensorTaskType::Sample>() != nullptr) {
    for (std::size_t k : collateral_looks) {
      if (listed(own_credits, k) || listed(group_credits, k)) continue;
      if (admits(request, looks[k])) return Credit{k, CreditKind::Collateral};
    }
  }
  return std::nullopt;
}

std::vector<AchievedEffect> build_achieved_effects(const SolveInput& input, std::span<const ScheduledSensorTask> looks,
                                                   const CollateralMap& collateral) {
  LookIndex index = build_look_index(input.options.downtime_strategy, looks);
  std::optional<std::unordered_map<std::string, std::vector<std::size_t>>> same_target;
  std::unordered_map<std::uint32_t, std::vector<Credit>> group_credits;
  std::vector<AchievedEffect> reports;
  reports.reserve(input.requests.size());
  static const std::vector<std::size_t> NONE;
  for (const SensorTaskRequest& request : input.requests) {
    std::vector<Credit> credits;
    std::vector<SensorTaskType> residual;
    for (const SensorTaskType& type : request.task_types) {
      SensorTask probe{request.satellite,        type,         request.priority, request.task_effect_weight(),
                       request.occurrence_index, std::nullopt, std::nullopt,     request.source_request_index};
      const auto queue = index.find(LookIdentity::of(probe));
      if (queue != index.end() && !queue->second.empty()) {
        credits.emplace_back(queue->second.front(), CreditKind::Dedicated);
        queue->second.pop_front();
      } else {
        residual.push_back(type);
      }
    }
    if (request.absorbed_task_type) residual.push_back(*request.absorbed_task_type);
    if (!residual.empty()) {
      if (!same_target) {
        same_target.emplace();
        for (std::size_t k = 0; k < looks.size(); ++k) (*same_target)[looks[k].task.target->id].push_back(k);
      }
      const auto target = same_target->find(request.satellite->id);
      const std::vector<std::size_t>& same = target == same_target->end() ? NONE : target->second;
      const auto caught = collateral.find(request.satellite->id);
      const std::vector<std::size_t>& collateral_looks = caught == collateral.end() ? NONE : caught->second;
      std::vector<Credit> group;
      if (request.source_request_index) {
        if (const auto found = group_credits.find(*request.source_request_index); found != group_credits.end())
          group = found->second;
      }
      std::vector<Credit> found_here;
      for (const SensorTaskType& demand : residual) {
        if (auto credit = find_credit(request, demand, same, collateral_looks, looks, credits, group)) {
          credits.push_back(*credit);
          found_here.push_back(*credit);
        }
      }
      if (request.source_request_index) {
        auto& list = group_credits[*request.source_request_index];
        list.insert(list.end(), found_here.begin(), found_here.end());
      }
    }
    std::sort(credits.begin(), credits.end(), [](const Credit& a, const Credit& b) { return a.first < b.first; });
    AchievedEffect report;
    report.request = request;
    for (const Credit& credit : credits) {
      report.contributing_tasks.push_back(looks[credit.first]);
      report.credit_kinds.push_back(credit.second);
    }
    const std::uint32_t m = request.requested_task_type_count();
    const std::size_t n = credits.size();
    report.achieved_quality = m == 0 ? 1.0 : std::min(1.0, static_cast<double>(n) / static_cast<double>(m));
    report.satisfied = !request.cadence_truncated && n >= m;
    reports.push_back(std::move(report));
  }
  return reports;
}

}  // namespace nv
