// Seeded annealing chains over the order in which soft tasks are inserted at their earliest
// slot, the hard band fixed as the baseline placed it. Chains run on the pool and are reduced
// in chain order, so the outcome does not depend on the number of threads.
#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

#include "math/splitmix64.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"
#include "scheduling/greedy.hpp"
#include "scheduling/local_search.hpp"
#include "scheduling/optimizers.hpp"

namespace nv {
namespace {

// Added before each mix, so that small inputs such as the tags in type_key do not reach the mixer
// as bare small numbers.
constexpr std::uint64_t GAMMA = math::SPLITMIX64_INCREMENT;
constexpr std::uint64_t SEED_START = 0x243F6A8885A308D3ull;

// Doubles enter the seed by their exact bit pattern, so the smallest change of a weight or a
// duration gives another seed.
std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// Order matters here: the running state is mixed before the next value is added, so folding 1 then
// 2 differs from folding 2 then 1.
std::uint64_t fold(std::uint64_t s, std::uint64_t x) { return splitmix64_mix(s + GAMMA + x); }

// Reduces a task type to one number for the seed: a tag from 1 to 5 per alternative, combined with
// that alternative's parameters. Changing a tag or the mixing changes the seed, and with it the
// random draws of each chain.
std::uint64_t type_key(const SensorTaskType& type) {
  using T = SensorTaskType;
  const auto revisit = type.revisit_interval();
  // A missing revisit interval and one of 0 s both give 0, because the bit pattern of 0.0 is zero.
  const std::uint64_t r = revisit ? bits(span_seconds(*revisit)) : 0;
  if (type.get_if<T::Sample>() != nullptr) return splitmix64_mix(GAMMA + 1 + r);
  if (const auto* dwell = type.get_if<T::Dwell>())
    return splitmix64_mix(splitmix64_mix(GAMMA + 2 + bits(span_seconds(dwell->duration))) + GAMMA + r);
  if (const auto* search = type.get_if<T::TimeSearch>())
    return splitmix64_mix(GAMMA + 3 + bits(span_seconds(search->window)));
  // GridSearch has no parameter to mix in; the plain tag is enough because chain_seed passes the
  // key through fold.
  if (type.get_if<T::GridSearch>() != nullptr) return 4;
  // Resolve is the one alternative left here and is dereferenced without a test, so a new task
  // type needs its own branch above this line.
  return splitmix64_mix(GAMMA + 5 + bits(type.get_if<T::Resolve>()->minimum_separation));
}

// One soft look as decoded: `soft` indexes setup.soft and `sensor` indexes setup.sensors. The
// timeline slot is a separate number, reached through the sensor's entry.
struct ChainPlacement {
  std::size_t soft;
  std::size_t sensor;
  ModifiedJulianDate start;
  ModifiedJulianDate end;
};

// Marks a timeline that holds no reservation yet.
constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// The position of a list's latest-ending interval (greatest end, the later one among equal
// ends), kept as looks are inserted so that a decode does not rescan every list per probe.
std::size_t latest_ending_position(const BusyList& list) {
  const BusyInterval* latest = latest_ending_interval(list);
  // The pointer aims into the list's own storage, so the subtraction gives its index; an index
  // survives the reallocation of a later insert, a pointer does not.
  return latest == nullptr ? NONE : static_cast<std::size_t>(latest - list.data());
}

// Decodes an order on timelines reset to the base; the buffers keep their capacity.
double decode(const EffectWeightedSetup& setup, std::span<const std::size_t> order, SensorTimelines& timelines,
              std::vector<std::size_t>& latest, std::vector<ChainPlacement>& placements) {
  // Lists are copied index by index, so the caller must pass timelines with as many lists as the
  // base.
  for (std::size_t k = 0; k < timelines.lists.size(); ++k) timelines.lists[k] = setup.base.lists[k];
  latest.resize(timelines.lists.size());
  for (std::size_t k = 0; k < timelines.lists.size(); ++k) latest[k] = latest_ending_position(timelines.lists[k]);
  placements.clear();
  const std::size_t m = setup.sensors.size();
  if (setup.soft.empty() || m == 0) return 0.0;
  // The returned pointer aims into a list of the timelines, so it has to be used before the next
  // insert into that list.
  const auto latest_direction = [&](std::size_t slot) -> const std::optional<Eigen::Vector3d>* {
    return latest[slot] == NONE ? nullptr : &timelines.lists[slot][latest[slot]].look_direction;
  };
  double total = 0.0;
  // Tasks early in the order take their slot first and block later ones. The order is the one
  // thing that annealing changes, since a given order decodes to the same placements each time.
  for (std::size_t t : order) {
    const SensorTask& task = *setup.soft[t].task;
    std::optional<ChainPlacement> best;
    for (std::size_t k = 0; k < m; ++k) {
      const NetworkSensor& entry = setup.sensors[k];
      if (!sensor_allowed(task, entry.sensor->id)) continue;
      // Candidates lie row by row, one row per soft task: with 3 sensors, task 2 on sensor 1 is
      // entry 2 * 3 + 1 = 7.
      const TaskSensorCandidate& c = setup.candidates[t * m + k];
      if (!c.look_duration || c.windows.empty()) continue;
      const BusyList& busy = timelines.of(entry.slot);
      const auto* previous = latest_direction(entry.slot);
      const double angle = previous != nullptr ? angle_between(*previous, c.look_direction) : 0.0;
      auto slot = find_slot(c, busy, entry.sensor->steering_constraints, angle, ConflictProbe::Indexed);
      // The strict comparison keeps the sensor with the lower index when two offer the same start.
      if (slot && (!best || slot->start < best->start)) best = ChainPlacement{t, k, slot->start, slot->end};
    }
    // A task without a slot adds neither a placement nor weight, and the rest of the order goes on
    // without it.
    if (!best) continue;
    const NetworkSensor& entry = setup.sensors[best->sensor];
    BusyList& list = timelines.of(entry.slot);
    const auto& direction = setup.candidates[t * m + best->sensor].look_direction;
    // Nothing was inserted since the probe, so this gives the angle, and hence the gap, with which
    // find_slot accepted the slot.
    const auto* previous = latest_direction(entry.slot);
    const double angle = previous != nullptr ? angle_between(*previous, direction) : 0.0;
    const TimeSpan gap = setup_gap(entry.sensor->steering_constraints, angle);
    // The reservation opens one gap before the look, so the slew and settling time ahead of it is
    // blocked too.
    BusyInterval interval{direction, best->start.sub_span(gap), best->end};
    // The indexed conflict probe needs the list sorted by block start; among equal block starts
    // the new interval goes first.
    const auto at =
        std::lower_bound(list.begin(), list.end(), interval.block_start,
                         [](const BusyInterval& b, const ModifiedJulianDate& e) { return b.block_start < e; });
    const std::size_t p = static_cast<std::size_t>(at - list.begin());
    list.insert(at, std::move(interval));
    std::size_t& q = latest[entry.slot];
    // The insert moved entries from p onward up by one. With the latest look at q = 2 and an
    // insert at p = 1, that look is now at 3.
    if (q != NONE && q >= p) ++q;
    // Uses the same tie rule as latest_ending_interval: the greatest end wins, and among equal
    // ends the later position. Otherwise the kept position would drift from what a rescan finds.
    if (q == NONE || list[q].end < list[p].end || (list[q].end == list[p].end && p > q)) q = p;
    placements.push_back(*best);
    total += setup.soft[t].effect_weight;
  }
  return total;
}

}  // namespace

std::uint64_t splitmix64_mix(std::uint64_t z) {
  // The generator's output for the state one increment before z.
  std::uint64_t state = z - GAMMA;
  // splitmix64_next advances its state before mixing, which undoes the subtraction above; unsigned
  // wrap-around makes this exact for small z as well.
  return math::splitmix64_next(state);
}

// Allows 24 steps per soft task, held between 256 and 2048: 10 tasks give 256 (not 240), 50 give
// 1200, and 100 give 2048 (not 2400).
std::uint64_t chain_iterations(std::size_t n) {
  return std::min<std::uint64_t>(std::max<std::uint64_t>(24 * static_cast<std::uint64_t>(n), 256), 2048);
}

// Builds what the chains share and only read: the soft tasks, their candidates and the timelines
// with the hard looks in place. The setup keeps pointers to the input and to the tasks, so both
// must outlive it.
EffectWeightedSetup effect_weighted_setup(const SolveInput& input, std::span<const ExpandedTask> tasks,
                                          const SensorSchedule& baseline) {
  EffectWeightedSetup setup;
  setup.input = &input;
  setup.sensors = collect_network_sensors(*input.network);
  const std::uint32_t cutoff = input.options.hard_band_cutoff;
  std::vector<const SensorTask*> soft_tasks;
  for (const ExpandedTask& t : tasks)
    if (!is_hard(t.task.priority, cutoff)) soft_tasks.push_back(&t.task);
  // The soft tasks are stored in soft_order's sequence, which is therefore the order every chain
  // starts from.
  for (std::size_t k : soft_order(soft_tasks))
    setup.soft.push_back(SoftTask{soft_tasks[k], soft_tasks[k]->effect_weight});
  setup.candidates.reserve(setup.soft.size() * setup.sensors.size());
  for (const SoftTask& s : setup.soft) {
    // decode indexes this table as task * sensor count + sensor, so a row must hold one entry per
    // sensor, in sensor order, even where no look is possible.
    auto row = task_candidates(input, setup.sensors, *s.task);
    setup.candidates.insert(setup.candidates.end(), row.begin(), row.end());
  }
  setup.base = SensorTimelines(setup.sensors.size());
  std::unordered_map<std::string_view, std::size_t> sensor_index;
  // With a repeated sensor id the first entry wins. The keys are views of the ids held by the
  // network.
  for (std::size_t j = 0; j < setup.sensors.size(); ++j) sensor_index.try_emplace(setup.sensors[j].sensor->id, j);
  std::vector<const ScheduledSensorTask*> hard;
  for (const ScheduledSensorTask& look : baseline.scheduled_tasks)
    if (is_hard(look.task.priority, cutoff)) hard.push_back(&look);
  // A stable sort keeps the baseline's order among looks that start together, so the base
  // timelines are built the same way each time.
  std::stable_sort(hard.begin(), hard.end(), [](const auto* a, const auto* b) { return a->start < b->start; });
  for (const ScheduledSensorTask* look : hard) {
    const auto found = sensor_index.find(look->sensor.id);
    // A hard look on a sensor outside the network has no timeline to block; run_annealing_chain
    // still carries it into the result.
    if (found == sensor_index.end()) continue;
    const NetworkSensor& entry = setup.sensors[found->second];
    commit_look(setup.base.of(entry.slot), *entry.sensor, input.look_direction(look->sensor.id, look->task.target->id),
                look->start, look->end);
  }
  return setup;
}

// Derives the seed from the sensors, the soft tasks in order and the options below, so the same
// problem repeats the same chains. The chain count is left out: raising it adds chains without
// changing the earlier ones.
std::uint64_t chain_seed(const EffectWeightedSetup& setup, const SensorSchedulingOptions& options) {
  std::uint64_t s = SEED_START;
  const auto fold_text = [&](const std::string& text) {
    // The length goes in before the bytes, so the ids "ab", "c" and "a", "bc" give different
    // seeds.
    s = fold(s, text.size());
    for (unsigned char byte : text) s = fold(s, byte);
  };
  for (const NetworkSensor& entry : setup.sensors) fold_text(entry.sensor->id);
  for (const SoftTask& soft : setup.soft) {
    fold_text(soft.task->target->id);
    s = fold(s, soft.task->priority);
    s = fold(s, bits(soft.effect_weight));
    s = fold(s, type_key(soft.task->task_type));
    // A task without an occurrence index folds all ones, which keeps it apart from occurrence 0.
    s = fold(s, soft.task->occurrence_index ? *soft.task->occurrence_index : 0xFFFFFFFFFFFFFFFFull);
  }
  s = fold(s, options.hard_band_cutoff);
  s = fold(s, options.local_search_pass_cap);
  s = fold(s, static_cast<std::uint64_t>(options.slot_selection_heuristic));
  return fold(s, 1);
}

// Runs one chain: swaps two positions of the order, decodes it, and keeps or drops the swap by its
// score. The best order found is then merged with the baseline's hard looks into a full schedule.
// `trace`, when given, receives one entry per step.
SensorSchedule run_annealing_chain(const EffectWeightedSetup& setup, std::uint64_t seed, const SensorSchedule& baseline,
                                   std::uint32_t hard_band_cutoff, std::uint64_t chain_index,
                                   std::vector<ChainDraw>* trace) {
  const std::size_t n = setup.soft.size();
  std::vector<std::size_t> current(n);
  std::iota(current.begin(), current.end(), std::size_t{0});
  SensorTimelines timelines(setup.base.lists.size());
  std::vector<std::size_t> latest;
  std::vector<ChainPlacement> placements;
  double current_score = decode(setup, current, timelines, latest, placements);
  std::vector<std::size_t> best = current;
  double best_score = current_score;
  if (n >= 2) {
    // The starting temperature is the largest soft weight, but at least 1; NaN weights are passed
    // over. Weights 0.2 and 5 give 5.
    double t0 = 1.0;
    for (const SoftTask& s : setup.soft)
      if (!std::isnan(s.effect_weight)) t0 = std::max(t0, s.effect_weight);
    const std::uint64_t steps = chain_iterations(n);
    // The chain index alone separates the random streams, so a chain draws the same numbers on
    // whichever thread it runs.
    std::uint64_t state = seed ^ chain_index;
    std::vector<std::size_t> candidate(n);
    for (std::uint64_t r = 0; r < steps; ++r) {
      // Asks for a stop once in 64 steps. A stopped chain still returns a complete schedule from
      // its best order so far.
      if ((r & 63) == 0 && parallel::stop_requested()) break;
      const std::size_t i = static_cast<std::size_t>(math::splitmix64_next(state) % n);
      std::size_t j = static_cast<std::size_t>(math::splitmix64_next(state) % n);
      // Equal draws move j to the next position, wrapping at the end: with n = 5 and i = j = 4, j
      // becomes 0. The swap thus touches two different positions, which needs n of at least 2.
      if (j == i) j = i + 1 == n ? 0 : i + 1;
      // After an accepted step the two buffers have traded places and candidate holds the old
      // order, so it is refilled each time.
      std::copy(current.begin(), current.end(), candidate.begin());
      std::swap(candidate[i], candidate[j]);
      const double s = decode(setup, candidate, timelines, latest, placements);
      const double delta = s - current_score;
      // Equal scores are accepted, which lets the chain drift across orders of the same value.
      bool accept = delta >= 0.0;
      std::optional<double> drawn;
      if (!accept) {
        // Cools linearly and stays above zero because r < steps. With t0 = 5 and halfway through,
        // the temperature is 2.5, so a loss of 2 passes with probability exp(-0.8), about 0.45.
        const double temperature = t0 * (1.0 - static_cast<double>(r) / static_cast<double>(steps));
        // A number is drawn only for a worse score. Drawing in other cases would shift all later
        // swaps of the chain.
        const double u = math::uniform_from_splitmix64(state);
        accept = u < std::exp(delta / temperature);
        drawn = u;
      }
      if (trace != nullptr) trace->push_back(ChainDraw{i, j, drawn});
      if (accept) {
        current.swap(candidate);
        current_score = s;
        if (s > best_score) {
          best_score = s;
          best = current;
        }
      }
    }
  }
  // The buffers hold the last candidate tried, not the best one, so the best order is decoded
  // again before its placements are read.
  decode(setup, best, timelines, latest, placements);

  std::unordered_map<std::string_view, std::size_t> sensor_index;
  for (std::size_t j = 0; j < setup.sensors.size(); ++j) sensor_index.try_emplace(setup.sensors[j].sensor->id, j);
  struct Keyed {
    std::size_t sensor;
    ScheduledSensorTask look;
  };
  std::vector<Keyed> looks;
  for (const ScheduledSensorTask& look : baseline.scheduled_tasks) {
    if (!is_hard(look.task.priority, hard_band_cutoff)) continue;
    const auto found = sensor_index.find(look.sensor.id);
    // Hard looks on a sensor that is not in the network take the index past the last one and so
    // sort to the end.
    looks.push_back(Keyed{found == sensor_index.end() ? setup.sensors.size() : found->second, look});
  }
  std::vector<std::uint8_t> placed(n, 0);
  for (const ChainPlacement& p : placements) {
    placed[p.soft] = 1;
    looks.push_back(Keyed{p.sensor, make_look(*setup.soft[p.soft].task, setup.sensors[p.sensor], p.start, p.end)});
  }
  // Orders the schedule by sensor, then start; hard looks were added first and stay ahead on a
  // full tie.
  std::stable_sort(looks.begin(), looks.end(), [](const Keyed& a, const Keyed& b) {
    if (a.sensor != b.sensor) return a.sensor < b.sensor;
    return a.look.start < b.look.start;
  });
  SensorSchedule result;
  result.scheduled_tasks.reserve(looks.size());
  for (Keyed& k : looks) result.scheduled_tasks.push_back(std::move(k.look));
  // Marks baseline entries whose reason has been taken, so that two identical unplaced tasks use
  // two different entries.
  std::vector<std::uint8_t> used(baseline.unscheduled_tasks.size(), 0);
  for (const UnscheduledSensorTask& entry : baseline.unscheduled_tasks)
    if (is_hard(entry.task.priority, hard_band_cutoff)) result.unscheduled_tasks.push_back(entry);
  for (std::size_t i = 0; i < n; ++i) {
    if (placed[i]) continue;
    const SensorTask& task = *setup.soft[i].task;
    std::optional<std::string> reason;
    for (std::size_t k = 0; k < baseline.unscheduled_tasks.size(); ++k) {
      const SensorTask& other = baseline.unscheduled_tasks[k].task;
      if (used[k] || other.target->id != task.target->id || !task_types_identical(other.task_type, task.task_type) ||
          other.occurrence_index != task.occurrence_index)
        continue;
      // Target, type and occurrence all match: the task was unscheduled in the baseline too and
      // keeps that reason.
      used[k] = 1;
      reason = baseline.unscheduled_tasks[k].reason;
      break;
    }
    // No baseline entry is left for this task, for example because the baseline had placed it. A
    // later cadence occurrence then reports the cadence reason; occurrence 0 or none reports that
    // no slot was found.
    if (!reason)
      reason = std::string(
          reason_text(task.occurrence_index.value_or(0) != 0 ? ReasonCode::CadenceRevisit : ReasonCode::NoSlot));
    result.unscheduled_tasks.push_back(UnscheduledSensorTask{task, std::move(*reason)});
  }
  return result;
}

// Returns an error when the run must be refused and nothing when it may go on. The count matters
// only for the EffectWeighted optimizer, and the limit itself is still allowed.
std::optional<Error> chain_count_refusal(const SensorSchedulingOptions& options) {
  if (options.optimizer != SensorOptimizer::EffectWeighted ||
      options.effect_weighted_chains <= MAXIMUM_EFFECT_WEIGHTED_CHAINS)
    return std::nullopt;
  return Error::invalid_argument(
      fmt::format("effect_weighted_chains of {} is over the limit of {} chains; run fewer chains",
                  options.effect_weighted_chains, MAXIMUM_EFFECT_WEIGHTED_CHAINS));
}

// Returns the best chain's schedule only if its total is strictly above the baseline's; otherwise,
// and also with no soft task or an early stop, the baseline comes back unchanged.
SensorSchedule run_effect_weighted(const SolveInput& input, std::span<const ExpandedTask> tasks,
                                   const SensorSchedule& baseline) {
  const EffectWeightedSetup setup = effect_weighted_setup(input, tasks, baseline);
  if (setup.soft.empty()) return baseline;
  const std::uint64_t seed = chain_seed(setup, input.options);
  // A chain count of 0 still runs one chain.
  const std::uint64_t chains = std::max<std::uint64_t>(input.options.effect_weighted_chains, 1);
  const std::uint32_t cutoff = input.options.hard_band_cutoff;
  // Reduced batch by batch in chain order: the same outcome as one slot per chain, in bounded
  // memory whatever the chain count.
  const std::uint64_t batch = std::max<std::size_t>(parallel::thread_count(), 1);
  std::optional<SensorSchedule> best;
  double best_total = 0.0;
  for (std::uint64_t first = 0; first < chains; first += batch) {
    if (parallel::stop_requested()) break;
    // The last batch may be short: 10 chains in batches of 4 run as 4, 4 and 2.
    const std::uint64_t count = std::min(batch, chains - first);
    std::vector<SensorSchedule> results = parallel::map(static_cast<std::size_t>(count), [&](std::size_t k) {
      return run_annealing_chain(setup, seed, baseline, cutoff, first + k);
    });
    for (SensorSchedule& result : results) {
      const double total = schedule_total(result.scheduled_tasks);
      // The strict comparison leaves a tie with the lowest chain index, whatever the batch size.
      if (!best || total > best_total) {
        best_total = total;
        best = std::move(result);
      }
    }
  }
  if (best && best_total > schedule_total(baseline.scheduled_tasks)) return std::move(*best);
  return baseline;
}

}  // namespace nv
