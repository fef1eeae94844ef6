/*
 * Simulates what one sensor hosted on a ground station sees of a satellite, by two routes that end
 * in the same noise-adding simulation. The batch route reads the target from its stored ephemeris
 * and skips epochs that fail the constraints; the single-epoch route propagates a clone and
 * applies no constraints. Both resolve the sensor first and pass on the same ids, so for equal
 * seed and epoch they start from the same noise stream.
 */
#include "estimation/observation/station_observations.hpp"

#include <fmt/format.h>

#include "bodies/satellite/site_direction.hpp"
#include "elements/ephemeris_span.hpp"
#include "estimation/observation/simulated_observation.hpp"
#include "parallel/pool.hpp"

namespace nv {
namespace {

// The pointer is borrowed from the station and must not outlive it. On success it is not null, so
// callers dereference it unchecked.
std::expected<const Sensor*, Error> hosted_sensor(const GroundStation& station, std::string_view sensor_id) {
  const Sensor* sensor = station.find_sensor(sensor_id);
  if (sensor == nullptr) {
    return std::unexpected(
        Error::invalid_argument(fmt::format("no sensor with id '{}' is hosted on this ground station", sensor_id)));
  }
  return sensor;
}

}  // namespace

std::expected<std::vector<Observation>, Error> station_simulated_observations(
    const GroundStation& station, std::string_view sensor_id, const Satellite& target,
    const std::vector<ModifiedJulianDate>& epochs, const SensorConstraints& constraints, std::uint64_t seed) {
  auto sensor = hosted_sensor(station, sensor_id);
  if (!sensor) return std::unexpected(sensor.error());
  std::vector<Observation> observations;
  // Noise depends on the epoch and not on the position in the list, so a repeated epoch that
  // passes gives the same observation twice.
  for (const ModifiedJulianDate& epoch : epochs) {
    // Polled once per epoch; a stop discards the observations gathered so far.
    if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
    auto observer =
        station.observer_state(epoch).to_reference_frame(ReferenceFrame::TEME, PerformancePriority::Balanced);
    if (!observer) return std::unexpected(observer.error());
    // Read only from the stored table, within its span (a lookup outside would give an end knot):
    // the batch never propagates the target.
    std::optional<CartesianState> state;
    // A target without an ephemeris and an epoch outside the span both leave the state empty and
    // share the error below.
    if (target.ephemeris) state = state_within_span(target.ephemeris->get(), epoch);
    if (!state) {
      return std::unexpected(Error::invalid_argument(
          fmt::format("target '{}' has no stored state at {}", target.id, epoch.debug_string())));
    }
    // Gating before the simulation means a rejected epoch cannot fail on a missing truth element,
    // and skipping it does not shift the noise of later epochs.
    if (!target_meets_sensor_constraints(*observer, *state, constraints)) continue;
    auto observation =
        simulate_topocentric_observation(**sensor, *observer, *state, epoch, ReferenceFrame::TEME, seed, target.id);
    if (!observation) return std::unexpected(observation.error());
    observations.push_back(std::move(*observation));
  }
  return observations;
}

std::expected<Observation, Error> station_simulated_observation_at_epoch(const GroundStation& station,
                                                                         std::string_view sensor_id,
                                                                         const Satellite& target,
                                                                         const ModifiedJulianDate& epoch,
                                                                         ReferenceFrame frame, std::uint64_t seed) {
  auto sensor = hosted_sensor(station, sensor_id);
  if (!sensor) return std::unexpected(sensor.error());
  // A private copy: the propagation may move its integration checkpoint. Site and target go
  // through one chain, so that the range does not depend on `frame`.
  Satellite copy = target.clone();
  // Yields both states already in `frame`, as the simulation needs, because it does not rotate the
  // angles.
  auto states = site_and_satellite_in_frame(station.observer_state(epoch), copy, epoch, frame);
  if (!states) return std::unexpected(Error::from(states.error()));
  return simulate_topocentric_observation(**sensor, states->site, states->satellite, epoch, frame, seed, target.id);
}

}  // namespace nv
