#include "access/sensor_access_windows.hpp"

#include <algorithm>
#include <limits>

#include "math/interval_minimum.hpp"
#include "parallel/pool.hpp"

namespace nv {
namespace {

constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
// An extremum is located to a millisecond at most: enough to tell its sign wherever a window or a
// gap is longer than that, at a few dozen margin evaluations per sign change of a slope.
constexpr double EXTREMUM_TOLERANCE = 1e-3;  // s
constexpr int EXTREMUM_MAX_EVALUATIONS = 40;
// The one-sided step of the rates at the scanned ends, which are not samples.
constexpr double END_RATE_STEP = 0.5;  // s

// The slope of the margin at a point: the rate of the gate that decides it.
double margin_rate(const AccessScanPoint& point) {
  std::size_t active = ACCESS_TERM_COUNT;
  double lowest = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < ACCESS_TERM_COUNT; ++k) {
    const double value = point.values.values[k];
    if (std::isnan(value)) return std::numeric_limits<double>::quiet_NaN();
    if (active == ACCESS_TERM_COUNT || value < lowest) {
      active = k;
      lowest = value;
    }
  }
  return point.rates.values[active];
}

// Where a slope running from `rate_a` at 0 to `rate_b` at `width` would vanish, were it linear:
// the first guess of the extremum.
double linear_root(double rate_a, double rate_b, double width) {
  const double x = width * rate_a / (rate_a - rate_b);
  return std::isfinite(x) ? std::clamp(x, 0.0, width) : width / 2;
}

}  // namespace

std::vector<std::pair<ModifiedJulianDate, double>> access_extrema_of_other_sign(
    const std::function<std::optional<AccessTerms>(const ModifiedJulianDate&)>& terms_at_epoch,
    const AccessScanPoint& a, const AccessScanPoint& b) {
  std::vector<std::pair<ModifiedJulianDate, double>> found;
  const double margin_a = a.values.margin();
  const double margin_b = b.values.margin();
  if (!std::isfinite(margin_a) || !std::isfinite(margin_b)) return found;
  const bool accessible = margin_a >= 0.0;
  if (accessible != (margin_b >= 0.0)) return found;
  const double width = (b.epoch - a.epoch).in_seconds();
  if (!(width > 2 * EXTREMUM_TOLERANCE) || !std::isfinite(width)) return found;

  // Terms at an offset from `a`, remembering the margin of the last evaluation for the stop test.
  double last_margin = NEG_INF;
  const auto epoch_at = [&](double x) { return a.epoch.add_span(TimeSpan::from_seconds(x)); };
  const auto terms_at = [&](double x) {
    const auto terms = terms_at_epoch(epoch_at(x));
    last_margin = terms ? terms->margin() : NEG_INF;
    return terms;
  };
  const auto keep = [&](double x, double margin) { found.emplace_back(epoch_at(x), margin); };

  if (accessible) {
    // A gap needs some gate below zero: each gate that turns from falling to rising is followed
    // to its own minimum (the margin there is at most that gate).
    for (std::size_t k = 0; k < ACCESS_TERM_COUNT; ++k) {
      const double rate_a = a.rates.values[k];
      const double rate_b = b.rates.values[k];
      if (!(rate_a < 0.0 && rate_b > 0.0)) continue;
      if (!std::isfinite(a.values.values[k]) || !std::isfinite(b.values.values[k])) continue;
      const auto gate = [&](double x) {
        const auto terms = terms_at(x);
        return terms ? terms->values[k] : std::numeric_limits<double>::infinity();
      };
      const double guess = linear_root(rate_a, rate_b, width);
      gate(guess);
      if (last_margin < 0.0) {
        keep(guess, last_margin);
        continue;
      }
      const auto minimum = math::interval_minimum(gate, 0.0, width, EXTREMUM_TOLERANCE, EXTREMUM_MAX_EVALUATIONS,
                                                  [&](double, double) { return last_margin < 0.0; });
      if (minimum.stopped) keep(minimum.x, last_margin);
    }
    std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    return found;
  }
  // A window needs the margin itself to rise to zero: the deciding gate rising at `a` and the one
  // at `b` falling (one gate's maximum, or a rising gate meeting a falling one).
  const double rate_a = margin_rate(a);
  const double rate_b = margin_rate(b);
  if (!(rate_a > 0.0 && rate_b < 0.0)) return found;
  const auto negated = [&](double x) {
    const auto terms = terms_at(x);
    return terms ? -terms->margin() : std::numeric_limits<double>::infinity();
  };
  const double guess = linear_root(rate_a, rate_b, width);
  negated(guess);
  if (last_margin >= 0.0) {
    keep(guess, last_margin);
    return found;
  }
  const auto maximum = math::interval_minimum(negated, 0.0, width, EXTREMUM_TOLERANCE, EXTREMUM_MAX_EVALUATIONS,
                                              [&](double, double) { return last_margin >= 0.0; });
  if (maximum.stopped) keep(maximum.x, last_margin);
  return found;
}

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
    state.open_start = refine(state.previous_epoch, t, state.previous_margin, m);
  }
  state.open = accessible;
  state.previous_margin = m;
  state.previous_epoch = t;
}

void apply_minimum_duration(std::vector<SensorAccess>& windows, double minimum_seconds) {
  if (!(minimum_seconds > 0.0)) return;
  std::erase_if(windows,
                [&](const SensorAccess& w) { return (w.end_epoch - w.start_epoch).in_seconds() < minimum_seconds; });
}

SensorAccessReport scan_access_windows(const AccessScan& scan, const std::string& observer_id,
                                       const std::string& target_id,
                                       std::optional<std::pair<ModifiedJulianDate, ModifiedJulianDate>> target_span) {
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
    return m ? *m : NEG_INF;
  };
  const bool search = scan.terms_at_sample && scan.terms_at_epoch;
  // A scanned end that is not a sample, its rates from one more evaluation a little inside.
  const auto point_at_epoch = [&](const ModifiedJulianDate& epoch, double step) {
    AccessScanPoint point{epoch, {}, {}};
    point.rates.values.fill(std::numeric_limits<double>::quiet_NaN());
    const auto terms = scan.terms_at_epoch(epoch);
    if (!terms) {
      point.values.values.fill(std::numeric_limits<double>::infinity());
      point.values.values[AccessTerms::TARGET_ANGLE] = NEG_INF;
      return point;
    }
    point.values = *terms;
    if (const auto beside = scan.terms_at_epoch(epoch.add_span(TimeSpan::from_seconds(step)))) {
      for (std::size_t j = 0; j < ACCESS_TERM_COUNT; ++j)
        point.rates.values[j] = (beside->values[j] - terms->values[j]) / step;
    }
    return point;
  };
  const auto point_at_sample = [&](std::size_t i) {
    SampleTerms terms = scan.terms_at_sample(i);
    return AccessScanPoint{epochs[i], terms.values, terms.rates};
  };
  // Steps the scan to a scanned point, first through the extrema of the other sign between it and
  // the point before.
  AccessScanPoint previous;
  const auto step_to = [&](const AccessScanPoint& point, AccessScanState& state) {
    for (const auto& [epoch, margin] : access_extrema_of_other_sign(scan.terms_at_epoch, previous, point))
      access_window_transition(scan.refine, epoch, margin, state);
    access_window_transition(scan.refine, point.epoch, point.values.margin(), state);
    previous = point;
  };

  const bool on_sample = epochs[k] == start;
  double first = 0.0;
  if (search) {
    previous = on_sample ? point_at_sample(k) : point_at_epoch(start, END_RATE_STEP);
    first = previous.values.margin();
  } else {
    first = on_sample ? scan.margin_at_sample(k) : evaluate(start);
  }
  AccessScanState state{observer_id, target_id, start, first, first >= 0.0, std::nullopt, {}};
  if (state.open) state.open_start = start;
  if (on_sample) ++k;
  for (; k < epochs.size() && epochs[k] < end; ++k) {
    if (parallel::stop_requested()) break;
    if (search) {
      step_to(point_at_sample(k), state);
    } else {
      access_window_transition(scan.refine, epochs[k], scan.margin_at_sample(k), state);
    }
  }
  if (state.previous_epoch < end) {
    if (search) {
      step_to(point_at_epoch(end, -END_RATE_STEP), state);
    } else {
      access_window_transition(scan.refine, end, evaluate(end), state);
    }
  }
  if (state.open && state.open_start)
    state.windows.push_back(SensorAccess{observer_id, target_id, *state.open_start, end});
  apply_minimum_duration(state.windows, scan.constraints.minimum_duration_seconds());
  report.accesses = std::move(state.windows);
  return report;
}

}  // namespace nv
