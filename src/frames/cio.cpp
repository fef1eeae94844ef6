/*
 * Composes ERFA's precession, nutation, Earth rotation and polar motion routines into the
 * GCRS-to-ITRS rotation. A TT date gives the pole coordinates through series_xy, these give the
 * CIO locator and the celestial matrix, and the terrestrial rotation then multiplies that matrix
 * from the left. The celestial matrix and the full product have separate per-thread memos, so a
 * new UT1 or polar motion value can still reuse the celestial part. The matrix-and-rate variant
 * memoises only the celestial part.
 */
#include "frames/cio.hpp"

#include <cmath>

#include <erfa.h>

#include "frames/detail/erfa_args.hpp"
#include "frames/detail/matrix_memo.hpp"

namespace nv::frames {
namespace {

using detail::from_erfa;
using detail::MJD_ZERO_JD;

constexpr double MJD_J2000 = 51544.5;
constexpr double DAYS_PER_JULIAN_CENTURY = 36525.0;
// 1/86400 of a day, the half-width of the central difference used for the matrix rate.
constexpr double ONE_SECOND_DAYS = 1.1574074074074073e-5;

// Julian centuries since J2000.0: MJD 55197 gives 3652.5 / 36525 = 0.1.
double centuries_tt(double mjd_tt) { return (mjd_tt - MJD_J2000) / DAYS_PER_JULIAN_CENTURY; }

// X, Y from the chosen series, without the celestial pole offsets.
std::pair<double, double> series_xy(double mjd_tt, NutationChoice choice) {
  if (choice == NutationChoice::Iau2000A) return cip_xy_06(mjd_tt);
  const PrecessionAngles2006 angles = precession_angles_2006(mjd_tt);
  const auto [dpsi, deps] = nutation_2000(choice, mjd_tt);
  // Nutation enters by adding its longitude part to psib and its obliquity part to epsa before the
  // pole is extracted.
  return fw2xy(angles.gamb, angles.phib, angles.psib + dpsi, angles.epsa + deps);
}

detail::MatrixMemo<4>& rc2i_memo() {
  // Being local to this accessor, the memo is one instance per thread, seen alike by the matrix
  // function and the slot query.
  thread_local detail::MatrixMemo<4> memo;
  return memo;
}

detail::MatrixMemo<7>& gcrs_to_itrs_memo() {
  thread_local detail::MatrixMemo<7> memo;
  return memo;
}

}  // namespace

const Matrix3& frame_bias() {
  // Built on the first call and kept for the life of the program, so callers may hold the
  // reference.
  static const Matrix3 bias = [] {
    Matrix3 b;
    b << 0.9999999999999942, -7.078279744199197e-8, 8.056217146976131e-8,  //
        7.078279477857336e-8, 0.9999999999999969, 3.306041454222136e-8,    //
        -8.056217380986969e-8, -3.306040883980551e-8, 0.9999999999999962;
    return b;
  }();
  return bias;
}

Matrix3 rotation_x(double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  Matrix3 m;
  m << 1.0, 0.0, 0.0, 0.0, c, s, 0.0, -s, c;
  return m;
}

Matrix3 rotation_y(double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  Matrix3 m;
  m << c, 0.0, -s, 0.0, 1.0, 0.0, s, 0.0, c;
  return m;
}

// Passive: the axes turn, not the vector, so rotation_z(π/2) takes (1, 0, 0) to (0, -1, 0).
Matrix3 rotation_z(double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  Matrix3 m;
  m << c, s, 0.0, -s, c, 0.0, 0.0, 0.0, 1.0;
  return m;
}

double earth_rotation_angle(double mjd_ut1) { return eraEra00(MJD_ZERO_JD, mjd_ut1); }

double tio_locator_sp00(double mjd_tt) { return eraSp00(MJD_ZERO_JD, mjd_tt); }

Matrix3 polar_motion_matrix(double x_p, double y_p, double s_prime) {
  // ERFA fills a row-major C array, while Matrix3 stores by columns, so the result is copied
  // element by element.
  double r[3][3];
  eraPom00(x_p, y_p, s_prime, r);
  return from_erfa(r);
}

Matrix3 terrestrial_rotation_matrix(double mjd_tt, double mjd_ut1, double x_p, double y_p) {
  // The rightmost factor acts first: the Earth rotation is applied, then polar motion.
  return polar_motion_matrix(x_p, y_p, tio_locator_sp00(mjd_tt)) * rotation_z(earth_rotation_angle(mjd_ut1));
}

std::pair<double, double> cip_xy_06(double mjd_tt) {
  double x = 0.0, y = 0.0;
  eraXy06(MJD_ZERO_JD, mjd_tt, &x, &y);
  return {x, y};
}

double cio_locator_s06(double mjd_tt, double x, double y) { return eraS06(MJD_ZERO_JD, mjd_tt, x, y); }

Matrix3 c2ixys(double x, double y, double s) {
  double r[3][3];
  eraC2ixys(x, y, s, r);
  return from_erfa(r);
}

Matrix3 fw2m(double gamb, double phib, double psi, double eps) {
  double r[3][3];
  eraFw2m(gamb, phib, psi, eps, r);
  return from_erfa(r);
}

std::pair<double, double> fw2xy(double gamb, double phib, double psi, double eps) {
  double x = 0.0, y = 0.0;
  eraFw2xy(gamb, phib, psi, eps, &x, &y);
  return {x, y};
}

PrecessionAngles2006 precession_angles_2006(double mjd_tt) {
  PrecessionAngles2006 a{};
  eraPfw06(MJD_ZERO_JD, mjd_tt, &a.gamb, &a.phib, &a.psib, &a.epsa);
  return a;
}

double mean_obliquity_2006(double mjd_tt) { return eraObl06(MJD_ZERO_JD, mjd_tt); }

std::pair<double, double> nutation_2000(NutationChoice choice, double mjd_tt) {
  double dpsi = 0.0, deps = 0.0;
  if (choice == NutationChoice::Iau2000A) {
    eraNut00a(MJD_ZERO_JD, mjd_tt, &dpsi, &deps);
  } else {
    eraNut00b(MJD_ZERO_JD, mjd_tt, &dpsi, &deps);
  }
  // The IAU 2006 adjustment: the nutation amplitudes follow the IAU 2006 precession's
  // J2 rate and obliquity (the same factors as the IAU 2006/2000A nutation).
  const double j2_rate = -2.7774e-6 * centuries_tt(mjd_tt);
  // Both scale factors stay very near 1. At 0.1 centuries j2_rate is -2.7774e-7, so dpsi is scaled
  // by 1 + 1.9196e-7 and deps by 1 - 2.7774e-7.
  return {dpsi + dpsi * (0.4697e-6 + j2_rate), deps + deps * j2_rate};
}

Matrix3 celestial_to_intermediate_matrix(double mjd_tt, double dx, double dy, NutationChoice choice) {
  // The key must hold every input the lambda uses; one left out would let a hit return the matrix
  // of another case. The choice is cast to double to fit the key, which is exact for these small
  // values.
  return rc2i_memo().get({mjd_tt, dx, dy, static_cast<double>(choice)}, [&] {
    const auto [x, y] = series_xy(mjd_tt, choice);
    // s is taken from the series X, Y; the offsets dX, dY enter only the matrix.
    const double s = cio_locator_s06(mjd_tt, x, y);
    return c2ixys(x + dx, y + dy, s);
  });
}

Matrix3 gcrs_to_itrs_matrix(NutationChoice choice, double mjd_tt, double mjd_ut1, double x_p, double y_p, double dx,
                            double dy) {
  return gcrs_to_itrs_memo().get({mjd_tt, mjd_ut1, x_p, y_p, dx, dy, static_cast<double>(choice)}, [&] {
    // The explicit Matrix3 evaluates the product here. Returning Eigen's lazy product expression
    // would leave it referring to temporaries that die with the lambda.
    return Matrix3(terrestrial_rotation_matrix(mjd_tt, mjd_ut1, x_p, y_p) *
                   celestial_to_intermediate_matrix(mjd_tt, dx, dy, choice));
  });
}

MatrixAndRate gcrs_to_itrs_matrix_and_rate(double mjd_tt, double mjd_ut1, double x_p, double y_p, double dx,
                                           double dy) {
  const Matrix3 rc2i = celestial_to_intermediate_matrix(mjd_tt, dx, dy, NutationChoice::Iau2000A);
  const Matrix3 a0 = terrestrial_rotation_matrix(mjd_tt, mjd_ut1, x_p, y_p);
  // TT and UT1 are stepped together, so s' and ERA belong to the same shifted instant.
  const Matrix3 a_plus = terrestrial_rotation_matrix(mjd_tt + ONE_SECOND_DAYS, mjd_ut1 + ONE_SECOND_DAYS, x_p, y_p);
  const Matrix3 a_minus = terrestrial_rotation_matrix(mjd_tt - ONE_SECOND_DAYS, mjd_ut1 - ONE_SECOND_DAYS, x_p, y_p);
  // The two samples are two seconds apart, so 0.5 gives the change per second. RC2I is held fixed
  // and factors out of the difference.
  return {a0 * rc2i, ((a_plus - a_minus) * 0.5) * rc2i};
}

Matrix3 itrs_to_gcrs_matrix_speed(double mjd_tt, double mjd_ut1, double x_p, double y_p, double dx, double dy) {
  return gcrs_to_itrs_matrix(NutationChoice::Iau2000B, mjd_tt, mjd_ut1, x_p, y_p, dx, dy).transpose();
}

namespace detail {
int rc2i_memo_slot(double mjd_tt, double dx, double dy, NutationChoice choice) {
  // Looks up without computing or storing. The key order must match the one in
  // celestial_to_intermediate_matrix, or present entries would seem absent.
  return rc2i_memo().slot_of({mjd_tt, dx, dy, static_cast<double>(choice)});
}
int gcrs_to_itrs_memo_slot(NutationChoice choice, double mjd_tt, double mjd_ut1, double x_p, double y_p, double dx,
                           double dy) {
  return gcrs_to_itrs_memo().slot_of({mjd_tt, mjd_ut1, x_p, y_p, dx, dy, static_cast<double>(choice)});
}
}  // namespace detail

}  // namespace nv::frames
