// The accounting and the collateral step of an effect run stop with the epoch subtraction's text
// when the horizon's ends cannot be brought into one time system.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "scheduling/achieved_effect.hpp"
#include "scheduling/collateral.hpp"

namespace {

using namespace nv;

constexpr const char* SUBTRACTION = "ModifiedJulianDate subtraction across time systems requires the EOP";

TEST(EffectAccounting, UnsubtractableHorizonIsAnInvalidArgumentWithTheSubtractionText) {
  // UT1 far beyond any Earth-orientation table.
  const ModifiedJulianDate start(90000, 0, TimeSystem::UTC);
  const ModifiedJulianDate end(90000, 3'600'000'000'000, TimeSystem::UT1);
  Satellite target;
  target.id = "custody";
  target.cartesian_state = CartesianState{start, CartesianVector{7000.0, 0.0, 0.0}, CartesianVector{0.0, 7.5, 0.0},
                                          std::nullopt, ReferenceFrame::TEME};
  Eigen::MatrixXd p = Eigen::MatrixXd::Identity(6, 6) * 1e-4;
  target.covariance = *CovarianceMatrix::try_new(p, *CovarianceType::inertial(ReferenceFrame::TEME));
  const auto shared = std::make_shared<const Satellite>(std::move(target));

  SensorTaskRequest request;
  request.satellite = shared;
  request.task_types = {SensorTaskType::sample()};
  request.mission_effect = SDAMissionEffect::custody(1.0, 0.0);
  request.source_request_index = 0;
  SensorNetwork network;
  SolveInput input;
  input.requests = {request};
  input.horizon = ScheduleHorizon{start, end};
  input.network = &network;
  const std::map<std::string, SharedEphemeris> ephemerides{{"custody", SharedEphemeris{}}};
  input.ephemerides = &ephemerides;

  const auto growth = position_error_growth(input, *shared);
  ASSERT_FALSE(growth.has_value());
  EXPECT_EQ(growth.error().kind(), Error::Kind::InvalidArgument);
  EXPECT_TRUE(growth.error().to_string().starts_with(SUBTRACTION)) << growth.error().to_string();

  const auto collateral = find_collateral_collects(input, {});
  ASSERT_FALSE(collateral.has_value());
  EXPECT_TRUE(collateral.error().to_string().starts_with(SUBTRACTION));

  // A look credited to the custody request takes the accounting into the custody pass.
  Sensor sensor;
  sensor.id = "s";
  ScheduledSensorTask look{sensor, request.expand().front(), SensorPlatform::ground_station(GroundStation{}), start,
                           start.add_span(TimeSpan{0, 10'000'000'000})};
  const std::vector<ScheduledSensorTask> looks{look};
  const auto reports = build_achieved_effects(input, looks, CollateralMap{});
  ASSERT_FALSE(reports.has_value());
  EXPECT_EQ(reports.error().kind(), Error::Kind::InvalidArgument);
  EXPECT_TRUE(reports.error().to_string().starts_with(SUBTRACTION));
}

}  // namespace
