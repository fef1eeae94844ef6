// The classical chain against independent references (skyfield's GMST 1982 and TEME→ITRF,
// pyerfa's IAU 1976/1980 routines) stored in tests/data/frames_classic_reference.json.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <thread>

#include <nlohmann/json.hpp>

#include "frames/rotations.hpp"
#include "frames/teme.hpp"

using nv::frames::Matrix3;
using nv::frames::StatePair;
using nv::frames::Vector3;

namespace {

// Compares the classical frame rotations with stored reference values and with products of
// elementary rotations. Each reference case supplies a date, a state in TEME and ITRF, pole
// coordinates and matrices, read through the small JSON helpers. The tests follow the chain from
// sidereal angle to PEF to ITRF, then the path from J2000 to TEME through precession and nutation.
// Others check that batches agree with single conversions, that inverses return the input, and how
// a small per-thread memo replaces its entries.
nlohmann::json reference_cases() {
  std::ifstream in(std::string(NORVANE_TEST_DATA) + "/frames_classic_reference.json");
  return nlohmann::json::parse(in).at("cases");
}

Vector3 vec(const nlohmann::json& j) { return {j[0].get<double>(), j[1].get<double>(), j[2].get<double>()}; }

Matrix3 mat(const nlohmann::json& j) {
  Matrix3 m;
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) m(i, k) = j[i][k].get<double>();
  return m;
}

// The remainder lies within ±π, so angles on either side of the wrap compare as close: 2π − 1e-11
// against 0 gives −1e-11, not almost a full turn.
double angle_difference(double a, double b) {
  return std::remainder(a - b, 2.0 * std::numbers::pi);
}

}  // namespace

TEST(FramesClassic, Gmst1982MatchesSkyfield) {
  for (const auto& c : reference_cases()) {
    const double theta = nv::frames::gmst_1982(c["mjd"].get<double>());
    EXPECT_GE(theta, 0.0);
    EXPECT_LT(theta, 2.0 * std::numbers::pi);
    // The polynomial in seconds of about 1e9 leaves ~1e-7 s of rounding: 2e-11 rad.
    EXPECT_NEAR(angle_difference(theta, c["gmst"].get<double>()), 0.0, 3e-11) << c["mjd"];
  }
}

TEST(FramesClassic, Gmst1982BeforeOriginStaysInRange) {
  // These dates precede J2000 (51544.5), so the elapsed time is negative. A plain fmod would keep
  // the sign of a negative angle, which must be brought back into [0, 2π).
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
    // Polar motion is treated as a fixed rotation: the same matrix turns position and velocity,
    // and the Earth rate term has already entered in the step to PEF.
    const Matrix3 w = nv::frames::pef_to_itrf_matrix(c["xp"].get<double>(), c["yp"].get<double>());
    const Vector3 r = w * pef.position;
    const Vector3 v = w * *pef.velocity;
    const Vector3 r_ref = vec(c["r_itrf"]);
    // The GMST polynomial's rounding (2e-11 rad) and skyfield's Rx·Ry order of the two pole
    // rotations (a second-order term x_p·y_p): 0.2 mm at 8 000 km, 1 mm at GEO.
    EXPECT_LT((r - r_ref).norm(), 2.5e-11 * r_ref.norm()) << mjd;
    // skyfield's rate is GMST's own derivative, ours the fixed Earth rate: 1e-14 rad/s apart.
    EXPECT_LT((v - vec(c["v_itrf"])).norm(), 1e-10) << mjd;

    // The batch call does both steps at once and must agree with the two-step result to 1e-9 km,
    // which is a micrometre.
    const nv::frames::VectorBatch batch = nv::frames::teme_to_itrf_batch(
        std::vector<Vector3>{vec(c["r_teme"])}, std::vector<Vector3>{vec(c["v_teme"])}, mjd, c["xp"].get<double>(),
        c["yp"].get<double>());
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
  // Leaving out the velocity must not alter the position path, hence exact equality.
  EXPECT_EQ(position_only.position, pef.position);

  // At rest in PEF means moving with the Earth in TEME.
  const StatePair rest = nv::frames::pef_to_teme({pef.position, Vector3::Zero()}, mjd);
  // The velocity seen from TEME is then just the Earth rate crossed with the position.
  EXPECT_LT((*rest.velocity - nv::frames::earth_rate_cross(rest.position)).norm(), 1e-15);
}

TEST(FramesClassic, BatchesEqualSingleConversions) {
  std::vector<Vector3> positions{{7000, 10, -20}, {-300, 42000, 5}, {1, 2, 3}};
  // The third velocity is zero, which is still a velocity and must not be taken for a missing one.
  std::vector<Vector3> velocities{{0.1, 7.5, 1}, {-3, 0, 0.2}, {0, 0, 0}};
  const double mjd = 60000.125;
  const auto to_pef = nv::frames::teme_to_pef_batch(positions, velocities, mjd);
  const auto from_pef = nv::frames::pef_to_teme_batch(to_pef.positions, to_pef.velocities, mjd);
  // An empty velocity list means positions only, and the output list stays empty instead of being
  // filled with zeros.
  const auto to_itrf = nv::frames::teme_to_itrf_batch(positions, {}, mjd, 1e-6, 2e-6);
  const auto from_itrf = nv::frames::itrf_to_teme_batch(to_itrf.positions, {}, mjd, 1e-6, 2e-6);
  EXPECT_TRUE(to_itrf.velocities.empty());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const StatePair single = nv::frames::teme_to_pef({positions[i], velocities[i]}, mjd);
    // Batch and single conversion must agree bit for bit; just the round trips below are allowed
    // rounding.
    EXPECT_EQ(to_pef.positions[i], single.position);
    EXPECT_EQ(to_pef.velocities[i], *single.velocity);
    EXPECT_LT((from_pef.positions[i] - positions[i]).norm(), 1e-10);
    EXPECT_LT((from_pef.velocities[i] - velocities[i]).norm(), 1e-13);
    EXPECT_LT((from_itrf.positions[i] - positions[i]).norm(), 1e-10);
  }
}

TEST(FramesClassic, PoleMatrixIsTheClosedForm) {
  // Different sizes and opposite signs make a swap of the two coordinates or a lost sign visible.
  const double xp = 1.3e-6, yp = -2.1e-6;
  const Matrix3 expected = nv::frames::rotation_y(-xp) * nv::frames::rotation_x(-yp);
  EXPECT_LT((nv::frames::pef_to_itrf_matrix(xp, yp) - expected).cwiseAbs().maxCoeff(), 1e-16);
  const double theta = 1.234;
  // Read from right to left, the Earth's rotation acts first and polar motion second.
  EXPECT_LT((nv::frames::teme_to_itrf_matrix(theta, xp, yp) - expected * nv::frames::rotation_z(theta))
                .cwiseAbs()
                .maxCoeff(),
            1e-15);
}

TEST(FramesClassic, J2000ToTemeMatchesPyerfa) {
  for (const auto& c : reference_cases()) {
    const double mjd_tt = c["mjd"].get<double>();
    EXPECT_LT((nv::frames::precession_matrix_1976(mjd_tt) - mat(c["precession"])).cwiseAbs().maxCoeff(), 1e-15);
    const auto [dpsi, deps] = nv::frames::nutation_1980(mjd_tt);
    EXPECT_NEAR(dpsi, c["nutation"][0].get<double>(), 1e-16);
    EXPECT_NEAR(deps, c["nutation"][1].get<double>(), 1e-16);
    EXPECT_NEAR(nv::frames::mean_obliquity_1976(mjd_tt), c["obliquity"].get<double>(), 1e-16);
    // The obliquity correction comes before the longitude correction in the argument list, the
    // reverse of the order in which nutation_1980 returns its pair. Both are plain doubles, so the
    // compiler would not notice a swap.
    const Matrix3 m = nv::frames::j2000_to_teme_matrix(mjd_tt, c["ddeps"].get<double>(), c["ddpsi"].get<double>());
    EXPECT_LT((m - mat(c["j2000_to_teme"])).cwiseAbs().maxCoeff(), 1e-14) << mjd_tt;
    // A rotation times its transpose is the identity, which catches lost orthogonality even where
    // the reference comparison would still pass.
    EXPECT_LT((m * m.transpose() - Matrix3::Identity()).cwiseAbs().maxCoeff(), 1e-15);
  }
}

TEST(FramesClassic, J2000ToTemeCorrectionsEnterNutationOnly) {
  const double mjd_tt = 60310.5;
  const Matrix3 pure = nv::frames::j2000_to_teme_matrix(mjd_tt, 0.0, 0.0);
  const auto [dpsi, deps] = nv::frames::nutation_1980(mjd_tt);
  const double eps0 = nv::frames::mean_obliquity_1976(mjd_tt);
  // Nutation from right to left: tilt to the ecliptic by the mean obliquity, turn by −Δψ, and tilt
  // back by the obliquity with Δε added.
  const Matrix3 n = nv::frames::rotation_x(-(eps0 + deps)) * nv::frames::rotation_z(-dpsi) *
                    nv::frames::rotation_x(eps0);
  // The full product applies precession first, then nutation, then the turn by the equation of the
  // equinoxes.
  const Matrix3 expected = nv::frames::rotation_z(nv::frames::equation_of_equinoxes_1994(mjd_tt)) * n *
                           nv::frames::precession_matrix_1976(mjd_tt);
  EXPECT_LT((pure - expected).cwiseAbs().maxCoeff(), 1e-15);

  // A Δψ correction turns N about the ecliptic pole but leaves Eq (series Δψ only) alone.
  const double ddpsi = 1e-7;
  const Matrix3 corrected = nv::frames::j2000_to_teme_matrix(mjd_tt, 0.0, ddpsi);
  // The correction is added to Δψ inside the nutation matrix, while the equation of the equinoxes
  // below takes the date alone.
  const Matrix3 n_corr = nv::frames::rotation_x(-(eps0 + deps)) * nv::frames::rotation_z(-(dpsi + ddpsi)) *
                         nv::frames::rotation_x(eps0);
  const Matrix3 expected_corr = nv::frames::rotation_z(nv::frames::equation_of_equinoxes_1994(mjd_tt)) * n_corr *
                                nv::frames::precession_matrix_1976(mjd_tt);
  EXPECT_LT((corrected - expected_corr).cwiseAbs().maxCoeff(), 1e-15);
  // A correction of 1e-7 rad moves some matrix entries by nearly as much, so this bound fails if
  // the argument is ignored.
  EXPECT_GT((corrected - pure).cwiseAbs().maxCoeff(), 1e-8);
}

TEST(FramesClassic, J2000ToTemeMemoReplacesOldestFirst) {
  // A fresh thread gives a fresh memo.
  std::thread([] {
    using nv::frames::detail::j2000_to_teme_memo_slot;
    // Four dates for three slots: the first three fill slots 0, 1 and 2, and the fourth replaces
    // the oldest in slot 0. The slot numbers asserted below hold only if the memo starts empty and
    // the slot lookup itself stores nothing.
    const double k[4] = {60000.1, 60000.2, 60000.3, 60000.4};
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
    // Replacement goes by age of storing and not by last use, so a hit leaves the entry in its
    // slot.
    EXPECT_EQ(j2000_to_teme_memo_slot(k[2], 0.0, 0.0), 2);
    // Keys compare by bit pattern: −0.0 is another key than 0.0.
    EXPECT_EQ(j2000_to_teme_memo_slot(k[2], -0.0, 0.0), -1);
    // The matrix computed again after its eviction is now served from slot 1 and must be
    // identical.
    EXPECT_EQ(again, nv::frames::j2000_to_teme_matrix(k[0], 0.0, 0.0));
  }).join();
}
