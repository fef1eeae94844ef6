// Access windows: the maximal intervals in which one observer sees one target, found by scanning
// the signed access margins (sensor_access_grid.hpp) at the one-minute grid samples and refining
// every sign change between two samples to the epoch where the margin crosses zero.
//
// The scan and the refinement are generic over the margin evaluators; the evaluators of each
// bore kind and the callers live in sensor_access/access_windows.hpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sensors/sensor_constraints.hpp"
#include "access/sensor_access_grid.hpp"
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
// The most evaluations of one refinement, whatever the bracket: the secant's ten, the check of
// its answer and a bisection-bounded search of a bracket up to a year wide.
inline constexpr int CROSSING_MAX_EVALUATIONS = 64;

// A margin at an arbitrary epoch; nothing where it cannot be formed.
using EpochMargin = std::function<std::optional<double>(const ModifiedJulianDate&)>;

namespace detail {

// The bracketed search that takes over when the secant has not settled: interpolation truncated
// away from the bracket ends and projected into the range a bisection would keep, so it never
// needs more than one evaluation beyond bisection (a margin with a kink, where a km-valued gate
// meets an angle gate, sends plain secant and false-position steps crawling along one end) and
// still converges quickly where the margin is smooth. Stops when the bracket is no wider than the
// tolerance (its midpoint), on an exact zero, or on a margin it cannot evaluate (the midpoint).
template <class MarginFn>
ModifiedJulianDate bracketed_crossing(ModifiedJulianDate a, ModifiedJulianDate b, double fa, double fb, int evaluations,
                                      MarginFn& margin) {
  constexpr double HALF_TOLERANCE = CROSSING_TIME_TOLERANCE / 2;
  constexpr double TRUNCATION = 0.2;
  const double initial = (b - a).in_seconds();
  const int bisections = static_cast<int>(std::ceil(std::log2(std::max(initial / CROSSING_TIME_TOLERANCE, 1.0))));
  const int budget = bisections + 1;
  for (int j = 0; evaluations < CROSSING_MAX_EVALUATIONS; ++j, ++evaluations) {
    const double width = (b - a).in_seconds();
    if (width <= CROSSING_TIME_TOLERANCE) return a.midpoint(b);
    // Offsets from `a`: the bisection point, the false-position point, and how far the trial may
    // stray from the bisection point while the bracket still closes within the budget.
    const double half = width / 2;
    const double radius = std::max(HALF_TOLERANCE * std::ldexp(1.0, std::max(budget - j, 0)) - half, 0.0);
    const double truncation = TRUNCATION * width * width / initial;
    const double falsi = width * fa / (fa - fb);
    const double toward_half = half >= falsi ? 1.0 : -1.0;
    double u = std::abs(half - falsi) >= truncation ? falsi + toward_half * truncation : half;
    if (std::abs(u - half) > radius) u = half - toward_half * radius;
    ModifiedJulianDate t = a.midpoint(b);
    if (std::isfinite(u) && 0.0 < u && u < width) {
      const ModifiedJulianDate trial = a.add_span(TimeSpan::from_seconds(u));
      if (a < trial && trial < b) t = trial;
    }
    const std::optional<double> value = margin(t);
    if (!value || !std::isfinite(*value)) return a.midpoint(b);
    if (*value == 0.0) return t;
    if (std::signbit(*value) == std::signbit(fa)) {
      a = t;
      fa = *value;
    } else {
      b = t;
      fb = *value;
    }
  }
  return a.midpoint(b);
}

}  // namespace detail

// The epoch in [lo, hi] where the margin crosses zero: `lo` or `hi` when that end's margin is
// exactly zero, the midpoint when either end is not finite or both have one sign, otherwise a
// secant search kept inside the shrinking bracket (bisecting whenever the secant point falls on
// or outside it). It stops on an exact zero, a bracket under a microsecond (its midpoint) or an
// unavailable or non-finite margin (the bracket's midpoint). A secant step under a microsecond is
// taken as the answer once one more evaluation a microsecond further shows the sign change
// there: a secant through two iterates on either side of a kink can take tiny steps far from the
// root. When that check fails, or the secant has not settled after ten evaluations, the
// bracketed search above finishes the job to the microsecond.
template <class MarginFn>
ModifiedJulianDate refine_crossing_epoch(const ModifiedJulianDate& lo, const ModifiedJulianDate& hi, double margin_lo,
                                         double margin_hi, MarginFn&& margin) {
  if (!std::isfinite(margin_lo) || !std::isfinite(margin_hi)) return lo.midpoint(hi);
  if (margin_lo == 0.0) return lo;
  if (margin_hi == 0.0) return hi;
  if (std::signbit(margin_lo) == std::signbit(margin_hi)) return lo.midpoint(hi);
  ModifiedJulianDate a = lo;
  ModifiedJulianDate b = hi;
  double fa = margin_lo;  // the sign reference: the margin last seen at the `a` end
  double fb = margin_hi;
  ModifiedJulianDate x0 = lo;
  double f0 = margin_lo;
  ModifiedJulianDate x1 = hi;
  double f1 = margin_hi;
  constexpr double DIFFERENCE_GUARD = 2.220446049250313e-16;
  int evaluations = 0;
  while (evaluations < CROSSING_MAX_ITERATIONS) {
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
    ++evaluations;
    if (!value || !std::isfinite(*value)) return a.midpoint(b);
    const double ft = *value;
    if (ft == 0.0) return t;
    const bool at_a = std::signbit(ft) == std::signbit(fa);
    if (at_a) {
      a = t;
      fa = ft;
    } else {
      b = t;
      fb = ft;
    }
    x0 = x1;
    f0 = f1;
    x1 = t;
    f1 = ft;
    if (std::abs(step) < CROSSING_TIME_TOLERANCE) {
      if ((b - a).in_seconds() <= CROSSING_TIME_TOLERANCE) return t;
      const ModifiedJulianDate probe =
          t.add_span(TimeSpan::from_seconds(at_a ? CROSSING_TIME_TOLERANCE : -CROSSING_TIME_TOLERANCE));
      const std::optional<double> check = margin(probe);
      ++evaluations;
      if (!check || !std::isfinite(*check) || *check == 0.0 || std::signbit(*check) != std::signbit(ft)) return t;
      if (at_a) {
        a = probe;
        fa = *check;
      } else {
        b = probe;
        fb = *check;
      }
      break;
    }
  }
  return detail::bracketed_crossing(a, b, fa, fb, evaluations, margin);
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
  // The gate terms at a sample with their rates, and at any epoch (their minima are the two
  // margins above). With both, the scan also finds the windows and gaps shorter than a sample
  // interval: where a slope changes sign between two samples of one sign, it looks for the
  // extremum between them and tests its sign.
  std::function<SampleTerms(std::size_t)> terms_at_sample = {};
  std::function<std::optional<AccessTerms>(const ModifiedJulianDate&)> terms_at_epoch = {};
};

// Between two scanned epochs `a` < `b` whose margins have one sign, the epochs (in time order)
// where the margin has the other sign, with those margins: for two accessible ends, the minimum
// of each gate whose slope turns from falling to rising, when the margin is negative there; for
// two inaccessible ends, the maximum of the margin when its slope turns from rising to falling,
// when it reaches zero. Empty when the slopes show no such extremum or a value is missing.
struct AccessScanPoint {
  ModifiedJulianDate epoch;
  AccessTerms values;
  AccessTerms rates;  // NaN where unknown
};
std::vector<std::pair<ModifiedJulianDate, double>> access_extrema_of_other_sign(
    const std::function<std::optional<AccessTerms>(const ModifiedJulianDate&)>& terms_at_epoch,
    const AccessScanPoint& a, const AccessScanPoint& b);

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
