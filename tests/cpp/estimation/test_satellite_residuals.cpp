// The prepared observation set that residual scoring (and tracklet association) evaluates against
// many satellites: epoch order as stored, ties in input order, the bounds and the identity flag,
// and the caller's order restored by the evaluation.
#include <gtest/gtest.h>

#include <vector>

#include "estimation/satellite/residuals.hpp"

namespace nv {
namespace {

Observation observation_at(std::int64_t days, std::int64_t ns, TimeSystem system, double right_ascension) {
  const ModifiedJulianDate epoch(days, ns, system);
  CartesianState origin;
  origin.epoch = epoch;
  origin.position = {7000.0, 0.0, 0.0};
  origin.velocity = CartesianVector{0.0, 0.0, 0.0};
  origin.reference_frame = ReferenceFrame::TEME;
  TopocentricElements elements;
  elements.right_ascension = right_ascension;
  elements.declination = 0.1;
  return Observation::create(Sensor{}, TopocentricState(elements, origin, epoch, ReferenceFrame::TEME));
}

TEST(PreparedResidualInputs, EpochOrderAsStoredWithTiesInInputOrder) {
  // Days, then nanoseconds, then the time-system code (UTC 0, TAI 1); no conversion: the TAI
  // epoch is the earlier instant of the two at the same fields, but sorts after the UTC one.
  const std::vector<Observation> observations = {
      observation_at(60001, 5, TimeSystem::UTC, 0.0),  observation_at(60000, 9, TimeSystem::UTC, 1.0),
      observation_at(60001, 5, TimeSystem::TAI, 2.0),  observation_at(60000, 9, TimeSystem::UTC, 3.0),
      observation_at(60000, 10, TimeSystem::UTC, 4.0),
  };
  auto prepared = prepare_residual_inputs(observations);
  ASSERT_TRUE(prepared.has_value());
  const std::vector<std::size_t> expected = {1, 3, 4, 0, 2};
  EXPECT_EQ(prepared->order, expected);
  EXPECT_FALSE(prepared->already_ordered);
  EXPECT_EQ(prepared->count, 5u);
  ASSERT_EQ(prepared->observations.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(prepared->observations[k].id, observations[expected[k]].id);
    EXPECT_EQ(prepared->observations[k].topocentric_state.reference_frame(), ReferenceFrame::TEME);
  }
  EXPECT_EQ(*prepared->first_epoch, observations[1].epoch());
  EXPECT_EQ(*prepared->last_epoch, observations[expected.back()].epoch());
}

TEST(PreparedResidualInputs, SortedAndEmptyInputs) {
  const std::vector<Observation> sorted = {observation_at(60000, 0, TimeSystem::UTC, 0.0),
                                           observation_at(60000, 0, TimeSystem::UTC, 1.0),
                                           observation_at(60000, 1, TimeSystem::UTC, 2.0)};
  auto prepared = prepare_residual_inputs(sorted);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_TRUE(prepared->already_ordered);
  EXPECT_EQ(prepared->order, (std::vector<std::size_t>{0, 1, 2}));

  auto empty = prepare_residual_inputs({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->count, 0u);
  EXPECT_FALSE(empty->first_epoch.has_value());
  EXPECT_FALSE(empty->last_epoch.has_value());
  auto none = residuals_for_prepared(Satellite{}, *empty);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(PreparedResidualInputs, ResidualsComeBackInTheCallersOrder) {
  // A satellite whose only source is a cached table: every state is the table's.
  CartesianState state;
  state.epoch = ModifiedJulianDate(60000, 0, TimeSystem::UTC);
  state.position = {7000.0, 100.0, 50.0};
  state.velocity = CartesianVector{0.0, 7.5, 0.0};
  state.reference_frame = ReferenceFrame::TEME;
  Ephemeris table;
  table.knots.push_back(state);
  CartesianState later = state;
  later.epoch = ModifiedJulianDate(60000, 60'000'000'000, TimeSystem::UTC);
  later.position = {7000.0, 550.0, 50.0};
  table.knots.push_back(later);
  Satellite satellite;
  satellite.ephemeris = SharedEphemeris(std::move(table));

  const std::vector<Observation> observations = {observation_at(60000, 60'000'000'000, TimeSystem::UTC, 0.3),
                                                 observation_at(60000, 0, TimeSystem::UTC, 0.2)};
  auto residuals = satellite_residuals(satellite, observations);
  ASSERT_TRUE(residuals.has_value()) << residuals.error().message();
  ASSERT_EQ(residuals->size(), 2u);
  EXPECT_EQ((*residuals)[0].epoch, observations[0].epoch());
  EXPECT_EQ((*residuals)[1].epoch, observations[1].epoch());
}

}  // namespace
}  // namespace nv
