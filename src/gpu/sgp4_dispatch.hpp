// One dispatch of the SGP4 near-earth kernel over a group of satellites and a grid of epochs.
// The caller lays out the element values; this side knows only plain arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gpu/submission.hpp"

namespace nv::gpu {

// Element fields the near-earth kernel reads, per satellite.
inline constexpr std::size_t kSgp4NearEarthFields = 36;

// Results of a dispatch: item k = epoch x n + satellite; states[6k + c] holds position x, y, z
// (km) and velocity x, y, z (km/s), statuses[k] the kernel's status.
struct Sgp4DeviceStates {
  std::vector<double> states;
  std::vector<std::int32_t> statuses;
};

// `constants` is field-major (field f of satellite s at f x n + s, kSgp4NearEarthFields fields),
// `tsince` holds the minutes since each satellite's element epoch at item k. NotTaken when there
// is no usable device, the kernel did not build or the buffers exceed the device's limits.
DeviceResult<Sgp4DeviceStates> run_sgp4_near_earth(std::span<const double> constants, std::span<const double> tsince,
                                                   std::size_t n_sats, std::size_t n_epochs);

}  // namespace nv::gpu
