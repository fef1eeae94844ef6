// The two seeded simulations of observations of a satellite from a `norvane.bodies.GroundStation`.
#include "bindings/bodies/classes.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/elements/geometry.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/estimation/ground_station_members.hpp"
#include "bindings/time/classes.hpp"
#include "estimation/observation/station_observations.hpp"

namespace nv::py {

// Attaches two seeded simulation methods to an already declared GroundStation class and returns
// the class reference, so the caller can keep chaining. Each lambda hands its arguments to one
// native function and returns what comes back, so visibility, propagation and noise are settled
// there. The first takes a list of epochs behind a constraint gate and runs under
// interruptible_call; the second takes one epoch with no gate and runs under release_gil. Neither
// keeps anything between calls, so the seed has to be passed each time.
Class<GroundStation>& add_ground_station_observation_members(Class<GroundStation>& c) {
  return c
      .method(
          "get_simulated_observations", {"sensor_id", "target", "epochs", "constraints", "seed"},
          [](const GroundStation& s, std::string sensor_id, Satellite target, std::vector<ModifiedJulianDate> epochs,
             SensorConstraints constraints, std::uint64_t seed) {
            // The result can be shorter than epochs, so it must not be paired with them by index:
            // of four epochs with the second and third hidden, two observations come back and the
            // second belongs to the fourth epoch.
            return station_simulated_observations(s, sensor_id, target, epochs, constraints, seed);
          },
          R"(Simulated observations of a satellite at the epochs where it meets the constraints.

At each epoch, in the order given, the target is read from its cached ephemeris (it is never
propagated here) and kept when it meets ``constraints`` from the site; the hosted sensor then
measures it in TEME: the light-time-corrected truth plus seeded noise on every channel the sensor
declares a noise for. The noise depends only on ``seed``, the epoch, the sensor id and the
target id.

Args:
    sensor_id (str): Id of the hosted sensor that observes.
    target (Satellite): The observed satellite, with a cached ephemeris covering the epochs.
    epochs (list[ModifiedJulianDate]): The observation epochs.
    constraints (SensorConstraints): The visibility gate of every epoch.
    seed (int): Seed of the noise [unsigned 64-bit].

Returns:
    list[Observation]: One observation per visible epoch, in epoch order.

Raises:
    ValueError: when no hosted sensor has the id, the cache has no state at an epoch, or the
        sensor cannot simulate the geometry (TDOA or FDOA noise, a channel the truth lacks).)",
          interruptible_call)
      .method(
          "get_simulated_observation_at_epoch", {"sensor_id", "target", "epoch", "reference_frame", "seed"},
          [](const GroundStation& s, std::string sensor_id, Satellite target, ModifiedJulianDate epoch,
             ReferenceFrame frame, std::uint64_t seed) {
            // The frame stands where the list method takes its constraints. With no gate on this
            // path, a satellite below the horizon still yields an observation, and a caller who
            // needs visibility has to test it separately.
            return station_simulated_observation_at_epoch(s, sensor_id, target, epoch, frame, seed);
          },
          R"(One simulated observation of a satellite at an epoch, whatever the geometry.

The target is propagated on a copy to ``epoch`` in ``reference_frame``; the site state is used
as it is in ITRF and converted otherwise. No visibility gate applies.

Args:
    sensor_id (str): Id of the hosted sensor that observes.
    target (Satellite): The observed satellite.
    epoch (ModifiedJulianDate): The observation epoch.
    reference_frame (ReferenceFrame): Frame of the observation.
    seed (int): Seed of the noise [unsigned 64-bit].

Returns:
    Observation: The simulated observation.

Raises:
    ValueError: when no hosted sensor has the id, the propagation or a frame conversion fails,
        or the sensor cannot simulate the geometry.)",
          release_gil);
}

}  // namespace nv::py
