// Launch vehicles, their stages and launch sites: plain records checked once when made, and the
// ideal rocket-equation figures every launch computation starts from.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "elements/geodetic.hpp"
#include "elements/surface_height.hpp"
#include "launch/launch_errors.hpp"
#include "propagation/targeting/propulsion.hpp"

namespace nv {

struct LaunchStage {
  double dry_mass = 0.0;    // kg, finite and > 0
  std::vector<Tank> tanks;  // attachment order, masses finite and >= 0
  Thruster thruster;        // thrust and isp finite and > 0

  // Checks in order: dry mass, the first bad tank, the specific impulse, the thrust.
  static std::expected<LaunchStage, LaunchVehicleError> make(double dry_mass, std::vector<Tank> tanks,
                                                             Thruster thruster);

  // Tank masses summed in list order from -0.0 (a stage without tanks has -0.0) [kg].
  double propellant_mass() const;
  double wet_mass() const { return dry_mass + propellant_mass(); }
  // Single-burn Tsiolkovsky delta-v of the stage alone [km/s].
  double delta_v() const;
};

struct LaunchVehicle {
  std::vector<LaunchStage> stages;  // bottom-first, at least one
  double payload_mass = 0.0;        // kg, finite and >= 0

  // "no stage" is checked before the payload.
  static std::expected<LaunchVehicle, LaunchVehicleError> make(std::vector<LaunchStage> stages, double payload_mass);

  double dry_mass() const;  // payload excluded [kg]
  double wet_mass() const;  // payload excluded [kg]
  // Delta-v of stage `index` with the stages above and the payload riding as inert mass; 0.0 for
  // an index at or beyond the stage count [km/s].
  double stage_delta_v(std::uint64_t index) const;
  // Sum of the stacked delta-v of every stage from -0.0 [km/s].
  double total_delta_v() const;
  // Sum of propellant / mass-flow over the stages: the time to burn every stage dry [s].
  double burn_to_depletion_time() const;
};

// The heights a pad may have [km above the WGS-84 ellipsoid]: from as deep as a flight may start
// (mean sea level lies up to 0.11 km below the ellipsoid) up to a carrier aircraft or balloon.
inline constexpr double LAUNCH_SITE_MIN_HEIGHT_KM = -SURFACE_TOLERANCE_KM;
inline constexpr double LAUNCH_SITE_MAX_HEIGHT_KM = 50.0;

struct LaunchSite {
  GeodeticPosition position;  // the pad
  double corridor_min = 0.0;  // rad, [0, 2π)
  double corridor_max = 0.0;  // rad, [0, 2π); below the minimum the corridor wraps through north

  // Each bound must satisfy 0 <= value < 2π, the minimum checked first; then the pad must be on
  // the Earth: latitude within ±π/2, a finite longitude, a height within the band above.
  static std::expected<LaunchSite, Error> make(GeodeticPosition position, double corridor_min, double corridor_max);

  // Whether an azimuth of any value, reduced into [0, 2π), lies in the corridor (both bounds
  // included); a non-finite azimuth never does.
  bool contains_azimuth(double azimuth) const;
  // Width of the corridor, plus 2π when it wraps through north [rad].
  double corridor_span() const;
};

// An angle reduced into [0, 2π) by the truncated remainder, plus 2π when negative.
double reduce_azimuth(double azimuth);

}  // namespace nv
