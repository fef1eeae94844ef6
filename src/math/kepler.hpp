// Kepler's equation, solved here for every caller: the elliptic form M = E − e·sin E by Halley
// steps, and the universal form in the anomaly χ with the Stumpff functions c₂ and c₃, which
// serves elliptic, parabolic and hyperbolic orbits alike. Pure functions of doubles, at this
// level so that the element conversions, the two-body propagator, Lambert, the analytic
// propagators and initial orbit determination all reach the same code. SGP4's equinoctial form
// and PPT3's Aitken iteration are different equations or iterations fixed by their theories and
// stay with them.
#pragma once

#include <expected>
#include <utility>

#include "core/error.hpp"

namespace nv {

struct EccentricAnomaly {
  double eccentric_anomaly;  // rad
  double one_minus_e_cos_e;
};

// E of M = E − e·sin E by Halley steps from E = M (M is not reduced first): per step
// g = E − e·sin E − M, f′ = 1 − e·cos E, d = 2f′² − e·sin E·g, the step 2f′g/d, or Newton's g/f′
// where |d| ≤ 1e-30. It stops once a step is below 1e-14 or after the 20th step and keeps the
// last iterate without a check (no failure).
EccentricAnomaly solve_kepler_elliptic(double e, double mean_anomaly);

struct UniversalC {
  double c2;
  double c3;
};

// c₂(ψ) and c₃(ψ): the closed forms where |ψ| > series_bound (trigonometric for ψ > 0,
// hyperbolic for ψ < 0), the power series c₂ = Σ (−ψ)ᵏ/(2k+2)!, c₃ = Σ (−ψ)ᵏ/(2k+3)! otherwise.
// The closed forms cancel catastrophically near 0 (at ψ = 3e-12 c₃ is wrong in its first digit);
// the ten terms summed leave a remainder below 1e-20 for |ψ| ≤ 1, and for |ψ| ≤ 1e-12 they give
// the three-term series 1/2 − ψ/24 + ψ²/720, 1/6 − ψ/120 + ψ²/5040 to the last bit. Each caller
// passes the bound its algorithm is defined with.
UniversalC universal_c(double psi, double series_bound);

// 1 − ψ·c₃(ψ) = sin √ψ / √ψ (sinh √−ψ / √−ψ below −series_bound), 1 − ψ·c₃ of the series
// otherwise: the closed form keeps its digits near ψ = 4π², where 1 − ψ·c₃ nears 0.
double universal_one_minus_psi_c3(double psi, double series_bound);

// The bound of Lambert's solver and Gauss's method.
inline constexpr double UNIVERSAL_C_SERIES_BOUND = 1e-12;

// universal_c(z, UNIVERSAL_C_SERIES_BOUND) as (c₂, c₃).
std::pair<double, double> universal_c2_c3(double z);

// The universal Kepler function of an orbit with radius r₀ [km], σ₀/√μ = r₀·v₀/√μ [km^½] and
// α = 2/r₀ − v₀²/μ [1/km], at the anomaly χ [km^½] with c₂, c₃ of ψ = χ²α.
struct UniversalKepler {
  double r0;
  double sigma;
  double alpha;

  // F(χ) = r₀χ + (1 − r₀α)χ³c₃ + σχ²c₂, equal to √μ·Δt at the solution.
  double time(double chi, const UniversalC& c) const {
    return r0 * chi + (1.0 - r0 * alpha) * chi * chi * chi * c.c3 + sigma * chi * chi * c.c2;
  }
  // r(χ) = dF/dχ = r₀ + (1 − r₀α)χ²c₂ + σχ(1 − ψc₃), the radius at χ.
  double radius(double chi, const UniversalC& c) const {
    const double psi = chi * chi * alpha;
    return r0 + (1.0 - r0 * alpha) * chi * chi * c.c2 + sigma * chi * (1.0 - psi * c.c3);
  }
};

// The universal anomaly χ after dt [s] from radius r0 [km], sigma = r · v [km²/s] (not yet
// divided by √μ) and alpha = 2/r0 − v²/μ [1/km], with UNIVERSAL_C_SERIES_BOUND: seed α·√μ·dt where
// |α| > 1e-12, else √μ·dt/max(r0, 1); at most 50 Newton steps, converged once a step is below
// 1e-12 and |F − √μ·dt| < 1e-9 before it. Fails with "universal Kepler derivative vanished"
// (|r(χ)| < 1e-14) or "universal Kepler iteration failed to converge".
std::expected<double, Error> solve_universal_kepler(double dt, double r0, double sigma, double alpha, double sqrt_mu);

}  // namespace nv
