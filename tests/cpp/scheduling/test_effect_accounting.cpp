// The accounting and the collateral step of an effect run stop with the epoch subtraction's text
// when the horizon's ends cannot be brought into one time system; backfill serves the custody
// target whose error outgrows its goal first.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "scheduling/achieved_effect.hpp"
#include "scheduling/collateral.hpp"
#include "scheduling/scheduling_run.hpp"

namespace {

using namespace nv;

// Drives effect accounting, collateral search and backfill with one custody satellite built by
// hand. The first test gives the horizon ends in different time systems and follows the resulting
// failure through three entry points, each of which must hand back the subtraction's own message.
// The second runs the whole scheduler twice on room for a single look, changing only whether the
// custody goal is set, so the choice of target shows what the goal does. This prefix is matched
// with starts_with, leaving the rest of the message free.
constexpr const char* SUBTRACTION = "ModifiedJulianDate subtraction across time systems requires the EOP";

TEST(EffectAccounting, UnsubtractableHorizonIsAnInvalidArgumentWithTheSubtractionText) {
  // UT1 far beyond any Earth-orientation table.
  const ModifiedJulianDate start(90000, 0, TimeSystem::UTC);
  // One hour after the start by the numbers (3.6e12 ns), but labelled UT1 while the start is UTC,
  // so the horizon's length needs a conversion.
  const ModifiedJulianDate end(90000, 3'600'000'000'000, TimeSystem::UT1);
  Satellite target;
  target.id = "custody";
  target.cartesian_state = CartesianState{start, CartesianVector{7000.0, 0.0, 0.0}, CartesianVector{0.0, 7.5, 0.0},
                                          std::nullopt, ReferenceFrame::TEME};
  Eigen::MatrixXd p = Eigen::MatrixXd::Identity(6, 6) * 1e-4;
  target.covariance = *CovarianceMatrix::try_new(p, *CovarianceType::inertial(ReferenceFrame::TEME));
  // The satellite is moved from here on; the request and the growth call both use the shared copy.
  const auto shared = std::make_shared<const Satellite>(std::move(target));

  SensorTaskRequest request;
  request.satellite = shared;
  request.task_types = {SensorTaskType::sample()};
  request.mission_effect = SDAMissionEffect::custody(1.0, 0.0);
  // Zero is this request's own position in input.requests.
  request.source_request_index = 0;
  SensorNetwork network;
  SolveInput input;
  input.requests = {request};
  input.horizon = ScheduleHorizon{start, end};
  // The input keeps the address of the network, and of the ephemeris map below, so both locals
  // must outlive every call that reads it.
  input.network = &network;
  const std::map<std::string, SharedEphemeris> ephemerides{{"custody", SharedEphemeris{}}};
  input.ephemerides = &ephemerides;

  // Called directly first, so a failure further on can be traced to the same source.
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
  // The look's own start and end are both UTC and ten seconds apart, which leaves the horizon as
  // the only span that mixes time systems.
  ScheduledSensorTask look{sensor, request.expand().front(), SensorPlatform::ground_station(GroundStation{}), start,
                           start.add_span(TimeSpan{0, 10'000'000'000})};
  const std::vector<ScheduledSensorTask> looks{look};
  const auto reports = build_achieved_effects(input, looks, CollateralMap{});
  ASSERT_FALSE(reports.has_value());
  EXPECT_EQ(reports.error().kind(), Error::Kind::InvalidArgument);
  EXPECT_TRUE(reports.error().to_string().starts_with(SUBTRACTION));
}

// Each window is 15 s long and a coverage look takes 10 s, so a second look would need 20 s and
// only one target can be served.
TEST(EffectBackfill, UntaskedCustodyTargetsComeFirst) {
  const ModifiedJulianDate t0(60000, 0, TimeSystem::UTC);
  Satellite custody;
  custody.id = "custody";
  custody.cartesian_state = CartesianState{t0, CartesianVector{7000.0, 0.0, 0.0}, CartesianVector{0.0, 7.5, 0.0},
                                           std::nullopt, ReferenceFrame::TEME};
  custody.covariance = *CovarianceMatrix::try_new(Eigen::MatrixXd::Identity(6, 6) * 1e-4,
                                                  *CovarianceType::inertial(ReferenceFrame::TEME));
  Satellite plain;
  plain.id = "plain";
  SensorNetwork network;
  GroundStation station;
  Sensor sensor;
  // No angular resolution is set, which is what leaves the Resolve requests without a look.
  sensor.id = "s";
  station.add_sensor(sensor);
  network.add_ground_station(std::move(station));
  SensorSchedulingContext context;
  context.start = t0;
  context.end = t0.add_span(TimeSpan{1, 0});
  context.sensor_ids = {"s"};
  // Room for one ten-second look, the same for both targets.
  for (const char* id : {"plain", "custody"}) {
    AccessFillEntry entry;
    entry.sensor_id = "s";
    entry.target_id = id;
    entry.windows.push_back(SensorAccess{"s", id, t0, t0.add_span(TimeSpan{0, 15'000'000'000})});
    context.access_fill.push_back(entry);
  }
  // A Resolve on a sensor without a resolution is never placed: both targets stay untasked.
  const auto requests = [&](bool with_goal) {
    // The plain satellite stands first in the list, so it wins when no goal is set; with the goal,
    // custody must overtake it from second place.
    std::vector<SensorTaskRequest> list(2);
    list[0].satellite = std::make_shared<const Satellite>(plain);
    list[1].satellite = std::make_shared<const Satellite>(custody);
    for (SensorTaskRequest& r : list) r.task_types = {SensorTaskType::resolve(1.0)};
    if (with_goal) list[1].mission_effect = SDAMissionEffect::custody(1.0, 0.0);
    return list;
  };
  SensorSchedulingOptions options;
  // No local search passes, so the one look can only come from backfill.
  options.local_search_pass_cap = 0;
  options.downtime_strategy = SensorDowntimeStrategy::UntaskedObjectCoverage;
  for (bool with_goal : {false, true}) {
    const auto run = run_sensor_scheduling(network, context, requests(with_goal), options);
    ASSERT_TRUE(run.has_value()) << run.error().to_string();
    // Exactly one look must exist before its provenance and target are read.
    ASSERT_EQ(run->scheduled_tasks.size(), 1u);
    EXPECT_EQ(run->scheduled_tasks[0].provenance, SensorTaskProvenance::Backfill);
    EXPECT_EQ(run->scheduled_tasks[0].task.target->id, with_goal ? "custody" : "plain");
  }
}

}  // namespace
