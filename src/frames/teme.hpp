// The classical frame chain TEME → PEF → ITRF.
//
// PEF is TEME turned about z by the IAU 1982 Greenwich mean sidereal angle θ; ITRF is PEF
// corrected for polar motion by W = Ry(−x_p)·Rx(−y_p) (no TIO locator). The velocity picks up
// the Earth-rate term −ω×r at the TEME/PEF boundary only; polar motion is a pure rotation.
//
// Which table serves which leg is fixed: TEME ↔ ITRF takes the pole and UT1−UTC of the Finals
// 1980 table at an MJD UTC; ITRF ↔ PEF takes the Finals 2000A pole; TEME ↔ PEF takes an MJD UT1
// from the caller. The two TEME → ITRF paths therefore differ slightly.
#pragma once

#include <span>
#include <vector>

#include "frames/rotations.hpp"
#include "frames/state_pair.hpp"

namespace nv::frames {

// θ in [0, 2π) of the IAU 1982 polynomial in Julian centuries of UT1.
double gmst_1982(double mjd_ut1);
// W = Ry(−x_p)·Rx(−y_p); ITRF to PEF is Wᵀ.
Matrix3 pef_to_itrf_matrix(double x_p, double y_p);
// W·Rz(θ) in closed form: TEME to ITRF without the rate term.
Matrix3 teme_to_itrf_matrix(double theta, double x_p, double y_p);

// r' = Rz(θ)·r, v' = Rz(θ)·(v − ω×r). Cannot fail.
StatePair teme_to_pef(const StatePair& pair, double mjd_ut1);
// r = Rz(−θ)·r', v = Rz(−θ)·v' + ω×r. Cannot fail.
StatePair pef_to_teme(const StatePair& pair, double mjd_ut1);

// Batches of one epoch: θ (and the fused matrix) once, then every vector as the single
// conversions do. `velocities` is empty or as long as `positions`; the result holds
// velocities exactly when they were given.
struct VectorBatch {
  std::vector<Vector3> positions;
  std::vector<Vector3> velocities;
};
VectorBatch teme_to_pef_batch(std::span<const Vector3> positions, std::span<const Vector3> velocities,
                              double mjd_ut1);
VectorBatch pef_to_teme_batch(std::span<const Vector3> positions, std::span<const Vector3> velocities,
                              double mjd_ut1);
VectorBatch teme_to_itrf_batch(std::span<const Vector3> positions,
                               std::span<const Vector3> velocities, double mjd_ut1, double x_p, double y_p);
VectorBatch itrf_to_teme_batch(std::span<const Vector3> positions,
                               std::span<const Vector3> velocities, double mjd_ut1, double x_p, double y_p);

}  // namespace nv::frames
