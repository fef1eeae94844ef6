/*
 * Reports for each request which scheduled looks count towards it and how well they meet it.
 * build_achieved_effects first claims a look of matching identity for each requested task type,
 * then asks find_credit to fill what is left from other looks on the target or from collateral
 * ones. Claimed looks leave their queue and found ones are remembered for requests of the same
 * source, so the order of the requests decides who gets a look. Quality is the share of types
 * credited unless the mission effect has its own measure; custody is graded last, once all reports
 * exist.
 */
#include "scheduling/achieved_effect.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <string_view>

#include "parallel/cancel.hpp"

namespace nv {
namespace {

std::size_t mix_hash(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

bool listed(std::span<const Credit> credits, std::size_t look) {
  return std::any_of(credits.begin(), credits.end(), [&](const Credit& c) { return c.first == look; });
}

// A limit that is not given does not restrict, but a sensor list that is given and empty refuses
// every look. A start equal to earliest_start passes.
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

// Weights are compared by their bits, as the hash reads them: a NaN weight equals itself, while
// 0.0 and -0.0 differ.
bool operator==(const LookIdentity& a, const LookIdentity& b) {
  return task_types_identical(a.task_type, b.task_type) && a.occurrence_index == b.occurrence_index &&
         a.source_request_index == b.source_request_index && a.target_id == b.target_id &&
         std::bit_cast<std::uint64_t>(a.weight) == std::bit_cast<std::uint64_t>(b.weight) && a.priority == b.priority;
}

std::size_t LookIdentityHash::operator()(const LookIdentity& identity) const {
  std::size_t h = std::hash<std::string>{}(identity.target_id);
  // Only the tag of the task type is hashed. Types that differ in their parameters alone may
  // collide, and operator== tells them apart.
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
    // Backfill looks are kept out of the index, so they can be credited only through find_credit.
    if (looks[k].provenance == SensorTaskProvenance::Backfill) continue;
    // Positions queue up in schedule order: with identical looks at 2 and 5, the first matching
    // demand gets 2 and the second gets 5.
    index[LookIdentity::of(looks[k].task)].push_back(k);
  }
  return index;
}

std::optional<Credit> find_credit(const SensorTaskRequest& request, const SensorTaskType& demand,
                                  std::span<const std::size_t> same_target_looks,
                                  std::span<const std::size_t> collateral_looks,
                                  std::span<const ScheduledSensorTask> looks, std::span<const Credit> own_credits,
                                  std::span<const Credit> group_credits) {
  // Without a mission effect a request lives on its dedicated looks alone.
  if (!request.mission_effect) return std::nullopt;
  for (std::size_t k : same_target_looks) {
    if (listed(own_credits, k) || listed(group_credits, k)) continue;
    const ScheduledSensorTask& look = looks[k];
    if (!task_type_covers(look.task.task_type, demand) || !admits(request, look)) continue;
    if (look.provenance == SensorTaskProvenance::Backfill) return Credit{k, CreditKind::Opportunistic};
    // A look from the request's own source earns nothing here, and two missing indices also
    // compare equal. The search then goes on to the next look.
    if (look.task.source_request_index != request.source_request_index) return Credit{k, CreditKind::Contributing};
  }
  // Collateral looks can meet only a Sample demand, and only after no look on the target itself
  // did. Their own task type is not checked.
  if (demand.get_if<SensorTaskType::Sample>() != nullptr) {
    for (std::size_t k : collateral_looks) {
      if (listed(own_credits, k) || listed(group_credits, k)) continue;
      if (admits(request, looks[k])) return Credit{k, CreditKind::Collateral};
    }
  }
  return std::nullopt;
}

std::expected<std::optional<PositionErrorGrowth>, Error> position_error_growth(const SolveInput& input,
                                                                               const Satellite& target) {
  // An empty result means that no growth can be given, and custody_pass then skips the target; an
  // error means that the horizon could not be measured.
  if (!input.horizon) return std::optional<PositionErrorGrowth>{};
  const auto& [start, end] = *input.horizon;
  const auto horizon = horizon_seconds(start, end);
  if (!horizon) return std::unexpected(horizon.error());
  const double d = *horizon;
  PositionErrorSamples computed{};
  const PositionErrorSamples* samples = nullptr;
  if (input.position_errors != nullptr) {
    if (const auto found = input.position_errors->find(target.id); found != input.position_errors->end())
      samples = &found->second;
  }
  if (samples == nullptr) {
    computed = position_error_samples(target, start, end);
    samples = &computed;
  }
  if (!(d > 0.0) || !(*samples)[0]) return std::optional<PositionErrorGrowth>{};
  const double sigma0 = *(*samples)[0];
  double rate = 0.0;
  for (std::size_t k = 1; k < POSITION_ERROR_SAMPLE_COUNT; ++k) {
    if (!(*samples)[k]) continue;
    // Sample k lies k sevenths into the horizon. Over 7000 s, an error that grows from 1 to 4 at
    // sample 3 gives 3 / 3000 = 0.001 per second. Keeping the steepest slope, and never less than
    // zero, puts the line from sigma0 at or above the finite samples.
    const double r = (*(*samples)[k] - sigma0) / (static_cast<double>(k) * d / 7.0);
    if (r > rate) rate = r;  // a NaN never wins
  }
  return std::optional<PositionErrorGrowth>{PositionErrorGrowth{sigma0, rate}};
}

namespace {

// The resolution margin of a Discrimination credited first through `look`: how far the pair's
// subtended angle clears the sensor's resolution, 0 where it cannot be judged.
double discrimination_quality(const SolveInput& input, const SensorTaskRequest& request, double separation,
                              const ScheduledSensorTask& look) {
  const std::optional<double> resolution = look.sensor.angular_resolution;
  if (!resolution || !(*resolution > 0.0) || !std::isfinite(*resolution)) return 0.0;
  const auto range = input.slant_range(look.sensor.id, request.satellite->id);
  if (!range) return 0.0;
  // The small-angle form of the subtended angle, so separation and range must share a unit and the
  // resolution must be in radians.
  const double theta = *range > 0.0 ? separation / *range : 0.0;
  if (!(theta > 0.0) || !std::isfinite(theta)) return 0.0;
  // A separation of 2 at range 1000 subtends 0.002; with a resolution of 0.0005 the margin is
  // 0.75. An unresolved pair comes out negative and is clamped to 0.
  return std::clamp((theta - *resolution) / theta, 0.0, 1.0);
}

double characterization_quality(const TimeSpan& required_arc, const std::vector<ScheduledSensorTask>& looks) {
  double achieved = 0.0;
  for (const ScheduledSensorTask& look : looks)
    if (const auto* dwell = look.task.task_type.get_if<SensorTaskType::Dwell>())
      achieved += span_seconds(dwell->duration);
  // std::clamp would pass a NaN through, so a NaN sum counts as no dwell at all.
  if (std::isnan(achieved)) achieved = 0.0;
  achieved = span_seconds(TimeSpan::from_seconds(achieved));
  const double required = span_seconds(required_arc);
  // Nothing required counts as fully met, which also avoids a division by zero. Otherwise 300 s of
  // a required 1200 s gives 0.25.
  if (!(required > 0.0)) return 1.0;
  return std::clamp(achieved / required, 0.0, 1.0);
}

struct CustodyEntry {
  std::size_t report;
  std::size_t first_look;
  double max_position_error;
};

// The custody quality of every remembered request: the position error grown from the previous
// sample-capable look on the target (or the horizon start) to its first credited look.
std::expected<void, Error> custody_pass(const SolveInput& input, std::span<const ScheduledSensorTask> looks,
                                        const CollateralMap& collateral,
                                        const std::vector<std::pair<const Satellite*, CustodyEntry>>& entries,
                                        std::vector<AchievedEffect>& reports) {
  // Without a horizon the reports keep the share of credited types as their quality.
  if (entries.empty() || !input.horizon) return {};
  std::unordered_map<std::string_view, std::pair<const Satellite*, std::vector<const CustodyEntry*>>> targets;
  // An unordered_map has no fixed iteration order, so this list keeps the targets, and which error
  // comes back first, in request order.
  std::vector<std::string_view> order;
  for (const auto& [target, entry] : entries) {
    auto [it, fresh] = targets.try_emplace(target->id, target, std::vector<const CustodyEntry*>{});
    if (fresh) order.push_back(target->id);
    it->second.second.push_back(&entry);
  }
  const SensorTaskType sample = SensorTaskType::sample();
  const ModifiedJulianDate& horizon_start = input.horizon->first;
  for (std::string_view id : order) {
    const auto& [target, remembered] = targets.at(id);
    auto growth = position_error_growth(input, *target);
    if (!growth) return std::unexpected(growth.error());
    if (!*growth) continue;
    std::vector<std::pair<const ModifiedJulianDate*, std::size_t>> timeline;
    // Every sample-capable look on the target belongs here, credited or not, because each one
    // resets the error to sigma0.
    for (std::size_t k = 0; k < looks.size(); ++k)
      if (looks[k].task.target->id == id && task_type_covers(looks[k].task.task_type, sample))
        timeline.emplace_back(&looks[k].start, k);
    if (const auto caught = collateral.find(std::string(id)); caught != collateral.end())
      for (std::size_t k : caught->second) timeline.emplace_back(&looks[k].start, k);
    std::sort(timeline.begin(), timeline.end(), [](const auto& a, const auto& b) {
      if (*a.first < *b.first) return true;
      if (*b.first < *a.first) return false;
      return a.second < b.second;
    });
    const ModifiedJulianDate* previous = &horizon_start;
    for (const auto& [start, look] : timeline) {
      const auto gap = start->difference(*previous);
      if (!gap) return std::unexpected(Error::invalid_argument(EpochSubtractionError(gap.error()).what()));
      // With sigma0 1, rate 0.001 and a gap of 2000 s the error is 3, and against a limit of 12
      // the quality is 0.75. A look before the horizon start has a negative gap, which counts as
      // zero.
      const double grown = (*growth)->sigma0 + (*growth)->rate * std::max(span_seconds(*gap), 0.0);
      const double error = std::max(grown, (*growth)->sigma0);
      for (const CustodyEntry* entry : remembered) {
        // A request is graded only at its first credited look. If that look is not on the
        // timeline, the quality set earlier stands.
        if (entry->first_look != look) continue;
        double quality = 0.0;
        if (std::isfinite(error) && entry->max_position_error > 0.0)
          quality = std::clamp(1.0 - error / entry->max_position_error, 0.0, 1.0);
        reports[entry->report].achieved_quality = quality;
      }
      previous = start;
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<AchievedEffect>, Error> build_achieved_effects(const SolveInput& input,
                                                                         std::span<const ScheduledSensorTask> looks,
                                                                         const CollateralMap& collateral) {
  LookIndex index = build_look_index(input.options.downtime_strategy, looks);
  std::optional<std::unordered_map<std::string, std::vector<std::size_t>>> same_target;
  std::unordered_map<std::uint32_t, std::vector<Credit>> group_credits;
  std::vector<AchievedEffect> reports;
  std::vector<std::pair<const Satellite*, CustodyEntry>> custody;
  reports.reserve(input.requests.size());
  // The references below need an empty list that outlives the statements they are bound in.
  static const std::vector<std::size_t> NONE;
  for (std::size_t r = 0; r < input.requests.size(); ++r) {
    if (parallel::stop_requested_at(r)) return std::unexpected(Error::failure("interrupted"));
    const SensorTaskRequest& request = input.requests[r];
    std::vector<Credit> credits;
    std::vector<SensorTaskType> residual;
    for (const SensorTaskType& type : request.task_types) {
      // The probe goes through the same LookIdentity::of as the scheduled tasks, so both sides
      // compare the same fields.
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
    // No dedicated look is sought for the absorbed type; it goes straight to find_credit.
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
          // Added at once, so the next demand of this request cannot take the same look.
          credits.push_back(*credit);
          found_here.push_back(*credit);
        }
      }
      // Dedicated credits need no entry here: such a look carries the source's own index, which
      // find_credit refuses among looks on the same target.
      if (request.source_request_index) {
        auto& list = group_credits[*request.source_request_index];
        list.insert(list.end(), found_here.begin(), found_here.end());
      }
    }
    // Schedule order decides which look is the first credited one for the discrimination and
    // custody measures.
    std::sort(credits.begin(), credits.end(), [](const Credit& a, const Credit& b) { return a.first < b.first; });
    AchievedEffect report;
    report.request = request;
    for (const Credit& credit : credits) {
      report.contributing_tasks.push_back(looks[credit.first]);
      report.credit_kinds.push_back(credit.second);
    }
    const std::uint32_t m = request.requested_task_type_count();
    const std::size_t n = credits.size();
    // Two looks for three requested types give 0.67; surplus credits are capped at 1.
    report.achieved_quality = m == 0 ? 1.0 : std::min(1.0, static_cast<double>(n) / static_cast<double>(m));
    bool within_chunk_cap = true;
    if (request.mission_effect && n > 0) {
      using E = SDAMissionEffect;
      if (const auto* goal = request.mission_effect->get_if<E::Discrimination>()) {
        report.achieved_quality =
            discrimination_quality(input, request, goal->minimum_separation, report.contributing_tasks.front());
      } else if (const auto* goal = request.mission_effect->get_if<E::Characterization>()) {
        report.achieved_quality = characterization_quality(goal->required_arc, report.contributing_tasks);
      } else if (const auto* goal = request.mission_effect->get_if<E::Custody>()) {
        // reports.size() is the index this report will have, as it is pushed only at the end of
        // this iteration.
        custody.emplace_back(request.satellite.get(),
                             CustodyEntry{reports.size(), credits.front().first, goal->max_position_error});
      }
    }
    if (request.mission_effect) {
      // Checked even without credits, since it depends on the goal alone: an arc of 2.5 chunks
      // needs 3, and a goal above the cap cannot be satisfied.
      if (const auto* goal = request.mission_effect->get_if<SDAMissionEffect::Characterization>()) {
        const double arc = span_seconds(goal->required_arc);
        within_chunk_cap = !(arc > 0.0) || std::ceil(arc / CHARACTERIZATION_CHUNK_SECONDS) <=
                                               static_cast<double>(MAX_CHARACTERIZATION_CHUNKS);
      }
    }
    // Quality has no say here: enough credits satisfy a request even when its measured quality is
    // 0.
    report.satisfied = !request.cadence_truncated && within_chunk_cap && n >= m;
    reports.push_back(std::move(report));
  }
  // Runs after the loop because it writes into the finished reports by index.
  if (auto pass = custody_pass(input, looks, collateral, custody, reports); !pass) return std::unexpected(pass.error());
  return reports;
}

}  // namespace nv
