// The gates a sensor's line of sight must pass (field of view, keep-out angles from the Sun,
// the Moon and the Earth's centre, slant range, eclipses, shortest reported window) and the
// agility that decides the dead time between two looks. Both are small validated values that a
// sensor holds by value; they sit below the ephemerides because the access scans read them.
#pragma once

#include <expected>
#include <limits>
#include <numbers>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "core/error_variant.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

namespace detail {
struct SensorValueErrorCases {
  // maximum_target_angle below zero or NaN.
  struct NegativeTargetAngle {
    double value;
  };
  // A keep-out angle or the range given as NaN.
  struct NotANumber {
    const char* field;
  };
  // slew_rate zero, negative or NaN.
  struct NonPositiveSlewRate {
    double value;
  };
  // settle_time or setup_time negative or NaN.
  struct NegativeTime {
    const char* field;
    double value;
  };
  using Variant = std::variant<NegativeTargetAngle, NotANumber, NonPositiveSlewRate, NegativeTime>;
};
}  // namespace detail

// A value a sensor record refuses; the text names the field and the rule.
struct SensorValueError : ErrorVariant<detail::SensorValueErrorCases> {
  using ErrorVariant::ErrorVariant;
  std::string to_string() const;
};

struct SensorConstraints {
  double maximum_target_angle = std::numbers::pi;                  // rad, from the boresight
  double minimum_sun_angle = 0.0;                                  // rad; negative never binds
  double minimum_earth_angle = 0.0;                                // rad, from the direction to the geocentre
  double minimum_moon_angle = 0.0;                                 // rad
  double maximum_range = std::numeric_limits<double>::infinity();  // km; ≤ 0 rejects every target
  bool allow_target_eclipse = true;
  bool allow_sensor_eclipse = true;
  TimeSpan minimum_duration{};  // shortest reported window; zero or negative keeps every window

  // Checks in field order: the target angle (>= 0, infinity allowed), then the three keep-out
  // angles and the range (not NaN). The flags and the duration are not checked.
  static std::expected<SensorConstraints, SensorValueError> create(double maximum_target_angle,
                                                                   double minimum_sun_angle, double minimum_earth_angle,
                                                                   double minimum_moon_angle, double maximum_range,
                                                                   bool allow_target_eclipse, bool allow_sensor_eclipse,
                                                                   TimeSpan minimum_duration);

  // One field under the constructor's rule; a refused value leaves the field unchanged.
  std::expected<void, SensorValueError> set_maximum_target_angle(double value);
  std::expected<void, SensorValueError> set_minimum_sun_angle(double value);
  std::expected<void, SensorValueError> set_minimum_earth_angle(double value);
  std::expected<void, SensorValueError> set_minimum_moon_angle(double value);
  std::expected<void, SensorValueError> set_maximum_range(double value);

  // The shortest reported window in seconds (days × 86 400 + nanoseconds × 1e-9).
  double minimum_duration_seconds() const { return minimum_duration.in_seconds(); }

  // "SensorConstraints { maximum_target_angle: 3.141592653589793, ... }" in field order.
  std::string debug_string() const;

  // Five floats as IEEE values (a NaN never equal), the flags, both parts of the duration.
  friend bool operator==(const SensorConstraints&, const SensorConstraints&) = default;
};

struct SensorSteeringConstraints {
  double slew_rate = std::numeric_limits<double>::infinity();  // rad/s; infinity: instant repointing
  double settle_time = 0.0;                                    // s after each slew
  double setup_time = 0.0;                                     // s before each observation

  // Checks in field order: slew_rate > 0, then settle_time and setup_time >= 0 (infinity
  // allowed for each).
  static std::expected<SensorSteeringConstraints, SensorValueError> create(double slew_rate, double settle_time,
                                                                           double setup_time);
  std::expected<void, SensorValueError> set_slew_rate(double value);
  std::expected<void, SensorValueError> set_settle_time(double value);
  std::expected<void, SensorValueError> set_setup_time(double value);

  // "SensorSteeringConstraints { slew_rate: inf, settle_time: 0.0, setup_time: 0.0 }"
  std::string debug_string() const;

  friend bool operator==(const SensorSteeringConstraints&, const SensorSteeringConstraints&) = default;
};

// A constraint value out of its domain.
inline Error::Kind error_kind(const SensorValueError&) { return Error::Kind::InvalidArgument; }

}  // namespace nv
