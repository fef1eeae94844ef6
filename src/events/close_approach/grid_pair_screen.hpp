// The closest approaches of many pairs of arcs that share one grid, found interval by interval
// through a spatial index instead of pair by pair.
//
// Over one knot interval each arc's cubic Hermite curve lies in the box of its four Bernstein
// control points. Two arcs can come within a gate there only when their boxes, each widened by
// its share of the gate, overlap; a uniform grid of cells as large as the largest box finds
// those pairs among neighbouring cells, so the work per interval grows with the pairs that are
// near each other rather than with every pair. A pair whose relative curve keeps off the gate by
// a supporting plane is passed over; the others are evaluated as the scan of one pair evaluates
// the interval, so every pair ends with the minimum that scan finds, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "events/close_approach/constellation_screens.hpp"

namespace nv {

// One side of a screen: arcs on the common grid and the caller's index of each.
struct GridSide {
  std::vector<std::uint32_t> members;
  std::vector<const ScreeningArc*> arcs;
};

// A pair's smallest squared separation within its gate and where the scan of the pair places it:
// knot `interval` plus `fraction` of a step.
struct GridPairMinimum {
  std::uint32_t i = 0;  // primary: the member of the first side (the lower index within one side)
  std::uint32_t j = 0;  // secondary
  double squared = 0.0;
  std::size_t interval = 0;
  double fraction = 0.0;
};

// Every arc of both sides starts at one epoch and has `knot_count` (at least 2) finite knots
// `step_seconds` apart. The pairs are those of `first` with `second`, or within `first` when
// `second` is null (i < j), that `admit(i, j)` accepts; the gate of a pair is `threshold_km`
// plus its interpolation margin. The result lists, in ascending (i, j), each pair whose scan
// has a minimum within its gate, with at most a rounding error more: the caller applies the gate
// as the scan does.
std::vector<GridPairMinimum> grid_pair_minima(const GridSide& first, const GridSide* second, double threshold_km,
                                              double step_seconds, std::size_t knot_count,
                                              const std::function<bool(std::uint32_t, std::uint32_t)>& admit);

}  // namespace nv
