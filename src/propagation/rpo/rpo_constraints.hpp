// The gate set of one RPO phase, the signed margin every window scan samples, the illumination
// its lighting gates need, and the condition-window record.
//
// Every gate fails closed: a margin that cannot be evaluated folds to −inf. Only the sign of the
// fold is meaningful, since its terms mix km, km/s and radians.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "elements/cartesian_state.hpp"
#include "elements/ephemeris.hpp"
#include "frames/cartesian_vector.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

struct RPOConstraints {
  double minimum_range = 0.0;            // km; ≤ 0 disables
  double maximum_range = INFINITY;       // km; +inf disables
  double maximum_range_rate = INFINITY;  // km/s; +inf disables
  double minimum_sun_angle = 0.0;        // rad; ≤ 0 disables
  bool allow_target_eclipse = true;
  bool allow_sensor_eclipse = true;
  bool allow_v_bar_crossing = true;
  bool allow_r_bar_crossing = true;
  TimeSpan minimum_duration{};

  // A NaN sun angle enables its gate, so that it fails closed.
  bool lighting_gate_enabled() const {
    return !(minimum_sun_angle <= 0.0) || !allow_target_eclipse || !allow_sensor_eclipse;
  }
  // Whether the set is the default one that gates nothing: no duration, range, rate or Sun-angle
  // gate, and every permission granted.
  bool is_unconstrained() const {
    return minimum_duration.days == 0 && minimum_duration.nanoseconds == 0 && minimum_range == 0.0 &&
           maximum_range == INFINITY && maximum_range_rate == INFINITY && minimum_sun_angle == 0.0 &&
           allow_target_eclipse && allow_sensor_eclipse && allow_v_bar_crossing && allow_r_bar_crossing;
  }
  std::string repr() const;

  friend bool operator==(const RPOConstraints&, const RPOConstraints&) = default;
};

// The gates in the order every gate list follows.
enum class GateKind : std::uint8_t {
  MINIMUM_RANGE,
  MAXIMUM_RANGE,
  MAXIMUM_RANGE_RATE,
  MINIMUM_SUN_ANGLE,
  TARGET_ECLIPSE,
  SENSOR_ECLIPSE,
  VISIT_TOLERANCE,
};
std::string_view gate_name(GateKind kind);

// Lighting of one chaser/target pair, each term signed so that more is better.
struct RPOIllumination {
  double sun_angle = NAN;              // rad at the chaser between target and Sun; NaN if degenerate
  double target_eclipse_margin = 0.0;  // km; > 0 sunlit
  double sensor_eclipse_margin = 0.0;  // km

  bool is_target_lit() const { return target_eclipse_margin >= 0.0; }
  bool is_sensor_lit() const { return sensor_eclipse_margin >= 0.0; }
  std::string repr() const;

  friend bool operator==(const RPOIllumination&, const RPOIllumination&) = default;
};

// Three inertial positions [km], the Sun geocentric. Never fails on values.
RPOIllumination illumination_from_geometry(const CartesianVector& chaser, const CartesianVector& target,
                                           const CartesianVector& sun);
// From the chief's position, its RIC axes (rows radial, in-track, cross-track) and the Sun.
RPOIllumination illumination_from_frame(const Eigen::Vector3d& chief_position, const Eigen::Matrix3d& ric_rows,
                                        const Eigen::Vector3d& sun, const CartesianVector& relative_position);
// The chief's inertial state at `epoch` and the chaser's RIC offset; nothing when the chief has
// no velocity or a degenerate triad, or the epoch cannot be put in TT for the Sun series.
std::optional<RPOIllumination> illumination_at_epoch(const ModifiedJulianDate& epoch, const CartesianState& chief_state,
                                                     const CartesianVector& relative_position);

// The fold of every enabled gate: ≥ 0 when all hold, −inf when one cannot be evaluated. Given
// illumination, the Sun-angle term always enters (a NaN angle closes the fold).
double evaluate_rpo_margin(const CartesianState& relative_state, const RPOIllumination* illumination,
                           const RPOConstraints& constraints);

// One gate's signed margin; NaN when it cannot be evaluated. `waypoint` is (viewpoint, tolerance).
struct GateWaypoint {
  CartesianVector viewpoint;
  double tolerance;
};
double gate_margin(GateKind kind, const RPOConstraints& constraints, const GateWaypoint* waypoint,
                   const CartesianState& relative_state, const RPOIllumination* illumination);
// The enabled gates in kind order, the visit tolerance last when a waypoint is carried.
std::vector<GateKind> enabled_gates(const RPOConstraints& constraints, bool carries_waypoint);

// The fold of a relative state at `epoch` against the gate set, with the chief arc consulted
// only when a lighting gate is on: an epoch outside the arc (stored order, inclusive) or a chief
// state that cannot be interpolated or lit reads −inf.
struct GateSampler {
  const RPOConstraints& constraints;
  const Ephemeris& chief;
  bool lighting;
  std::optional<std::pair<ModifiedJulianDate, ModifiedJulianDate>> chief_span;

  GateSampler(const RPOConstraints& constraints, const Ephemeris& chief);
  double operator()(const std::optional<CartesianState>& relative_state, const ModifiedJulianDate& epoch) const;
};

// A condition window: every gate holds on [start_epoch, end_epoch], both ends inclusive.
struct RPOWindow {
  ModifiedJulianDate start_epoch;
  ModifiedJulianDate end_epoch;

  TimeSpan duration() const { return end_epoch - start_epoch; }
  std::string repr() const;
  // SipHash-1-3 (zero key) of the two epochs' days, nanoseconds and tag, little-endian.
  std::int64_t hash() const;

  friend bool operator==(const RPOWindow&, const RPOWindow&) = default;
};

// A duration in seconds for texts: "3600 s" style numbers.
std::string seconds_text(const TimeSpan& span);

}  // namespace nv
