// How far from the Earth a body can be and still move about it.
#pragma once

namespace nv::constants {

// The Earth's Hill radius [km]: beyond it the Sun, not the Earth, governs a body's motion, so a
// state there describes no orbit about the Earth.
inline constexpr double EARTH_HILL_RADIUS_KM = 1496558.5;

}  // namespace nv::constants
