#include "launch/intercept_scenario.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/format.hpp"
#include "launch/detail/arc_end.hpp"
#include "launch/detail/arc_height.hpp"
#include "launch/detail/burn_correction.hpp"
#include "launch/launch_screen.hpp"
#include "launch/scenario_burn.hpp"
#include "parallel/cancel.hpp"
#include "twobody/lambert.hpp"

namespace nv {
namespace {

using constants::WGS84_MU;
using E = LaunchScenarioError;
using detail::BurnCorrection;
using detail::solve_burn_correction;

constexpr double NO_BURN = 1e-12;         // km/s: a smaller departure is not flown
constexpr double DIFFERENCE_STEP = 1e-4;  // km/s
constexpr int MAX_UPDATES = 12;
constexpr double STEP_LIMIT = 0.5;  // km/s
constexpr const char* INTERCEPTOR_ID = "interceptor";

constexpr BurnCorrection IMPULSIVE_CORRECTION{DIFFERENCE_STEP, 1e-6, 1e-6, MAX_UPDATES, std::nullopt};
constexpr BurnCorrection VELOCITY_MATCH{DIFFERENCE_STEP, 1e-9, 1e-6, MAX_UPDATES, STEP_LIMIT};
constexpr BurnCorrection POSITION_MATCH{DIFFERENCE_STEP, 1e-3, 1e-3, MAX_UPDATES, std::nullopt};
constexpr BurnCorrection RENDEZVOUS_MATCH{DIFFERENCE_STEP, 1e-3, 1e-3, MAX_UPDATES, STEP_LIMIT};

LaunchScenarioError truth_arc(std::string message) { return E::TruthArcPropagation{std::move(message)}; }

// The caller-chosen spans, bounded before anything is flown: a horizon is crossings to search, a
// tail is truth arc to fly and store.
std::expected<void, LaunchScenarioError> check_spans(const ScenarioConfig& config) {
  // A horizon of zero or less finds no crossing, as it always has; NaN and infinity are no horizon.
  if (!(std::abs(config.max_time_of_flight) <= MAX_INTERCEPT_SPAN_SECONDS))
    return std::unexpected(E::SpanBeyondLimit{horizon_beyond_limit(config.max_time_of_flight)});
  const double tail = config.post_intercept_tail.in_seconds();
  if (!(tail <= MAX_INTERCEPT_SPAN_SECONDS))
    return std::unexpected(
        E::SpanBeyondLimit{fmt::format("post_intercept_tail {} s is beyond the longest tail, {} s (30 days)",
                                       format_display(tail), format_display(MAX_INTERCEPT_SPAN_SECONDS))});
  return {};
}

// No crossing at all, or crossings whose every arc passes through the Earth.
LaunchScenarioError no_crossing(const InterceptCandidate& candidate) {
  if (candidate.underground_arcs > 0) return E::ArcsThroughEarth{candidate.underground_arcs};
  return E::NoCrossing{};
}

Maneuver teme_burn(const CartesianVector& delta_v, const ModifiedJulianDate& epoch) {
  return Maneuver{epoch, delta_v, ReferenceFrame::TEME, delta_v.magnitude()};
}

CartesianState teme_state(const ModifiedJulianDate& epoch, const CartesianVector& r, const CartesianVector& v) {
  return CartesianState{epoch, r, v, std::nullopt, ReferenceFrame::TEME};
}

std::optional<CartesianState> state_with_velocity(Satellite& satellite, const ModifiedJulianDate& epoch) {
  auto state = satellite.state_at_epoch_mut(epoch, ReferenceFrame::TEME);
  if (!state || !state->velocity) return std::nullopt;
  return std::move(*state);
}

std::vector<CartesianState> cached_states(const Satellite& satellite) {
  if (!satellite.ephemeris) return {};
  return satellite.ephemeris->get().knots.to_vector();
}

// Installs `states` as the satellite's one cached arc.
bool install_arc(Satellite& satellite, std::vector<CartesianState> states) {
  auto ephemeris = Ephemeris::from_states_placeholder_norad(satellite.id, std::move(states));
  if (!ephemeris) return false;
  satellite.ephemeris = SharedEphemeris(std::move(*ephemeris));
  return true;
}

using detail::fly_by_single_steps;

// Ends the satellite's cached arc at `end` exactly (detail::end_arc_at).
std::expected<void, LaunchScenarioError> end_arc_at(Satellite& satellite, const ModifiedJulianDate& end,
                                                    const char* what) {
  if (auto ended = detail::end_arc_at(satellite, end, what); !ended)
    return std::unexpected(truth_arc(ended.error().message()));
  return {};
}

// The arrival burn (ending at `epoch`) whose finite execution leaves `vehicle` at the target
// velocity; trials fly copies, and `trial_failure`, when given, keeps why the last one that could
// not be flown failed.
std::optional<CartesianVector> arrival_match(const Satellite& vehicle, const ModifiedJulianDate& epoch,
                                             const CartesianVector& arrival_velocity,
                                             const CartesianVector& target_velocity,
                                             std::optional<PropagationError>* trial_failure = nullptr) {
  auto residual = [&](const CartesianVector& burn) -> std::optional<CartesianVector> {
    Satellite trial = vehicle.clone();
    auto flown = execute_scenario_burn(trial, teme_burn(burn, epoch), false, std::nullopt, true);
    if (!flown) {
      if (trial_failure != nullptr) *trial_failure = std::move(flown.error());
      return std::nullopt;
    }
    if (!flown->state.velocity) return std::nullopt;
    return *flown->state.velocity - target_velocity;
  };
  return solve_burn_correction(residual, target_velocity - arrival_velocity, VELOCITY_MATCH);
}

LaunchScenarioError not_converged(const std::optional<PropagationError>& trial_failure) {
  if (!trial_failure) return E::CorrectionNotConverged{};
  return E::CorrectionNotConverged{detail::unflown_trial_cause(*trial_failure),
                                   trial_failure->kind == PropagationErrorKind::SatelliteDecayed};
}

using detail::ArcPiece;

constexpr const char* COAST_TO_INTERCEPT = "interceptor's coast to the intercept";
// Crossings a direct ascent tries before it gives up on those whose flights come down.
constexpr std::size_t MAX_GROUNDED_CROSSINGS = 4;

// Whether a scenario failed because its interceptor's flight to the intercept met the ground: a
// trial of the correction, or the coast of the truth flight.
bool comes_down_before_intercept(const LaunchScenarioError& error) {
  if (const auto* trial = std::get_if<LaunchScenarioError::CorrectionNotConverged>(&error.value))
    return trial->trial_in_ground;
  if (const auto* below = std::get_if<LaunchScenarioError::ArcBelowSurface>(&error.value))
    return below->arc == COAST_TO_INTERCEPT;
  return false;
}

// Refuses a body's truth arc that passes below `floor_km` (see detail::arc_below_surface).
std::expected<void, LaunchScenarioError> check_clearance(const Satellite& body, std::span<const ArcPiece> pieces,
                                                         double floor_km) {
  if (!body.ephemeris) return {};
  const std::vector<CartesianState> states = body.ephemeris->get().knots.to_vector();
  if (auto below = detail::arc_below_surface(states, pieces, floor_km)) return std::unexpected(std::move(*below));
  return {};
}

// How finely the epoch at which a tail meets the ground is found [s].
constexpr double GROUND_CONTACT_RESOLUTION = 1e-3;

enum class TailProbe { Flying, Grounded };

// Whether a body flown from `start` for `seconds` stays above the ellipsoid throughout, read as the
// arcs are judged (between its knots too); a flight stopped at the ground is grounded, any other
// failure is the tail's error.
std::expected<TailProbe, LaunchScenarioError> probe_tail(const CartesianState& start, double seconds, TimeSpan step,
                                                         bool single_step, std::vector<CartesianState>* states) {
  if (seconds <= 0.0) {
    if (states != nullptr) *states = {start};
    return TailProbe::Flying;
  }
  Satellite probe = scenario_interceptor(start, INTERCEPTOR_ID);
  if (single_step) fly_by_single_steps(probe);
  const ModifiedJulianDate end = start.epoch + TimeSpan::from_seconds(seconds);
  auto arc = probe.propagate_window(start.epoch, end, step, ReferenceFrame::TEME);
  if (!arc) {
    if (arc.error().kind == PropagationErrorKind::SatelliteDecayed) return TailProbe::Grounded;
    return std::unexpected(truth_arc(arc.error().to_string()));
  }
  std::vector<CartesianState> knots = (*arc)->knots.to_vector();
  if (knots.empty()) return std::unexpected(truth_arc("missing post-intercept tail"));
  if (detail::lowest_point_below(knots, 0.0)) return TailProbe::Grounded;
  if (states != nullptr) *states = std::move(knots);
  return TailProbe::Flying;
}

// The kinetic-hit interceptor's truth arc when its tail meets the ground: the coast through the
// intercept as flown, then the tail (flown on by a single-step method) up to the last epoch, to
// GROUND_CONTACT_RESOLUTION, before which it has stayed above the ellipsoid. A suborbital interceptor comes down after
// a direct-ascent intercept, or grazes the ground a revolution later; the intercept was flown, so the tail ends there
// instead of failing the scenario. Returns the epoch the arc ends at on the ground (nothing when the tail flies whole);
// the arc is installed as the interceptor's cache.
std::expected<std::optional<ModifiedJulianDate>, LaunchScenarioError> fly_tail_to_ground(
    Satellite& interceptor, const ModifiedJulianDate& coast_start, const ModifiedJulianDate& intercept,
    const ModifiedJulianDate& tail_end, TimeSpan step) {
  if (auto coast = interceptor.propagate_window(coast_start, intercept, step, ReferenceFrame::TEME); !coast)
    return std::unexpected(truth_arc(coast.error().to_string()));
  auto at_intercept = state_with_velocity(interceptor, intercept);
  if (!at_intercept) return std::unexpected(truth_arc("interceptor intercept state has no velocity"));
  // Flown from the intercept on its own, the tail may clear the ground after all (the whole coast
  // can fail where its pieces do not); then it is kept whole.
  double flying = 0.0;
  double grounded = (tail_end - intercept).in_seconds();
  std::vector<CartesianState> tail;
  auto whole = probe_tail(*at_intercept, grounded, step, false, &tail);
  // Gauss-Jackson may have come down only in its steps past the tail's end.
  if (whole && *whole == TailProbe::Grounded) whole = probe_tail(*at_intercept, grounded, step, true, &tail);
  if (!whole) return std::unexpected(std::move(whole.error()));
  if (*whole == TailProbe::Flying) flying = grounded;
  while (grounded - flying > GROUND_CONTACT_RESOLUTION) {
    if (parallel::stop_requested()) return std::unexpected(truth_arc(PropagationError::interrupted().to_string()));
    const double middle = 0.5 * (flying + grounded);
    auto probe = probe_tail(*at_intercept, middle, step, true, nullptr);
    if (!probe) return std::unexpected(std::move(probe.error()));
    (*probe == TailProbe::Flying ? flying : grounded) = middle;
  }
  if (*whole != TailProbe::Flying) {
    auto last = probe_tail(*at_intercept, flying, step, true, &tail);
    if (!last) return std::unexpected(std::move(last.error()));
    if (*last != TailProbe::Flying) return std::unexpected(truth_arc("missing post-intercept tail"));
  }
  std::vector<CartesianState> joined = cached_states(interceptor);
  if (joined.empty()) return std::unexpected(truth_arc("missing post-burn coast"));
  // A coast that only grazed the ground ran on to the tail's end: it is kept to its first knot at
  // or past the intercept, as a coast flown to the intercept ends.
  const auto past = std::find_if(joined.begin(), joined.end(),
                                 [&](const CartesianState& state) { return !(state.epoch < intercept); });
  if (past != joined.end()) joined.erase(past + 1, joined.end());
  for (CartesianState& state : tail)
    if (joined.back().epoch < state.epoch) joined.push_back(std::move(state));
  const ModifiedJulianDate end = joined.back().epoch;
  if (!install_arc(interceptor, std::move(joined))) return std::unexpected(truth_arc("missing post-intercept tail"));
  if (*whole == TailProbe::Flying) return std::optional<ModifiedJulianDate>{};
  return std::optional<ModifiedJulianDate>{end};
}

// Whether the satellite's cached arc passes below the ellipsoid after `epoch` (from the knot at or
// before it on).
bool meets_ground_after(const Satellite& satellite, const ModifiedJulianDate& epoch) {
  const std::vector<CartesianState> states = cached_states(satellite);
  std::size_t first = 0;
  while (first + 1 < states.size() && !(epoch < states[first + 1].epoch)) ++first;
  return detail::lowest_point_below(std::span(states).subspan(first), 0.0).has_value();
}

std::expected<CartesianVector, LaunchScenarioError> solve_departure(const InterceptDeparture& d,
                                                                    const CartesianVector& r_tgt,
                                                                    const CartesianVector& v_tgt,
                                                                    const ScenarioConfig& config) {
  const CartesianVector r_dep = d.departure_state.position;
  const CartesianVector v_dep = *d.departure_state.velocity;
  const ModifiedJulianDate t_dep = d.departure_state.epoch;

  // Lambert seed: the screened arc's own branch when known (the other may pass through the
  // Earth), else the branch whose departure change is closest to the screened one, prograde on
  // ties.
  std::optional<CartesianVector> seed;
  double seed_gap = std::numeric_limits<double>::infinity();
  for (bool prograde : {true, false}) {
    if (d.prograde && *d.prograde != prograde) continue;
    LambertIOD problem{CartesianState{t_dep, r_dep, std::nullopt, std::nullopt, ReferenceFrame::TEME},
                       CartesianState{d.intercept_epoch, r_tgt, std::nullopt, std::nullopt, ReferenceFrame::TEME},
                       WGS84_MU, 100, prograde};
    auto solution = solve_lambert(problem);
    if (!solution) continue;
    const double gap = std::abs((solution->v1 - v_dep).magnitude() - d.screened_delta_v);
    if (!seed || gap < seed_gap) {
      seed = solution->v1;
      seed_gap = gap;
    }
  }
  if (!seed) return std::unexpected(E::NoLambertSeed{});

  // A trial that cannot be flown is stepped around; when a correction fails all the same, the
  // reason of its last such trial (an arc into the ground, most often) is what the caller needs to
  // hear, whichever of the corrections met it.
  std::optional<PropagationError> trial_failure;
  const auto unflown = [&](PropagationError error) -> std::nullopt_t {
    trial_failure = std::move(error);
    return std::nullopt;
  };
  auto impulsive_miss = [&](const CartesianVector& velocity) -> std::optional<CartesianVector> {
    Satellite trial = scenario_interceptor(teme_state(t_dep, r_dep, velocity), INTERCEPTOR_ID);
    auto state = trial.state_at_epoch_mut(d.intercept_epoch, ReferenceFrame::TEME);
    if (!state) return unflown(std::move(state.error()));
    return state->position - r_tgt;
  };
  auto corrected = solve_burn_correction(impulsive_miss, *seed, IMPULSIVE_CORRECTION);
  if (!corrected) return std::unexpected(not_converged(trial_failure));
  CartesianVector delta_v = *corrected - v_dep;
  if (config.burn_mode == BurnExecutionMode::Impulsive && config.endgame == InterceptEndgame::KineticHit)
    return delta_v;

  // A departure burn flown on a fresh interceptor; the burn starts at the departure epoch.
  auto fly_departure = [&](const CartesianVector& burn, bool impulsive) -> std::optional<Satellite> {
    Satellite trial = scenario_interceptor(d.departure_state, INTERCEPTOR_ID);
    if (burn.magnitude() > NO_BURN) {
      if (auto flown = execute_scenario_burn(trial, teme_burn(burn, t_dep), impulsive, std::nullopt, false); !flown)
        return unflown(std::move(flown.error()));
    }
    return trial;
  };
  const bool impulsive = config.burn_mode == BurnExecutionMode::Impulsive;
  if (!impulsive) {
    const CartesianVector post_burn = *corrected;
    auto velocity_miss = [&](const CartesianVector& burn) -> std::optional<CartesianVector> {
      Satellite trial = scenario_interceptor(d.departure_state, INTERCEPTOR_ID);
      auto flown = execute_scenario_burn(trial, teme_burn(burn, t_dep), false, std::nullopt, false);
      if (!flown) return unflown(std::move(flown.error()));
      if (!flown->state.velocity) return std::nullopt;
      return *flown->state.velocity - post_burn;
    };
    trial_failure.reset();
    auto matched = solve_burn_correction(velocity_miss, delta_v, VELOCITY_MATCH);
    if (!matched) return std::unexpected(not_converged(trial_failure));
    auto position_miss = [&](const CartesianVector& burn) -> std::optional<CartesianVector> {
      auto trial = fly_departure(burn, false);
      if (!trial) return std::nullopt;
      auto state = trial->state_at_epoch_mut(d.intercept_epoch, ReferenceFrame::TEME);
      if (!state) return unflown(std::move(state.error()));
      return state->position - r_tgt;
    };
    trial_failure.reset();
    auto hit = solve_burn_correction(position_miss, *matched, POSITION_MATCH);
    if (!hit) return std::unexpected(not_converged(trial_failure));
    delta_v = *hit;
  }
  if (config.endgame == InterceptEndgame::Rendezvous) {
    auto rendezvous_miss = [&](const CartesianVector& burn) -> std::optional<CartesianVector> {
      auto trial = fly_departure(burn, impulsive);
      if (!trial) return std::nullopt;
      auto arrival = trial->state_at_epoch_mut(d.intercept_epoch, ReferenceFrame::TEME);
      if (!arrival) return unflown(std::move(arrival.error()));
      if (!arrival->velocity) return std::nullopt;
      auto arrival_burn = arrival_match(*trial, d.intercept_epoch, *arrival->velocity, v_tgt, &trial_failure);
      if (!arrival_burn) return std::nullopt;
      auto flown =
          execute_scenario_burn(*trial, teme_burn(*arrival_burn, d.intercept_epoch), false, std::nullopt, true);
      if (!flown) return unflown(std::move(flown.error()));
      return flown->state.position - r_tgt;
    };
    trial_failure.reset();
    auto met = solve_burn_correction(rendezvous_miss, delta_v, RENDEZVOUS_MATCH);
    if (!met) return std::unexpected(not_converged(trial_failure));
    delta_v = *met;
  }
  return delta_v;
}

}  // namespace

Satellite scenario_interceptor(const CartesianState& state, std::string id) {
  Satellite satellite;
  satellite.id = std::move(id);
  satellite.physical_properties = SatellitePhysicalProperties{0.0, 0.0, 0.0, 0.0, 1000.0};
  return std::move(satellite).with_cartesian_state(state);
}

std::expected<LaunchScenario, LaunchScenarioError> generate_intercept_scenario(const InterceptDeparture& departure,
                                                                               const Satellite& target,
                                                                               const ScenarioConfig& config) {
  if (auto ok = check_spans(config); !ok) return std::unexpected(std::move(ok.error()));
  if (!departure.departure_state.velocity) return std::unexpected(truth_arc("departure state has no velocity"));
  const ModifiedJulianDate t_dep = departure.departure_state.epoch;
  const ModifiedJulianDate intercept = departure.intercept_epoch;
  const ModifiedJulianDate tail_end = intercept + config.post_intercept_tail;
  // The builders store any span; a tail ending before the intercept would report arcs that stop
  // short of the epoch they describe.
  if (tail_end < intercept)
    return std::unexpected(
        truth_arc("post-intercept tail " + format_display(config.post_intercept_tail.in_seconds()) + " s is negative"));

  Satellite target_truth = target.clone();
  if (auto arc =
          target_truth.propagate_window(departure.launch_epoch, tail_end, config.ephemeris_step, ReferenceFrame::TEME);
      !arc)
    return std::unexpected(truth_arc(arc.error().to_string()));
  auto target_state = target_truth.state_at_epoch_mut(intercept, ReferenceFrame::TEME);
  if (!target_state) return std::unexpected(truth_arc(target_state.error().to_string()));
  if (!target_state->velocity) return std::unexpected(truth_arc("target intercept state has no velocity"));
  const CartesianVector r_tgt = target_state->position;
  const CartesianVector v_tgt = *target_state->velocity;

  auto solved = solve_departure(departure, r_tgt, v_tgt, config);
  if (!solved) return std::unexpected(std::move(solved.error()));
  const CartesianVector delta_v = *solved;

  // The truth flight: only its burns carry the dispersion.
  const bool impulsive = config.burn_mode == BurnExecutionMode::Impulsive;
  const bool rendezvous = config.endgame == InterceptEndgame::Rendezvous;
  Satellite interceptor = scenario_interceptor(departure.departure_state, INTERCEPTOR_ID);
  double burn_duration = 0.0;
  double propellant = 0.0;
  std::vector<CartesianState> burn_arc;
  ModifiedJulianDate coast_start = t_dep;
  if (delta_v.magnitude() > NO_BURN) {
    auto flown = execute_truth_burn(interceptor, teme_burn(delta_v, t_dep), impulsive, config.dispersion, false);
    if (!flown) return std::unexpected(truth_arc(flown.error().to_string()));
    burn_duration = flown->duration;
    propellant = flown->fuel_consumed;
    coast_start = flown->state.epoch;
    if (!impulsive) burn_arc = std::move(flown->burn_states);
  }
  std::optional<ModifiedJulianDate> landed;
  auto coast = interceptor.propagate_window(coast_start, rendezvous ? intercept : tail_end, config.ephemeris_step,
                                            ReferenceFrame::TEME);
  // Only the stop at the ground is the tail's to absorb, and only after the intercept: a coast
  // that comes down before it never met the target.
  if (!coast && (rendezvous || coast.error().kind != PropagationErrorKind::SatelliteDecayed))
    return std::unexpected(truth_arc(coast.error().to_string()));
  // The integrators stop a flight only some way into the ground, so a tail may also pass under the
  // ellipsoid and out again, grazing it; it has met the ground all the same.
  if (!rendezvous && (!coast || meets_ground_after(interceptor, intercept))) {
    auto ended = fly_tail_to_ground(interceptor, coast_start, intercept, tail_end, config.ephemeris_step);
    if (!ended) return std::unexpected(std::move(ended.error()));
    landed = *ended;
  }
  if (!burn_arc.empty()) {
    std::vector<CartesianState> coast_states = cached_states(interceptor);
    if (coast_states.empty()) return std::unexpected(truth_arc("missing post-burn coast"));
    burn_arc.pop_back();
    burn_arc.insert(burn_arc.end(), coast_states.begin(), coast_states.end());
    if (!install_arc(interceptor, std::move(burn_arc))) return std::unexpected(truth_arc("missing post-burn coast"));
  }

  auto at_intercept = interceptor.state_at_epoch_mut(intercept, ReferenceFrame::TEME);
  if (!at_intercept) return std::unexpected(truth_arc(at_intercept.error().to_string()));
  if (!at_intercept->velocity) return std::unexpected(truth_arc("interceptor intercept state has no velocity"));
  const double closing_speed = (*at_intercept->velocity - v_tgt).magnitude();

  std::optional<ModifiedJulianDate> arrival_start;
  std::optional<ModifiedJulianDate> arrival_end;
  if (rendezvous && closing_speed > NO_BURN) {
    std::vector<CartesianState> pre_arrival = cached_states(interceptor);
    if (pre_arrival.empty()) return std::unexpected(truth_arc("missing pre-arrival ephemeris"));
    auto arrival_burn = arrival_match(interceptor, intercept, *at_intercept->velocity, v_tgt);
    if (!arrival_burn) return std::unexpected(E::CorrectionNotConverged{});
    auto flown = execute_truth_burn(interceptor, teme_burn(*arrival_burn, intercept), false, config.dispersion, true);
    if (!flown) return std::unexpected(truth_arc(flown.error().to_string()));
    if (!flown->state.velocity) return std::unexpected(truth_arc("rendezvous result has no velocity"));
    propellant += flown->fuel_consumed;
    std::vector<CartesianState> arrival_arc = std::move(flown->burn_states);
    const ModifiedJulianDate tail_start = arrival_arc.empty() ? intercept : arrival_arc.back().epoch;
    const ModifiedJulianDate arc_start = arrival_arc.empty() ? intercept : arrival_arc.front().epoch;
    arrival_start = arc_start;
    arrival_end = tail_start;
    if (auto tail = interceptor.propagate_window(tail_start, tail_end, config.ephemeris_step, ReferenceFrame::TEME);
        !tail)
      return std::unexpected(truth_arc(tail.error().to_string()));
    std::vector<CartesianState> tail_states = cached_states(interceptor);
    if (tail_states.empty()) return std::unexpected(truth_arc("missing rendezvous tail"));
    std::vector<CartesianState> joined;
    joined.reserve(pre_arrival.size() + arrival_arc.size() + tail_states.size());
    for (CartesianState& s : pre_arrival) {
      if (s.epoch < arc_start) joined.push_back(std::move(s));
    }
    if (!arrival_arc.empty()) joined.insert(joined.end(), arrival_arc.begin(), arrival_arc.end() - 1);
    joined.insert(joined.end(), tail_states.begin(), tail_states.end());
    if (!install_arc(interceptor, std::move(joined))) return std::unexpected(truth_arc("missing rendezvous tail"));
  }

  // Both arcs end at the tail end the report states, the interceptor's earlier where it came down.
  if (auto ended = end_arc_at(interceptor, landed.value_or(tail_end), "post-intercept tail"); !ended)
    return std::unexpected(std::move(ended.error()));
  if (auto ended = end_arc_at(target_truth, tail_end, "target truth arc"); !ended)
    return std::unexpected(std::move(ended.error()));

  // The integrators stop a flight only some way below the ellipsoid, and a finite burn from the
  // pad is not checked by them at all: a burn that starts nearly level sinks under its own weight
  // until its thrust has built up the speed to climb. No arc of the answer may pass below the
  // ellipsoid (or below the pad where the pad lies under it); a tail that ends where it meets the
  // ground ends above it.
  std::vector<ArcPiece> pieces;
  if (coast_start != t_dep) pieces.push_back({"interceptor's departure burn", t_dep});
  pieces.push_back({COAST_TO_INTERCEPT, coast_start});
  if (arrival_start) pieces.push_back({"interceptor's arrival burn", *arrival_start});
  pieces.push_back({"interceptor's post-intercept tail", arrival_end.value_or(intercept)});
  if (auto clear = check_clearance(interceptor, pieces, detail::arc_floor_from(departure.departure_state)); !clear)
    return std::unexpected(std::move(clear.error()));
  const std::array<ArcPiece, 1> target_pieces{ArcPiece{"target's truth arc", departure.launch_epoch}};
  if (auto clear = check_clearance(target_truth, target_pieces, 0.0); !clear)
    return std::unexpected(std::move(clear.error()));

  LaunchScenarioReport report;
  report.kind = departure.kind;
  report.launch_epoch = departure.launch_epoch;
  report.injection_epoch = departure.injection_epoch;
  // The end of the emitted arcs: the target's runs the whole tail even when the interceptor's
  // ends earlier on the ground.
  report.tail_end_epoch = tail_end;
  report.intercept_epoch = intercept;
  report.departure_delta_v = departure.screened_delta_v;
  report.closing_speed = closing_speed;
  report.departure_burn_duration = burn_duration;
  report.propellant_consumed = propellant;
  report.endgame = config.endgame;
  return LaunchScenario{std::move(interceptor), std::move(target_truth), std::move(report)};
}

std::expected<LaunchScenario, LaunchScenarioError> co_orbital_intercept(
    const LaunchVehicle& vehicle, const LaunchSite& site, double launch_azimuth, const GravityTurnSteering& steering,
    const ModifiedJulianDate& launch_epoch, const Satellite& target, const ScenarioConfig& config) {
  if (auto ok = check_spans(config); !ok) return std::unexpected(std::move(ok.error()));
  auto injection = fly_to_injection(vehicle, site, launch_epoch, AscentSteering{steering}, std::nullopt, launch_azimuth,
                                    ascent_step(config.priority));
  if (!injection) return std::unexpected(E::CoOrbitalAscent{std::move(injection.error())});
  const InterceptCandidate candidate =
      co_orbital_search(injection->state, launch_epoch, target, config.max_revs, config.samples_per_revolution,
                        config.max_time_of_flight, std::numeric_limits<double>::infinity());
  if (!candidate.intercept_epoch) return std::unexpected(no_crossing(candidate));
  const InterceptDeparture departure{injection->state,       launch_epoch,          *candidate.intercept_epoch,
                                     injection->state.epoch, candidate.min_delta_v, LaunchScenarioKind::CoOrbital,
                                     candidate.prograde};
  return generate_intercept_scenario(departure, target, config);
}

std::expected<LaunchScenario, LaunchScenarioError> high_velocity_intercept(const LaunchSite& site,
                                                                           const ModifiedJulianDate& launch_epoch,
                                                                           const Satellite& target,
                                                                           const ScenarioConfig& config) {
  if (config.endgame == InterceptEndgame::Rendezvous) return std::unexpected(E::EndgameUnsupported{});
  if (auto ok = check_spans(config); !ok) return std::unexpected(std::move(ok.error()));
  auto pad = liftoff_state(site, launch_epoch);
  // A direct ascent has no injection ascent: a pad that cannot be placed is the site's failure.
  if (!pad) {
    const auto* placement = std::get_if<AscentError::LiftoffState>(&pad.error().value);
    return std::unexpected(E::SitePlacement{placement != nullptr ? placement->message : pad.error().to_string()});
  }
  if (!pad->velocity) return std::unexpected(truth_arc("pad state has no velocity"));
  // The search holds two-body arcs to the floor; the full-force flight of a long, low arc may still
  // part from its conic by more than the height it had to spare and come down on its way. Such a
  // crossing is passed by and the next cheapest tried, a few times at most.
  std::vector<double> grounded;
  std::optional<LaunchScenarioError> last_grounded;
  for (;;) {
    if (parallel::stop_requested()) break;
    const InterceptCandidate candidate =
        direct_ascent_search(pad->position, *pad->velocity, launch_epoch, target, config.max_time_of_flight,
                             config.crossing_step, std::numeric_limits<double>::infinity(), grounded);
    if (!candidate.intercept_epoch) {
      if (last_grounded) break;
      return std::unexpected(no_crossing(candidate));
    }
    const InterceptDeparture departure{*pad,
                                       launch_epoch,
                                       *candidate.intercept_epoch,
                                       std::nullopt,
                                       candidate.min_delta_v,
                                       LaunchScenarioKind::HighVelocity,
                                       candidate.prograde};
    auto scenario = generate_intercept_scenario(departure, target, config);
    if (scenario || !comes_down_before_intercept(scenario.error()) || grounded.size() + 1 >= MAX_GROUNDED_CROSSINGS)
      return scenario;
    grounded.push_back(candidate.time_to_intercept);
    last_grounded = std::move(scenario.error());
  }
  if (last_grounded) return std::unexpected(std::move(*last_grounded));
  return std::unexpected(truth_arc(PropagationError::interrupted().to_string()));
}

}  // namespace nv
