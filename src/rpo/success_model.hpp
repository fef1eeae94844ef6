// The probability that a planned relative trajectory, flown under navigation and execution
// error, still delivers its effect: the committed sub-window of each requirement must satisfy
// every enabled gate end to end.
//
// Linear covariance analysis in the Clohessy-Wiltshire model: the initial relative-position
// covariance and each burn's isotropic execution error are carried to a sample by the static-
// convention transition matrix; each gate's margin is linearised there, its sigma turned into a
// z-score and a probability Φ(z); the per-gate probabilities are composed with a product that
// conditions each factor on the earlier ones through the bivariate normal, so that margins that
// move together are not counted twice. The linearisation holds while the dispersion is small
// next to the chaser's separation from the target. A gate that keeps the chaser inside a ball
// (maximum range, a visit's tolerance sphere) is judged by the exact law of the range under the
// position covariance wherever that differs from the linear verdict: a spread across the line
// of sight has no first-order effect on the margin but moves the range all the same. Its
// z-score is then the normal quantile of that probability and its sigma the margin's spread to
// second order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "core/error.hpp"
#include "elements/ephemeris.hpp"
#include "propagation/rpo/relative_trajectory.hpp"
#include "propagation/rpo/rpo_constraints.hpp"
#include "propagation/rpo/waypoint_visits.hpp"
#include "propagation/targeting/clohessy_wiltshire.hpp"
#include "rpo/navigation_sigmas.hpp"
#include "rpo/rpo_profile.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// The most samples one requirement may take at the model's step: each is held with its state
// and margins, so a finer step over a long span is refused before anything is allocated.
inline constexpr double MAXIMUM_REQUIREMENT_SAMPLES = 1e7;
// A record whose z-score is above this ends a gate's candidate list: its margin is certain
// enough not to change the product.
inline constexpr double CERTAIN_Z_SCORE = 5.0;
// Two records correlated above this count once in the product.
inline constexpr double REDUNDANT_CORRELATION = 0.9;

struct RPODispersion {
  std::optional<RPONavigationSigmas> navigation_sigmas;
  double execution_fraction = 0.0;  // of each commanded |Δv|, one sigma of the error magnitude

  // The fraction is stored as its absolute value when finite, as 0 otherwise; never refused.
  static RPODispersion create(const std::optional<RPONavigationSigmas>& navigation_sigmas, double execution_fraction);
  static RPODispersion from_profile(const RPOProfile& profile);

  bool is_deterministic() const {
    return (!navigation_sigmas || navigation_sigmas->is_exact()) && execution_fraction == 0.0;
  }
  // diag(σR², σI², σC², 0, 0, 0) [km², static RIC]; zero without sigmas.
  Matrix6d initial_covariance() const;
  // diag(q, q, q) with q = (fraction·|Δv|)²/3 [km²/s²].
  Eigen::Matrix3d burn_covariance(double delta_v_magnitude) const;
  std::string repr() const;

  friend bool operator==(const RPODispersion&, const RPODispersion&) = default;
};

// One thing the effect consists of: a committed condition window or one waypoint visit.
struct RPORequirement {
  std::optional<InspectionWaypoint> waypoint;  // a visit requirement gates its tolerance sphere
  std::string label;
  ModifiedJulianDate start_epoch;
  ModifiedJulianDate end_epoch;
  TimeSpan required_duration;  // how much of the span must survive dispersion

  static RPORequirement condition_window(const RPOWindow& window, const RPOConstraints& constraints, std::string label);
  static RPORequirement visit(const WaypointVisit& visit, std::string label);
  std::string repr() const;

  friend bool operator==(const RPORequirement&, const RPORequirement&) = default;
};

// One gate judged at its binding epoch under dispersion.
struct RPOGateMargin {
  std::string gate;         // a gate_name()
  std::string requirement;  // the requirement's label
  ModifiedJulianDate epoch;
  double margin = 0.0;       // km, km/s or rad by gate
  double sigma = 0.0;        // same unit, ≥ 0
  double z_score = 0.0;      // margin / sigma, ±inf when sigma is 0
  double probability = 0.0;  // Φ(z_score)

  std::string repr() const;
  friend bool operator==(const RPOGateMargin&, const RPOGateMargin&) = default;
};

struct RPOSuccess {
  double probability = 1.0;
  std::vector<RPOGateMargin> gates;  // the binding margins, ascending by z-score

  std::optional<RPOGateMargin> binding_gate() const {
    if (gates.empty()) return std::nullopt;
    return gates.front();
  }
  std::string repr() const;
  friend bool operator==(const RPOSuccess&, const RPOSuccess&) = default;
};

// A burn whose execution error disperses the plan: its epoch and commanded Δv [km/s, RIC].
using DispersingBurn = RelativeBurn;

// The model behind one candidate plan. A value: with_burns returns a new one, and every query
// rebuilds its own working state, so one model serves any number of requirement sets.
struct RPOSuccessModel {
  ClohessyWiltshireModel model;
  SharedEphemeris chief;  // the target's inertial arc, read only for lighting gates
  RPODispersion dispersion;
  ModifiedJulianDate reference_epoch;  // where the initial covariance is stated
  TimeSpan step;                       // sampling step of a requirement's span
  std::vector<DispersingBurn> burns;

  // Lists of different lengths are refused.
  std::expected<RPOSuccessModel, Error> with_burns(std::span<const ModifiedJulianDate> burn_epochs,
                                                   std::span<const CartesianVector> delta_vs) const;
  std::string repr() const;
};

// Φ(z) through the error-function series (exact to a few 1e-16 on [−8, 8]); NaN for NaN.
double normal_cdf(double z);
// P(Z_j ≤ z_j and Z_k ≤ z_k) for unit normals of correlation ρ: Simpson's rule over 128
// intervals of the arcsine form of the integral, with the degenerate correlations and infinite
// z-scores taken in closed form.
double bivariate_normal_cdf(double z_j, double z_k, double rho);

// The cross-covariance of the relative states at t1 and t2 [static RIC]. Fails only when an
// epoch difference across time systems cannot be converted.
std::expected<Matrix6d, Error> covariance_between(const RPOSuccessModel& model, const ModifiedJulianDate& t1,
                                                  const ModifiedJulianDate& t2);

// The committed sub-window of a requirement, nothing when it cannot be sampled. Fails for a step
// needing more than MAXIMUM_REQUIREMENT_SAMPLES and for an unconvertible epoch difference.
std::expected<std::optional<RPOWindow>, Error> success_placement(const RPOSuccessModel& model,
                                                                 const RelativeTrajectory& trajectory,
                                                                 const RPOConstraints& constraints,
                                                                 const RPORequirement& requirement);

// The success verdict of a requirement set; geometry never fails it (an unsampleable requirement
// scores 0), only the step bound and an unconvertible epoch difference do.
std::expected<RPOSuccess, Error> evaluate_success(const RPOSuccessModel& model, const RelativeTrajectory& trajectory,
                                                  const RPOConstraints& constraints,
                                                  std::span<const RPORequirement> requirements);

}  // namespace nv
