/*
 * Finds, for each member of a constellation, the cheapest two-body transfer that meets it within a
 * horizon, and lists the members a launch vehicle could reach. screen_launch_intercepts checks the
 * request, picks a budget and a time grid, and runs one search per member in parallel. Both
 * searches walk crossing times forward, take the target's state at each, solve Lambert arcs to it
 * and keep the lowest departure delta-v. Results are matched back to members by index, and a
 * candidate without an intercept epoch means nothing was found.
 */
#include "launch/launch_screen.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/format.hpp"
#include "elements/ephemeris_span.hpp"
#include "elements/named_data_files.hpp"
#include "enums/priority_choice.hpp"
#include "launch/detail/arc_height.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"
#include "twobody/arc_clearance.hpp"
#include "twobody/lambert.hpp"
#include "twobody/time_offset.hpp"

namespace nv {
namespace {

using constants::TWO_PI;
using constants::WGS84_MU;
using V = CartesianVector;

// Taken off the target's perigee radius before the climb filter, so that a target near the limit
// is searched rather than dropped.
constexpr double PERIGEE_MARGIN_KM = 50.0;

// One overload per error case. std::visit needs them all, so a case added to the variant does not
// compile until it has its text here.
struct ScreenDisplay {
  using E = LaunchScreenError;
  std::string operator()(const E::InvalidConfig& e) const { return "invalid launch-screen configuration: " + e.detail; }
  std::string operator()(const E::NoModes&) const { return "launch screen requires at least one intercept mode"; }
  std::string operator()(const E::MissingCoOrbitalConfig&) const {
    return "co-orbital screening requires a CoOrbitalScreenConfig on the screen config";
  }
  std::string operator()(const E::NominalAscent& e) const {
    return "failed to fly the nominal ascent for co-orbital screening: " + e.error.to_string();
  }
  std::string operator()(const E::SiteState& e) const {
    return "failed to place the launch site in TEME at the launch epoch: " + e.detail;
  }
};

// The target's TEME states through one member's search: the shared cache read-only where it
// spans the epoch, else a private copy walked forward from its own checkpoint.
class TargetStates {
 public:
  // Keeps a reference, so the satellite must outlive this object.
  explicit TargetStates(const Satellite& shared) : shared_(shared) {}

  // Reads the shared satellite through const calls alone and walks only the private copy, so
  // parallel searches do not write to the constellation. A propagation error becomes an empty
  // result, which the searches treat as a crossing to skip.
  std::optional<CartesianState> at(const ModifiedJulianDate& epoch) {
    if (shared_.ephemeris && spans_instant(shared_.ephemeris->get().knots, epoch)) {
      auto state = shared_.state_at_epoch(epoch, ReferenceFrame::TEME);
      if (state) return std::move(*state);
      return std::nullopt;
    }
    // Cloned on the first epoch the shared cache does not cover, then kept for the rest of the
    // search. A target whose cache spans the whole horizon never pays for the copy.
    if (!copy_) copy_.emplace(shared_.clone_without_caches());
    auto state = copy_->state_at_epoch_mut(epoch, ReferenceFrame::TEME);
    if (state) return std::move(*state);
    return std::nullopt;
  }

 private:
  const Satellite& shared_;
  std::optional<Satellite> copy_;
};

ModifiedJulianDate after(const ModifiedJulianDate& base, double seconds) {
  return base.add_span(TimeSpan::from_seconds(seconds));
}

// The radial-climb need to the target's perigee (less a margin) from a departure position and
// velocity, or nothing when the filter does not apply.
std::optional<double> climb_need(const CartesianState& target, const V& from_r, const V& from_v) {
  if (!target.velocity) return std::nullopt;
  const V& r = target.position;
  const V& v = *target.velocity;
  const double rn = r.magnitude();
  const V h = r.cross(v);
  const double h2 = h.dot(h);
  // A position at the centre or a motion with almost no angular momentum has no usable perigee.
  // The negated comparison sends a NaN the same way.
  if (rn < 1e-10 || !(h2 >= 1e-20)) return std::nullopt;
  // The eccentricity vector; its length gives the perigee radius as (h²/μ) / (1 + e).
  const V e = (1.0 / WGS84_MU) * v.cross(h) - (1.0 / rn) * r;
  const double rp = h2 / WGS84_MU / (1.0 + e.magnitude()) - PERIGEE_MARGIN_KM;
  const double from = from_r.magnitude();
  // No climb is needed, so the result lies under any budget. It also keeps the square root below
  // from a negative argument.
  if (rp <= from) return -std::numeric_limits<double>::infinity();
  return std::sqrt(2.0 * WGS84_MU * (1.0 / from - 1.0 / rp)) - from_v.magnitude();
}

struct Transfer {
  double delta_v;
  V arrival;
  bool prograde;
};

// Single-revolution arcs in the target's own sense of motion (about its angular momentum) and
// against it; the smaller delta-v wins, the target's sense on ties, so a retrograde target costs
// what its prograde mirror does. An arc that passes below the floor its truth flight will be held
// to (the ground, or the pad where that lies under it) is no intercept: it is counted in
// `underground` and left out. Only arcs cheaper than `to_beat` (the search's best so far, when it
// has one) can matter, and only those are looked at for the ground.
std::optional<Transfer> best_transfer(const V& from_r, const V& from_v, const ModifiedJulianDate& from_epoch,
                                      const CartesianState& to, std::optional<double> to_beat,
                                      const detail::TransferClearance& clearance, std::uint64_t& underground) {
  // A target state without a velocity counts as prograde, which then only decides the order of the
  // two senses tried.
  const bool target_prograde = !(to.velocity && to.position.cross(*to.velocity).z < 0.0);
  std::optional<Transfer> best;
  for (const bool prograde : {target_prograde, !target_prograde}) {
    LambertIOD problem{CartesianState{from_epoch, from_r, std::nullopt, std::nullopt, ReferenceFrame::TEME},
                       CartesianState{to.epoch, to.position, std::nullopt, std::nullopt, ReferenceFrame::TEME},
                       WGS84_MU, 100, prograde};
    auto solution = solve_lambert(problem);
    // A sense without a solution is dropped alone; the other one is still tried.
    if (!solution) continue;
    // Only the departure impulse is charged. The speed at arrival costs nothing, since the
    // interceptor does not match the target's velocity.
    const double dv = (solution->v1 - from_v).magnitude();
    // The two price tests come before the clearance test, so `underground` counts only arcs that
    // would have taken the lead. Moving the clearance test up would change that count as well as
    // the cost.
    if (to_beat && !(dv < *to_beat)) continue;
    if (best && !(dv < best->delta_v)) continue;
    if (!clearance.clears(solution->v1, to.position)) {
      ++underground;
      continue;
    }
    best = Transfer{dv, solution->v2, prograde};
  }
  return best;
}

// The epoch is the sign that a candidate was found. Without this test the default min_delta_v of
// 0.0 would stand as a price no arc could beat.
std::optional<double> best_so_far(const InterceptCandidate& best) {
  if (!best.intercept_epoch) return std::nullopt;
  return best.min_delta_v;
}

// The strict comparison keeps the earlier crossing when two cost the same, because the searches
// call this in order of time.
void consider(InterceptCandidate& best, const Transfer& transfer, double time, const ModifiedJulianDate& epoch) {
  if (!best.intercept_epoch || transfer.delta_v < best.min_delta_v) {
    best.min_delta_v = transfer.delta_v;
    best.time_to_intercept = time;
    best.intercept_velocity = transfer.arrival;
    best.intercept_epoch = epoch;
    best.prograde = transfer.prograde;
  }
}

// A member with none of these three models makes the screen load the body tables before the
// workers start.
bool integrator_only(const Satellite& s) { return !s.sgp4 && !s.tle && !s.ppt3; }

}  // namespace

std::string horizon_beyond_limit(double max_time_of_flight) {
  return fmt::format("max_time_of_flight {} s is beyond the longest intercept horizon, {} s (30 days)",
                     format_display(max_time_of_flight), format_display(MAX_INTERCEPT_SPAN_SECONDS));
}

std::string LaunchScreenError::to_string() const { return std::visit(ScreenDisplay{}, value); }

// Three settings from finest to coarsest. Over a horizon of one day, a crossing step of 10 s gives
// 8640 crossings per target, 30 s gives 2880 and 60 s gives 1440.
ScreenGrid screen_grid(PerformancePriority priority) {
  return by_priority<ScreenGrid>(priority, {10.0, 32, 0.02}, {30.0, 16, 0.1}, {60.0, 8, 0.5});
}

double remaining_stage_delta_v(const LaunchVehicle& vehicle, std::size_t stage, double mass) {
  const std::size_t k = std::min(stage, vehicle.stages.size() - 1);
  double upper = 0.0;
  for (std::size_t j = k + 1; j < vehicle.stages.size(); ++j) upper += vehicle.stages[j].wet_mass();
  const LaunchStage& s = vehicle.stages[k];
  const double inert = vehicle.payload_mass + upper + s.dry_mass;
  // Caps the mass at a full stage plus what rides on it, so a mass that still includes lower
  // stages is not taken for propellant.
  const double m = std::min(mass, inert + s.propellant_mass());
  // An empty stage, or a mass below the inert one, has nothing left; the logarithm would be zero
  // or negative.
  if (inert >= m) return 0.0;
  return s.thruster.isp * STANDARD_GRAVITY_KM_S2 * std::log(m / inert);
}

// Tries crossings at whole multiples of the step after liftoff. A horizon of 100 s with a step of
// 30 s gives 30, 60 and 90 s, and the last 10 s are not sampled. The result may cost more than the
// budget, which serves the early filter alone; the caller compares the price.
InterceptCandidate direct_ascent_search(const CartesianVector& pad_position, const CartesianVector& pad_velocity,
                                        const ModifiedJulianDate& launch_epoch, const Satellite& target,
                                        double max_time_of_flight, double crossing_step, double budget,
                                        std::span<const double> left_out) {
  InterceptCandidate best;
  const double steps = std::floor(max_time_of_flight / crossing_step);
  // Also ends the search for a NaN step count, before the cast below.
  if (!(steps >= 1.0)) return best;
  // The cap keeps the cast within the integer's range and the counter exact when converted back to
  // double.
  const auto n = static_cast<std::uint64_t>(std::min(steps, 1e15));
  TargetStates states(target);
  const detail::TransferClearance clearance(
      CartesianState{launch_epoch, pad_position, pad_velocity, std::nullopt, ReferenceFrame::TEME});
  bool filtered = false;
  for (std::uint64_t i = 1; i <= n; ++i) {
    // An interrupted search hands back the best found so far, with no mark that it is partial.
    if (parallel::stop_requested()) break;
    const double t = static_cast<double>(i) * crossing_step;
    // The comparison is exact, so a time to leave out must be the same product of index and step.
    // A time_to_intercept from an earlier search with the same step qualifies.
    if (std::find(left_out.begin(), left_out.end(), t) != left_out.end()) continue;
    const ModifiedJulianDate epoch = after(launch_epoch, t);
    auto state = states.at(epoch);
    if (!state) continue;
    // The filter runs once, on the first crossing whose state could be had, and that state's
    // perigee stands for the whole horizon.
    if (!filtered) {
      filtered = true;
      if (auto need = climb_need(*state, pad_position, pad_velocity); need && *need > budget) return best;
    }
    if (auto transfer = best_transfer(pad_position, pad_velocity, launch_epoch, *state, best_so_far(best), clearance,
                                      best.underground_arcs))
      consider(best, *transfer, t, epoch);
  }
  return best;
}

// Samples the chase at equal fractions of the target's period, counted from injection, for up to
// max_revs periods. Times in the result count from liftoff, so the ascent is added back, and the
// horizon is shortened by it first.
InterceptCandidate co_orbital_search(const CartesianState& injection, const ModifiedJulianDate& launch_epoch,
                                     const Satellite& target, std::uint64_t max_revs, std::uint64_t samples_per_period,
                                     double max_time_of_flight, double budget) {
  InterceptCandidate best;
  if (!injection.velocity || samples_per_period == 0 || max_revs == 0) return best;
  auto span = injection.epoch.difference(launch_epoch);
  if (!span) return best;
  const double ascent = iod::span_seconds(*span);
  const double horizon = max_time_of_flight - ascent;
  if (!(horizon > 0.0)) return best;
  const V& r0 = injection.position;
  const V& v0 = *injection.velocity;
  TargetStates states(target);
  const detail::TransferClearance clearance(injection);
  // Stands in when the target's state is unavailable or its orbit is not closed: the samples of
  // one period then spread over the whole remaining horizon.
  double period = horizon;
  if (auto state = states.at(injection.epoch); state && state->velocity && state->position.magnitude() >= 1e-10) {
    if (auto need = climb_need(*state, r0, v0); need && *need > budget) return best;
    const double rn = state->position.magnitude();
    // Orbital energy gives the semi-major axis and so the period. A circular orbit of radius 7000
    // km has a period of about 5829 s, so 16 samples lie about 364 s apart.
    const double energy = state->velocity->dot(*state->velocity) / 2.0 - WGS84_MU / rn;
    const double a = -WGS84_MU / (2.0 * energy);
    // The small negative limit keeps a nearly parabolic orbit from yielding an enormous period.
    if (energy < -1e-12 && a > 0.0) period = TWO_PI * std::sqrt(a * a * a / WGS84_MU);
  }
  if (!(std::isfinite(period) && period > 0.0)) return best;
  const double s = static_cast<double>(samples_per_period);
  for (std::uint64_t u = 1; u <= max_revs; ++u) {
    for (std::uint64_t j = 1; j <= samples_per_period; ++j) {
      if (parallel::stop_requested()) return best;
      // The sample number runs on across revolutions: with 16 samples per period, the first of the
      // second revolution is 17.
      const double k = static_cast<double>(j + samples_per_period * (u - 1));
      const double tau = (period / s) * k;
      // The offset only grows, so the first one past the horizon ends both loops.
      if (tau > horizon) return best;
      const ModifiedJulianDate epoch = after(injection.epoch, tau);
      auto state = states.at(epoch);
      if (!state) continue;
      if (auto transfer =
              best_transfer(r0, v0, injection.epoch, *state, best_so_far(best), clearance, best.underground_arcs))
        consider(best, *transfer, ascent + tau, epoch);
    }
  }
  return best;
}

// Checks the request before any propagation. The co-orbital settings are checked whenever they are
// present, even if that mode was not asked for.
std::expected<LaunchInterceptReport, LaunchScreenError> screen_launch_intercepts(
    const LaunchVehicle& vehicle, const LaunchSite& site, const ModifiedJulianDate& launch_epoch,
    const std::vector<LaunchInterceptMode>& modes, const LaunchScreenConfig& config, const Constellation& constellation,
    double max_time_of_flight, const std::optional<NominalInjection>& nominal) {
  using E = LaunchScreenError;
  if (!(std::isfinite(config.reach_tolerance) && config.reach_tolerance > 0.0))
    return std::unexpected(E::InvalidConfig{
        fmt::format("reach tolerance {} km must be finite and > 0", format_display(config.reach_tolerance))});
  if (config.co_orbital) {
    if (config.co_orbital->max_revs < 1) return std::unexpected(E::InvalidConfig{"co-orbital max_revs must be >= 1"});
    if (!std::isfinite(config.co_orbital->launch_azimuth))
      return std::unexpected(E::InvalidConfig{fmt::format("co-orbital launch azimuth {} rad must be finite",
                                                          format_display(config.co_orbital->launch_azimuth))});
  }
  if (!(std::isfinite(max_time_of_flight) && max_time_of_flight > 0.0))
    return std::unexpected(E::InvalidConfig{
        fmt::format("max time-of-flight {} s must be finite and > 0", format_display(max_time_of_flight))});
  if (!(max_time_of_flight <= MAX_INTERCEPT_SPAN_SECONDS))
    return std::unexpected(E::InvalidConfig{horizon_beyond_limit(max_time_of_flight)});
  if (modes.empty()) return std::unexpected(E::NoModes{});
  // The modes are read as a set, so naming one twice does not list its intercepts twice.
  const bool direct = std::ranges::find(modes, LaunchInterceptMode::DirectAscent) != modes.end();
  const bool co_orbital = std::ranges::find(modes, LaunchInterceptMode::CoOrbital) != modes.end();
  const double budget = vehicle.total_delta_v();
  const ScreenGrid grid = screen_grid(config.priority);
  const auto members = constellation.member_refs();

  // Tables the workers would otherwise load lazily, loaded once here; failures surface later
  // per member, as skipped crossings.
  for (const auto& [id, satellite] : members) {
    if (integrator_only(*satellite)) {
      (void)preload_body_tables();
      break;
    }
  }

  std::vector<LaunchIntercept> entries;
  // `found` must be indexed like `members`, since the id is looked up by position. A member is
  // listed when its price fits the mode's budget, and the rest is stored as margin: 9.0 km/s
  // against a price of 6.5 leaves 2.5. One member can be listed once per mode.
  const auto flag = [&](const std::vector<InterceptCandidate>& found, LaunchInterceptMode mode, double mode_budget) {
    for (std::size_t i = 0; i < found.size(); ++i) {
      const InterceptCandidate& c = found[i];
      if (!c.intercept_epoch || !(mode_budget >= c.min_delta_v)) continue;
      entries.push_back(LaunchIntercept{*members[i].first, mode, c.min_delta_v, c.time_to_intercept, *c.intercept_epoch,
                                        mode_budget - c.min_delta_v, c.intercept_velocity, std::nullopt});
    }
  };

  if (direct) {
    // In this frame the pad moves with the Earth's rotation, and the search subtracts that
    // velocity from each transfer's departure velocity. A pad state without one is refused.
    auto pad = site.position.state_at_epoch(launch_epoch, ReferenceFrame::TEME);
    if (!pad) return std::unexpected(E::SiteState{pad.error().to_string()});
    if (!pad->velocity) return std::unexpected(E::SiteState{"launch-site state has no velocity"});
    const V pad_r = pad->position;
    const V pad_v = *pad->velocity;
    flag(parallel::map(members.size(),
                       [&](std::size_t i) {
                         return direct_ascent_search(pad_r, pad_v, launch_epoch, *members[i].second, max_time_of_flight,
                                                     grid.crossing_step, budget);
                       }),
         LaunchInterceptMode::DirectAscent, budget);
  }
  if (co_orbital) {
    if (!config.co_orbital) return std::unexpected(E::MissingCoOrbitalConfig{});
    NominalInjection injection;
    // A supplied injection saves flying the ascent again. It must belong to this launch epoch,
    // because the search takes the ascent time as the difference of the two.
    if (nominal) {
      injection = *nominal;
    } else {
      auto flight = fly_to_injection(vehicle, site, launch_epoch, AscentSteering{config.co_orbital->steering},
                                     std::nullopt, config.co_orbital->launch_azimuth, grid.ascent_step);
      if (!flight) return std::unexpected(E::NominalAscent{std::move(flight.error())});
      injection = NominalInjection{flight->state, flight->mass, flight->separation_count};
    }
    // The chase may spend what the stage burning at injection has left, not the whole vehicle's
    // delta-v. The report still receives the vehicle's total as its budget.
    const double co_budget = remaining_stage_delta_v(vehicle, injection.stage, injection.mass);
    const std::uint64_t max_revs = config.co_orbital->max_revs;
    flag(parallel::map(members.size(),
                       [&](std::size_t i) {
                         return co_orbital_search(injection.state, launch_epoch, *members[i].second, max_revs,
                                                  grid.samples_per_period, max_time_of_flight, co_budget);
                       }),
         LaunchInterceptMode::CoOrbital, co_budget);
  }
  return LaunchInterceptReport::assemble(launch_epoch, max_time_of_flight, budget, config.reach_tolerance,
                                         std::move(entries));
}

}  // namespace nv
