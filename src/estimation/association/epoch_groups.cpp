/*
 * Produces one association report per observation collection against a constellation's cached
 * arcs, on the device or on the CPU. The entry point refuses a batch the cache does not cover,
 * lets the device branch answer, decline or fail, and otherwise takes the CPU route. There,
 * collections are grouped by stored epoch, each group builds one table of member states that its
 * collections share, and the work runs on the pool in two nested levels. Outcomes travel with
 * their input index, which puts them back in the caller's order at the end.
 */
#include "estimation/association/epoch_groups.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>

#include <fmt/format.h>

#include "config/gpu_thresholds.hpp"
#include "estimation/association/association_gpu.hpp"
#include "log/log.hpp"
#include "parallel/pool.hpp"

namespace nv {
namespace {

// The sort, the group boundaries and the search for the earliest and latest epochs all compare
// this key, so they agree on which epochs are equal. The time system comes last and only separates
// epochs with the same days and nanoseconds.
auto stored_key(const ModifiedJulianDate& epoch) {
  return std::tuple(epoch.days(), epoch.nanoseconds(), static_cast<int>(epoch.time_system()));
}

auto seconds_since(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// The device branch under GPU or Auto: the reports, nothing when the CPU path is to run, or the
// failure an explicit GPU request raises.
std::expected<std::optional<std::vector<CollectionAssociationReport>>, Error> gpu_association_reports(
    const Constellation& constellation, const std::vector<ObservationCollection>& collections,
    DevicePreference device) {
  const bool automatic = device == DevicePreference::Auto;
  if (automatic) {
    std::uint64_t observations = 0, work = 0;
    bool every_observer_moves = true;
    for (const ObservationCollection& c : collections) {
      observations += c.observations.size();
      for (const Observation& o : c.observations)
        every_observer_moves = every_observer_moves && o.topocentric_state.origin_state().velocity.has_value();
    }
    // Saturates instead of wrapping: 2^33 observations against 2^31 members would wrap to 0 and
    // count as a tiny batch, while UINT64_MAX is never below the threshold.
    if (__builtin_mul_overflow(observations, static_cast<std::uint64_t>(constellation.members.size()), &work))
      work = UINT64_MAX;
    if (work < config::integrator_gpu_threshold()) return std::nullopt;
    // The device never associates an observation whose observer has no velocity, while the CPU
    // may: a batch holding one stays on the CPU, so that its outcome does not hang on its size.
    if (!every_observer_moves) return std::nullopt;
  }
  // The two layers of the return type carry different answers: an empty optional inside a success
  // sends the caller on to the CPU, while the unexpected side ends the whole call.
  const auto unavailable = [&]() -> std::expected<std::optional<std::vector<CollectionAssociationReport>>, Error> {
    if (automatic) return std::nullopt;
    return std::unexpected(Error::invalid_argument(std::string(GPU_ASSOCIATION_UNAVAILABLE)));
  };
  if (!gpu_association_available()) return unavailable();
  const auto started = std::chrono::steady_clock::now();
  auto reports = associate_collections_gpu(constellation, collections);
  if (!reports) {
    if (reports.error().not_taken) return unavailable();
    // An explicit request keeps the device's text but takes the InvalidArgument kind, as in the
    // unavailable case.
    if (!automatic) return std::unexpected(reports.error().error.with_kind(Error::Kind::InvalidArgument));
    log::write(log::Level::Debug, CONSTELLATION_LOG_TARGET, "GPU association fell back to CPU because {}",
               reports.error().error.message());
    return std::nullopt;
  }
  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET,
             "Generated {} cached association reports from {} collections and {} satellites on GPU in {:.3}s",
             reports->size(), collections.size(), constellation.members.size(), seconds_since(started));
  return std::move(*reports);
}

}  // namespace

std::vector<EpochGroup> collection_epoch_groups(const std::vector<ObservationCollection>& collections) {
  std::vector<std::size_t> order(collections.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stability keeps equal epochs in input order, so each group's indices ascend. Collections with
  // epochs B, A, B, A (A earlier) sort to 1, 3, 0, 2 and give the groups A {1, 3} and B {0, 2}.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return stored_key(collections[a].epoch) < stored_key(collections[b].epoch);
  });
  std::vector<EpochGroup> groups;
  for (const std::size_t i : order) {
    if (groups.empty() || stored_key(groups.back().epoch) != stored_key(collections[i].epoch))
      groups.push_back({collections[i].epoch, {}});
    groups.back().indices.push_back(i);
  }
  return groups;
}

std::vector<EpochGroupResult> associate_epoch_groups(const Constellation& constellation,
                                                     const std::vector<ObservationCollection>& collections,
                                                     const std::vector<EpochGroup>& groups) {
  return parallel::map(groups.size(), [&](std::size_t g) {
    const EpochGroup& group = groups[g];
    AssociationStates states;
    states.reserve(constellation.members.size());
    std::size_t missing = 0;
    for (const auto& [id, member] : constellation.member_refs()) {
      std::optional<CartesianState> state;
      // A member with no ephemeris and one whose arc gives no state count alike; the loop runs on
      // after a miss so that the error text states the full count.
      if (member->ephemeris) state = (*member->ephemeris)->state_at_epoch(group.epoch);
      if (!state) {
        ++missing;
        continue;
      }
      states.emplace_back(*id, std::move(*state));
    }
    EpochGroupResult result;
    result.reserve(group.indices.size());
    if (missing > 0) {
      const std::string text =
          fmt::format("{} satellites missing cached states at association epoch {}", missing, group.epoch);
      for (const std::size_t i : group.indices) result.emplace_back(i, std::unexpected(Error::invalid_argument(text)));
      return result;
    }
    std::vector<CollectionOutcome> outcomes = parallel::map(group.indices.size(), [&](std::size_t k) {
      // Once a stop is requested, collections not yet started get an error instead of a report,
      // and the final scan of the outcomes then fails the whole batch.
      if (parallel::stop_requested()) return CollectionOutcome(std::unexpected(Error::failure("interrupted")));
      return collections[group.indices[k]].associate_with_states(states);
    });
    for (std::size_t k = 0; k < outcomes.size(); ++k) result.emplace_back(group.indices[k], std::move(outcomes[k]));
    return result;
  });
}

std::expected<std::vector<CollectionAssociationReport>, Error> constellation_association_reports(
    const Constellation& constellation, const std::vector<ObservationCollection>& collections,
    DevicePreference device) {
  // Returning here also guarantees that the iterators from minmax_element below can be
  // dereferenced.
  if (collections.empty()) return std::vector<CollectionAssociationReport>{};
  const auto [earliest, latest] = std::minmax_element(
      collections.begin(), collections.end(), [](const ObservationCollection& a, const ObservationCollection& b) {
        return stored_key(a.epoch) < stored_key(b.epoch);
      });
  if (auto refusal = constellation.members_missing_teme_cache(earliest->epoch, latest->epoch))
    return std::unexpected(Error::invalid_argument(std::move(*refusal)));
  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET,
             "Associating {} cached collections to {} satellites with {}; this may take a while", collections.size(),
             constellation.members.size(), enum_text(device));
  // Taken before the device attempt, so when Auto falls back, the time logged at the end includes
  // that attempt.
  const auto started = std::chrono::steady_clock::now();
  if (device != DevicePreference::CPU) {
    auto reports = gpu_association_reports(constellation, collections, device);
    if (!reports) return std::unexpected(std::move(reports.error()));
    if (*reports) return std::move(**reports);
  }

  const std::vector<EpochGroup> groups = collection_epoch_groups(collections);
  std::vector<std::pair<std::size_t, CollectionOutcome>> outcomes;
  outcomes.reserve(collections.size());
  for (EpochGroupResult& group : associate_epoch_groups(constellation, collections, groups)) {
    for (auto& entry : group) outcomes.push_back(std::move(entry));
  }
  // Each input index occurs in exactly one group, so there are no ties and an unstable sort is
  // enough. The scan below then meets failures in input order: if collections 2 and 5 both fail,
  // 2's error is returned even when 5 has the earlier epoch.
  std::sort(outcomes.begin(), outcomes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CollectionAssociationReport> reports;
  reports.reserve(outcomes.size());
  for (auto& [index, outcome] : outcomes) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    reports.push_back(std::move(*outcome));
  }
  const double seconds = seconds_since(started);
  log::write(log::Level::Info, CONSTELLATION_LOG_TARGET,
             "Generated {} cached association reports from {} collections and {} satellites in {:.3}s", reports.size(),
             collections.size(), constellation.members.size(), seconds);
  return reports;
}

}  // namespace nv
