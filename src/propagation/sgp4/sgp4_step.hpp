// The SGP4/SDP4 propagation step of the 2006 reference formulation, in AFSPC operation mode.
#pragma once

#include <array>
#include <cmath>
#include <expected>

#include "core/constants.hpp"
#include "propagation/propagation_error.hpp"
#include "propagation/sgp4/satrec.hpp"

namespace nv::sgp4 {

// TEME position x, y, z (km) then velocity x, y, z (km/s).
using StateKmKms = std::array<double, 6>;

struct KeplerSolution {
  double eccentric_anomaly;  // E (rad)
  double sin_e;
  double cos_e;
};

// Mean elements after the lunar-solar long-period periodics.
struct PerturbedElements {
  double ep, inclp, nodep, argpp, mp;
  // sin and cos of inclp, which the periodics need anyway (flag 'n' only).
  double sinip = 0, cosip = 0;
};

// Advances `rec` to `t` minutes from its epoch. Writes t, error, the mean elements, the
// deep-space short-period coefficients and the resonance point; allocates only on failure.
std::expected<StateKmKms, PropagationError> sgp4_propagate_minutes(satrec& rec, double t);

// Lunar-solar long-period periodics at rec.t. With flag 'y' (initialisation) the elements come
// back unchanged.
PerturbedElements sgp4_dpper(const satrec& rec, char flag, double inclo, double em, double inclm, double nodem,
                             double argpm, double mm);

// E - axnl sin E + aynl cos E = u by Newton steps clamped to 0.95 rad, converged below 1e-12.
KeplerSolution sgp4_solve_kepler(double u, double axnl, double aynl);

// floor(q), without a library call for the magnitudes angles have: the truncation is exact
// there and one correction makes it floored.
inline double floor_fast(double q) {
  if (!(std::fabs(q) < 4.0e15)) return std::floor(q);
  double f = static_cast<double>(static_cast<long long>(q));
  return f > q ? f - 1.0 : f;
}

// x reduced into [0, 2 pi) by a floored division, so negative angles come out positive.
inline double wrap_two_pi(double x) { return x - floor_fast(x * constants::INV_TWO_PI) * constants::TWO_PI; }

}  // namespace nv::sgp4
