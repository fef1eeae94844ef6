// The IAU 1976/1980 matrices that take J2000 to TEME. Matrices are passive and multiply column
// vectors from the left. Times are fractional MJD TT.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <Eigen/Core>

#include "core/constants.hpp"
#include "core/error.hpp"
#include "frames/cio.hpp"  // Matrix3, Vector3 and the elementary rotations rotation_x/y/z
#include "frames/state_pair.hpp"
#include "time/modified_julian_date.hpp"

namespace nv::frames {

// Arcseconds to radians: one unit in the last place below the correctly rounded π/648000, the
// one value every arcsecond conversion of the classical chain uses.
using constants::ARCSECONDS_TO_RADIANS;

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

// J2000 ↔ TEME of a position and optional velocity at an epoch (any time system), with the
// Finals 1980 Δψ, Δε corrections at the epoch's MJD UTC. Neither frame rotates with the
// Earth: no rate term. Failure texts, in the order of the checks: "UTC conversion failed: {}",
// "TT conversion failed: {}", "IERS Finals 1980 EOP lookup failed at MJD UTC {}: {}".
std::expected<StatePair, Error> j2000_to_teme(const ModifiedJulianDate& epoch, const StatePair& pair);
std::expected<StatePair, Error> teme_to_j2000(const ModifiedJulianDate& epoch, const StatePair& pair);
// The matrix those two apply (J2000 to TEME) at an epoch, with the same failures.
std::expected<Matrix3, Error> j2000_to_teme_matrix_at(const ModifiedJulianDate& epoch);

namespace detail {
// Slot (0 to 2) of this thread's memo that holds the key, or -1.
int j2000_to_teme_memo_slot(double mjd_tt, double delta_epsilon_correction, double delta_psi_correction);
}  // namespace detail

}  // namespace nv::frames
