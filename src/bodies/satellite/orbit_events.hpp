// The next apsis or equator crossing after the epoch of a satellite's own orbit, found on the
// states its dispatch answers with (cache, analytic propagator or integrator), so the events
// are those of whichever source the satellite holds.
#pragma once

#include <cstdint>
#include <expected>

#include "elements/cartesian_state.hpp"
#include "propagation/propagation_error.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

struct Satellite;

// Which sign change of the event value counts as the event.
enum class CrossingDirection : std::uint8_t { Falling = 0, Rising = 1, AnySign = 2 };

// An event value or its rate, read from one TEME state.
using OrbitEventFunction = double (*)(const CartesianState&);

// Radial velocity (r·v)/|r| [km/s]; zero without a velocity or at the origin.
double radial_velocity_event_value(const CartesianState& state);
// The two-body rate of the radial velocity, (|v|² − μ/|r| − ṙ²)/|r| [km/s²], so that
// −value/rate is a Newton step in seconds. Zero without a velocity or at the origin.
double radial_velocity_event_rate(const CartesianState& state);
// Position z [km] and velocity z [km/s] (zero without a velocity).
double equator_event_value(const CartesianState& state);
double equator_event_rate(const CartesianState& state);

// The six events, each the epoch of the next occurrence after the reference state's epoch.
std::expected<ModifiedJulianDate, PropagationError> next_apogee_epoch(Satellite& satellite);
std::expected<ModifiedJulianDate, PropagationError> next_perigee_epoch(Satellite& satellite);
// Whichever of the next apogee and the next perigee comes first.
std::expected<ModifiedJulianDate, PropagationError> next_tangent_epoch(Satellite& satellite);
std::expected<ModifiedJulianDate, PropagationError> next_descending_node_epoch(Satellite& satellite);
std::expected<ModifiedJulianDate, PropagationError> next_ascending_node_epoch(Satellite& satellite);
std::expected<ModifiedJulianDate, PropagationError> next_node_epoch(Satellite& satellite);

}  // namespace nv
