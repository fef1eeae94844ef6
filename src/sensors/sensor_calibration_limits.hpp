// Inclusive floors and ceilings on a sensor's six noises, applied as a clamp to the sensors of
// ingested observation records, whose claimed noises are often unphysical in either direction
// (too tight rejects good observations at the estimators' gates, too loose lets blunders in).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/error.hpp"

#include "sensors/sensor.hpp"

namespace nv {

// Angular bounds in degrees and degrees per second (converted when applied); the others in the
// sensor's own units. A bound must be finite when present (a NaN bound would clamp nothing
// without saying so); a floor above its ceiling and negative bounds are stored and applied as
// they are.
struct SensorCalibrationLimits {
  std::optional<double> minimum_angular_noise;       // deg
  std::optional<double> maximum_angular_noise;       // deg
  std::optional<double> minimum_angular_rate_noise;  // deg/s
  std::optional<double> maximum_angular_rate_noise;  // deg/s
  std::optional<double> minimum_range_noise;         // km
  std::optional<double> maximum_range_noise;         // km
  std::optional<double> minimum_range_rate_noise;    // km/s
  std::optional<double> maximum_range_rate_noise;    // km/s
  std::optional<double> minimum_tdoa_noise;          // s
  std::optional<double> maximum_tdoa_noise;          // s
  std::optional<double> minimum_fdoa_noise;          // Hz
  std::optional<double> maximum_fdoa_noise;          // Hz

  // Optical sensors: angles and angle rates only.
  static SensorCalibrationLimits telescope();
  // Radar and direction-of-arrival sensors: every channel.
  static SensorCalibrationLimits antenna();

  // "SensorCalibrationLimits(angular=[0.05, 0.5] deg, …, fdoa=[0.1, 100] Hz)", absent bounds
  // written None.
  std::string repr() const;

  // "{name} must be finite; got {value}" for the first present bound that is not, in field order.
  std::expected<void, Error> check_finite() const;
};

// Clamps the six noises of `sensor` in place, each kind on its own: an absent noise stays
// absent, a floor raises, then a ceiling lowers (so the ceiling wins over a higher floor); the
// comparisons are strict, so a NaN noise or bound changes nothing.
void apply_calibration_limits(const SensorCalibrationLimits& limits, Sensor& sensor);

}  // namespace nv
