// The stage checks Python cannot reach (its tanks and thrusters refuse such values themselves)
// and the ascent error texts.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "launch/ascent.hpp"
#include "launch/launch_vehicle.hpp"

namespace nv {
namespace {

// NaN compares false with every number, so a check written only as `x < 0` would let it through.
constexpr double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();

// Only thrust and specific impulse vary, as these tests are about the numeric checks.
Thruster engine(double thrust, double isp) { return Thruster{"e", {}, thrust, isp}; }

TEST(LaunchStage, TankAndImpulseChecksInOrder) {
  // Several values are bad at once, so the message shows which check comes first: tank b is
  // reported ahead of the NaN in tank c and the zero specific impulse.
  const auto bad_tank = LaunchStage::make(1.0, {Tank{"a", 1.0}, Tank{"b", -1e-9}, Tank{"c", QUIET_NAN}}, engine(-1, 0));
  ASSERT_FALSE(bad_tank);
  EXPECT_EQ(bad_tank.error().to_string(), "tank propellant mass -0.000000001 kg is not finite and non-negative");
  // Negative zero compares equal to zero and so counts as non-negative. The tank passes, and the
  // error is about the specific impulse although the thrust is negative too.
  const auto bad_isp = LaunchStage::make(1.0, {Tank{"a", -0.0}}, engine(-1, QUIET_NAN));
  ASSERT_FALSE(bad_isp);
  EXPECT_EQ(bad_isp.error().to_string(), "thruster specific impulse NaN s is not finite and strictly positive");
  EXPECT_TRUE(LaunchStage::make(1.0, {Tank{"a", -0.0}}, engine(1, 1)));
}

TEST(AscentError, Texts) {
  using E = AscentError;
  // The numbers show the formatting: 1.0 prints as 1, and the azimuth, 0.2 rad past a full turn,
  // keeps all its digits and is not reduced. In the last case 2941995 s / 0.1 s = 29419950 steps,
  // and the expected text also pins MAX_ASCENT_STEPS to ten million.
  const std::pair<E, const char*> cases[] = {
      {E::AzimuthOutsideCorridor{6.483185307179586},
       "launch azimuth 6.483185307179586 rad is outside the site range-safety corridor"},
      {E::LiftoffThrustToWeight{1.0}, "liftoff thrust-to-weight ratio 1 <= 1; vehicle cannot lift off"},
      {E::InvalidKickAngle{QUIET_NAN}, "kick angle NaN rad is not finite and within [0, pi/2]"},
      {E::InvalidKickThreshold{-1.0}, "kick trigger threshold -1 is not finite and non-negative"},
      {E::InvalidCutoff{0.0}, "commanded cutoff time 0 s is not finite and strictly positive"},
      {E::InvalidCoastDuration{-0.5}, "inter-stage coast duration -0.5 s is not finite and non-negative"},
      {E::CoastCountMismatch{2, 1}, "expected 2 inter-stage coast durations, got 1"},
      {E::InvalidPitchTable{"table is empty"}, "invalid pitch(t) override table: table is empty"},
      {E::LiftoffState{"liftoff state has no velocity"},
       "failed to build the liftoff state: liftoff state has no velocity"},
      {E::TooManySteps{2941995.0, 29419950.0, 0.1, MAX_ASCENT_STEPS},
       "ascent of 2941995 s needs 29419950 integration steps at 0.1 s, above the limit of 10000000"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

}  // namespace
}  // namespace nv
