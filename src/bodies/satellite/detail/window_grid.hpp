// The sampling grid of a window: start, start + step, start + 2·step, ... by exact addition
// while earlier than end, then end itself unless it equals start. The last interval may be
// shorter than the step, and end occurs exactly once.
#pragma once

#include <type_traits>

#include "time/modified_julian_date.hpp"

namespace nv::detail {

// Calls `visit` (returning std::expected<void, E>) at every grid epoch in order and stops at
// the first failure, returning it; the step must be positive so that the walk ends.
template <class F>
auto walk_window_grid(const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step, F&& visit)
    -> std::invoke_result_t<F&, const ModifiedJulianDate&> {
  if (auto first = visit(start); !first) return first;
  for (ModifiedJulianDate t = start.add_span(step); t < end; t = t.add_span(step)) {
    if (auto next = visit(t); !next) return next;
  }
  if (end != start) return visit(end);
  return {};
}

}  // namespace nv::detail
