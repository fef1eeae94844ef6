/*
 * Prepares the data that placements read: it checks the request, propagates targets and observers,
 * fills the access windows and indexes the ephemerides by satellite id. build_scheduling_context
 * runs these steps in order and returns at the first failure, with the cheap refusals ahead of the
 * propagation. Targets and observers share one keyed batch, and the key prefix decides what a
 * failure means: a failed target is dropped and recorded, a failed observer ends the preparation.
 * The preload hands its surviving targets and keyed ephemerides to the access fill, and both
 * results end up in the context.
 */
#include "scheduling/scheduling_context.hpp"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "bodies/constellation/member_ephemerides.hpp"
#include "core/assertion.hpp"
#include "core/format.hpp"
#include "access/sensor_access_grid.hpp"
#include "log/log.hpp"
#include "scheduling/feasibility.hpp"
#include "parallel/pool.hpp"

namespace nv {
namespace {

using Cases = detail::SchedulingContextErrorCases;
constexpr const char* LOG_TARGET = "norvane::bodies::sensor_network";

}  // namespace

std::string SchedulingContextError::to_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Cases::ReversedHorizon>) {
          return "scheduling horizon end epoch must be >= start epoch";
        } else if constexpr (std::is_same_v<T, Cases::DuplicateSensorId>) {
          return fmt::format(
              "sensor id '{}' is held by more than one collecting sensor of the network; give each sensor its own id "
              "(Sensor.with_id), since access windows and sensor time are kept per id",
              e.id);
        } else if constexpr (std::is_same_v<T, Cases::HorizonTooLong>) {
          return fmt::format(
              "scheduling horizon of {} days exceeds the maximum of {} days; split a longer campaign into successive "
              "schedule calls",
              format_display(e.days), format_display(MAXIMUM_SCHEDULING_HORIZON_DAYS));
        } else if constexpr (std::is_same_v<T, Cases::PreloadTooLarge>) {
          return fmt::format(
              "a scheduling preload of {} states ({} ephemerides x {} samples) exceeds the limit of {} states; shorten "
              "the horizon or split the requests",
              e.states, e.ephemerides, e.samples, SCHEDULER_PRELOAD_MAX_STATES);
        } else if constexpr (std::is_same_v<T, Cases::ObserverPropagation>) {
          return e.message;
        } else if constexpr (std::is_same_v<T, Cases::AccessFill>) {
          return e.error.to_string();
        } else {
          return "interrupted";
        }
      },
      value);
}

std::expected<void, SchedulingContextError> check_scheduling_horizon(const ModifiedJulianDate& start,
                                                                     const ModifiedJulianDate& end) {
  // Equal epochs pass, so a horizon of no length is accepted.
  if (end < start) return std::unexpected(Cases::ReversedHorizon{});
  const double span = window_span_days(start, end);
  // The finite test is needed for NaN, which compares false with the maximum and would otherwise
  // be let through.
  if (!std::isfinite(span) || span > MAXIMUM_SCHEDULING_HORIZON_DAYS)
    return std::unexpected(Cases::HorizonTooLong{span});
  return {};
}

std::expected<EphemerisPreload, SchedulingContextError> preload_scheduler_ephemerides(
    std::span<const Satellite> observer_satellites, std::span<const Satellite* const> request_targets,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  EphemerisPreload preload;
  std::set<std::string> seen;
  for (const Satellite* target : request_targets) {
    // The first request for an id supplies the satellite that is propagated. Later ones with the
    // same id are ignored, even if their satellite differs.
    if (seen.insert(target->id).second) preload.targets.push_back(target);
  }
  // The bound comes before any copy or propagation: a year of minutes for thousands of
  // satellites would otherwise fill the memory first.
  const std::uint64_t samples = access_sample_count(start, end);
  const std::uint64_t ephemerides = preload.targets.size() + observer_satellites.size();
  // Compares by division so that the product cannot overflow, and tests for zero ephemerides first
  // to keep the division valid. If the limit were 100 with 3 ephemerides, 33 samples would pass
  // (99 states) and 34 would be refused (102).
  if (ephemerides > 0 && samples > SCHEDULER_PRELOAD_MAX_STATES / ephemerides) {
    const std::uint64_t states =
        samples > UINT64_MAX / ephemerides ? UINT64_MAX : samples * ephemerides;  // saturating, for the text
    return std::unexpected(Cases::PreloadTooLarge{states, ephemerides, samples});
  }

  ConstellationMembers members;
  // Leads from a batch key back to the original satellite, whose id is needed for the tables and
  // the log. Keys cannot collide, as targets are already distinct and observers are numbered. A
  // satellite that is both target and observer is propagated twice, once under each prefix.
  std::map<std::string, const Satellite*> by_key;
  for (const Satellite* target : preload.targets) {
    const std::string key = target_preload_key(target->id);
    members.emplace(key, target->copy_for_window(start, end));
    by_key.emplace(key, target);
  }
  for (std::size_t i = 0; i < observer_satellites.size(); ++i) {
    const std::string key = observer_preload_key(i);
    members.emplace(key, observer_satellites[i].copy_for_window(start, end));
    by_key.emplace(key, &observer_satellites[i]);
  }
  std::optional<std::pair<std::string, std::string>> observer_error;
  for (auto& [key, outcome] :
       build_member_ephemerides(members, start, end, SCHEDULER_PRELOAD_STEP, DevicePreference::CPU)) {
    const auto member = by_key.find(key);
    check_invariant(member != by_key.end(), "the batch answers under the member keys");
    const Satellite& satellite = *member->second;
    if (outcome) {
      // The batch names its tables after the member keys; windows carry the satellite's id.
      outcome->satellite_id = satellite.id;
      preload.keyed_ephemerides.emplace(key, SharedEphemeris(std::move(*outcome)));
    } else if (!key.starts_with("t:")) {
      // Keeping the smallest key makes the reported text independent of the order in which
      // outcomes arrive. Keys compare as text, so "o:10" comes before "o:2".
      if (!observer_error || key < observer_error->first) observer_error.emplace(key, std::move(outcome.error()));
    } else {
      log::write(log::Level::Debug, LOG_TARGET, "Skipped target {} in scheduler ephemeris preload: {}", satellite.id,
                 outcome.error());
      // Recorded rather than returned, so one target that cannot be propagated does not stop the
      // others from being scheduled.
      preload.failed_target_ids.insert(satellite.id);
    }
  }
  // Tested before the observer error, so a stopped run reports the interruption even when an
  // observer has failed as well.
  if (parallel::stop_requested()) return std::unexpected(Cases::Interrupted{});
  if (observer_error) return std::unexpected(Cases::ObserverPropagation{std::move(observer_error->second)});

  // Counted before the failed targets are erased below. With 5 distinct targets and 2 failures the
  // log reads 3/5 propagated, 2 skipped.
  const std::size_t distinct = preload.targets.size();
  const std::size_t failed = preload.failed_target_ids.size();
  if (failed > 0) {
    log::write(log::Level::Warn, LOG_TARGET, "scheduler ephemeris preload: {}/{} targets propagated, {} skipped",
               distinct - failed, distinct, failed);
  } else {
    log::write(log::Level::Info, LOG_TARGET, "scheduler ephemeris preload: {}/{} targets propagated", distinct,
               distinct);
  }
  // The access fill requires an ephemeris for every target it is given, so the failed ones must
  // leave the list here. The order of the rest is kept.
  std::erase_if(preload.targets,
                [&](const Satellite* target) { return preload.failed_target_ids.contains(target->id); });
  return preload;
}

std::map<std::string, SharedEphemeris> index_ephemerides_by_satellite(std::span<const Satellite> observer_satellites,
                                                                      const KeyedEphemerides& keyed) {
  std::map<std::string, SharedEphemeris> index;
  // Observers go in first so that the loop over targets can overwrite them. Among observers with
  // the same id, the one with the highest index stays.
  for (std::size_t i = 0; i < observer_satellites.size(); ++i) {
    // An observer without an ephemeris is passed over and gets no entry.
    if (const auto found = keyed.find(observer_preload_key(i)); found != keyed.end())
      index.insert_or_assign(observer_satellites[i].id, found->second);
  }
  for (const auto& [key, ephemeris] : keyed) {
    // Dropping the two characters of the prefix gives back the satellite id.
    if (key.starts_with("t:")) index.insert_or_assign(key.substr(2), ephemeris);
  }
  return index;
}

// The sensor table already gives each entry the first index holding its id.
std::optional<std::string> repeated_sensor_id(const SensorNetwork& network) {
  // For sensors with ids A, B, A the slots are 0, 1, 0. The third entry has slot 0 at position 2,
  // so A is returned.
  const std::vector<NetworkSensor> sensors = collect_network_sensors(network);
  for (std::size_t j = 0; j < sensors.size(); ++j)
    if (sensors[j].slot != j) return sensors[j].sensor->id;
  return std::nullopt;
}

std::expected<SensorSchedulingContext, SchedulingContextError> build_scheduling_context(
    const SensorNetwork& network, std::span<const Satellite* const> request_targets, const ModifiedJulianDate& start,
    const ModifiedJulianDate& end) {
  if (auto checked = check_scheduling_horizon(start, end); !checked) return std::unexpected(checked.error());
  if (auto repeated = repeated_sensor_id(network))
    return std::unexpected(Cases::DuplicateSensorId{std::move(*repeated)});
  // The pairs are refused before anything is propagated, like an over-long horizon.
  const std::set<std::string> distinct = [&] {
    // Counts ids as the preload does, so a target requested several times weighs only once against
    // the pair limit.
    std::set<std::string> ids;
    for (const Satellite* target : request_targets) ids.insert(target->id);
    return ids;
  }();
  // The fill repeats this check on the targets that survive propagation. Their number can only be
  // equal or smaller, so a request that passes here passes there too.
  if (auto refused = access_fill_size_refusal(network.hosted_sensor_count(), distinct.size()))
    return std::unexpected(Cases::AccessFill{std::move(*refused)});
  auto preload = preload_scheduler_ephemerides(network.observer_satellites, request_targets, start, end);
  if (!preload) return std::unexpected(preload.error());
  // Failed targets are already gone from preload->targets, so they have no entries in the fill.
  // The context's failed_target_ids is what tells them apart from targets without any window.
  auto fill = fill_scheduling_access(network, start, end, preload->targets, preload->keyed_ephemerides);
  if (!fill) return std::unexpected(Cases::AccessFill{std::move(fill.error())});
  // Collected in the same host and sensor order as the access fill: stations first, then observer
  // satellites. Sensors are listed even if there are no targets.
  std::vector<std::string> sensor_ids;
  for (const GroundStation& station : network.ground_stations)
    for (const Sensor& sensor : station.sensors) sensor_ids.push_back(sensor.id);
  for (const Satellite& observer : network.observer_satellites)
    for (const Sensor& sensor : observer.sensors) sensor_ids.push_back(sensor.id);
  // The values follow the member order of SensorSchedulingContext. The start and end epochs share
  // a type, so swapping them would still compile.
  return SensorSchedulingContext{
      std::move(*fill),
      start,
      end,
      std::move(preload->failed_target_ids),
      index_ephemerides_by_satellite(network.observer_satellites, preload->keyed_ephemerides),
      std::move(sensor_ids)};
}

}  // namespace nv
