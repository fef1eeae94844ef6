// The result records of the equinoctial Kalman filters and their two tuning records.
//
// States are [a, af, ag, chi, psi, L] (a km, L rad) followed by the drag coefficient when it is
// estimated, then the SRP coefficient; covariances are in the same coordinates. Inside a filter
// the records carry no covariance type: the producer stamps one when it hands them out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "enums/covariance_type.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// Inertial(TEME), the working type of every Cartesian covariance of the filters.
CovarianceType teme_covariance_type();

struct FilterState {
  Eigen::VectorXd state_vector;
  Eigen::MatrixXd covariance;
  ModifiedJulianDate epoch;
};

// One processed observation. Three forms: an accepted update; a gate-rejected one (innovation,
// S and gain kept, post-fit = pre-fit); a skipped-and-flagged failure (`reason` set, empty
// innovation, S and gain, NIS NaN, post-fit = pre-fit).
struct FilterStepResult {
  std::string observation_id;
  FilterState pre_fit_state;
  FilterState post_fit_state;
  Eigen::VectorXd innovation;             // z − h(x), observation units
  Eigen::MatrixXd innovation_covariance;  // S as formed, before any repair
  Eigen::MatrixXd kalman_gain;            // n x m
  Eigen::MatrixXd cross_covariance;       // UKF prior/prediction cross-covariance (the smoother's)
  std::optional<std::string> reason;
  double innovation_chi_squared = 0.0;  // νᵀ S⁻¹ ν
  bool accepted = false;
};

struct FilterResult {
  std::vector<FilterStepResult> steps;
  FilterState final_state;
};

// Scaling of the scaled unscented transform: λ = alpha²(kappa + n) − n.
struct SigmaPointParameters {
  double alpha = 1e-3;
  double beta = 2.0;
  double kappa = 0.0;
};

// Bounded covariance inflation after sustained gate rejection: more than `trigger_fraction` of
// the trailing `window` processed observations rejected fires one rung of `inflation_factor`, at
// most `maximum_rungs` per episode. Stored as given; the filter core clamps on use.
struct InnovationGateEscalation {
  static constexpr std::uint64_t MIN_USEFUL_WINDOW = 4;
  static constexpr std::uint64_t DEFAULT_WINDOW = 40;

  std::uint64_t window = DEFAULT_WINDOW;
  double trigger_fraction = 0.8;
  double inflation_factor = 16.0;
  std::uint64_t maximum_rungs = 4;

  // A window of a quarter of the arc, floored at MIN_USEFUL_WINDOW and capped at the default, so
  // that the window fills and refills up to four times over a short arc.
  static InnovationGateEscalation for_short_arc(std::uint64_t n_observations);
  // The effective values the core works with: window and rungs ≥ 1, trigger min(value, 1) when
  // positive else 0.8 (NaN too), factor ≥ 1 (NaN gives 1).
  InnovationGateEscalation clamped() const;
};

}  // namespace nv
