// The theory's own Sun and Moon and the lunar-solar rates of the mean elements.
//
// `lsdata` layout: [0, Moon unit vector (3), Moon distance (Earth radii), Sun unit vector (3),
// Sun distance (Earth radii), Sun distance squared (au²), Sun ecliptic longitude (rad),
// obliquity (rad, [0, 2π)), 0, 0], equator and equinox of date.
#pragma once

#include <array>

#include "propagation/xp/derivs.hpp"

namespace nv::xp {

inline constexpr double SUN_MASS_RATIO = 332946.038;
inline constexpr double MOON_MASS_RATIO = 0.012300034;
inline constexpr double ASTRONOMICAL_UNIT_KM = 149597870.0;

// Low-precision analytic series of the Sun (elliptic motion to e⁵) and the Moon (the main
// periodic terms of longitude, latitude and parallax); ds50 enters as the time argument directly.
LsData getlsdata(double ds50, double earth_radius_km);

// [Ks, Ks a/rs, Sun·P, Sun·Q, Sun·W, Moon·P, Moon·Q, Moon·W, Km, Km a/rm].
std::array<double, 10> getlsparams(const Kep& kep, const LsData& ls, double n);

// Orbit-averaged quadrupole (kq) and octupole (ko) rates of one body at direction (P, Q, W).
RateVector pert3(const Kep& kep, const std::array<double, 3>& pqw, double kq, double ko);

// Averaged Sun and Moon rates, for periods under 1100 minutes.
RateVector lsdotz(const Kep& kep, const LsData& ls, double n);

// Gauss's equations with the direct point-mass attraction at the current mean position, for
// periods of 1100 minutes and more.
RateVector lsrate(const Kep& kep, const LsData& ls, double n);

}  // namespace nv::xp

namespace nv::xp {

// First-order short-periodic displacements of one body, [Δn, Δe, Δi, e Δvarpi, sin i Δnode, ΔL],
// in harmonics of the eccentric anomaly; params = [Kq, Ko, P, Q, W, E].
RateVector perod3(const Kep& kep, const std::array<double, 6>& params, double n);

// The Sun's and the Moon's displacements summed, at eccentric anomaly `eccentric_anomaly`.
RateVector lsper(const Kep& kep, double n, const LsData& ls, double eccentric_anomaly);

}  // namespace nv::xp
