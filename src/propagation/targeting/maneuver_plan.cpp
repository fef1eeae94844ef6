/*
 * Lays out evenly spaced burn schedules, pairs solved impulses with their epochs, and attaches a
 * feasibility verdict or a correction record to a plan by copying it. It also estimates how far
 * execution errors can push the arrival state and names the first target tolerance lying under
 * that floor. Time differences come from targeting_seconds_between, whose failure goes back to the
 * caller. Plan and schedule hashes share one epoch helper, so both treat epochs alike.
 */
#include "propagation/targeting/maneuver_plan.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/copy_with.hpp"
#include "core/format.hpp"
#include "core/hash.hpp"
#include "enums/enum_traits.hpp"

namespace nv {
namespace {

// Only the stored days and nanoseconds enter; no time-system conversion is made.
void add_epoch(FieldHasher& hasher, const ModifiedJulianDate& epoch) {
  hasher.add(epoch.days()).add(epoch.nanoseconds());
}

// The closing byte cannot occur in UTF-8, so whatever is hashed next cannot be mistaken for more
// text.
void add_text(FieldHasher& hasher, const std::string& text) {
  const unsigned char end = 0xFF;
  hasher.add_bytes(text.data(), text.size()).add_bytes(&end, 1);
}

}  // namespace

// The first burn falls on the initial epoch and the last one step before arrival, since a burn at
// arrival has no time left to change the position. A span of 6000 s with 3 burns gives a step of
// 2000 s and burns at 0, 2000 and 4000 s.
std::expected<BurnSchedule, TargetingError> BurnSchedule::evenly_spaced(const ModifiedJulianDate& initial_epoch,
                                                                        const ModifiedJulianDate& arrival_epoch,
                                                                        std::uint64_t burn_count) {
  auto span = targeting_seconds_between(arrival_epoch, initial_epoch);
  if (!span) return std::unexpected(std::move(span.error()));
  // The negated test refuses a NaN span as well. It precedes the count checks, so a bad span is
  // what gets reported when both are wrong.
  if (!(*span > 0.0)) return std::unexpected(TargetingError::NonPositiveSpan{*span});
  if (burn_count == 0) return std::unexpected(TargetingError::EmptySchedule{});
  // Checked before the reserve below, so an enormous count is refused before it can request
  // memory.
  if (burn_count > MAXIMUM_BURN_COUNT)
    return std::unexpected(TargetingError::TooManyBurns{burn_count, MAXIMUM_BURN_COUNT});
  const double step = *span / static_cast<double>(burn_count);
  BurnSchedule schedule{{}, arrival_epoch};
  schedule.burn_epochs.reserve(burn_count);
  // Each offset is a multiple of the step, not a running sum, so rounding does not build up from
  // burn to burn.
  for (std::uint64_t i = 0; i < burn_count; ++i)
    schedule.burn_epochs.push_back(initial_epoch.add_span(TimeSpan::from_seconds(step * static_cast<double>(i))));
  return schedule;
}

std::uint64_t BurnSchedule::hash() const {
  FieldHasher hasher;
  hasher.add(std::uint64_t{burn_epochs.size()});
  for (const auto& epoch : burn_epochs) add_epoch(hasher, epoch);
  add_epoch(hasher, arrival_epoch);
  return hasher.finish();
}

std::string BurnSchedule::repr() const {
  return fmt::format("BurnSchedule(burn_count={}, arrival_epoch='{}')", burn_epochs.size(), arrival_epoch.to_iso());
}

// Each burn is taken to err by f·|Δv| in an unknown direction, and that error is scaled by the
// Clohessy-Wiltshire sensitivity over the time left to arrival. The contributions add as plain
// magnitudes, as if all the errors lined up, which makes the floor pessimistic. The terms divide
// by n, so it must not be zero. A plan without burns gives zero floors.
std::expected<AchievableErrorFloor, TargetingError> AchievableErrorFloor::estimate(
    const ManeuverPlan& plan, double n, const ModifiedJulianDate& arrival_epoch, double execution_fraction) {
  const double f = std::fabs(execution_fraction);
  // Entries beyond the shorter list have no partner and are left out.
  const std::size_t count = std::min(plan.burn_epochs.size(), plan.delta_vs.size());
  double position = 0.0;
  double velocity_rotating = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    auto tau = targeting_seconds_between(arrival_epoch, plan.burn_epochs[i]);
    if (!tau) return std::unexpected(std::move(tau.error()));
    const double theta = n * *tau;
    const double s = std::sin(theta);
    const double c = std::cos(theta);
    // Frobenius norms of the position-versus-velocity and velocity-versus-velocity blocks: an
    // execution error points wherever the thruster misses, so every entry counts.
    const double a = s / n;
    const double b = 2.0 * (1.0 - c) / n;
    const double d = (4.0 * s - 3.0 * theta) / n;
    // The s/n term sits on both the radial and cross-track diagonals, and b appears twice with
    // opposite signs, hence the factors of 2. At theta = π and n = 0.001 the entries are a = 0, b
    // = 4000 and d ≈ −9425, giving about 10992 s; an error of 0.00005 km/s then moves arrival by
    // about 0.55 km.
    const double position_sensitivity = std::sqrt(2.0 * a * a + 2.0 * b * b + d * d);
    // The off-diagonal entries are ±2s, whose squares add to 8s². For a burn at arrival, theta =
    // 0, this is √3, the norm of the identity block.
    const double velocity_sensitivity = std::sqrt(2.0 * c * c + 8.0 * s * s + (4.0 * c - 3.0) * (4.0 * c - 3.0));
    const double error = f * plan.delta_vs[i].magnitude();
    position += position_sensitivity * error;
    velocity_rotating += velocity_sensitivity * error;
  }
  // Converting to the static velocity adds ω × ρ, whose length is at most n·|ρ|, so n times the
  // position floor covers the frame rotation.
  return AchievableErrorFloor{position, velocity_rotating + n * position, f};
}

// Compares every axis with the same scalar floor and stops at the first miss, positions before
// rates. The sign of a tolerance is ignored, one equal to the floor clears it, and NaN does not.
// With a 0.5 km floor, tolerances of (1, 0.2, 0.1) km give IN_TRACK. A target without a velocity
// is judged on position alone.
std::optional<TargetDirection> AchievableErrorFloor::first_unachievable_direction(
    const RelativeWaypointTarget& target) const {
  const auto clears = [](double tolerance, double floor) { return std::fabs(tolerance) >= floor; };
  const CartesianVector& p = target.position_tolerance;
  if (!clears(p.x, position)) return TargetDirection::RADIAL;
  if (!clears(p.y, position)) return TargetDirection::IN_TRACK;
  if (!clears(p.z, position)) return TargetDirection::CROSS_TRACK;
  if (!target.velocity) return std::nullopt;
  const CartesianVector& v = target.velocity->tolerance;
  if (!clears(v.x, velocity)) return TargetDirection::RADIAL_RATE;
  if (!clears(v.y, velocity)) return TargetDirection::IN_TRACK_RATE;
  if (!clears(v.z, velocity)) return TargetDirection::CROSS_TRACK_RATE;
  return std::nullopt;
}

std::uint64_t AchievableErrorFloor::hash() const {
  return FieldHasher().add(position).add(velocity).add(execution_fraction).finish();
}

std::string AchievableErrorFloor::repr() const {
  return fmt::format("AchievableErrorFloor(position={}, velocity={}, execution_fraction={})", format_display(position),
                     format_display(velocity), format_display(execution_fraction));
}

// The position residual, the achievable floor and the unachievable axis stay out, so corrections
// differing only in those share a hash.
std::uint64_t ManeuverPlanCorrection::hash() const {
  return FieldHasher()
      .add(std::uint64_t{enum_code(stage)})
      .add(iterations)
      .add(truth_propagations)
      .add(residual_ratio)
      .finish();
}

std::string ManeuverPlanCorrection::repr() const {
  return fmt::format("ManeuverPlanCorrection(stage='{}', iterations={}, residual_ratio={})", enum_text(stage),
                     iterations, format_display(residual_ratio));
}

// Lengths are held in km and speeds in km/s, hence the factor 1000 for metres and 1,000,000 for
// mm/s: a floor of 0.0000025 km/s prints as 2.50.
std::string ManeuverPlanCorrection::summary() const {
  std::string text = fmt::format(
      "{} correction converged in {} iteration{} to {} m ({}× tolerance), against an achievable floor of {} m and {} "
      "mm/s",
      enum_text(stage), iterations, iterations == 1 ? "" : "s", format_fixed(position_residual.magnitude() * 1000.0, 1),
      format_fixed(residual_ratio, 2), format_fixed(achievable_error.position * 1000.0, 1),
      format_fixed(achievable_error.velocity * 1'000'000.0, 2));
  if (unachievable_axis)
    text +=
        fmt::format("; the {} tolerance is under that floor and cannot be delivered", enum_text(*unachievable_axis));
  return text;
}

std::expected<ManeuverPlan, Error> ManeuverPlan::create(std::vector<ModifiedJulianDate> burn_epochs,
                                                        std::vector<CartesianVector> delta_vs,
                                                        std::string dynamics_model, bool determined) {
  // Equal lengths are the one condition checked. Burns may arrive out of time order, since
  // evaluate_feasibility sorts them itself.
  if (burn_epochs.size() != delta_vs.size())
    return std::unexpected(Error::invalid_argument(
        fmt::format("burn_epochs and delta_vs must be index-aligned: {} epochs against {} impulses", burn_epochs.size(),
                    delta_vs.size())));
  return ManeuverPlan{std::move(burn_epochs), std::move(delta_vs), std::move(dynamics_model), determined, {}, {}};
}

// The verdict is attached as given and not compared with this plan's burns, so the caller must
// pass one evaluated for the same plan.
ManeuverPlan ManeuverPlan::with_feasibility(const ManeuverPlanFeasibility& value) const {
  return copy_with(*this, &ManeuverPlan::feasibility, value);
}

ManeuverPlan ManeuverPlan::with_correction(const ManeuverPlanCorrection& value) const {
  return copy_with(*this, &ManeuverPlan::correction, value);
}

// Adds the sizes of the burns, not their vectors, so two opposite burns of 0.003 km/s cost 0.006.
// A plan without burns gives −0.0, which compares equal to 0.
double ManeuverPlan::total_delta_v() const {
  double total = -0.0;
  for (const auto& dv : delta_vs) total += std::sqrt(dv.x * dv.x + dv.y * dv.y + dv.z * dv.z);
  return total;
}

// Feasibility and correction do not enter, so a plan keeps its hash when either is attached.
std::uint64_t ManeuverPlan::hash() const {
  FieldHasher hasher;
  hasher.add(std::uint64_t{burn_epochs.size()});
  for (const auto& epoch : burn_epochs) add_epoch(hasher, epoch);
  for (const auto& dv : delta_vs) hasher.add(dv.x).add(dv.y).add(dv.z);
  add_text(hasher, dynamics_model);
  return hasher.add(std::uint8_t{determined}).finish();
}

std::string ManeuverPlan::repr() const {
  return fmt::format("ManeuverPlan(burn_count={}, total_delta_v={}, dynamics_model='{}')", burn_epochs.size(),
                     format_display(total_delta_v()), dynamics_model);
}

}  // namespace nv
