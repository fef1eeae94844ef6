// The state record: JSON forms, Keplerian conversion and relative states.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/assertion.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/horizon_state.hpp"
#include "elements/keplerian_state.hpp"
#include "elements/topocentric_state.hpp"
#include "frames/ric.hpp"
#include "state_assertions.hpp"

using nv::CartesianState;
using nv::CartesianVector;
using nv::ModifiedJulianDate;
using nv::ReferenceFrame;
using nv::TimeSystem;

namespace {

// In km³/s², to go with positions in km and velocities in km/s; the expected periods below are
// 2π·sqrt(a³/MU) in seconds.
constexpr double MU = 398600.4418;
const ModifiedJulianDate EPOCH_2024(60310, 0, TimeSystem::UTC);  // 2024-01-01

// The common starting state: velocity set, acceleration absent, and position and velocity well
// away from parallel, so conversions and relative frames are defined. Tests that need a defect
// change a copy.
CartesianState leo() {
  return {
      EPOCH_2024, {-4400.594, 5100.27, 1200.5}, CartesianVector{-3.1, -4.2, 5.3}, std::nullopt, ReferenceFrame::TEME};
}

}  // namespace

TEST(CartesianStateJson, PositionOnlyStateWritesNulls) {
  const CartesianState s{EPOCH_2024, {7000.0, 0.0, 0.0}, std::nullopt, std::nullopt, ReferenceFrame::TEME};
  // Compared as exact text, so the key order, the missing spaces, the decimal point in 7000.0 and
  // the explicit nulls are all part of the written form.
  EXPECT_EQ(s.to_json(),
            R"({"epoch":{"days":60310,"nanoseconds":0,"time_system":"UTC"},"position":{"inner":[7000.0,0.0,0.0]},)"
            R"("velocity":null,"acceleration":null,"reference_frame":"TEME"})");
  auto back = CartesianState::from_json(s.to_json());
  ASSERT_TRUE(back) << back.error().to_string();
  expect_same_state(*back, s);
}

TEST(CartesianStateJson, EveryFieldRoundTripsThroughTextAndTree) {
  const double inf = std::numeric_limits<double>::infinity();
  // The middle state has a negative day, the last nanosecond of a day (86400·10⁹ - 1), a negative
  // zero and very large and small magnitudes. The last has infinities, for which JSON has no
  // number, yet its text must still get through nlohmann's parser.
  const CartesianState states[] = {
      leo(),
      {ModifiedJulianDate(-5, 86399999999999, TimeSystem::TDB),
       {1e-300, -0.0, 1e22},
       CartesianVector{0.1, 0.2, 0.3},
       CartesianVector{-1e-9, 2e-10, 3.5e-6},
       ReferenceFrame::RIC},
      {ModifiedJulianDate(60000, 1, TimeSystem::GPS),
       {inf, -inf, 1.0},
       std::nullopt,
       CartesianVector{0, 0, -inf},
       ReferenceFrame::GCRS},
  };
  // Each state goes through both readers, the one that takes text and the one that takes a parsed
  // tree, since a value could survive one and be lost in the other. Writing the state again must
  // then give the same text byte for byte.
  for (const auto& s : states) {
    const std::string text = s.to_json();
    auto back = CartesianState::from_json(text);
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    expect_same_state(*back, s);
    auto tree = CartesianState::read_value(nlohmann::json::parse(text));
    ASSERT_TRUE(tree) << tree.error().to_string();
    expect_same_state(*tree, s);
    EXPECT_EQ(back->to_json(), text);
  }
  // NaN has no equality; it comes back as NaN.
  CartesianState nan_state = leo();
  nan_state.position.y = std::nan("");
  // NaN cannot be written as null here, because the reader refuses a null position component (see
  // RejectedForms).
  auto back = CartesianState::from_json(nan_state.to_json());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(std::isnan(back->position.y));
}

// The three texts spell one state: an object in any key order with an unknown key to skip, a
// positional array, and an object with odd white space and the frame as a one-key object. Leaving
// out velocity or acceleration means the same as writing null.
TEST(CartesianStateJson, AcceptedForms) {
  const char* texts[] = {
      R"({"reference_frame":"ITRF","extra":{"nested":[1,{"a":null}]},"position":{"inner":[1,2,3]},)"
      R"( "epoch" : [60310, 0, "UTC"] })",
      R"([{"days":60310,"nanoseconds":0,"time_system":"UTC"},[[1,2,3]],null,null,"ITRF"])",
      "\n\t{ \"epoch\":{\"time_system\":\"UTC\",\"days\":60310,\"nanoseconds\":0}, "
      "\"position\":{\"inner\":[1,2,3]},\r\n"
      " \"velocity\":null, \"reference_frame\":{\"ITRF\":null} }\n",
  };
  for (const char* text : texts) {
    for (auto s : {CartesianState::from_json(text), CartesianState::read_value(nlohmann::json::parse(text))}) {
      ASSERT_TRUE(s) << text << ": " << s.error().to_string();
      EXPECT_EQ(s->epoch, EPOCH_2024);
      EXPECT_EQ(s->position, (CartesianVector{1.0, 2.0, 3.0}));
      EXPECT_FALSE(s->velocity);
      EXPECT_FALSE(s->acceleration);
      EXPECT_EQ(s->reference_frame, ReferenceFrame::ITRF);
    }
  }
  // A frame may also be given by its index, counted from zero in the order TEME, ITRF, PEF, J2000,
  // GCRS, RIC, so 4 is GCRS. Reordering the enumerators would change what such input means.
  auto frame_code = CartesianState::read_value(
      nlohmann::json::parse(R"({"epoch":[60310,0,"UTC"],"position":[[1,2,3]],"reference_frame":4})"));
  ASSERT_TRUE(frame_code);
  EXPECT_EQ(frame_code->reference_frame, ReferenceFrame::GCRS);
}

TEST(CartesianStateJson, RejectedForms) {
  const std::string epoch = R"("epoch":{"days":60310,"nanoseconds":0,"time_system":"UTC"})";
  const std::string position = R"("position":{"inner":[1,2,3]})";
  // Some rows have two defects and fix which one is reported. With only a frame present, `epoch`
  // is named before `position`; a repeated `epoch` is reported although position and frame are
  // missing too, so duplicates are caught while reading, before the check for missing fields.
  const std::pair<std::string, std::string_view> table[] = {
      {"{" + epoch + "," + position + "}", "missing field `reference_frame`"},
      {R"({"reference_frame":"TEME"})", "missing field `epoch`"},
      {"{" + epoch + R"(,"reference_frame":"TEME"})", "missing field `position`"},
      {"{" + epoch + "," + epoch + "}", "duplicate field `epoch`"},
      {"{" + epoch + "," + position + R"(,"reference_frame":"teme"})",
       "unknown variant `teme`, expected one of `TEME`, `ITRF`, `PEF`, `J2000`, `GCRS`, `RIC`"},
      {"{" + epoch + "," + position + R"(,"reference_frame":"EME2000"})",
       "unknown variant `EME2000`, expected one of `TEME`, `ITRF`, `PEF`, `J2000`, `GCRS`, `RIC`"},
      {R"([[60310,0,"UTC"],[[1,2,3]],null,null])", "invalid length 4, expected struct CartesianState with 5 elements"},
      {R"([[60310,0,"UTC"],[[1,2,3]],null,null,"TEME",1])", "trailing characters"},
      {"true", "invalid type: boolean `true`, expected struct CartesianState"},
      {"{" + epoch + R"(,"position":{"inner":[1,null,3]},"reference_frame":"TEME"})",
       "invalid type: null, expected f64"},
      {"{" + epoch + R"(,"position":{"inner":[1,2]},"reference_frame":"TEME"})",
       "invalid length 2, expected a matrix array"},
      {R"({"epoch":{"days":1,"nanoseconds":0},)" + position + R"(,"reference_frame":"TEME"})",
       "missing field `time_system`"},
      {R"({"epoch":{"days":1,"days":2,"nanoseconds":0,"time_system":"UTC"},)" + position +
           R"(,"reference_frame":"TEME"})",
       "duplicate field `days`"},
  };
  for (const auto& [text, message] : table) {
    auto s = CartesianState::from_json(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().message, message) << text;
    // Line numbers count from 1, so a 0 here would mean the error lost its place in the text.
    EXPECT_GE(s.error().line, 1u) << text;
  }
}

TEST(CartesianState, KeplerianAndPeriodNeedVelocity) {
  CartesianState s = leo();
  auto el = s.to_keplerian(MU);
  ASSERT_TRUE(el);
  auto period = s.period(MU);
  ASSERT_TRUE(period);
  // The tolerance scales with the period: this orbit has a semi-major axis near 6516 km and a
  // period near 5235 s, which allows about 5 µs.
  EXPECT_NEAR(*period, 2 * M_PI * std::sqrt(std::pow(el->semi_major_axis, 3) / MU), 1e-9 * *period);
  s.velocity.reset();
  EXPECT_EQ(s.to_keplerian(MU).error().message(), "state is missing velocity");
  EXPECT_EQ(s.period(MU).error().message(), "state is missing velocity");
}

TEST(CartesianState, RelativeToChecksInOrder) {
  const CartesianState a = leo();
  CartesianState tai = a;
  // TAI is 37 s ahead of UTC at this date, hence 37·10⁹ ns past midnight. The epochs are compared
  // as stored, time system included, so callers must convert both states to one system first.
  tai.epoch = ModifiedJulianDate(60310, 37000000000, TimeSystem::TAI);  // the same instant
  CartesianState itrf = a;
  itrf.reference_frame = ReferenceFrame::ITRF;
  CartesianState no_v = a;
  no_v.velocity.reset();
  CartesianState radial = a;
  // Parallel vectors have no orbital plane, so no RIC axes exist. Halving is exact in binary, so
  // the cross product cancels to exactly zero and the message can be matched as 0.000e0; another
  // factor might leave a rounding residue.
  radial.velocity = 0.5 * a.position;
  // The row with velocity missing on both sides shows that the secondary is checked before the
  // origin.
  const std::tuple<CartesianState, CartesianState, nv::RelativeFrame, std::string_view> table[] = {
      {a, tai, nv::RelativeFrame::Inertial, "Relative state requires matching epochs"},
      {a, itrf, nv::RelativeFrame::Inertial, "Relative state requires matching reference frames"},
      {no_v, no_v, nv::RelativeFrame::Inertial, "Relative state requires velocity in secondary state"},
      {a, no_v, nv::RelativeFrame::Inertial, "Relative state requires velocity in origin state"},
      {a, radial, nv::RelativeFrame::Rotating,
       "reference state angular momentum magnitude 0.000e0 km²/s is below singularity tolerance (r and v are nearly "
       "parallel)"},
  };
  for (const auto& [state, origin, frame, text] : table) {
    auto rel = state.relative_to(origin, frame);
    ASSERT_FALSE(rel) << text;
    EXPECT_EQ(rel.error().message(), text);
  }
  for (auto frame : {nv::RelativeFrame::Inertial, nv::RelativeFrame::Rotating}) {
    auto self = a.relative_to(a, frame);
    ASSERT_TRUE(self);
    // The result is labelled RIC for the Inertial choice too, so the label alone does not tell
    // which axes the velocity is in; the next test shows that the two differ by a rotation.
    EXPECT_EQ(self->reference_frame, ReferenceFrame::RIC);
    EXPECT_EQ(self->position, (CartesianVector{0, 0, 0}));
    EXPECT_EQ(*self->velocity, (CartesianVector{0, 0, 0}));
    EXPECT_EQ(self->epoch, a.epoch);
  }
}

TEST(CartesianState, RotatingRelativeVelocityIsOnlyRotated) {
  // Two points on one circular orbit, 1 km apart along the track. The RIC velocity is the
  // inertial difference turned into the chief's axes: same length, no transport term ω×Δr
  // (which would cancel it here, since the deputy keeps its place in the turning frame).
  const double r = 7000.0;
  const double n = std::sqrt(MU / (r * r * r));
  // An angle of 1/r radians makes the arc between the points r·(1/r) = 1 km.
  const double phase = 1.0 / r;
  // A state on the circle at the given angle: the velocity is perpendicular to the radius with
  // speed r·n, about 7.546 km/s.
  auto point = [&](double angle) {
    return CartesianState{EPOCH_2024,
                          {r * std::cos(angle), r * std::sin(angle), 0.0},
                          CartesianVector{-r * n * std::sin(angle), r * n * std::cos(angle), 0.0},
                          std::nullopt,
                          ReferenceFrame::J2000};
  };
  const CartesianState chief = point(0.3), deputy = point(0.3 + phase);
  auto rotating = deputy.relative_to(chief, nv::RelativeFrame::Rotating);
  auto inertial = deputy.relative_to(chief, nv::RelativeFrame::Inertial);
  ASSERT_TRUE(rotating);
  ASSERT_TRUE(inertial);
  EXPECT_EQ(inertial->reference_frame, ReferenceFrame::RIC);
  EXPECT_NEAR(rotating->position.y, r * std::sin(phase), 1e-9);
  // The circle curves away from the chief's along-track axis, so the deputy sits slightly inward:
  // about 1/(2r) = 7.1e-5 km, or 7 cm.
  EXPECT_NEAR(rotating->position.x, -r * (1 - std::cos(phase)), 1e-9);
  EXPECT_NEAR(inertial->velocity->magnitude(), r * n * phase, 1e-9);
  const auto rotation = nv::frames::ric_rotation_from_inertial(chief.position, chief.velocity);
  ASSERT_TRUE(rotation);
  const CartesianVector turned = CartesianVector::from_eigen(*rotation * inertial->velocity->to_eigen());
  // Exact equality holds only while relative_to applies this same rotation to this same
  // difference; regrouping the arithmetic there could change the last bits.
  EXPECT_EQ(*rotating->velocity, turned);
  // The true length is the chord 2·r·n·sin(phase/2), which is shorter than r·n·phase by about
  // 9.2e-13 km/s, just inside the tolerance. A 2 km separation would make that gap eight times
  // larger and fail.
  EXPECT_NEAR(rotating->velocity->magnitude(), r * n * phase, 1e-12);

  // A deputy at rest in inertial space, 10 km radially out: its RIC velocity is the chief's
  // speed backwards along the track, without the extra ω·10 km a transport term would add.
  CartesianState still = chief;
  still.position = CartesianVector{chief.position.x * (1 + 10 / r), chief.position.y * (1 + 10 / r), 0.0};
  still.velocity = CartesianVector{0, 0, 0};
  auto rel = still.relative_to(chief, nv::RelativeFrame::Rotating);
  ASSERT_TRUE(rel);
  EXPECT_NEAR(rel->velocity->x, 0.0, 1e-12);
  // The expected value is about -7.546 km/s; a transport term would shift it by n·10 km, about
  // 0.0108 km/s, far beyond the tolerance.
  EXPECT_NEAR(rel->velocity->y, -r * n, 1e-12);
}

TEST(ObserverRecords, EpochInvariantAndObservedDirection) {
  const CartesianState observer{
      EPOCH_2024, {6378.0, 0.0, 0.0}, CartesianVector{0, 0, 0}, std::nullopt, ReferenceFrame::TEME};
  nv::TopocentricElements only_ra;
  only_ra.right_ascension = 0.5;
  // A direction needs both angles, so right ascension alone gives an empty result rather than
  // assuming a declination of zero.
  EXPECT_FALSE(only_ra.observed_direction());
  nv::TopocentricElements angles = only_ra;
  angles.declination = -0.25;
  const auto d = angles.observed_direction();
  ASSERT_TRUE(d);
  EXPECT_NEAR(d->magnitude(), 1.0, 1e-15);
  EXPECT_NEAR(d->z, std::sin(-0.25), 1e-16);

  const nv::TopocentricState topo(angles, observer, EPOCH_2024, ReferenceFrame::TEME);
  EXPECT_EQ(topo.epoch(), observer.epoch);
  // The same instant written in TAI is another epoch as stored: a programming error.
  const ModifiedJulianDate same_instant_tai(60310, 37'000'000'000, TimeSystem::TAI);
  EXPECT_THROW(nv::TopocentricState(angles, observer, same_instant_tai, ReferenceFrame::TEME), nv::InternalAssertion);
  // EXPECT_THROW above checks the type but not the text, so the construction is repeated to read
  // the message. If nothing were thrown here, that earlier check would already have failed.
  try {
    nv::TopocentricState(angles, observer, same_instant_tai, ReferenceFrame::TEME);
  } catch (const nv::InternalAssertion& e) {
    EXPECT_STREQ(e.what(), "topocentric epoch must match origin_state epoch");
  }
  CartesianState site = observer;
  site.reference_frame = ReferenceFrame::ITRF;
  nv::HorizonElements horizon;
  horizon.azimuth = 1.0;
  horizon.elevation = 0.2;
  const nv::HorizonState h(horizon, site, EPOCH_2024);
  EXPECT_EQ(h.elements().azimuth, 1.0);
  try {
    nv::HorizonState(horizon, site, same_instant_tai);
    // No EXPECT_THROW comes before this block, so without this line a constructor that accepted
    // the mismatch would pass unnoticed.
    ADD_FAILURE() << "no assertion";
  } catch (const nv::InternalAssertion& e) {
    EXPECT_STREQ(e.what(), "horizon epoch must match origin_state epoch");
  }
}

TEST(ElementStates, PeriodAndMeanMotionGuards) {
  nv::KeplerianState k{EPOCH_2024, {7000.0, 0.1, 0.5, 0, 0, 0}, MU, nv::KeplerianType::MeanKozaiGP};
  EXPECT_NEAR(k.period(), 2 * M_PI * std::sqrt(7000.0 * 7000.0 * 7000.0 / MU), 1e-9);
  EXPECT_NEAR(k.mean_motion_rev_per_day(), 86400.0 / k.period(), 1e-12);
  // A mean theory still converts as osculating elements, to TEME.
  auto s = k.to_cartesian();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->reference_frame, ReferenceFrame::TEME);
  // Zero needs a guard of its own: the plain formula would give a period of 0 and an infinite mean
  // motion, while a negative axis already gives the square root of a negative number. The
  // Keplerian record answers NaN, the equinoctial one an error.
  for (double a : {0.0, -1.0}) {
    k.elements.semi_major_axis = a;
    EXPECT_TRUE(std::isnan(k.period()));
    EXPECT_TRUE(std::isnan(k.mean_motion_rev_per_day()));
    nv::EquinoctialState e{{a, 0, 0, 0, 0, 0}, MU, EPOCH_2024};
    EXPECT_EQ(e.mean_motion_rev_per_day().error().message(), "Semi-major axis must be positive");
  }
  k.elements.semi_major_axis = 7000.0;
  // With mu at zero, a³/mu is infinite, so the period is infinite and the mean motion 86400/∞ = 0.
  // A negative mu puts a negative number under the root and gives NaN.
  k.mu = 0.0;
  EXPECT_TRUE(std::isinf(k.period()));
  EXPECT_EQ(k.mean_motion_rev_per_day(), 0.0);
  k.mu = -1.0;
  EXPECT_TRUE(std::isnan(k.period()));
}
