// The CIO chain against values computed with pyerfa (independent build of the same routines)
// and its per-thread memos.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <thread>

#include "frames/cio.hpp"

namespace nvf = nv::frames;

namespace {

// Checks the celestial-to-terrestrial chain from its scalar parts up to the full rotation matrix.
// One table of stored values drives the pole coordinates, the locators and the Earth rotation
// angle; a second drives the assembled matrix for both nutation series. The other tests compare
// functions with each other, or with closed forms and stored constants. The memo test depends on
// the exact order of its calls, so it runs on a thread of its own, where earlier tests have left
// no entries.
struct AngleCase {
  double mjd_tt, mjd_ut1, x, y, s, era, sp;
};

// pyerfa 2.0.1: xy06, s06, era00, sp00 with the date split (2400000.5, MJD).
constexpr std::array<AngleCase, 4> ANGLE_CASES = {{
    {51544.5, 51544.499600000003, -2.6946379568574036e-05, -2.8004722822812816e-05, -1.0133965191775003e-08,
     4.8924410578468773, -0.0},
    {58849.25, 58849.249999599997, 0.0019112196603380245, -1.2467647959773372e-05, 7.5841646108743345e-10,
     3.3180774745245643, -4.5570926390962221e-11},
    {60310, 60309.999210000002, 0.0023215118353711404, 3.2847156503542899e-05, -4.2786866830325608e-08,
     1.7376489476193768, -5.4683863962487327e-11},
    {45000.75, 45000.749400000001, -0.0017697272952213864, -1.9711194687485695e-05, -2.9944966277434164e-08,
     0.70936493368222386, 4.082340252176447e-11},
}};

// The fields stand in the argument order of gcrs_to_itrs_matrix. The nine elements of m are stored
// row by row, and the comparison below relies on that layout.
struct MatrixCase {
  nvf::NutationChoice choice;
  double mjd_tt, mjd_ut1, xp, yp, dx, dy;
  std::array<double, 9> m;
};

// pyerfa c2tcio(c2ixys(X + dX, Y + dY, s06(X, Y)), era00, pom00(xp, yp, sp00)); X, Y from xy06
// (IAU 2000A) or from fw2xy of pfw06 with nut00b and the IAU 2006 adjustment (IAU 2000B).
const std::array<MatrixCase, 4> MATRIX_CASES = {{
    {nvf::NutationChoice::Iau2000A,
     60310.000699999997,
     60310,
     9.9999999999999995e-07,
     1.5999999999999999e-06,
     1.2e-10,
     -3.1000000000000002e-10,
     {-0.17098522949058156, 0.98527352427935655, 0.00036558198685122836, -0.98527086042423251, -0.17098561739609772,
      0.0022913407795340382, 0.002320106666907159, 3.1588150289245265e-05, 0.99999730804999809}},
    {nvf::NutationChoice::Iau2000A,
     58849.25,
     58849.249999599997,
     -2.2999999999999999e-07,
     2.0999999999999998e-06,
     4.0000000000000001e-10,
     2.0000000000000001e-10,
     {-0.9844651387416099, -0.17557009862979664, 0.0018791140429259348, 0.17556975051673029, -0.98446693202701674,
      -0.00034992685854684632, 0.0019113623298364639, -1.457520963974591e-05, 0.9999981732391352}},
    {nvf::NutationChoice::Iau2000B,
     60310.000699999997,
     60310,
     9.9999999999999995e-07,
     1.5999999999999999e-06,
     1.2e-10,
     -3.1000000000000002e-10,
     {-0.17098522949049239, 0.98527352427935744, 0.00036558202641162688, -0.98527086042404588, -0.17098561739609783,
      0.0022913408597022957, 0.0023201067526590824, 3.1588125018989305e-05, 0.99999730804979992}},
    {nvf::NutationChoice::Iau2000B,
     58849.25,
     58849.249999599997,
     -2.2999999999999999e-07,
     2.0999999999999998e-06,
     4.0000000000000001e-10,
     2.0000000000000001e-10,
     {-0.98446513873991293, -0.17557009862980044, 0.0018791149315542253, 0.17556975051948531, -0.98446693202703939,
      -0.00034992541237294607, 0.0019113629507567799, -1.4573629909938571e-05, 0.99999817323797136}},
}};

// Worst single element rather than a norm, so a bound on the result holds for every element. For
// two rotations a small angle apart it is of the order of that angle in radians.
double max_abs_diff(const nvf::Matrix3& a, const nvf::Matrix3& b) { return (a - b).cwiseAbs().maxCoeff(); }

}  // namespace

TEST(FramesCio, AnglesMatchPyerfa) {
  for (const AngleCase& c : ANGLE_CASES) {
    const auto [x, y] = nvf::cip_xy_06(c.mjd_tt);
    EXPECT_NEAR(x, c.x, 1e-15) << c.mjd_tt;
    EXPECT_NEAR(y, c.y, 1e-15) << c.mjd_tt;
    // The locator gets the x and y just computed, not the stored ones. It depends on them through
    // −xy/2, and both stay below 0.003 here, so an error of 1e-15 in either moves s by less than
    // 1e-17 and cannot hide behind the tolerance.
    EXPECT_NEAR(nvf::cio_locator_s06(c.mjd_tt, x, y), c.s, 1e-15) << c.mjd_tt;
    // The rotation angle takes the UT1 date while its neighbours take TT. Near 4.89 adjacent
    // doubles are 8.9e-16 apart, so 1e-15 allows a difference of one step.
    EXPECT_NEAR(nvf::earth_rotation_angle(c.mjd_ut1), c.era, 1e-15) << c.mjd_ut1;
    EXPECT_NEAR(nvf::tio_locator_sp00(c.mjd_tt), c.sp, 1e-15) << c.mjd_tt;
  }
}

TEST(FramesCio, EarthRotationAngleStaysInRange) {
  // Negative dates matter because a remainder keeps the sign of its dividend: without a correction
  // by a full turn, −0.25 could give a negative angle. The range is half open, so a full turn has
  // to come back as 0.
  for (double mjd : {-100000.3, -0.25, 0.0, 51544.5, 99999.99}) {
    const double era = nvf::earth_rotation_angle(mjd);
    EXPECT_GE(era, 0.0);
    EXPECT_LT(era, 2.0 * M_PI);
  }
}

TEST(FramesCio, GcrsToItrsMatrixMatchesPyerfa) {
  for (const MatrixCase& c : MATRIX_CASES) {
    const nvf::Matrix3 m = nvf::gcrs_to_itrs_matrix(c.choice, c.mjd_tt, c.mjd_ut1, c.xp, c.yp, c.dx, c.dy);
    nvf::Matrix3 expected;
    // Row-major unpacking: index 5 goes to row 1, column 2. Swapping the two subscripts would
    // build the transpose, which is the inverse rotation.
    for (int i = 0; i < 9; ++i) expected(i / 3, i % 3) = c.m[i];
    // The 2000A and 2000B rows for the same date differ by about 4e-11 in places, so a bound of
    // 1e-14 also catches the wrong series being used.
    EXPECT_LT(max_abs_diff(m, expected), 1e-14) << "choice " << static_cast<int>(c.choice) << " at " << c.mjd_tt;
  }
}

TEST(FramesCio, ReducedSeriesFollowsThePriorityAndDiffersFromFull) {
  EXPECT_EQ(nvf::nutation_choice(nv::PerformancePriority::Precision), nvf::NutationChoice::Iau2000A);
  EXPECT_EQ(nvf::nutation_choice(nv::PerformancePriority::Balanced), nvf::NutationChoice::Iau2000B);
  EXPECT_EQ(nvf::nutation_choice(nv::PerformancePriority::Speed), nvf::NutationChoice::Iau2000B);
  const double tt = 60310.0007, ut1 = 60310.0;
  const nvf::Matrix3 reduced = nvf::gcrs_to_itrs_matrix(nvf::NutationChoice::Iau2000B, tt, ut1, 1e-6, 2e-6, 0, 0);
  const nvf::Matrix3 full = nvf::gcrs_to_itrs_matrix(nvf::NutationChoice::Iau2000A, tt, ut1, 1e-6, 2e-6, 0, 0);
  // The lower bound shows that the choice really reaches the series; without it, two identical
  // matrices would pass.
  EXPECT_GT(max_abs_diff(reduced, full), 1e-11);  // IAU 2000B against 2000A: about 1 mas
  EXPECT_LT(max_abs_diff(reduced, full), 1e-8);
  // Transposing moves elements without arithmetic, so exact equality is fair. It also ties the
  // speed path to the reduced series.
  EXPECT_EQ(nvf::itrs_to_gcrs_matrix_speed(tt, ut1, 1e-6, 2e-6, 0, 0), reduced.transpose());
}

TEST(FramesCio, C2ixysAtThePoleIsRzOfMinusS) {
  const double s = 3.5e-8;
  // With x = y = 0 the pole has no direction, and the result must still be a plain turn by −s.
  // Doubles just below 1 are about 1e-16 apart, so 1e-18 demands identical diagonals and leaves
  // slack only in the elements of size 3.5e-8.
  EXPECT_LT(max_abs_diff(nvf::c2ixys(0.0, 0.0, s), nvf::rotation_z(-s)), 1e-18);
}

TEST(FramesCio, Fw2xyIsTheBottomRowOfFw2m) {
  const auto a = nvf::precession_angles_2006(60000.0);
  const nvf::Matrix3 m = nvf::fw2m(a.gamb, a.phib, a.psib, a.epsa);
  const auto [x, y] = nvf::fw2xy(a.gamb, a.phib, a.psib, a.epsa);
  // Exact equality: the shortcut must give the same bits as building the whole matrix and reading
  // its last row.
  EXPECT_EQ(x, m(2, 0));
  EXPECT_EQ(y, m(2, 1));
  EXPECT_EQ(a.epsa, nvf::mean_obliquity_2006(60000.0));
}

TEST(FramesCio, Nutation2000MatchesTheIau2006AdjustedSeries) {
  // The IAU 2000B series stays within 1 mas of the IAU 2006/2000A nutation.
  const auto [dpsi_a, deps_a] = nvf::nutation_2000(nvf::NutationChoice::Iau2000A, 60000.0);
  const auto [dpsi_b, deps_b] = nvf::nutation_2000(nvf::NutationChoice::Iau2000B, 60000.0);
  // One milliarcsecond is 4.85e-9 rad, hence 5e-9.
  EXPECT_NEAR(dpsi_a, dpsi_b, 5e-9);
  EXPECT_NEAR(deps_a, deps_b, 5e-9);
  // The reference is nut06a, so the full series has to come back with the IAU 2006 adjustment
  // already applied.
  EXPECT_NEAR(dpsi_a, -4.4963372912472335e-05, 1e-15);  // pyerfa nut06a(2400000.5, 60000)
  EXPECT_NEAR(deps_a, 3.7535442094954692e-05, 1e-15);
}

TEST(FramesCio, RateIsTheEarthSpinDerivative) {
  const double tt = 60310.0007, ut1 = 60310.0;
  const auto [q, dq] = nvf::gcrs_to_itrs_matrix_and_rate(tt, ut1, 1e-6, 2e-6, 1e-10, -3e-10);
  EXPECT_LT(
      max_abs_diff(q, nvf::gcrs_to_itrs_matrix(nvf::NutationChoice::Iau2000A, tt, ut1, 1e-6, 2e-6, 1e-10, -3e-10)),
      1e-15);
  // dQ·Qᵀ is the skew matrix of −ω with ω the rate of ERA (about 7.292115e-5 rad/s).
  const nvf::Matrix3 w = dq * q.transpose();
  // For a turn Rz(θ) the product has +θ' at (0, 1) and −θ' at (1, 0), so these two lines fix the
  // sense of rotation as well as its speed.
  EXPECT_NEAR(w(0, 1), 7.292115e-5, 1e-10);
  EXPECT_NEAR(w(1, 0), -7.292115e-5, 1e-10);
  EXPECT_NEAR(w(2, 2), 0.0, 1e-15);
}

TEST(FramesCio, MemoKeysIncludeThePoleButRc2iDoesNot) {
  std::thread([] {  // a fresh thread starts with empty memos
    using nvf::detail::gcrs_to_itrs_memo_slot;
    using nvf::detail::rc2i_memo_slot;
    constexpr auto A = nvf::NutationChoice::Iau2000A;
    constexpr auto B = nvf::NutationChoice::Iau2000B;
    const double tt = 59000.1, ut1 = 59000.0999;
    nvf::gcrs_to_itrs_matrix(A, tt, ut1, 1e-6, 2e-6, 0, 0);
    EXPECT_EQ(rc2i_memo_slot(tt, 0, 0, A), 0);
    EXPECT_EQ(gcrs_to_itrs_memo_slot(A, tt, ut1, 1e-6, 2e-6, 0, 0), 0);
    // Another x_p misses the GCRS-to-ITRS memo but hits RC2I: no second RC2I slot is used.
    nvf::gcrs_to_itrs_matrix(A, tt, ut1, 3e-6, 2e-6, 0, 0);
    EXPECT_EQ(gcrs_to_itrs_memo_slot(A, tt, ut1, 3e-6, 2e-6, 0, 0), 1);
    EXPECT_EQ(rc2i_memo_slot(tt, 0, 0, A), 0);
    EXPECT_EQ(rc2i_memo_slot(tt, 0, 0, B), -1);
    // The series is part of the key; -0.0 is another key than 0.0.
    nvf::celestial_to_intermediate_matrix(tt, 0, 0, B);
    nvf::celestial_to_intermediate_matrix(tt, 1e-10, 0, A);
    // The three slots are now full: the plain 2000A key in 0, the 2000B key in 1 and the shifted
    // dX in 2. The next new key must evict one.
    EXPECT_EQ(rc2i_memo_slot(tt, 0, 0, B), 1);
    EXPECT_EQ(rc2i_memo_slot(tt, 1e-10, 0, A), 2);
    nvf::celestial_to_intermediate_matrix(tt, -0.0, 0, A);  // fourth key replaces slot 0
    EXPECT_EQ(rc2i_memo_slot(tt, -0.0, 0, A), 0);
    EXPECT_EQ(rc2i_memo_slot(tt, 0, 0, A), -1);
    // A hit does not reorder: K1 again recomputes into slot 1, evicting the IAU 2000B key.
    nvf::celestial_to_intermediate_matrix(tt, 0, 0, A);
    EXPECT_EQ(rc2i_memo_slot(tt, 0, 0, A), 1);
    EXPECT_EQ(rc2i_memo_slot(tt, 0, 0, B), -1);
    EXPECT_EQ(rc2i_memo_slot(tt, 1e-10, 0, A), 2);
  })
      .join();
}

TEST(FramesCio, FrameBiasIsOrthonormal) {
  // Orthonormality is what allows the transpose to serve as the inverse.
  const nvf::Matrix3& b = nvf::frame_bias();
  EXPECT_LT(max_abs_diff(b * b.transpose(), nvf::Matrix3::Identity()), 1e-15);
}
