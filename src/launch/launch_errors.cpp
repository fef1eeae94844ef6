/*
 * Turns the error values of the ascent, vehicle, ascent solve, scenario, insertion and injection
 * sweep into one-line English messages. Each public to_string hands its stored value to std::visit
 * with a stateless visitor, whose overload for the held alternative builds the text. Where an
 * error wraps another, the outer overload adds its own context and calls the inner to_string, so a
 * nested failure reads from the outermost step to the root cause. Nothing is converted or
 * recomputed on the way: the units are literal text, so the fields must already hold them.
 */
#include "launch/launch_errors.hpp"

#include <fmt/format.h>

#include "core/format.hpp"

namespace nv {
namespace {

// Shared by the scenario and insertion visitors, so both report a buried arc in the same words.
// The arc field follows "the" directly and so has to read as a noun phrase without an article.
// Height is counted upward from the ellipsoid: a lowest point 12 km under the surface is a height
// of -12.
std::string arc_below_surface(const detail::ArcBelowSurface& e) {
  return fmt::format(
      "the {} passes below the Earth's surface: its lowest point, {} s into it, lies at a height of {} km above the "
      "WGS-84 ellipsoid",
      e.arc, format_display(e.seconds_into_arc), format_display(e.lowest_height));
}

// The alias E is local to each visitor, since alternatives of the same name, such as
// AzimuthOutsideCorridor or ArcBelowSurface, belong to different error types and carry different
// fields.
struct AscentDisplay {
  using E = AscentError;
  std::string operator()(const E::AzimuthOutsideCorridor& e) const {
    return fmt::format("launch azimuth {} rad is outside the site range-safety corridor", format_display(e.azimuth));
  }
  // The wording includes a ratio of exactly 1: thrust then only cancels weight and leaves no net
  // upward force.
  std::string operator()(const E::LiftoffThrustToWeight& e) const {
    return fmt::format("liftoff thrust-to-weight ratio {} <= 1; vehicle cannot lift off", format_display(e.ratio));
  }
  std::string operator()(const E::InvalidKickAngle& e) const {
    return fmt::format("kick angle {} rad is not finite and within [0, pi/2]", format_display(e.kick_angle));
  }
  std::string operator()(const E::InvalidKickThreshold& e) const {
    return fmt::format("kick trigger threshold {} is not finite and non-negative", format_display(e.threshold));
  }
  std::string operator()(const E::InvalidCutoff& e) const {
    return fmt::format("commanded cutoff time {} s is not finite and strictly positive", format_display(e.cutoff));
  }
  std::string operator()(const E::InvalidCoastDuration& e) const {
    return fmt::format("inter-stage coast duration {} s is not finite and non-negative", format_display(e.duration));
  }
  // Argument order carries the meaning here: both counts are plain placeholders, so swapping them
  // would still compile and report the mismatch backwards.
  std::string operator()(const E::CoastCountMismatch& e) const {
    return fmt::format("expected {} inter-stage coast durations, got {}", e.expected, e.got);
  }
  std::string operator()(const E::InvalidPitchTable& e) const {
    return "invalid pitch(t) override table: " + e.message;
  }
  std::string operator()(const E::LiftoffState& e) const { return "failed to build the liftoff state: " + e.message; }
  std::string operator()(const E::BelowSurface& e) const {
    return fmt::format(
        "ascent goes below the Earth's surface {} s after liftoff (altitude {} km); the steering "
        "flies the vehicle into the ground",
        format_display(e.seconds_after_liftoff), format_display(e.altitude));
  }
  // The step count is taken from the error, not derived from the span and step printed beside it.
  // The three should agree: 1000 s at 0.01 s steps goes with 100000 steps.
  std::string operator()(const E::TooManySteps& e) const {
    return fmt::format("ascent of {} s needs {} integration steps at {} s, above the limit of {}",
                       format_display(e.span_seconds), format_display(e.steps), format_display(e.step_seconds),
                       e.limit);
  }
};

// Masses are printed as kilograms, thrust as newtons and specific impulse as seconds. A 500 kN
// thruster must therefore arrive here as 500000.
struct VehicleDisplay {
  using E = LaunchVehicleError;
  std::string operator()(const E::StageDryMass& e) const {
    return fmt::format("stage dry mass {} kg is not finite and strictly positive", format_display(e.mass_kg));
  }
  std::string operator()(const E::TankPropellantMass& e) const {
    return fmt::format("tank propellant mass {} kg is not finite and non-negative", format_display(e.mass_kg));
  }
  std::string operator()(const E::ThrusterSpecificImpulse& e) const {
    return fmt::format("thruster specific impulse {} s is not finite and strictly positive",
                       format_display(e.specific_impulse));
  }
  std::string operator()(const E::ThrusterThrust& e) const {
    return fmt::format("thruster thrust {} N is not finite and strictly positive", format_display(e.thrust_newtons));
  }
  std::string operator()(const E::NoStage&) const { return "launch vehicle must have at least one stage"; }
  std::string operator()(const E::PayloadMass& e) const {
    return fmt::format("payload mass {} kg is not finite and non-negative", format_display(e.mass_kg));
  }
};

struct SolveDisplay {
  using E = AscentSolveError;
  // A direct launch obeys cos(inclination) = cos(latitude) * sin(azimuth). For latitude 0.5 rad
  // and target 0.3 rad, sin(azimuth) would be 0.955 / 0.878 = 1.09, which no azimuth gives.
  std::string operator()(const E::InclinationBelowLatitude& e) const {
    return fmt::format(
        "target inclination {} rad is below the site latitude {} rad; the plane is unreachable from a direct launch",
        format_display(e.target_inclination), format_display(e.site_latitude));
  }
  // The second number printed is the site latitude, not the ceiling itself. For latitude 0.5 rad
  // the ceiling is π − 0.5 = 2.64 rad, so a target of 2.8 rad lands here.
  std::string operator()(const E::InclinationAboveCeiling& e) const {
    return fmt::format(
        "target inclination {} rad is above the retrograde ceiling for site latitude {} rad (maximum reachable "
        "π − latitude); the plane is unreachable from a direct launch",
        format_display(e.target_inclination), format_display(e.site_latitude));
  }
  // Unlike the ascent error of the same name, this one also carries the corridor limits, so the
  // reader can see how far the needed azimuth misses them.
  std::string operator()(const E::AzimuthOutsideCorridor& e) const {
    return fmt::format(
        "the launch azimuth {} rad needed to reach the target inclination is outside the site corridor [{}, {}] rad",
        format_display(e.azimuth), format_display(e.corridor_min), format_display(e.corridor_max));
  }
  std::string operator()(const E::InjectionSpeedOverBudget& e) const {
    return fmt::format("target injection speed {} km/s exceeds the vehicle's best achievable {} km/s (over budget)",
                       format_display(e.target_speed), format_display(e.best_speed));
  }
  std::string operator()(const E::CorrectorNotConverged& e) const {
    return fmt::format("shooting corrector did not converge in {} iterations (residual norm {})", e.iterations,
                       format_display(e.residual_norm));
  }
  // Chains the inner ascent message after the prefix, so the original reason, such as a bad kick
  // angle, stays visible to whoever called the solver.
  std::string operator()(const E::Ascent& e) const {
    return "ascent evaluation failed during the shooting solve: " + e.error.to_string();
  }
};

struct ScenarioDisplay {
  using E = LaunchScenarioError;
  std::string operator()(const E::NoCrossing&) const {
    return "the reused intercept screen found no crossing within bounds";
  }
  std::string operator()(const E::CoOrbitalAscent& e) const {
    return "the co-orbital injection ascent failed: " + e.error.to_string();
  }
  std::string operator()(const E::NoLambertSeed&) const {
    return "could not recover a Lambert departure-velocity seed for the intercept";
  }
  std::string operator()(const E::CorrectionNotConverged& e) const {
    std::string text = "the full-force departure-velocity correction did not converge";
    // The cause is optional. Without this test an empty one would leave the sentence ending in a
    // dangling colon.
    if (!e.cause.empty()) text += ": " + e.cause;
    return text;
  }
  std::string operator()(const E::TruthArcPropagation& e) const { return "truth-arc propagation failed: " + e.message; }
  std::string operator()(const E::NoAlignedEpoch& e) const {
    std::string text = "the launch window contains no epoch that aligns the site with the suspected orbit plane";
    if (!e.cause.empty()) text += ": " + e.cause;
    return text;
  }
  std::string operator()(const E::GuidedAscent& e) const {
    return "the guided ascent onto the suspected orbit failed: " + e.error.to_string();
  }
  std::string operator()(const E::Insertion& e) const {
    return "the on-orbit insertion onto the suspected orbit failed: " + e.error.to_string();
  }
  std::string operator()(const E::EndgameUnsupported&) const {
    return "rendezvous endgame is only supported for co-orbital intercepts";
  }
  // Passed through without a prefix, so the message must already be a complete sentence.
  std::string operator()(const E::SpanBeyondLimit& e) const { return e.message; }
  // Kept apart from NoCrossing: here the screen did find crossings, but dropped every arc leading
  // to them. The number counts those dropped arcs.
  std::string operator()(const E::ArcsThroughEarth& e) const {
    return fmt::format(
        "the intercept screen found crossings, but every arc to them passes below the Earth's surface ({} arcs left "
        "out)",
        e.arcs);
  }
  std::string operator()(const E::ArcBelowSurface& e) const { return arc_below_surface(e); }
  std::string operator()(const E::SitePlacement& e) const {
    return "failed to place the launch site in TEME at the launch epoch: " + e.detail;
  }
};

// ArcBelowSurface goes through the same helper as in the scenario visitor. When an insertion error
// is wrapped in a scenario error, its text follows the scenario's own prefix.
struct InsertionDisplay {
  using E = InsertionError;
  std::string operator()(const E::IllFormedElements& e) const {
    return "ill-formed injection or target elements: " + e.message;
  }
  std::string operator()(const E::StagedNotConverged& e) const {
    std::string text = "the staged transfer differential correction did not converge";
    if (!e.cause.empty()) text += ": " + e.cause;
    return text;
  }
  std::string operator()(const E::PerigeeBelowMinimum& e) const {
    return fmt::format(
        "the corrected staged transfer's osculating perigee ({} km) is below the safe minimum ({} km); the departure "
        "geometry has no physical arc",
        format_display(e.perigee), format_display(e.minimum));
  }
  std::string operator()(const E::InsertionPropagation& e) const {
    return "insertion propagation failed: " + e.message;
  }
  std::string operator()(const E::ArcBelowSurface& e) const { return arc_below_surface(e); }
  std::string operator()(const E::SpanBeyondLimit& e) const { return e.message; }
};

// Ascent failures are forwarded with their full inner text, while NoAdmissibleOrbit reports only
// how many grid points were tried, with no reason for each one.
struct SweepDisplay {
  using E = InjectionSweepError;
  std::string operator()(const E::InvalidConfig& e) const {
    return "invalid injection-envelope configuration: " + e.message;
  }
  std::string operator()(const E::Ascent& e) const {
    return "ascent failed during the injection sweep: " + e.error.to_string();
  }
  std::string operator()(const E::NoAdmissibleOrbit& e) const {
    return fmt::format("no admissible injection orbit over {} grid points (all suborbital or non-elliptic)",
                       e.grid_points);
  }
};

}  // namespace

// std::visit needs the visitor to accept every alternative of the variant, so adding an
// alternative without a matching overload stops the build here instead of losing a message at run
// time. The same holds for the five functions below.
std::string AscentError::to_string() const { return std::visit(AscentDisplay{}, value); }
std::string LaunchVehicleError::to_string() const { return std::visit(VehicleDisplay{}, value); }
std::string AscentSolveError::to_string() const { return std::visit(SolveDisplay{}, value); }
std::string LaunchScenarioError::to_string() const { return std::visit(ScenarioDisplay{}, value); }
std::string InsertionError::to_string() const { return std::visit(InsertionDisplay{}, value); }
std::string InjectionSweepError::to_string() const { return std::visit(SweepDisplay{}, value); }

}  // namespace nv
