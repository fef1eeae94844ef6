/*
 * Samples a launch window at a few evenly spaced liftoff epochs and merges what each one can reach
 * into a single report. For each epoch sweep_launch_window computes a liftoff state, an injection
 * envelope, a nominal ascent and a divert reachable set, then screens the constellation from the
 * end of that ascent. Stages run in sequence over all epochs, and the first failure ends the sweep
 * without a partial result. Only the cheapest intercept per target and mode survives the merge,
 * and optional Pc refinement runs once on those survivors.
 */
#include "launch/window_sweep.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/format.hpp"
#include "core/total_order.hpp"
#include "enums/priority_choice.hpp"
#include "estimation/tracklets/tracklet.hpp"
#include "twobody/time_offset.hpp"

namespace nv {
namespace {

using constants::TWO_PI;

// Visitor for the error variant, with one overload per alternative. std::visit must compile for
// each alternative, so a new error kind needs an overload here. Wrapped errors keep their own text
// after a prefix naming the stage that failed.
struct SweepDisplay {
  using E = WindowSweepError;
  std::string operator()(const E::InvalidConfig& e) const { return "invalid window-sweep configuration: " + e.detail; }
  std::string operator()(const E::NoModes&) const { return "window sweep requires at least one intercept mode"; }
  std::string operator()(const E::EnvelopeFailed& e) const {
    return "injection-envelope sweep failed at a swept epoch: " + e.error.to_string();
  }
  std::string operator()(const E::NominalAscentFailed& e) const {
    return "divert nominal ascent failed at a swept epoch: " + e.error.to_string();
  }
  std::string operator()(const E::ReachableSetFailed& e) const {
    return "divert reachable set failed at a swept epoch: " + e.error.to_string();
  }
  std::string operator()(const E::ScreenFailed& e) const {
    return "at-risk screen failed at a swept epoch: " + e.error.to_string();
  }
  std::string operator()(const E::PcRefinementFailed& e) const {
    return "Pc refinement of the window at-risk report failed: " + e.error.to_string();
  }
};

// Each count is odd, so the window's midpoint is sampled along with both ends, and each is above
// 1, so the n - 1 divisor in epochs() is never zero.
std::size_t window_epoch_count(PerformancePriority priority) { return by_priority<std::size_t>(priority, 9, 5, 3); }

// Lexicographic key over the stored fields, used to break ties. No time system conversion is done,
// so it orders representations and not instants; the sweep compares only epochs derived from one
// window start.
auto epoch_key(const ModifiedJulianDate& e) {
  return std::make_tuple(e.days(), e.nanoseconds(), static_cast<int>(e.time_system()));
}

}  // namespace

std::string WindowSweepError::to_string() const { return std::visit(SweepDisplay{}, value); }

// The start is converted to the end's time system only for the comparison; the window keeps both
// epochs as given. A zero-length window is valid.
std::expected<LaunchWindow, Error> LaunchWindow::make(const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
  auto converted = start.to_system(end.time_system());
  if (!converted)
    return std::unexpected(Error::invalid_argument("invalid launch window: " + converted.error().to_string()));
  const double d = iod::span_seconds(end - *converted);
  if (d < 0.0)
    return std::unexpected(Error::invalid_argument(
        fmt::format("launch window end is {} s before its start (t1 < t0)", format_display(-d))));
  return LaunchWindow{start, end};
}

// Zero also when the two epochs cannot be subtracted, in which case epochs() falls back to the
// start alone.
double LaunchWindow::duration_seconds() const {
  auto span = end.difference(start);
  return span ? iod::span_seconds(*span) : 0.0;
}

// Evenly spaced with both ends included: a 600 s window at Balanced gives offsets of 0, 150, 300,
// 450 and 600 s. The negated test sends a zero or NaN duration to the single start epoch.
std::vector<ModifiedJulianDate> LaunchWindow::epochs(PerformancePriority priority) const {
  const double d = duration_seconds();
  if (!(d > 0.0)) return {start};
  const std::size_t n = window_epoch_count(priority);
  std::vector<ModifiedJulianDate> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(start.add_span(TimeSpan::from_seconds(d * static_cast<double>(i) / static_cast<double>(n - 1))));
  return out;
}

// Finds the shortest arc holding all the angles by locating the widest empty gap on the circle and
// taking the rest. For 0.1, 0.2 and 6.2 rad the gaps are 0.1, 6.0 and about 0.18, so the band runs
// from 6.2 through zero to 0.2, about 0.28 rad wide. The values must lie within one turn, or the
// wrap-around gap is meaningless.
RaanArc raan_covering_arc(std::vector<double> values) {
  if (values.empty()) return {};
  if (values.size() == 1) return {{values[0], values[0]}, 0.0};
  // Keys are compared because raw < on doubles is not a valid sort order once a NaN is among them.
  std::sort(values.begin(), values.end(), [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  const std::size_t m = values.size();
  std::size_t best = 0;
  double best_gap = values[1] - values[0];
  for (std::size_t k = 1; k < m; ++k) {
    // The last k closes the circle, from the largest value over 2π to the smallest.
    const double gap = k + 1 < m ? values[k + 1] - values[k] : values[0] + TWO_PI - values[m - 1];
    if (gap > best_gap) {
      best_gap = gap;
      best = k;
    }
  }
  // The band starts just after the gap and ends just before it, so its first angle is larger than
  // its second when the arc crosses zero. If the wrap-around gap is the widest, the band is simply
  // smallest to largest.
  const std::pair<double, double> band =
      best + 1 < m ? std::pair{values[best + 1], values[best]} : std::pair{values[0], values[m - 1]};
  return {band, TWO_PI - best_gap};
}

// The settings are checked before any flight is computed. Envelopes for all epochs come before the
// ascents, so an envelope failure at a late epoch is reported ahead of an ascent failure at an
// early one.
std::expected<LaunchWindowSweepResult, WindowSweepError> sweep_launch_window(
    const LaunchVehicle& vehicle, const LaunchSite& site, const LaunchWindow& window, double max_time_of_flight,
    const WindowSweepConfig& config, const Constellation& constellation) {
  using E = WindowSweepError;
  const std::vector<LaunchInterceptMode> modes = config.modes;
  if (modes.empty()) return std::unexpected(E::NoModes{});
  if (!(std::isfinite(max_time_of_flight) && max_time_of_flight > 0.0))
    return std::unexpected(E::InvalidConfig{
        fmt::format("max time-of-flight {} s must be finite and > 0", format_display(max_time_of_flight))});
  if (!(max_time_of_flight <= MAX_INTERCEPT_SPAN_SECONDS))
    return std::unexpected(E::InvalidConfig{horizon_beyond_limit(max_time_of_flight)});
  if (!(std::isfinite(config.reach_tolerance) && config.reach_tolerance > 0.0))
    return std::unexpected(E::InvalidConfig{
        fmt::format("reach tolerance {} km must be finite and > 0", format_display(config.reach_tolerance))});
  if (!std::isfinite(config.launch_azimuth))
    return std::unexpected(
        E::InvalidConfig{fmt::format("launch azimuth {} rad must be finite", format_display(config.launch_azimuth))});
  if (!(std::isfinite(config.divert_fraction) && config.divert_fraction >= 0.0 && config.divert_fraction <= 1.0))
    return std::unexpected(E::InvalidConfig{
        fmt::format("divert fraction {} must be finite and within [0, 1]", format_display(config.divert_fraction))});
  if (!(std::isfinite(config.divert_lookahead) && config.divert_lookahead >= 0.0))
    return std::unexpected(E::InvalidConfig{
        fmt::format("divert look-ahead {} s must be finite and >= 0", format_display(config.divert_lookahead))});

  const std::vector<ModifiedJulianDate> epochs = window.epochs(config.priority);
  // An explicit envelope configuration keeps its own priority; only the default one inherits the
  // sweep's.
  InjectionEnvelopeConfig envelope_config = config.envelope.value_or(InjectionEnvelopeConfig{});
  if (!config.envelope) envelope_config.priority = config.priority;
  LaunchScreenConfig screen_config{config.priority, config.reach_tolerance, std::nullopt};
  // The co-orbital settings stay unset unless that mode was requested.
  if (std::ranges::find(modes, LaunchInterceptMode::CoOrbital) != modes.end())
    screen_config.co_orbital = CoOrbitalScreenConfig{config.launch_azimuth, config.steering, config.max_revs};

  // Computed once per epoch and passed to both the envelope and the ascent, so the two start from
  // the same liftoff state. A failure here is reported as a nominal ascent failure, even though
  // the envelopes run first.
  std::vector<CartesianState> pads;
  pads.reserve(epochs.size());
  for (const ModifiedJulianDate& epoch : epochs) {
    auto pad = liftoff_state(site, epoch);
    if (!pad) return std::unexpected(E::NominalAscentFailed{std::move(pad.error())});
    pads.push_back(std::move(*pad));
  }
  LaunchWindowSweepResult result{window, epochs, {}, {}, {}};
  result.envelopes.reserve(epochs.size());
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    auto envelope = sweep_injection_envelope(vehicle, site, epochs[i], envelope_config, pads[i]);
    if (!envelope) return std::unexpected(E::EnvelopeFailed{std::move(envelope.error())});
    result.envelopes.push_back(std::move(*envelope));
  }
  // The ascents use the screening grid's step because their final states become the nominal
  // injections of the screen.
  const double step = screen_grid(config.priority).ascent_step;
  std::vector<AscentProfile> ascents;
  ascents.reserve(epochs.size());
  result.reachable_sets.reserve(epochs.size());
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    auto ascent =
        fly_ascent(vehicle, site, epochs[i], {}, AscentSteering{config.steering}, pads[i], config.launch_azimuth, step);
    if (!ascent) return std::unexpected(E::NominalAscentFailed{std::move(ascent.error())});
    const ModifiedJulianDate& first = ascent->states.front().epoch;
    auto flown = ascent->states.back().epoch.difference(first);
    if (!flown) return std::unexpected(E::ReachableSetFailed{epoch_subtraction_error(flown.error())});
    // The fraction applies to the flown time: 0.4 of a 500 s ascent diverts 200 s after liftoff,
    // and a 300 s look-ahead then queries at 500 s. Validation to [0, 1] places the divert between
    // the first and last ascent states, the span divert_reachable_set accepts.
    const ModifiedJulianDate divert_epoch =
        first.add_span(TimeSpan::from_seconds(config.divert_fraction * iod::span_seconds(*flown)));
    // The same seed serves each epoch, so differences between the sets come from the ascents and
    // not from fresh random draws.
    DivertConfig divert{divert_epoch.add_span(TimeSpan::from_seconds(config.divert_lookahead)), config.divert_cone,
                        DEFAULT_DIVERT_SEED, config.priority};
    auto set = divert_reachable_set(*ascent, vehicle, divert_epoch, divert);
    if (!set) return std::unexpected(E::ReachableSetFailed{std::move(set.error())});
    result.reachable_sets.push_back(std::move(*set));
    // Moved only now, because `first` refers into this profile and the reachable set reads it.
    ascents.push_back(std::move(*ascent));
  }
  const double budget = vehicle.total_delta_v();

  // Best intercept so far for each target and mode; a target reached in two modes keeps two
  // entries.
  std::map<std::pair<std::string, int>, WindowIntercept> best;
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    const AscentProfile& ascent = ascents[i];
    const NominalInjection nominal{ascent.states.back(), ascent.masses.back(), ascent.separation_indices.size()};
    auto report = screen_launch_intercepts(vehicle, site, epochs[i], modes, screen_config, constellation,
                                           max_time_of_flight, nominal);
    if (!report) return std::unexpected(E::ScreenFailed{std::move(report.error())});
    for (LaunchIntercept& entry : report->intercepts) {
      // The key holds its own copy of the target id, since the entry may be moved from below.
      const auto key = std::make_pair(entry.target_id, static_cast<int>(entry.mode));
      auto held = best.find(key);
      if (held == best.end()) {
        best.emplace(key, WindowIntercept{epochs[i], std::move(entry)});
        continue;
      }
      // Lower delta-v wins and a tie goes to the smaller epoch key. Offers of 3.2, 2.9 and 2.9
      // km/s from three successive epochs leave the second one held.
      const auto offered = total_order_key(entry.min_delta_v);
      const auto kept = total_order_key(held->second.intercept.min_delta_v);
      if (offered < kept || (offered == kept && epoch_key(epochs[i]) < epoch_key(held->second.launch_epoch)))
        held->second = WindowIntercept{epochs[i], std::move(entry)};
    }
  }
  std::vector<WindowIntercept> ordered;
  ordered.reserve(best.size());
  for (auto& [key, entry] : best) ordered.push_back(std::move(entry));
  // The map yields entries by target and mode, so they are reordered here with the cheapest first.
  // Target and mode together are unique among the entries, which settles any tie and keeps the
  // result independent of std::sort being unstable.
  std::sort(ordered.begin(), ordered.end(), [](const WindowIntercept& a, const WindowIntercept& b) {
    const auto key = [](const WindowIntercept& w) {
      return std::make_tuple(total_order_key(w.intercept.min_delta_v), total_order_key(w.intercept.time_to_intercept),
                             std::string_view(w.intercept.target_id), static_cast<int>(w.intercept.mode),
                             epoch_key(w.launch_epoch));
    };
    return key(a) < key(b);
  });
  // Refining after the merge limits the work to the surviving entries, and it does not reconsider
  // which launch epoch won.
  if (config.pc_refinement) {
    std::vector<LaunchIntercept> entries;
    entries.reserve(ordered.size());
    // Copied and not moved, because `ordered` still supplies the launch epochs, which the plain
    // intercepts do not carry into the report.
    for (const WindowIntercept& w : ordered) entries.push_back(w.intercept);
    const LaunchInterceptReport unrefined = LaunchInterceptReport::assemble(window.start, max_time_of_flight, budget,
                                                                            config.reach_tolerance, std::move(entries));
    auto refined = refine_launch_intercept_pc(unrefined, constellation, *config.pc_refinement);
    if (!refined) return std::unexpected(E::PcRefinementFailed{std::move(refined.error())});
    // Pairing is by index, so the refined report must hold the same entries in the same order as
    // `ordered`; otherwise an intercept would be attached to another one's launch epoch.
    for (std::size_t k = 0; k < ordered.size(); ++k) ordered[k].intercept = std::move(refined->intercepts[k]);
  }
  result.report = LaunchWindowReport{std::move(ordered), window, max_time_of_flight, budget, config.reach_tolerance};
  return result;
}

}  // namespace nv
