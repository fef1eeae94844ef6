#include "rpo/rpo_profile.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/format.hpp"

namespace nv {

namespace {

bool usable_ratio(double value) { return std::isfinite(value) && value >= 0.0; }

}  // namespace

std::expected<RPOProfile, Error> RPOProfile::create(double range_boundary, const ModifiedJulianDate& deadline) {
  if (!(std::isfinite(range_boundary) && range_boundary > 0.0))
    return std::unexpected(Error::invalid_argument(
        fmt::format("range_boundary must be finite and strictly positive, got {}", format_display(range_boundary))));
  RPOProfile profile;
  profile.range_boundary = range_boundary;
  profile.deadline = deadline;
  return profile;
}

RPOProfile RPOProfile::with_earliest_start(const ModifiedJulianDate& earliest_start) const {
  RPOProfile p = *this;
  p.declared_earliest_start = earliest_start;
  return p;
}

RPOProfile RPOProfile::with_dwell_ratio(double value) const {
  RPOProfile p = *this;
  if (usable_ratio(value)) p.dwell_ratio = value;
  return p;
}

RPOProfile RPOProfile::with_waypoints(std::vector<InspectionWaypoint> value) const {
  RPOProfile p = *this;
  p.waypoints = std::move(value);
  return p;
}

RPOProfile RPOProfile::with_phasing_constraints(const RPOConstraints& value) const {
  RPOProfile p = *this;
  p.phasing_constraints = value;
  return p;
}

RPOProfile RPOProfile::with_rendezvous_constraints(const RPOConstraints& value) const {
  RPOProfile p = *this;
  p.rendezvous_constraints = value;
  return p;
}

RPOProfile RPOProfile::with_proximity_operations_constraints(const RPOConstraints& value) const {
  RPOProfile p = *this;
  p.proximity_operations_constraints = value;
  return p;
}

RPOProfile RPOProfile::with_navigation_sigmas(const RPONavigationSigmas& value) const {
  RPOProfile p = *this;
  p.navigation_sigmas = value;
  return p;
}

RPOProfile RPOProfile::with_execution_error_fraction(double value) const {
  RPOProfile p = *this;
  if (usable_ratio(value)) p.execution_error_fraction = value;
  return p;
}

RPOProfile RPOProfile::with_minimum_success_probability(double value) const {
  RPOProfile p = *this;
  if (std::isfinite(value)) p.minimum_success_probability = std::clamp(value, 0.0, 1.0);
  return p;
}

ModifiedJulianDate RPOProfile::get_earliest_start(const ModifiedJulianDate& plan_epoch) const {
  if (declared_earliest_start && plan_epoch < *declared_earliest_start) return *declared_earliest_start;
  return plan_epoch;
}

std::string RPOProfile::repr() const {
  return fmt::format("RPOProfile(range_boundary={}, waypoints={}, dwell_ratio={})", format_display(range_boundary),
                     waypoints.size(), format_display(dwell_ratio));
}

}  // namespace nv
