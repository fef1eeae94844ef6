// The WGS-72 constants that the classic theory was fitted with; element sets are mean elements
// of this model, so propagating them with any other set would bias every state.
#pragma once

namespace nv::sgp4::wgs72 {

inline constexpr double RADIUSEARTHKM = 6378.135;
// sqrt(mu / R^3) in Earth radii^1.5 per minute, with mu = constants::WGS72_MU.
inline constexpr double XKE = 0.07436691613317342;
inline constexpr double TUMIN = 13.446839696959309;  // minutes per time unit, 1 / xke
inline constexpr double J2 = 0.001082616;
inline constexpr double J3 = -2.53881e-06;
inline constexpr double J4 = -1.65597e-06;
// J3 / J2 of the two values above (-0.002345069720011528); the long-period terms scale with it.
inline constexpr double J3OJ2 = J3 / J2;

}  // namespace nv::sgp4::wgs72
