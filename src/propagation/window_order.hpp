// The refusal of a window whose start comes after its end, in one text for every window a
// caller passes (caching, plot columns, encounter searches).
#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

#include "time/modified_julian_date.hpp"

namespace nv {

// "start must not come after end; got start {start} and end {end}" when `start` comes after
// `end` (compared as stored), nothing otherwise.
inline std::optional<std::string> window_order_refusal(const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  if (!(end < start)) return std::nullopt;
  return fmt::format("start must not come after end; got start {} and end {}", start, end);
}

}  // namespace nv
