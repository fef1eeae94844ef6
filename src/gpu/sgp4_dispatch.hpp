// One dispatch of an SGP4 kernel (near-earth or non-resonant deep-space) over a group of
// satellites and a grid of epochs, optionally followed by the frame rotation pass. The caller
// lays out the element values; this side knows only plain arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gpu/submission.hpp"

namespace nv::gpu {

// Element fields the kernels read, per satellite: the deep-space kernel reads the near-earth
// fields and the deep-space ones after them.
inline constexpr std::size_t SGP4_NEAR_EARTH_FIELDS = 36;
inline constexpr std::size_t SGP4_DEEP_SPACE_FIELDS = 72;

// Per epoch the row-major TEME-to-target rotation and the angular velocity (12 values); an empty
// `values` means TEME, no rotation pass.
struct Sgp4FrameRotations {
  std::span<const double> values;
  bool needs_velocity_correction = false;
};

// Results of a dispatch: item k = epoch x n + satellite; states[6k + c] holds position x, y, z
// (km) and velocity x, y, z (km/s), statuses[k] the kernel's status.
struct Sgp4DeviceStates {
  std::vector<double> states;
  std::vector<std::int32_t> statuses;
};

// How many satellites of a group one dispatch over `n_epochs` epochs can hold within the
// device's buffer limits and 32-bit item indices; 0 when there is no usable device or not even
// one satellite fits. A larger group is dispatched in slices of at most this many.
std::size_t sgp4_satellites_per_dispatch(std::size_t n_epochs, bool deep_space);

// `constants` is field-major (field f of satellite s at f x n + s, kSgp4NearEarthFields or
// kSgp4DeepSpaceFields fields), `tsince` holds the minutes since each satellite's element epoch
// at item k. NotTaken when there is no usable device, a kernel did not build or the buffers
// exceed the device's limits.
DeviceResult<Sgp4DeviceStates> run_sgp4_group(std::span<const double> constants, std::span<const double> tsince,
                                              std::size_t n_sats, std::size_t n_epochs, bool deep_space,
                                              const Sgp4FrameRotations& rotations);

}  // namespace nv::gpu
