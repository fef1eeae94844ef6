// The two conversions truth verification builds its flights from: RIC impulses into inertial
// burns on the target arc, and the end of a truth propagation window.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rpo/truth_verification.hpp"

namespace {

using nv::CartesianState;
using nv::CartesianVector;
using nv::ModifiedJulianDate;
using nv::TimeSpan;

const ModifiedJulianDate T0(60000, 0, nv::TimeSystem::UTC);
ModifiedJulianDate at(double seconds) { return T0 + TimeSpan::from_seconds(seconds); }

// A circular arc in the x-y plane: at angle u the radial axis is (cos u, sin u, 0), in-track
// (-sin u, cos u, 0) and cross-track +z.
nv::Ephemeris circular_arc() {
  const double r = 6878.137;
  const double n = std::sqrt(398600.4418 / (r * r * r));
  std::vector<CartesianState> states;
  for (int k = 0; k <= 20; ++k) {
    const double u = n * 60.0 * k;
    states.push_back(CartesianState{at(60.0 * k),
                                    {r * std::cos(u), r * std::sin(u), 0.0},
                                    CartesianVector{-r * n * std::sin(u), r * n * std::cos(u), 0.0},
                                    std::nullopt,
                                    nv::ReferenceFrame::TEME});
  }
  return *nv::Ephemeris::from_states_placeholder_norad("target", std::move(states));
}

TEST(TruthVerification, RelativeImpulsesRotateIntoTheTargetsInertialAxes) {
  const auto arc = circular_arc();
  const std::vector<nv::RelativeBurn> burns{{at(0.0), {1e-3, 0.0, 0.0}}, {at(600.0), {0.0, 2e-3, 3e-3}}};
  const auto inertial = nv::relative_burns_to_trial_burns(burns, arc);
  ASSERT_TRUE(inertial.has_value());
  ASSERT_EQ(inertial->size(), 2u);
  EXPECT_NEAR(((*inertial)[0].delta_v - CartesianVector{1e-3, 0.0, 0.0}).magnitude(), 0.0, 1e-15);
  const auto target = arc.state_at_epoch(at(600.0));
  const double u = std::atan2(target->position.y, target->position.x);
  const CartesianVector expected{-2e-3 * std::sin(u), 2e-3 * std::cos(u), 3e-3};
  EXPECT_NEAR(((*inertial)[1].delta_v - expected).magnitude(), 0.0, 1e-15);
  EXPECT_FALSE((*inertial)[1].thruster.has_value());
  EXPECT_EQ((*inertial)[1].epoch, at(600.0));
  // One epoch outside the arc fails the whole conversion.
  const std::vector<nv::RelativeBurn> outside{{at(0.0), {1e-3, 0.0, 0.0}}, {at(1300.0), {1e-3, 0.0, 0.0}}};
  EXPECT_FALSE(nv::relative_burns_to_trial_burns(outside, arc).has_value());
}

TEST(TruthVerification, PropagationWindowsCoverAtLeastEightArcSteps) {
  const TimeSpan step = TimeSpan::from_seconds(600.0);
  EXPECT_EQ(nv::propagation_window_end(T0, step, at(100.0)), at(4800.0));
  EXPECT_EQ(nv::propagation_window_end(T0, step, at(9000.0)), at(9000.0));
}

}  // namespace
