// The IAU 1976/1980 matrices that take J2000 to TEME. Matrices are passive and multiply column
// vectors from the left. Times are fractional MJD TT.
#pragma once

#include <utility>

#include <Eigen/Core>

#include "frames/cio.hpp"  // Matrix3, Vector3 and the elementary rotations rotation_x/y/z

namespace nv::frames {

// Arcseconds to radians: one unit in the last place below the correctly rounded π/648000, the
// one value every arcsecond conversion of the classical chain uses.
inline constexpr double ARCSECONDS_TO_RADIANS = 4.848136811095359e-6;

// IAU 1976 precession, J2000 to mean of date: Rz(−z)·Ry(θ)·Rz(−ζ).
Matrix3 precession_matrix_1976(double mjd_tt);
// IAU 1980 nutation series (Δψ, Δε), radians, without Earth-orientation corrections.
std::pair<double, double> nutation_1980(double mjd_tt);
// IAU 1976 mean obliquity ε0, radians.
double mean_obliquity_1976(double mjd_tt);
// Equation of the equinoxes of the 1994 convention: the series Δψ·cos ε0 plus the two
// terms in the lunar node.
double equation_of_equinoxes_1994(double mjd_tt);

// J2000 to TEME: Rz(Eq)·N·P with N = Rx(−(ε0+Δε))·Rz(−Δψ)·Rx(ε0), where Δψ and Δε are the
// series values plus the given corrections (radians) and Eq uses the series Δψ alone.
// Memoised per thread on the bit patterns of the three arguments (three slots, refilled
// cyclically, oldest first).
Matrix3 j2000_to_teme_matrix(double mjd_tt, double delta_epsilon_correction, double delta_psi_correction);

namespace detail {
// Slot (0 to 2) of this thread's memo that holds the key, or -1.
int j2000_to_teme_memo_slot(double mjd_tt, double delta_epsilon_correction, double delta_psi_correction);
}  // namespace detail

}  // namespace nv::frames
