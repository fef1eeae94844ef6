// State hypotheses from one tracklet fit. A ranging fit fixes the state directly; every other
// fit fixes only the line of sight and its rates, so range and range rate are sampled from the
// admissible region (closed Earth orbits inside the perigee, apogee and eccentricity bounds,
// optionally narrowed by the line-of-sight curvature the fit measured) and each sample is
// promoted to an inertial state with a covariance. Nothing here fails: an unusable input gives
// fewer particles or hypotheses, or none.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "elements/admissible_region.hpp"
#include "enums/uct_strategy.hpp"
#include "estimation/hypothesis/hypothesis.hpp"
#include "estimation/tracklets/tracklet_fit.hpp"

namespace nv {

// Equatorial radius of the bounds' altitudes [km].
inline constexpr double AR_EARTH_RADIUS = 6378.137;
// Far end of a range interval whose line of sight never meets the apogee sphere [km].
inline constexpr double AR_MAX_RANGE = 200'000.0;
// Range rates are sampled inside ±this [km/s].
inline constexpr double AR_MAX_RANGE_RATE = 15.0;
// Halton indices tried per sampling pass.
inline constexpr std::uint64_t AR_HALTON_PASS = 50'000;
// Ranges scanned by the curvature narrowing.
inline constexpr int AR_CURVATURE_SCAN = 256;
// Sigmas of a particle when its region gives no spread [km, km/s].
inline constexpr double AR_DEFAULT_RANGE_SIGMA = 10.0;
inline constexpr double AR_DEFAULT_RANGE_RATE_SIGMA = 0.1;

// Whether the state (r, v) flies a closed Earth orbit inside `bounds`: negative energy, the
// eccentricity at most its bound, perigee and apogee altitudes above AR_EARTH_RADIUS within theirs.
bool inside_ar_bounds(const Eigen::Vector3d& r, const Eigen::Vector3d& v, const ARBounds& bounds, double mu);

struct HypothesisSettings {
  ARBounds bounds;
  AdmissibleRegionSampling sampling = AdmissibleRegionSampling::default_sampling();
  double mu = 398600.4415;  // km³/s²
};

// The closed interval a sampler works on [km].
struct RangeInterval {
  double low = 0.0;
  double high = 0.0;
};

// Everything the admissible region needs from one fit, derived once.
class AdmissibleRegionGeometry {
 public:
  AdmissibleRegionGeometry(const TrackletFit& fit, const ARBounds& bounds, double mu);

  // The range interval of the bounds' perigee and apogee spheres along the line of sight.
  RangeInterval range_interval() const;
  // The range rates of closed orbits at range `rho`, clipped to ±15 km/s; nothing when empty.
  std::optional<RangeInterval> range_rate_interval(double rho) const;
  bool is_admissible(double rho, double rho_dot) const;
  // Whether (rho, rho_dot) agrees with the measured angular accelerations at k sigma; true
  // wherever the statistic cannot be evaluated.
  bool curvature_consistent(double rho, double rho_dot) const;
  // The range interval narrowed to the ranges whose best range rate passes the curvature test.
  RangeInterval narrowed(RangeInterval interval) const;

  bool gate_on() const { return gate_on_; }
  void disable_gate() { gate_on_ = false; }

  std::vector<AdmissibleRegionParticle> sample_quasi_monte_carlo(std::uint64_t n, RangeInterval interval) const;
  std::vector<AdmissibleRegionParticle> sample(const AdmissibleRegionSampling& sampling, RangeInterval interval) const;

 private:
  struct Prediction {
    double alpha_ddot, delta_ddot;  // predicted angular accelerations
    double j11, j12, j21, j22;      // d(prediction)/d(α̇, δ̇)
  };
  Prediction predict(double rho, double rho_dot, double rho_dot_for_jacobian) const;
  // S of the innovation for a Jacobian; nothing when it is not usable.
  std::optional<std::array<double, 3>> innovation_covariance(const Prediction& p) const;  // s11, s12, s22
  bool halton_fill(std::vector<AdmissibleRegionParticle>& out, std::uint64_t target, double rho0, double rho_span,
                   double rate0, double rate_span, bool rate_from_interval, RangeInterval interval) const;

  double mu_;
  ARBounds bounds_;
  Eigen::Vector3d observer_position_, observer_velocity_;
  Eigen::Vector3d u_, u_dot_;
  double alpha_, delta_, alpha_dot_, delta_dot_;
  // Curvature gate.
  bool gate_on_ = false;
  double k2_ = 0.0;
  double alpha_ddot_fit_ = 0.0, delta_ddot_fit_ = 0.0;
  double var_alpha_dot_ = 0.0, var_alpha_ddot_ = 0.0, cov_alpha_ = 0.0;
  double var_delta_dot_ = 0.0, var_delta_ddot_ = 0.0, cov_delta_ = 0.0;
  double r_e_alpha_ = 0.0, r_e_delta_ = 0.0, a_e_alpha_ = 0.0, a_e_delta_ = 0.0;
  double cos_delta_ = 1.0, sin_delta_ = 0.0, inv_cos2_ = 1.0;
};

// Halton radical inverse of `index` in `base`.
double radical_inverse(std::uint64_t index, std::uint64_t base);

AdmissibleRegion admissible_region_range_bounds(const TrackletFit& fit, const ARBounds& bounds,
                                                const AdmissibleRegionSampling& sampling, double mu);

// One hypothesis per particle that yields a usable covariance, in particle order.
HypothesisCloud angles_only_state_hypothesis(const TrackletFit& fit,
                                             std::span<const AdmissibleRegionParticle> particles,
                                             double range_sigma_default, double range_rate_sigma_default);

// The ranging hypothesis of a radar or bistatic fit with a range, else the admissible-region
// cloud.
HypothesisCloud hypothesize_state_from_tracklet_fit(const HypothesisSettings& settings, const TrackletFit& fit);

// The mean orbit-plane normal of the hypotheses with a velocity and the largest angle of any of
// them from it [rad]; nothing when no hypothesis qualifies or the mean is degenerate.
std::optional<std::pair<Eigen::Vector3d, double>> hypothesis_orbit_plane_spread(std::span<const Hypothesis> hypotheses);

}  // namespace nv
