/*
 * Walks the grid samples inside the target's coverage and turns changes in the sign of the margin
 * into access windows. scan_access_windows seeds the state at the start, feeds each later sample
 * and finally the end to access_window_transition, closes a window still open, and then drops
 * short ones. The state carries the previous epoch and margin, so steps must arrive in time order.
 */
#include "elements/sensor_access_windows.hpp"

#include <algorithm>
#include <limits>

#include "parallel/pool.hpp"

namespace nv {

void access_window_transition(const CrossingRefinement& refine, const ModifiedJulianDate& t, double m,
                              AccessScanState& state) {
  const bool accessible = m >= 0.0;
  if (state.open && !accessible) {
    const ModifiedJulianDate crossing = refine(state.previous_epoch, t, state.previous_margin, m);
    if (state.open_start) {
      state.windows.push_back(SensorAccess{state.observer_id, state.target_id, *state.open_start, crossing});
    }
    state.open_start.reset();
  } else if (!state.open && accessible) {
    // With margins −2 and 1 at samples 60 s apart, the first secant point of refine_crossing_epoch
    // lies 40 s after the earlier one.
    state.open_start = refine(state.previous_epoch, t, state.previous_margin, m);
  }
  state.open = accessible;
  state.previous_margin = m;
  state.previous_epoch = t;
}

void apply_minimum_duration(std::vector<SensorAccess>& windows, double minimum_seconds) {
  // Written as a negation so that a NaN minimum also leaves the windows untouched.
  if (!(minimum_seconds > 0.0)) return;
  std::erase_if(windows,
                [&](const SensorAccess& w) { return (w.end_epoch - w.start_epoch).in_seconds() < minimum_seconds; });
}

SensorAccessReport scan_access_windows(const AccessScan& scan, const std::string& observer_id,
                                       const std::string& target_id,
                                       std::optional<std::pair<ModifiedJulianDate, ModifiedJulianDate>> target_span) {
  constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
  const SensorAccessGrid& grid = scan.grid;
  SensorAccessReport report{grid.start, grid.end, scan.constraints, {}};
  if (!target_span) return report;
  const ModifiedJulianDate start = std::max(grid.start, target_span->first);
  const ModifiedJulianDate end = std::min(grid.end, target_span->second);
  report.start = start;
  report.end = end;
  const auto epochs = grid.epochs();
  if (!(start < end) || epochs.empty()) return report;

  std::size_t k = static_cast<std::size_t>(std::lower_bound(epochs.begin(), epochs.end(), start) - epochs.begin());
  if (k >= epochs.size()) return report;
  const auto evaluate = [&](const ModifiedJulianDate& epoch) {
    const auto m = scan.margin_at_epoch(epoch);
    // An unavailable margin counts as not accessible.
    return m ? *m : NEG_INF;
  };
  // When the start falls between samples it is evaluated on its own, and epochs[k] remains the
  // next step; otherwise that sample is used up here and skipped.
  const bool on_sample = epochs[k] == start;
  const double first = on_sample ? scan.margin_at_sample(k) : evaluate(start);
  AccessScanState state{observer_id, target_id, start, first, first >= 0.0, std::nullopt, {}};
  if (state.open) state.open_start = start;
  if (on_sample) ++k;
  for (; k < epochs.size() && epochs[k] < end; ++k) {
    if (parallel::stop_requested()) break;
    access_window_transition(scan.refine, epochs[k], scan.margin_at_sample(k), state);
  }
  // The loop stops short of end, so the last partial interval is tested here.
  if (state.previous_epoch < end) access_window_transition(scan.refine, end, evaluate(end), state);
  if (state.open && state.open_start)
    state.windows.push_back(SensorAccess{observer_id, target_id, *state.open_start, end});
  apply_minimum_duration(state.windows, scan.constraints.minimum_duration_seconds());
  report.accesses = std::move(state.windows);
  return report;
}

}  // namespace nv
