// Seeded execution errors of one burn: a relative magnitude error, a pointing error on two axes
// normal to the burn direction and an epoch error. The draws depend only on the seed, the
// flying satellite's id and the burn's nominal epoch, so a burn is perturbed the same way
// whatever the order of calls or the thread it runs on, and two satellites or two burns draw
// independently. Kept beside the maneuver record so that separations as well as the launch
// scenarios perturb their burns with it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "propagation/targeting/maneuver.hpp"

namespace nv {

struct BurnDispersion {
  double magnitude_sigma = 0.0;  // 1-sigma relative magnitude error
  double pointing_sigma = 0.0;   // rad, 1-sigma per normal axis
  double timing_sigma = 0.0;     // s
  std::uint64_t seed = 0;

  // The three sigmas must be finite and not negative (−0.0 passes), checked in this order:
  // "{name} must be finite and non-negative".
  static std::expected<BurnDispersion, Error> make(double magnitude_sigma, double pointing_sigma, double timing_sigma,
                                                   std::uint64_t seed);

  // The burn as flown. Without a dispersion, or with all three sigmas exactly 0, the burn comes
  // back bit for bit and nothing is drawn. Otherwise the direction comes back as a unit vector
  // (the magnitude field carries the size), the epoch shifted to the nanosecond and the frame
  // unchanged.
  static Maneuver apply(const Maneuver& burn, std::string_view satellite_id,
                        const std::optional<BurnDispersion>& dispersion);

  // The generator state of one burn: the seed, the epoch's day count and nanoseconds and the
  // id's 64-bit FNV-1a hash folded, byte by byte, into a fixed start value.
  static std::uint64_t draw_state(std::uint64_t seed, const ModifiedJulianDate& epoch, std::string_view satellite_id);
};

}  // namespace nv
