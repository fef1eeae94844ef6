// The satellite record at the native level: the propagation error texts, the satellite context
// of analytic failures, what each source replacement sets and clears, the copies, the derived
// period, and the two dispatch forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bodies/satellite/satellite.hpp"
#include "bodies/sensor_network/sensor_platform.hpp"
#include "eop_fixtures.hpp"
#include "point_mass_force.hpp"

namespace {

using nv::CartesianState;
using nv::CartesianVector;
using nv::GroundStation;
using nv::ModifiedJulianDate;
using nv::PropagationError;
using nv::PropagationErrorKind;
using nv::ReferenceFrame;
using nv::Satellite;
using nv::SensorPlatform;
using nv::TimeSystem;
using K = PropagationErrorKind;

// Counting from 0, index 62 of this line holds the ephemeris type and index 68 the checksum, the
// two characters that tle_of_type rewrites. The epoch field is day 179.785 of 2000, or MJD
// 51722.785, so the MJD 51723 used by several tests below lies about 5.2 hours after it.
constexpr const char* LINE1 = "1 00005U 58002B   00179.78495062  .00000023  00000-0  28098-4 0  4753";
constexpr const char* LINE2 = "2 00005  34.2682 348.7242 1859667 331.7664  19.3264 10.82419157413667";

nv::TLE tle_of_type(char ephemeris_type) {
  std::string line1 = LINE1;
  line1[62] = ephemeris_type;
  int sum = 0;
  // Digits count with their value, a minus sign counts 1 and other characters 0, over the first 68
  // characters. With type 0 the sum is 133, giving the checksum 3 that LINE1 already carries; type
  // 3 gives 136 and so 6, type 4 gives 137 and so 7.
  for (std::size_t i = 0; i < 68; ++i) sum += std::isdigit(line1[i]) ? line1[i] - '0' : line1[i] == '-' ? 1 : 0;
  line1[68] = static_cast<char>('0' + sum % 10);
  auto tle = nv::TLE::parse_entry(std::nullopt, line1, LINE2);
  EXPECT_TRUE(tle.has_value()) << (tle ? "" : tle.error().message());
  return *tle;
}

CartesianState leo(const ModifiedJulianDate& epoch, ReferenceFrame frame = ReferenceFrame::TEME) {
  return {epoch, {7000.0, 0.0, 0.0}, CartesianVector{0.0, 7.5, 1.0}, std::nullopt, frame};
}

TEST(PropagationErrorText, EveryKindDisplaysItsTemplate) {
  // An empty detail is still inserted into its template, hence the two spaces in the
  // MissingSatelliteState text. Where text and detail are equal the kind adds no wording, so the
  // detail must be the whole message.
  const struct {
    PropagationErrorKind kind;
    const char* detail;
    const char* text;
  } cases[] = {
      {K::MissingSatellite, "a", "Satellite a was not found in the constellation"},
      {K::MissingSatelliteState, "", "Satellite  has neither a TLE nor a Cartesian state"},
      {K::UnsupportedReferenceFrame, "RIC", "Reference frame RIC is not supported for propagation"},
      {K::VelocityRequired, "", "Propagation requires a velocity state"},
      {K::StateConversion, "why", "State conversion failed because why"},
      {K::EphemerisUnavailable, "the Moon", "Ephemeris data is unavailable for the Moon"},
      {K::EOPUnavailable, "stale", "Earth-orientation data is unavailable for propagation: stale"},
      {K::InvalidStepSize, "0", "Integrator step size 0 is not valid"},
      {K::UnsupportedTLEEphemerisType, "3",
       "TLE ephemeris type 3 is not supported by internal SGP4, which requires type 0 or 2"},
      {K::InvalidSGP4State, "s", "s"},
      {K::SatelliteDecayed, "d", "d"},
      {K::SatelliteEscaped, "e", "e"},
      {K::InvalidXPState, "x", "x"},
      {K::InvalidPPT3State, "p", "p"},
      {K::GpuUnavailable, "", "No GPU is available for propagation"},
      {K::GpuUnsupportedSetting, "drag", "GPU propagation does not support drag"},
      {K::InsufficientData, "", "There is insufficient data for propagation"},
      {K::FuelExhausted, "", "Fuel was exhausted before the maneuver completed"},
      {K::InvalidManeuver, "no thrust", "Maneuver is invalid because no thrust"},
      {K::MissingThruster, "t1", "Thruster t1 was not found"},
      {K::Generic, "g", "g"},
  };
  // The extra parentheses are needed because the preprocessor would split the macro argument at
  // the comma inside the braces.
  for (const auto& c : cases) EXPECT_EQ((PropagationError{c.kind, c.detail}.to_string()), c.text);
  EXPECT_EQ(PropagationError::unsupported_tle_ephemeris_type(3).detail, "3");
}

TEST(PropagationErrorText, AnalyticFailuresCarryTheSatelliteAndEpoch) {
  const ModifiedJulianDate t(60000, 0, TimeSystem::UTC);
  const std::string when = t.to_string();
  const struct {
    PropagationErrorKind kind;
    std::string text;
  } cases[] = {
      {K::InvalidSGP4State, "Satellite sat SGP4 propagation m when propagated to " + when},
      {K::SatelliteDecayed, "Satellite sat SGP4 propagation m when propagated to " + when},
      {K::InvalidXPState, "Satellite sat XP propagation m when propagated to " + when},
      {K::InvalidPPT3State, "Satellite sat PPT3 propagation m when propagated to " + when},
      {K::SatelliteEscaped, "m"},
      {K::Generic, "m"},
      {K::StateConversion, "State conversion failed because m"},
  };
  for (const auto& c : cases) {
    // Wrapping leaves the kind alone and rewrites only the detail. Four kinds gain the satellite,
    // theory and epoch, with a decay reported under SGP4; an escape and a generic error pass
    // through as m. StateConversion also keeps m, and its longer text comes from the template of
    // its kind.
    const PropagationError wrapped = nv::wrap_propagation_error_with_satellite({c.kind, "m"}, "sat", t);
    EXPECT_EQ(wrapped.kind, c.kind);
    EXPECT_EQ(wrapped.to_string(), c.text);
  }
}

TEST(SatelliteRecord, ElementSetTheoryChoosesTheSource) {
  const ModifiedJulianDate t(51723, 0, TimeSystem::UTC);
  Satellite base;
  // State, checkpoint and ephemeris are all filled first, so that a replacement which fails to
  // clear one of them shows up. They are assigned to the fields directly because
  // with_cartesian_state would itself drop the caches.
  base.cartesian_state = leo(t);
  base.integration_checkpoint = leo(t);
  base.ephemeris = nv::SharedEphemeris(*nv::Ephemeris::from_states_placeholder_norad("c", {leo(t)}));

  const Satellite classic = base.clone().with_tle(tle_of_type('0'));
  EXPECT_TRUE(classic.sgp4 && !classic.ppt3 && !classic.cartesian_state && !classic.ephemeris);
  // The checkpoint outlives a new element set, unlike the Cartesian state and the ephemeris;
  // with_cartesian_state is the replacement that clears it.
  EXPECT_TRUE(classic.integration_checkpoint.has_value());

  const Satellite ppt3 = base.clone().with_tle(tle_of_type('3'));
  EXPECT_TRUE(!ppt3.sgp4 && ppt3.ppt3 && !ppt3.cartesian_state && ppt3.integration_checkpoint);

  // Type 4 carries the extended theory in the same propagator object. (Its queries are tested
  // from Python: the first one reads the configuration, which the process tests here expect
  // to find unread.)
  Satellite extended = base.clone().with_tle(tle_of_type('4'));
  EXPECT_TRUE(extended.tle && extended.sgp4 && extended.sgp4->xp() && !extended.ppt3 && !extended.cartesian_state);
}

TEST(SatelliteRecord, CopiesKeepOrDropTheCaches) {
  const ModifiedJulianDate t(51723, 0, TimeSystem::UTC);
  // from_tle comes first and the rest is assigned to the fields, so that element set, state and
  // both caches exist together. Going through with_cartesian_state would remove the element set
  // and its propagator.
  Satellite s = Satellite::from_tle(tle_of_type('0'));
  s.ephemeris = nv::SharedEphemeris(*nv::Ephemeris::from_states_placeholder_norad("c", {leo(t)}));
  s.integration_checkpoint = leo(t);
  s.cartesian_state = leo(t);

  const Satellite full = s.clone();
  EXPECT_TRUE(full.ephemeris && full.ephemeris->shares_with(*s.ephemeris) && full.integration_checkpoint);
  const Satellite bare = s.clone_without_caches();
  EXPECT_TRUE(!bare.ephemeris && !bare.integration_checkpoint && bare.sgp4 && bare.tle);
  const Satellite integrator = s.integrator_only_copy();
  EXPECT_TRUE(!integrator.tle && !integrator.sgp4 && integrator.cartesian_state);
  const Satellite no_analytic = s.copy_without_analytic_sources();
  // The element set remains as data while the propagators and the ephemeris go, so a satellite
  // with a tle does not necessarily have sgp4 or ppt3.
  EXPECT_TRUE(no_analytic.tle && !no_analytic.sgp4 && !no_analytic.ppt3 && !no_analytic.ephemeris);

  const Satellite moved = s.clone().with_cartesian_state(leo(t));
  EXPECT_TRUE(!moved.tle && !moved.sgp4 && !moved.ephemeris && !moved.integration_checkpoint);
}

TEST(SatelliteRecord, CopyOrbitFromKeepsIdentityAndEquipment) {
  Satellite source = Satellite::from_tle(tle_of_type('0'));
  source.physical_properties.mass = 5.0;
  // The source has one tank more than the target. Contents are matched by position, not by name: x
  // takes the 10 of a, y takes the 20 of b, and the 30 of c is dropped because the target has no
  // third tank.
  source.tanks = {{"a", 10.0}, {"b", 20.0}, {"c", 30.0}};
  Satellite target;
  target.id = "me";
  target.dry_mass = 7.0;
  target.tanks = {{"x", 1.0}, {"y", 2.0}};
  target.copy_orbit_from(source);
  EXPECT_EQ(target.id, "me");
  EXPECT_TRUE(target.sgp4 && target.tle);
  EXPECT_EQ(target.physical_properties.mass, 5.0);
  EXPECT_EQ(target.tanks, (std::vector<nv::Tank>{{"x", 10.0}, {"y", 20.0}}));
  // The dry mass of 7 is the target's own, so 7 + 10 + 20 gives 37. The copied physical mass of 5
  // plays no part while there are tanks.
  EXPECT_EQ(target.wet_mass(), 37.0);
}

TEST(SatelliteRecord, PeriodFallsBackToTheCartesianStateForInconsistentElements) {
  const ModifiedJulianDate t(51723, 0, TimeSystem::UTC);
  Satellite s = Satellite::from_tle(tle_of_type('0'));
  ASSERT_TRUE(s.period().has_value());
  s.tle->mean_elements.elements.semi_major_axis = -1.0;
  EXPECT_FALSE(s.period().has_value());
  s.cartesian_state = leo(t);
  EXPECT_NEAR(*s.period(), *leo(t).period(nv::NUMERICAL_EARTH_MU), 1e-9);
  // Usable elements win again although the state is still set. Their period is about 5829 s,
  // against about 5876 s for the state with its semi-major axis near 7038 km, so the narrow
  // tolerance tells the two sources apart.
  s.tle->mean_elements.elements.semi_major_axis = 7000.0;
  s.tle->mean_elements.elements.eccentricity = 0.0;
  EXPECT_NEAR(*s.period(), 2.0 * M_PI * std::sqrt(7000.0 * 7000.0 * 7000.0 / s.tle->mean_elements.mu), 1e-9);
}

TEST(SatelliteDispatch, TheSharedFormAgreesAndChangesNothing) {
  const nv::TLE tle = tle_of_type('0');
  Satellite s = Satellite::from_tle(tle);
  const ModifiedJulianDate t = tle.mean_elements.epoch + nv::TimeSpan::from_seconds(5400.0);
  const auto shared = std::as_const(s).state_at_epoch(t, ReferenceFrame::TEME);
  const auto exclusive = s.state_at_epoch_mut(t, ReferenceFrame::TEME);
  ASSERT_TRUE(shared && exclusive);
  EXPECT_EQ(shared->position.x, exclusive->position.x);
  // A query answered from the element set must not create a checkpoint, even through the form that
  // may modify the satellite.
  EXPECT_FALSE(s.integration_checkpoint.has_value());
}

class SatelliteDispatchEop : public testing::Test {
 protected:
  static void SetUpTestSuite() { use_test_eop_tables(); }
};

TEST_F(SatelliteDispatchEop, ACachedStateInItsOwnFrameIsReturnedAsStored) {
  // Inside the fixture Earth-orientation tables.
  const ModifiedJulianDate t(57750, 0, TimeSystem::UTC);
  Satellite s;
  // One knot, stored in GCRS and with no other source set, so a successful answer can only come
  // from this cache.
  s.ephemeris = nv::SharedEphemeris(*nv::Ephemeris::from_states_placeholder_norad("c", {leo(t, ReferenceFrame::GCRS)}));
  const auto gcrs = s.state_at_epoch_mut(t, ReferenceFrame::GCRS);
  ASSERT_TRUE(gcrs.has_value());
  EXPECT_EQ(gcrs->position.x, 7000.0);
  const auto teme = s.state_at_epoch_mut(t, ReferenceFrame::TEME);
  ASSERT_TRUE(teme.has_value()) << teme.error().to_string();
  const auto expected =
      leo(t, ReferenceFrame::GCRS).to_reference_frame(ReferenceFrame::TEME, nv::PerformancePriority::Balanced);
  EXPECT_EQ(teme->position.x, expected->position.x);
  EXPECT_EQ(teme->reference_frame, ReferenceFrame::TEME);
  // A frame that no chain reaches fails as a state conversion.
  const auto ric = s.state_at_epoch_mut(t, ReferenceFrame::RIC);
  ASSERT_FALSE(ric.has_value());
  EXPECT_EQ(ric.error().kind, K::StateConversion);
  // The cache lookup by itself answers in TEME although the knot is stored in GCRS; it is the
  // dispatch that can hand back the stored frame unconverted.
  EXPECT_EQ(nv::ephemeris_cache_state_at(s.ephemeris, nv::PerformancePriority::Balanced, t)->reference_frame,
            ReferenceFrame::TEME);
  // The second member of TimeSpan counts nanoseconds. One nanosecond past the single knot is
  // already outside the table, and the lookup gives nothing rather than extrapolating.
  EXPECT_FALSE(
      nv::ephemeris_cache_state_at(s.ephemeris, nv::PerformancePriority::Balanced, t + nv::TimeSpan{0, 1}).has_value());
}

Satellite point_mass_satellite(const CartesianState& start) {
  Satellite s = Satellite().with_cartesian_state(start);
  s.integrator =
      nv::SatelliteIntegrator(nv::IntegratorSettings::balanced(), [] { return std::make_unique<PointMass>(); });
  return s;
}

TEST(SatelliteDispatch, IntegrationStartsFromTheNearerOfStateAndCheckpoint) {
  const ModifiedJulianDate T(51723, 0, TimeSystem::UTC);
  auto at = [&](double seconds) { return T + nv::TimeSpan::from_seconds(seconds); };
  Satellite s = point_mass_satellite(leo(T));
  // Each query with the checkpoint it should leave; a query from the checkpoint rather than the
  // state is seen through the shared form, which always starts from the state, only to
  // integration accuracy, so the checkpoint epochs are what the sequence pins down.
  for (double seconds : {3600.0, 7200.0, 600.0, 1800.0}) {
    // 3600 has no checkpoint yet and starts from the state. 7200 is 3600 s from the checkpoint but
    // 7200 s from the state, so it takes the checkpoint. 600 is 6600 s from the checkpoint and
    // goes back to the state. 1800 is 1200 s from the checkpoint at 600 and takes that.
    const auto state = s.state_at_epoch_mut(at(seconds), ReferenceFrame::TEME);
    ASSERT_TRUE(state.has_value()) << state.error().to_string();
    ASSERT_TRUE(s.integration_checkpoint.has_value());
    EXPECT_EQ(s.integration_checkpoint->epoch, at(seconds));
    const auto fresh = std::as_const(s).state_at_epoch(at(seconds), ReferenceFrame::TEME);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_NEAR((state->position.to_eigen() - fresh->position.to_eigen()).norm(), 0.0, 1e-3) << seconds;
  }
  // The shared form never moves the checkpoint.
  EXPECT_EQ(s.integration_checkpoint->epoch, at(1800.0));
  // A tie (900 s each way) starts from the state: the same result as the shared form, exactly,
  // once the integrator's multi-step history is dropped.
  s.integrator.get().invalidate_gj8_cache();
  const auto tie = s.state_at_epoch_mut(at(900.0), ReferenceFrame::TEME);
  const auto fresh = std::as_const(s).state_at_epoch(at(900.0), ReferenceFrame::TEME);
  ASSERT_TRUE(tie && fresh);
  EXPECT_EQ(tie->position.x, fresh->position.x);
}

TEST(SatelliteDispatch, AFailedIntegrationKeepsTheCheckpointAndPassesItsErrorUnchanged) {
  const ModifiedJulianDate T(51723, 0, TimeSystem::UTC);
  Satellite s = point_mass_satellite(leo(T));
  s.id = "sat";
  ASSERT_TRUE(s.state_at_epoch_mut(T + nv::TimeSpan::from_seconds(60.0), ReferenceFrame::TEME));
  CartesianState no_velocity = leo(T);
  no_velocity.velocity.reset();
  s.cartesian_state = no_velocity;
  // Without this the query at 120 s would start from the checkpoint at 60 s, which is nearer than
  // the state and has a velocity, and the missing velocity would go unnoticed.
  s.integration_checkpoint.reset();
  const auto failed = s.state_at_epoch_mut(T + nv::TimeSpan::from_seconds(120.0), ReferenceFrame::TEME);
  ASSERT_FALSE(failed.has_value());
  // Neither the id nor the epoch is added, in contrast to the analytic failures wrapped above.
  EXPECT_EQ(failed.error().to_string(), "Propagation requires a velocity state");
  EXPECT_FALSE(s.integration_checkpoint.has_value());
}

TEST(SatelliteDispatch, ClonesStartWithoutHistoryAndCopyOrbitInvalidatesIt) {
  const ModifiedJulianDate T(51723, 0, TimeSystem::UTC);
  Satellite s = point_mass_satellite(leo(T));
  ASSERT_TRUE(s.state_at_epoch_mut(T + nv::TimeSpan::from_seconds(3600.0), ReferenceFrame::TEME));
  ASSERT_TRUE(s.integrator.get().has_gj8_cache());
  Satellite copy = s.clone();
  EXPECT_FALSE(copy.integrator.get().has_gj8_cache());
  // The checkpoint is a state of the orbit and goes along with the clone, while the step history
  // stays with the integrator that built it.
  EXPECT_TRUE(copy.integration_checkpoint.has_value());
  s.copy_orbit_from(copy);
  // The history describes steps along the orbit held before, so replacing the orbit discards it
  // even when, as here, the incoming orbit is the same one.
  EXPECT_FALSE(s.integrator.get().has_gj8_cache());
}

// A platform holds its own host, whether it is copied, assigned or moved; a station's platform
// stays about the size of the station, which every scheduled look carries.
TEST(SensorPlatform, CopiesCarryTheirOwnHost) {
  Satellite observer = Satellite::from_tle(tle_of_type('0'));
  observer.id = "observer";
  const SensorPlatform original = SensorPlatform::observer_satellite_without_caches(observer);
  SensorPlatform copy = original;
  ASSERT_NE(copy.satellite(), nullptr);
  // A different address shows a deep copy: changing or destroying one platform cannot affect the
  // host of the other.
  EXPECT_NE(copy.satellite(), original.satellite());
  EXPECT_EQ(copy.satellite()->id, "observer");
  EXPECT_EQ(copy.value(), 1);
  SensorPlatform moved = std::move(copy);
  EXPECT_EQ(moved.satellite()->id, "observer");
  // The assignment changes the kind of host, so satellite() has to return null afterwards rather
  // than a pointer to the released satellite.
  moved = SensorPlatform::ground_station(GroundStation{});
  EXPECT_EQ(moved.value(), 0);
  EXPECT_EQ(moved.satellite(), nullptr);
  ASSERT_NE(moved.station(), nullptr);
  moved = original;
  EXPECT_NE(moved.satellite(), original.satellite());
  EXPECT_EQ(moved.satellite()->id, "observer");
  EXPECT_LE(sizeof(SensorPlatform), sizeof(GroundStation) + 16);
}

}  // namespace

// The mass divides a burn's thrust and is the wet mass of a tank-less satellite, so it keeps a
// mass's domain when drag and radiation pressure are both off; with either on the force check's
// text names them.
TEST(SatelliteRecord, MassSetterRefusesWhatNoBodyWeighsWhateverForcesFly) {
  Satellite s;
  nv::IntegratorSettings settings = nv::IntegratorSettings::balanced();
  // With both forces off the setter's own mass check gives the message, and the last expectation
  // shows the other wording for a satellite with default settings.
  settings.force_model.include_drag = false;
  settings.force_model.use_srp = false;
  s.integrator = nv::SatelliteIntegrator(settings, [] { return std::make_unique<PointMass>(); });
  // NaN needs a case of its own because comparisons such as mass <= 0 are false for it, and
  // infinity would pass that comparison too.
  for (const double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    const auto refused = s.set_mass(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message().starts_with("mass must be finite and positive; got ")) << bad;
    // A refused value leaves the previous mass in place, here the default of 1000.
    EXPECT_EQ(s.physical_properties.mass, 1000.0);
  }
  ASSERT_TRUE(s.set_mass(2.5).has_value());
  EXPECT_EQ(s.physical_properties.mass, 2.5);
  EXPECT_EQ(Satellite().set_mass(-1.0).error().message(),
            "mass must be finite and positive where drag or radiation pressure is on, got -1 kg");
}
