// The sensor records' native rules: the calibration clamp, the debug renderings and the equality
// that duplicate-delivery checks compare sensors by.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include "sensors/sensor_calibration_limits.hpp"

using nv::Sensor;
using nv::SensorCalibrationLimits;

namespace {

constexpr double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();
constexpr double DEG = std::numbers::pi / 180.0;

std::optional<double> clamped_range(std::optional<double> floor, std::optional<double> ceiling,
                                    std::optional<double> noise) {
  SensorCalibrationLimits limits;
  limits.minimum_range_noise = floor;
  limits.maximum_range_noise = ceiling;
  Sensor sensor;
  sensor.range_noise = noise;
  nv::apply_calibration_limits(limits, sensor);
  return sensor.range_noise;
}

}  // namespace

TEST(SensorCalibrationLimits, ClampsEachKindOnItsOwn) {
  const struct {
    std::optional<double> floor, ceiling, noise, expected;
  } cases[] = {
      {1.0, 0.5, 0.1, 0.5},                     // the ceiling wins over a higher floor
      {0.25, 5.0, 5.0, 5.0},                    // a noise at a bound is kept
      {0.25, 5.0, 0.1, 0.25},                   // raised to the floor
      {0.25, 5.0, 9.0, 5.0},                    // lowered to the ceiling
      {-1.0, std::nullopt, 0.2, 0.2},           // a negative floor below the noise changes nothing
      {0.25, 5.0, std::nullopt, std::nullopt},  // a clamp never creates a noise
      {QUIET_NAN, QUIET_NAN, 0.1, 0.1},         // NaN bounds have no effect
  };
  for (const auto& c : cases) EXPECT_EQ(clamped_range(c.floor, c.ceiling, c.noise), c.expected);
  EXPECT_TRUE(std::isnan(*clamped_range(0.25, 5.0, QUIET_NAN)));
}

TEST(SensorCalibrationLimits, AngularBoundsAreDegrees) {
  Sensor sensor;
  sensor.angular_noise = 1e-9;
  sensor.angular_rate_noise = 1.0;  // rad/s, above the 0.01 deg/s ceiling
  sensor.range_noise = 1e-6;
  nv::apply_calibration_limits(SensorCalibrationLimits::telescope(), sensor);
  EXPECT_EQ(sensor.angular_noise, 0.0003 * DEG);
  EXPECT_EQ(sensor.angular_rate_noise, 0.01 * DEG);
  EXPECT_EQ(sensor.range_noise, 1e-6);  // the telescope preset leaves range free

  Sensor empty;
  nv::apply_calibration_limits(SensorCalibrationLimits::antenna(), empty);
  EXPECT_FALSE(empty.angular_noise || empty.range_noise || empty.range_rate_noise || empty.tdoa_noise ||
               empty.fdoa_noise || empty.angular_rate_noise);

  Sensor untouched;
  untouched.fdoa_noise = 1e6;
  const Sensor before = untouched;
  nv::apply_calibration_limits(SensorCalibrationLimits{}, untouched);
  EXPECT_EQ(untouched, before);
}

TEST(SensorRecords, DebugRenderingsListEveryFieldInOrder) {
  EXPECT_EQ(nv::SensorSteeringConstraints{}.debug_string(),
            "SensorSteeringConstraints { slew_rate: inf, settle_time: 0.0, setup_time: 0.0 }");
  EXPECT_EQ((nv::SensorSteeringConstraints{0.00005, 2.5, 1e16}.debug_string()),
            "SensorSteeringConstraints { slew_rate: 5e-5, settle_time: 2.5, setup_time: 1e16 }");
  Sensor sensor = Sensor{}.with_id("s\"1");
  sensor.angular_noise = 1e-5;
  sensor.steering_constraints = nv::SensorSteeringConstraints{};
  EXPECT_EQ(sensor.debug_string(),
            "Sensor { id: \"s\\\"1\", name: None, angular_noise: Some(1e-5), range_noise: None, "
            "range_rate_noise: None, angular_rate_noise: None, tdoa_noise: None, fdoa_noise: None, "
            "constraints: SensorConstraints { maximum_target_angle: 3.141592653589793, minimum_sun_angle: 0.0, "
            "minimum_earth_angle: 0.0, minimum_moon_angle: 0.0, maximum_range: inf, allow_target_eclipse: true, "
            "allow_sensor_eclipse: true, minimum_duration: TimeSpan { days: 0, nanoseconds: 0 } }, "
            "steering_constraints: Some(SensorSteeringConstraints { slew_rate: inf, settle_time: 0.0, "
            "setup_time: 0.0 }), angular_resolution: None }");
}

TEST(SensorRecords, ConstraintsCompareAsIeeeValues) {
  nv::SensorConstraints a, b;
  EXPECT_EQ(a, b);
  b.minimum_duration.nanoseconds = 1;
  EXPECT_NE(a, b);
  a.maximum_target_angle = QUIET_NAN;  // stored natively without the setter's check
  EXPECT_NE(a, a);
  const auto refused = nv::SensorConstraints::create(-1.0, QUIET_NAN, 0, 0, 0, true, true, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "maximum_target_angle must be >= 0 rad (float('inf') allowed); got -1");
}
