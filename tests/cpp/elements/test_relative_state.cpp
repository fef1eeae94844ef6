// A chaser arc relative to a chief arc: the window bounds are inclusive, and the state exists
// only where both arcs cover the epoch in one frame with velocities.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <utility>

#include "elements/relative_state.hpp"

using nv::CartesianState;
using nv::CartesianVector;
using nv::Ephemeris;
using nv::ModifiedJulianDate;
using nv::ReferenceFrame;
using nv::TimeSpan;
using nv::TimeSystem;

namespace {

const ModifiedJulianDate kT0(60000, 0, TimeSystem::UTC);

ModifiedJulianDate at(double seconds) { return kT0 + TimeSpan::from_seconds(seconds); }

// An arc of radius `radius` turning at the circular rate of a 7000 km orbit, so arcs of
// different radii stay radially aligned; sampled every 60 s over [first, last] seconds.
Ephemeris arc(double radius, double first, double last, bool velocity = true,
              ReferenceFrame frame = ReferenceFrame::TEME) {
  const double w = std::sqrt(398600.4418 / (7000.0 * 7000.0 * 7000.0));
  std::vector<CartesianState> states;
  for (double t = first; t <= last; t += 60.0) {
    CartesianState s;
    s.epoch = at(t);
    s.position = {radius * std::cos(w * t), radius * std::sin(w * t), 0.0};
    if (velocity) s.velocity = CartesianVector{-radius * w * std::sin(w * t), radius * w * std::cos(w * t), 0.0};
    s.reference_frame = frame;
    states.push_back(s);
  }
  return *Ephemeris::from_states_placeholder_norad("arc", std::move(states));
}

const auto kWindow = std::optional(std::pair(at(0.0), at(600.0)));

}  // namespace

TEST(RelativeState, RadialOffsetInsideTheWindowBoundsIncluded) {
  const Ephemeris chief = arc(7000.0, 0.0, 600.0);
  const Ephemeris chaser = arc(7001.0, 0.0, 600.0);
  for (double t : {0.0, 60.0, 600.0}) {
    auto relative = nv::relative_state_between_ephemerides(chief, chaser, kWindow, at(t));
    ASSERT_TRUE(relative) << t;
    EXPECT_EQ(relative->reference_frame, ReferenceFrame::RIC);
    EXPECT_EQ(relative->epoch, at(t));
    // Same angle, radius one km larger: one km radial, nothing in track or cross track.
    EXPECT_NEAR(relative->position.x, 1.0, 1e-9);
    EXPECT_NEAR(relative->position.y, 0.0, 1e-9);
    EXPECT_NEAR(relative->position.z, 0.0, 1e-9);
  }
}

TEST(RelativeState, NoneOutsideTheWindowOrTheArcsOrWithoutVelocityOrFrame) {
  const Ephemeris chief = arc(7000.0, 0.0, 600.0);
  struct Case {
    const char* what;
    Ephemeris chaser;
    std::optional<std::pair<ModifiedJulianDate, ModifiedJulianDate>> window;
    ModifiedJulianDate epoch;
  };
  const Case cases[] = {
      {"no window", arc(7001.0, 0.0, 600.0), std::nullopt, at(60.0)},
      {"before the window", arc(7001.0, -600.0, 600.0), kWindow, at(-60.0)},
      {"after the window", arc(7001.0, 0.0, 1200.0), kWindow, at(660.0)},
      {"beyond the chaser's span", arc(7001.0, 0.0, 300.0), kWindow, at(420.0)},
      {"empty chaser", Ephemeris{}, kWindow, at(60.0)},
      {"other frame", arc(7001.0, 0.0, 600.0, true, ReferenceFrame::J2000), kWindow, at(60.0)},
      {"no velocity", arc(7001.0, 0.0, 600.0, false), kWindow, at(60.0)},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(nv::relative_state_between_ephemerides(chief, c.chaser, c.window, c.epoch)) << c.what;
}
