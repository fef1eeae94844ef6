/*
 * Simulates a rocket's climb from liftoff to burnout or cutoff. The vehicle and coasts become a
 * timeline of burn and coast phases, which a fixed-step fourth-order Runge-Kutta loop flies under
 * gravity and steered thrust. Position, velocity, the acceleration at the current point and the
 * kicked flag carry over from step to step, and each accepted step hands a sample to a Recorder.
 * Both public flight functions run this same loop and differ in whether all samples are kept or
 * only the latest. Inputs are checked before the first sample, and a failure discards whatever was
 * flown.
 */
#include "launch/ascent.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/copy_with.hpp"
#include "core/format.hpp"
#include "elements/surface_height.hpp"
#include "enums/priority_choice.hpp"
#include "eop/finals.hpp"
#include "frames/teme.hpp"

namespace nv {
namespace {

using constants::HALF_PI;
using V = CartesianVector;

// Vectors no longer than this are treated as having no direction.
constexpr double DEGENERATE = 1e-12;

// One stretch of the timeline with constant thrust and mass flow. Masses are in kilograms and
// times in seconds; a coast keeps zero thrust and flow.
struct Phase {
  bool burn = true;
  std::size_t stage = 0;
  double thrust = 0.0;     // N
  double mass_flow = 0.0;  // kg/s
  double ignition_mass = 0.0;
  double burnout_mass = 0.0;  // for a coast: the coast mass
  double start = 0.0;         // nominal start [s since liftoff]
  double duration = 0.0;

  // Mass falls linearly from ignition and is held at the burnout mass, since rounding can put t
  // slightly past the end of the burn. With 100 kg at ignition, 2 kg/s and 10 s elapsed, the
  // result is 80 kg.
  double mass_at(double t) const {
    if (!burn) return burnout_mass;
    return std::max(ignition_mass - (t - start) * mass_flow, burnout_mass);
  }
};

V unit_or(const V& v, const V& fallback) {
  const double n = v.magnitude();
  return n <= DEGENERATE ? fallback : (1.0 / n) * v;
}

// The cross product of a spin about the z axis with r: the velocity that a point fixed to the
// Earth has there. Subtracting it from an inertial velocity gives the Earth-relative one.
V earth_rotation_velocity(const V& r) { return {-ASCENT_EARTH_RATE * r.y, ASCENT_EARTH_RATE * r.x, 0.0}; }

// The horizontal unit vector toward the azimuth at a position.
V horizontal_toward(const V& u, double azimuth) {
  // On the polar axis z × u vanishes and the x axis stands in for east. Azimuth runs from north
  // through east: 0 gives north and pi/2 gives east.
  const V z{0.0, 0.0, 1.0};
  const V east = unit_or(z.cross(u), V{1.0, 0.0, 0.0});
  const V north = u.cross(east);
  return std::sin(azimuth) * east + std::cos(azimuth) * north;
}

// Linear interpolation, held constant outside the table; one knot therefore gives a constant
// pitch. Knots must be non-empty and strictly increasing in time, or the division could be by
// zero. Knots (0, 0) and (100, 1) give 0.25 at t = 25.
double pitch_at(const std::vector<std::pair<double, double>>& knots, double t) {
  if (t <= knots.front().first) return knots.front().second;
  if (t >= knots.back().first) return knots.back().second;
  std::size_t i = 1;
  while (knots[i].first < t) ++i;
  const auto& [t0, p0] = knots[i - 1];
  const auto& [t1, p1] = knots[i];
  return p0 + (p1 - p0) * (t - t0) / (t1 - t0);
}

// Borrows the steering, which must outlive it.
struct Dynamics {
  const AscentSteering* steering;
  double azimuth;

  V acceleration(const Phase& phase, double t, const V& r, const V& v, bool kicked) const {
    const double rn = r.magnitude();
    const double r2 = rn * rn;
    const double r3 = r2 * rn;
    const double r5 = r3 * r2;
    // Oblateness makes the pull depend on latitude. On the equator s = 0, while on the polar axis
    // s = 5 and the z bracket becomes 3 - 5 = -2, reversing the sign of that term.
    const double s = 5.0 * r.z * r.z / r2;
    V a{-ASCENT_MU * r.x / r3 - ASCENT_J2_FACTOR * r.x * (1.0 - s) / r5,
        -ASCENT_MU * r.y / r3 - ASCENT_J2_FACTOR * r.y * (1.0 - s) / r5,
        -ASCENT_MU * r.z / r3 - ASCENT_J2_FACTOR * r.z * (3.0 - s) / r5};
    if (!phase.burn) return a;
    const double mass = phase.mass_at(t);
    // Newtons over kilograms give m/s²; the factor 1000 turns that into the km/s² of the gravity
    // terms. 20,000 N on 1,000 kg is 0.02 km/s².
    const double magnitude = phase.thrust / (mass * 1000.0);
    const V u = (1.0 / rn) * r;
    // Thrust points straight up unless a rule below replaces it, which covers a gravity turn
    // before its kick.
    V d = u;
    if (const auto* table = std::get_if<PitchTableSteering>(steering)) {
      const double p = pitch_at(table->knots, t);
      // Pitch is measured from the vertical: 0 is straight up and pi/2 is horizontal.
      d = std::cos(p) * u + std::sin(p) * horizontal_toward(u, azimuth);
    } else if (kicked) {
      // After the kick, thrust follows the Earth-relative velocity, so gravity alone bends the
      // path. Without relative speed there is no such direction and up is used.
      d = unit_or(v - earth_rotation_velocity(r), u);
    }
    return a + magnitude * d;
  }
};

// Rotates the Earth-relative velocity about unit(u × h) by the kick angle.
V kicked_velocity(const V& r, const V& v, double azimuth, double angle) {
  const V u = (1.0 / r.magnitude()) * r;
  // Turning about u × h by a positive angle tips an upward velocity toward the launch azimuth.
  const V axis_raw = u.cross(horizontal_toward(u, azimuth));
  const double axis_norm = axis_raw.magnitude();
  if (axis_norm <= DEGENERATE) return v;
  const V a = (1.0 / axis_norm) * axis_raw;
  const V w = earth_rotation_velocity(r);
  const V rel = v - w;
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  // Rodrigues' rotation formula. The relative speed is unchanged and only its direction turns; the
  // Earth's rotation is taken off before and added back after, so that it is not turned as well.
  const V rotated = c * rel + s * a.cross(rel) + (a.dot(rel) * (1.0 - c)) * a;
  return rotated + w;
}

// Compiles only while each steering alternative has a cutoff member.
std::optional<double> cutoff_of(const AscentSteering& steering) {
  return std::visit([](const auto& s) { return s.cutoff; }, steering);
}

// No cutoff is valid and means flying to the last burnout. The negated test also refuses NaN.
std::expected<void, AscentError> validate_cutoff(std::optional<double> cutoff) {
  if (cutoff && !(std::isfinite(*cutoff) && *cutoff > 0.0)) return std::unexpected(AscentError::InvalidCutoff{*cutoff});
  return {};
}

std::expected<void, AscentError> validate_pitch_table(const PitchTableSteering& table) {
  if (table.knots.empty()) return std::unexpected(AscentError::InvalidPitchTable{"table is empty"});
  // Starting at minus infinity lets the first knot pass the ordering test.
  double previous = -std::numeric_limits<double>::infinity();
  for (const auto& [time, pitch] : table.knots) {
    if (!(std::isfinite(time) && time >= 0.0))
      return std::unexpected(AscentError::InvalidPitchTable{
          fmt::format("knot time {} s is not finite and non-negative", format_display(time))});
    if (!(time > previous))
      return std::unexpected(AscentError::InvalidPitchTable{
          fmt::format("knot times must strictly increase: {} <= {}", format_display(time), format_display(previous))});
    if (!(std::isfinite(pitch) && pitch >= 0.0 && pitch <= HALF_PI))
      return std::unexpected(AscentError::InvalidPitchTable{
          fmt::format("pitch {} rad is not finite and within [0, pi/2]", format_display(pitch))});
    previous = time;
  }
  return {};
}

// Burns bottom-first, each followed by its coast when one was given and is positive.
std::vector<Phase> build_phases(const LaunchVehicle& vehicle, std::span<const double> coasts) {
  const std::size_t n = vehicle.stages.size();
  std::vector<double> above(n, 0.0);
  // above[k] is the wet mass of the stages over stage k, summed from the top down; at least one
  // stage is required. Wet masses 100, 20 and 5 give 25, 5 and 0.
  for (std::size_t k = n - 1; k > 0; --k) above[k - 1] = above[k] + vehicle.stages[k].wet_mass();
  std::vector<Phase> phases;
  phases.reserve(2 * n);
  double start = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const LaunchStage& stage = vehicle.stages[k];
    const double propellant = stage.propellant_mass();
    Phase burn;
    burn.stage = k;
    burn.thrust = stage.thruster.thrust;
    // Thrust over exhaust velocity: 1,000,000 N at 300 s of specific impulse burns about 340 kg/s.
    burn.mass_flow = stage.thruster.thrust / (stage.thruster.isp * STANDARD_GRAVITY);
    burn.ignition_mass = stage.dry_mass + propellant + vehicle.payload_mass + above[k];
    // The burnt-out stage's dry mass still counts here. It is gone from the coast mass and from
    // the next ignition mass, so separation falls right at burnout.
    burn.burnout_mass = stage.dry_mass + vehicle.payload_mass + above[k];
    burn.duration = burn.mass_flow > 0.0 ? propellant / burn.mass_flow : 0.0;
    burn.start = start;
    start += burn.duration;
    phases.push_back(burn);
    // coasts[k] lies between stages k and k + 1, so nothing follows the last stage.
    if (!coasts.empty() && k + 1 < n && coasts[k] > 0.0) {
      Phase coast;
      coast.burn = false;
      coast.stage = k;
      coast.burnout_mass = vehicle.payload_mass + above[k];
      coast.start = start;
      coast.duration = coasts[k];
      start += coast.duration;
      phases.push_back(coast);
    }
  }
  return phases;
}

// Receives the samples of a flight: every one kept, or only the latest.
struct Recorder {
  AscentProfile* profile = nullptr;  // null: keep only the latest
  InjectionFlight latest;

  // States and masses grow together, so one index serves both.
  void add(const CartesianState& state, double mass) {
    latest.state = state;
    latest.mass = mass;
    ++latest.sample_count;
    if (profile) {
      profile->states.push_back(state);
      profile->masses.push_back(mass);
    }
  }
  void separate() {
    ++latest.separation_count;
    // The index is that of the sample already taken at burnout, so a sample must exist before this
    // is called.
    if (profile) profile->separation_indices.push_back(profile->states.size() - 1);
  }
};

// Pads sit within a kilometre of the ellipsoid; a flight deeper than that is underground.
constexpr double GROUND_TOLERANCE_KM = 1.0;

std::expected<void, AscentError> fly(const LaunchVehicle& vehicle, const LaunchSite& site,
                                     const ModifiedJulianDate& launch_epoch, std::span<const double> coasts,
                                     const AscentSteering& steering, const std::optional<CartesianState>& liftoff,
                                     double launch_azimuth, double step, Recorder& recorder) {
  // Validation, first failure wins.
  if (!site.contains_azimuth(launch_azimuth))
    return std::unexpected(AscentError::AzimuthOutsideCorridor{launch_azimuth});
  const std::optional<double> cutoff = cutoff_of(steering);
  if (auto ok = validate_cutoff(cutoff); !ok) return ok;
  if (const auto* table = std::get_if<PitchTableSteering>(&steering)) {
    if (auto ok = validate_pitch_table(*table); !ok) return ok;
  }
  const std::size_t stage_count = vehicle.stages.size();
  if (!coasts.empty()) {
    // One coast is needed for each gap between stages, zero where there is none; an empty span
    // means no coasts at all.
    if (coasts.size() != stage_count - 1)
      return std::unexpected(AscentError::CoastCountMismatch{stage_count - 1, coasts.size()});
    for (const double coast : coasts)
      if (!(std::isfinite(coast) && coast >= 0.0)) return std::unexpected(AscentError::InvalidCoastDuration{coast});
  }
  CartesianState state;
  if (liftoff) {
    // Just the position and velocity are used. Samples are dated from launch_epoch and labelled
    // TEME, so a supplied state must already be in that frame.
    state = *liftoff;
    if (!state.velocity) return std::unexpected(AscentError::LiftoffState{"liftoff state has no velocity"});
  } else {
    auto built = liftoff_state(site, launch_epoch);
    if (!built) return std::unexpected(std::move(built.error()));
    state = std::move(*built);
  }
  const double r0 = state.position.magnitude();
  double wet = vehicle.payload_mass;
  for (const LaunchStage& stage : vehicle.stages) wet += stage.wet_mass();
  // Thrust acceleration over local gravity at liftoff, with all stages fuelled. Anything not above
  // 1 cannot rise, and the negated test catches NaN too.
  const double ratio = vehicle.stages.front().thruster.thrust / (wet * 1000.0) / (ASCENT_MU / (r0 * r0));
  if (!(ratio > 1.0)) return std::unexpected(AscentError::LiftoffThrustToWeight{ratio});

  const std::vector<Phase> phases = build_phases(vehicle, coasts);
  double total = 0.0;
  for (const Phase& phase : phases) total += phase.duration;
  const double span = cutoff ? std::min(*cutoff, total) : total;
  // A time kick may cut one step in two.
  const auto* kick_program = std::get_if<GravityTurnSteering>(&steering);
  const double kick_cut = kick_program && kick_program->trigger.kind == KickTrigger::Kind::Time ? 1.0 : 0.0;
  // An upper bound, since each phase may end in a shortened step. Burns of 10.05 s and 5.02 s at
  // 0.1 s take 101 + 51 = 152 steps, against a bound of 151 + 2 = 153. It is checked before the
  // cast and the reservations below, which need a finite, moderate number.
  const double steps = std::ceil(span / step) + static_cast<double>(phases.size()) + kick_cut;
  if (!(steps <= static_cast<double>(MAX_ASCENT_STEPS)))
    return std::unexpected(AscentError::TooManySteps{span, std::ceil(span / step), step, MAX_ASCENT_STEPS});
  if (recorder.profile) {
    recorder.profile->states.reserve(static_cast<std::size_t>(steps) + 1);
    recorder.profile->masses.reserve(static_cast<std::size_t>(steps) + 1);
  }

  const Dynamics dynamics{&steering, launch_azimuth};
  const auto* turn = std::get_if<GravityTurnSteering>(&steering);
  bool kicked = false;
  V r = state.position;
  V v = *state.velocity;
  // A threshold of zero fires before the first sample, so sample 0 already carries the kicked
  // velocity.
  if (turn && turn->trigger.threshold <= 0.0) {
    v = kicked_velocity(r, v, launch_azimuth, turn->kick_angle);
    kicked = true;
    if (recorder.profile) recorder.profile->kick_index = 0;
  }
  V acceleration = dynamics.acceleration(phases.front(), 0.0, r, v, kicked);
  // Reads r, v and acceleration by reference, so all three must be brought up to date for time t
  // before the call.
  const auto sample = [&](double t, const Phase& phase) {
    CartesianState s{launch_epoch.add_span(TimeSpan::from_seconds(t)), r, v, acceleration, ReferenceFrame::TEME};
    recorder.add(s, phase.mass_at(t));
  };
  sample(0.0, phases.front());

  double t = 0.0;
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const Phase& phase = phases[p];
    if (cutoff && t >= *cutoff - ASCENT_TIME_TOLERANCE) break;
    const double phase_end = phase.start + phase.duration;
    const double end = cutoff ? std::min(phase_end, *cutoff) : phase_end;
    // The stored acceleration was computed with the previous phase's thrust and mass, so later
    // phases must recompute it for their first step.
    bool first_step = p > 0;
    // The tolerance stops rounding in the summed steps from leaving a sliver of a step at the end.
    while (t < end - ASCENT_TIME_TOLERANCE) {
      double h = std::min(step, end - t);
      // A time kick fires at its trigger: the step is cut there and the clock set to it, so
      // neither the step grid nor the rounding of the summed steps moves the kick.
      const bool time_kick_pending = turn && !kicked && turn->trigger.kind == KickTrigger::Kind::Time;
      // With a step of 0.5 s and a kick at 10.2 s, the step from 10.0 is cut to 0.2 s and the
      // following one runs to 10.7. A kick exactly one step away needs no cut.
      const bool lands_on_kick =
          time_kick_pending && turn->trigger.threshold - t > ASCENT_TIME_TOLERANCE && turn->trigger.threshold - t < h;
      if (lands_on_kick) h = turn->trigger.threshold - t;
      // The acceleration at the end of one step is the first slope of the next, which saves one
      // evaluation per step.
      const V k1 = first_step ? dynamics.acceleration(phase, t, r, v, kicked) : acceleration;
      first_step = false;
      const V r2 = r + (h / 2.0) * v;
      const V v2 = v + (h / 2.0) * k1;
      const V k2 = dynamics.acceleration(phase, t + h / 2.0, r2, v2, kicked);
      const V r3 = r + (h / 2.0) * v2;
      const V v3 = v + (h / 2.0) * k2;
      const V k3 = dynamics.acceleration(phase, t + h / 2.0, r3, v3, kicked);
      const V r4 = r + h * v3;
      const V v4 = v + h * k3;
      const V k4 = dynamics.acceleration(phase, t + h, r4, v4, kicked);
      r = r + (h / 6.0) * (v + 2.0 * v2 + 2.0 * v3 + v4);
      v = v + (h / 6.0) * (k1 + 2.0 * k2 + 2.0 * k3 + k4);
      t = lands_on_kick ? turn->trigger.threshold : t + h;
      if (turn && !kicked) {
        // An altitude trigger is in metres and compares the gain in distance from the Earth's
        // centre since liftoff, in kilometres. It fires at the end of the first step that reaches
        // it, so its precision depends on the step.
        const bool fire = turn->trigger.kind == KickTrigger::Kind::Altitude
                              ? r.magnitude() - r0 >= turn->trigger.threshold / 1000.0
                              : t >= turn->trigger.threshold - ASCENT_TIME_TOLERANCE;
        if (fire) {
          v = kicked_velocity(r, v, launch_azimuth, turn->kick_angle);
          kicked = true;
          // The sample for this step is not stored yet, so the current size is the index it will
          // get.
          if (recorder.profile) recorder.profile->kick_index = recorder.profile->states.size();
        }
      }
      if (const double altitude = height_above_ellipsoid(r.x, r.y, r.z); altitude < -GROUND_TOLERANCE_KM)
        return std::unexpected(AscentError::BelowSurface{t, altitude});
      // Must follow the kick, because both the sample and the next step's first slope need the new
      // velocity and thrust direction.
      acceleration = dynamics.acceleration(phase, t, r, v, kicked);
      sample(t, phase);
      // Returning here skips the separation below, so a cutoff that coincides with a burnout
      // leaves the stage attached.
      if (cutoff && t >= *cutoff - ASCENT_TIME_TOLERANCE) return {};
    }
    // Only a completed burn with another stage above it separates; coasts and the last stage do
    // not.
    if (phase.burn && t >= phase_end - ASCENT_TIME_TOLERANCE && phase.stage + 1 < stage_count) recorder.separate();
  }
  return {};
}

}  // namespace

std::expected<void, AscentError> KickTrigger::validate() const {
  if (!(std::isfinite(threshold) && threshold >= 0.0))
    return std::unexpected(AscentError::InvalidKickThreshold{threshold});
  return {};
}

std::expected<GravityTurnSteering, AscentError> GravityTurnSteering::make(double kick_angle, KickTrigger trigger) {
  if (!(std::isfinite(kick_angle) && kick_angle >= 0.0 && kick_angle <= HALF_PI))
    return std::unexpected(AscentError::InvalidKickAngle{kick_angle});
  if (auto ok = trigger.validate(); !ok) return std::unexpected(std::move(ok.error()));
  // The cutoff starts out unset; with_cutoff returns a copy that has one.
  return GravityTurnSteering{trigger, std::nullopt, kick_angle};
}

std::expected<GravityTurnSteering, AscentError> GravityTurnSteering::with_cutoff(double cutoff_time) const {
  if (auto ok = validate_cutoff(cutoff_time); !ok) return std::unexpected(std::move(ok.error()));
  return copy_with(*this, &GravityTurnSteering::cutoff, cutoff_time);
}

// The result is in seconds. A 500 s flight takes about 25,000, 5,000 or 1,000 steps with these
// three values.
double ascent_step(PerformancePriority priority) { return by_priority<double>(priority, 0.02, 0.1, 0.5); }

namespace {

// The pad is brought from ITRF into TEME through the Finals 1980 Earth-orientation table, whose
// own refusal names neither itself nor the pad: where that table is what cannot serve the launch
// epoch, the refusal says so.
std::string placement_failure(const ModifiedJulianDate& epoch, std::string text) {
  auto utc = frames::epoch_in(epoch, TimeSystem::UTC);
  if (!utc) return text;
  auto table = eop::load_finals_1980();
  // The text stays as it was when the table cannot be loaded, or when it does cover the day and
  // the cause must lie elsewhere.
  if (!table || eop::finals_1980_interpolate(**table, frames::utc_day(*utc), false)) return text;
  return fmt::format("the Earth-orientation table {} does not serve the launch epoch: {}", eop::FINALS_1980_FILE_NAME,
                     text);
}

}  // namespace

std::expected<CartesianState, AscentError> liftoff_state(const LaunchSite& site, const ModifiedJulianDate& epoch) {
  auto state = site.position.state_at_epoch(epoch, ReferenceFrame::TEME);
  if (!state) return std::unexpected(AscentError::LiftoffState{placement_failure(epoch, state.error().to_string())});
  if (!state->velocity) return std::unexpected(AscentError::LiftoffState{"liftoff state has no velocity"});
  // The flight computes its own acceleration from thrust and gravity, so the one that comes with
  // the pad state is dropped.
  state->acceleration.reset();
  return std::move(*state);
}

std::expected<AscentProfile, AscentError> fly_ascent(const LaunchVehicle& vehicle, const LaunchSite& site,
                                                     const ModifiedJulianDate& launch_epoch,
                                                     std::span<const double> coasts, const AscentSteering& steering,
                                                     const std::optional<CartesianState>& liftoff,
                                                     double launch_azimuth, double step) {
  AscentProfile profile;
  Recorder recorder{&profile, {}};
  if (auto ok = fly(vehicle, site, launch_epoch, coasts, steering, liftoff, launch_azimuth, step, recorder); !ok)
    return std::unexpected(std::move(ok.error()));
  return profile;
}

std::expected<InjectionFlight, AscentError> fly_to_injection(const LaunchVehicle& vehicle, const LaunchSite& site,
                                                             const ModifiedJulianDate& launch_epoch,
                                                             const AscentSteering& steering,
                                                             const std::optional<CartesianState>& liftoff,
                                                             double launch_azimuth, double step) {
  // Without a profile, memory use does not grow with the number of steps. The empty coast list
  // below makes each stage ignite as soon as the one under it burns out.
  Recorder recorder;
  if (auto ok = fly(vehicle, site, launch_epoch, {}, steering, liftoff, launch_azimuth, step, recorder); !ok)
    return std::unexpected(std::move(ok.error()));
  return recorder.latest;
}

}  // namespace nv
