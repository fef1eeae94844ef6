/*
 * Builds stages, vehicles and launch sites from checked values and derives their masses, ideal
 * delta-v, burn time and launch corridor. The make functions stop at the first bad value and
 * return it as an error. The calculations do not check again, so a record filled in or changed by
 * hand must keep the same limits.
 */
#include "launch/launch_vehicle.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/format.hpp"

namespace nv {

using constants::HALF_PI;
using constants::TWO_PI;

// The limits protect later divisions: delta_v divides by the dry mass, and the burn time divides
// by the thrust and the specific impulse.
std::expected<LaunchStage, LaunchVehicleError> LaunchStage::make(double dry_mass, std::vector<Tank> tanks,
                                                                 Thruster thruster) {
  if (!(std::isfinite(dry_mass) && dry_mass > 0.0)) return std::unexpected(LaunchVehicleError::StageDryMass{dry_mass});
  for (const Tank& tank : tanks) {
    // -0.0 compares equal to zero and passes.
    if (!(std::isfinite(tank.mass) && tank.mass >= 0.0))
      return std::unexpected(LaunchVehicleError::TankPropellantMass{tank.mass});
  }
  if (!(std::isfinite(thruster.isp) && thruster.isp > 0.0))
    return std::unexpected(LaunchVehicleError::ThrusterSpecificImpulse{thruster.isp});
  if (!(std::isfinite(thruster.thrust) && thruster.thrust > 0.0))
    return std::unexpected(LaunchVehicleError::ThrusterThrust{thruster.thrust});
  return LaunchStage{dry_mass, std::move(tanks), std::move(thruster)};
}

double LaunchStage::propellant_mass() const {
  // Negative zero is the neutral start of a floating-point sum: -0.0 plus any value is that value,
  // sign of zero included, while starting from 0.0 would turn a sum of negative zeros positive.
  double sum = -0.0;
  for (const Tank& tank : tanks) sum += tank.mass;
  return sum;
}

double LaunchStage::delta_v() const { return thruster.isp * STANDARD_GRAVITY_KM_S2 * std::log(wet_mass() / dry_mass); }

std::expected<LaunchVehicle, LaunchVehicleError> LaunchVehicle::make(std::vector<LaunchStage> stages,
                                                                     double payload_mass) {
  // remaining_stage_delta_v in the launch screen indexes the last stage without a check and relies
  // on this.
  if (stages.empty()) return std::unexpected(LaunchVehicleError::NoStage{});
  if (!(std::isfinite(payload_mass) && payload_mass >= 0.0))
    return std::unexpected(LaunchVehicleError::PayloadMass{payload_mass});
  return LaunchVehicle{std::move(stages), payload_mass};
}

double LaunchVehicle::dry_mass() const {
  double sum = 0.0;
  for (const LaunchStage& stage : stages) sum += stage.dry_mass;
  return sum;
}

double LaunchVehicle::wet_mass() const {
  double sum = 0.0;
  for (const LaunchStage& stage : stages) sum += stage.dry_mass + stage.propellant_mass();
  return sum;
}

// The riding mass stands on both sides of the mass ratio and so lowers it. A stage of 500 kg dry
// with 1000 kg of propellant has a ratio of 3 alone, but with 500 kg riding it is 2000 / 1000 = 2.
double LaunchVehicle::stage_delta_v(std::uint64_t index) const {
  if (index >= stages.size()) return 0.0;
  double upper = -0.0;
  for (std::size_t k = index + 1; k < stages.size(); ++k) upper += stages[k].dry_mass + stages[k].propellant_mass();
  const LaunchStage& stage = stages[index];
  const double riding = payload_mass + upper;
  return stage.thruster.isp * STANDARD_GRAVITY_KM_S2 *
         std::log((riding + (stage.dry_mass + stage.propellant_mass())) / (riding + stage.dry_mass));
}

double LaunchVehicle::total_delta_v() const {
  double sum = -0.0;
  for (std::size_t i = 0; i < stages.size(); ++i) sum += stage_delta_v(i);
  return sum;
}

// Propellant over mass flow, the stages one after another with no coast between them. At 300 s and
// 294199.5 N the flow is 100 kg/s, so 1000 kg lasts 10 s. Gravity is in m/s² here, unlike in the
// delta-v figures.
double LaunchVehicle::burn_to_depletion_time() const {
  double sum = 0.0;
  for (const LaunchStage& stage : stages)
    sum += stage.propellant_mass() / (stage.thruster.thrust / (stage.thruster.isp * STANDARD_GRAVITY));
  return sum;
}

std::expected<LaunchSite, Error> LaunchSite::make(GeodeticPosition position, double corridor_min, double corridor_max) {
  const auto check = [](const char* which, double value) -> std::expected<void, Error> {
    // NaN fails both comparisons and is refused. Bounds kept in this range can be compared
    // directly with a reduced azimuth.
    if (value >= 0.0 && value < TWO_PI) return {};
    return std::unexpected(Error::invalid_argument(
        fmt::format("launch-site corridor {} azimuth {} is outside the domain [0, 2π)", which, format_display(value))));
  };
  if (auto ok = check("min", corridor_min); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check("max", corridor_max); !ok) return std::unexpected(std::move(ok.error()));
  // A pad off the Earth places every flight and screen from it nowhere: NaN coordinates screen
  // nothing (an empty report read as "nothing at risk"), and a latitude of 100 rad or a pad
  // thousands of km deep flag targets from a point no vehicle stands on.
  if (!(std::abs(position.latitude) <= HALF_PI))
    return std::unexpected(Error::invalid_argument(fmt::format(
        "launch-site latitude {} rad is outside [-π/2, π/2] or not finite", format_display(position.latitude))));
  if (!std::isfinite(position.longitude))
    return std::unexpected(Error::invalid_argument(
        fmt::format("launch-site longitude {} rad is not finite", format_display(position.longitude))));
  // Written as a negated range test so that a NaN height is refused too.
  if (!(position.altitude >= LAUNCH_SITE_MIN_HEIGHT_KM && position.altitude <= LAUNCH_SITE_MAX_HEIGHT_KM))
    return std::unexpected(Error::invalid_argument(fmt::format(
        "launch-site height {} km is outside [{}, {}] km above the WGS-84 ellipsoid", format_display(position.altitude),
        format_display(LAUNCH_SITE_MIN_HEIGHT_KM), format_display(LAUNCH_SITE_MAX_HEIGHT_KM))));
  return LaunchSite{std::move(position), corridor_min, corridor_max};
}

// fmod keeps the sign of its argument, so -π/2 stays negative and becomes 3π/2 after the addition.
double reduce_azimuth(double azimuth) {
  double r = std::fmod(azimuth, TWO_PI);
  if (r < 0.0) r += TWO_PI;
  return r;
}

bool LaunchSite::contains_azimuth(double azimuth) const {
  if (!std::isfinite(azimuth)) return false;
  const double r = reduce_azimuth(azimuth);
  // Equal bounds allow that single heading. With a minimum of 5.5 and a maximum of 0.5 the
  // corridor wraps, and the test below accepts 6.0 and 0.2 but not 3.0.
  if (corridor_min <= corridor_max) return corridor_min <= r && r <= corridor_max;
  return r >= corridor_min || r <= corridor_max;
}

// A corridor from 5.5 to 0.5 is 0.5 + (2π - 5.5), about 1.28 rad wide.
double LaunchSite::corridor_span() const {
  if (corridor_min <= corridor_max) return corridor_max - corridor_min;
  return corridor_max + (TWO_PI - corridor_min);
}

}  // namespace nv
