// `Satellite.get_observation_at_epoch`, `get_simulated_observation_at_epoch` and
// `get_simulated_observations`: observations of this satellite, and by the sensors it hosts.
#include <optional>
#include <vector>

#include "bindings/bodies/classes.hpp"
#include "bindings/bodies/state_query.hpp"
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/elements/geometry.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/estimation/satellite_members.hpp"
#include "bindings/time/classes.hpp"
#include "estimation/satellite/simulated_observations.hpp"

namespace nv::py {

// Adds the observation methods to the caller's class object and returns the same reference for
// chaining. The lambdas take the satellite as a non-const reference, because answering may
// propagate it. The two single-epoch methods go through run_state_query and carry no call policy,
// while the list method calls its function directly and is registered with interruptible_call. A
// new method should follow one of these two patterns.
Class<Satellite>& add_satellite_observation_members(Class<Satellite>& c) {
  return c
      .method(
          "get_observation_at_epoch", {"sensor", "epoch", arg("observer", none), arg("reference_frame", none)},
          [](Satellite& s, Sensor sensor, ModifiedJulianDate epoch, std::optional<GeodeticPosition> observer,
             std::optional<ReferenceFrame> frame) {
            // may_integrate is evaluated before the query starts, and its answer tells
            // run_state_query what kind of work to expect. The inner lambda captures by reference,
            // so it must not outlive this call.
            return run_state_query(may_integrate(s), [&] {
              // The two optionals are treated differently. A missing frame is replaced by TEME
              // here, but a missing observer is passed on empty, since that is how the Earth's
              // centre is requested.
              return satellite_observation_at_epoch(s, sensor, epoch, observer, frame.value_or(ReferenceFrame::TEME));
            });
          },
          R"(A noiseless observation of this satellite at one epoch.

Seen from the ground site ``observer``, or from the Earth's centre without one. Range and range
rate are geometric; the angles follow the light-time-retarded line of sight when both states
have a velocity. The sensor's noise values are carried, not applied.

Args:
    sensor (Sensor): The observing sensor; the observation keeps a copy.
    epoch (ModifiedJulianDate): The observation epoch.
    observer (GeodeticPosition | None): The ground site, or None for the Earth's centre.
    reference_frame (ReferenceFrame | None): Frame of the observation; None means TEME.

Returns:
    Observation: The observation.

Raises:
    ValueError: when the propagation, a frame conversion or the light-time solution fails.)")
      .method(
          "get_simulated_observation_at_epoch", {"sensor_id", "target", "epoch", "reference_frame", "seed"},
          [](Satellite& s, std::string sensor_id, Satellite target, ModifiedJulianDate epoch, ReferenceFrame frame,
             std::uint64_t seed) {
            // Two satellites are propagated for one observation, so it is enough that either may
            // integrate. If s reports false and target reports true, the query runs with true;
            // testing s alone would misreport that case.
            return run_state_query(may_integrate(s) || may_integrate(target), [&] {
              // The target was taken by value, so propagating it changes this call's copy and not
              // the caller's satellite. The seed is passed on unchanged: repeating a call with the
              // same seed, epoch, sensor id and target id gives the same noise.
              return satellite_simulated_observation_at_epoch(s, sensor_id, target, epoch, frame, seed);
            });
          },
          R"(One simulated observation of another satellite by a sensor this satellite hosts.

This satellite's propagated state, with its velocity, is the observer; the target is propagated
on a copy. The hosted sensor measures the light-time-corrected truth plus seeded noise on every
channel it declares a noise for; the noise depends only on ``seed``, the epoch, the sensor id and
the target id. No visibility gate applies.

Args:
    sensor_id (str): Id of the hosted sensor that observes.
    target (Satellite): The observed satellite (copied).
    epoch (ModifiedJulianDate): The observation epoch.
    reference_frame (ReferenceFrame): Frame of the observation.
    seed (int): Seed of the noise [unsigned 64-bit].

Returns:
    Observation: The simulated observation.

Raises:
    ValueError: when the target has this satellite's id, no hosted sensor has the id, a
        propagation fails or the sensor cannot simulate the geometry.)")
      .method(
          "get_simulated_observations", {"sensor_id", "target", "epochs", "constraints", "seed"},
          [](Satellite& s, std::string sensor_id, Satellite target, std::vector<ModifiedJulianDate> epochs,
             SensorConstraints constraints, std::uint64_t seed) {
            // No frame is passed because this method works in TEME. The result holds visible
            // epochs only: with 100 epochs of which 40 meet the constraints, it has 40 entries, so
            // callers must match by observation epoch and not by list position. Since the noise
            // follows the single-observation rule, one seed serves the whole list, and an epoch
            // given twice gets the same noise both times.
            return satellite_simulated_observations(s, sensor_id, target, epochs, constraints, seed);
          },
          R"(Simulated observations of another satellite at the epochs where it meets the constraints.

At each epoch, in the order given, this satellite is propagated (TEME) and the target is read
from its cached ephemeris (it is never propagated here); the epoch is kept when the target meets
``constraints`` from this satellite, and the hosted sensor measures it as
``get_simulated_observation_at_epoch`` does, in TEME.

Args:
    sensor_id (str): Id of the hosted sensor that observes.
    target (Satellite): The observed satellite, with a cached ephemeris covering the epochs.
    epochs (list[ModifiedJulianDate]): The observation epochs.
    constraints (SensorConstraints): The visibility gate of every epoch.
    seed (int): Seed of the noise [unsigned 64-bit].

Returns:
    list[Observation]: One observation per visible epoch, in epoch order.

Raises:
    ValueError: when the target has this satellite's id, no hosted sensor has the id, a
        propagation fails, the cache has no state at an epoch or the sensor cannot simulate
        the geometry; nothing partial is returned.)",
          interruptible_call);
}

}  // namespace nv::py
