// A ground site as an ephemeris of TEME states, so that access and coverage computations can
// compare it with satellite ephemerides at their one-minute sample epochs.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <Eigen/Core>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/ephemeris.hpp"

namespace nv {

inline constexpr const char* EARTH_FIXED_OBSERVER_ID = "earth_fixed_observer";
inline constexpr std::int64_t EARTH_FIXED_OBSERVER_STEP_SECONDS = 60;
// At most this many samples (about 694 days at one a minute, some 120 MB of states); a longer
// interval is refused before anything is allocated.
inline constexpr std::int64_t EARTH_FIXED_OBSERVER_MAX_SAMPLES = 1'000'000;

// The polar-motion matrix W and the Earth-rotation matrix R of one epoch: r_ITRF = W·R·r_TEME.
struct EarthFixedRotation {
  Eigen::Matrix3d polar_motion;
  Eigen::Matrix3d earth_rotation;
};

// The observer's position, taken as Earth-fixed at the observer's epoch, in TEME every 60 s
// from start, with end always the last sample. Each state carries the site's Earth-rotation
// velocity, so lookups between samples are cubic Hermite. Errors: "start
// epoch must be <= end epoch", the span bound above, and the frame conversions' texts.
std::expected<Ephemeris, Error> earth_fixed_observer_ephemeris(const CartesianState& observer,
                                                               const ModifiedJulianDate& start,
                                                               const ModifiedJulianDate& end);

struct SharedAccessGrid;

// The same at the epochs of a shared access grid, with the rotations it has already computed
// (two matrix-vector products per epoch): epochs and rotations are paired in order, the
// shorter list deciding the number of samples.
std::expected<Ephemeris, Error> earth_fixed_observer_states_at(const CartesianState& observer,
                                                               const SharedAccessGrid& grid);

}  // namespace nv
