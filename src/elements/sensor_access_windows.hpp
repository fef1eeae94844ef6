// Access windows: the maximal intervals in which one observer sees one target, found by scanning
// the signed access margins (sensor_access_grid.hpp) at the one-minute grid samples and refining
// every sign change between two samples to the epoch where the margin crosses zero.
//
// The scan and the refinement are generic over the margin evaluators; the evaluators of each
// bore kind and the callers live in sensor_access/access_windows.hpp.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bodies/sensor_network/constraints/sensor_constraints.hpp"
#include "elements/sensor_access_grid.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// One access window of one observer-target pair.
struct SensorAccess {
  std::string observer_id;
  std::string target_id;
  ModifiedJulianDate start_epoch;  // refined ingress, or the scanned start when visible from it
  ModifiedJulianDate end_epoch;    // refined egress, or the scanned end when still visible there
  friend bool operator==(const SensorAccess&, const SensorAccess&) = default;
};

// The windows of one access query, with the searched range and the constraints it used.
struct SensorAccessReport {
  ModifiedJulianDate start;
  ModifiedJulianDate end;
  SensorConstraints constraints;
  std::vector<SensorAccess> accesses;
};

inline constexpr double CROSSING_TIME_TOLERANCE = 1e-6;  // s
inline constexpr int CROSSING_MAX_ITERATIONS = 10;

// A margin at an arbitrary epoch; nothing where it cannot be formed.
using EpochMargin = std::function<std::optional<double>(const ModifiedJulianDate&)>;

// The epoch in [lo, hi] where the margin crosses zero: `lo` or `hi` when that end's margin is
// exactly zero, the midpoint when either end is not finite or both have one sign, otherwise a
// secant search kept inside the shrinking bracket (bisecting whenever the secant point falls on
// or outside it). It stops on an exact zero, a step or bracket under a microsecond, an
// unavailable or non-finite margin (the bracket's midpoint) or after ten evaluations (likewise).
template <class MarginFn>
ModifiedJulianDate refine_crossing_epoch(const ModifiedJulianDate& lo, const ModifiedJulianDate& hi, double margin_lo,
                                         double margin_hi, MarginFn&& margin) {
  if (!std::isfinite(margin_lo) || !std::isfinite(margin_hi)) return lo.midpoint(hi);
  if (margin_lo == 0.0) return lo;
  if (margin_hi == 0.0) return hi;
  if (std::signbit(margin_lo) == std::signbit(margin_hi)) return lo.midpoint(hi);
  ModifiedJulianDate a = lo;
  ModifiedJulianDate b = hi;
  double sign_reference = margin_lo;
  ModifiedJulianDate x0 = lo;
  double f0 = margin_lo;
  ModifiedJulianDate x1 = hi;
  double f1 = margin_hi;
  constexpr double DIFFERENCE_GUARD = 2.220446049250313e-16;
  for (int i = 0; i < CROSSING_MAX_ITERATIONS; ++i) {
    const double width = (b - a).in_seconds();
    if (width <= CROSSING_TIME_TOLERANCE) return a.midpoint(b);
    double s = std::nan("");
    if (std::abs(f1 - f0) > DIFFERENCE_GUARD) s = -f1 * (x1 - x0).in_seconds() / (f1 - f0);
    ModifiedJulianDate t = a.midpoint(b);
    if (std::isfinite(s)) {
      const double u = s + (x1 - a).in_seconds();
      if (0.0 < u && u < width) t = a.add_span(TimeSpan::from_seconds(u));
    }
    const double step = (t - x1).in_seconds();
    const std::optional<double> value = margin(t);
    if (!value || !std::isfinite(*value)) return a.midpoint(b);
    const double ft = *value;
    if (ft == 0.0) return t;
    if (std::signbit(ft) == std::signbit(sign_reference)) {
      a = t;
      sign_reference = ft;
    } else {
      b = t;
    }
    x0 = x1;
    f0 = f1;
    x1 = t;
    f1 = ft;
    if (std::abs(step) < CROSSING_TIME_TOLERANCE) return t;
  }
  return a.midpoint(b);
}

// The state of one scan of one observer-target pair.
struct AccessScanState {
  std::string observer_id;
  std::string target_id;
  ModifiedJulianDate previous_epoch;
  double previous_margin = -INFINITY;
  bool open = false;
  std::optional<ModifiedJulianDate> open_start;
  std::vector<SensorAccess> windows;
};

using CrossingRefinement =
    std::function<ModifiedJulianDate(const ModifiedJulianDate&, const ModifiedJulianDate&, double, double)>;

// One step of a scan to epoch `t` with margin `m`: an ingress or egress refined between the
// previous evaluation and this one when the accessible flag (m >= 0) changes.
void access_window_transition(const CrossingRefinement& refine, const ModifiedJulianDate& t, double m,
                              AccessScanState& state);

// What one scan needs besides the grid.
struct AccessScan {
  const SensorAccessGrid& grid;
  std::function<double(std::size_t)> margin_at_sample;  // below the grid's size
  EpochMargin margin_at_epoch;
  CrossingRefinement refine;
  const SensorConstraints& constraints;
};

// The windows of (observer, target) over the grid's span cut to the target's coverage
// [`target_first`, `target_last`] (none: a target without states), in chronological order and
// without those shorter than the constraints' minimum duration. The report's start and end are
// the scanned interval (the grid's when the target has no states).
SensorAccessReport scan_access_windows(const AccessScan& scan, const std::string& observer_id,
                                       const std::string& target_id,
                                       std::optional<std::pair<ModifiedJulianDate, ModifiedJulianDate>> target_span);

// Drops the windows shorter than `minimum_seconds` when it is positive, keeping the order.
void apply_minimum_duration(std::vector<SensorAccess>& windows, double minimum_seconds);

}  // namespace nv
