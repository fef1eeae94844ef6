/*
 * Makes synthetic observations from satellite states. One entry point measures a satellite from
 * the Earth's centre or a ground site and applies a light-time solution; the other two let a
 * sensor hosted on one satellite observe another, sharing the sensor lookup and the seeded
 * simulation call. For these two the observer is propagated in place, while the target is left
 * unchanged: the single-epoch call propagates a copy of it, and the batch reads its stored
 * ephemeris.
 */
#include "estimation/satellite/simulated_observations.hpp"

#include <cmath>

#include <fmt/format.h>

#include "bodies/satellite/site_direction.hpp"
#include "elements/ephemeris_span.hpp"
#include "estimation/observation/simulated_observation.hpp"
#include "parallel/pool.hpp"

namespace nv {
namespace {

// Uses the changing state query, so the satellite passed in may be altered; a caller that must
// keep it intact passes a clone.
std::expected<CartesianState, Error> propagated(Satellite& satellite, const ModifiedJulianDate& epoch,
                                                ReferenceFrame frame) {
  auto state = satellite.state_at_epoch_mut(epoch, frame);
  if (!state) return std::unexpected(Error::from(state.error()));
  return std::move(*state);
}

// The first hosted sensor with the id, after the self-observation check (in that order, so a
// satellite observing itself is told so whatever its sensors).
std::expected<const Sensor*, Error> observing_sensor(const Satellite& observer, std::string_view sensor_id,
                                                     const Satellite& target) {
  if (observer.id == target.id) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("observer satellite '{}' cannot observe itself: observer.id == target.id", observer.id)));
  }
  for (const Sensor& sensor : observer.sensors) {
    // Points into the observer's own sensor list, so it holds only while the observer lives and
    // that list is not modified.
    if (sensor.id == sensor_id) return &sensor;
  }
  return std::unexpected(
      Error::invalid_argument(fmt::format("no sensor with id '{}' is hosted on this observer satellite", sensor_id)));
}

}  // namespace

std::expected<Observation, Error> satellite_observation_at_epoch(Satellite& satellite, const Sensor& sensor,
                                                                 const ModifiedJulianDate& epoch,
                                                                 const std::optional<GeodeticPosition>& observer,
                                                                 ReferenceFrame frame) {
  TopocentricElements elements;
  // Without an observer this stays the origin, standing for the Earth's centre; with one it is
  // replaced by the site's state.
  CartesianState origin{epoch, CartesianVector{}, CartesianVector{}, std::nullopt, frame};
  std::optional<CartesianState> target;
  if (!observer) {
    auto state = propagated(satellite, epoch, frame);
    if (!state) return std::unexpected(state.error());
    const CartesianVector& r = state->position;
    const double range = r.magnitude();
    elements.range = range;
    elements.right_ascension = std::atan2(r.y, r.x);
    // Dividing by the equatorial-plane distance through atan2 keeps the result defined over the
    // poles. For r = (0, 7000, 7000) km the range is 9899.5 km, the right ascension 90° and the
    // declination 45°, held in radians.
    elements.declination = std::atan2(r.z, std::sqrt(r.x * r.x + r.y * r.y));
    // The velocity's projection on the line of sight, positive when receding; without a velocity
    // the range rate stays unset.
    if (state->velocity) elements.range_rate = r.dot(*state->velocity) / range;
    target = std::move(*state);
  } else {
    // Site and satellite through one chain, so that the range does not depend on `frame`.
    auto states = site_and_satellite_in_frame(observer->site_state(epoch), satellite, epoch, frame);
    if (!states) return std::unexpected(Error::from(states.error()));
    origin = std::move(states->site);
    target = std::move(states->satellite);
    const Eigen::Vector3d d = target->position.to_eigen() - origin.position.to_eigen();
    elements.range = d.norm();
    elements.right_ascension = std::atan2(d.y(), d.x());
    elements.declination = std::atan2(d.z(), std::hypot(d.x(), d.y()));
    if (target->velocity) {
      // A site state without a velocity is taken as at rest in the chosen frame.
      const Eigen::Vector3d site_velocity = origin.velocity ? origin.velocity->to_eigen() : Eigen::Vector3d::Zero();
      elements.range_rate = (target->velocity->to_eigen() - site_velocity).dot(d) / *elements.range;
    }
  }
  // Up to here site and satellite are taken at the same instant. The light-time solution starts
  // from those elements and both states, and its result, not the geometric values, goes into the
  // observation.
  auto corrected = solve_light_time_geometry(elements, origin, *target);
  if (!corrected) return std::unexpected(corrected.error());
  return Observation::create(sensor, TopocentricState(*corrected, origin, epoch, frame));
}

std::expected<Observation, Error> satellite_simulated_observation_at_epoch(Satellite& observer,
                                                                           std::string_view sensor_id,
                                                                           const Satellite& target,
                                                                           const ModifiedJulianDate& epoch,
                                                                           ReferenceFrame frame, std::uint64_t seed) {
  // Looked up before any propagation, so a self-observation or an unknown sensor id fails without
  // touching the observer's state.
  auto sensor = observing_sensor(observer, sensor_id, target);
  if (!sensor) return std::unexpected(sensor.error());
  auto origin = propagated(observer, epoch, frame);
  if (!origin) return std::unexpected(origin.error());
  // A private copy: the propagation may move the target's integration checkpoint.
  Satellite copy = target.clone();
  auto state = propagated(copy, epoch, frame);
  if (!state) return std::unexpected(state.error());
  return simulate_topocentric_observation(**sensor, *origin, *state, epoch, frame, seed, target.id);
}

std::expected<std::vector<Observation>, Error> satellite_simulated_observations(
    Satellite& observer, std::string_view sensor_id, const Satellite& target,
    const std::vector<ModifiedJulianDate>& epochs, const SensorConstraints& constraints, std::uint64_t seed) {
  // Resolved once for all epochs, so a bad sensor id is reported even when the epoch list is
  // empty.
  auto sensor = observing_sensor(observer, sensor_id, target);
  if (!sensor) return std::unexpected(sensor.error());
  std::vector<Observation> observations;
  for (const ModifiedJulianDate& epoch : epochs) {
    // A stop returns an error, and the observations made so far are discarded with it.
    if (parallel::stop_requested()) return std::unexpected(Error::failure("interrupted"));
    auto origin = propagated(observer, epoch, ReferenceFrame::TEME);
    if (!origin) return std::unexpected(origin.error());
    // Read only from the stored table, within its span (a lookup outside would give an end knot):
    // the batch never propagates the target.
    std::optional<CartesianState> state;
    // A target without an ephemeris leaves the state empty and ends in the same error as an epoch
    // outside the table.
    if (target.ephemeris) state = state_within_span(target.ephemeris->get(), epoch);
    if (!state) {
      return std::unexpected(
          Error::invalid_argument(fmt::format("target '{}' has no stored state at {}", target.id, epoch)));
    }
    // An epoch that misses the constraints is skipped without an error, so the result can be
    // shorter than the epoch list, or empty, and cannot be matched to it by index. A missing
    // stored state, checked earlier, ends the whole batch instead.
    if (!target_meets_sensor_constraints(*origin, *state, constraints)) continue;
    // Each epoch's call receives the same seed, unchanged.
    auto observation =
        simulate_topocentric_observation(**sensor, *origin, *state, epoch, ReferenceFrame::TEME, seed, target.id);
    if (!observation) return std::unexpected(observation.error());
    observations.push_back(std::move(*observation));
  }
  return observations;
}

}  // namespace nv
