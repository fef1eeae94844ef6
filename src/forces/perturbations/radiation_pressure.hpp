// Solar radiation pressure on a cannonball satellite, optionally dimmed by the Earth's shadow
// under a conical model: the lit fraction is the part of the solar disc the Earth's disc
// leaves uncovered, as seen from the satellite.
#pragma once

#include <Eigen/Core>

namespace nv::bodies {

inline constexpr double SOLAR_PRESSURE_AT_1_AU = 4.5e-6;  // N/m^2

// Fraction of the solar disc visible from a satellite at r with the Sun at s (geocentric, one
// frame, km), in [0, 1]: 1 when the discs do not touch, 0 in umbra, and 0 for a satellite at or
// inside the Sun or the Earth (radius 6378.136 km); the penumbra fraction is 1 minus the
// overlap area of the two discs over the solar disc's area.
double sunlit_fraction(const Eigen::Vector3d& r, const Eigen::Vector3d& s);

// Acceleration [km/s^2] pointing away from the Sun, in the frame of r and s: the pressure
// 4.5e-6 N/m^2 scaled by (1 AU / distance)^2, times cr and the area-to-mass ratio [m^2/kg].
// Zero for a satellite at the Sun's position. With `use_shadow` (and a Sun position not at the
// origin) it is scaled by the sunlit fraction, and zero where that fraction is 0; without it
// the satellite is always lit, even inside the Earth.
Eigen::Vector3d srp_acceleration(const Eigen::Vector3d& r, const Eigen::Vector3d& s, bool use_shadow, double cr,
                                 double area_to_mass);

}  // namespace nv::bodies
