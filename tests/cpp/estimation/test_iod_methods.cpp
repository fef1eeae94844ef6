// Laplace, Gooding, Double-R and Karimi-Mortari on exactly flown two-body arcs seen from a turning
// site: what each recovers, which branch answers (the Gauss seed, the search, the iteration) and
// the error texts in their order. Recovery from ground sites through the Python classes is in
// tests/estimation/test_iod_methods.py.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "estimation/iod/herrick_gibbs.hpp"
#include "estimation/iod/laplace.hpp"
#include "estimation/iod/range_search.hpp"
#include "iod_fixtures.hpp"
#include "parallel/cancel.hpp"

namespace {

using iod_fixtures::EPOCH;
using iod_fixtures::MU;
using iod_fixtures::sample;
using iod_fixtures::slant_range;
using iod_fixtures::Truth;
using nv::CartesianState;
using nv::CartesianVector;
using nv::IodAngleSample;
using Ranges = std::array<std::optional<double>, 3>;

struct Triplet {
  IodAngleSample s1, s2, s3;
};

Triplet triplet(const Truth& truth, double step) {
  return {sample(truth, 0.0), sample(truth, step), sample(truth, 2.0 * step)};
}

Truth hyperbolic() {
  Truth t;
  t.v0 = {-1.2, 9.9, 6.6};
  return t;
}

// Beyond the 200 000 km bound of an acceptable Gauss seed.
Truth lunar_distance() {
  Truth t;
  t.r0 = {300000.0, 100000.0, 20000.0};
  t.v0 = {-0.3, 0.9, 0.1};
  return t;
}

Truth geostationary() {
  Truth t;
  t.r0 = {42164.0, 0.0, 100.0};
  t.v0 = {0.0, 3.07, 0.1};
  return t;
}

// Three lines of sight in the equatorial plane: Gauss and Laplace see no depth.
Triplet flat(Triplet t) {
  t.s1.declination = t.s2.declination = t.s3.declination = 0.0;
  return t;
}

void expect_recovers(const std::expected<CartesianState, nv::Error>& got, const Truth& truth, double t,
                     double position_km, double velocity_km_s) {
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  CartesianVector r, v;
  truth.state_at(t, r, v);
  EXPECT_LT((got->position - r).magnitude(), position_km);
  EXPECT_LT((*got->velocity - v).magnitude(), velocity_km_s);
  EXPECT_EQ(got->epoch, EPOCH.add_span(nv::TimeSpan::from_seconds(t)));
  EXPECT_EQ(got->reference_frame, nv::ReferenceFrame::TEME);
  EXPECT_FALSE(got->acceleration.has_value());
}

void expect_same_state(const CartesianState& a, const CartesianState& b) {
  EXPECT_EQ(a.position, b.position);
  EXPECT_EQ(*a.velocity, *b.velocity);
  EXPECT_EQ(a.epoch, b.epoch);
}

std::string error_of(const std::expected<CartesianState, nv::Error>& got) {
  return got ? std::string("(a state)") : got.error().to_string();
}

// ---- Laplace -------------------------------------------------------------------------------------

TEST(Laplace, RecoveryIsLimitedByTheThreePointDerivatives) {
  // The line-of-sight derivatives come from three samples, so the error grows with the spacing:
  // about 7 km at 60 s in LEO, 2 km at 10 minutes for a geostationary orbit.
  const Truth leo;
  const Triplet t = triplet(leo, 60.0);
  const auto forward = nv::LaplaceIOD::solve(t.s1, t.s2, t.s3, MU);
  expect_recovers(forward, leo, 60.0, 10.0, 0.05);
  // At 300 s the derived motion is too coarse: its state misses its own lines of sight and is
  // refused rather than returned hundreds of kilometres off.
  const Triplet wide = triplet(leo, 300.0);
  EXPECT_TRUE(error_of(nv::LaplaceIOD::solve(wide.s1, wide.s2, wide.s3, MU))
                  .starts_with("Laplace IOD result does not reproduce the observed lines of sight"));
  const Triplet g = triplet(geostationary(), 600.0);
  expect_recovers(nv::LaplaceIOD::solve(g.s1, g.s2, g.s3, MU), geostationary(), 600.0, 3.0, 2e-3);
  // The weights use the signed offsets: time-reversed samples give the same state.
  const auto reversed = nv::LaplaceIOD::solve(t.s3, t.s2, t.s1, MU);
  ASSERT_TRUE(reversed.has_value());
  EXPECT_LT((reversed->position - forward->position).magnitude(), 1e-6);
  EXPECT_LT((*reversed->velocity - *forward->velocity).magnitude(), 1e-9);
}

TEST(Laplace, ErrorsInTheirOrder) {
  const Truth leo;
  const Triplet t = triplet(leo, 60.0);
  EXPECT_EQ(error_of(nv::LaplaceIOD::solve(t.s1, t.s1, t.s3, 0.0)), "gravitational parameter must be positive");
  EXPECT_EQ(error_of(nv::LaplaceIOD::solve(t.s1, t.s1, t.s3, MU)), "observation epochs must be distinct");
  IodAngleSample close = t.s3;
  close.epoch = t.s2.epoch.add_span(nv::TimeSpan::from_seconds(5e-7));
  EXPECT_EQ(error_of(nv::LaplaceIOD::solve(t.s1, t.s2, close, MU)), "observation epochs must be distinct");
  const Triplet f = flat(t);
  EXPECT_EQ(error_of(nv::LaplaceIOD::solve(f.s1, f.s2, f.s3, MU)),
            "line-of-sight vectors are coplanar (degenerate geometry)");
  // An object beyond the window: its root is above 200 000 km and is not searched for.
  const Triplet far = triplet(lunar_distance(), 3600.0);
  EXPECT_EQ(error_of(nv::LaplaceIOD::solve(far.s1, far.s2, far.s3, MU)),
            "Laplace polynomial has no real root in [6400, 200000] km");
}

// ---- Gooding -------------------------------------------------------------------------------------

TEST(Gooding, AnAcceptableGaussStateIsReturnedWithoutSearch) {
  const Truth leo;
  const Triplet t = triplet(leo, 60.0);
  for (const std::uint64_t n : {0u, 1u, 50u, 400u}) {
    const auto got = nv::GoodingIOD::solve(t.s1, t.s2, t.s3, MU, n);
    const auto gauss = nv::gauss_angles_only_core(t.s1, t.s2, t.s3, std::max<std::uint64_t>(n, 50), MU);
    ASSERT_TRUE(got.has_value() && gauss.has_value()) << n;
    expect_same_state(*got, *gauss);
  }
  expect_recovers(nv::GoodingIOD::solve(t.s1, t.s2, t.s3, MU, 50), leo, 60.0, 1e-6, 1e-6);
}

TEST(Gooding, AHyperbolicTargetFindsNoBoundOrbitThatReproducesItsLinesOfSight) {
  // Gauss recovers the hyperbolic orbit, which is no plausible Earth orbit, so the search runs;
  // its best bound trial misses the outer lines of sight and is refused rather than returned.
  const Truth truth = hyperbolic();
  const Triplet t = triplet(truth, 60.0);
  const auto gauss = nv::gauss_angles_only_core(t.s1, t.s2, t.s3, 50, MU);
  ASSERT_TRUE(gauss.has_value());
  ASSERT_FALSE(nv::accept_gauss_seed(gauss->position, *gauss->velocity, MU));
  for (const std::uint64_t n : {0u, 1u, 50u}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(error_of(nv::GoodingIOD::solve(t.s1, t.s2, t.s3, MU, n))
                    .starts_with("Gooding IOD result does not reproduce the observed lines of sight"));
  }
}

TEST(Gooding, ErrorsInTheirOrder) {
  const Truth leo;
  const Triplet t = triplet(leo, 60.0);
  EXPECT_EQ(error_of(nv::GoodingIOD::solve(t.s2, t.s1, t.s3, -1.0, 50)), "gravitational parameter must be positive");
  EXPECT_EQ(error_of(nv::GoodingIOD::solve(t.s1, t.s1, t.s3, MU, 50)),
            "observation epochs must be strictly increasing");
  EXPECT_EQ(error_of(nv::GoodingIOD::solve(t.s1, t.s3, t.s2, MU, 50)),
            "observation epochs must be strictly increasing");
  // Every trial fails: from a site at the origin along one line of sight, the projected positions
  // and their Herrick-Gibbs velocity are radial, so each refined trial falls through the centre.
  Triplet radial = t;
  for (IodAngleSample* s : {&radial.s1, &radial.s2, &radial.s3}) {
    s->site_position = {};
    s->right_ascension = 0.4;
    s->declination = 0.2;
  }
  const std::string every_trial = "Gooding: every initial ρ₂ guess failed to produce a converged candidate";
  EXPECT_EQ(error_of(nv::GoodingIOD::solve(radial.s1, radial.s2, radial.s3, MU, 50)),
            "line-of-sight vectors are coplanar (degenerate geometry)");
  // At lunar distance the Gauss state is refused (semi-major axis) and no circular trial up to
  // 50 000 km refines into a bound orbit with a perigee above the floor.
  const Triplet far = triplet(lunar_distance(), 3600.0);
  EXPECT_EQ(error_of(nv::GoodingIOD::solve(far.s1, far.s2, far.s3, MU, 50)), every_trial);
}

// ---- Double-R ------------------------------------------------------------------------------------

TEST(DoubleR, AnAcceptableGaussStateIsReturnedUnchanged) {
  const Truth leo;
  const Triplet t = triplet(leo, 60.0);
  for (const std::uint64_t n : {0u, 1u, 50u}) {
    const auto got = nv::DoubleRIOD::solve(t.s1, t.s2, t.s3, MU, n);
    // The seed's limit is never below 200.
    const auto gauss = nv::gauss_angles_only_core(t.s1, t.s2, t.s3, 200, MU);
    ASSERT_TRUE(got.has_value() && gauss.has_value()) << n;
    expect_same_state(*got, *gauss);
  }
}

TEST(DoubleR, IteratesFromARejectedSeedToTheHyperbolicTruth) {
  // The middle position is the Gauss seed's (on its line of sight); the passes move the velocity
  // to the Herrick-Gibbs fixed point, about 1.3 m/s from the truth over 60 s steps.
  const Truth truth = hyperbolic();
  const Triplet t = triplet(truth, 60.0);
  expect_recovers(nv::DoubleRIOD::solve(t.s1, t.s2, t.s3, MU, 50), truth, 60.0, 1e-5, 2e-3);
  // Without passes the rejected seed itself comes back.
  const auto seed = nv::gauss_angles_only_core(t.s1, t.s2, t.s3, 200, MU);
  expect_same_state(*nv::DoubleRIOD::solve(t.s1, t.s2, t.s3, MU, 0), *seed);
  // One pass already moves the velocity; the iteration stops once the first slant range settles.
  const auto one = nv::DoubleRIOD::solve(t.s1, t.s2, t.s3, MU, 1);
  EXPECT_NE(*one->velocity, *seed->velocity);
  expect_same_state(*nv::DoubleRIOD::solve(t.s1, t.s2, t.s3, MU, 1000),
                    *nv::DoubleRIOD::solve(t.s1, t.s2, t.s3, MU, 5000));
  expect_recovers(nv::DoubleRIOD::solve(t.s1, t.s2, t.s3, MU, 5000), truth, 60.0, 1e-5, 1.5e-3);
}

TEST(DoubleR, LinesOfSightInOnePlaneAreRefusedBeforeAnySeed) {
  // Gauss fails on them, and the 5000 km fallback would have been returned as the orbit.
  const Triplet f = flat(triplet(Truth{}, 60.0));
  ASSERT_FALSE(nv::gauss_angles_only_core(f.s1, f.s2, f.s3, 200, MU).has_value());
  for (const std::uint64_t n : {0u, 50u}) {
    EXPECT_EQ(error_of(nv::DoubleRIOD::solve(f.s1, f.s2, f.s3, MU, n)),
              "line-of-sight vectors are coplanar (degenerate geometry)");
  }
}

TEST(DoubleR, ErrorsInTheirOrder) {
  const Triplet t = triplet(Truth{}, 60.0);
  EXPECT_EQ(error_of(nv::DoubleRIOD::solve(t.s1, t.s1, t.s3, 0.0, 5)), "gravitational parameter must be positive");
  EXPECT_EQ(error_of(nv::DoubleRIOD::solve(t.s1, t.s1, t.s3, MU, 5)), "observation epochs must be strictly increasing");
  EXPECT_EQ(error_of(nv::DoubleRIOD::solve(t.s1, t.s3, t.s2, MU, 5)), "observation epochs must be strictly increasing");
}

// ---- Karimi-Mortari ------------------------------------------------------------------------------

TEST(KarimiMortari, ThreeRangesAreHerrickGibbsWithoutTheAngularBound) {
  const Truth leo;
  const Triplet t = triplet(leo, 300.0);  // about 17 degrees apart
  const Ranges ranges{slant_range(leo, 0.0), slant_range(leo, 300.0), slant_range(leo, 600.0)};
  std::array<CartesianState, 3> positions;
  const IodAngleSample* samples[3] = {&t.s1, &t.s2, &t.s3};
  for (int k = 0; k < 3; ++k) {
    const CartesianVector p = samples[k]->site_position +
                              *ranges[k] * nv::line_of_sight(samples[k]->right_ascension, samples[k]->declination);
    positions[k] = CartesianState{samples[k]->epoch, p, std::nullopt, std::nullopt, nv::ReferenceFrame::TEME};
  }
  const auto got = nv::KarimiMortariIOD::solve(ranges, t.s1, t.s2, t.s3, MU);
  const auto hg = nv::herrick_gibbs_velocity(positions[0].position, positions[1].position, positions[2].position,
                                             t.s1.epoch, t.s2.epoch, t.s3.epoch, MU);
  ASSERT_TRUE(got.has_value() && hg.has_value());
  expect_same_state(*got, *hg);
  EXPECT_TRUE(nv::HerrickGibbsIOD::solve(positions, MU).error().to_string().starts_with("inter-observation"));
  // Ranges that lift the positions out of one plane surface the coplanarity error, signed.
  EXPECT_TRUE(error_of(nv::KarimiMortariIOD::solve({500.0, 40000.0, 500.0}, t.s1, t.s2, t.s3, MU))
                  .starts_with("position vectors are not sufficiently coplanar (test = 0.1315"));
  EXPECT_TRUE(error_of(nv::KarimiMortariIOD::solve({5000.0, 500.0, 5000.0}, t.s1, t.s2, t.s3, MU))
                  .starts_with("position vectors are not sufficiently coplanar (test = -0.360"));
}

TEST(KarimiMortari, AnglesOnlyIsOnePassOnTheGaussPosition) {
  const Truth leo;
  const Triplet t = triplet(leo, 60.0);
  const auto got = nv::KarimiMortariIOD::solve({}, t.s1, t.s2, t.s3, MU);
  const auto gauss = nv::gauss_angles_only_core(t.s1, t.s2, t.s3, 30, MU);
  ASSERT_TRUE(got.has_value() && gauss.has_value());
  EXPECT_EQ(got->position, gauss->position);
  // The velocity is Herrick-Gibbs on the projected propagated positions: 3 mm/s at 60 s steps.
  expect_recovers(got, leo, 60.0, 1e-6, 5e-6);
}

TEST(KarimiMortari, AMiddleRangePinsTheMiddlePosition) {
  const Truth leo;
  const Triplet t = triplet(leo, 60.0);
  const double rho2 = slant_range(leo, 60.0);
  expect_recovers(nv::KarimiMortariIOD::solve({std::nullopt, rho2, std::nullopt}, t.s1, t.s2, t.s3, MU), leo, 60.0,
                  1e-9, 5e-6);
  const auto off = nv::KarimiMortariIOD::solve({std::nullopt, rho2 + 10.0, std::nullopt}, t.s1, t.s2, t.s3, MU);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->position,
            t.s2.site_position + (rho2 + 10.0) * nv::line_of_sight(t.s2.right_ascension, t.s2.declination));
  // A geostationary arc where angles-only Gauss is 900 km off: the measured middle range fixes it.
  const Truth geo = geostationary();
  const Triplet g = triplet(geo, 600.0);
  expect_recovers(
      nv::KarimiMortariIOD::solve({std::nullopt, slant_range(geo, 600.0), std::nullopt}, g.s1, g.s2, g.s3, MU), geo,
      600.0, 1e-9, 5e-3);
}

TEST(KarimiMortari, ErrorsInTheirOrder) {
  const Triplet t = triplet(Truth{}, 60.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(error_of(nv::KarimiMortariIOD::solve({-1.0, 0.0, 1.0}, t.s1, t.s1, t.s3, 0.0)),
            "gravitational parameter must be positive");
  // The first offending entry, before the epochs are looked at.
  EXPECT_EQ(error_of(nv::KarimiMortariIOD::solve({1000.0, 0.0, -1.0}, t.s1, t.s1, t.s3, MU)),
            "range2 must be positive");
  EXPECT_EQ(error_of(nv::KarimiMortariIOD::solve({-5.0, std::nullopt, std::nullopt}, t.s1, t.s2, t.s3, MU)),
            "range1 must be positive");
  // A NaN range would otherwise come back as a NaN state.
  EXPECT_EQ(error_of(nv::KarimiMortariIOD::solve({std::nullopt, std::nullopt, nan}, t.s1, t.s2, t.s3, MU)),
            "range3 must be positive");
  EXPECT_EQ(error_of(nv::KarimiMortariIOD::solve({}, t.s1, t.s2, t.s2, MU)),
            "observation epochs must be strictly increasing");
  // A NaN angle leaves Gauss to fail and the fallback's projected position NaN: Herrick-Gibbs
  // refuses it instead of returning a NaN velocity.
  IodAngleSample blind = t.s1;
  blind.right_ascension = nan;
  EXPECT_EQ(error_of(nv::KarimiMortariIOD::solve({}, blind, t.s2, t.s3, MU)),
            "position vectors are not sufficiently coplanar (test = nan)");
}

}  // namespace

namespace {

// ---- stopping --------------------------------------------------------------------------------------

TEST(IodStop, ARequestedStopEndsTheIterationsWhoseLimitTheCallerChooses) {
  nv::parallel::StopFlag flag;
  flag.request();
  const nv::parallel::StopScope scope(&flag);
  constexpr std::uint64_t UNBOUNDED = std::numeric_limits<std::uint64_t>::max();
  const Triplet t = triplet(Truth{}, 60.0);
  EXPECT_EQ(error_of(nv::gauss_angles_only_core(t.s1, t.s2, t.s3, UNBOUNDED, MU)), nv::IOD_INTERRUPTED);
  // A failed seed (here: stopped) leaves the passes, which stop too.
  EXPECT_EQ(error_of(nv::DoubleRIOD::solve(t.s1, t.s2, t.s3, MU, UNBOUNDED)), nv::IOD_INTERRUPTED);
  EXPECT_EQ(error_of(nv::GoodingIOD::solve(t.s1, t.s2, t.s3, MU, UNBOUNDED)), nv::IOD_INTERRUPTED);
  // Limits of one evaluation or pass never reach the poll.
  EXPECT_TRUE(nv::gauss_angles_only_core(t.s1, t.s2, t.s3, 1, MU).has_value());
}

}  // namespace
