/*
 * Samples the orbits a vehicle can reach from a site by flying one gravity-turn ascent per grid
 * point and keeping those that end in an acceptable orbit. The sweep checks the configuration,
 * lays out the whole grid, then maps the kernel over it in parallel; the kernel flies a single
 * point and returns a sample, an exclusion or an error. Tasks share one read-only context and meet
 * again only in the serial loop that sorts their outcomes. Exclusions are merely counted, while an
 * ascent error fails the whole sweep.
 */
#include "launch/injection_envelope.hpp"

#include <cmath>

#include "core/constants.hpp"
#include "enums/priority_choice.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"

namespace nv {
namespace {

using constants::HALF_PI;
using constants::WGS84_MU;

// The equatorial radius that the perigee floor is measured from, so altitudes here are above a
// sphere, not above the ellipsoid at the perigee's latitude.
constexpr double EARTH_RADIUS_KM = 6378.137;

struct GridPoint {
  double azimuth;
  double kick_angle;
  double energy;
};

// Both ends of the range are sampled: for 0.3 to 0.6 with n = 5, k = 1 gives 0.3 + 0.3 * 1 / 4 =
// 0.375. Needs n of at least 2, or the division is by zero.
double axis_value(std::pair<double, double> range, std::size_t k, std::size_t n) {
  return range.first + (range.second - range.first) * static_cast<double>(k) / static_cast<double>(n - 1);
}

}  // namespace

// The flights grow with the cube of this value: 343, 125 or 27. Each value must stay above 1
// because the grid spacing divides by n - 1.
std::size_t envelope_axis_points(PerformancePriority priority) { return by_priority<std::size_t>(priority, 7, 5, 3); }

std::expected<void, InjectionSweepError> validate_envelope_config(const InjectionEnvelopeConfig& config) {
  const auto refuse = [](const char* message) { return std::unexpected(InjectionSweepError::InvalidConfig{message}); };
  const auto [kick_min, kick_max] = config.kick_angle_range;
  if (!(std::isfinite(kick_min) && std::isfinite(kick_max))) return refuse("kick-angle bounds must be finite");
  // Equal bounds pass; that axis then repeats one value n times, and each repeat is flown and
  // counted.
  if (!(kick_min <= kick_max && kick_min >= 0.0 && kick_max <= HALF_PI))
    return refuse("kick-angle range must satisfy 0 <= min <= max <= pi/2");
  const auto [energy_min, energy_max] = config.energy_range;
  if (!(std::isfinite(energy_min) && std::isfinite(energy_max)))
    return refuse("energy-allocation bounds must be finite");
  if (!(energy_min <= energy_max && energy_min > 0.0 && energy_max <= 1.0))
    return refuse("energy-allocation range must satisfy 0 < min <= max <= 1");
  if (!std::isfinite(config.perigee_altitude_floor)) return refuse("perigee-altitude floor must be finite");
  return {};
}

EnvelopeOutcome envelope_sample_kernel(double azimuth, double kick_angle, double energy_allocation,
                                       const EnvelopeContext& context) {
  // Checked again here because the kernel can be called directly, without the configuration
  // checks.
  if (!(std::isfinite(kick_angle) && kick_angle >= 0.0 && kick_angle <= HALF_PI))
    return AscentError{AscentError::InvalidKickAngle{kick_angle}};
  const KickTrigger& trigger = context.config->kick_trigger;
  // The configuration checks leave the trigger out, so a bad one surfaces here as an ascent error
  // and fails the sweep.
  if (auto ok = trigger.validate(); !ok) return std::move(ok.error());
  GravityTurnSteering steering{trigger, std::nullopt, kick_angle};
  // A full allocation leaves the cutoff unset. The negated comparison also sends NaN into this
  // branch, where the finite check refuses it. With 400 s to depletion, 0.85 cuts off at 340 s.
  if (!(energy_allocation >= 1.0)) {
    const double cutoff = energy_allocation * context.burn_to_depletion;
    if (!(std::isfinite(cutoff) && cutoff > 0.0)) return AscentError{AscentError::InvalidCutoff{cutoff}};
    steering.cutoff = cutoff;
  }
  auto flight = fly_to_injection(*context.vehicle, *context.site, context.launch_epoch, AscentSteering{steering},
                                 *context.liftoff, azimuth, ascent_step(context.config->priority));
  if (!flight) {
    // A steering that flies into the ground reaches no orbit: excluded like a perigee under the floor.
    if (std::holds_alternative<AscentError::BelowSurface>(flight.error().value)) return EnvelopeExcluded{};
    return std::move(flight.error());
  }
  auto elements = flight->state.to_keplerian(WGS84_MU);
  if (!elements) return EnvelopeExcluded{};
  // Perigee radius is a(1 - e): a = 6600 km and e = 0.02 give 6468 km, an altitude of 89.863 km.
  const double perigee_altitude = elements->semi_major_axis * (1.0 - elements->eccentricity) - EARTH_RADIUS_KM;
  // A perigee exactly at the floor is admitted. NaN compares false here, which is why it needs its
  // own check below.
  if (context.config->perigee_altitude_floor > perigee_altitude) return EnvelopeExcluded{};
  // A NaN perigee is no orbit to admit.
  if (std::isnan(perigee_altitude)) return EnvelopeExcluded{};
  return InjectionSample{flight->state, azimuth, kick_angle, energy_allocation, *elements};
}

std::expected<InjectionEnvelope, InjectionSweepError> sweep_injection_envelope(const LaunchVehicle& vehicle,
                                                                               const LaunchSite& site,
                                                                               const ModifiedJulianDate& launch_epoch,
                                                                               const InjectionEnvelopeConfig& config,
                                                                               const CartesianState& liftoff) {
  if (auto ok = validate_envelope_config(config); !ok) return std::unexpected(std::move(ok.error()));
  const std::size_t n = envelope_axis_points(config.priority);
  const double span = site.corridor_span();
  std::vector<GridPoint> grid;
  grid.reserve(n * n * n);
  for (std::size_t i = 0; i < n; ++i) {
    // Steps are taken along the corridor's span from its lower end, and the sum is reduced
    // afterwards because it may leave the normal azimuth range.
    const double azimuth =
        reduce_azimuth(site.corridor_min + span * static_cast<double>(i) / static_cast<double>(n - 1));
    for (std::size_t j = 0; j < n; ++j) {
      const double kick = axis_value(config.kick_angle_range, j, n);
      // Energy varies fastest and azimuth slowest, so a point sits at i * n * n + j * n + k: with
      // n = 3, (1, 2, 0) is index 15. This order carries through to the samples.
      for (std::size_t k = 0; k < n; ++k) grid.push_back({azimuth, kick, axis_value(config.energy_range, k, n)});
    }
  }
  // The context only points at the caller's objects, so it must not outlive this call. The burn
  // time is computed once for the whole grid.
  const EnvelopeContext context{&config, &vehicle, &site, launch_epoch, &liftoff, vehicle.burn_to_depletion_time()};
  const std::vector<EnvelopeOutcome> outcomes = parallel::map(grid.size(), [&](std::size_t index) -> EnvelopeOutcome {
    // A stopped sweep keeps nothing; the remaining points are not flown.
    if (parallel::stop_requested()) return EnvelopeExcluded{};
    const GridPoint& point = grid[index];
    return envelope_sample_kernel(point.azimuth, point.kick_angle, point.energy, context);
  });
  InjectionEnvelope envelope{launch_epoch, config, {}, grid.size(), 0};
  envelope.samples.reserve(grid.size());
  for (const EnvelopeOutcome& outcome : outcomes) {
    if (std::holds_alternative<EnvelopeExcluded>(outcome)) {
      ++envelope.excluded_count;
    } else if (const auto* error = std::get_if<AscentError>(&outcome)) {
      // The first error in grid order is reported, whichever flight finished first, and samples
      // gathered so far are dropped.
      return std::unexpected(InjectionSweepError::Ascent{*error});
    } else {
      envelope.samples.push_back(std::get<InjectionSample>(outcome));
    }
  }
  // Keeps the rule that a returned envelope has at least one sample.
  if (envelope.samples.empty()) return std::unexpected(InjectionSweepError::NoAdmissibleOrbit{grid.size()});
  return envelope;
}

std::expected<InjectionEnvelope, InjectionSweepError> sweep_injection_envelope(const LaunchVehicle& vehicle,
                                                                               const LaunchSite& site,
                                                                               const ModifiedJulianDate& launch_epoch,
                                                                               const InjectionEnvelopeConfig& config) {
  // Checked before the liftoff state is built, so a bad configuration is reported ahead of a site
  // or epoch problem.
  if (auto ok = validate_envelope_config(config); !ok) return std::unexpected(std::move(ok.error()));
  auto liftoff = liftoff_state(site, launch_epoch);
  if (!liftoff) return std::unexpected(InjectionSweepError::Ascent{std::move(liftoff.error())});
  return sweep_injection_envelope(vehicle, site, launch_epoch, config, *liftoff);
}

}  // namespace nv
