/*
 * Works out a launch that could have put an object into a given orbit, and returns it as a
 * satellite with one continuous ephemeris from liftoff on. A scan of the window first finds when
 * the nominal ascent's node meets the orbit's. A damped Newton solve then adjusts azimuth, kick
 * angle and engine cutoff at that fixed epoch. The solved ascent is checked against the ground,
 * handed to the orbit insertion and joined to its arc. Each stage starts from the result of the
 * one before, so their order matters.
 */
#include "launch/new_launch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/format.hpp"
#include "launch/ascent_shooting.hpp"
#include "launch/detail/arc_height.hpp"
#include "launch/launch_screen.hpp"
#include "launch/orbit_insertion.hpp"
#include "parallel/cancel.hpp"

namespace nv {
namespace {

using constants::HALF_PI;
using constants::PI;
using constants::TWO_PI;
using constants::WGS84_MU;
using E = LaunchScenarioError;
using S = AscentSolveError;

constexpr double EQUATORIAL_RADIUS = 6378.137;  // km
constexpr double KICK_ALTITUDE = 2000.0;        // m
constexpr double NOMINAL_KICK = 0.4;            // rad
// Lets an orbit miss the pad's latitude limit by about 0.57 degrees before it is refused.
constexpr double PLANE_SLACK = 0.01;            // rad
constexpr double SCAN_STEP = 300.0;             // s
// The longest launch window [s], a year and a day: the nominal ascent's node turns through 2π each
// sidereal day, so the plane is met within the first day or not at all, and a window of centuries
// would be hundreds of millions of ascents when it is not.
constexpr double MAX_WINDOW_SECONDS = 366.0 * 86400.0;
// Forty halvings of a 300 s bracket leave less than 1e-9 s.
constexpr int BISECTIONS = 40;
constexpr double SOLVE_TOLERANCE = 1e-6;
constexpr std::size_t MAX_ITERATIONS = 60;
constexpr int MAX_BACKTRACKS = 12;
constexpr double AZIMUTH_STEP = 1e-5;  // rad
constexpr double KICK_STEP = 1e-5;     // rad
// The kick limits stay a little inside 0 and π/2, further in than or equal to one difference step.
constexpr double KICK_MIN = 1e-5;      // rad
constexpr double KICK_MAX = HALF_PI - 1e-5;
constexpr double CUTOFF_STEP = 0.01;  // s
constexpr double CUTOFF_MIN = 0.01;   // s
constexpr double DEGENERATE_COLUMN = 1e-13;

using Vec3 = std::array<double, 3>;

// Sets the invalid-argument kind on the scenario's errors, whatever kind the conversion chose.
Error scenario_error(const LaunchScenarioError& error) {
  return Error::from(error).with_kind(Error::Kind::InvalidArgument);
}
Error guided(S error) { return scenario_error(E::GuidedAscent{std::move(error)}); }

double reduce(double angle) {
  double r = std::fmod(angle, TWO_PI);
  if (r < 0.0) r += TWO_PI;
  return r;
}

// The scan, the choice of heading and the first guess of the solve share this steering. If they
// differed, the epoch found by the scan would not suit the ascent the solve starts from.
GravityTurnSteering nominal_steering() {
  return GravityTurnSteering{KickTrigger{KickTrigger::Kind::Altitude, KICK_ALTITUDE}, std::nullopt, NOMINAL_KICK};
}

struct Candidates {
  double ascending;
  double descending;
};

// The spherical relation sin(azimuth) = cos(inclination) / cos(latitude), which leaves out the
// Earth's rotation. An inclination of 0.9 and a latitude of 0.5 give about 0.787 ascending and
// 2.354 descending. The clamp covers the slack allowed by the caller, where the ratio can exceed
// 1; a retrograde orbit gives a negative arcsine, which reduce brings into the corridor's range.
Candidates candidate_azimuths(double inclination, double latitude) {
  const double x = std::clamp(std::cos(inclination) / std::cos(latitude), -1.0, 1.0);
  return {reduce(std::asin(x)), reduce(PI - std::asin(x))};
}

bool usable(const LaunchSite& site, double azimuth) { return std::isfinite(azimuth) && site.contains_azimuth(azimuth); }

struct PlaneScan {
  std::optional<double> root;  // seconds from the window start
  std::size_t sampled = 0;     // nominal ascents flown on the grid
  std::size_t failed = 0;      // of which failed
  std::optional<AscentError> first_failure;
};

// The first root of the node error over the window at one azimuth. The grid is walked as it is
// made, never stored: a window of centuries would otherwise be gigabytes of offsets before the
// first ascent, although the root lies within the first day.
PlaneScan scan_for_plane(const NodeScan& scan, double span) {
  PlaneScan out;
  // At least one interval, so a window of zero length still gets two samples, both at its start.
  const double count = std::max(std::ceil(span / SCAN_STEP), 1.0);
  std::optional<std::pair<double, double>> previous;
  for (double k = 0.0; k <= count; k += 1.0) {
    // The last sample falls on the window's end rather than past it: a span of 700 s is sampled at
    // 0, 300, 600 and 700 s.
    const double t = k < count ? SCAN_STEP * k : span;
    // A window of months is tens of thousands of ascents: Ctrl-C ends the scan.
    if (parallel::stop_requested()) return out;
    ++out.sampled;
    const std::expected<double, AscentError> f = nominal_node_error(scan, t);
    if (!f) {
      if (!out.first_failure) out.first_failure = f.error();
      ++out.failed;
      // A bracket needs two good neighbours, so a failed ascent breaks the chain and the next good
      // sample starts a new one.
      previous.reset();
      continue;
    }
    if (previous) {
      const auto [tp, fp] = *previous;
      if (fp == 0.0) {
        out.root = tp;
        return out;
      }
      // The node error is an angle and also changes sign where it jumps between π and -π. A step
      // from -0.01 to 0.012 is a crossing; one from 3.13 to -3.14 differs by 6.27 and is passed
      // over. In 300 s the Earth turns about 0.022 rad, far below the limit.
      if (std::copysign(1.0, *f) != std::copysign(1.0, fp) && std::abs(*f - fp) < PI) {
        double lo = tp;
        double hi = t;
        double f_lo = fp;
        for (int b = 0; b < BISECTIONS; ++b) {
          const double mid = 0.5 * (lo + hi);
          const std::expected<double, AscentError> fm = nominal_node_error(scan, mid);
          if (!fm || *fm == 0.0) {
            out.root = mid;
            return out;
          }
          // Keeps the half whose ends differ in sign. f_lo must move together with lo, or the next
          // comparison would use the wrong end.
          if (std::copysign(1.0, *fm) != std::copysign(1.0, f_lo)) {
            hi = mid;
          } else {
            lo = mid;
            f_lo = *fm;
          }
        }
        out.root = 0.5 * (lo + hi);
        return out;
      }
    }
    previous = std::pair{t, *f};
  }
  return out;
}

// Why no epoch aligned, when sampled ascents failed: a nominal ascent that meets the ground (or
// fails otherwise) hides every crossing of the plane.
std::string scan_failure_cause(const PlaneScan& scan) {
  // Empty when no sample failed: the node was then simply never met in the window.
  if (!scan.first_failure) return {};
  return fmt::format(
      "the nominal ascent (kick {} rad at {} m, burn to depletion) failed at {} of {} sampled epochs: {}",
      format_display(NOMINAL_KICK), format_display(KICK_ALTITUDE), scan.failed, scan.sampled,
      scan.first_failure->to_string());
}

// The corridor as the solver sees it. When it wraps, min is larger than max and an ordinary clamp
// between them would be undefined.
struct AzimuthBounds {
  bool wraps;
  double min;
  double max;

  // Into the corridor: clamped, or for a wrapping corridor the nearer bound (the maximum on a
  // tie) when outside.
  double bring_in(double azimuth) const {
    if (!wraps) return std::clamp(azimuth, min, max);
    const double a = reduce(azimuth);
    if (a >= min || a <= max) return a;
    // Compares the distance up to the minimum with the distance back to the maximum, both measured
    // around the circle. For a corridor from 5.5 to 0.5, an azimuth of 4.0 is 1.5 from the minimum
    // and 3.5 from the maximum, so it becomes 5.5.
    return reduce(min - a) < reduce(a - max) ? min : max;
  }
};

double norm(const Vec3& r) { return std::sqrt((r[0] * r[0] + r[1] * r[1]) + r[2] * r[2]); }

// Serves the solver's singularity test and its use of Cramer's rule. The first index is the
// column, so the Jacobian must be filled the same way.
double det3(const std::array<Vec3, 3>& c) {
  // Columns c[0], c[1], c[2].
  return c[0][0] * (c[1][1] * c[2][2] - c[2][1] * c[1][2]) - c[1][0] * (c[0][1] * c[2][2] - c[2][1] * c[0][2]) +
         c[2][0] * (c[0][1] * c[1][2] - c[1][1] * c[0][2]);
}

}  // namespace

// Flies one whole ascent per call, which makes it the unit of cost of the scan. The vehicle and
// site pointers in the scan must stay valid through the call.
std::expected<double, AscentError> nominal_node_error(const NodeScan& scan, double t) {
  const ModifiedJulianDate liftoff = scan.start + TimeSpan::from_seconds(t);
  auto flight = fly_to_injection(*scan.vehicle, *scan.site, liftoff, AscentSteering{nominal_steering()}, std::nullopt,
                                 scan.azimuth, ascent_step(scan.priority));
  if (!flight) return std::unexpected(std::move(flight.error()));
  return injection_node_error(flight->state, scan.target_raan);
}

// Refusals and failed flights leave here as invalid-argument errors, while an interrupted
// launch-time search leaves as a failure. A caller can so tell a request that cannot be met from
// one that was stopped.
std::expected<NewLaunchScenario, Error> new_launch_into_suspected_orbit(const LaunchSite& site,
                                                                        const LaunchVehicle& vehicle,
                                                                        const KeplerianElements& suspected,
                                                                        const LaunchWindow& window,
                                                                        const NewLaunchConfig& config) {
  // The settled tail is truth arc to fly and store: bounded before the scan starts.
  if (const double tail = config.settled_tail.in_seconds(); !(tail <= MAX_INTERCEPT_SPAN_SECONDS))
    return std::unexpected(scenario_error(
        E::SpanBeyondLimit{fmt::format("settled_tail {} s is beyond the longest tail, {} s (30 days)",
                                       format_display(tail), format_display(MAX_INTERCEPT_SPAN_SECONDS))}));
  const double inclination = suspected.inclination;
  // The limits are the same for a southern pad, so only the size of the latitude counts.
  const double latitude = std::abs(site.position.latitude);
  // A pad cannot reach an inclination below its latitude without a plane change. With the slack, a
  // latitude of 0.5 allows inclinations from 0.49 to about 2.65, the upper end being the test
  // below. A NaN inclination is refused here.
  if (!(latitude <= inclination + PLANE_SLACK))
    return std::unexpected(guided(S::InclinationBelowLatitude{inclination, latitude}));
  if (inclination - PLANE_SLACK > PI - latitude)
    return std::unexpected(guided(S::InclinationAboveCeiling{inclination, latitude}));
  const Candidates beta = candidate_azimuths(inclination, site.position.latitude);

  // Launch time: the earliest plane crossing over the usable headings, the ascending one first.
  ModifiedJulianDate launch_epoch = window.start;
  {
    auto difference = window.end.difference(window.start);
    if (!difference) return std::unexpected(Error::from(difference.error()).with_kind(Error::Kind::InvalidArgument));
    const double span = difference->in_seconds();
    if (!(span <= MAX_WINDOW_SECONDS))
      return std::unexpected(scenario_error(
          E::SpanBeyondLimit{fmt::format("window of {} s is longer than the longest launch window, {} s (366 days)",
                                         format_display(span), format_display(MAX_WINDOW_SECONDS))}));
    bool searched = false;
    std::optional<ModifiedJulianDate> earliest;
    std::string cause;
    // Both headings are scanned, because the descending one may meet the plane sooner. The strict
    // comparison below leaves a tie with the ascending one.
    for (double azimuth : {beta.ascending, beta.descending}) {
      if (!usable(site, azimuth)) continue;
      if (parallel::stop_requested()) return std::unexpected(Error::failure("the launch-time search was interrupted"));
      searched = true;
      const NodeScan scan{&vehicle, &site, window.start, azimuth, config.priority, suspected.ascending_node};
      const PlaneScan found = scan_for_plane(scan, span);
      // Asked again after the scan: an interrupted scan returns no root and would otherwise read
      // as a window without a crossing.
      if (parallel::stop_requested()) return std::unexpected(Error::failure("the launch-time search was interrupted"));
      if (found.root) {
        const ModifiedJulianDate epoch = window.start + TimeSpan::from_seconds(*found.root);
        if (!earliest || epoch < *earliest) earliest = epoch;
      } else if (cause.empty()) {
        cause = scan_failure_cause(found);
      }
    }
    // When neither heading lies in the corridor nothing was searched. The epoch then stays at the
    // window's start and the heading choice further down returns the corridor error.
    if (searched && !earliest) return std::unexpected(scenario_error(E::NoAlignedEpoch{std::move(cause)}));
    if (earliest) launch_epoch = *earliest;
  }

  const double parking_radius = EQUATORIAL_RADIUS + config.parking_altitude;
  // Computed once and passed to the flights at this epoch, so they start from the same state.
  auto liftoff = liftoff_state(site, launch_epoch);
  if (!liftoff) return std::unexpected(guided(S::Ascent{std::move(liftoff.error())}));

  double azimuth;
  if (usable(site, beta.ascending)) {
    azimuth = beta.ascending;
  } else if (usable(site, beta.descending)) {
    azimuth = beta.descending;
  } else {
    return std::unexpected(guided(S::AzimuthOutsideCorridor{beta.ascending, site.corridor_min, site.corridor_max}));
  }

  const ShootingSettings settings{KickTrigger{KickTrigger::Kind::Altitude, KICK_ALTITUDE}, SOLVE_TOLERANCE,
                                  config.priority};
  // The target speed is the vis-viva speed with the semi-major axis equal to the radius, which
  // makes it circular: about 7.78 km/s at 200 km altitude. The context points to the caller's
  // vehicle and site.
  const ShootingContext context{&vehicle,
                                &site,
                                launch_epoch,
                                *liftoff,
                                suspected.ascending_node,
                                std::sqrt(WGS84_MU * (2.0 / parking_radius - 1.0 / parking_radius)),
                                0.0};
  auto nominal = [&](double heading) {
    return fly_to_injection(vehicle, site, launch_epoch, AscentSteering{nominal_steering()}, *liftoff, heading,
                            ascent_step(config.priority));
  };
  auto chosen = nominal(azimuth);
  if (!chosen) return std::unexpected(guided(S::Ascent{std::move(chosen.error())}));
  // The epoch came from one heading's crossing but the heading was not kept. Flying both at that
  // epoch and comparing node errors shows which one it belongs to; on a tie the ascending one
  // stays.
  if (azimuth == beta.ascending && usable(site, beta.descending)) {
    auto other = nominal(beta.descending);
    if (!other) return std::unexpected(guided(S::Ascent{std::move(other.error())}));
    if (std::abs(injection_node_error(other->state, context.target_raan)) <
        std::abs(injection_node_error(chosen->state, context.target_raan))) {
      azimuth = beta.descending;
      chosen = std::move(other);
    }
  }
  auto time_of_flight = chosen->state.epoch.difference(launch_epoch);
  if (!time_of_flight)
    return std::unexpected(Error::from(time_of_flight.error()).with_kind(Error::Kind::InvalidArgument));
  // The nominal time to injection is the upper limit of the cutoff in the solve, so the solver can
  // shorten the nominal flight but not extend it.
  const double t_nom = time_of_flight->in_seconds();
  // No cutoff in [0.01 s, T_nom] exists: the solve cannot start.
  if (!(t_nom >= CUTOFF_MIN))
    return std::unexpected(guided(classify_shooting_failure(settings, context, 0, azimuth, NOMINAL_KICK,
                                                            std::numeric_limits<double>::quiet_NaN())));

  // Shooting solve over (azimuth, kick angle, cutoff).
  const AzimuthBounds bounds{site.corridor_max < site.corridor_min, site.corridor_min, site.corridor_max};
  const double inf = std::numeric_limits<double>::infinity();
  // On a wrapping corridor the difference steps get no azimuth limits, as its bounds are not in
  // numerical order; new candidates are brought back by bring_in.
  const double az_lo = bounds.wraps ? -inf : bounds.min;
  const double az_hi = bounds.wraps ? inf : bounds.max;
  // The order azimuth, kick, cutoff is shared by the steps, the limits and the Jacobian's columns.
  Vec3 x{bounds.bring_in(azimuth), NOMINAL_KICK, t_nom};
  // Each evaluation flies an ascent, four or more per iteration. A flight that fails ends the
  // whole solve; it is not treated as a poor step.
  auto residual = [&](const Vec3& at) -> std::expected<Vec3, Error> {
    auto r = candidate_injection_residuals(settings, context, ShootingCandidate{at[0], at[1], at[2]});
    if (!r) return std::unexpected(guided(S::Ascent{std::move(r.error())}));
    return Vec3{r->raan, r->flight_path_angle, r->speed};
  };
  auto clamp_candidate = [&](Vec3 c) {
    c[0] = bounds.wraps ? bounds.bring_in(c[0]) : std::clamp(c[0], az_lo, az_hi);
    c[1] = std::clamp(c[1], KICK_MIN, KICK_MAX);
    c[2] = std::clamp(c[2], CUTOFF_MIN, t_nom);
    return c;
  };
  auto r = residual(x);
  if (!r) return std::unexpected(std::move(r.error()));
  // The node, flight-path-angle and speed residuals go into one length without weights, so a
  // single tolerance covers the three.
  double v = norm(*r);
  std::size_t iterations = 0;
  // The negated test keeps a NaN norm from passing as converged.
  while (iterations < MAX_ITERATIONS && !(v < SOLVE_TOLERANCE)) {
    std::array<Vec3, 3> jacobian{};
    const std::array<double, 3> steps{AZIMUTH_STEP, KICK_STEP, CUTOFF_STEP};
    const std::array<double, 3> upper{az_hi, KICK_MAX, t_nom};
    const std::array<double, 3> lower{az_lo, KICK_MIN, CUTOFF_MIN};
    for (int j = 0; j < 3; ++j) {
      // Steps forward unless that would pass the upper limit, then backward. The cutoff starts at
      // its limit, so with a nominal time of 500 s its first difference is taken at 499.99 s.
      const double step = x[j] + steps[j] > upper[j] ? -steps[j] : steps[j];
      Vec3 shifted = x;
      shifted[j] = std::clamp(x[j] + step, lower[j], upper[j]);
      const double delta = shifted[j] - x[j];
      // A variable with no room to move, such as the azimuth in a corridor with equal bounds,
      // leaves its column at zero. The determinant is then zero and the loop ends.
      if (std::abs(delta) <= DEGENERATE_COLUMN) continue;
      auto rj = residual(shifted);
      if (!rj) return std::unexpected(std::move(rj.error()));
      // Divides by the step really taken after clamping, not by the nominal one.
      for (int i = 0; i < 3; ++i) jacobian[j][i] = ((*rj)[i] - (*r)[i]) / delta;
    }
    const double det = det3(jacobian);
    if (!(std::abs(det) >= 1e-30)) break;
    Vec3 delta{};
    const Vec3 rhs{-(*r)[0], -(*r)[1], -(*r)[2]};
    // Cramer's rule: each unknown is the determinant with its column replaced by the negated
    // residual, over the full determinant.
    for (int j = 0; j < 3; ++j) {
      std::array<Vec3, 3> replaced = jacobian;
      replaced[j] = rhs;
      delta[j] = det3(replaced) / det;
    }
    double alpha = 1.0;
    bool accepted = false;
    // Tries the full Newton step first and then halves it, down to 1/2048. The first trial that
    // lowers the norm is taken, so the norm falls with every accepted step.
    for (int trial = 0; trial < MAX_BACKTRACKS; ++trial, alpha *= 0.5) {
      // The limits are applied after scaling, so a trial can slide along a bound instead of
      // leaving it.
      const Vec3 candidate =
          clamp_candidate({x[0] + alpha * delta[0], x[1] + alpha * delta[1], x[2] + alpha * delta[2]});
      auto rc = residual(candidate);
      if (!rc) return std::unexpected(std::move(rc.error()));
      if (norm(*rc) < v) {
        x = candidate;
        r = std::move(rc);
        v = norm(*r);
        accepted = true;
        break;
      }
    }
    // No trial improved the norm. The test after the loop decides whether that is a failure, and
    // only accepted steps are counted as iterations.
    if (!accepted) break;
    ++iterations;
  }
  // The loop has several exits, and this one test judges convergence for them.
  if (!(v < SOLVE_TOLERANCE))
    return std::unexpected(guided(classify_shooting_failure(settings, context, iterations, x[0], x[1], v)));

  // The solve kept residuals only, so the solution is flown once more for its full list of states.
  auto profile = fly_candidate_profile(settings, context, ShootingCandidate{x[0], x[1], x[2]}, iterations, v);
  if (!profile) return std::unexpected(guided(S::Ascent{std::move(profile.error())}));
  const std::vector<CartesianState>& ascent = profile->profile.states;
  // The last state of the ascent is where the insertion takes over. It is copied, while `ascent`
  // refers into `profile`, which must stay alive until the join is done.
  const CartesianState injection = ascent.back();
  // The ascent stops only a kilometre into the ground; the launched object's arc may not pass below
  // the ellipsoid (or below the pad where the pad lies under it). The insertion checks its own arcs.
  const std::array<detail::ArcPiece, 1> ascent_piece{detail::ArcPiece{"ascent", ascent.front().epoch}};
  if (auto below = detail::arc_below_surface(ascent, ascent_piece, detail::arc_floor_from(ascent.front())))
    return std::unexpected(scenario_error(E::ArcBelowSurface{std::move(*below)}));

  InsertionConfig insertion_config{config.dispersion, config.ephemeris_step, config.settled_tail, -1.0,
                                   config.burn_mode};
  auto inserted = insert_onto_orbit(injection, suspected, insertion_config);
  if (!inserted) return std::unexpected(scenario_error(E::Insertion{std::move(inserted.error())}));
  LaunchInsertion& insertion = *inserted;

  std::vector<CartesianState> joined;
  std::vector<CartesianState> arc_states;
  if (insertion.satellite.ephemeris) arc_states = insertion.satellite.ephemeris->get().knots.to_vector();
  joined.reserve(ascent.size() + arc_states.size());
  for (const CartesianState& s : ascent) {
    // Ascent states at or after injection give way to the insertion's arc, so the joint is not
    // stored twice. The acceleration is cleared on a copy and the flown profile keeps its own.
    if (s.epoch < injection.epoch) {
      CartesianState copy = s;
      copy.acceleration.reset();
      joined.push_back(std::move(copy));
    }
  }
  joined.insert(joined.end(), arc_states.begin(), arc_states.end());
  // Read from the insertion's ephemeris while the satellite still holds it; the satellite is moved
  // from further down.
  std::optional<CartesianState> settled;
  if (insertion.satellite.ephemeris)
    settled = insertion.satellite.ephemeris->get().state_at_epoch(insertion.settle_epoch);
  if (!settled)
    return std::unexpected(
        scenario_error(E::TruthArcPropagation{"settled state missing from the insertion ephemeris"}));
  auto arc = Ephemeris::from_states_placeholder_norad("new_launch", std::move(joined));
  if (!arc)
    return std::unexpected(
        scenario_error(E::TruthArcPropagation{"could not assemble the continuous new-launch ephemeris"}));

  LaunchScenarioReport report;
  report.kind = LaunchScenarioKind::NewLaunch;
  report.endgame = InterceptEndgame::KineticHit;
  report.launch_epoch = launch_epoch;
  report.injection_epoch = injection.epoch;
  // The end of the arc as stored, or the settle epoch when the arc holds no states.
  report.tail_end_epoch = arc_states.empty() ? insertion.settle_epoch : arc_states.back().epoch;
  report.transfer_burn_epochs = insertion.transfer_burn_epochs;
  report.settle_epoch = insertion.settle_epoch;
  report.staged = insertion.is_staged;
  // A staged insertion can have several burns, and the report carries their sum.
  for (double d : insertion.burn_durations) report.departure_burn_duration += d;
  report.propellant_consumed = insertion.propellant_consumed;

  // The settled state becomes the satellite's own state, and the insertion's ephemeris is then
  // replaced by the joined one, so the satellite can be followed from the ascent on.
  Satellite satellite = std::move(insertion.satellite).with_cartesian_state(*settled);
  satellite.name = "new_launch";
  satellite.ephemeris = SharedEphemeris(std::move(*arc));
  return NewLaunchScenario{std::move(satellite), std::move(report)};
}

}  // namespace nv
