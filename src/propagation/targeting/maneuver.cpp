/*
 * Turns a trial burn's impulse vector into a maneuver with a unit direction, and supplies the
 * hash, longest duration and display texts of the maneuver value types. The functions read only
 * their own object's fields and report no errors, so an impulse that cannot be normalised goes on
 * to execution with a zero direction.
 */
#include "propagation/targeting/maneuver.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/hash.hpp"

namespace nv {

std::string Maneuver::repr() const {
  return fmt::format("Maneuver(magnitude={}, direction=[{}, {}, {}])", format_display(magnitude),
                     format_display(direction.x), format_display(direction.y), format_display(direction.z));
}

std::string ManeuverResult::repr() const {
  return fmt::format("ManeuverResult(fuel_consumed={}, duration={})", format_display(fuel_consumed),
                     format_display(duration));
}

Maneuver TrialBurn::get_maneuver() const {
  const double s = delta_v.x * delta_v.x + delta_v.y * delta_v.y + delta_v.z * delta_v.z;
  const double m = std::sqrt(s);
  // The test keeps a zero impulse, or one whose squares underflow to zero, away from the division;
  // NaN fails it too. An impulse of (0.003, 0.004, 0) gives magnitude 0.005 and direction (0.6,
  // 0.8, 0).
  const CartesianVector direction =
      s > 0.0 ? CartesianVector{delta_v.x / m, delta_v.y / m, delta_v.z / m} : CartesianVector{};
  return {epoch, direction, ReferenceFrame::TEME, m};
}

std::uint64_t TrialBurn::hash() const {
  FieldHasher hasher;
  hasher.add(epoch.days()).add(epoch.nanoseconds()).add(delta_v.x).add(delta_v.y).add(delta_v.z);
  if (!thruster) return hasher.add(std::uint64_t{0}).finish();
  // This byte cannot occur in UTF-8 text, so it marks the end of the name unambiguously.
  const unsigned char end = 0xFF;
  return hasher.add(std::uint64_t{1}).add_bytes(thruster->data(), thruster->size()).add_bytes(&end, 1).finish();
}

std::string TrialBurn::repr() const {
  return fmt::format("TrialBurn(epoch='{}', magnitude={}, thruster={})", epoch.to_iso(), format_display(magnitude()),
                     thruster ? "Some(" + format_debug_string(*thruster) + ")" : std::string("None"));
}

double TrialFlight::longest_burn_duration() const {
  // Starting from zero also gives a flight without burns an answer.
  double longest = 0.0;
  for (double duration : burn_durations)
    if (duration > longest) longest = duration;
  return longest;
}

std::string TrialFlight::repr() const {
  return fmt::format("TrialFlight(burns={}, fuel_consumed={})", burn_results.size(), format_display(fuel_consumed));
}

}  // namespace nv
