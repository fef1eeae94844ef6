// The scans of a relative trajectory: axis crossings, whether a component keeps one strict sign,
// and the condition windows of a gate set. All walk each coast segment the same way (its start,
// then its scan grid, every sample on that segment, so a burn boundary is seen post-burn as a
// start and pre-burn as an end) and pin every sign change with the shared edge refinement.
//
// Epoch differences across time systems that the reference tables cannot convert end a scan with
// that error; a step so fine that the walk would exceed MAXIMUM_SCAN_SAMPLES is refused before
// the walk. Unusable steps (zero, negative, not finite) and trajectories without a span give the
// empty answers.
#pragma once

#include <cmath>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "access/sensor_access_windows.hpp"
#include "core/error.hpp"
#include "elements/ephemeris.hpp"
#include "propagation/rpo/relative_trajectory.hpp"
#include "propagation/rpo/rpo_constraints.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// A closed span of epochs, start before end.
using EpochInterval = std::pair<ModifiedJulianDate, ModifiedJulianDate>;

inline bool usable_scan_step(double step) { return step > 0.0 && std::isfinite(step); }

namespace detail {

// Calls on_start(segment, epoch) at each segment's first boundary, then on_sample(segment, epoch)
// at every epoch of its grid, in time order. Either returning false stops the walk.
template <class OnStart, class OnSample>
void walk_segments(const RelativeTrajectory& trajectory, double step, OnStart&& on_start, OnSample&& on_sample) {
  const auto boundaries = trajectory.segment_boundaries();
  for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
    if (!on_start(i, boundaries[i])) return;
    const ScanGrid grid(boundaries[i], boundaries[i + 1], step);
    for (std::uint64_t k = 0; k < grid.size(); ++k)
      if (!on_sample(i, grid[k])) return;
  }
}

}  // namespace detail

// The maximal spans where margin(segment, epoch) ≥ 0 (NaN counts as outside): opened and closed
// unrefined at a segment start, at refined edges between grid samples, and closed at the last
// boundary when still open. The caller has checked the step.
template <class Margin>
std::vector<EpochInterval> nonnegative_spans(const RelativeTrajectory& trajectory, double step, Margin&& margin) {
  std::vector<EpochInterval> spans;
  if (!usable_scan_step(step) || trajectory.segment_boundaries().size() < 2) return spans;
  std::optional<ModifiedJulianDate> open;
  ModifiedJulianDate previous;
  double previous_margin = -INFINITY;
  detail::walk_segments(
      trajectory, step,
      [&](std::size_t i, const ModifiedJulianDate& a) {
        const double m = margin(i, a);
        if (!open && m >= 0.0) {
          open = a;
        } else if (open && !(m >= 0.0)) {
          spans.emplace_back(*open, a);
          open.reset();
        }
        previous = a;
        previous_margin = m;
        return true;
      },
      [&](std::size_t i, const ModifiedJulianDate& e) {
        const double m = margin(i, e);
        const bool was_inside = previous_margin >= 0.0;
        const bool inside = m >= 0.0;
        if (was_inside != inside) {
          const ModifiedJulianDate edge =
              refine_crossing_epoch(previous, e, previous_margin, m,
                                    [&](const ModifiedJulianDate& t) { return std::optional<double>(margin(i, t)); });
          if (was_inside) {
            if (open) spans.emplace_back(*open, edge);
            open.reset();
          } else {
            open = edge;
          }
        }
        previous = e;
        previous_margin = m;
        return true;
      });
  if (open) spans.emplace_back(*open, trajectory.segment_boundaries().back());
  return spans;
}

// Sign changes of position component 0 (radial: v-bar crossings) or 1 (in-track: r-bar
// crossings), ascending. A zero, absent or non-finite sample keeps the remembered sign, so a
// tangency is no crossing.
std::expected<std::vector<ModifiedJulianDate>, Error> find_sign_crossings(const RelativeTrajectory& trajectory,
                                                                          int component, double step);

// Whether the radial and in-track components each keep one finite, non-zero sign at every
// sample (one walk for both). Both false for an unusable step or a trajectory without a span.
struct StrictSides {
  bool radial = false;
  bool in_track = false;
};
std::expected<StrictSides, Error> keeps_strict_sides(const RelativeTrajectory& trajectory, double step);
std::expected<bool, Error> keeps_strict_side(const RelativeTrajectory& trajectory, int component, double step);

// The windows of the gate fold over the trajectory, with the minimum-duration filter; the
// crossing permissions are not judged here.
std::expected<std::vector<RPOWindow>, Error> scan_condition_windows(const RelativeTrajectory& trajectory,
                                                                    const Ephemeris& chief,
                                                                    const RPOConstraints& constraints, double step);

// Whether the trajectory keeps the sides the gate set's withheld crossing permissions demand.
std::expected<bool, Error> permits_crossings(const RelativeTrajectory& trajectory, const RPOConstraints& constraints,
                                             double step);

// No windows at all when a withheld permission is violated, else scan_condition_windows.
std::expected<std::vector<RPOWindow>, Error> find_condition_windows(const RelativeTrajectory& trajectory,
                                                                    const Ephemeris& chief,
                                                                    const RPOConstraints& constraints, double step);

// Runs a scan body, turning an epoch subtraction the tables cannot make into the error value.
template <class F>
auto guarded_scan(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const EpochSubtractionError& error) {
    return std::unexpected(epoch_conversion_error(error));
  }
}

}  // namespace nv
