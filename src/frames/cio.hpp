// The CIO-based celestial-to-terrestrial chain (IAU 2006/2000):
//   [ITRS] = RPOM · R3(ERA) · RC2I · [GCRS]
// with RC2I built from the CIP coordinates X, Y and the CIO locator s, the Earth rotation angle
// ERA, and the polar-motion matrix RPOM with the TIO locator s'.
//
// Times are fractional Modified Julian Dates already converted to the named scale (TT or UT1).
// Matrices are passive rotations applied to column vectors from the left. The series
// themselves come from ERFA; this file composes them and memoises the expensive products per
// thread, because callers convert many states of one epoch one at a time.
#pragma once

#include <cstdint>
#include <utility>

#include <Eigen/Core>

#include "enums/core_options.hpp"

namespace nv::frames {

using Matrix3 = Eigen::Matrix3d;
using Vector3 = Eigen::Vector3d;

// How the nutation, and with it the CIP X, Y, is obtained: the full IAU 2000A series (X, Y from
// the IAU 2006/2000A series), or the IAU 2000B series, which is within about 1 mas of it at a
// small fraction of the cost (X, Y from IAU 2006 precession and the Fukushima-Williams angles).
enum class NutationChoice : std::uint8_t { Iau2000A, Iau2000B };

// Precision takes the full series; Balanced and Speed the IAU 2000B one.
constexpr NutationChoice nutation_choice(PerformancePriority priority) {
  return priority == PerformancePriority::Precision ? NutationChoice::Iau2000A : NutationChoice::Iau2000B;
}

// The constant GCRS-to-J2000 frame-bias matrix B (r_J2000 = B·r_GCRS; J2000 to GCRS is Bᵀ).
const Matrix3& frame_bias();

// ERA in [0, 2π).
double earth_rotation_angle(double mjd_ut1);
// TIO locator s' (radians).
double tio_locator_sp00(double mjd_tt);
// RPOM · R3(ERA), s' from the TT date and ERA from the UT1 date.
Matrix3 terrestrial_rotation_matrix(double mjd_tt, double mjd_ut1, double x_p, double y_p);
// RPOM = Rx(−y_p)·Ry(−x_p)·Rz(s').
Matrix3 polar_motion_matrix(double x_p, double y_p, double s_prime);

// CIP X, Y (radians) from the IAU 2006/2000A series.
std::pair<double, double> cip_xy_06(double mjd_tt);
// CIO locator s (radians) given the CIP X, Y.
double cio_locator_s06(double mjd_tt, double x, double y);
// Celestial-to-intermediate matrix from X, Y and s.
Matrix3 c2ixys(double x, double y, double s);
// Rx(−ε)·Rz(−ψ)·Rx(φ̄)·Rz(γ̄) from Fukushima-Williams angles.
Matrix3 fw2m(double gamb, double phib, double psi, double eps);
// The CIP X, Y of fw2m: its elements [2][0] and [2][1].
std::pair<double, double> fw2xy(double gamb, double phib, double psi, double eps);

struct PrecessionAngles2006 {
  double gamb;
  double phib;
  double psib;
  double epsa;
};
PrecessionAngles2006 precession_angles_2006(double mjd_tt);
double mean_obliquity_2006(double mjd_tt);
// (Δψ, Δε) in radians of the chosen series, with the IAU 2006 adjustment of the nutation
// amplitudes.
std::pair<double, double> nutation_2000(NutationChoice choice, double mjd_tt);

// RC2I with the celestial pole offsets dX, dY added to the series X, Y (memoised per thread).
Matrix3 celestial_to_intermediate_matrix(double mjd_tt, double dx, double dy, NutationChoice choice);
// RC2T = RPOM·R3(ERA)·RC2I (memoised per thread).
Matrix3 gcrs_to_itrs_matrix(NutationChoice choice, double mjd_tt, double mjd_ut1, double x_p, double y_p, double dx,
                            double dy);

// RC2T with the full series and its time derivative per second. Over the two-second central
// difference ERA and s' move while the pole and RC2I stay fixed.
struct MatrixAndRate {
  Matrix3 matrix;
  Matrix3 rate;
};
MatrixAndRate gcrs_to_itrs_matrix_and_rate(double mjd_tt, double mjd_ut1, double x_p, double y_p, double dx, double dy);
// Transpose of gcrs_to_itrs_matrix with the IAU 2000B nutation.
Matrix3 itrs_to_gcrs_matrix_speed(double mjd_tt, double mjd_ut1, double x_p, double y_p, double dx, double dy);

// Elementary passive rotations.
Matrix3 rotation_x(double angle);
Matrix3 rotation_y(double angle);
Matrix3 rotation_z(double angle);

}  // namespace nv::frames

namespace nv::frames::detail {
// Slot (0..2) of the calling thread's memo that holds the given key, or -1 when absent.
int rc2i_memo_slot(double mjd_tt, double dx, double dy, NutationChoice choice);
int gcrs_to_itrs_memo_slot(NutationChoice choice, double mjd_tt, double mjd_ut1, double x_p, double y_p, double dx,
                           double dy);
}  // namespace nv::frames::detail
