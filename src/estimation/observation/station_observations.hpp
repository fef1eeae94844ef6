// Simulated observations of a satellite made by one sensor of a ground station: a batch at given
// epochs, read from the target's stored ephemeris and kept only where the target meets a set of
// constraints, and a single observation at one epoch from the target's own propagation,
// whatever the geometry. Both work on a copy of the target and leave the station unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "sensors/ground_station.hpp"
#include "core/error.hpp"
#include "estimation/observation/observation.hpp"

namespace nv {

// One TEME observation per epoch (in the order given) at which the target, interpolated from its
// cached ephemeris, meets `constraints` from the site. Fails for an unknown sensor id (before any
// epoch, also for none), for an epoch the cache does not cover, and with the simulation's error
// at an epoch that passed the gate; nothing is returned on failure.
std::expected<std::vector<Observation>, Error> station_simulated_observations(
    const GroundStation& station, std::string_view sensor_id, const Satellite& target,
    const std::vector<ModifiedJulianDate>& epochs, const SensorConstraints& constraints, std::uint64_t seed);

// One observation in `frame` at `epoch`, the target propagated on a copy.
std::expected<Observation, Error> station_simulated_observation_at_epoch(const GroundStation& station,
                                                                         std::string_view sensor_id,
                                                                         const Satellite& target,
                                                                         const ModifiedJulianDate& epoch,
                                                                         ReferenceFrame frame, std::uint64_t seed);

}  // namespace nv
