// Observations made by or of one satellite without real sensor data: a noiseless observation of
// the satellite from a ground site or the Earth's centre, and seeded noisy observations of another
// satellite by a sensor the satellite hosts, its own propagated state being the moving observer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "sensors/sensor_constraints.hpp"
#include "core/error.hpp"
#include "elements/geodetic.hpp"
#include "estimation/observation/observation.hpp"

namespace nv {

// What `sensor` sees of `satellite` at `epoch` in `frame`, without noise: from the Earth's centre
// without `observer`, else from the site. Angles follow the light-time-retarded line of sight
// when both states have a velocity; range and range rate stay geometric. The satellite's
// integration checkpoint may advance.
std::expected<Observation, Error> satellite_observation_at_epoch(Satellite& satellite, const Sensor& sensor,
                                                                 const ModifiedJulianDate& epoch,
                                                                 const std::optional<GeodeticPosition>& observer,
                                                                 ReferenceFrame frame);

// One seeded observation of `target` (propagated on a copy) by the hosted sensor `sensor_id`
// of `observer`, whose own propagated state is the origin.
std::expected<Observation, Error> satellite_simulated_observation_at_epoch(Satellite& observer,
                                                                           std::string_view sensor_id,
                                                                           const Satellite& target,
                                                                           const ModifiedJulianDate& epoch,
                                                                           ReferenceFrame frame, std::uint64_t seed);

// One TEME observation per epoch (in the order given) at which the target, read from its cached
// ephemeris only, meets `constraints` from the observer; nothing is returned on failure.
std::expected<std::vector<Observation>, Error> satellite_simulated_observations(
    Satellite& observer, std::string_view sensor_id, const Satellite& target,
    const std::vector<ModifiedJulianDate>& epochs, const SensorConstraints& constraints, std::uint64_t seed);

}  // namespace nv
