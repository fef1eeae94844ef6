/*
 * Renders observation records as text, makes modified copies of them, converts them to TEME and
 * derives the Sun phase angle from the measured angles. The copying methods start from clone() and
 * change at most one member, so the source stays untouched and the id carries over. In the texts
 * an unset optional reads None and a set one Some(...), which keeps a missing value apart from a
 * measured zero.
 */
#include "estimation/observation/observation.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "forces/perturbations/sun_moon.hpp"
#include "core/format.hpp"
#include "data/atomic_file.hpp"

namespace nv {

namespace {

std::string optional_debug(const std::optional<double>& value) {
  return value ? "Some(" + format_debug(*value) + ")" : std::string("None");
}

std::string optional_debug(const std::optional<std::string>& value) {
  return value ? "Some(" + format_debug_string(*value) + ")" : std::string("None");
}

}  // namespace

std::string SignalMeasurement::debug_string() const {
  return "SignalMeasurement { second_origin_state: " + second_origin_state.debug_string() +
         ", tdoa: " + optional_debug(tdoa) + ", fdoa: " + optional_debug(fdoa) +
         ", transmission_frequency: " + optional_debug(transmission_frequency) + " }";
}

std::string topocentric_state_debug_string(const TopocentricState& state) {
  const auto& e = state.elements();
  return "TopocentricState { elements: TopocentricElements { range: " + optional_debug(e.range) +
         ", range_rate: " + optional_debug(e.range_rate) + ", right_ascension: " + optional_debug(e.right_ascension) +
         ", declination: " + optional_debug(e.declination) +
         ", right_ascension_rate: " + optional_debug(e.right_ascension_rate) +
         ", declination_rate: " + optional_debug(e.declination_rate) +
         " }, origin_state: " + state.origin_state().debug_string() + ", epoch: " + state.epoch().debug_string() +
         ", reference_frame: " + std::string(reference_frame_name(state.reference_frame())) + " }";
}

// Initialization is positional, so id, sensor and topocentric state must stay the first three
// members of Observation in this order. The others take their declared defaults; light-time
// correction starts on.
Observation Observation::create(Sensor sensor, TopocentricState topocentric_state) {
  return Observation{data::random_uuid_v4(), std::move(sensor), std::move(topocentric_state)};
}

Observation Observation::with_visual_magnitude(std::optional<double> magnitude) const {
  Observation out = clone();
  out.visual_magnitude = magnitude;
  return out;
}

Observation Observation::with_light_time_correction(bool enabled) const {
  Observation out = clone();
  out.light_time_correction = enabled;
  return out;
}

Observation Observation::with_signal_measurement(std::optional<SignalMeasurement> payload) const {
  Observation out = clone();
  out.signal_measurement = std::move(payload);
  return out;
}

std::expected<Observation, Error> Observation::to_teme() const {
  if (topocentric_state.reference_frame() == ReferenceFrame::TEME) return clone();
  auto converted = topocentric_state.to_frame(ReferenceFrame::TEME);
  if (!converted) return std::unexpected(converted.error());
  // Only the topocentric state changes frame. A second sensor's state in the payload keeps its
  // own, and residual_against_state converts it when needed.
  Observation out = clone();
  out.topocentric_state = std::move(*converted);
  return out;
}

std::optional<double> Observation::phase_angle() const {
  const auto& e = topocentric_state.elements();
  if (!e.right_ascension || !e.declination) return std::nullopt;
  // Any priority below Precision selects the analytic series rather than the Sun table.
  const auto sun = bodies::Sun::position_at_epoch(topocentric_state.epoch(), PerformancePriority::Balanced);
  if (!sun) return std::nullopt;
  const double a = *e.right_ascension, d = *e.declination;
  const Eigen::Vector3d u(std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d));
  // The target's range is neglected against the Sun's distance, so the angle at the target is π
  // minus the angle at the observer between target and Sun. A Sun straight behind the observer
  // gives 0.
  const Eigen::Vector3d s = *sun - topocentric_state.origin_state().position.to_eigen();
  // Rounding can push the quotient just past ±1, where acos returns NaN.
  const double g = std::clamp(u.dot(s) / (u.norm() * s.norm()), -1.0, 1.0);
  const double magnitude = std::numbers::pi - std::acos(g);
  // The sign is that of the z component of u × s: for u along +x, a Sun along +y gives +π/2 and
  // one along −y gives −π/2.
  return u.x() * s.y() < u.y() * s.x() ? -magnitude : magnitude;
}

// A new member must be added here too, or two observations that differ only in it give equal
// texts.
std::string Observation::debug_string() const {
  return "Observation { id: " + format_debug_string(id) + ", sensor: " + sensor.debug_string() +
         ", topocentric_state: " + topocentric_state_debug_string(topocentric_state) +
         ", light_time_correction: " + (light_time_correction ? "true" : "false") + ", signal_measurement: " +
         (signal_measurement ? "Some(" + signal_measurement->debug_string() + ")" : std::string("None")) +
         ", observed_satellite_id: " + optional_debug(observed_satellite_id) +
         ", expected_satellite_id: " + optional_debug(expected_satellite_id) +
         ", visual_magnitude: " + optional_debug(visual_magnitude) +
         ", radar_cross_section: " + optional_debug(radar_cross_section) + " }";
}

}  // namespace nv
