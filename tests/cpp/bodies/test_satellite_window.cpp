// Window propagation at the native level: the dense integration run of a Gauss-Jackson 8
// Cartesian source (its span, cadence and checkpoint), the grid walk of the other integrators,
// the window helpers of integrator-only satellites, and the 1 ms boundary of near-duplicate
// element sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "bodies/satellite/satellite.hpp"
#include "eop_fixtures.hpp"
#include "point_mass_force.hpp"

namespace {

using nv::CartesianState;
using nv::CartesianVector;
using nv::ModifiedJulianDate;
using nv::PropagationError;
using nv::ReferenceFrame;
using nv::Satellite;
using nv::TimeSpan;
using nv::TimeSystem;

// Inside the fixture Earth-orientation tables, for the frame changes.
const ModifiedJulianDate T(57750, 0, TimeSystem::UTC);

ModifiedJulianDate at(double seconds) { return T + TimeSpan::from_seconds(seconds); }

Satellite point_mass(nv::IntegratorSettings settings = nv::IntegratorSettings::balanced()) {
  Satellite s = Satellite().with_cartesian_state(
      {T, {7000.0, 0.0, 0.0}, CartesianVector{0.0, 7.5, 1.0}, std::nullopt, ReferenceFrame::TEME});
  s.id = "leo";
  s.integrator = nv::SatelliteIntegrator(std::move(settings), [] { return std::make_unique<PointMass>(); });
  return s;
}

class SatelliteWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_test_eop_tables(); }
};

std::vector<double> offsets(const nv::Ephemeris& table) {
  std::vector<double> out;
  for (const auto& state : table.knots) out.push_back((state.epoch - T).in_seconds());
  return out;
}

TEST_F(SatelliteWindow, DenseRunStartsAtTheCartesianEpochAndLeavesTheCheckpointAtItsEnd) {
  Satellite s = point_mass();
  const auto table = s.propagate_window(at(120.0), at(300.0), TimeSpan::from_seconds(60.0), ReferenceFrame::TEME);
  ASSERT_TRUE(table.has_value()) << table.error().to_string();
  const auto seconds = offsets(**table);
  // The integrator's own steps from the first one on, not the window grid.
  ASSERT_GE(seconds.size(), 11u);
  EXPECT_EQ(seconds.front(), 0.0);
  EXPECT_NEAR(seconds[1], 30.0, 1e-6);
  EXPECT_GE(seconds.back(), 300.0);
  EXPECT_TRUE(std::is_sorted(seconds.begin(), seconds.end()));
  EXPECT_FALSE((*table)->knots.front().acceleration.has_value());
  EXPECT_TRUE((*table)->knots.back().acceleration.has_value());
  ASSERT_TRUE(s.integration_checkpoint.has_value());
  EXPECT_EQ(s.integration_checkpoint->epoch, (*table)->knots.back_epoch());
  // The knots are the orbit the ordinary integration reaches.
  const auto direct =
      std::as_const(s).clone_without_caches().state_at_epoch((*table)->knots.back_epoch(), ReferenceFrame::TEME);
  ASSERT_TRUE(direct.has_value());
  EXPECT_LT(((*table)->knots.back().position.to_eigen() - direct->position.to_eigen()).norm(), 1e-3);
}

TEST_F(SatelliteWindow, DenseRunBackwardsIsAscendingAndAWindowAtTheEpochIsTheStateAlone) {
  Satellite s = point_mass();
  const auto table = s.propagate_window(at(-200.0), at(100.0), TimeSpan::from_seconds(60.0), ReferenceFrame::J2000);
  ASSERT_TRUE(table.has_value()) << table.error().to_string();
  const auto seconds = offsets(**table);
  EXPECT_LE(seconds.front(), -200.0);
  EXPECT_GE(seconds.back(), 100.0);
  EXPECT_TRUE(std::is_sorted(seconds.begin(), seconds.end()));
  EXPECT_NE(std::find(seconds.begin(), seconds.end(), 0.0), seconds.end());
  EXPECT_EQ((*table)->knots.frame(0), ReferenceFrame::J2000);
  // The checkpoint stays in the integration frame.
  EXPECT_EQ(s.integration_checkpoint->reference_frame, ReferenceFrame::TEME);

  Satellite lone = point_mass();
  const auto single = lone.propagate_window(T, T, TimeSpan::from_seconds(60.0), ReferenceFrame::TEME);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(offsets(**single), std::vector<double>{0.0});
}

TEST_F(SatelliteWindow, DenseRunKnotsInAnotherFrameAreTheTemeKnotsConvertedWithoutSpareRoom) {
  // Across the Cartesian epoch, so both walks and the start state are converted.
  Satellite teme = point_mass();
  Satellite j2000 = point_mass();
  const auto a = teme.propagate_window(at(-300.0), at(900.0), TimeSpan::from_seconds(60.0), ReferenceFrame::TEME);
  const auto b = j2000.propagate_window(at(-300.0), at(900.0), TimeSpan::from_seconds(60.0), ReferenceFrame::J2000);
  ASSERT_TRUE(a.has_value() && b.has_value());
  const nv::EphemerisKnots& from = (*a)->knots;
  const nv::EphemerisKnots& to = (*b)->knots;
  ASSERT_EQ(from.size(), to.size());
  const auto priority = nv::IntegratorSettings::balanced().performance_priority;
  for (std::size_t i = 0; i < from.size(); ++i) {
    const auto expected = from[i].to_reference_frame(ReferenceFrame::J2000, priority);
    ASSERT_TRUE(expected.has_value());
    const CartesianState got = to[i];
    EXPECT_EQ(got.epoch, expected->epoch) << i;
    EXPECT_EQ(got.position.to_eigen(), expected->position.to_eigen()) << i;
    EXPECT_EQ(got.velocity->to_eigen(), expected->velocity->to_eigen()) << i;
    EXPECT_EQ(got.acceleration.has_value(), expected->acceleration.has_value()) << i;
    EXPECT_EQ(got.reference_frame, ReferenceFrame::J2000) << i;
  }
  // The checkpoint is the last state of the run in the integration frame.
  ASSERT_TRUE(j2000.integration_checkpoint.has_value());
  EXPECT_EQ(j2000.integration_checkpoint->reference_frame, ReferenceFrame::TEME);
  EXPECT_EQ(j2000.integration_checkpoint->position.to_eigen(), from.back().position.to_eigen());
  // The cached arc is sized for the integration step, not for the smallest step the walk could
  // have been forced to.
  EXPECT_LE(from.capacity(), from.size() + 8) << from.size();
  EXPECT_LE(to.capacity(), to.size() + 8) << to.size();
}

TEST_F(SatelliteWindow, OtherIntegratorsWalkTheGrid) {
  for (auto type : {nv::IntegratorType::RungeKutta4, nv::IntegratorType::DormandPrince54}) {
    nv::IntegratorSettings settings = nv::IntegratorSettings::balanced();
    settings.integrator_type = type;
    Satellite s = point_mass(settings);
    const auto table = s.propagate_window(at(120.0), at(300.0), TimeSpan::from_seconds(100.0), ReferenceFrame::TEME);
    ASSERT_TRUE(table.has_value()) << table.error().to_string();
    EXPECT_EQ(offsets(**table), (std::vector<double>{120.0, 220.0, 300.0}));
  }
}

TEST_F(SatelliteWindow, DenseRunRefusesAnUnusableStepSetting) {
  nv::IntegratorSettings settings = nv::IntegratorSettings::balanced();
  settings.step_size = std::numeric_limits<double>::quiet_NaN();
  Satellite s = point_mass(settings);
  const auto failed = s.propagate_window(T, at(60.0), TimeSpan::from_seconds(10.0), ReferenceFrame::TEME);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "Integrator step size NaN is not valid");
  EXPECT_FALSE(s.ephemeris.has_value());
}

TEST_F(SatelliteWindow, IntegratorWindowHelpers) {
  Satellite s = point_mass();
  const auto step = s.integrator_window_step(T, at(600.0));
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(*step, (TimeSpan{0, 30'000'000'000}));
  EXPECT_FALSE(s.window_propagation_error(T, at(600.0)).has_value());
  EXPECT_FALSE(s.ephemeris.has_value());  // the trial ran on a copy
  EXPECT_FALSE(s.copy_for_window(T, at(600.0)).ephemeris.has_value());

  ASSERT_TRUE(s.propagate_window(T, at(600.0), *step, ReferenceFrame::TEME));
  EXPECT_FALSE(s.integrator_window_step(T, at(600.0)).has_value());
  EXPECT_TRUE(s.copy_for_window(T, at(600.0)).ephemeris->shares_with(*s.ephemeris));
  const std::size_t knots = s.ephemeris->get().knots.size();
  EXPECT_DOUBLE_EQ(*nv::ephemeris_cache_window_step(s.ephemeris, at(60.0), at(300.0)),
                   240.0 / static_cast<double>(knots - 1));
  EXPECT_FALSE(nv::ephemeris_cache_window_step(s.ephemeris, at(60.0), at(60.0)).has_value());
  EXPECT_FALSE(nv::ephemeris_cache_window_step(s.ephemeris, at(-1.0), at(60.0)).has_value());

  CartesianState no_velocity = *s.cartesian_state;
  no_velocity.velocity.reset();
  Satellite still = std::move(s).with_cartesian_state(no_velocity);
  EXPECT_FALSE(still.integrator_window_step(T, at(600.0)).has_value());
}

TEST_F(SatelliteWindow, NearDuplicateSetsWithinOneMillisecondCollapse) {
  auto parsed =
      nv::TLE::parse_entry(std::nullopt, "1 00005U 58002B   00179.78495062  .00000023  00000-0  28098-4 0  4753",
                           "2 00005  34.2682 348.7242 1859667 331.7664  19.3264 10.82419157413667");
  ASSERT_TRUE(parsed.has_value());
  const nv::TLE base = *parsed;
  // Two sets `apart` ns apart, the later one with a shifted mean anomaly so that which set was
  // propagated shows in the state; a window before both is propagated by the earlier kept set.
  auto propagated_by_later = [&](std::int64_t apart) {
    nv::TLE later = base;
    later.mean_elements.epoch = base.mean_elements.epoch + TimeSpan{0, apart};
    later.mean_elements.elements.mean_anomaly += 0.01;
    const ModifiedJulianDate start = base.mean_elements.epoch - TimeSpan::from_hours(1.0);
    auto s =
        Satellite::from_tles("dup", {base, later}, start, start, TimeSpan::from_minutes(1.0), ReferenceFrame::TEME);
    EXPECT_TRUE(s.has_value());
    auto from_later = Satellite::from_tle(later).state_at_epoch(start, ReferenceFrame::TEME);
    return s->ephemeris->get().knots.front().position == from_later->position;
  };
  EXPECT_TRUE(propagated_by_later(1'000'000));
  EXPECT_FALSE(propagated_by_later(1'001'000));
}

}  // namespace
