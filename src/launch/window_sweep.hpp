// The launch-window sweep: the injection envelope, the divert reachable set and the at-risk
// screen at every epoch of a grid over a window of liftoff epochs, and their unions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bodies/constellation/constellation.hpp"
#include "core/error.hpp"
#include "core/error_variant.hpp"
#include "launch/ascent.hpp"
#include "launch/injection_envelope.hpp"
#include "launch/intercept_pc.hpp"
#include "launch/launch_intercept.hpp"
#include "launch/launch_screen.hpp"
#include "launch/reachable_set.hpp"

namespace nv {

// The inclusive window [start, end] of liftoff epochs, each kept in its own time system.
struct LaunchWindow {
  ModifiedJulianDate start;
  ModifiedJulianDate end;

  // Refuses an end before the start, and epochs that cannot be brought into one time system.
  static std::expected<LaunchWindow, Error> make(const ModifiedJulianDate& start, const ModifiedJulianDate& end);
  // end − start [s], never negative for a made window.
  double duration_seconds() const;
  // The swept epochs: start alone for a zero-length window, else 9, 5 or 3 epochs from start to
  // start + the window length, in start's time system.
  std::vector<ModifiedJulianDate> epochs(PerformancePriority priority) const;
};

struct WindowSweepConfig {
  double launch_azimuth = 0.0;  // rad
  GravityTurnSteering steering;
  PerformancePriority priority = PerformancePriority::Balanced;
  std::vector<LaunchInterceptMode> modes{LaunchInterceptMode::DirectAscent};
  std::uint64_t max_revs = 3;
  double reach_tolerance = 1.0;     // km
  double divert_fraction = 0.5;     // of each epoch's ascent duration
  double divert_lookahead = 300.0;  // s
  std::optional<double> divert_cone;
  std::optional<InjectionEnvelopeConfig> envelope;
  std::optional<PcRefinementConfig> pc_refinement;
};

struct WindowIntercept {
  ModifiedJulianDate launch_epoch;
  LaunchIntercept intercept;
};

struct LaunchWindowReport {
  std::vector<WindowIntercept> intercepts;  // one per (target, mode), most-threatened first
  LaunchWindow window;
  double max_time_of_flight = 0.0;
  double budget = 0.0;
  double reach_tolerance = 0.0;
};

struct LaunchWindowSweepResult {
  LaunchWindow window;
  std::vector<ModifiedJulianDate> epochs;
  std::vector<InjectionEnvelope> envelopes;  // one per epoch
  std::vector<LaunchReachableSet> reachable_sets;
  LaunchWindowReport report;
};

namespace detail {
struct WindowSweepErrorCases {
  struct InvalidConfig {
    std::string detail;
  };
  struct NoModes {};
  struct EnvelopeFailed {
    InjectionSweepError error;
  };
  struct NominalAscentFailed {
    AscentError error;
  };
  struct ReachableSetFailed {
    Error error;
  };
  struct ScreenFailed {
    LaunchScreenError error;
  };
  struct PcRefinementFailed {
    LaunchPcError error;
  };
  using Variant = std::variant<InvalidConfig, NoModes, EnvelopeFailed, NominalAscentFailed, ReachableSetFailed,
                               ScreenFailed, PcRefinementFailed>;
};
}  // namespace detail

struct WindowSweepError : ErrorVariant<detail::WindowSweepErrorCases> {
  using ErrorVariant::ErrorVariant;
  std::string to_string() const;
};

// Every sweep failure reaches Python as ValueError.
inline Error::Kind error_kind(const WindowSweepError&) { return Error::Kind::InvalidArgument; }

// The smallest circular arc covering every angle: (start, end) — start > end wraps through 0 —
// and its width in [0, 2π).
struct RaanArc {
  std::pair<double, double> band{0.0, 0.0};
  double width = 0.0;
};
RaanArc raan_covering_arc(std::vector<double> values);

std::expected<LaunchWindowSweepResult, WindowSweepError> sweep_launch_window(
    const LaunchVehicle& vehicle, const LaunchSite& site, const LaunchWindow& window, double max_time_of_flight,
    const WindowSweepConfig& config, const Constellation& constellation);

}  // namespace nv
