// Apparent motion of one object on the sky as motion along a great circle: a robust plane
// through the observer (the normalised sum of consecutive line-of-sight cross products), an
// along-track angle that is a linear or quadratic polynomial of time (minutes from the newest
// sample), and robust along- and cross-track residual scales (1.4826 × the upper median, never
// below the newest sample's noise floor). The multi-object tracker refits it on a rolling window
// of each open track to predict and studentize new detections; candidate grouping fits it once
// per angles tracklet and compares two such fits.
#pragma once

#include <algorithm>
#include <array>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "core/error.hpp"
#include "estimation/observation/observation.hpp"
#include "estimation/tracklets/tracklet_fit.hpp"

namespace nv {

// Parallel arrays over a set of observations: time [s] from any common origin, unit line of
// sight, noise floor [rad].
struct MotionFitSamples {
  std::vector<double> times;
  std::vector<Eigen::Vector3d> directions;
  std::vector<double> noise_floors;
};

struct GreatCircleMotionFit {
  Eigen::Vector3d pole = Eigen::Vector3d::Zero();
  Eigen::Vector3d e1 = Eigen::Vector3d::Zero();
  Eigen::Vector3d e2 = Eigen::Vector3d::Zero();  // pole × e1
  double reference_time = 0.0;                   // s, time of the last sample fitted
  std::size_t sample_count = 0;
  std::size_t coefficient_count = 0;  // 2 linear, 3 quadratic
  // Lower-triangular Cholesky factor of the unweighted normal matrix (third row zero when linear).
  std::array<std::array<double, 3>, 3> factor{};
  std::array<double, 3> coefficients{};  // λ(τ) = c0 + c1·τ + c2·τ², τ in minutes from reference_time
  double newest_along_track = 0.0;       // rad
  double sigma_along = 0.0;              // rad
  double sigma_cross = 0.0;              // rad
  double along_track_spread = 0.0;       // rad, largest |λi − λnewest|

  double along_track_at(double tau_minutes) const {
    return coefficients[0] + coefficients[1] * tau_minutes + coefficients[2] * tau_minutes * tau_minutes;
  }
  // ‖L⁻¹ x‖² with x = (1, τ) or (1, τ, τ²): the leverage of a prediction at τ.
  double leverage(double tau_minutes) const;
};

struct AnglesTrackletFit {
  GreatCircleMotionFit fit;
  double reference_offset = 0.0;  // s, the tracklet fit's epoch from the first observation
  Eigen::Vector3d reference_direction = Eigen::Vector3d::Zero();
  double rate = 0.0;           // rad/s, along-track rate at the reference epoch
  double rate_variance = 0.0;  // rad²/s²
};

struct MotionFitComparison {
  double along_residual = 0.0;  // rad
  double cross_residual = 0.0;  // rad
  double rate = 0.0;            // rad/s
  double other_rate = 0.0;      // rad/s
  double along_variance = 0.0;  // rad²
  double cross_variance = 0.0;  // rad²
  double rate_variance = 0.0;   // rad²/s²
};

// (cos δ cos α, cos δ sin α, sin δ) per observation; fails (an internal error) when one lacks an
// angle.
std::expected<std::vector<Eigen::Vector3d>, Error> line_of_sight_unit_vectors(
    std::span<const Observation> observations);
// The same for one observation.
std::expected<Eigen::Vector3d, Error> line_of_sight_unit_vector(const Observation& observation);

// The fit over the listed samples (normally in ascending time); nothing when they cannot define
// a great circle or a polynomial.
std::optional<GreatCircleMotionFit> fit_great_circle_motion(const MotionFitSamples& samples,
                                                            std::span<const std::size_t> indices);

// The studentized residual of `candidate` against the fit of the newest six (or fewer) members.
// A straight-line fit's model error is divided by `line_model_divisor` (a quadratic's by 30).
std::optional<double> studentized_motion_residual(const MotionFitSamples& samples, std::span<const std::size_t> members,
                                                  std::size_t candidate, double line_model_divisor = 1.0);

// The same residual against a given fit, its model error divided by `line_model_divisor` for a
// straight line and by `quadratic_model_divisor` for a quadratic.
double studentized_residual_of_fit(const MotionFitSamples& samples, const GreatCircleMotionFit& fit,
                                   std::size_t candidate, double line_model_divisor, double quadratic_model_divisor);

// `studentized_residual_of_fit` for the detections of one instant: what depends on the time
// alone is worked out once (the same operations, so the same residuals), and a detection far from
// the prediction is rejected from dot products before any angle of it is worked out.
class InstantResidual {
 public:
  // At `dt` [s] from the fit's reference time, with the divisors of `studentized_residual_of_fit`.
  InstantResidual(const GreatCircleMotionFit& fit, double dt, double line_model_divisor,
                  double quadratic_model_divisor);
  // The studentized residual of `candidate` (a detection at this instant).
  double operator()(const MotionFitSamples& samples, std::size_t candidate) const;
  // True only when the residual of `candidate` exceeds `z`, given that its noise floor is at most
  // `floor`: it lies further along the circle than `z` allows, or its cross-track term alone
  // exceeds `z` with the widest scatter weight a detection within `z` along the track can carry.
  bool surely_beyond(const MotionFitSamples& samples, std::size_t candidate, double z, double floor) const;
  // The residual with the fit's predicted angle along its circle `p`, leverage `h` and model
  // error `q` at the candidate's time.
  static double residual(const MotionFitSamples& samples, const GreatCircleMotionFit& fit, std::size_t candidate,
                         double p, double h, double q);

 private:
  const GreatCircleMotionFit& fit_;
  double p_, h_, q_;
  Eigen::Vector3d predicted_, heading_;  // the predicted direction and the circle's direction there
  // The limits of `surely_beyond` for the gate and floor it was last asked with.
  mutable double bounds_z_ = -1.0, bounds_floor_ = -1.0, cross_sine_limit_ = 0.0, heading_limit_ = 0.0;
};

// The cap of the sky (a centre direction and an angle [rad]) holding every detection at `time`
// whose residual of `studentized_residual_of_fit` against `fit` (with the same divisors) is at
// most `z`, given that its noise floor is at most `floor`: a search of a frame looks there only.
std::pair<Eigen::Vector3d, double> studentized_residual_cap(const GreatCircleMotionFit& fit, double time, double z,
                                                            double floor, double line_model_divisor,
                                                            double quadratic_model_divisor);

// The same region as a strip along the fit's circle: every such detection lies within `along`
// rad of the predicted direction `centre` along the circle (whose direction there is `heading`)
// and within `cross` rad of the circle.
struct ResidualStrip {
  Eigen::Vector3d centre, heading;
  double along = 0.0, cross = 0.0;
};
ResidualStrip studentized_residual_strip(const GreatCircleMotionFit& fit, double time, double z, double floor,
                                         double line_model_divisor, double quadratic_model_divisor);

// Whether a candidate lies within the coarse (30-sigma) gate of a fit.
bool within_coarse_gate(const MotionFitSamples& samples, const GreatCircleMotionFit& fit, std::size_t candidate);
// The iterator step over candidates: advances `position` past the next candidate that passes
// the coarse gate and returns it; nothing once the candidates are exhausted.
std::optional<std::size_t> next_within_coarse_gate(const MotionFitSamples& samples, const GreatCircleMotionFit& fit,
                                                   std::span<const std::size_t> candidates, std::size_t& position);

// The great-circle fit of one angles tracklet (observations in epoch order) with the rate at its
// tracklet-fit epoch. Fails only on an epoch offset that cannot be converted or a missing angle.
std::expected<std::optional<AnglesTrackletFit>, Error> fit_angles_tracklet(std::span<const Observation> observations,
                                                                           const TrackletFit& tracklet_fit);

// The other fit's reference direction against this fit's prediction `dt` seconds (other minus
// this reference epoch) away.
MotionFitComparison evaluate_tracklet_fit(const AnglesTrackletFit& self, const AnglesTrackletFit& other, double dt);

// Sorts a short list by insertion (the hot case of the tracker) and a long one generally.
template <class T, class Less>
void sort_small(std::span<T> values, Less less) {
  if (values.size() <= 20) {
    for (std::size_t i = 1; i < values.size(); ++i) {
      T value = std::move(values[i]);
      std::size_t j = i;
      for (; j > 0 && less(value, values[j - 1]); --j) values[j] = std::move(values[j - 1]);
      values[j] = std::move(value);
    }
  } else {
    std::stable_sort(values.begin(), values.end(), less);
  }
}

}  // namespace nv
