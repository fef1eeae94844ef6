/*
 * Reduces a relative state, with optional lighting, to signed margins that are non-negative when a
 * gate holds. evaluate_rpo_margin folds the gates into one number and closes to −inf on anything
 * it can't evaluate, while gate_margin reports one gate and answers NaN instead. GateSampler feeds
 * the fold during a scan: it looks up the chief at the epoch, gets the lighting from
 * illumination_at_epoch and passes both on. The geometry runs from RIC offset to inertial chaser
 * position to Sun angle and shadow clearances.
 */
#include "propagation/rpo/rpo_constraints.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "access/sensor_access_grid.hpp"
#include "core/format.hpp"
#include "core/hash.hpp"
#include "forces/perturbations/sun_moon.hpp"
#include "frames/ric.hpp"

namespace nv {

namespace {

// min() that lets a NaN operand through.
double nan_min(double a, double b) {
  // std::min depends on operand order here: min(1, NaN) is 1 but min(NaN, 1) is NaN. Without this
  // test an unevaluable term could vanish from the fold and leave a gate open.
  if (std::isnan(a) || std::isnan(b)) return NAN;
  return std::min(a, b);
}

const char* bool_text(bool value) { return value ? "True" : "False"; }

}  // namespace

// The bare number, without a unit; the repr texts append " s" themselves.
std::string seconds_text(const TimeSpan& span) { return format_display(span.in_seconds()); }

std::string RPOConstraints::repr() const {
  return fmt::format(
      "RPOConstraints(minimum_range={}, maximum_range={}, maximum_range_rate={}, minimum_sun_angle={}, "
      "allow_target_eclipse={}, allow_sensor_eclipse={}, allow_v_bar_crossing={}, allow_r_bar_crossing={}, "
      "minimum_duration={} s)",
      format_display(minimum_range), format_display(maximum_range), format_display(maximum_range_rate),
      format_display(minimum_sun_angle), bool_text(allow_target_eclipse), bool_text(allow_sensor_eclipse),
      bool_text(allow_v_bar_crossing), bool_text(allow_r_bar_crossing), seconds_text(minimum_duration));
}

std::string_view gate_name(GateKind kind) {
  // Indexed by the enumerator's value, so the names must stay in GateKind order and a new kind
  // needs its name at the same place.
  static constexpr std::array<std::string_view, 7> NAMES = {"minimum range",     "maximum range",  "maximum range rate",
                                                            "minimum sun angle", "target eclipse", "sensor eclipse",
                                                            "visit tolerance"};
  return NAMES[static_cast<std::size_t>(kind)];
}

// Prints the lit flags and not the margins behind them, so two values that compare unequal can
// print alike.
std::string RPOIllumination::repr() const {
  return fmt::format("RPOIllumination(sun_angle={}, target_lit={}, sensor_lit={})", format_display(sun_angle),
                     bool_text(is_target_lit()), bool_text(is_sensor_lit()));
}

RPOIllumination illumination_from_geometry(const CartesianVector& chaser, const CartesianVector& target,
                                           const CartesianVector& sun) {
  const Eigen::Vector3d c = chaser.to_eigen();
  const Eigen::Vector3d t = target.to_eigen();
  const Eigen::Vector3d s = sun.to_eigen();
  // Both vectors start at the chaser, so a Sun directly behind it as it looks at the target gives
  // π, the best angle, and a Sun directly behind the target gives 0.
  const Eigen::Vector3d line_of_sight = t - c;
  const Eigen::Vector3d to_sun = s - c;
  // One product tests both lengths: it is zero when the chaser sits on the target and non-finite
  // when a coordinate is.
  const double p = line_of_sight.norm() * to_sun.norm();
  RPOIllumination result;
  // Rounding can lift the cosine of parallel vectors just above 1, where acos returns NaN and
  // would close the gate; the clamp prevents that.
  result.sun_angle =
      std::isfinite(p) && p != 0.0 ? std::acos(std::clamp(line_of_sight.dot(to_sun) / p, -1.0, 1.0)) : NAN;
  result.target_eclipse_margin = earth_shadow_clearance_km(t, s);
  result.sensor_eclipse_margin = earth_shadow_clearance_km(c, s);
  return result;
}

RPOIllumination illumination_from_frame(const Eigen::Vector3d& chief_position, const Eigen::Matrix3d& ric_rows,
                                        const Eigen::Vector3d& sun, const CartesianVector& relative_position) {
  // The rows are the RIC axes in inertial components, so the matrix takes inertial to RIC and its
  // transpose goes back. An offset of (1, 0, 0) adds exactly the radial row to the chief's
  // position.
  const Eigen::Vector3d chaser = chief_position + ric_rows.transpose() * relative_position.to_eigen();
  return illumination_from_geometry(CartesianVector::from_eigen(chaser), CartesianVector::from_eigen(chief_position),
                                    CartesianVector::from_eigen(sun));
}

std::optional<RPOIllumination> illumination_at_epoch(const ModifiedJulianDate& epoch, const CartesianState& chief_state,
                                                     const CartesianVector& relative_position) {
  const auto axes = frames::ric_rotation_from_inertial(chief_state.position, chief_state.velocity);
  if (!axes) return std::nullopt;
  const auto days = bodies::days_from_j2000_tt(epoch);
  if (!days) return std::nullopt;
  const Eigen::Vector3d sun = bodies::sun_series_position(*days);
  return illumination_from_frame(chief_state.position.to_eigen(), *axes, sun, relative_position);
}

double evaluate_rpo_margin(const CartesianState& state, const RPOIllumination* illumination, const RPOConstraints& g) {
  const CartesianVector& r = state.position;
  const double s = r.x * r.x + r.y * r.y + r.z * r.z;
  const double rho = std::sqrt(s);
  // Coincident positions have no line-of-sight direction, and the range rate below would divide 0
  // by 0. Squares that overflow also end here, even when no maximum range is set.
  if (s == 0.0 || !std::isfinite(rho)) return -INFINITY;
  // With limits 0.1 and 5 km and a range of 2 km this is min(1.9, 3) = 1.9. Disabled range gates
  // need no test: a minimum of 0 leaves the positive range itself and an infinite maximum gives
  // +inf, so neither can turn the fold negative.
  double m = nan_min(rho - g.minimum_range, g.maximum_range - rho);
  // Tested explicitly because the term needs a velocity: a position-only state must still pass
  // when this gate is off.
  if (g.maximum_range_rate != INFINITY) {
    if (!state.velocity) return -INFINITY;
    // The velocity projected on the line of sight, limited alike for opening and closing. For r =
    // (3, 4, 0) km and v = (0.01, 0, 0) km/s it is 0.03 / 5 = 0.006 km/s.
    m = nan_min(m, g.maximum_range_rate - std::abs(r.dot(*state.velocity) / rho));
  }
  if (illumination) {
    double l = illumination->sun_angle - g.minimum_sun_angle;
    if (!g.allow_target_eclipse) l = nan_min(l, illumination->target_eclipse_margin);
    if (!g.allow_sensor_eclipse) l = nan_min(l, illumination->sensor_eclipse_margin);
    m = nan_min(m, l);
  } else if (g.lighting_gate_enabled()) {
    // A lighting gate is on but the caller gave no lighting, so the state can't be shown to pass.
    return -INFINITY;
  }
  // Catches what nan_min carried through, including a NaN limit in the constraints themselves.
  return std::isnan(m) ? -INFINITY : m;
}

// Doesn't ask whether the gate is enabled; enabled_gates supplies that choice. Unlike the fold, it
// leaves failures as NaN, so a caller can tell an unevaluable gate from a violated one.
double gate_margin(GateKind kind, const RPOConstraints& g, const GateWaypoint* waypoint, const CartesianState& state,
                   const RPOIllumination* illumination) {
  const CartesianVector& r = state.position;
  const double s = r.x * r.x + r.y * r.y + r.z * r.z;
  const double rho = std::sqrt(s);
  switch (kind) {
    case GateKind::MINIMUM_RANGE:
      return rho - g.minimum_range;
    case GateKind::MAXIMUM_RANGE:
      return g.maximum_range - rho;
    case GateKind::MAXIMUM_RANGE_RATE:
      if (!state.velocity || s == 0.0) return NAN;
      return g.maximum_range_rate - std::abs(r.dot(*state.velocity) / rho);
    case GateKind::MINIMUM_SUN_ANGLE:
      return illumination ? illumination->sun_angle - g.minimum_sun_angle : NAN;
    case GateKind::TARGET_ECLIPSE:
      return illumination ? illumination->target_eclipse_margin : NAN;
    case GateKind::SENSOR_ECLIPSE:
      return illumination ? illumination->sensor_eclipse_margin : NAN;
    case GateKind::VISIT_TOLERANCE:
      if (!waypoint) return NAN;
      // Position only: with a tolerance of 0.05 km, a chaser 0.02 km from the viewpoint has 0.03
      // km to spare.
      return waypoint->tolerance - (r - waypoint->viewpoint).magnitude();
  }
  return NAN;
}

std::vector<GateKind> enabled_gates(const RPOConstraints& g, bool carries_waypoint) {
  std::vector<GateKind> gates;
  // Written as a negation so that a NaN limit, for which every ordered comparison is false, still
  // lists its gate. The != INFINITY tests below treat NaN the same way, in line with the fold.
  if (!(g.minimum_range <= 0.0)) gates.push_back(GateKind::MINIMUM_RANGE);
  if (g.maximum_range != INFINITY) gates.push_back(GateKind::MAXIMUM_RANGE);
  if (g.maximum_range_rate != INFINITY) gates.push_back(GateKind::MAXIMUM_RANGE_RATE);
  if (!(g.minimum_sun_angle <= 0.0)) gates.push_back(GateKind::MINIMUM_SUN_ANGLE);
  if (!g.allow_target_eclipse) gates.push_back(GateKind::TARGET_ECLIPSE);
  if (!g.allow_sensor_eclipse) gates.push_back(GateKind::SENSOR_ECLIPSE);
  if (carries_waypoint) gates.push_back(GateKind::VISIT_TOLERANCE);
  return gates;
}

// Keeps references to both arguments, so the constraints and the chief arc must outlive the
// sampler.
GateSampler::GateSampler(const RPOConstraints& constraints, const Ephemeris& chief)
    : constraints(constraints), chief(chief), lighting(constraints.lighting_gate_enabled()) {
  if (lighting) chief_span = chief.get_epoch_range();
}

double GateSampler::operator()(const std::optional<CartesianState>& relative, const ModifiedJulianDate& t) const {
  if (!relative) return -INFINITY;
  // Returns before the chief arc is touched, so range and rate gates can be judged at epochs the
  // arc doesn't cover.
  if (!lighting) return evaluate_rpo_margin(*relative, nullptr, constraints);
  // Stored order (days, nanoseconds, time system), with no conversion.
  if (!chief_span || t < chief_span->first || chief_span->second < t) return -INFINITY;
  const auto chief_state = chief.state_at_epoch(t);
  if (!chief_state) return -INFINITY;
  const auto light = illumination_at_epoch(t, *chief_state, relative->position);
  if (!light) return -INFINITY;
  return evaluate_rpo_margin(*relative, &*light, constraints);
}

std::string RPOWindow::repr() const { return fmt::format("RPOWindow(duration={} s)", seconds_text(duration())); }

std::int64_t RPOWindow::hash() const {
  // Two epochs of 8 + 8 + 1 bytes each: days, nanoseconds and the time system tag.
  std::array<unsigned char, 34> bytes{};
  std::size_t at = 0;
  const auto put = [&](std::int64_t value) {
    // Lowest byte first by shifting, so the hash doesn't depend on the host's byte order; 258 is
    // stored as 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i) bytes[at++] = static_cast<unsigned char>(static_cast<std::uint64_t>(value) >> (8 * i));
  };
  for (const ModifiedJulianDate* e : {&start_epoch, &end_epoch}) {
    put(e->days());
    put(e->nanoseconds());
    bytes[at++] = static_cast<unsigned char>(e->time_system());
  }
  const auto value = static_cast<std::int64_t>(siphash13(bytes.data(), bytes.size()));
  // Python reserves −1 as the error return of a hash function, so that value is moved to −2.
  return value == -1 ? -2 : value;
}

}  // namespace nv
