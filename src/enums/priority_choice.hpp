// The one of three settings a performance priority selects (sample counts, step sizes, grids),
// so that every caller reads Balanced, and any value outside the enumeration, the same way.
#pragma once

#include "enums/core_options.hpp"

namespace nv {

template <class T>
constexpr T by_priority(PerformancePriority priority, T precision, T balanced, T speed) {
  switch (priority) {
    case PerformancePriority::Precision:
      return precision;
    case PerformancePriority::Speed:
      return speed;
    default:
      return balanced;
  }
}

}  // namespace nv
