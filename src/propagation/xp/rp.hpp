// Solar radiation pressure in the extended theory: a constant push away from the Sun, switched
// off inside a cylindrical Earth shadow. `rpdotz` gives its orbit-averaged mean-element rates and
// `radper` its short-periodic displacements.
#pragma once

#include <array>

#include "propagation/xp/derivs.hpp"

namespace nv::xp {

// [S·P, S·Q, -(S·W) sin w, -(S·W) cos w] for the ecliptic Sun of `ls` and the orbit of `kep`.
std::array<double, 4> getrpterms(const Kep& kep, const LsData& ls, double cos_i, double sin_i);

// True anomalies where the mean orbit enters and leaves the cylindrical shadow of a Sun at
// (S·P, S·Q); both 0 when it is sunlit throughout.
struct ShadowCrossing {
  double entry = 0;
  double exit = 0;
};
ShadowCrossing shadow_crossing(double e, double p, double sun_p, double sun_q);

// [L', n', chi', psi', af', ag', e'] averaged over the sunlit arc.
Rates7 rpdotz(const Kep& kep, const LsData& ls, double rp_coeff);

// [ΔL, Δn, Δchi, Δpsi, Δaf, Δag] at eccentric anomaly E.
std::array<double, 6> radper(const Kep& kep, const LsData& ls, double n, double rp_coeff, double eccentric_anomaly);

}  // namespace nv::xp
