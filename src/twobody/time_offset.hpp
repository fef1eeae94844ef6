// Seconds of an epoch difference for the IOD solvers: whole days times 86 400 in 64-bit
// integers (saturating at the limits) plus the nanoseconds.
#pragma once

#include <cstdint>
#include <limits>

#include "time/modified_julian_date.hpp"

namespace nv::iod {

inline double span_seconds(const TimeSpan& span) {
  constexpr std::int64_t DAY = 86'400;
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  double days = 0.0;
  if (span.days > MAX / DAY) {
    days = static_cast<double>(MAX);
  } else if (span.days < MIN / DAY) {
    days = static_cast<double>(MIN);
  } else {
    days = static_cast<double>(span.days * DAY);
  }
  return days + static_cast<double>(span.nanoseconds) * 1e-9;
}

}  // namespace nv::iod
