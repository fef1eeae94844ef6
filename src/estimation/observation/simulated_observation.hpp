// Observations made from states: whether a target is observable under a sensor's gates at one
// instant, the one-way light-time correction of topocentric angles, seeded simulated
// observations carrying the sensor's noise, and noiseless geocentric observations for fitting
// element sets to states.
//
// A simulated observation's noise is a pure function of (seed, epoch, sensor id, target id):
// callers simulating many observations on many threads share no generator and get the same
// values in any order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <Eigen/Core>

#include "sensors/sensor_constraints.hpp"
#include "sensors/sensor.hpp"
#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/topocentric_state.hpp"
#include "estimation/observation/observation.hpp"

namespace nv {

// Starting word of every simulated observation's noise stream, before the seed material is
// absorbed.
inline constexpr std::uint64_t SIMULATION_STREAM_BASIS = 0x52192d002e96eaf1ull;
// Floor of |cos δ| when scaling right-ascension noise, so the pole gives a large finite scale.
inline constexpr double SIMULATION_POLE_FLOOR = 1e-6;

// True when both states share one epoch (as stored) and the access margin of the line of sight
// under `constraints`, with the analytic Sun and Moon at that epoch, is zero or positive. Never
// fails: differing epochs, an unavailable Sun or Moon and a NaN margin all answer false.
bool target_meets_sensor_constraints(const CartesianState& observer, const CartesianState& target,
                                     const SensorConstraints& constraints);

// The Sun and Moon positions (TEME-aligned, km) a caller evaluating many targets at one epoch
// computes once; the one-call form above computes them per call.
struct SunMoonPositions {
  Eigen::Vector3d sun;
  Eigen::Vector3d moon;
};
std::optional<SunMoonPositions> analytic_sun_moon_positions(const ModifiedJulianDate& epoch);

// As above, with the epoch's Sun and Moon already at hand.
bool target_meets_sensor_constraints(const CartesianState& observer, const CartesianState& target,
                                     const SensorConstraints& constraints, const SunMoonPositions& bodies);

// `elements` with the angles taken from the light-time-retarded line of sight (the rates only
// where they were present); range and range rate stay geometric. Unchanged when either state has
// no velocity. Fails for a target at or above the speed of light and with the solver's error.
std::expected<TopocentricElements, Error> solve_light_time_geometry(const TopocentricElements& elements,
                                                                    const CartesianState& observer,
                                                                    const CartesianState& target);

// The noise stream of one simulated observation: the FNV-1a step applied from
// SIMULATION_STREAM_BASIS to the little-endian bytes of the seed, the epoch's days and
// nanoseconds and the FNV-1a hashes of the two ids.
std::uint64_t simulation_stream_state(std::uint64_t seed, const ModifiedJulianDate& epoch, std::string_view sensor_id,
                                      std::string_view target_id);

// What `sensor` measures of `target` from `observer` (both given in `frame` at `epoch`): the
// light-time-corrected truth plus seeded noise on every channel the sensor declares a noise for
// (σ = 0 reproduces the truth), in `frame`. Refuses TDOA and FDOA sensors and a declared channel
// the truth geometry lacks.
std::expected<Observation, Error> simulate_topocentric_observation(const Sensor& sensor, const CartesianState& observer,
                                                                   const CartesianState& target,
                                                                   const ModifiedJulianDate& epoch,
                                                                   ReferenceFrame frame, std::uint64_t seed,
                                                                   std::string_view target_id);

// A noiseless observation of a TEME state from the Earth's centre: angles and range, and the
// range rate when the state has a velocity; no light time.
std::expected<Observation, Error> synthetic_observation_from_states(const Sensor& sensor, const CartesianState& state);

}  // namespace nv
