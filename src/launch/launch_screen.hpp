// The at-risk intercept screen: for every member of a constellation, the smallest departure
// delta-v that puts an interceptor launched from a site on the member within a horizon, by a
// direct ascent (impulsive at the pad) or a co-orbital chase from a nominal injection; members
// within the mode's budget are flagged. Optimistic by design: no drag, ideal delta-v, exact hits.
#pragma once

#include <cstdint>
#include <span>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bodies/constellation/constellation.hpp"
#include "bodies/satellite/satellite.hpp"
#include "core/error.hpp"
#include "core/error_variant.hpp"
#include "launch/ascent.hpp"
#include "launch/launch_intercept.hpp"
#include "launch/launch_vehicle.hpp"

namespace nv {

// The longest intercept horizon and post-intercept tail [s], 30 days: an intercept is a matter
// of hours to days, and a horizon of years is years of crossings per target before any answer.
inline constexpr double MAX_INTERCEPT_SPAN_SECONDS = 30.0 * 86400.0;

struct CoOrbitalScreenConfig {
  double launch_azimuth = 0.0;  // rad
  GravityTurnSteering steering;
  std::uint64_t max_revs = 0;
};

struct LaunchScreenConfig {
  PerformancePriority priority = PerformancePriority::Balanced;
  double reach_tolerance = 1.0;  // km
  std::optional<CoOrbitalScreenConfig> co_orbital;
};

namespace detail {
struct LaunchScreenErrorCases {
  struct InvalidConfig {
    std::string detail;
  };
  struct NoModes {};
  struct MissingCoOrbitalConfig {};
  struct NominalAscent {
    AscentError error;
  };
  struct SiteState {
    std::string detail;
  };
  using Variant = std::variant<InvalidConfig, NoModes, MissingCoOrbitalConfig, NominalAscent, SiteState>;
};
}  // namespace detail

struct LaunchScreenError : ErrorVariant<detail::LaunchScreenErrorCases> {
  using ErrorVariant::ErrorVariant;
  std::string to_string() const;
};

// Every screen refusal is the request's.
inline Error::Kind error_kind(const LaunchScreenError&) { return Error::Kind::InvalidArgument; }

struct InterceptCandidate {
  double min_delta_v = 0.0;        // km/s
  double time_to_intercept = 0.0;  // s from liftoff
  CartesianVector intercept_velocity;
  std::optional<ModifiedJulianDate> intercept_epoch;  // absent: no crossing found
  bool prograde = true;                               // the chosen arc's sense about +Z
  std::uint64_t underground_arcs = 0;  // arcs that would have been the best so far, left out: through the Earth
};

// What the co-orbital pass needs of a nominal ascent already flown for the launch epoch.
struct NominalInjection {
  CartesianState state;   // TEME, at the injection epoch
  double mass = 0.0;      // kg
  std::size_t stage = 0;  // burning at injection
};

// Crossing step [s], co-orbital samples per target period, nominal-ascent step [s].
struct ScreenGrid {
  double crossing_step;
  std::uint64_t samples_per_period;
  double ascent_step;
};
ScreenGrid screen_grid(PerformancePriority priority);

// The refusal of a horizon beyond MAX_INTERCEPT_SPAN_SECONDS, naming the argument.
std::string horizon_beyond_limit(double max_time_of_flight);

// Ideal delta-v of the propellant left in stage k (clamped to the top stage) at mass m [km/s].
double remaining_stage_delta_v(const LaunchVehicle& vehicle, std::size_t stage, double mass);

// The cheapest two-body pad-to-crossing transfer on the crossing grid whose arc clears the floor
// its truth flight is held to; crossings at the times of `left_out` [s from liftoff] are passed by.
InterceptCandidate direct_ascent_search(const CartesianVector& pad_position, const CartesianVector& pad_velocity,
                                        const ModifiedJulianDate& launch_epoch, const Satellite& target,
                                        double max_time_of_flight, double crossing_step, double budget,
                                        std::span<const double> left_out = {});

InterceptCandidate co_orbital_search(const CartesianState& injection, const ModifiedJulianDate& launch_epoch,
                                     const Satellite& target, std::uint64_t max_revs, std::uint64_t samples_per_period,
                                     double max_time_of_flight, double budget);

std::expected<LaunchInterceptReport, LaunchScreenError> screen_launch_intercepts(
    const LaunchVehicle& vehicle, const LaunchSite& site, const ModifiedJulianDate& launch_epoch,
    const std::vector<LaunchInterceptMode>& modes, const LaunchScreenConfig& config, const Constellation& constellation,
    double max_time_of_flight, const std::optional<NominalInjection>& nominal = std::nullopt);

}  // namespace nv
