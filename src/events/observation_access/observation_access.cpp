/*
 * Answers sensor access queries from ephemerides that the satellites already cache; nothing is
 * propagated here. The single-satellite query passes its one table on directly, while the
 * constellation query first gathers copies of the members' tables in id order and then hands
 * pointers to them to the same underlying access search. A missing table stops either query before
 * the search starts, and a failure of the search itself is wrapped so that callers can still tell
 * an interruption from other errors.
 */
#include "events/observation_access/observation_access.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "log/log.hpp"

namespace nv {

namespace {

using Cases = ObservationAccessError;

constexpr const char* ELEMENTS_TARGET = "norvane::elements";

// The steady clock never runs backwards, so a change of the system time during a query cannot
// distort the logged duration.
double elapsed_seconds(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// ["a", "b"]
std::string quoted_list(const std::vector<const std::string*>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + *ids[i] + "\"";
  }
  return text + "]";
}

// The pointers refer to the elements of the argument, so that vector must outlive them and must
// not grow or be moved from while they are in use.
std::vector<const Ephemeris*> pointers(const std::vector<Ephemeris>& ephemerides) {
  std::vector<const Ephemeris*> out;
  out.reserve(ephemerides.size());
  for (const auto& e : ephemerides) out.push_back(&e);
  return out;
}

}  // namespace

std::string ObservationAccessError::to_string() const {
  if (const auto* missing = std::get_if<MissingEphemeris>(&value)) {
    return fmt::format("satellite '{}' has no cached ephemeris; call cache_ephemeris(start, end, ...) first",
                       missing->satellite_id);
  }
  return std::get<Query>(value).error.to_string();
}

// A missing ephemeris is never an interruption; only the wrapped query error can report one.
bool ObservationAccessError::interrupted() const {
  const auto* query = std::get_if<Query>(&value);
  return query != nullptr && query->error.interrupted();
}

std::expected<std::vector<Ephemeris>, ObservationAccessError> collect_sorted_constellation_ephemerides(
    const Constellation& constellation) {
  std::vector<const std::string*> ids;
  ids.reserve(constellation.members.size());
  for (const auto& [id, member] : constellation.members) ids.push_back(&id);
  // std::string compares bytewise, a prefix first.
  std::sort(ids.begin(), ids.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  // All the missing members are gathered before failing, so the log names each of them while the
  // error carries just the first. With members c, a and b, of which c and b lack a table, the log
  // lists ["b", "c"] and the error names b.
  std::vector<const std::string*> missing;
  for (const auto* id : ids) {
    if (!constellation.members.at(*id).ephemeris) missing.push_back(id);
  }
  if (!missing.empty()) {
    NV_WARN(ELEMENTS_TARGET, "collect_sorted_constellation_ephemerides: {} satellite(s) missing cached ephemeris: {}",
            missing.size(), quoted_list(missing));
    return std::unexpected(Cases::MissingEphemeris{*missing.front()});
  }
  std::vector<Ephemeris> out;
  out.reserve(ids.size());
  // Each table is copied, so the result does not depend on the constellation's lifetime, at the
  // cost of memory that grows with the members and their tables. An empty constellation gives an
  // empty vector, not an error.
  for (const auto* id : ids) out.push_back(constellation.members.at(*id).ephemeris->get());
  NV_DEBUG(ELEMENTS_TARGET, "collect_sorted_constellation_ephemerides: collected {} ephemerides {}", out.size(),
           quoted_list(ids));
  return out;
}

std::expected<SensorAccessReport, ObservationAccessError> observation_access_to_satellite(
    const CartesianState& observer, const AccessBoreInput& bore, const Satellite& satellite,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, const SensorConstraints& constraints) {
  if (!satellite.ephemeris) return std::unexpected(Cases::MissingEphemeris{satellite.id});
  const Ephemeris* target = &satellite.ephemeris->get();
  // The span covers the local pointer itself, a list of length one, so the satellite's table is
  // read in place without a copy.
  auto report =
      observation_sensor_access(observer, std::span<const Ephemeris* const>(&target, 1), start, end, constraints, bore);
  if (!report) return std::unexpected(Cases::Query{std::move(report.error())});
  return std::move(*report);
}

std::expected<SensorAccessReport, ObservationAccessError> observation_access_to_constellation(
    ObservationKind kind, const CartesianState& observer, const AccessBoreInput& bore,
    const Constellation& constellation, const ModifiedJulianDate& start, const ModifiedJulianDate& end,
    const SensorConstraints& constraints) {
  // The kind chooses only the log target and the name in the messages; the search below is the
  // same for both.
  const bool horizon = kind == ObservationKind::Horizon;
  const char* target = horizon ? "norvane::elements::horizon_state" : "norvane::elements::topocentric_state";
  const char* name = horizon ? "HorizonState" : "TopocentricState";
  // A bore given as an ephemeris pointer counts as tracking; the flag is used for the log record
  // alone.
  const bool tracking = std::holds_alternative<const Ephemeris*>(bore);
  const auto began = std::chrono::steady_clock::now();
  NV_INFO(target, "{}::get_sensor_access_to_constellation: entry sat_count={} window=[{}, {}] tracking={}", name,
          constellation.members.size(), start, end, tracking ? "true" : "false");
  auto candidates = collect_sorted_constellation_ephemerides(constellation);
  if (!candidates) {
    NV_WARN(target, "{}::get_sensor_access_to_constellation: failed to collect ephemerides after {}s: {}", name,
            elapsed_seconds(began), candidates.error().to_string());
    return std::unexpected(std::move(candidates.error()));
  }
  // These point into `candidates`, which stays alive and unchanged until the search has returned.
  const auto targets = pointers(*candidates);
  auto report = observation_sensor_access(observer, targets, start, end, constraints, bore);
  if (!report) {
    NV_WARN(target, "{}::get_sensor_access_to_constellation: error after {}s: {}", name, elapsed_seconds(began),
            report.error().to_string());
    return std::unexpected(Cases::Query{std::move(report.error())});
  }
  NV_INFO(target, "{}::get_sensor_access_to_constellation: exit sat_count={} accesses={} elapsed={}s", name,
          constellation.members.size(), report->accesses.size(), elapsed_seconds(began));
  // The report is moved out of its expected because the function returns a different error type,
  // so the local cannot be returned as it is.
  return std::move(*report);
}

}  // namespace nv
