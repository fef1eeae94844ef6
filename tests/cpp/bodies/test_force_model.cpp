// The integrator's force model and the shared force-epoch cache, against accelerations and
// densities written out here from their formulas, and against fresh evaluation for the memos.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "bodies/force_model/force_epoch_cache.hpp"
#include "bodies/force_model/force_model.hpp"
#include "forces/gravity/earth_model.hpp"
#include "eop_fixtures.hpp"
#include "propagation/work_limits.hpp"

using nv::CelestialBody;
using nv::DragModel;
using nv::ForceWorkspace;
using nv::IntegratorSettings;
using nv::ModifiedJulianDate;
using nv::PerformancePriority;
using nv::PropagationErrorKind;
using nv::SatellitePhysicalProperties;
using nv::TimeSystem;

namespace {

// Inside the EOP fixtures (late 2016 to early 2017).
const ModifiedJulianDate EPOCH(57750, 21'600'000'000'000, TimeSystem::UTC);
const Eigen::Vector3d LEO_R(6778.137, 150.0, 420.0);
const Eigen::Vector3d LEO_V(-0.15, 7.2, 2.9);

IntegratorSettings bare_settings() {
  IntegratorSettings s = IntegratorSettings::preset(PerformancePriority::Balanced);
  auto& fm = s.force_model;
  fm.gravity_order = 2;
  fm.use_adaptive_gravity = false;
  fm.include_tides = false;
  fm.include_drag = false;
  fm.use_srp = false;
  fm.third_bodies.clear();
  fm.ephemeris_source = nv::EphemerisSource::Analytical;
  return s;
}

SatellitePhysicalProperties satellite() {
  SatellitePhysicalProperties p;
  p.drag_area = 12.0;
  p.drag_coefficient = 2.3;
  p.srp_area = 15.0;
  p.srp_coefficient = 1.4;
  p.mass = 850.0;
  return p;
}

Eigen::Vector3d evaluate(const IntegratorSettings& settings, ForceWorkspace& ws,
                         const ModifiedJulianDate& epoch = EPOCH, const Eigen::Vector3d& r = LEO_R,
                         const Eigen::Vector3d& v = LEO_V, double mass = 850.0) {
  auto a = nv::evaluate_force_model(settings, epoch, r, v, satellite(), mass, ws);
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().to_string());
  return a ? *a : Eigen::Vector3d::Constant(NAN);
}

// Degree-2 gravity from the Cartesian form of the potential,
// U2 = μR²/r⁵ · [C20 (3z² − r²)/2 + 3z (C21 x + S21 y) + 3 (C22 (x² − y²) + 2 S22 x y)]
// with unnormalised coefficients, differentiated by hand.
Eigen::Vector3d degree_two_body_fixed(const Eigen::Vector3d& p, double mu, double radius, double c20, double c21,
                                      double s21, double c22, double s22) {
  const double x = p.x(), y = p.y(), z = p.z();
  const double r2 = p.squaredNorm(), r = std::sqrt(r2);
  const double f =
      c20 * (3 * z * z - r2) / 2 + 3 * z * (c21 * x + s21 * y) + 3 * (c22 * (x * x - y * y) + 2 * s22 * x * y);
  const Eigen::Vector3d grad_f(c20 * (-x) + 3 * z * c21 + 3 * (2 * c22 * x + 2 * s22 * y),
                               c20 * (-y) + 3 * z * s21 + 3 * (-2 * c22 * y + 2 * s22 * x),
                               c20 * (2 * z) + 3 * (c21 * x + s21 * y));
  const double k = mu * radius * radius;
  return k * (grad_f / std::pow(r, 5) - 5 * f * p / std::pow(r, 7));
}

}  // namespace

class ForceModel : public ::testing::Test {
 protected:
  void SetUp() override { use_test_eop_tables(); }
};

TEST_F(ForceModel, DegreeTwoFieldPlusBallisticDragMatchesHandWrittenForce) {
  IntegratorSettings s = bare_settings();
  s.force_model.include_drag = true;
  s.force_model.drag_model = DragModel::Ballistic;
  const auto& earth = nv::bodies::earth_model(s.force_model.gravity_model);
  const auto& t = *earth.table;
  // The tables hold unnormalised coefficients.
  const double c20 = t.c[2 * t.stride];
  const double c21 = t.c[2 * t.stride + 1], s21 = t.s[2 * t.stride + 1];
  const double c22 = t.c[2 * t.stride + 2], s22 = t.s[2 * t.stride + 2];
  ASSERT_NEAR(c20, -1.0826e-3, 1e-6);

  const std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> states = {
      {LEO_R, LEO_V},
      {Eigen::Vector3d(-2100.0, 5900.0, -2800.0), Eigen::Vector3d(-6.1, -1.2, 3.9)},
      {Eigen::Vector3d(300.0, -400.0, 6650.0), Eigen::Vector3d(7.5, 0.2, -0.1)},  // near the pole
  };
  for (const auto& [r, v] : states) {
    ForceWorkspace ws;
    const Eigen::Vector3d a = evaluate(s, ws, EPOCH, r, v);
    const Eigen::Matrix3d m = *ws.earth_fixed_rotation(EPOCH);
    const Eigen::Vector3d p = m.transpose() * r;

    const Eigen::Vector3d point = -t.mu * r / std::pow(r.norm(), 3);
    const Eigen::Vector3d harmonics = m * degree_two_body_fixed(p, t.mu, t.radius, c20, c21, s21, c22, s22);

    // Drag: exponential ballistic density on the WGS-84-like ellipsoid of radius 6378.136 km.
    const double sin_lat = p.z() / p.norm();
    const double h = p.norm() - 6378.136 * std::sqrt((1 - 0.0066943799901413165) /
                                                     (1 - 0.0066943799901413165 * (1 - sin_lat * sin_lat)));
    const double rho = 3.725e-12 * std::exp(-(h - 400.0) / 60.0);
    const Eigen::Vector3d v_rel = m.transpose() * v - Eigen::Vector3d(0, 0, 7.2921158553e-5).cross(p);
    const Eigen::Vector3d drag = m * (-0.5 * rho * 2.3 * (12.0 / 850.0) * v_rel.norm() * v_rel * 1000.0);

    const Eigen::Vector3d expected = point + harmonics + drag;
    EXPECT_LT((a - expected).norm(), 1e-12 * expected.norm());
    // The perturbations alone, so that an error in them is not hidden by the central term.
    EXPECT_LT(((a - point) - (harmonics + drag)).norm(), 1e-9 * (harmonics + drag).norm());

    s.force_model.include_drag = false;
    ForceWorkspace no_drag_ws;
    const Eigen::Vector3d without = evaluate(s, no_drag_ws, EPOCH, r, v);
    s.force_model.include_drag = true;
    EXPECT_LT(((a - without) - drag).norm(), 1e-6 * drag.norm());
  }
}

TEST_F(ForceModel, RotationIsGreenwichMeanSiderealTimeAndPolarMotion) {
  ForceWorkspace ws;
  const Eigen::Matrix3d m = *ws.earth_fixed_rotation(EPOCH);
  EXPECT_LT((m * m.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-15);
  // Polar motion is under a microradian: the z axis is almost kept and the x axis turns by the
  // sidereal angle of the UT1 epoch, which the time library computes by its own route.
  EXPECT_NEAR(m(2, 2), 1.0, 1e-12);
  const double theta = std::atan2(m(1, 0), m(0, 0));
  const double expected = *EPOCH.to_system(TimeSystem::UT1)->greenwich_angle();
  EXPECT_NEAR(std::remainder(theta - expected, 2 * M_PI), 0.0, 2e-6);
}

TEST_F(ForceModel, EachTermFollowsItsSwitch) {
  struct Case {
    const char* name;
    void (*enable)(nv::ForceModelSettings&);
    double min_magnitude, max_magnitude;  // km/s², for a 400 km orbit
  };
  const Case cases[] = {
      {"sun and moon",
       [](nv::ForceModelSettings& f) {
         f.third_bodies = {CelestialBody::Sun, CelestialBody::Moon};
       },
       1e-10, 5e-9},
      {"radiation pressure",
       [](nv::ForceModelSettings& f) {
         f.use_srp = true;
         f.use_shadow = false;
       },
       1e-11, 1e-9},
      {"tides", [](nv::ForceModelSettings& f) { f.include_tides = true; }, 1e-11, 1e-8},
      {"exponential drag",
       [](nv::ForceModelSettings& f) {
         f.include_drag = true;
         f.drag_model = DragModel::Exponential;
       },
       1e-12, 1e-7},
      {"nrlmsise drag",
       [](nv::ForceModelSettings& f) {
         f.include_drag = true;
         f.drag_model = DragModel::NRLMSISE00;
       },
       1e-12, 1e-7},
      {"jb2008 drag",
       [](nv::ForceModelSettings& f) {
         f.include_drag = true;
         f.drag_model = DragModel::JacchiaBowman2008;
       },
       1e-12, 1e-7},
      {"ballistic drag",
       [](nv::ForceModelSettings& f) {
         f.include_drag = true;
         f.drag_model = DragModel::Ballistic;
       },
       1e-12, 1e-7},
  };
  const IntegratorSettings base = bare_settings();
  ForceWorkspace base_ws;
  const Eigen::Vector3d without = evaluate(base, base_ws);
  for (const Case& c : cases) {
    IntegratorSettings s = base;
    c.enable(s.force_model);
    ForceWorkspace ws;
    const double term = (evaluate(s, ws) - without).norm();
    EXPECT_GT(term, c.min_magnitude) << c.name;
    EXPECT_LT(term, c.max_magnitude) << c.name;
    // Zero mass removes radiation pressure and drag, nothing else.
    ForceWorkspace massless;
    const double massless_term = (evaluate(s, massless, EPOCH, LEO_R, LEO_V, 0.0) - without).norm();
    const bool mass_dependent =
        std::string(c.name).find("drag") != std::string::npos || std::string(c.name) == "radiation pressure";
    if (mass_dependent)
      EXPECT_EQ(massless_term, 0.0) << c.name;
    else
      EXPECT_EQ(massless_term, term) << c.name;
  }
}

TEST_F(ForceModel, ThirdBodyListIsSummedInOrderWithDuplicatesAndWithoutEarth) {
  IntegratorSettings one = bare_settings(), two = bare_settings(), with_earth = bare_settings();
  one.force_model.third_bodies = {CelestialBody::Sun};
  two.force_model.third_bodies = {CelestialBody::Sun, CelestialBody::Sun};
  with_earth.force_model.third_bodies = {CelestialBody::Earth, CelestialBody::Sun};
  ForceWorkspace a, b, c, d;
  const Eigen::Vector3d base = evaluate(bare_settings(), a);
  const Eigen::Vector3d sun = evaluate(one, b) - base;
  EXPECT_LT(((evaluate(two, c) - base) - 2 * sun).norm(), 1e-8 * sun.norm());
  EXPECT_EQ(evaluate(with_earth, d), evaluate(one, b));
}

TEST_F(ForceModel, DegreeCapFollowsTheRadius) {
  nv::ForceModelSettings f = IntegratorSettings::balanced().force_model;
  struct Case {
    std::optional<std::uint32_t> order;
    bool adaptive;
    double radius;
    std::uint32_t degree;
  };
  const Case cases[] = {
      {50, true, 9999.0, 36},           {50, true, 10000.0, 30},
      {50, true, 14999.0, 30},          {50, true, 15000.0, 25},
      {50, true, 20000.0, 15},          {50, true, 30000.0, 10},
      {50, true, 40000.0, 8},           {12, true, 7000.0, 12},
      {std::nullopt, true, 42164.0, 8}, {std::nullopt, false, 42164.0, 0},
      {20, false, 50000.0, 20},
  };
  for (const Case& c : cases) {
    f.gravity_order = c.order;
    f.use_adaptive_gravity = c.adaptive;
    const std::uint32_t table_max = nv::bodies::earth_model(f.gravity_model).table->max_degree;
    const std::uint32_t expected = (!c.order && !c.adaptive) ? table_max : c.degree;
    EXPECT_EQ(nv::gravity_degree(f, c.radius), expected) << c.radius;
  }
  // The cap reaches the evaluation: order 50 adaptive just inside 10 000 km is degree 36 exactly.
  IntegratorSettings capped = bare_settings(), fixed = bare_settings();
  capped.force_model.gravity_order = 50;
  capped.force_model.use_adaptive_gravity = true;
  fixed.force_model.gravity_order = 36;
  const Eigen::Vector3d r = LEO_R.normalized() * 9999.0;
  ForceWorkspace w1, w2, w3;
  EXPECT_EQ(evaluate(capped, w1, EPOCH, r), evaluate(fixed, w2, EPOCH, r));
  fixed.force_model.gravity_order = 2;
  EXPECT_NE(evaluate(capped, w1, EPOCH, r), evaluate(fixed, w3, EPOCH, r));
}

TEST_F(ForceModel, DragStopsAtTheAtmosphereRadiusAndBallisticDensityHasItsShape) {
  IntegratorSettings s = bare_settings();
  s.force_model.include_drag = true;
  s.force_model.drag_model = DragModel::Exponential;
  s.force_model.atmosphere_radius = LEO_R.norm();
  IntegratorSettings off = s;
  off.force_model.include_drag = false;
  ForceWorkspace w1, w2, w3, w4;
  EXPECT_NE(evaluate(s, w1), evaluate(off, w2));  // exactly on the radius: drag
  s.force_model.atmosphere_radius = LEO_R.norm() - 0.001;
  EXPECT_EQ(evaluate(s, w3), evaluate(off, w4));  // one metre below the satellite: none

  EXPECT_EQ(nv::ballistic_density(1200.001, 893.08), 0.0);
  EXPECT_EQ(nv::ballistic_density(-5.0, 893.08), 3.725e-12);
  EXPECT_EQ(nv::ballistic_density(100.0, 1200.0), 3.725e-12 * std::exp(-(100.0 - 400.0) / 60.0));
  // A hotter thermosphere raises the density above 120 km, by the scale-height factor.
  const double h = 700.0, t = 1200.0, molar = 16.0 - 8.0 * (h - 500.0) / 500.0;
  const double factor = std::exp((1.0 / 893.08 - 1.0 / t) * (h - 120.0) * 1000.0 * molar * 9.80665 / 8314.32);
  EXPECT_NEAR(nv::ballistic_density(h, t), 3.725e-12 * std::exp(-(h - 400.0) / 60.0) * factor,
              1e-14 * nv::ballistic_density(h, t));
}

TEST_F(ForceModel, RefusedInputsAndMissingData) {
  IntegratorSettings s = bare_settings();
  s.force_model.central_body = CelestialBody::Sun;
  ForceWorkspace ws;
  auto a = nv::evaluate_force_model(s, EPOCH, LEO_R, LEO_V, satellite(), 850.0, ws);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().kind, PropagationErrorKind::StateConversion);
  EXPECT_EQ(a.error().to_string(), "State conversion failed because Only Earth is currently supported as central body");

  // Outside the EOP fixture every evaluation fails, with every optional term off.
  IntegratorSettings bare = bare_settings();
  bare.force_model.gravity_order = 0;
  auto outside = nv::evaluate_force_model(bare, ModifiedJulianDate(50000, 0, TimeSystem::UTC), LEO_R, LEO_V,
                                          satellite(), 850.0, ws);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind, PropagationErrorKind::EOPUnavailable);
  EXPECT_TRUE(outside.error().to_string().starts_with(
      "Earth-orientation data is unavailable for propagation: Finals 1980 lookup failed: "))
      << outside.error().to_string();
}

TEST_F(ForceModel, MemosGiveWhatFreshEvaluationGives) {
  IntegratorSettings s = IntegratorSettings::preset(PerformancePriority::Balanced);
  s.force_model.ephemeris_source = nv::EphemerisSource::Analytical;
  const SatellitePhysicalProperties props = satellite();
  // Stage-like pattern: epochs revisited, positions that differ between epochs, and a return to
  // an earlier epoch after others (the hash memos, not only the last-value memos).
  std::vector<std::pair<ModifiedJulianDate, Eigen::Vector3d>> visits;
  for (int k = 0; k < 40; ++k) {
    const ModifiedJulianDate t = EPOCH + nv::TimeSpan::from_seconds(30.0 * (k % 7));
    // Several positions per epoch, as the stages of one step have.
    visits.emplace_back(t, LEO_R + Eigen::Vector3d(0.0, 220.0 * (k % 5), -90.0 * (k % 3)));
  }
  ForceWorkspace reused;
  for (const auto& [t, r] : visits) {
    ForceWorkspace fresh;
    const auto memo = nv::evaluate_force_model(s, t, r, LEO_V, props, props.mass, reused);
    const auto clean = nv::evaluate_force_model(s, t, r, LEO_V, props, props.mass, fresh);
    ASSERT_TRUE(memo && clean);
    EXPECT_EQ(*memo, *clean);
  }
  // After a reset the workspace serves another call as a fresh one would.
  reused.reset();
  ForceWorkspace fresh;
  EXPECT_EQ(evaluate(s, reused, EPOCH, LEO_R * 1.01), evaluate(s, fresh, EPOCH, LEO_R * 1.01));
}

TEST_F(ForceModel, EachPositionAtOneEpochGetsItsOwnThirdBodySum) {
  // Two satellites (or two stages of one step) at one epoch, one workspace: each gets the
  // third-body and radiation-pressure forces of its own position, as a fresh workspace gives.
  IntegratorSettings s = bare_settings();
  s.force_model.third_bodies = {CelestialBody::Sun, CelestialBody::Moon};
  s.force_model.use_srp = true;
  IntegratorSettings gravity_only = bare_settings();
  const Eigen::Vector3d other(-26000.0, 30000.0, 1200.0);  // far out, where the Moon's pull differs most
  ForceWorkspace shared, g1, g2, fresh;
  const Eigen::Vector3d first = evaluate(s, shared) - evaluate(gravity_only, g1);
  const Eigen::Vector3d second = evaluate(s, shared, EPOCH, other) - evaluate(gravity_only, g2, EPOCH, other);
  const Eigen::Vector3d own = evaluate(s, fresh, EPOCH, other) - evaluate(gravity_only, g2, EPOCH, other);
  EXPECT_EQ(second, own);
  EXPECT_GT((second - first).norm(), 1e-3 * first.norm());
  // Back at the first position, the memo serves the first sum again.
  EXPECT_EQ(evaluate(s, shared) - evaluate(gravity_only, g1), first);
}

TEST(EpochHashMemo, FindsWhatItStoredAndEmptiesAtItsLimit) {
  nv::detail::EpochHashMemo<Eigen::Vector3d> memo;
  const auto key = [](int k) { return nv::EpochKey{57000 + k / 3, 1000LL * k, TimeSystem::UTC}; };
  for (int k = 0; k < 4096; ++k) memo.insert(key(k), static_cast<std::uint8_t>(k % 3), Eigen::Vector3d::Constant(k));
  EXPECT_EQ(memo.size(), 4096u);
  for (int k = 0; k < 4096; ++k) {
    const auto* hit = memo.find(key(k), static_cast<std::uint8_t>(k % 3));
    ASSERT_NE(hit, nullptr) << k;
    EXPECT_EQ((*hit)[0], k);
    EXPECT_EQ(memo.find(key(k), static_cast<std::uint8_t>(k % 3 + 1)), nullptr);
  }
  nv::EpochKey tt = key(5);
  tt.time_system = TimeSystem::TT;
  EXPECT_EQ(memo.find(tt, 2), nullptr);
  memo.insert(key(5000), 0, Eigen::Vector3d::Zero());  // the 4097th entry empties the memo first
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_EQ(memo.find(key(1), 1), nullptr);
}

// ---- force-epoch cache ---------------------------------------------------------------------------

TEST_F(ForceModel, CacheGridSizesAndLookups) {
  struct Case {
    double span_s, step_s;
    std::size_t samples;
  };
  for (const Case c : {Case{0.0, 60.0, 1}, Case{-100.0, 60.0, 1}, Case{600.0, 1.0, 601}, Case{600.0, 2.0, 301},
                       Case{601.0, 2.0, 302}}) {
    const auto cache = nv::build_force_epoch_cache(EPOCH, EPOCH + nv::TimeSpan::from_seconds(c.span_s), c.step_s);
    EXPECT_EQ(cache->size(), c.samples) << c.span_s << " " << c.step_s;
    EXPECT_EQ(cache->index_of(EPOCH), std::optional<std::size_t>(0));
  }
  const auto cache = nv::build_force_epoch_cache(EPOCH, EPOCH + nv::TimeSpan::from_seconds(600.0), 1.0);
  EXPECT_EQ(cache->index_of(EPOCH + nv::TimeSpan::from_seconds(7.0)), std::optional<std::size_t>(7));
  EXPECT_EQ(cache->index_of(EPOCH + nv::TimeSpan::from_seconds(7.5)), std::nullopt);
  EXPECT_EQ(cache->index_of(EPOCH + nv::TimeSpan::from_seconds(600.0)), std::optional<std::size_t>(600));
  EXPECT_EQ(cache->index_of(EPOCH + nv::TimeSpan::from_seconds(601.0)), std::nullopt);
  EXPECT_EQ(cache->index_of(EPOCH - nv::TimeSpan::from_seconds(1.0)), std::nullopt);
  EXPECT_EQ(cache->index_of(ModifiedJulianDate(EPOCH.days() + 200'000, 0, TimeSystem::UTC)), std::nullopt);
  // Without Sun and Moon tables the rotations are still there.
  for (std::size_t k = 0; k < cache->size(); ++k) ASSERT_TRUE(cache->rotation(k).has_value()) << k;
}

TEST_F(ForceModel, CacheOfALongWindowKeepsItsBoundFromTheStart) {
  // A year at 1 s would be over thirty million samples (some 4.5 GB); the cache holds the first
  // MAX_FORCE_CACHE_SAMPLES and later epochs are not on it.
  const double step = 1.0;
  const auto cache = nv::build_force_epoch_cache(EPOCH, EPOCH + nv::TimeSpan::from_seconds(365.25 * 86400.0), step);
  ASSERT_EQ(cache->size(), nv::MAX_FORCE_CACHE_SAMPLES);
  const auto at = [&](std::size_t k) { return EPOCH + nv::TimeSpan::from_seconds(step * static_cast<double>(k)); };
  const std::size_t last = nv::MAX_FORCE_CACHE_SAMPLES - 1;
  EXPECT_EQ(cache->index_of(at(last)), std::optional<std::size_t>(last));
  EXPECT_EQ(cache->index_of(at(last + 1)), std::nullopt);
}

TEST_F(ForceModel, CacheKeysOnTheTimeSystem) {
  const auto cache = nv::build_force_epoch_cache(EPOCH, EPOCH + nv::TimeSpan::from_seconds(300.0), 60.0);
  // The TT epoch with the UTC sample's counts is an instant 69 s earlier: not a sample.
  const ModifiedJulianDate tt(EPOCH.days(), EPOCH.nanoseconds(), TimeSystem::TT);
  EXPECT_EQ(cache->index_of(tt), std::nullopt);

  ForceWorkspace shared, alone;
  shared.set_shared_cache(cache);
  const Eigen::Matrix3d from_shared = *shared.earth_fixed_rotation(tt);
  const Eigen::Matrix3d computed = *alone.earth_fixed_rotation(tt);
  EXPECT_EQ(from_shared, computed);
  EXPECT_GT((from_shared - *cache->rotation(0)).norm(), 1e-3);  // 69 s of Earth rotation
}

TEST_F(ForceModel, CacheSamplesSitOnWholeMultiplesOfTheRoundedStep) {
  // 1.0000000004 s rounds to 1 s; a chunk starting at the unrounded k₀·h would sit 0.4 ns per
  // sample off the grid, and its rotations would belong to epochs no lookup ever asks for.
  const double step = 1.0000000004;
  ASSERT_EQ(nv::rounded_step_nanoseconds(step), 1'000'000'000);
  EXPECT_EQ(nv::rounded_step_nanoseconds(2.5e-9), 3);
  EXPECT_EQ(nv::rounded_step_nanoseconds(-2.5e-9), -3);
  const auto cache = nv::build_force_epoch_cache(EPOCH, EPOCH + nv::TimeSpan::from_seconds(1500.0), step);
  ASSERT_EQ(cache->size(), 1501u);
  nv::eop::Finals1980StencilCache stencil;
  for (std::size_t k = 0; k < cache->size(); k += 37) {
    const ModifiedJulianDate t = EPOCH + nv::TimeSpan{0, static_cast<std::int64_t>(k) * 1'000'000'000};
    ASSERT_EQ(cache->index_of(t), std::optional<std::size_t>(k));
    EXPECT_EQ(*cache->rotation(k), nv::compute_earth_fixed_rotation(t, stencil)->first) << k;
  }
}

TEST_F(ForceModel, SharedCacheGivesTheSameForcesAcrossThreads) {
  IntegratorSettings s = IntegratorSettings::preset(PerformancePriority::Balanced);
  s.force_model.ephemeris_source = nv::EphemerisSource::Analytical;
  const auto cache = nv::build_force_epoch_cache(EPOCH, EPOCH + nv::TimeSpan::from_seconds(3600.0), 30.0);
  const SatellitePhysicalProperties props = satellite();

  auto run = [&](bool with_cache, int satellite_index) {
    ForceWorkspace ws;
    if (with_cache) ws.set_shared_cache(cache);
    std::vector<Eigen::Vector3d> out;
    for (int k = 0; k <= 120; ++k) {
      const ModifiedJulianDate t = EPOCH + nv::TimeSpan::from_seconds(30.0 * k);
      const Eigen::Vector3d r = LEO_R * (1.0 + 0.001 * satellite_index) + Eigen::Vector3d(0.0, k * 1.0, 0.0);
      out.push_back(*nv::evaluate_force_model(s, t, r, LEO_V, props, props.mass, ws));
    }
    return out;
  };
  constexpr int kThreads = 6;
  std::vector<std::vector<Eigen::Vector3d>> parallel(kThreads);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { parallel[i] = run(true, i); });
    for (auto& t : threads) t.join();
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(parallel[i], run(false, i)) << i;
}
