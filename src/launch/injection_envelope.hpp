// The injection envelope: a fixed grid of gravity-turn ascents over launch azimuth, kick angle
// and energy allocation, flown forward on the pool, each injection either admitted with its
// osculating elements or excluded (not closed, or perigee below a floor).
#pragma once

#include <cstddef>
#include <expected>
#include <utility>
#include <variant>
#include <vector>

#include "elements/cartesian_state.hpp"
#include "elements/keplerian.hpp"
#include "enums/core_options.hpp"
#include "launch/ascent.hpp"
#include "launch/launch_errors.hpp"
#include "launch/launch_vehicle.hpp"

namespace nv {

struct InjectionEnvelopeConfig {
  PerformancePriority priority = PerformancePriority::Balanced;
  KickTrigger kick_trigger{KickTrigger::Kind::Altitude, 2000.0};
  std::pair<double, double> kick_angle_range{0.3, 0.6};  // rad
  std::pair<double, double> energy_range{0.85, 1.0};
  double perigee_altitude_floor = 0.0;  // km above the WGS-84 equatorial radius
};

struct InjectionSample {
  CartesianState state;  // TEME, at its own injection epoch
  double launch_azimuth = 0.0;
  double kick_angle = 0.0;
  double energy_allocation = 0.0;
  KeplerianElements elements;
};

struct InjectionEnvelope {
  ModifiedJulianDate launch_epoch;
  InjectionEnvelopeConfig config;
  std::vector<InjectionSample> samples;  // grid order, never empty
  std::size_t total_grid_points = 0;
  std::size_t excluded_count = 0;
};

// Values per grid axis: Precision 7, Balanced 5, Speed 3.
std::size_t envelope_axis_points(PerformancePriority priority);

// The configuration checks, first failure wins; the kick trigger is not checked here.
std::expected<void, InjectionSweepError> validate_envelope_config(const InjectionEnvelopeConfig& config);

// What one grid point's ascent gives: an admissible sample, an exclusion, or an ascent error.
struct EnvelopeExcluded {};
using EnvelopeOutcome = std::variant<InjectionSample, EnvelopeExcluded, AscentError>;

// The shared, read-only inputs of every grid point of one sweep.
struct EnvelopeContext {
  const InjectionEnvelopeConfig* config;
  const LaunchVehicle* vehicle;
  const LaunchSite* site;
  ModifiedJulianDate launch_epoch;
  const CartesianState* liftoff;
  double burn_to_depletion = 0.0;  // s
};

// One grid point (azimuth, kick angle, energy allocation).
EnvelopeOutcome envelope_sample_kernel(double azimuth, double kick_angle, double energy_allocation,
                                       const EnvelopeContext& context);

// The sweep over the whole grid, on the pool; `liftoff` is the pad's TEME state at the epoch.
std::expected<InjectionEnvelope, InjectionSweepError> sweep_injection_envelope(const LaunchVehicle& vehicle,
                                                                               const LaunchSite& site,
                                                                               const ModifiedJulianDate& launch_epoch,
                                                                               const InjectionEnvelopeConfig& config,
                                                                               const CartesianState& liftoff);

// The sweep entry: builds the liftoff state once, then sweeps.
std::expected<InjectionEnvelope, InjectionSweepError> sweep_injection_envelope(const LaunchVehicle& vehicle,
                                                                               const LaunchSite& site,
                                                                               const ModifiedJulianDate& launch_epoch,
                                                                               const InjectionEnvelopeConfig& config);

}  // namespace nv
