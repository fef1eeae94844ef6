// Orbit events: a fixed-step scan for the sign change of an event value, then a safeguarded
// Newton refinement inside the bracket down to a true root. Every state is the satellite's TEME
// dispatch state.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "forces/gravity/earth_model.hpp"
#include "bodies/satellite/satellite.hpp"

namespace nv {

namespace {

// Read once the model has been built, so every search and the period estimate agree.
double earth_mu() { return bodies::egm2008_earth_model().mu; }

constexpr int SCAN_STEPS_PER_PERIOD = 36;
constexpr int SCAN_STEPS = 2 * SCAN_STEPS_PER_PERIOD;
// Bisection alone narrows the longest bracket (1/36 of a period of days) below a microsecond in
// about 40 halvings; Newton steps usually finish in a handful.
constexpr int MAX_REFINEMENTS = 64;
// Seconds: the smallest offset into the bracket, and the Newton step or bracket width that
// counts as converged.
constexpr double MIN_OFFSET = 1e-6;
constexpr double CONVERGED_STEP = 1e-6;
constexpr double FLAT_RATE = 1e-30;
constexpr double ORIGIN_RADIUS = 1e-12;  // km

double norm(const CartesianVector& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }
double dot(const CartesianVector& a, const CartesianVector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Where every search starts: the Cartesian state, else the element set's epoch state.
std::expected<CartesianState, PropagationError> reference_state(const Satellite& satellite) {
  if (satellite.cartesian_state) return *satellite.cartesian_state;
  if (satellite.tle) {
    if (auto state = tle_cartesian_state(*satellite.tle)) return std::move(*state);
  }
  return std::unexpected(PropagationError{PropagationErrorKind::MissingSatelliteState, satellite.id});
}

// 1/36 of the two-body period of the reference state, to the nanosecond; zero for a period
// that is not finite (an escape orbit), which then finds no bracket.
TimeSpan scan_step(const CartesianState& reference) {
  const double mu = earth_mu();
  const double radius = norm(reference.position);
  double semi_major_axis = radius;
  if (reference.velocity) {
    const double energy = dot(*reference.velocity, *reference.velocity) / 2.0 - mu / radius;
    if (std::abs(energy) >= 1e-12) semi_major_axis = -mu / (2.0 * energy);
  }
  const double period = 2.0 * std::numbers::pi * std::sqrt(semi_major_axis * semi_major_axis * semi_major_axis / mu);
  if (!std::isfinite(period)) return TimeSpan{};
  return TimeSpan::from_seconds(period / SCAN_STEPS_PER_PERIOD);
}

// The sign of AnySign brackets: ±1 by the sign bit, so −0 differs from +0 and a NaN differs
// from everything, itself included.
double sign_of(double value) {
  if (std::isnan(value)) return value;
  return std::signbit(value) ? -1.0 : 1.0;
}

bool brackets(double before, double after, CrossingDirection direction) {
  switch (direction) {
    case CrossingDirection::Falling:
      return before > 0.0 && after <= 0.0;
    case CrossingDirection::Rising:
      return before < 0.0 && after >= 0.0;
    case CrossingDirection::AnySign:
      return sign_of(before) != sign_of(after);
  }
  return false;
}

// The root of `value` in the scan bracket [t, t + length] whose start value is `value_start`, to
// within a microsecond. Newton steps −value/rate are taken from each probe while they land
// strictly inside the bracket and at least halve the previous step; otherwise the bracket is
// halved. Each probe's sign narrows the bracket, so an approximate rate (the two-body rate under
// a perturbed propagator) costs speed, never the root.
std::expected<ModifiedJulianDate, PropagationError> refine(Satellite& satellite, const ModifiedJulianDate& t,
                                                           double value_start, double length, OrbitEventFunction value,
                                                           OrbitEventFunction rate, CrossingDirection direction) {
  const auto at_offset = [&](double offset) {
    return t.add_span(TimeSpan::from_seconds(std::max(offset, MIN_OFFSET)));
  };
  double low = 0.0, high = length;
  double value_low = value_start;
  double offset = length / 2.0;
  double previous_step = length;
  for (int k = 0; k < MAX_REFINEMENTS; ++k) {
    const ModifiedJulianDate epoch = at_offset(offset);
    auto probe = satellite.state_at_epoch_mut(epoch, ReferenceFrame::TEME);
    if (!probe) return std::unexpected(std::move(probe.error()));
    const double g = value(*probe);
    if (brackets(value_low, g, direction)) {
      high = offset;
    } else {
      low = offset;
      value_low = g;
    }
    const double slope = rate(*probe);
    const double newton = std::abs(slope) < FLAT_RATE ? std::numeric_limits<double>::quiet_NaN() : -g / slope;
    if (std::abs(newton) < CONVERGED_STEP) return epoch;
    double next = offset + newton;
    if (!(low < next && next < high) || !(std::abs(newton) <= previous_step / 2.0)) next = (low + high) / 2.0;
    if (high - low < CONVERGED_STEP) return epoch;
    previous_step = std::abs(next - offset);
    offset = next;
  }
  return at_offset(offset);
}

}  // namespace

double radial_velocity_event_value(const CartesianState& state) {
  const double radius = norm(state.position);
  if (!state.velocity || radius < ORIGIN_RADIUS) return 0.0;
  return dot(state.position, *state.velocity) / radius;
}

double radial_velocity_event_rate(const CartesianState& state) {
  const double radius = norm(state.position);
  if (!state.velocity || radius < ORIGIN_RADIUS) return 0.0;
  const double radial = dot(state.position, *state.velocity) / radius;
  // d/dt (r·v/|r|) = (|v|² + r·a − ṙ²)/|r| with the two-body r·a = −μ/|r|.
  return (dot(*state.velocity, *state.velocity) - earth_mu() / radius - radial * radial) / radius;
}

double equator_event_value(const CartesianState& state) { return state.position.z; }

double equator_event_rate(const CartesianState& state) { return state.velocity ? state.velocity->z : 0.0; }

std::expected<ModifiedJulianDate, PropagationError> Satellite::next_orbit_event(OrbitEventFunction value,
                                                                                OrbitEventFunction rate,
                                                                                CrossingDirection direction) {
  auto reference = reference_state(*this);
  if (!reference) return std::unexpected(std::move(reference.error()));
  const TimeSpan step = scan_step(*reference);

  ModifiedJulianDate before = reference->epoch;
  auto first = state_at_epoch_mut(before, ReferenceFrame::TEME);
  if (!first) return std::unexpected(std::move(first.error()));
  double value_before = value(*first);

  // Stepping from the previous epoch rather than t0 + i·h keeps every scan epoch one exact
  // addition away from its neighbour.
  for (int i = 1; i <= SCAN_STEPS; ++i) {
    const ModifiedJulianDate after = before.add_span(step);
    auto state = state_at_epoch_mut(after, ReferenceFrame::TEME);
    if (!state) return std::unexpected(std::move(state.error()));
    const double value_after = value(*state);
    if (brackets(value_before, value_after, direction)) {
      auto span = after.difference(before);
      if (!span) return std::unexpected(PropagationError{PropagationErrorKind::Generic, span.error().to_string()});
      return refine(*this, before, value_before, span->in_seconds(), value, rate, direction);
    }
    before = after;
    value_before = value_after;
  }
  return std::unexpected(
      PropagationError{PropagationErrorKind::InvalidManeuver, "no orbital event found within 2 orbits"});
}

std::expected<ModifiedJulianDate, PropagationError> next_apogee_epoch(Satellite& satellite) {
  return satellite.next_orbit_event(radial_velocity_event_value, radial_velocity_event_rate,
                                    CrossingDirection::Falling);
}

std::expected<ModifiedJulianDate, PropagationError> next_perigee_epoch(Satellite& satellite) {
  return satellite.next_orbit_event(radial_velocity_event_value, radial_velocity_event_rate, CrossingDirection::Rising);
}

std::expected<ModifiedJulianDate, PropagationError> next_tangent_epoch(Satellite& satellite) {
  return satellite.next_orbit_event(radial_velocity_event_value, radial_velocity_event_rate,
                                    CrossingDirection::AnySign);
}

std::expected<ModifiedJulianDate, PropagationError> next_descending_node_epoch(Satellite& satellite) {
  return satellite.next_orbit_event(equator_event_value, equator_event_rate, CrossingDirection::Falling);
}

std::expected<ModifiedJulianDate, PropagationError> next_ascending_node_epoch(Satellite& satellite) {
  return satellite.next_orbit_event(equator_event_value, equator_event_rate, CrossingDirection::Rising);
}

std::expected<ModifiedJulianDate, PropagationError> next_node_epoch(Satellite& satellite) {
  return satellite.next_orbit_event(equator_event_value, equator_event_rate, CrossingDirection::AnySign);
}

}  // namespace nv
