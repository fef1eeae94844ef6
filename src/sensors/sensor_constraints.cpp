/*
 * Checks, stores and prints the limit values of a sensor. Setters pass their input through a small
 * check and `assign`, which writes the member only if the check accepts it. The two `create`
 * functions start from a default object and run the setters in field order, so the first refused
 * field decides the error and the half-filled object is dropped. A refusal is a small struct in a
 * variant; its text is built only when `to_string` is called.
 */
#include "sensors/sensor_constraints.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/format.hpp"

namespace nv {
namespace {

using Cases = detail::SensorValueErrorCases;

// NaN fails `!(value >= 0)` too, so one comparison covers both refusals.
std::expected<void, SensorValueError> check_target_angle(double value) {
  // Zero, negative zero and positive infinity pass. There is no ceiling at pi, so 4.0 is stored as
  // given.
  if (!(value >= 0.0)) return std::unexpected(Cases::NegativeTargetAngle{value});
  return {};
}

// Refuses NaN alone: negative values and both infinities pass. The error keeps `field` as a bare
// pointer, so the name must outlive the error; the callers below pass string literals.
std::expected<void, SensorValueError> check_real(const char* field, double value) {
  if (std::isnan(value)) return std::unexpected(Cases::NotANumber{field});
  return {};
}

// The strict comparison refuses zero along with negatives and NaN, while any positive rate passes,
// including the infinite default.
std::expected<void, SensorValueError> check_slew_rate(double value) {
  if (!(value > 0.0)) return std::unexpected(Cases::NonPositiveSlewRate{value});
  return {};
}

// Zero has to pass here because it is the default of both times. One check serves the two fields,
// so the name travels with the value into the error.
std::expected<void, SensorValueError> check_time(const char* field, double value) {
  if (!(value >= 0.0)) return std::unexpected(Cases::NegativeTime{field, value});
  return {};
}

// Assigns only a value that passes its check.
template <class Check>
std::expected<void, SensorValueError> assign(double& field, double value, Check check) {
  // `Check` is any callable taking one double, which admits both plain functions and the lambdas
  // that bind a field name. Its result is returned as it is, so the caller sees the check's own
  // error.
  auto checked = check(value);
  if (checked) field = value;
  return checked;
}

}  // namespace

// The branch is chosen at compile time for each case type. The final `else` takes whatever is not
// named above it, which is NegativeTime: a further case that also has `field` and `value` would
// compile and silently get the wording for times.
std::string SensorValueError::to_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Cases::NegativeTargetAngle>) {
          return "maximum_target_angle must be >= 0 rad (float('inf') allowed); got " + format_display(e.value);
        } else if constexpr (std::is_same_v<T, Cases::NotANumber>) {
          return std::string(e.field) + " must be a real number, not NaN";
        } else if constexpr (std::is_same_v<T, Cases::NonPositiveSlewRate>) {
          return "slew_rate must be > 0 rad/s (float('inf') allowed); got " + format_display(e.value);
        } else {
          return std::string(e.field) + " must be >= 0 s (float('inf') allowed); got " + format_display(e.value);
        }
      },
      value);
}

std::expected<SensorConstraints, SensorValueError> SensorConstraints::create(
    double maximum_target_angle, double minimum_sun_angle, double minimum_earth_angle, double minimum_moon_angle,
    double maximum_range, bool allow_target_eclipse, bool allow_sensor_eclipse, TimeSpan minimum_duration) {
  // The unchecked values can be set before the checked ones because a refusal discards `c` as a
  // whole. With a target angle of -1 and a NaN sun angle, only the target angle is reported.
  SensorConstraints c;
  c.allow_target_eclipse = allow_target_eclipse;
  c.allow_sensor_eclipse = allow_sensor_eclipse;
  c.minimum_duration = minimum_duration;
  if (auto r = c.set_maximum_target_angle(maximum_target_angle); !r) return std::unexpected(r.error());
  if (auto r = c.set_minimum_sun_angle(minimum_sun_angle); !r) return std::unexpected(r.error());
  if (auto r = c.set_minimum_earth_angle(minimum_earth_angle); !r) return std::unexpected(r.error());
  if (auto r = c.set_minimum_moon_angle(minimum_moon_angle); !r) return std::unexpected(r.error());
  if (auto r = c.set_maximum_range(maximum_range); !r) return std::unexpected(r.error());
  return c;
}

std::expected<void, SensorValueError> SensorConstraints::set_maximum_target_angle(double value) {
  return assign(maximum_target_angle, value, check_target_angle);
}
// The lambda supplies the field name that `assign` has no parameter for. The literal is what the
// error text shows, so it must be kept in step with the member's name.
std::expected<void, SensorValueError> SensorConstraints::set_minimum_sun_angle(double value) {
  return assign(minimum_sun_angle, value, [](double v) { return check_real("minimum_sun_angle", v); });
}
std::expected<void, SensorValueError> SensorConstraints::set_minimum_earth_angle(double value) {
  return assign(minimum_earth_angle, value, [](double v) { return check_real("minimum_earth_angle", v); });
}
std::expected<void, SensorValueError> SensorConstraints::set_minimum_moon_angle(double value) {
  return assign(minimum_moon_angle, value, [](double v) { return check_real("minimum_moon_angle", v); });
}
std::expected<void, SensorValueError> SensorConstraints::set_maximum_range(double value) {
  return assign(maximum_range, value, [](double v) { return check_real("maximum_range", v); });
}

// Doubled braces are the format library's escape for literal ones. Placeholders and arguments are
// matched by position, so a new field needs an entry in both, at the same place.
std::string SensorConstraints::debug_string() const {
  return fmt::format(
      "SensorConstraints {{ maximum_target_angle: {}, minimum_sun_angle: {}, minimum_earth_angle: {}, "
      "minimum_moon_angle: {}, maximum_range: {}, allow_target_eclipse: {}, allow_sensor_eclipse: {}, "
      "minimum_duration: {} }}",
      format_debug(maximum_target_angle), format_debug(minimum_sun_angle), format_debug(minimum_earth_angle),
      format_debug(minimum_moon_angle), format_debug(maximum_range), allow_target_eclipse, allow_sensor_eclipse,
      minimum_duration.debug_string());
}

std::expected<SensorSteeringConstraints, SensorValueError> SensorSteeringConstraints::create(double slew_rate,
                                                                                             double settle_time,
                                                                                             double setup_time) {
  // The defaults satisfy the checks themselves, so `s` is valid at each step. A slew rate of 0
  // with a settle time of -1 reports the slew rate only.
  SensorSteeringConstraints s;
  if (auto r = s.set_slew_rate(slew_rate); !r) return std::unexpected(r.error());
  if (auto r = s.set_settle_time(settle_time); !r) return std::unexpected(r.error());
  if (auto r = s.set_setup_time(setup_time); !r) return std::unexpected(r.error());
  return s;
}

std::expected<void, SensorValueError> SensorSteeringConstraints::set_slew_rate(double value) {
  return assign(slew_rate, value, check_slew_rate);
}
std::expected<void, SensorValueError> SensorSteeringConstraints::set_settle_time(double value) {
  return assign(settle_time, value, [](double v) { return check_time("settle_time", v); });
}
std::expected<void, SensorValueError> SensorSteeringConstraints::set_setup_time(double value) {
  return assign(setup_time, value, [](double v) { return check_time("setup_time", v); });
}

std::string SensorSteeringConstraints::debug_string() const {
  return fmt::format("SensorSteeringConstraints {{ slew_rate: {}, settle_time: {}, setup_time: {} }}",
                     format_debug(slew_rate), format_debug(settle_time), format_debug(setup_time));
}

}  // namespace nv
