/*
 * Pins two things that depend on how epochs are stored: the exact text of debug_string for epochs,
 * spans and Cartesian states, and the check that a list of epochs strictly increases. Both work on
 * the raw day, nanosecond and time-system fields, so no time conversion happens and no tables are
 * loaded here.
 */
#include <gtest/gtest.h>

#include "elements/cartesian_state.hpp"
#include "time/modified_julian_date.hpp"

// The compact debug renderings appear in assertion texts and decide ordering ties elsewhere,
// so their exact form is fixed.
TEST(DebugRendering, EpochSpanVectorAndState) {
  nv::ModifiedJulianDate epoch(60000, 5, nv::TimeSystem::TAI);
  EXPECT_EQ(epoch.debug_string(), "ModifiedJulianDate { days: 60000, nanoseconds: 5, time_system: TAI }");
  EXPECT_EQ((nv::TimeSpan{-1, 86399000000000}).debug_string(), "TimeSpan { days: -1, nanoseconds: 86399000000000 }");
  // The numbers cover both float styles: 7000.0 keeps its trailing .0, while 1e-5 and 1e16 switch
  // to exponent form. The optional members print as Some(...) when set and None when absent.
  nv::CartesianState state{
      epoch, {7000.0, -0.5, 1e-5}, nv::CartesianVector{0.0, 7.5, 1e16}, std::nullopt, nv::ReferenceFrame::J2000};
  EXPECT_EQ(state.debug_string(),
            "CartesianState { epoch: ModifiedJulianDate { days: 60000, nanoseconds: 5, time_system: TAI }, "
            "position: CartesianVector { inner: [7000.0, -0.5, 1e-5] }, "
            "velocity: Some(CartesianVector { inner: [0.0, 7.5, 1e16] }), acceleration: None, "
            "reference_frame: J2000 }");
}

#include "time/epoch_order.hpp"

TEST(EpochOrder, StrictlyIncreasingAsStored) {
  using nv::ModifiedJulianDate;
  using nv::TimeSystem;
  // An empty list has its own error; a single epoch has no neighbour to compare with and passes.
  std::vector<ModifiedJulianDate> none;
  EXPECT_EQ(nv::check_epochs_strictly_increasing(none).error(), "get_states_at_epochs requires at least one epoch");
  std::vector<ModifiedJulianDate> one{ModifiedJulianDate(1, 0, TimeSystem::UTC)};
  EXPECT_TRUE(nv::check_epochs_strictly_increasing(one));
  std::vector<ModifiedJulianDate> equal{ModifiedJulianDate(1, 0, TimeSystem::UTC),
                                        ModifiedJulianDate(1, 0, TimeSystem::UTC)};
  EXPECT_EQ(nv::check_epochs_strictly_increasing(equal).error(),
            "get_states_at_epochs requires strictly increasing epochs");
  // The same instant in UTC then TAI: the stored fields increase (time-system value last), so it passes.
  std::vector<ModifiedJulianDate> systems{ModifiedJulianDate(60000, 0, TimeSystem::UTC),
                                          ModifiedJulianDate(60000, 0, TimeSystem::TAI)};
  EXPECT_TRUE(nv::check_epochs_strictly_increasing(systems));
  // The day is compared before the nanoseconds, so day 1 with 5 ns does not follow day 2.
  std::vector<ModifiedJulianDate> back{ModifiedJulianDate(2, 0, TimeSystem::UTC),
                                       ModifiedJulianDate(1, 5, TimeSystem::UTC)};
  EXPECT_FALSE(nv::check_epochs_strictly_increasing(back));
}
