// A new launch into a suspected orbit: the first epoch in a window at which a nominal ascent
// from the site reaches the suspected plane, a guided ascent onto a circular parking orbit in
// that plane (a shooting solve over azimuth, kick angle and cutoff), a staged insertion onto the
// full suspected orbit, and one continuous truth arc from liftoff.
#pragma once

#include <expected>
#include <optional>

#include "bodies/satellite/satellite.hpp"
#include "core/error.hpp"
#include "elements/keplerian.hpp"
#include "launch/ascent.hpp"
#include "launch/launch_errors.hpp"
#include "launch/launch_scenario_report.hpp"
#include "launch/window_sweep.hpp"
#include "propagation/targeting/burn_dispersion.hpp"

namespace nv {

// Builders store what they are given; nothing is range-checked.
struct NewLaunchConfig {
  PerformancePriority priority = PerformancePriority::Balanced;
  double parking_altitude = 185.0;  // km
  TimeSpan settled_tail{0, 3'600'000'000'000};
  TimeSpan ephemeris_step{0, 60'000'000'000};
  BurnExecutionMode burn_mode = BurnExecutionMode::Finite;
  std::optional<BurnDispersion> dispersion;
};

struct NewLaunchScenario {
  Satellite satellite;  // named "new_launch"; its cache is the arc from liftoff
  LaunchScenarioReport report;
};

// What the launch-time scan flies at every sample: the nominal ascent (kick at 2000 m of
// altitude, 0.4 rad, burn to depletion) from `start` + t.
struct NodeScan {
  const LaunchVehicle* vehicle;
  const LaunchSite* site;
  ModifiedJulianDate start;
  double azimuth = 0.0;
  PerformancePriority priority = PerformancePriority::Balanced;
  double target_raan = 0.0;
};

// The injection node minus the target node, reduced into (−π, π], of the nominal ascent lifting
// off t seconds (to the nanosecond) after the scan's start, or the ascent's error.
std::expected<double, AscentError> nominal_node_error(const NodeScan& scan, double t);

// Every failure is a request the call cannot serve (ValueError at the Python boundary): the
// scenario error's text, or the time-system conversion's when an epoch difference cannot be
// formed.
std::expected<NewLaunchScenario, Error> new_launch_into_suspected_orbit(const LaunchSite& site,
                                                                        const LaunchVehicle& vehicle,
                                                                        const KeplerianElements& suspected,
                                                                        const LaunchWindow& window,
                                                                        const NewLaunchConfig& config);

}  // namespace nv
