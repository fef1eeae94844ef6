// The observation record every measurement consumer exchanges: the sensor that measured, what it
// saw (a topocentric state with the observer's state), an optional two-sensor payload, tags and
// two scalar photometric and radar measurements. A plain value: nothing is validated and every
// holder owns its own copy; identity across copies is the `id`.
#pragma once

#include <optional>
#include <string>

#include "sensors/sensor.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/topocentric_state.hpp"
#include "estimation/observation/velda_records.hpp"

namespace nv {

// Second-sensor geometry of a bistatic radar or passive-RF measurement. Its presence on an
// observation makes range and range rate sums over both legs.
struct SignalMeasurement {
  CartesianState second_origin_state;            // km, km/s; any frame, velocity optional
  std::optional<double> tdoa;                    // s, path 2 minus path 1
  std::optional<double> fdoa;                    // Hz
  std::optional<double> transmission_frequency;  // Hz

  // An FDOA is only a measurement when the carrier frequency that scales it is known.
  bool has_fdoa_channel() const { return fdoa.has_value() && transmission_frequency.has_value(); }

  // "SignalMeasurement { second_origin_state: CartesianState { .. }, tdoa: None, ... }"
  std::string debug_string() const;
};

struct Observation {
  std::string id;
  Sensor sensor;
  TopocentricState topocentric_state;
  // Predict the four angle channels from the light-time-retarded target.
  bool light_time_correction = true;
  std::optional<SignalMeasurement> signal_measurement;
  std::optional<std::string> observed_satellite_id;
  std::optional<std::string> expected_satellite_id;
  std::optional<double> visual_magnitude;     // mag
  std::optional<double> radar_cross_section;  // m²

  // A new observation with a fresh version-4 UUID and every other field at its default.
  static Observation create(Sensor sensor, TopocentricState topocentric_state);

  // An external detection record as a TEME observation: the record's own id, the site placed on
  // the ellipsoid at the record epoch and carried into TEME, a sensor with the record's noises
  // (defaults where a measured channel reports none) and permissive constraints. Fails with the
  // epoch reader's or the frame conversion's text.
  static std::expected<Observation, Error> from_velda_optical(VeldaOpticalRecord record);
  static std::expected<Observation, Error> from_velda_radar(VeldaRadarRecord record);
  static std::expected<Observation, Error> from_velda_doa(VeldaDoaRecord record);
  static std::expected<Observation, Error> from_velda_rf(VeldaRfRecord record);

  // Deep copy carrying the same id.
  Observation clone() const { return *this; }
  Observation with_visual_magnitude(std::optional<double> magnitude) const;
  Observation with_light_time_correction(bool enabled) const;
  Observation with_signal_measurement(std::optional<SignalMeasurement> payload) const;

  const ModifiedJulianDate& epoch() const { return topocentric_state.epoch(); }
  std::optional<double> tdoa() const { return signal_measurement ? signal_measurement->tdoa : std::nullopt; }
  std::optional<double> fdoa() const { return signal_measurement ? signal_measurement->fdoa : std::nullopt; }

  // The same observation with its topocentric state in TEME (a plain copy when it already is).
  std::expected<Observation, Error> to_teme() const;

  // Signed Sun-target-observer phase angle [rad] from the measured angles and the analytic Sun;
  // nothing without both angles or when the epoch does not convert to TT.
  std::optional<double> phase_angle() const;

  // Every field in declared order. Tracklet ordering compares these texts as its last tie-break,
  // so the form must depend on the field values alone.
  std::string debug_string() const;
};

// "TopocentricState { epoch: .., reference_frame: TEME, origin_state: .., elements: .. }"
std::string topocentric_state_debug_string(const TopocentricState& state);

}  // namespace nv
