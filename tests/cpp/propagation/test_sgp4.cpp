// The classic SGP4 step at the native level: the error texts, the epoch state of a published
// verification set, and the pieces the batch path shares (Kepler solution, periodics flag).
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "propagation/propagation_error.hpp"
#include "propagation/sgp4/sgp4_init.hpp"
#include "propagation/sgp4/sgp4_step.hpp"

namespace {

using nv::PropagationError;
using nv::PropagationErrorKind;

constexpr double DEG = std::numbers::pi / 180.0;

// Verification set 00005 (epoch 2000 day 179.78495062 UTC).
nv::sgp4::ClassicElements set_00005() {
  nv::sgp4::ClassicElements el;
  // Day 1 of 2000 is MJD 51544, so day 179 is 51544 + 178 = 51722. The fraction 0.78495062 of
  // 86400 s is 67819.733568 s, written in whole nanoseconds to avoid rounding.
  el.epoch = nv::ModifiedJulianDate(51722, 67'819'733'568'000, nv::TimeSystem::UTC);
  el.inclination_rad = 34.2682 * DEG;
  el.raan_rad = 348.7242 * DEG;
  el.eccentricity = 0.1859667;
  el.arg_perigee_rad = 331.7664 * DEG;
  el.mean_anomaly_rad = 19.3264 * DEG;
  el.mean_motion_rev_per_day = 10.82419157;
  el.b_star = 0.28098e-4;
  return el;
}

TEST(Sgp4, ErrorTextsAreTheMessagesOrTheKindsSentences) {
  // A message that is not empty is returned as it stands, with no prefix for its kind.
  EXPECT_EQ(PropagationError::invalid_sgp4_state("produced an invalid eccentricity").to_string(),
            "produced an invalid eccentricity");
  EXPECT_EQ(PropagationError::satellite_decayed("x").to_string(), "x");
  EXPECT_EQ(PropagationError::unsupported_tle_ephemeris_type(3).to_string(),
            "TLE ephemeris type 3 is not supported by internal SGP4, which requires type 0 or 2");
  // With an empty message the text falls back to the fixed sentence of the kind.
  EXPECT_EQ((PropagationError{PropagationErrorKind::VelocityRequired, ""}).to_string(),
            "Propagation requires a velocity state");
  // The numeric values are pinned too, so inserting or reordering kinds ahead of these two breaks
  // the test.
  EXPECT_EQ(static_cast<int>(PropagationErrorKind::InvalidSGP4State), 9);
  EXPECT_EQ(static_cast<int>(PropagationErrorKind::Generic), 20);
}

TEST(Sgp4, EpochStateOfAVerificationSet) {
  auto rec = nv::sgp4::sgp4_init(set_00005());
  ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
  // At 10.82 revolutions a day the period is about 133 minutes, below the 225 at which SGP4 turns
  // to its deep-space branch, hence 'n'. The second 'n' shows that initialisation has finished.
  EXPECT_EQ(rec->method, 'n');
  EXPECT_EQ(rec->init, 'n');
  auto s = nv::sgp4::sgp4_propagate_minutes(*rec, 0.0);
  ASSERT_TRUE(s.has_value());
  // Published: 7022.46529266 -1400.08296755 0.03995155 km, 1.893841015 6.405893759 4.534807250 km/s.
  const double expected[6] = {7022.46529266, -1400.08296755, 0.03995155, 1.893841015, 6.405893759, 4.534807250};
  // Positions are published to 8 decimals and velocities to 9, so each tolerance is ten times the
  // last printed digit.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR((*s)[i], expected[i], 1e-7);
  for (int i = 3; i < 6; ++i) EXPECT_NEAR((*s)[i], expected[i], 1e-8);
  EXPECT_EQ(rec->t, 0.0);
  EXPECT_EQ(rec->error, 0);
}

TEST(Sgp4, StepFailuresKeepTheirCodes) {
  auto el = set_00005();
  el.mean_motion_rev_per_day = -1.0;
  auto bad = nv::sgp4::sgp4_init(el);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, PropagationErrorKind::InvalidSGP4State);
  // The sign is flipped only after a good initialisation, so the failure arises in the step and
  // not in sgp4_init as above.
  auto rec = *nv::sgp4::sgp4_init(set_00005());
  rec.no_unkozai = -rec.no_unkozai;
  auto r = nv::sgp4::sgp4_propagate_minutes(rec, 10.0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "encountered an invalid mean motion that is less than or equal to zero");
  // The step writes to the record even when it fails: the code stays in error and the requested
  // time in t, beside the returned error.
  EXPECT_EQ(rec.error, 2);
  EXPECT_EQ(rec.t, 10.0);
}

TEST(Sgp4, KeplerSolutionAndInitialisationFlag) {
  // With both eccentricity components zero the equation reduces to E = u, so exact equality holds.
  auto k = nv::sgp4::sgp4_solve_kepler(2.5, 0.0, 0.0);
  EXPECT_EQ(k.eccentric_anomaly, 2.5);
  EXPECT_EQ(k.sin_e, std::sin(2.5));
  auto h = nv::sgp4::sgp4_solve_kepler(0.1, 0.9, 0.05);
  // The result is put back into u = E - 0.9 sin E + 0.05 cos E, which tests the root without
  // needing a reference value. The combined eccentricity is about 0.901.
  EXPECT_NEAR(h.eccentric_anomaly - 0.9 * std::sin(h.eccentric_anomaly) + 0.05 * std::cos(h.eccentric_anomaly), 0.1,
              1e-12);

  auto rec = *nv::sgp4::sgp4_init(set_00005());
  rec.t = 1234.0;
  // The 'y' flag marks a call made during initialisation: the five elements come back bit for bit,
  // although the record's time is not zero.
  auto same = nv::sgp4::sgp4_dpper(rec, 'y', rec.inclo, 0.1, 0.2, 0.3, 0.4, 0.5);
  EXPECT_EQ(same.ep, 0.1);
  EXPECT_EQ(same.inclp, 0.2);
  EXPECT_EQ(same.nodep, 0.3);
  EXPECT_EQ(same.argpp, 0.4);
  EXPECT_EQ(same.mp, 0.5);
}

TEST(Sgp4, GreenwichAngleAtTheEpochIsInOneTurn) {
  // The days count from the start of 1950. Early dates such as -20000 make the raw angle negative,
  // so a full turn must be added after the reduction.
  for (double ds50 : {-20000.0, 0.0, 7305.0, 20630.56157475, 40000.25}) {
    double g = nv::sgp4::gsto_afspc(ds50);
    EXPECT_GE(g, 0.0);
    EXPECT_LT(g, 2 * std::numbers::pi);
  }
  // Day 7305 is the start of 1970 (20 × 365 + 5 leap days), where the terms in time vanish and
  // only the formula's constant remains.
  EXPECT_NEAR(nv::sgp4::gsto_afspc(7305.0), 1.7321343856509374, 1e-15);
}

}  // namespace
