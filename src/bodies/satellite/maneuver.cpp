#include "bodies/satellite/maneuver.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/format.hpp"
#include "enums/model_options.hpp"
#include "log/log.hpp"
#include "parallel/cancel.hpp"
#include "propagation/integrator/finite_burn.hpp"
#include "propagation/targeting/propulsion_checks.hpp"

namespace nv {
namespace {

constexpr const char* LOG_TARGET = "norvane::bodies::satellite";
// Propellant a satellite may burn beyond what its tanks hold: rounding in the rocket equation,
// not a reserve.
constexpr double PROPELLANT_SLACK_KG = 1e-9;
constexpr double FRACTION_SUM_TOLERANCE = 1e-6;

PropagationError invalid_maneuver(std::string detail) {
  return {PropagationErrorKind::InvalidManeuver, std::move(detail)};
}

PropagationError fuel_exhausted() { return {PropagationErrorKind::FuelExhausted, {}}; }

double propellant_on_board(const Satellite& satellite) {
  double total = 0.0;
  for (const Tank& tank : satellite.tanks) total += tank.mass;
  return total;
}

// One tank a thruster draws on and its share of the flow: the first tank of the connection's id,
// with the shares of repeated connections to it added; no tank when the satellite carries none
// of that id.
struct TankDraw {
  Tank* tank = nullptr;
  std::string_view tank_id;
  double share = 0.0;
};

std::vector<TankDraw> connected_draws(Satellite& satellite, const Thruster& engine) {
  std::vector<TankDraw> draws;
  for (const TankConnection& connection : engine.connections) {
    if (connection.fraction == 0.0) continue;
    auto tank = std::find_if(satellite.tanks.begin(), satellite.tanks.end(),
                             [&](const Tank& candidate) { return candidate.id == connection.tank_id; });
    Tank* found = tank == satellite.tanks.end() ? nullptr : &*tank;
    auto same = std::find_if(draws.begin(), draws.end(), [&](const TankDraw& draw) {
      return found != nullptr ? draw.tank == found : draw.tank == nullptr && draw.tank_id == connection.tank_id;
    });
    if (same == draws.end())
      draws.push_back({found, connection.tank_id, connection.fraction});
    else
      same->share += connection.fraction;
  }
  return draws;
}

std::expected<ManeuverResult, PropagationError> fly_impulsive(Satellite& satellite, const Maneuver& maneuver,
                                                              bool skip_burn_states) {
  auto state = satellite.state_at_epoch_mut(maneuver.epoch, ReferenceFrame::TEME);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!state->velocity) return std::unexpected(PropagationError{PropagationErrorKind::VelocityRequired, {}});
  const Eigen::Vector3d r = state->position.to_eigen();
  const Eigen::Vector3d v = state->velocity->to_eigen();
  FiniteBurn pointing;
  pointing.direction = maneuver.direction.to_eigen();
  pointing.frame = maneuver.reference_frame;
  const Eigen::Vector3d unit = direction_to_inertial(pointing, r, v);
  const CartesianState after{maneuver.epoch, state->position,
                             CartesianVector::from_eigen(v + maneuver.magnitude * unit), std::nullopt,
                             ReferenceFrame::TEME};

  adopt_post_burn_state(satellite, after);
  ManeuverResult result{after, 0.0, 0.0, {}};
  if (!skip_burn_states) result.burn_states.push_back(after);
  return result;
}

std::expected<ManeuverResult, PropagationError> fly_finite(Satellite& satellite, const Maneuver& maneuver,
                                                           const std::string& name, bool skip_burn_states) {
  const auto found = std::find_if(satellite.thrusters.begin(), satellite.thrusters.end(),
                                  [&](const Thruster& thruster) { return thruster.id == name; });
  if (found == satellite.thrusters.end())
    return std::unexpected(PropagationError{PropagationErrorKind::MissingThruster, name});
  const Thruster engine = *found;

  double fraction_sum = 0.0;
  for (const TankConnection& connection : engine.connections) fraction_sum += connection.fraction;
  // Written so that a NaN share is refused too: it would leave NaN in the tanks.
  if (!(std::abs(fraction_sum - 1.0) <= FRACTION_SUM_TOLERANCE)) {
    return std::unexpected(
        invalid_maneuver(fmt::format("thruster {} tank-connection fractions sum to {}, expected 1.0 within 1e-6", name,
                                     format_display(fraction_sum))));
  }
  // Shares summing to one may still pair a negative one with one above one: the negative share
  // would pour propellant back into its tank.
  for (const TankConnection& connection : engine.connections) {
    if (!(connection.fraction >= 0.0 && connection.fraction <= 1.0)) {
      return std::unexpected(
          invalid_maneuver(fmt::format("thruster {} tank-connection fraction {} for tank {} is outside [0, 1]", name,
                                       format_display(connection.fraction), connection.tank_id)));
    }
  }
  // A record built natively skips the constructor's check; a negative specific impulse would run
  // the rocket equation backwards and fill the tanks.
  if (auto usable = check_specific_impulse(engine.isp); !usable)
    return std::unexpected(invalid_maneuver(usable.error().message()));

  const double propellant = propellant_on_board(satellite);
  const double mass = satellite.tanks.empty() ? satellite.physical_properties.mass : satellite.dry_mass + propellant;
  if (!(mass > 0.0)) return std::unexpected(fuel_exhausted());

  // Rocket equation at the current mass: the propellant the impulse needs, burnt at the
  // thruster's constant flow.
  const double flow = engine.mass_flow_rate();
  const double needed = mass - mass * std::exp(-maneuver.magnitude / engine.exhaust_velocity());
  const double duration = needed / flow;
  const double charged = flow * duration;
  // A thruster without thrust (or with a negative one) never delivers the impulse: an infinite
  // or negative burn would stall the integration or run it backwards.
  if (!(std::isfinite(duration) && duration >= 0.0))
    return std::unexpected(invalid_maneuver("the burn duration " + format_display(duration) + " is not valid"));
  // The propellant comes only from the connected tanks, each paying its share: propellant in
  // other tanks cannot feed this thruster, and a connection to a tank the satellite does not
  // carry delivers nothing.
  auto draws = connected_draws(satellite, engine);
  for (const TankDraw& draw : draws) {
    const double available = draw.tank == nullptr ? 0.0 : draw.tank->mass;
    if (!(charged * draw.share <= available + PROPELLANT_SLACK_KG)) return std::unexpected(fuel_exhausted());
  }

  // The arc is centred on the maneuver epoch, symmetric to the nanosecond: its end state carries
  // the epoch + half (the duration rounded on its own can end a nanosecond earlier).
  const TimeSpan half = TimeSpan::from_seconds(duration * 0.5);
  const ModifiedJulianDate start = maneuver.epoch - half;
  const ModifiedJulianDate end = maneuver.epoch + half;
  auto initial = satellite.state_at_epoch_mut(start, ReferenceFrame::TEME);
  if (!initial) return std::unexpected(std::move(initial.error()));

  // The thrust lasts the duration itself, which ends within a nanosecond of that end: the impulse
  // flown then follows the one asked for continuously, not in steps of a nanosecond's thrust.
  const Eigen::Vector3d direction = maneuver.direction.to_eigen();
  const FiniteBurn burn{direction / direction.norm(), engine.thrust, engine.isp, mass, duration, start,
                        maneuver.reference_frame};
  std::optional<CartesianState> centre;
  if (!skip_burn_states) {
    Integrator fresh = satellite.integrator.fresh();
    auto state = fresh.propagate_with_finite_burn(maneuver.epoch, *initial, satellite.physical_properties, burn);
    if (!state) return std::unexpected(std::move(state.error()));
    centre = std::move(*state);
  }
  auto after =
      satellite.integrator.get().propagate_with_finite_burn(end, *initial, satellite.physical_properties, burn);
  if (!after) return std::unexpected(std::move(after.error()));

  // What leaves the tanks is what is reported: the shares may sum to one only within 1e-6, and
  // a tank stops at zero within the slack.
  double drawn = 0.0;
  for (const TankDraw& draw : draws) {
    if (draw.tank == nullptr) continue;
    const double before = draw.tank->mass;
    draw.tank->mass = std::max(before - charged * draw.share, 0.0);
    drawn += before - draw.tank->mass;
  }
  if (!satellite.tanks.empty())
    satellite.physical_properties.mass = satellite.dry_mass + propellant_on_board(satellite);
  adopt_post_burn_state(satellite, *after);

  ManeuverResult result{*after, drawn, duration, {}};
  if (!skip_burn_states) result.burn_states = {std::move(*initial), std::move(*centre), std::move(*after)};
  return result;
}

}  // namespace

void adopt_post_burn_state(Satellite& satellite, CartesianState state) {
  satellite = std::move(satellite).with_cartesian_state(std::move(state));
  // A copy keeps the settings and starts with empty working memory: the force-model workspace
  // and the multi-step history belong to the orbit before the burn.
  satellite.integrator = SatelliteIntegrator(satellite.integrator);
}

std::expected<ManeuverResult, PropagationError> execute_maneuver(Satellite& satellite, const Maneuver& maneuver,
                                                                 const std::optional<std::string>& thruster,
                                                                 bool skip_burn_states) {
  // Also refuses NaN, which would otherwise reach the committed state.
  if (!(maneuver.magnitude > 0.0)) return std::unexpected(invalid_maneuver("magnitude must be positive"));
  // An infinite impulse would commit an infinite velocity (or burn the whole vehicle).
  if (!std::isfinite(maneuver.magnitude)) return std::unexpected(invalid_maneuver("magnitude must be finite"));
  if (maneuver.magnitude > MAX_MANEUVER_DELTA_V) {
    return std::unexpected(
        invalid_maneuver(fmt::format("magnitude must be at most {} km/s", format_display(MAX_MANEUVER_DELTA_V))));
  }
  if (auto usable = check_burn_direction(maneuver.direction.to_eigen()); !usable)
    return std::unexpected(std::move(usable.error()));
  NV_INFO(LOG_TARGET, "Executing {} maneuver for satellite {} at epoch {} ({:.3f} m/s)",
          enum_text(thruster ? CorrectionStage::FINITE : CorrectionStage::IMPULSIVE), satellite.id, maneuver.epoch,
          maneuver.magnitude * 1000.0);
  if (!thruster) return fly_impulsive(satellite, maneuver, skip_burn_states);
  return fly_finite(satellite, maneuver, *thruster, skip_burn_states);
}

std::expected<TrialFlight, PropagationError> trial_flight(Satellite& satellite, const std::vector<TrialBurn>& burns,
                                                          const ModifiedJulianDate& arrival_epoch,
                                                          ReferenceFrame target_frame, bool skip_burn_states) {
  std::vector<std::size_t> order(burns.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return burns[a].epoch < burns[b].epoch; });

  TrialFlight flight;
  flight.burn_results.resize(burns.size());
  for (std::size_t index : order) {
    if (parallel::stop_requested()) return std::unexpected(PropagationError::interrupted());
    const CartesianVector& dv = burns[index].delta_v;
    // Zero (and NaN) impulses are not flown.
    if (!(dv.x * dv.x + dv.y * dv.y + dv.z * dv.z > 0.0)) continue;
    auto result = execute_maneuver(satellite, burns[index].get_maneuver(), burns[index].thruster, skip_burn_states);
    if (!result) return std::unexpected(std::move(result.error()));
    flight.burn_results[index] = std::move(*result);
  }

  auto arrival = satellite.state_at_epoch_mut(arrival_epoch, target_frame);
  if (!arrival) return std::unexpected(std::move(arrival.error()));
  flight.arrival_state = std::move(*arrival);
  flight.burn_durations.reserve(burns.size());
  for (const auto& result : flight.burn_results) {
    flight.burn_durations.push_back(result ? result->duration : 0.0);
    if (result) flight.fuel_consumed += result->fuel_consumed;
  }
  return flight;
}

}  // namespace nv
