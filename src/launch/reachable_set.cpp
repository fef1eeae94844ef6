/*
 * Spends what is left of the burning stage's propellant as one impulse in many directions and
 * carries each outcome by two-body motion to a query epoch. divert_reachable_set checks the
 * profile, interpolates the state at the divert epoch and derives the delta-v budget there. It
 * then draws unit directions, splits them into contiguous chunks and runs divert_particle_kernel
 * on the pool. The chunks share one read-only context and are joined back in direction order, so
 * the axis particle comes first. The undiverted state is propagated to the same epoch and serves
 * as the reference for extent().
 */
#include "launch/reachable_set.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/constants.hpp"
#include "core/format.hpp"
#include "enums/priority_choice.hpp"
#include "estimation/tracklets/tracklet.hpp"
#include "math/splitmix64.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"
#include "twobody/two_body.hpp"

namespace nv {
namespace {

using constants::PI;
using constants::WGS84_MU;
using V = CartesianVector;

constexpr std::uint64_t DIVERT_ITERATIONS = 200;
// Equal to 1 mm/s: at or below this speed the velocity is not used to define a direction.
constexpr double AXIS_SPEED = 1e-6;  // km/s

Error propagation_failure(const Error& error) {
  return Error::invalid_argument("two-body propagation of a divert particle failed: " + error.message());
}

// Signed: negative when `later` actually precedes `earlier`, which is how a divert before liftoff
// is detected. Epochs that cannot be subtracted come back as an error, not as zero.
std::expected<double, Error> seconds_between(const ModifiedJulianDate& later, const ModifiedJulianDate& earlier) {
  auto span = later.difference(earlier);
  if (!span) return std::unexpected(epoch_subtraction_error(span.error()));
  return span->in_seconds();
}

}  // namespace

// Zero when there are no samples or when no particle left the nominal position.
double LaunchReachableSet::extent() const {
  double largest = 0.0;
  for (const DivertSample& sample : samples) {
    const double d = (sample.state.position - nominal.position).magnitude();
    if (d > largest) largest = d;
  }
  return largest;
}

// The count includes the axis, so Speed's 64 means the axis plus 63 random draws, of which a cone
// may keep fewer.
std::size_t divert_draw_count(PerformancePriority priority) {
  return by_priority<std::size_t>(priority, 1024, 256, 64);
}

// The directions must be unit vectors, since each is scaled by the budget to give the delta-v. The
// impulse is instantaneous: it changes the velocity at the divert epoch and leaves the position
// alone.
std::expected<std::vector<DivertSample>, Error> divert_particle_kernel(std::span<const CartesianVector> directions,
                                                                       const DivertContext& context) {
  std::vector<DivertSample> out;
  out.reserve(directions.size());
  for (const V& d : directions) {
    // A stop request ends the chunk early with the particles finished so far, returned as a value
    // and not as an error.
    if (parallel::stop_requested()) break;
    const V delta_v{context.budget * d.x, context.budget * d.y, context.budget * d.z};
    auto moved = propagate_two_body_universal(context.position, context.velocity + delta_v, DIVERT_ITERATIONS,
                                              context.dt, WGS84_MU);
    if (!moved) return std::unexpected(propagation_failure(moved.error()));
    out.push_back(
        {CartesianState{context.query_epoch, moved->position, moved->velocity, std::nullopt, ReferenceFrame::TEME},
         delta_v});
  }
  return out;
}

// Normalising three independent Gaussians gives directions uniform over the sphere, and the cone
// then filters them by their cosine to the axis. Rejected draws are not replaced: a half-angle of
// π/2 with 256 draws keeps the axis and about half of the other 255. `axis` must be a unit vector
// for the cosine test to hold.
std::vector<CartesianVector> divert_directions(const CartesianVector& axis, std::optional<double> half_angle,
                                               std::uint64_t seed, std::size_t draws) {
  const double angle = half_angle.value_or(PI);
  // A half-angle of π is the whole sphere: every draw is kept, whatever the rounding of d·axis.
  const bool full_sphere = angle >= PI;
  const double cos_half = std::cos(angle);
  std::vector<V> directions;
  directions.reserve(draws);
  directions.push_back(axis);
  std::uint64_t state = seed;
  for (std::size_t i = 1; i < draws; ++i) {
    // Three values are consumed on each pass, even if the direction is then dropped, so for one
    // seed and axis a narrower cone yields a subset of a wider cone's directions.
    const double x = math::gaussian_from_splitmix64(state);
    const double y = math::gaussian_from_splitmix64(state);
    const double z = math::gaussian_from_splitmix64(state);
    const double length = V{x, y, z}.magnitude();
    // Guards the division below against a vector too short to have a meaningful direction.
    if (length < 1e-12) continue;
    const V d{x / length, y / length, z / length};
    if (full_sphere || cos_half <= d.dot(axis)) directions.push_back(d);
  }
  return directions;
}

std::expected<LaunchReachableSet, Error> divert_reachable_set(const AscentProfile& profile,
                                                              const LaunchVehicle& vehicle,
                                                              const ModifiedJulianDate& divert_epoch,
                                                              const DivertConfig& config) {
  const auto& states = profile.states;
  const std::size_t stage_count = vehicle.stages.size();
  const bool with_velocities =
      std::all_of(states.begin(), states.end(), [](const CartesianState& s) { return s.velocity.has_value(); });
  // all_of is true for an empty range, so emptiness is tested separately; front() and back() below
  // depend on it. Equal sizes allow masses to be indexed by a state's index, and fewer separations
  // than stages keeps the stage index k in range.
  if (states.empty() || !with_velocities || profile.masses.size() != states.size() ||
      profile.separation_indices.size() >= stage_count)
    return std::unexpected(Error::invalid_argument(
        fmt::format("the ascent profile was not flown by this vehicle: {} separations for {} stages",
                    profile.separation_indices.size(), stage_count)));
  if (config.max_divert_angle) {
    const double angle = *config.max_divert_angle;
    if (!(std::isfinite(angle) && angle >= 0.0 && angle <= PI))
      return std::unexpected(Error::invalid_argument(
          fmt::format("invalid divert configuration: steering-cone half-angle {} rad must be finite and within [0, pi]",
                      format_display(angle))));
  }
  const ModifiedJulianDate& liftoff = states.front().epoch;
  auto since_liftoff = seconds_between(divert_epoch, liftoff);
  if (!since_liftoff) return std::unexpected(std::move(since_liftoff.error()));
  auto duration = seconds_between(states.back().epoch, liftoff);
  if (!duration) return std::unexpected(std::move(duration.error()));
  const double s = *since_liftoff;
  if (s < 0.0)
    return std::unexpected(
        Error::invalid_argument(fmt::format("divert time is {} s before liftoff", format_display(-s))));
  if (s > *duration)
    return std::unexpected(
        Error::invalid_argument(fmt::format("divert time is {} s after injection", format_display(s - *duration))));

  // Seconds from liftoff for each state. The binary search below needs them in non-decreasing
  // order.
  std::vector<double> elapsed;
  elapsed.reserve(states.size());
  for (const CartesianState& state : states) {
    auto seconds = seconds_between(state.epoch, liftoff);
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    elapsed.push_back(*seconds);
  }
  // Counts the states at or before the divert time, and `a` is the last of them. With elapsed
  // times 0, 10, 10, 20 and s = 10, count is 3 and a is 2, so the later of two simultaneous states
  // is used.
  const std::size_t count =
      static_cast<std::size_t>(std::upper_bound(elapsed.begin(), elapsed.end(), s) - elapsed.begin());
  const std::size_t a = std::max<std::size_t>(count, 1) - 1;
  V position = states[a].position;
  V velocity = *states[a].velocity;
  // Linear interpolation towards the next state; s = 15 between states at 10 and 20 gives f = 0.5.
  // At the final state, or across a zero-length interval, the lower state is used as it is, which
  // avoids dividing by zero.
  if (a + 1 < states.size() && elapsed[a + 1] - elapsed[a] > 0.0) {
    const double f = std::clamp((s - elapsed[a]) / (elapsed[a + 1] - elapsed[a]), 0.0, 1.0);
    position = position + f * (states[a + 1].position - position);
    velocity = velocity + f * (*states[a + 1].velocity - velocity);
  }

  // The stage burning at the lower sample, and the ideal delta-v its remaining propellant gives.
  const std::size_t k =
      static_cast<std::size_t>(std::count_if(profile.separation_indices.begin(), profile.separation_indices.end(),
                                             [a](std::size_t index) { return index <= a; }));
  // Mass once the burning stage runs dry: payload, the full stages above it and its own dry mass.
  double burnout = vehicle.payload_mass;
  for (std::size_t j = k + 1; j < stage_count; ++j) burnout += vehicle.stages[j].wet_mass();
  const LaunchStage& stage = vehicle.stages[k];
  burnout += stage.dry_mass;
  const double full = burnout + stage.propellant_mass();
  // The cap keeps the budget from exceeding what a full load of this stage could give.
  const double mass = std::min(profile.masses[a], full);
  // The rocket equation. A burnout mass of 1000 kg and a current mass of 2718 kg give ln 2.718 ≈
  // 1, so the budget is about isp times g0. With no propellant left the budget is zero and the
  // particles coincide with the nominal.
  const double budget = burnout >= mass ? 0.0 : stage.thruster.isp * STANDARD_GRAVITY_KM_S2 * std::log(mass / burnout);

  const double speed = velocity.magnitude();
  // The fixed z axis stands in only for the full sphere, where no direction is rejected; the check
  // below refuses a narrower cone without a usable velocity.
  const V axis = speed > AXIS_SPEED ? V{velocity.x / speed, velocity.y / speed, velocity.z / speed} : V{0.0, 0.0, 1.0};
  if (config.max_divert_angle && *config.max_divert_angle < PI && !(speed > AXIS_SPEED))
    return std::unexpected(Error::invalid_argument(
        fmt::format("speed {} km/s is too small to define a steering-cone axis", format_display(speed))));

  // Negative when the query epoch precedes the divert epoch; that case is not rejected here.
  auto dt = seconds_between(config.query_epoch, divert_epoch);
  if (!dt) return std::unexpected(std::move(dt.error()));
  auto nominal = propagate_two_body_universal(position, velocity, DIVERT_ITERATIONS, *dt, WGS84_MU);
  if (!nominal) return std::unexpected(propagation_failure(nominal.error()));

  const std::vector<V> directions =
      divert_directions(axis, config.max_divert_angle, config.seed, divert_draw_count(config.priority));
  // Both divisions round up: 5 directions on 4 threads give chunks of 2, hence 3 chunks. Using the
  // thread count as the chunk count would start a fourth chunk at 6, past the end. The axis is
  // always present, so `chunk` is at least 1 and the second division is defined.
  const std::size_t threads = std::max<std::size_t>(parallel::thread_count(), 1);
  const std::size_t chunk = (directions.size() + threads - 1) / threads;
  const std::size_t chunks = (directions.size() + chunk - 1) / chunk;
  const DivertContext context{budget, position, velocity, *dt, config.query_epoch};
  auto pieces = parallel::try_map(chunks, [&](std::size_t c) {
    const std::size_t begin = c * chunk;
    const std::size_t end = std::min(begin + chunk, directions.size());
    return divert_particle_kernel(std::span<const V>(directions).subspan(begin, end - begin), context);
  });
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  LaunchReachableSet set{
      CartesianState{config.query_epoch, nominal->position, nominal->velocity, std::nullopt, ReferenceFrame::TEME},
      {},
      config.query_epoch,
      budget};
  set.samples.reserve(directions.size());
  for (auto& piece : *pieces)
    for (auto& sample : piece) set.samples.push_back(std::move(sample));
  return set;
}

}  // namespace nv
