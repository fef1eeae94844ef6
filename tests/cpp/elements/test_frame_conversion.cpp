// The frame-conversion entry point of states and the list conversion of OEM segments.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "elements/frame_conversion.hpp"
#include "eop_fixtures.hpp"
#include "frames/gcrs.hpp"
#include "frames/teme.hpp"

using nv::CartesianState;
using nv::CartesianVector;
using nv::ModifiedJulianDate;
using nv::PerformancePriority;
using nv::ReferenceFrame;
using nv::TimeSystem;

namespace {

// Fixture whose only job is to make the Earth-orientation data available. Tests that build states
// with leo() and convert them to ITRF or PEF would fail at the table lookup without it, so new
// tests of such conversions belong in this fixture.
class FrameConversion : public testing::Test {
 protected:
  // GoogleTest runs this once before the first test of the suite, not before each test, so the
  // tests share the loaded tables and must not alter them.
  static void SetUpTestSuite() { use_test_eop_tables(); }
};

// Both loops of the pair test run over this list, giving 6 × 6 = 36 ordered pairs. A frame added
// here also needs a rule in supported() and a new expected count.
constexpr ReferenceFrame ALL[] = {ReferenceFrame::TEME,  ReferenceFrame::ITRF, ReferenceFrame::PEF,
                                  ReferenceFrame::J2000, ReferenceFrame::GCRS, ReferenceFrame::RIC};

// The default epoch is 3,600 s into MJD 57750, that is 01:00 UTC. Velocity and acceleration are
// both filled in, so a test can see which of them a conversion keeps.
CartesianState leo(ReferenceFrame frame,
                   ModifiedJulianDate epoch = ModifiedJulianDate(57750, 3'600'000'000'000, TimeSystem::UTC)) {
  return CartesianState{epoch, CartesianVector{6678.137, -1234.5, 2345.25}, CartesianVector{-1.2, 7.1, 0.9},
                        CartesianVector{1e-3, 2e-3, 3e-3}, frame};
}

// The expected support matrix, written independently of the converter. The order of the checks
// matters: equality comes first, so RIC to RIC and PEF to PEF count as supported copies before the
// rules that refuse those frames are reached.
bool supported(ReferenceFrame from, ReferenceFrame to) {
  using F = ReferenceFrame;
  if (from == to) return true;
  if (from == F::RIC || to == F::RIC) return false;
  if (from == F::PEF) return to == F::TEME || to == F::ITRF;
  if (to == F::PEF) return from == F::TEME || from == F::ITRF;
  return true;
}

// Largest difference along a single axis, not the length of the difference vector, so the
// tolerances below are limits per component.
double max_diff(const CartesianVector& a, const CartesianVector& b) {
  return (a.to_eigen() - b.to_eigen()).cwiseAbs().maxCoeff();
}

}  // namespace

TEST_F(FrameConversion, EveryPairIsConvertedOrRefused) {
  int converted = 0;
  for (ReferenceFrame from : ALL) {
    for (ReferenceFrame to : ALL) {
      const CartesianState state = leo(from);
      auto result = state.to_reference_frame(to, PerformancePriority::Balanced);
      if (!supported(from, to)) {
        // ASSERT rather than EXPECT, because reading error() from a result that holds a value is
        // undefined behaviour.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), fmt::format("Unsupported reference frame transformation from {} to {}",
                                                        nv::reference_frame_name(from), nv::reference_frame_name(to)));
        continue;
      }
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->reference_frame, to);
      EXPECT_EQ(result->epoch, state.epoch);
      EXPECT_EQ(result->acceleration.has_value(), from == to);  // kept only by a copy
      // Same-frame copies leave here, so the six diagonal pairs are not part of the count checked
      // at the end.
      if (from == to) continue;
      ++converted;
      // Converting back returns the input (TEME ↔ ITRF ↔ PEF paths each keep their own data).
      auto back = result->to_reference_frame(from, PerformancePriority::Balanced);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_LT(max_diff(back->position, state.position), 1e-8)
          << nv::reference_frame_name(from) << "->" << nv::reference_frame_name(to);
      EXPECT_LT(max_diff(*back->velocity, *state.velocity), 1e-11);
    }
  }
  // TEME, ITRF, J2000 and GCRS convert freely among themselves, 4 × 3 = 12 pairs, and PEF adds two
  // directions each with TEME and ITRF, 4 more. The total catches a change that refuses a pair in
  // both the converter and supported().
  EXPECT_EQ(converted, 16);
}

TEST_F(FrameConversion, PositionOnlyAndTimeSystemArePreserved) {
  // TAI was 36 s ahead of UTC on this date, so 3,636 s of TAI is the same instant as the 01:00 UTC
  // default of leo(). The result must still be labelled TAI, even if UTC or UT1 is used on the
  // way.
  CartesianState state = leo(ReferenceFrame::TEME, ModifiedJulianDate(57750, 3'636'000'000'000, TimeSystem::TAI));
  state.velocity.reset();
  for (ReferenceFrame to : {ReferenceFrame::ITRF, ReferenceFrame::PEF, ReferenceFrame::J2000, ReferenceFrame::GCRS}) {
    auto result = state.to_reference_frame(to, PerformancePriority::Precision);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_FALSE(result->velocity.has_value());
    EXPECT_EQ(result->epoch.time_system(), TimeSystem::TAI);
  }
}

TEST_F(FrameConversion, ChainsMatchTheVectorConversions) {
  const CartesianState gcrs = leo(ReferenceFrame::GCRS);
  auto itrf = gcrs.to_reference_frame(ReferenceFrame::ITRF, PerformancePriority::Precision).value();
  auto direct = nv::frames::gcrs_to_itrf(gcrs.epoch, gcrs.state_pair(), PerformancePriority::Precision).value();
  // Compared without a tolerance: the state's method must run the same arithmetic as the vector
  // function, not merely agree with it closely.
  EXPECT_EQ(itrf.position.to_eigen(), direct.position);
  // J2000 → ITRF is the frame bias followed by GCRS → ITRF.
  const CartesianState j2000 = gcrs.to_reference_frame(ReferenceFrame::J2000, PerformancePriority::Speed).value();
  auto via_j2000 = j2000.to_reference_frame(ReferenceFrame::ITRF, PerformancePriority::Precision).value();
  // This path turns GCRS into J2000 and back before going on to ITRF, so rounding differs and a
  // small tolerance is needed.
  EXPECT_LT(max_diff(via_j2000.position, itrf.position), 1e-9);
}

TEST_F(FrameConversion, ErrorsAtEpochsOutsideTheTables) {
  const ModifiedJulianDate outside(50000, 0, TimeSystem::UTC);
  // The frame bias needs no data.
  auto gcrs = leo(ReferenceFrame::J2000, outside).to_reference_frame(ReferenceFrame::GCRS, PerformancePriority::Speed);
  ASSERT_TRUE(gcrs.has_value());
  auto back = gcrs->to_reference_frame(ReferenceFrame::J2000, PerformancePriority::Speed).value();
  // leo() gives the same position whatever the epoch, so comparing with a state at the default
  // epoch is valid here.
  EXPECT_LT(max_diff(back.position, leo(ReferenceFrame::J2000).position), 1e-12);
  auto itrf = leo(ReferenceFrame::J2000, outside).to_reference_frame(ReferenceFrame::ITRF, PerformancePriority::Speed);
  ASSERT_FALSE(itrf.has_value());
  // A result of 0 from rfind with start position 0 means that the message begins with this text.
  // What follows the colon is left open.
  EXPECT_EQ(itrf.error().message().rfind("IERS Finals 2000A EOP lookup failed at MJD UTC 50000: ", 0), 0u);
  auto teme = leo(ReferenceFrame::TEME, outside).to_reference_frame(ReferenceFrame::ITRF, PerformancePriority::Speed);
  ASSERT_FALSE(teme.has_value());
  EXPECT_EQ(teme.error().message().find("UTC conversion failed"), std::string::npos);
  auto pef = leo(ReferenceFrame::TEME, outside).to_reference_frame(ReferenceFrame::PEF, PerformancePriority::Speed);
  ASSERT_FALSE(pef.has_value());
  // TEME to PEF needs only the Earth's rotation angle, so the failure is reported as one of UT1.
  EXPECT_EQ(pef.error().message().rfind("UT1 conversion failed: ", 0), 0u);
}

// Compares a long list with a short prefix of it. The sizes 1500 and 500 are meant to fall on
// either side of the point where the conversion starts to run in parallel, so check them if that
// point moves.
TEST_F(FrameConversion, OemListsSerialAndParallelAgree) {
  std::vector<CartesianState> states;
  for (int i = 0; i < 1500; ++i) {
    CartesianState s = leo(ReferenceFrame::GCRS, ModifiedJulianDate(57750, 60'000'000'000LL * i, TimeSystem::UTC));
    // Each state gets its own position, so results stored in the wrong order would show up in the
    // comparison.
    s.position.x += i;
    states.push_back(s);
  }
  const std::span<const CartesianState> all(states);
  auto parallel = nv::convert_states_to_teme(all, 2).value();
  auto serial = nv::convert_states_to_teme(all.first(500), 2).value();
  ASSERT_EQ(parallel.size(), states.size());
  for (std::size_t i = 0; i < serial.size(); ++i) {
    EXPECT_EQ(parallel[i].position, serial[i].position);
    EXPECT_EQ(*parallel[i].velocity, *serial[i].velocity);
    EXPECT_EQ(parallel[i].reference_frame, ReferenceFrame::TEME);
  }
  // Mode 0 takes the states as they are.
  EXPECT_EQ(nv::convert_states_to_teme(all, 0).value()[7].position, states[7].position);

  // A failing state in the middle fails the whole list with that state's error, either way.
  states[900].epoch = ModifiedJulianDate(50000, 0, TimeSystem::UTC);
  // Two states now fail for different reasons. Index 900 has an epoch outside the tables and index
  // 1200 an unsupported frame, and the earlier one must decide the error even if a worker reaches
  // the later one first.
  states[1200].reference_frame = ReferenceFrame::RIC;
  auto failed = nv::convert_states_to_teme(std::span<const CartesianState>(states), 1);
  ASSERT_FALSE(failed.has_value());
  std::size_t cursor = 0;
  std::optional<nv::Error> error;
  // The one-at-a-time form moves the cursor itself and yields nothing both at the end of the list
  // and on failure, so only the error variable tells the two apart.
  while (nv::convert_states_to_frame_next(states, cursor, 1, error)) {
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(failed.error(), *error);
  // "Unsupported" would be the error of index 1200, so its absence shows that index 900 was
  // reported.
  EXPECT_EQ(error->message().find("Unsupported"), std::string::npos);
}
