// The seed of a candidate span whose three earliest tracklets do not condition the IOD, or give an
// orbit inside the bounds that misses the span's other tracklets: the tracklet fits of one
// geostationary object seen from one site (45 N 15 E; 32.8 N 105.8 W at 2,800 m) over a day, as
// the pipeline fits them (python-sgp4 truth, light time, 1 arcsecond noise).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "bodies/satellite/satellite.hpp"
#include "tracking/uct/iod_dispatch.hpp"

namespace {

struct FitRow {
  std::int64_t nanoseconds;  // of MJD 58600 UTC
  double right_ascension, declination;
  std::array<double, 6> observer;  // TEME km, km/s
};

// Eight tracklets over 19 hours, the earliest three 4.5 hours apart.
constexpr std::array<FitRow, 8> ROWS{{
    {13411000000000,
     -1.478631470585535,
     -0.13478233044472215,
     {1224.6205106904044, -4348.8071679565073, 4487.7019622565385, 0.31712005449560365, 0.089300745700484185, 0}},
    {20653000000000,
     -0.95066093176647293,
     -0.13003035904142354,
     {3249.1038875317886, -3139.2902234929034, 4487.7019622565367, 0.22892067817326733, 0.23692841799004327, 0}},
    {26138000000000,
     -0.55078761846222157,
     -0.12421675241605219,
     {4215.0754128655544, -1626.3328205304397, 4487.7019622565304, 0.11859407264410038, 0.30736818000519861, 0}},
    {29852000000000,
     -0.28002102427426578,
     -0.1196927886278752,
     {4496.5269789049726, -439.39083656055402, 4487.7019622565258, 0.032040888639357945, 0.32789195415728045, 0}},
    {44656000000000,
     0.79926370083973541,
     -0.10393232087210494,
     {2508.6507893428334, 3757.458331094283, 4487.7019622564976, -0.27399821265589708, 0.18293372033485866, 0}},
    {46492000000000,
     0.93311715204508605,
     -0.10283175689004413,
     {1984.6415911781332, 4058.696457468363, 4487.701962256494, -0.2959648454692001, 0.14472236313292797, 0}},
    {48559000000000,
     1.0838125306316382,
     -0.10192599855627849,
     {1352.6942187794855, 4310.6887535244987, 4487.7019622564912, -0.31434041561942649, 0.098640028659929158, 0}},
    {82307000000000,
     -2.7400227578690073,
     -0.12816171252270503,
     {-3763.9729755717244, -2498.865609021831, 4487.7019622565158, 0.18222017364587373, -0.27447326808123762, 0}},
}};

// The object's TEME position at the second fit's epoch (python-sgp4).
const Eigen::Vector3d TRUTH_AT_SECOND_FIT{25168.84294433543, -33833.67426932774, -444.59762377500755};

nv::TrackletFit fit_of(const FitRow& row) {
  nv::TrackletFit fit;
  fit.epoch = nv::ModifiedJulianDate(58600, row.nanoseconds, nv::TimeSystem::UTC);
  fit.right_ascension = row.right_ascension;
  fit.declination = row.declination;
  const auto& o = row.observer;
  fit.observer_state =
      nv::CartesianState{fit.epoch, nv::CartesianVector{o[0], o[1], o[2]}, nv::CartesianVector{o[3], o[4], o[5]},
                         std::nullopt, nv::ReferenceFrame::TEME};
  return fit;
}

// A span of one tracklet a row, each with no admissible-region hypothesis, so that the IODs alone
// compete for its seed. The maps point into the object's own members: it stays where it is made.
struct SpanOfRows {
  template <std::size_t N>
  explicit SpanOfRows(const std::array<FitRow, N>& rows) {
    for (const FitRow& row : rows) fits.push_back(fit_of(row));
    span.id = "uct-span";
    for (std::size_t k = 0; k < fits.size(); ++k) {
      span.tracklet_ids.push_back("t" + std::to_string(k));
      fit_map.emplace(span.tracklet_ids.back(), &fits[k]);
      clouds.emplace(span.tracklet_ids.back(), &empty);
    }
  }
  SpanOfRows(const SpanOfRows&) = delete;
  SpanOfRows& operator=(const SpanOfRows&) = delete;

  std::vector<nv::TrackletFit> fits;
  nv::UCTCandidateSpan span;
  nv::TrackletFitMap fit_map;
  nv::TrackletCloudMap clouds;
  nv::HypothesisCloud empty;
  nv::HypothesisSettings settings{nv::ARBounds::defaults(), nv::AdmissibleRegionSampling::default_sampling(),
                                  nv::NUMERICAL_EARTH_MU};
};

TEST(UCTSpanSeed, AnIodOutsideTheBoundsGivesWayToTheOrbitThatMeetsTheSpansLinesOfSight) {
  const SpanOfRows rows(ROWS);
  const auto& [fits, span, fit_map, clouds, empty, settings] = rows;

  // Gauss's series on the three earliest fits settles 54 000 km out, 11 700 km from the
  // object, on an orbit outside the admissible bounds.
  auto earliest = nv::span_iod_state(fits[0], fits[1], fits[2], nv::UCTIODMethod::Auto, settings.mu);
  ASSERT_TRUE(earliest);
  EXPECT_GT((earliest->position.to_eigen() - TRUTH_AT_SECOND_FIT).norm(), 5000.0);
  EXPECT_FALSE(nv::conditioned_iod_state(*earliest, 12727.0, settings.bounds, settings.mu));

  // Before, that orbit stayed the seed and the span's fit diverged from it. The same three fits
  // refined until their lines of sight meet pass within arcseconds of all eight.
  auto seed = nv::seed_span(span, fit_map, &clouds, settings, nv::UCTIODMethod::Auto);
  ASSERT_TRUE(seed);
  ASSERT_TRUE(seed->satellite.cartesian_state);
  const nv::CartesianState& state = *seed->satellite.cartesian_state;
  EXPECT_EQ(state.epoch, fits[1].epoch);
  EXPECT_LT((state.position.to_eigen() - TRUTH_AT_SECOND_FIT).norm(), 2.0);  // measured 0.45 km
  EXPECT_EQ(seed->particle_count, 0u);
  EXPECT_EQ(seed->satellite.id, "uct-span");
}

TEST(UCTSpanSeed, TheSeedDoesNotHangOnTheLastDigitsOfTheFitsAngles) {
  // The fits' angles moved by 1e-12 rad, up or down by seeded signs: Gauss's fixed point on the
  // three earliest fits does not converge over their 4.5 hours, and for some of these draws its
  // result cannot be flown at all. Before, such a span had no seed but its hypotheses (here none:
  // no seed at all), while its neighbours in the table were seeded 0.45 km from the object.
  std::uint64_t bits = 88172645463325252ull;
  int gauss_failed = 0;
  for (int draw = 0; draw < 40; ++draw) {
    std::array<FitRow, 8> rows = ROWS;
    for (FitRow& row : rows) {
      bits ^= bits << 13;
      bits ^= bits >> 7;
      bits ^= bits << 17;
      row.right_ascension += (bits & 1u) != 0 ? 1e-12 : -1e-12;
      row.declination += (bits & 2u) != 0 ? 1e-12 : -1e-12;
    }
    const SpanOfRows nudged(rows);
    const auto& [fits, span, fit_map, clouds, empty, settings] = nudged;
    gauss_failed += nv::span_iod_state(fits[0], fits[1], fits[2], nv::UCTIODMethod::Auto, settings.mu) ? 0 : 1;
    auto seed = nv::seed_span(span, fit_map, &clouds, settings, nv::UCTIODMethod::Auto);
    ASSERT_TRUE(seed) << draw;
    ASSERT_TRUE(seed->satellite.cartesian_state) << draw;
    const nv::CartesianState& state = *seed->satellite.cartesian_state;
    EXPECT_EQ(state.epoch, fits[1].epoch) << draw;
    EXPECT_LT((state.position.to_eigen() - TRUTH_AT_SECOND_FIT).norm(), 2.0) << draw;  // measured 0.45 km
  }
  EXPECT_GT(gauss_failed, 0);  // measured 6 of the 40
}

// Eight tracklets over 19 hours from 32.8 N 105.8 W, the earliest three 2.9 hours apart.
constexpr std::array<FitRow, 8> INSIDE_BOUNDS_ROWS{{
    {7728000000000,
     2.3669157617246555,
     -0.097018590851530348,
     {-4183.1812075159205, 3365.3866589949143, 3436.8522151393786, -0.24540789240609229, -0.30504241750054462,
      -2.2737367544323206e-13}},
    {11952000000000,
     2.6748952647237765,
     -0.094737021720483386,
     {-5006.5928793154153, 1938.7770084116696, 3436.8522151393845, -0.14137786429137122, -0.36508655033844661,
      1.1368683772161603e-13}},
    {18184000000000,
     3.1294208029589257,
     -0.091147845129963406,
     {-5349.5005980009064, -455.71032417670915, 3436.8522151393981, 0.033230924639383375, -0.39009177817412422,
      -1.1368683772161603e-13}},
    {34456000000000,
     -1.9661356357444397,
     -0.08520776267200858,
     {-1582.7178110608554, -5130.2862210597496, 3436.8522151394341, 0.37410641204508011, -0.11541361528861671, 0}},
    {48704000000000,
     -0.92578647272410564,
     -0.088182883032259921,
     {3619.1359608996836, -3965.6882686452727, 3436.8522151394391, 0.28918258086150672, 0.26391158496790013, 0}},
    {56421000000000,
     -0.36250061215978668,
     -0.092293214099433349,
     {5176.7591149178534, -1423.3740245108465, 3436.8522151394272, 0.10379408193330164, 0.37749526925438204, 0}},
    {69781000000000,
     0.61205776988954286,
     -0.099222821304330452,
     {4085.8558535899656, 3482.9025957181202, 3436.8522151393986, -0.2539772904046913, 0.29794534013740304, 0}},
    {76738000000000,
     1.1192705770192202,
     -0.10094694178204992,
     {1879.1574162738693, 5029.273899126767, 3436.8522151393836, -0.3667404764706248, 0.13703033485467131, 0}},
}};

// The object's TEME position at the second fit's epoch (python-sgp4).
const Eigen::Vector3d INSIDE_BOUNDS_TRUTH{-37884.132235253455, 18502.654180466925, -61.24268077654537};

TEST(UCTSpanSeed, AnIodInsideTheBoundsThatMissesTheSpanGivesWayToOneThatMeetsIt) {
  const SpanOfRows rows(INSIDE_BOUNDS_ROWS);
  const auto& [fits, span, fit_map, clouds, empty, settings] = rows;

  // Gauss's series on the three earliest fits settles on an orbit inside the admissible bounds
  // over less than a quarter of it, thousands of kilometres from the object: its two-body flight
  // misses the span's other fits by tens of degrees.
  auto earliest = nv::span_iod_state(fits[0], fits[1], fits[2], nv::UCTIODMethod::Auto, settings.mu);
  ASSERT_TRUE(earliest);
  EXPECT_GT((earliest->position.to_eigen() - INSIDE_BOUNDS_TRUTH).norm(), 5000.0);
  EXPECT_TRUE(nv::conditioned_iod_state(*earliest, 10456.0, settings.bounds, settings.mu));

  // Before, that orbit was the seed, and the fit of the span converged from it or not on the
  // last digits of its arithmetic. The seed is now the state that meets the span's fits.
  auto seed = nv::seed_span(span, fit_map, &clouds, settings, nv::UCTIODMethod::Auto);
  ASSERT_TRUE(seed);
  ASSERT_TRUE(seed->satellite.cartesian_state);
  const nv::CartesianState& state = *seed->satellite.cartesian_state;
  EXPECT_EQ(state.epoch, fits[1].epoch);
  EXPECT_LT((state.position.to_eigen() - INSIDE_BOUNDS_TRUTH).norm(), 20.0)
      << (state.position.to_eigen() - INSIDE_BOUNDS_TRUTH).norm();  // measured 4.0 km
  EXPECT_EQ(seed->particle_count, 0u);
}

}  // namespace
