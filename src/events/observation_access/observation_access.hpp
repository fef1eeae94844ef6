// The access queries of an observation against a satellite's or a constellation's cached
// ephemerides: the candidates gathered (members in id order), then the observation's query.
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "bodies/constellation/constellation.hpp"
#include "bodies/satellite/satellite.hpp"
#include "core/error_variant.hpp"
#include "access/access_windows.hpp"

namespace nv {

namespace detail {
struct ObservationAccessErrorCases {
  struct MissingEphemeris {
    std::string satellite_id;
  };
  struct Query {
    AccessQueryError error;
  };
  using Variant = std::variant<MissingEphemeris, Query>;
};
}  // namespace detail

// "satellite '{}' has no cached ephemeris; call cache_ephemeris(start, end, ...) first", or the
// query's own text.
struct ObservationAccessError : ErrorVariant<detail::ObservationAccessErrorCases> {
  using ErrorVariant::ErrorVariant;
  std::string to_string() const;
  bool interrupted() const;
};

// Which observation class asks, for the log records of the constellation query.
enum class ObservationKind { Horizon, Topocentric };

// Copies of the members' cached ephemerides in ascending (bytewise) id order; the first member
// without one, in that order, fails the call.
std::expected<std::vector<Ephemeris>, ObservationAccessError> collect_sorted_constellation_ephemerides(
    const Constellation& constellation);

// The satellite's cached ephemeris as the only candidate.
std::expected<SensorAccessReport, ObservationAccessError> observation_access_to_satellite(
    const CartesianState& observer, const AccessBoreInput& bore, const Satellite& satellite,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, const SensorConstraints& constraints);

// Every member's cached ephemeris, in member-id order.
std::expected<SensorAccessReport, ObservationAccessError> observation_access_to_constellation(
    ObservationKind kind, const CartesianState& observer, const AccessBoreInput& bore,
    const Constellation& constellation, const ModifiedJulianDate& start, const ModifiedJulianDate& end,
    const SensorConstraints& constraints);

// A missing ephemeris or a failed query, passed on as a refused request.
inline Error::Kind error_kind(const ObservationAccessError&) { return Error::Kind::InvalidArgument; }

}  // namespace nv
