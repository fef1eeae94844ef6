/*
 * Builds a planning profile and derives changed copies of it. Creation is the one step that can
 * fail, on the range boundary; after that each with_* call returns a new profile and leaves the
 * receiver as it was, so calls can be chained but a discarded result changes nothing. A number
 * that cannot be used yields an unchanged copy without any signal to the caller.
 */
#include "rpo/rpo_profile.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/copy_with.hpp"
#include "core/format.hpp"

namespace nv {

namespace {

// Both tests are needed: infinity passes the comparison and is stopped only by isfinite. Negative
// zero compares equal to zero and is accepted.
bool usable_ratio(double value) { return std::isfinite(value) && value >= 0.0; }

}  // namespace

std::expected<RPOProfile, Error> RPOProfile::create(double range_boundary, const ModifiedJulianDate& deadline) {
  if (!(std::isfinite(range_boundary) && range_boundary > 0.0))
    return std::unexpected(Error::invalid_argument(
        fmt::format("range_boundary must be finite and strictly positive, got {}", format_display(range_boundary))));
  // The other fields keep their defaults. The deadline is not compared with a start here, since
  // the start is known only once get_earliest_start receives a plan epoch.
  RPOProfile profile;
  profile.range_boundary = range_boundary;
  profile.deadline = deadline;
  return profile;
}

RPOProfile RPOProfile::with_earliest_start(const ModifiedJulianDate& earliest_start) const {
  return copy_with(*this, &RPOProfile::declared_earliest_start, earliest_start);
}

RPOProfile RPOProfile::with_dwell_ratio(double value) const {
  return usable_ratio(value) ? copy_with(*this, &RPOProfile::dwell_ratio, value) : *this;
}

RPOProfile RPOProfile::with_waypoints(std::vector<InspectionWaypoint> value) const {
  return copy_with(*this, &RPOProfile::waypoints, std::move(value));
}

RPOProfile RPOProfile::with_phasing_constraints(const RPOConstraints& value) const {
  return copy_with(*this, &RPOProfile::phasing_constraints, value);
}

RPOProfile RPOProfile::with_rendezvous_constraints(const RPOConstraints& value) const {
  return copy_with(*this, &RPOProfile::rendezvous_constraints, value);
}

RPOProfile RPOProfile::with_proximity_operations_constraints(const RPOConstraints& value) const {
  return copy_with(*this, &RPOProfile::proximity_operations_constraints, value);
}

RPOProfile RPOProfile::with_navigation_sigmas(const RPONavigationSigmas& value) const {
  return copy_with(*this, &RPOProfile::navigation_sigmas, value);
}

RPOProfile RPOProfile::with_execution_error_fraction(double value) const {
  return usable_ratio(value) ? copy_with(*this, &RPOProfile::execution_error_fraction, value) : *this;
}

RPOProfile RPOProfile::with_minimum_success_probability(double value) const {
  // The finite test comes first because clamping would turn positive infinity into 1, a demand for
  // certainty, and would let NaN through. Finite values are pulled in: 1.5 becomes 1 and -0.2
  // becomes 0.
  return std::isfinite(value) ? copy_with(*this, &RPOProfile::minimum_success_probability, std::clamp(value, 0.0, 1.0))
                              : *this;
}

ModifiedJulianDate RPOProfile::get_earliest_start(const ModifiedJulianDate& plan_epoch) const {
  // A declared start can delay planning but not move it before the plan epoch. Declared 60000.5
  // against a plan epoch of 60000.0 gives 60000.5; against 60001.0 it gives 60001.0.
  if (declared_earliest_start && plan_epoch < *declared_earliest_start) return *declared_earliest_start;
  return plan_epoch;
}

std::string RPOProfile::repr() const {
  return fmt::format("RPOProfile(range_boundary={}, waypoints={}, dwell_ratio={})", format_display(range_boundary),
                     waypoints.size(), format_display(dwell_ratio));
}

}  // namespace nv
