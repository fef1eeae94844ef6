// Gravity-turn (or pitch-table) ascent of a multi-stage vehicle from its pad to injection:
// point-mass plus J2 gravity and stage thrust, integrated in TEME by fixed-step RK4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/constants.hpp"
#include "elements/cartesian_state.hpp"
#include "enums/core_options.hpp"
#include "launch/ascent_error.hpp"
#include "launch/launch_vehicle.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

inline constexpr double ASCENT_MU = constants::WGS84_MU;       // km³/s²
inline constexpr double ASCENT_J2_FACTOR = 26332703476.71455;  // 1.5·J2·μ·Re² [km⁵/s²]
inline constexpr double ASCENT_EARTH_RATE = 7.2921158553e-5;   // rad/s about TEME z
inline constexpr double ASCENT_TIME_TOLERANCE = 1e-9;          // s
// The most integration steps one flight may take: a weak upper stage could otherwise ask for a
// flight of billions of samples.
inline constexpr std::size_t MAX_ASCENT_STEPS = 10'000'000;

struct KickTrigger {
  enum class Kind { Altitude, Time };
  Kind kind = Kind::Altitude;
  double threshold = 0.0;  // m of radius gained since liftoff, or s after liftoff

  // The threshold must be finite and not negative (-0.0 passes).
  std::expected<void, AscentError> validate() const;
};

struct GravityTurnSteering {
  KickTrigger trigger;
  std::optional<double> cutoff;  // s after liftoff
  double kick_angle = 0.0;       // rad, tilt of the velocity off vertical toward the azimuth

  // Checks the kick angle (finite, [0, π/2]) and then the trigger threshold.
  static std::expected<GravityTurnSteering, AscentError> make(double kick_angle, KickTrigger trigger);
  // A copy with a commanded cutoff (finite, > 0).
  std::expected<GravityTurnSteering, AscentError> with_cutoff(double cutoff_time) const;
};

struct PitchTableSteering {
  std::optional<double> cutoff;                  // s after liftoff
  std::vector<std::pair<double, double>> knots;  // (time [s], pitch off local vertical [rad])
};

using AscentSteering = std::variant<GravityTurnSteering, PitchTableSteering>;

struct AscentProfile {
  std::vector<CartesianState> states;  // TEME, liftoff first, injection last; each with velocity and acceleration
  std::vector<double> masses;          // kg, one per state
  std::optional<std::size_t> kick_index;
  std::vector<std::size_t> separation_indices;
};

// What a flight without recording keeps.
struct InjectionFlight {
  CartesianState state;
  double mass = 0.0;  // kg
  std::size_t separation_count = 0;
  std::size_t sample_count = 0;
};

// The integration step of a priority: Precision 0.02 s, Balanced 0.1 s, Speed 0.5 s.
double ascent_step(PerformancePriority priority);

// The pad's TEME state at the epoch (its Earth-rotation velocity included).
std::expected<CartesianState, AscentError> liftoff_state(const LaunchSite& site, const ModifiedJulianDate& epoch);

// Flies the ascent with every sample kept. `coasts` is empty or holds one duration per
// inter-stage boundary; a passed liftoff state is used as it is.
std::expected<AscentProfile, AscentError> fly_ascent(const LaunchVehicle& vehicle, const LaunchSite& site,
                                                     const ModifiedJulianDate& launch_epoch,
                                                     std::span<const double> coasts, const AscentSteering& steering,
                                                     const std::optional<CartesianState>& liftoff,
                                                     double launch_azimuth, double step);

// The same flight without coasts, keeping only the latest sample: nothing is allocated per step.
std::expected<InjectionFlight, AscentError> fly_to_injection(const LaunchVehicle& vehicle, const LaunchSite& site,
                                                             const ModifiedJulianDate& launch_epoch,
                                                             const AscentSteering& steering,
                                                             const std::optional<CartesianState>& liftoff,
                                                             double launch_azimuth, double step);

}  // namespace nv
