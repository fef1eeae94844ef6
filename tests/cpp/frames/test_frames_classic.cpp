// The classical chain against independent references (skyfield's GMST 1982 and TEME→ITRF,
// pyerfa's IAU 1976/1980 routines) stored in tests/data/frames_classic_reference.json.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include <nlohmann/json.hpp>

#include "eop_fixtures.hpp"
#include "frames/rotations.hpp"
#include "frames/teme.hpp"

using nv::frames::Matrix3;
using nv::frames::StatePair;
using nv::frames::Vector3;

namespace {

// Checks the equinox-based conversions between J2000, TEME, PEF and ITRF against stored reference
// cases, round trips and closed forms. The plain tests pass dates, pole coordinates and nutation
// corrections in directly, so they need no Earth orientation tables. The fixture tests first
// install test tables and then call the functions that look those values up themselves; such calls
// can fail, so their results are checked before being dereferenced. The memo test runs on its own
// thread because its slot numbers depend on starting empty.
nlohmann::json reference_cases() {
  std::ifstream in(std::string(NORVANE_TEST_DATA) + "/frames_classic_reference.json");
  return nlohmann::json::parse(in).at("cases");
}

Vector3 vec(const nlohmann::json& j) { return {j[0].get<double>(), j[1].get<double>(), j[2].get<double>()}; }

// The JSON matrix is a list of rows, so the first subscript is the row. Reading it the other way
// round would give the inverse rotation.
Matrix3 mat(const nlohmann::json& j) {
  Matrix3 m;
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) m(i, k) = j[i][k].get<double>();
  return m;
}

// Brings the difference into −π to π, so angles on either side of the wrap compare as close: 2π −
// 1e-14 against 0 gives −1e-14, not 6.28.
double angle_difference(double a, double b) { return std::remainder(a - b, 2.0 * std::numbers::pi); }

}  // namespace

TEST(FramesClassic, Gmst1982MatchesSkyfield) {
  for (const auto& c : reference_cases()) {
    const double theta = nv::frames::gmst_1982(c["mjd"].get<double>());
    EXPECT_GE(theta, 0.0);
    EXPECT_LT(theta, 2.0 * std::numbers::pi);
    EXPECT_NEAR(angle_difference(theta, c["gmst"].get<double>()), 0.0, 2e-13) << c["mjd"];
  }
}

TEST(FramesClassic, Gmst1982BeforeOriginStaysInRange) {
  // Before MJD 51544.5 the time from the origin is negative, and so is the raw angle after many
  // turns. The last date lies only a tenth of a day before that origin, the first several
  // centuries.
  for (double mjd : {-100000.3, 0.0, 15020.0, 33282.75, 51544.4}) {
    const double theta = nv::frames::gmst_1982(mjd);
    EXPECT_GE(theta, 0.0) << mjd;
    EXPECT_LT(theta, 2.0 * std::numbers::pi) << mjd;
  }
}

TEST(FramesClassic, TemeToItrfMatchesSkyfieldWithSameEop) {
  for (const auto& c : reference_cases()) {
    const double mjd = c["mjd"].get<double>();
    const StatePair pef = nv::frames::teme_to_pef({vec(c["r_teme"]), vec(c["v_teme"])}, mjd);
    // The pole coordinates come from the reference case, so a mismatch points to the rotations and
    // not to a different table.
    const Matrix3 w = nv::frames::pef_to_itrf_matrix(c["xp"].get<double>(), c["yp"].get<double>());
    const Vector3 r = w * pef.position;
    // The pole matrix is treated as constant, so velocity is merely turned by it. The Earth's spin
    // was already taken out in the step from TEME to PEF.
    const Vector3 v = w * *pef.velocity;
    const Vector3 r_ref = vec(c["r_itrf"]);
    EXPECT_LT((r - r_ref).norm(), 1e-8) << mjd;
    // skyfield's rate is GMST's own derivative, ours the fixed Earth rate: 1e-14 rad/s apart.
    EXPECT_LT((v - vec(c["v_itrf"])).norm(), 1e-10) << mjd;
    // skyfield's own pole matrix turns in the other order, Rx(−y_p)·Ry(−x_p): a second-order
    // difference of x_p·y_p radians.
    const double xy = std::fabs(c["xp"].get<double>() * c["yp"].get<double>());
    // Pole coordinates of 1e-6 and 2e-6 rad, for example, allow 2e-12 rad, which is 1.4e-8 at a
    // radius of 7000. The factor 1.01 leaves room for higher-order terms.
    EXPECT_LT((r - vec(c["r_itrf_skyfield"])).norm(), 1.01 * xy * r_ref.norm() + 1e-8) << mjd;

    // The batch entry makes both steps in one call, so it is held to the two-step result within
    // rounding and not bit for bit.
    const nv::frames::VectorBatch batch =
        nv::frames::teme_to_itrf_batch(std::vector<Vector3>{vec(c["r_teme"])}, std::vector<Vector3>{vec(c["v_teme"])},
                                       mjd, c["xp"].get<double>(), c["yp"].get<double>());
    EXPECT_LT((batch.positions[0] - r).norm(), 1e-9);
    EXPECT_LT((batch.velocities[0] - v).norm(), 1e-12);
  }
}

TEST(FramesClassic, TemePefRoundTripAndRestState) {
  const Vector3 r{-4400.594, 5100.27, 1200.5};
  const Vector3 v{-3.1, -4.2, 5.3};
  const double mjd = 60310.37;
  const StatePair pef = nv::frames::teme_to_pef({r, v}, mjd);
  const StatePair back = nv::frames::pef_to_teme(pef, mjd);
  EXPECT_LT((back.position - r).norm(), 1e-11);
  EXPECT_LT((*back.velocity - v).norm(), 1e-14);

  const StatePair position_only = nv::frames::teme_to_pef({r, std::nullopt}, mjd);
  EXPECT_FALSE(position_only.velocity.has_value());
  // A missing velocity must stay missing instead of turning into zero, and it must not influence
  // the position, which is why this comparison is exact.
  EXPECT_EQ(position_only.position, pef.position);

  // At rest in PEF means moving with the Earth in TEME.
  const StatePair rest = nv::frames::pef_to_teme({pef.position, Vector3::Zero()}, mjd);
  // The spin axis is the z axis of both frames, so the cross product can be taken directly in
  // TEME. This point is about 6736 km from the axis, which gives a speed near 0.49 km/s.
  EXPECT_LT((*rest.velocity - nv::frames::earth_rate_cross(rest.position)).norm(), 1e-15);
}

TEST(FramesClassic, BatchesEqualSingleConversions) {
  std::vector<Vector3> positions{{7000, 10, -20}, {-300, 42000, 5}, {1, 2, 3}};
  std::vector<Vector3> velocities{{0.1, 7.5, 1}, {-3, 0, 0.2}, {0, 0, 0}};
  const double mjd = 60000.125;
  const auto to_pef = nv::frames::teme_to_pef_batch(positions, velocities, mjd);
  const auto from_pef = nv::frames::pef_to_teme_batch(to_pef.positions, to_pef.velocities, mjd);
  // An empty velocity list asks for positions alone, and the output list must then be empty too,
  // not filled with zeros.
  const auto to_itrf = nv::frames::teme_to_itrf_batch(positions, {}, mjd, 1e-6, 2e-6);
  const auto from_itrf = nv::frames::itrf_to_teme_batch(to_itrf.positions, {}, mjd, 1e-6, 2e-6);
  EXPECT_TRUE(to_itrf.velocities.empty());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const StatePair single = nv::frames::teme_to_pef({positions[i], velocities[i]}, mjd);
    // Exact, because a batch must give each point the same bits as a single conversion. The round
    // trips below have tolerances, since two rotations round: near 42000 adjacent doubles are
    // already 7.3e-12 apart.
    EXPECT_EQ(to_pef.positions[i], single.position);
    EXPECT_EQ(to_pef.velocities[i], *single.velocity);
    EXPECT_LT((from_pef.positions[i] - positions[i]).norm(), 1e-10);
    EXPECT_LT((from_pef.velocities[i] - velocities[i]).norm(), 1e-13);
    EXPECT_LT((from_itrf.positions[i] - positions[i]).norm(), 1e-10);
  }
}

TEST(FramesClassic, PoleMatrixIsTheClosedForm) {
  const double xp = 1.3e-6, yp = -2.1e-6;
  // The order of the two turns is tested as well. Swapping them changes an element by x_p·y_p,
  // here 2.7e-12, far above the 1e-16 bound.
  const Matrix3 expected = nv::frames::rotation_y(-xp) * nv::frames::rotation_x(-yp);
  EXPECT_LT((nv::frames::pef_to_itrf_matrix(xp, yp) - expected).cwiseAbs().maxCoeff(), 1e-16);
  const double theta = 1.234;
  EXPECT_LT(
      (nv::frames::teme_to_itrf_matrix(theta, xp, yp) - expected * nv::frames::rotation_z(theta)).cwiseAbs().maxCoeff(),
      1e-15);
}

TEST(FramesClassic, J2000ToTemeMatchesPyerfa) {
  for (const auto& c : reference_cases()) {
    // The stored date is passed as TT here, while the sidereal time test feeds the same field to
    // gmst_1982.
    const double mjd_tt = c["mjd"].get<double>();
    EXPECT_LT((nv::frames::precession_matrix_1976(mjd_tt) - mat(c["precession"])).cwiseAbs().maxCoeff(), 1e-15);
    const auto [dpsi, deps] = nv::frames::nutation_1980(mjd_tt);
    EXPECT_NEAR(dpsi, c["nutation"][0].get<double>(), 1e-16);
    EXPECT_NEAR(deps, c["nutation"][1].get<double>(), 1e-16);
    EXPECT_NEAR(nv::frames::mean_obliquity_1976(mjd_tt), c["obliquity"].get<double>(), 1e-16);
    // The corrections go in as obliquity first, longitude second, the reverse of the pair
    // nutation_1980 returns. Both are plain doubles, so the compiler will not notice a swap.
    const Matrix3 m = nv::frames::j2000_to_teme_matrix(mjd_tt, c["ddeps"].get<double>(), c["ddpsi"].get<double>());
    EXPECT_LT((m - mat(c["j2000_to_teme"])).cwiseAbs().maxCoeff(), 1e-14) << mjd_tt;
    EXPECT_LT((m * m.transpose() - Matrix3::Identity()).cwiseAbs().maxCoeff(), 1e-15);
  }
}

TEST(FramesClassic, J2000ToTemeCorrectionsEnterNutationOnly) {
  const double mjd_tt = 60310.5;
  const Matrix3 pure = nv::frames::j2000_to_teme_matrix(mjd_tt, 0.0, 0.0);
  const auto [dpsi, deps] = nv::frames::nutation_1980(mjd_tt);
  const double eps0 = nv::frames::mean_obliquity_1976(mjd_tt);
  // Read from right to left: tilt from the mean equator to the ecliptic, turn along it by the
  // nutation in longitude, and tilt back by the true obliquity.
  const Matrix3 n =
      nv::frames::rotation_x(-(eps0 + deps)) * nv::frames::rotation_z(-dpsi) * nv::frames::rotation_x(eps0);
  // Precession acts first, then nutation, and the equation of the equinoxes last, which moves the
  // x axis from the true to the mean equinox within the true equator.
  const Matrix3 expected = nv::frames::rotation_z(nv::frames::equation_of_equinoxes_1994(mjd_tt)) * n *
                           nv::frames::precession_matrix_1976(mjd_tt);
  EXPECT_LT((pure - expected).cwiseAbs().maxCoeff(), 1e-15);

  // A Δψ correction turns N about the ecliptic pole but leaves Eq (series Δψ only) alone.
  const double ddpsi = 1e-7;
  const Matrix3 corrected = nv::frames::j2000_to_teme_matrix(mjd_tt, 0.0, ddpsi);
  const Matrix3 n_corr =
      nv::frames::rotation_x(-(eps0 + deps)) * nv::frames::rotation_z(-(dpsi + ddpsi)) * nv::frames::rotation_x(eps0);
  const Matrix3 expected_corr = nv::frames::rotation_z(nv::frames::equation_of_equinoxes_1994(mjd_tt)) * n_corr *
                                nv::frames::precession_matrix_1976(mjd_tt);
  // If the correction also entered the equation of the equinoxes, the x axis would turn by about
  // 1e-7·cos ε, some 9.2e-8 rad, and this bound would fail by many orders of magnitude.
  EXPECT_LT((corrected - expected_corr).cwiseAbs().maxCoeff(), 1e-15);
  // Guards against the correction being ignored, which would leave both matrices equal.
  EXPECT_GT((corrected - pure).cwiseAbs().maxCoeff(), 1e-8);
}

TEST(FramesClassic, J2000ToTemeMemoReplacesOldestFirst) {
  // A fresh thread gives a fresh memo.
  std::thread([] {
    using nv::frames::detail::j2000_to_teme_memo_slot;
    const double k[4] = {60000.1, 60000.2, 60000.3, 60000.4};
    // Four keys for three slots: the first three fill 0, 1 and 2, and the fourth wraps round to 0.
    for (double key : k) nv::frames::j2000_to_teme_matrix(key, 0.0, 0.0);
    EXPECT_EQ(j2000_to_teme_memo_slot(k[0], 0.0, 0.0), -1);  // K4 took slot 0
    EXPECT_EQ(j2000_to_teme_memo_slot(k[3], 0.0, 0.0), 0);
    const Matrix3 again = nv::frames::j2000_to_teme_matrix(k[0], 0.0, 0.0);
    EXPECT_EQ(j2000_to_teme_memo_slot(k[0], 0.0, 0.0), 1);  // recomputed into slot 1, evicting K2
    EXPECT_EQ(j2000_to_teme_memo_slot(k[1], 0.0, 0.0), -1);
    EXPECT_EQ(j2000_to_teme_memo_slot(k[2], 0.0, 0.0), 2);
    EXPECT_EQ(j2000_to_teme_memo_slot(k[3], 0.0, 0.0), 0);
    // A hit returns the stored matrix and reorders nothing.
    EXPECT_EQ(nv::frames::j2000_to_teme_matrix(k[2], 0.0, 0.0), nv::frames::j2000_to_teme_matrix(k[2], 0.0, 0.0));
    EXPECT_EQ(j2000_to_teme_memo_slot(k[2], 0.0, 0.0), 2);
    // Keys compare by bit pattern: −0.0 is another key than 0.0.
    EXPECT_EQ(j2000_to_teme_memo_slot(k[2], -0.0, 0.0), -1);
    // The key still sits in slot 1, so this call reads the stored matrix, which must equal the one
    // handed out when it was computed.
    EXPECT_EQ(again, nv::frames::j2000_to_teme_matrix(k[0], 0.0, 0.0));
  }).join();
}

namespace {

// GoogleTest runs SetUpTestSuite once, before the first test of this suite, so the tables are in
// place for each test below. A new test that looks up Earth orientation belongs on this fixture.
class FramesClassicEop : public testing::Test {
 protected:
  static void SetUpTestSuite() { use_test_eop_tables(); }
  static const nlohmann::json& cases() {
    // Parsed on first use and kept until the program ends, so the returned reference stays valid
    // for callers.
    static const nlohmann::json all = [] {
      std::ifstream in(std::string(NORVANE_TEST_DATA) + "/frames_classic_reference.json");
      return nlohmann::json::parse(in).at("eop_cases");
    }();
    return all;
  }
};

nv::ModifiedJulianDate utc_epoch(double mjd) {
  // Rounding down, not toward zero, keeps the time of day non-negative: 57760.25 becomes day 57760
  // plus 21600e9 ns, and −0.25 would become day −1 plus 0.75 of a day.
  const double day = std::floor(mjd);
  return nv::ModifiedJulianDate(static_cast<std::int64_t>(day),
                                static_cast<std::int64_t>(std::llround((mjd - day) * 86400e9)), nv::TimeSystem::UTC);
}

}  // namespace

TEST_F(FramesClassicEop, TemeToItrfWithTableMatchesSkyfield) {
  for (const auto& c : cases()) {
    const double mjd = c["mjd_utc"].get<double>();
    const StatePair teme{vec(c["r_teme"]), vec(c["v_teme"])};
    auto itrf = nv::frames::teme_to_itrf(teme, nv::eop::UtcDay::from_mjd(mjd));
    ASSERT_TRUE(itrf) << itrf.error().to_string();
    const Vector3 r_ref = vec(c["r_itrf"]);
    // MJD UT1 = MJD UTC + UT1−UTC is one double (the chain's time argument): it resolves the
    // instant to half a unit in the last place, 0.3 µs, while skyfield keeps the day fraction
    // apart. That much Earth rotation is the tolerance.
    const double resolution = 0.5 * (std::nextafter(mjd, 1e9) - mjd) * 2.0 * std::numbers::pi * 1.0028;
    // Near MJD 57750 adjacent doubles are 7.3e-12 day apart, so the resolution is about 2.3e-11
    // rad, or 1.6e-7 km at 7000 km. That outweighs the fixed 1e-8.
    EXPECT_LT((itrf->position - r_ref).norm(), resolution * r_ref.norm() + 1e-8) << mjd;
    EXPECT_LT((*itrf->velocity - vec(c["v_itrf"])).norm(), resolution * vec(c["v_teme"]).norm() + 1e-10) << mjd;

    // A new cache per case makes the lookup start empty. Caching may save work but must not change
    // the result, so both comparisons are exact.
    nv::eop::Finals1980StencilCache cache;
    auto cached = nv::frames::teme_to_itrf_cached_eop(teme, cache, nv::eop::UtcDay::from_mjd(mjd));
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->position, itrf->position);
    EXPECT_EQ(*cached->velocity, *itrf->velocity);

    auto back = nv::frames::itrf_to_teme(*itrf, nv::eop::UtcDay::from_mjd(mjd));
    ASSERT_TRUE(back);
    EXPECT_LT((back->position - teme.position).norm(), 1e-10);
    EXPECT_LT((*back->velocity - *teme.velocity).norm(), 1e-13);
  }
}

TEST_F(FramesClassicEop, J2000ToTemeAtEpochMatchesPyerfa) {
  for (const auto& c : cases()) {
    // This entry takes a UTC epoch and finds TT and the nutation corrections itself, unlike
    // j2000_to_teme_matrix, which is given them.
    auto m = nv::frames::j2000_to_teme_matrix_at(utc_epoch(c["mjd_utc"].get<double>()));
    ASSERT_TRUE(m) << m.error().message();
    // The epoch rounds to the nanosecond; the matrix moves 1e-21 rad per ns.
    EXPECT_LT((*m - mat(c["j2000_to_teme"])).cwiseAbs().maxCoeff(), 1e-14) << c["mjd_utc"];
  }
  const nv::ModifiedJulianDate epoch = utc_epoch(57760.25);
  const StatePair j2000{{-6045.0, -3490.0, 2500.0}, Vector3{-3.457, 6.618, 2.533}};
  auto teme = nv::frames::j2000_to_teme(epoch, j2000);
  ASSERT_TRUE(teme);
  auto back = nv::frames::teme_to_j2000(epoch, *teme);
  ASSERT_TRUE(back);
  EXPECT_LT((back->position - j2000.position).norm(), 1e-11);
  EXPECT_LT((*back->velocity - *j2000.velocity).norm(), 1e-14);
  auto position_only = nv::frames::j2000_to_teme(epoch, {j2000.position, std::nullopt});
  ASSERT_TRUE(position_only);
  EXPECT_FALSE(position_only->velocity);
}

TEST_F(FramesClassicEop, CoverageAndConversionFailures) {
  const StatePair pair{{7000.0, 0.0, 0.0}, std::nullopt};
  // An integral day inside the table is its row; the first and last days interpolate nothing.
  EXPECT_TRUE(nv::frames::teme_to_itrf(pair, nv::eop::UtcDay{57690, 0}));
  // Half a day after a row that was accepted, the same table must refuse: it reports an index out
  // of bounds rather than extrapolating. The reverse conversion is held to this at the far end of
  // the table.
  auto first_day = nv::frames::teme_to_itrf(pair, nv::eop::UtcDay::from_mjd(57690.5));
  ASSERT_FALSE(first_day);
  EXPECT_TRUE(first_day.error().is<nv::ReferenceDataError::FinalsIndexOutOfBounds>());
  EXPECT_FALSE(nv::frames::itrf_to_teme(pair, nv::eop::UtcDay::from_mjd(57809.5)));

  const nv::ModifiedJulianDate outside = utc_epoch(58000.5);
  auto j2000 = nv::frames::j2000_to_teme(outside, pair);
  ASSERT_FALSE(j2000);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the text may vary.
  EXPECT_EQ(j2000.error().message().rfind("IERS Finals 1980 EOP lookup failed at MJD UTC 58000.5: ", 0), 0u)
      << j2000.error().message();
  auto pef = nv::frames::itrf_to_pef(outside, pair);
  ASSERT_FALSE(pef);
  // The pole matrix draws on the 2000A table and the nutation corrections on the 1980 one, so the
  // same date must produce a message naming a different table.
  EXPECT_EQ(pef.error().message().rfind("IERS Finals 2000A EOP lookup failed at MJD UTC 58000.5: ", 0), 0u)
      << pef.error().message();
  // A UT1 epoch outside the UT1−UTC coverage has no UTC form: that text comes first.
  const nv::ModifiedJulianDate ut1_outside(30000, 0, nv::TimeSystem::UT1);
  auto pef_ut1 = nv::frames::pef_to_itrf(ut1_outside, pair);
  ASSERT_FALSE(pef_ut1);
  EXPECT_EQ(pef_ut1.error().message().rfind("UTC conversion failed: ", 0), 0u) << pef_ut1.error().message();
  auto record = nv::frames::finals1980_eop_at_epoch(ut1_outside);
  ASSERT_FALSE(record);
  // The error tells two causes apart: time_conversion is set when the epoch has no UTC form, and
  // is empty when the date converts but the table does not cover it, as checked next.
  EXPECT_TRUE(record.error().time_conversion.has_value());
  auto record_outside = nv::frames::finals1980_eop_at_epoch(outside);
  ASSERT_FALSE(record_outside);
  EXPECT_FALSE(record_outside.error().time_conversion.has_value());
  EXPECT_EQ(record_outside.error().table.rfind("Stale or limited finals data", 0), 0u) << record_outside.error().table;
}

TEST_F(FramesClassicEop, ItrfPefUsesTheFinals2000Pole) {
  const nv::ModifiedJulianDate epoch = utc_epoch(57750.0);
  const StatePair itrf{{-1000.0, 6000.0, 3000.0}, Vector3{1.0, 2.0, 3.0}};
  auto pef = nv::frames::itrf_to_pef(epoch, itrf);
  ASSERT_TRUE(pef) << pef.error().message();
  auto table = nv::eop::load_finals_2000();
  ASSERT_TRUE(table);
  // A whole day matches the epoch above exactly, so both lookups ask for the same instant and the
  // comparisons below can be exact.
  auto eop = nv::eop::finals_2000_interpolate(**table, nv::eop::UtcDay{57750, 0}, false);
  ASSERT_TRUE(eop);
  const Matrix3 wt = nv::frames::pef_to_itrf_matrix(eop->polar_x, eop->polar_y).transpose();
  EXPECT_EQ(pef->position, Vector3(wt * itrf.position));
  // PEF and ITRF both turn with the Earth, so velocity takes the same matrix as position, without
  // a spin term.
  EXPECT_EQ(*pef->velocity, Vector3(wt * *itrf.velocity));
  auto back = nv::frames::pef_to_itrf(epoch, *pef);
  ASSERT_TRUE(back);
  EXPECT_LT((back->position - itrf.position).norm(), 1e-11);
}
