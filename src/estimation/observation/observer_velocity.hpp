// The observer's velocity where a measurement needs it and the observation gives its observer by
// position alone. A ground site (a position near the Earth's surface) moves with the Earth, so
// its velocity is the one a point at rest in the Earth-fixed frame has in the observation's frame
// (ω × r about the TEME pole, carried into the other inertial frames by their conversions; zero in
// the Earth-fixed frames). An observer elsewhere without a velocity is refused: guessing one would bend every
// light-time, aberration and range-rate term built on it.
#pragma once

#include <expected>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "estimation/observation/observation.hpp"

namespace nv {

// Heights above the WGS-84 ellipsoid [km] that a position-only observer may have to count as a
// ground site: from below the lowest shore to above the highest summit.
inline constexpr double GROUND_SITE_MIN_HEIGHT_KM = -1.0;
inline constexpr double GROUND_SITE_MAX_HEIGHT_KM = 10.0;

// `observer` unchanged when it carries a velocity; otherwise with the velocity of an Earth-fixed
// site at its position, in its own frame. Fails (invalid argument) when the position is no
// ground site's ("observer state has no velocity and ... is no ground site"), or with the frame
// conversion's error.
std::expected<CartesianState, Error> observer_with_velocity(const CartesianState& observer);

// The observation with its observer state completed as above (a copy; the caller's record is
// not changed). Errors name the observation's id.
std::expected<Observation, Error> with_observer_velocity(const Observation& observation);

// The observation in TEME (`Observation::to_teme`) with its observer completed as above.
std::expected<Observation, Error> teme_with_observer_velocity(const Observation& observation);

}  // namespace nv
