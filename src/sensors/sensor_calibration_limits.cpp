/*
 * Holds preset noise limits and forces a sensor's noises into them. Angular limits are kept in
 * degrees while Sensor stores radians, so apply_calibration_limits passes a conversion factor to
 * clamp; the other channels share their units and use 1.0.
 */
#include "sensors/sensor_calibration_limits.hpp"

#include "core/constants.hpp"
#include "core/finite_fields.hpp"
#include "core/format.hpp"

namespace nv {
namespace {

using constants::DEG_TO_RAD;

// `scale` turns a limit into the unit of the noise. With the telescope floor of 0.0003 deg, about
// 5.24e-6 rad, a noise of 1e-6 rad is raised to that floor.
void clamp(std::optional<double>& noise, const std::optional<double>& floor, const std::optional<double>& ceiling,
           double scale) {
  // An absent noise must stay absent, since a value would declare that the sensor measures the
  // channel.
  if (!noise) return;
  if (floor && *noise < *floor * scale) *noise = *floor * scale;
  // Applied after the floor, so the ceiling wins if the two are ever crossed. A missing bound
  // leaves its side open.
  if (ceiling && *noise > *ceiling * scale) *noise = *ceiling * scale;
}

std::string bound(const std::optional<double>& value) { return value ? format_display(*value) : "None"; }

std::string pair(const std::optional<double>& low, const std::optional<double>& high) {
  return "[" + bound(low) + ", " + bound(high) + "]";
}

}  // namespace

SensorCalibrationLimits SensorCalibrationLimits::telescope() {
  // Only the angle and angle-rate bounds are set; the others keep their defaults.
  SensorCalibrationLimits l;
  l.minimum_angular_noise = 0.0003;
  l.maximum_angular_noise = 0.03;
  l.minimum_angular_rate_noise = 0.00001;
  l.maximum_angular_rate_noise = 0.01;
  return l;
}

SensorCalibrationLimits SensorCalibrationLimits::antenna() {
  // The values are positional, so their meaning rests on the order of the fields: the first pair
  // is 0.05 and 0.5.
  return {0.05, 0.5, 0.0001, 0.1, 0.25, 5.0, 0.001, 0.05, 1e-8, 1e-7, 0.1, 100.0};
}

std::string SensorCalibrationLimits::repr() const {
  // Prints the bounds in the units they are stored in, degrees for the angles, with "None" for a
  // missing one.
  return "SensorCalibrationLimits(angular=" + pair(minimum_angular_noise, maximum_angular_noise) +
         " deg, angular_rate=" + pair(minimum_angular_rate_noise, maximum_angular_rate_noise) +
         " deg/s, range=" + pair(minimum_range_noise, maximum_range_noise) +
         " km, range_rate=" + pair(minimum_range_rate_noise, maximum_range_rate_noise) +
         " km/s, tdoa=" + pair(minimum_tdoa_noise, maximum_tdoa_noise) +
         " s, fdoa=" + pair(minimum_fdoa_noise, maximum_fdoa_noise) + " Hz)";
}

void apply_calibration_limits(const SensorCalibrationLimits& l, Sensor& sensor) {
  clamp(sensor.angular_noise, l.minimum_angular_noise, l.maximum_angular_noise, DEG_TO_RAD);
  clamp(sensor.angular_rate_noise, l.minimum_angular_rate_noise, l.maximum_angular_rate_noise, DEG_TO_RAD);
  clamp(sensor.range_noise, l.minimum_range_noise, l.maximum_range_noise, 1.0);
  clamp(sensor.range_rate_noise, l.minimum_range_rate_noise, l.maximum_range_rate_noise, 1.0);
  clamp(sensor.tdoa_noise, l.minimum_tdoa_noise, l.maximum_tdoa_noise, 1.0);
  clamp(sensor.fdoa_noise, l.minimum_fdoa_noise, l.maximum_fdoa_noise, 1.0);
}

std::expected<void, Error> SensorCalibrationLimits::check_finite() const {
  // A NaN bound would make the comparison in clamp false and silently switch that limit off. Each
  // bound is listed with its own field name, so a new one must be added here, in repr and in
  // apply_calibration_limits.
  return require_all_finite<std::optional<double>>({{"minimum_angular_noise", minimum_angular_noise},
                                                    {"maximum_angular_noise", maximum_angular_noise},
                                                    {"minimum_angular_rate_noise", minimum_angular_rate_noise},
                                                    {"maximum_angular_rate_noise", maximum_angular_rate_noise},
                                                    {"minimum_range_noise", minimum_range_noise},
                                                    {"maximum_range_noise", maximum_range_noise},
                                                    {"minimum_range_rate_noise", minimum_range_rate_noise},
                                                    {"maximum_range_rate_noise", maximum_range_rate_noise},
                                                    {"minimum_tdoa_noise", minimum_tdoa_noise},
                                                    {"maximum_tdoa_noise", maximum_tdoa_noise},
                                                    {"minimum_fdoa_noise", minimum_fdoa_noise},
                                                    {"maximum_fdoa_noise", maximum_fdoa_noise}});
}

}  // namespace nv
