/*
 * Carries a vehicle from its injection state onto the target orbit's state, either with one trim
 * burn at injection or with a phasing coast, a transfer burn and a terminal burn.
 * insert_onto_orbit checks the inputs, converts the target to a position and velocity, and picks
 * the mode. Burns are solved on trial vehicles, then flown once on the vehicle that is returned.
 * That vehicle is advanced piece by piece, and the states of each piece are copied out as it is
 * flown. When there is more than one piece they are joined, without repeated epochs, into one arc
 * that replaces the vehicle's cache, is cut at the tail end and is refused if it dips below the
 * ground.
 */
#include "launch/orbit_insertion.hpp"

#include <array>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/format.hpp"
#include "launch/detail/arc_end.hpp"
#include "launch/detail/arc_height.hpp"
#include "launch/detail/burn_correction.hpp"
#include "launch/intercept_scenario.hpp"
#include "launch/launch_screen.hpp"
#include "launch/scenario_burn.hpp"

namespace nv {
namespace {

using constants::PI;
using constants::TWO_PI;
using constants::WGS84_MU;
using detail::BurnCorrection;
using detail::solve_burn_correction;
using E = InsertionError;

// A burn changes velocity but not position, so a target point farther away than this needs the
// staged mode even when the semi-major axes agree.
constexpr double STAGED_POSITION_GAP = 1.0;  // km
// The transfer departs this far short of half a revolution before the target point, so that
// the transfer arc is shorter than a Hohmann half-ellipse.
constexpr double TRANSFER_LEAD_ANGLE = PI - 0.35;
// A coast no longer than this is not flown: the transfer then departs at the injection epoch
// itself.
constexpr double MINIMUM_COAST = 0.001;  // s
// At or below this a trim is skipped: no duration is recorded and the settled tail starts at the
// injection epoch.
constexpr double NO_BURN = 1e-12;        // km/s
constexpr const char* VEHICLE_ID = "interceptor";

// Runs 1, 0.5, 0.25 and so on to 2^-24, about 6e-8, worked out at compile time.
constexpr std::array<double, 25> HALVINGS = [] {
  std::array<double, 25> f{};
  double value = 1.0;
  for (double& x : f) {
    x = value;
    value /= 2.0;
  }
  return f;
}();
constexpr std::array<double, 6> POSITION_FRACTIONS{1.0, 0.5, 0.25, 0.1, 0.05, 0.01};

// The three settings serve different residuals: this one and POSITION_MATCH drive a position miss
// in km, VELOCITY_MATCH a velocity miss in km/s, so their numbers are not interchangeable.
constexpr BurnCorrection STAGED_CORRECTION{1e-4, 1e-6, 1e-6, 24, std::nullopt, HALVINGS};
constexpr BurnCorrection VELOCITY_MATCH{1e-5, 1e-9, 1e-6, 40, 0.5};
constexpr BurnCorrection POSITION_MATCH{1e-5, 1e-3, 1e-3, 40, 1.0, POSITION_FRACTIONS};

double wrap_positive(double angle) {
  double r = std::fmod(angle, TWO_PI);
  if (r < 0.0) r += TWO_PI;
  return r;
}

// Picks the shorter way round, in (−π, π]: 6.0 becomes about -0.283. The coast refinement relies
// on this to step back slightly rather than wait nearly a full revolution more.
double wrap_signed(double angle) {
  double r = wrap_positive(angle);
  if (r > PI) r -= TWO_PI;
  return r;
}

// The angle from r to the target point projected into the plane of (r, v), about r × v, in
// [0, 2π).
double angle_to(const CartesianVector& r, const CartesianVector& v, const CartesianVector& point) {
  const CartesianVector h = r.cross(v);
  const CartesianVector n = (1.0 / h.magnitude()) * h;
  // Removes the out-of-plane part, so a target point off the current plane is measured by its
  // projection.
  const CartesianVector p = point - n.dot(point) * n;
  const CartesianVector u = (1.0 / r.magnitude()) * r;
  // The cross product lies along n, so its dot with n is a signed sine; both arguments carry the
  // length of p, which therefore needs no normalising. With r along x, v along y and the point
  // along -y, atan2(-1, 0) gives -π/2, which wraps to 3π/2: the point is three quarters of a turn
  // ahead.
  return wrap_positive(std::atan2(u.cross(p).dot(n), u.dot(p)));
}

E propagation(std::string message) { return E::InsertionPropagation{std::move(message)}; }

// Whether the epoch is the start or the end of the burn is decided by the finish_at_epoch flag
// passed when it is flown.
Maneuver teme_burn(const CartesianVector& delta_v, const ModifiedJulianDate& epoch) {
  return Maneuver{epoch, delta_v, ReferenceFrame::TEME, delta_v.magnitude()};
}

// Returns a copy, so the result outlives later changes to the cache; a satellite without an
// ephemeris gives an empty vector.
std::vector<CartesianState> cached_states(const Satellite& satellite) {
  if (!satellite.ephemeris) return {};
  return satellite.ephemeris->get().knots.to_vector();
}

// The vehicle's states from `start` to `end` at the configured step; `empty` is the failure when
// the propagation leaves no states cached.
std::expected<std::vector<CartesianState>, E> flown_states(Satellite& vehicle, const ModifiedJulianDate& start,
                                                           const ModifiedJulianDate& end, const InsertionConfig& config,
                                                           const char* empty) {
  if (auto arc = vehicle.propagate_window(start, end, config.ephemeris_step, ReferenceFrame::TEME); !arc)
    return std::unexpected(propagation(arc.error().to_string()));
  std::vector<CartesianState> states = cached_states(vehicle);
  // A propagation can succeed and still leave nothing cached, so emptiness is tested separately.
  if (states.empty()) return std::unexpected(propagation(empty));
  return states;
}

// What a correction's trials met: why the last one that could not be flown failed, and how close
// the closest one came (in the residual's unit). A refusal says the first, or else the second.
struct Trials {
  std::optional<PropagationError> failure;
  // Infinity means that no trial has measured a position miss yet; not_converged tests for it.
  double closest = INFINITY;

  // Returns nullopt so that a residual can record the cause and give up in a single return.
  std::nullopt_t unflown(PropagationError error) {
    failure = std::move(error);
    return std::nullopt;
  }
  CartesianVector met(CartesianVector miss) {
    // A NaN miss leaves the record alone, because std::min keeps its first argument when the
    // comparison is false.
    closest = std::min(closest, miss.magnitude());
    return miss;
  }
  // The refusal of a correction of position misses.
  E not_converged(const char* missed) const {
    if (failure) return E::StagedNotConverged{detail::unflown_trial_cause(*failure)};
    // Reached when no trial recorded a failure or a distance, for example in a velocity solve,
    // whose residuals do not go through met().
    if (!std::isfinite(closest)) return E::StagedNotConverged{};
    return E::StagedNotConverged{
        fmt::format("the closest trial {} passes {} km from the target point", missed, format_fixed(closest, 6))};
  }
};

// The finite terminal burn (ending at `arrival`) that leaves a copy of `vehicle` at the target
// velocity; `trials` keeps why a trial could not be flown.
std::optional<CartesianVector> terminal_match(const Satellite& vehicle, const ModifiedJulianDate& arrival,
                                              const CartesianVector& guess, const CartesianVector& v_tgt,
                                              Trials& trials) {
  // Each evaluation burns a fresh clone, so the trials do not build on one another and the
  // caller's vehicle stays as it was.
  auto residual = [&](const CartesianVector& burn) -> std::optional<CartesianVector> {
    Satellite trial = vehicle.clone();
    auto flown = execute_scenario_burn(trial, teme_burn(burn, arrival), false, std::nullopt, true);
    if (!flown) return trials.unflown(std::move(flown.error()));
    if (!flown->state.velocity) return std::nullopt;
    return *flown->state.velocity - v_tgt;
  };
  return solve_burn_correction(residual, guess, VELOCITY_MATCH);
}

// What fly() hands back: `end` is the epoch of the state after the burn, and `arc` stays empty for
// an impulsive burn, which the joining code tests for.
struct FlownBurn {
  double duration = 0.0;
  double propellant = 0.0;
  ModifiedJulianDate end;
  std::vector<CartesianState> arc;
};

// Flies the burn on the vehicle itself, not on a clone, and with the configured dispersion, which
// the solves leave out. The state afterwards can therefore differ from the solved one, and callers
// go on from the vehicle rather than from the solution. With finish_at_epoch the burn ends at
// `epoch`, otherwise it starts there.
std::expected<FlownBurn, E> fly(Satellite& vehicle, const CartesianVector& delta_v, const ModifiedJulianDate& epoch,
                                const InsertionConfig& config, bool finish_at_epoch) {
  const bool impulsive = config.burn_mode == BurnExecutionMode::Impulsive;
  auto flown = execute_truth_burn(vehicle, teme_burn(delta_v, epoch), impulsive, config.dispersion, finish_at_epoch);
  if (!flown) return std::unexpected(propagation(flown.error().to_string()));
  FlownBurn out{flown->duration, flown->fuel_consumed, flown->state.epoch, {}};
  if (!impulsive) out.arc = std::move(flown->burn_states);
  return out;
}

// Ends the vehicle's cached arc at the tail end, refusing it when it passes below the ground: the
// integrators stop a flight only some way below the ellipsoid, and not inside a finite burn.
// `pieces` name its burns, coasts and tail in flight order.
std::expected<void, E> end_clear_arc(Satellite& vehicle, const ModifiedJulianDate& tail_end,
                                     std::span<const detail::ArcPiece> pieces, double floor_km) {
  // Gauss-Jackson carries the settled tail on to the next point of its own grid; the arc handed out
  // ends at the settle epoch plus the settled tail.
  if (auto ended = detail::end_arc_at(vehicle, tail_end, "settled tail"); !ended)
    return std::unexpected(propagation(ended.error().message()));
  // Runs after the cut, so only states that are handed out can cause a refusal.
  if (auto below = detail::arc_below_surface(cached_states(vehicle), pieces, floor_km))
    return std::unexpected(std::move(*below));
  return {};
}

// Installs the assembled arc as the vehicle's cache, ended at the tail end and clear of the ground.
std::expected<void, E> install_clear_arc(Satellite& vehicle, std::vector<CartesianState> states,
                                         const ModifiedJulianDate& tail_end, std::span<const detail::ArcPiece> pieces,
                                         double floor_km, const char* unassembled) {
  auto arc = Ephemeris::from_states_placeholder_norad(VEHICLE_ID, std::move(states));
  if (!arc) return std::unexpected(propagation(unassembled));
  // The cache must be replaced first, since end_clear_arc trims and checks whatever the vehicle
  // holds.
  vehicle.ephemeris = SharedEphemeris(std::move(*arc));
  return end_clear_arc(vehicle, tail_end, pieces, floor_km);
}

// Expects an injection state with a velocity, which insert_onto_orbit has checked. Only the
// velocity is matched: the gap to the target point, at most STAGED_POSITION_GAP in this mode, is
// left as it is.
std::expected<LaunchInsertion, E> direct_trim(Satellite vehicle, const CartesianState& injection,
                                              const CartesianVector& v_tgt, const InsertionConfig& config) {
  const CartesianVector delta_v = v_tgt - *injection.velocity;
  LaunchInsertion result{};
  result.injection_epoch = injection.epoch;
  result.settle_epoch = injection.epoch;
  std::optional<FlownBurn> burn;
  if (delta_v.magnitude() > NO_BURN) {
    auto flown = fly(vehicle, delta_v, injection.epoch, config, false);
    if (!flown) return std::unexpected(std::move(flown.error()));
    burn = std::move(*flown);
    result.settle_epoch = burn->end;
    result.burn_durations.push_back(burn->duration);
    result.propellant_consumed = burn->propellant;
  }
  const ModifiedJulianDate tail_end = result.settle_epoch + config.settled_tail;
  auto tail_states = flown_states(vehicle, result.settle_epoch, tail_end, config, "no ephemeris cached");
  if (!tail_states) return std::unexpected(std::move(tail_states.error()));
  const double floor = detail::arc_floor_from(injection);
  if (burn) {
    std::vector<CartesianState> joined = std::move(burn->arc);
    // The burn's last state and the tail's first share the settle epoch, so one is dropped. An
    // impulsive burn has no arc, and pop_back on an empty vector is undefined.
    if (!joined.empty()) joined.pop_back();
    joined.insert(joined.end(), tail_states->begin(), tail_states->end());
    std::vector<detail::ArcPiece> pieces;
    // An impulsive trim takes no time and gets no piece of its own.
    if (injection.epoch < result.settle_epoch) pieces.push_back({"trim burn", injection.epoch});
    pieces.push_back({"settled tail", result.settle_epoch});
    if (auto installed = install_clear_arc(vehicle, std::move(joined), tail_end, pieces, floor,
                                           "could not assemble direct insertion ephemeris");
        !installed)
      return std::unexpected(std::move(installed.error()));
  } else {
    // The tail's cache is the arc.
    const std::array<detail::ArcPiece, 1> tail{detail::ArcPiece{"settled tail", result.settle_epoch}};
    if (auto clear = end_clear_arc(vehicle, tail_end, tail, floor); !clear)
      return std::unexpected(std::move(clear.error()));
  }
  result.satellite = std::move(vehicle);
  return result;
}

// The arrival epoch is set once from the seed ellipse and then held, so every later solve aims at
// the same point at the same time. The transfer is first solved as an instant change of velocity;
// in finite mode that answer seeds three further solves, each starting from the one before. As in
// direct_trim, the injection velocity must be present.
std::expected<LaunchInsertion, E> staged(Satellite vehicle, const CartesianState& injection, double a_inj,
                                         const CartesianVector& r_tgt, const CartesianVector& v_tgt,
                                         const InsertionConfig& config) {
  const ModifiedJulianDate t_inj = injection.epoch;
  const bool finite = config.burn_mode == BurnExecutionMode::Finite;

  // Phasing coast: wait until the vehicle trails the target point by the lead angle.
  const double n_inj = std::sqrt(WGS84_MU / (a_inj * a_inj * a_inj));
  // Coasting shrinks the angle to the point, so the excess over the lead angle is what must be
  // waited out. With the point 1.0 rad ahead the excess is 1.0 - 2.7916 = -1.7916, already too
  // close; it wraps to 4.4916 rad, a wait of about 3780 s at the rate above.
  double coast = wrap_positive(angle_to(injection.position, *injection.velocity, r_tgt) - TRANSFER_LEAD_ANGLE) / n_inj;
  // The mean rate is exact only for an unperturbed circular orbit, so up to two passes measure the
  // angle on the propagated state and correct the remainder.
  for (int refinement = 0; refinement < 2 && coast > MINIMUM_COAST; ++refinement) {
    auto state = vehicle.state_at_epoch_mut(t_inj + TimeSpan::from_seconds(coast), ReferenceFrame::TEME);
    if (!state) return std::unexpected(propagation(state.error().to_string()));
    if (!state->velocity) return std::unexpected(propagation("coast state has no velocity"));
    coast += wrap_signed(angle_to(state->position, *state->velocity, r_tgt) - TRANSFER_LEAD_ANGLE) / n_inj;
    // A correction backwards must not place the departure before injection.
    coast = std::max(coast, 0.0);
  }
  ModifiedJulianDate transfer_epoch = t_inj;
  std::vector<CartesianState> coast_states;
  if (coast > MINIMUM_COAST) {
    transfer_epoch = t_inj + TimeSpan::from_seconds(coast);
    auto coast_arc = flown_states(vehicle, t_inj, transfer_epoch, config, "no coast ephemeris");
    if (!coast_arc) return std::unexpected(std::move(coast_arc.error()));
    coast_states = std::move(*coast_arc);
  }

  // Transfer seed: an ellipse through both radii, flown along the current velocity.
  auto departure = vehicle.state_at_epoch_mut(transfer_epoch, ReferenceFrame::TEME);
  if (!departure) return std::unexpected(propagation(departure.error().to_string()));
  if (!departure->velocity) return std::unexpected(propagation("coast state has no velocity"));
  const CartesianVector r1 = departure->position;
  const CartesianVector v1 = *departure->velocity;
  // Measured again at the departure actually reached, since the refinement leaves a small
  // remainder to the lead angle.
  const double theta = angle_to(r1, v1, r_tgt);
  const double a_t = (r1.magnitude() + r_tgt.magnitude()) / 2.0;
  // Vis-viva speed at r1 on an ellipse whose major axis is the sum of the two radii. For 6563 km
  // and 6778 km, a_t is 6670.5 km and the speed about 7.856 km/s, against 7.793 for a circular
  // orbit at r1.
  const double speed = std::sqrt(WGS84_MU * (2.0 / r1.magnitude() - 1.0 / a_t));
  const CartesianVector seed = (speed / v1.magnitude()) * v1;
  // The angle divided by the ellipse's mean motion: 2.7916 rad at 6670.5 km takes about 2409 s.
  // This treats the motion as uniform, which is enough because the solve adjusts the velocity to
  // meet the point at this epoch.
  const ModifiedJulianDate arrival =
      transfer_epoch + TimeSpan::from_seconds(theta * std::sqrt(a_t * a_t * a_t / WGS84_MU));

  Trials trials;
  auto miss = [&](const CartesianVector& velocity) -> std::optional<CartesianVector> {
    // The unknown is the whole velocity just after departure, so each trial starts a new vehicle
    // at r1 instead of burning a clone.
    Satellite trial = scenario_interceptor(
        CartesianState{transfer_epoch, r1, velocity, std::nullopt, ReferenceFrame::TEME}, VEHICLE_ID);
    auto r = trial.state_at_epoch_mut(arrival, ReferenceFrame::TEME);
    if (!r) return trials.unflown(std::move(r.error()));
    return trials.met(r->position - r_tgt);
  };
  auto corrected = solve_burn_correction(miss, seed, STAGED_CORRECTION);
  if (!corrected) return std::unexpected(trials.not_converged("transfer"));
  auto transfer_orbit = KeplerianElements::from_position_velocity(r1, *corrected, WGS84_MU);
  if (!transfer_orbit) return std::unexpected(E::IllFormedElements{transfer_orbit.error().message()});
  // Written as a negated >= so that a NaN perigee is refused too.
  if (const double perigee = transfer_orbit->periapsis(); !(perigee >= SAFE_PERIGEE_RADIUS))
    return std::unexpected(E::PerigeeBelowMinimum{perigee, SAFE_PERIGEE_RADIUS});

  // Final for an impulsive transfer; for a finite one only the first guess.
  CartesianVector transfer_burn = *corrected - v1;
  if (finite) {
    // Comes before any clone is taken, so that every finite trial below carries the same
    // propulsion.
    configure_scenario_propulsion(vehicle);
    auto fly_transfer = [&](const CartesianVector& burn) -> std::optional<Satellite> {
      Satellite trial = vehicle.clone();
      auto flown = execute_scenario_burn(trial, teme_burn(burn, transfer_epoch), false, std::nullopt, false);
      if (!flown) return trials.unflown(std::move(flown.error()));
      return trial;
    };
    const CartesianVector aimed = *corrected;
    // Compares the velocity at the end of the burn with one solved for its start. The vehicle has
    // moved on by then, so a match here is only a better guess for the position solve.
    auto velocity_miss = [&](const CartesianVector& burn) -> std::optional<CartesianVector> {
      Satellite trial = vehicle.clone();
      auto flown = execute_scenario_burn(trial, teme_burn(burn, transfer_epoch), false, std::nullopt, false);
      if (!flown) return trials.unflown(std::move(flown.error()));
      if (!flown->state.velocity) return std::nullopt;
      return *flown->state.velocity - aimed;
    };
    // Coasts the burned trial on to arrival with no terminal burn.
    auto position_miss = [&](const CartesianVector& burn) -> std::optional<CartesianVector> {
      auto trial = fly_transfer(burn);
      if (!trial) return std::nullopt;
      auto r = trial->state_at_epoch_mut(arrival, ReferenceFrame::TEME);
      if (!r) return trials.unflown(std::move(r.error()));
      return trials.met(r->position - r_tgt);
    };
    // A finite terminal burn ends at arrival and so starts before it, which shifts where the
    // vehicle is at that epoch. This residual includes that shift by solving and flying the
    // terminal burn for every trial, so each evaluation holds a complete inner solve.
    auto sequence_miss = [&](const CartesianVector& burn) -> std::optional<CartesianVector> {
      auto trial = fly_transfer(burn);
      if (!trial) return std::nullopt;
      auto at_arrival = trial->state_at_epoch_mut(arrival, ReferenceFrame::TEME);
      if (!at_arrival) return trials.unflown(std::move(at_arrival.error()));
      if (!at_arrival->velocity) return std::nullopt;
      auto terminal = terminal_match(*trial, arrival, v_tgt - *at_arrival->velocity, v_tgt, trials);
      if (!terminal) return std::nullopt;
      // terminal_match burns only its own clones and returns just the burn, so it is flown once
      // more to get the position.
      auto flown = execute_scenario_burn(*trial, teme_burn(*terminal, arrival), false, std::nullopt, true);
      if (!flown) return trials.unflown(std::move(flown.error()));
      return trials.met(flown->state.position - r_tgt);
    };
    // Cleared before each solve so that a refusal describes the solve that failed. The residuals
    // hold this object by reference, so it is assigned to, not replaced by a new variable.
    trials = Trials{};
    auto matched = solve_burn_correction(velocity_miss, transfer_burn, VELOCITY_MATCH);
    if (!matched) return std::unexpected(trials.not_converged("transfer burn"));
    trials = Trials{};
    auto hit = solve_burn_correction(position_miss, *matched, POSITION_MATCH);
    if (!hit) return std::unexpected(trials.not_converged("transfer burn"));
    trials = Trials{};
    auto sequenced = solve_burn_correction(sequence_miss, *hit, POSITION_MATCH);
    if (!sequenced) return std::unexpected(trials.not_converged("sequence of burns"));
    transfer_burn = *sequenced;
  }

  LaunchInsertion result{};
  result.injection_epoch = t_inj;
  result.is_staged = true;
  result.transfer_burn_epochs = {transfer_epoch};
  auto first = fly(vehicle, transfer_burn, transfer_epoch, config, false);
  if (!first) return std::unexpected(std::move(first.error()));
  result.burn_durations.push_back(first->duration);
  result.propellant_consumed = first->propellant;

  auto transfer_states = flown_states(vehicle, first->end, arrival, config, "no transfer ephemeris");
  if (!transfer_states) return std::unexpected(std::move(transfer_states.error()));
  auto at_arrival = vehicle.state_at_epoch_mut(arrival, ReferenceFrame::TEME);
  if (!at_arrival) return std::unexpected(propagation(at_arrival.error().to_string()));
  if (!at_arrival->velocity) return std::unexpected(propagation("arrival state has no velocity"));

  // Taken from the state the vehicle really reached, so any dispersion of the transfer burn is
  // already in the velocity gap.
  CartesianVector terminal_burn = v_tgt - *at_arrival->velocity;
  if (finite) {
    Trials terminal_trials;
    // Solved again on the flown vehicle, because the terminal burns found inside sequence_miss
    // belonged to trial transfers.
    auto matched = terminal_match(vehicle, arrival, terminal_burn, v_tgt, terminal_trials);
    if (!matched) return std::unexpected(terminal_trials.not_converged("terminal burn"));
    terminal_burn = *matched;
  }
  auto second = fly(vehicle, terminal_burn, arrival, config, true);
  if (!second) return std::unexpected(std::move(second.error()));
  result.burn_durations.push_back(second->duration);
  result.propellant_consumed += second->propellant;
  result.settle_epoch = second->end;

  const ModifiedJulianDate tail_end = result.settle_epoch + config.settled_tail;
  auto tail_states = flown_states(vehicle, result.settle_epoch, tail_end, config, "no settled ephemeris");
  if (!tail_states) return std::unexpected(std::move(tail_states.error()));

  // One arc: each piece up to where the next one takes over.
  std::vector<CartesianState> joined;
  joined.reserve(coast_states.size() + transfer_states->size() + tail_states->size() + 6);
  // Strictly before: the state at the transfer epoch comes from the burn arc, or from the transfer
  // states after an impulsive burn, and carries the velocity after departure where that burn is
  // impulsive.
  for (CartesianState& s : coast_states) {
    if (s.epoch < transfer_epoch) joined.push_back(std::move(s));
  }
  if (!first->arc.empty()) joined.insert(joined.end(), first->arc.begin(), first->arc.end() - 1);
  // The transfer coast was flown all the way to arrival without the terminal burn. If that burn
  // lasts 40 s, the coast's last 40 s never happened on the final path and are dropped here; an
  // impulsive burn leaves the coast whole up to arrival.
  const ModifiedJulianDate terminal_start = second->arc.empty() ? arrival : second->arc.front().epoch;
  for (CartesianState& s : *transfer_states) {
    if (s.epoch < terminal_start) joined.push_back(std::move(s));
  }
  if (!second->arc.empty()) joined.insert(joined.end(), second->arc.begin(), second->arc.end() - 1);
  // The tail supplies the state at the settle epoch, which is why the terminal burn's last state
  // was left out.
  joined.insert(joined.end(), tail_states->begin(), tail_states->end());
  std::vector<detail::ArcPiece> pieces;
  // Pieces that take no time are skipped, which drops both burns in impulsive mode and the coast
  // when departure is at injection.
  if (t_inj < transfer_epoch) pieces.push_back({"phasing coast", t_inj});
  if (transfer_epoch < first->end) pieces.push_back({"transfer burn", transfer_epoch});
  pieces.push_back({"transfer coast", first->end});
  if (terminal_start < result.settle_epoch) pieces.push_back({"terminal burn", terminal_start});
  pieces.push_back({"settled tail", result.settle_epoch});
  if (auto installed =
          install_clear_arc(vehicle, std::move(joined), tail_end, pieces, detail::arc_floor_from(injection),
                            "could not assemble the continuous ephemeris");
      !installed)
    return std::unexpected(std::move(installed.error()));
  result.satellite = std::move(vehicle);
  return result;
}

}  // namespace

std::expected<LaunchInsertion, InsertionError> insert_onto_orbit(const CartesianState& injection,
                                                                 const KeplerianElements& target,
                                                                 const InsertionConfig& config) {
  // The settled tail is truth arc to fly and store: bounded before anything is flown.
  if (const double tail = config.settled_tail.in_seconds(); !(tail <= MAX_INTERCEPT_SPAN_SECONDS))
    return std::unexpected(
        E::SpanBeyondLimit{fmt::format("settled_tail {} s is beyond the longest tail, {} s (30 days)",
                                       format_display(tail), format_display(MAX_INTERCEPT_SPAN_SECONDS))});
  // Both modes dereference this velocity without testing it again.
  if (!injection.velocity) return std::unexpected(E::IllFormedElements{"injection state has no velocity"});
  auto injected = KeplerianElements::from_position_velocity(injection.position, *injection.velocity, WGS84_MU);
  if (!injected) return std::unexpected(E::IllFormedElements{injected.error().message()});
  const double a_inj = injected->semi_major_axis;
  // The elements give one fixed point and the velocity there; the vehicle is brought to that point
  // whenever it arrives, with no matching of a time along the target orbit.
  auto point = target.to_position_velocity(WGS84_MU);
  if (!point) return std::unexpected(E::IllFormedElements{point.error().message()});
  const CartesianVector r_tgt = point->position;
  const CartesianVector v_tgt = point->velocity;
  // NaN elements convert to a NaN point, which no mode test would catch: the insertion would
  // report a trim onto it as success.
  const auto finite = [](const CartesianVector& x) {
    return std::isfinite(x.x) && std::isfinite(x.y) && std::isfinite(x.z);
  };
  if (!finite(r_tgt) || !finite(v_tgt)) return std::unexpected(E::IllFormedElements{"target state is not finite"});
  if (!finite(injection.position) || !finite(*injection.velocity))
    return std::unexpected(E::IllFormedElements{"injection state is not finite"});

  // Either test alone selects the staged mode. With a fraction of 0.01, an injection at 6563 km
  // and a target at 6778 km differ by 215 / 6563, about 0.033, and are staged; equal axes still
  // are when the points lie more than 1 km apart.
  const bool is_staged = std::abs(target.semi_major_axis - a_inj) / a_inj > config.staged_energy_gap_fraction ||
                         (r_tgt - injection.position).magnitude() > STAGED_POSITION_GAP;
  Satellite vehicle = scenario_interceptor(injection, VEHICLE_ID);
  if (!is_staged) return direct_trim(std::move(vehicle), injection, v_tgt, config);
  return staged(std::move(vehicle), injection, a_inj, r_tgt, v_tgt, config);
}

}  // namespace nv
