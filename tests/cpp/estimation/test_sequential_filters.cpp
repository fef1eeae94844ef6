// The sequential filters at the native level: the factorisation repair, the Kalman core's
// bookkeeping (gate escalation, adaptive process noise, maneuver monitor), the sigma-point
// weights, a simulated campaign flown by a point-mass integrator for the extended and unscented
// filters and the smoother, the fixed-lag cache, and covariance propagation under point-mass
// gravity, where the integrated methods must agree with the two-body map.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <random>

#include <Eigen/Geometry>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "estimation/filters/covariance_propagation.hpp"
#include "estimation/filters/extended_kalman_filter.hpp"
#include "estimation/filters/factorisation.hpp"
#include "estimation/filters/unscented_kalman_filter.hpp"
#include "point_mass_force.hpp"

namespace {

using nv::CartesianState;
using nv::CartesianVector;
using nv::ModifiedJulianDate;
using nv::ReferenceFrame;
using nv::Satellite;
using nv::TimeSystem;

const ModifiedJulianDate T0(58700, 0, TimeSystem::UTC);
// `observe` scales its simulated noise by these two sigmas, and `sensor` reports the same values
// to the filters. Normalised innovations near one depend on that agreement.
constexpr double ANGLE_SIGMA = 2e-5;  // rad
constexpr double RANGE_SIGMA = 0.02;  // km
// In rad/s. It turns the sites and also gives their velocity, so the two stay consistent.
constexpr double EARTH_RATE = 7.292115e-5;

ModifiedJulianDate at(double seconds) { return T0 + nv::TimeSpan::from_seconds(seconds); }

// Offsets are in km and km/s. Without them this is the true start state of the campaign;
// `a_priori` passes small ones to start the filters beside it.
CartesianState leo(const ModifiedJulianDate& epoch, CartesianVector dr = {}, CartesianVector dv = {}) {
  return CartesianState{epoch, CartesianVector{7000.0 + dr.x, dr.y, 100.0 + dr.z},
                        CartesianVector{dv.x, 5.8 + dv.y, 4.9 + dv.z}, std::nullopt, ReferenceFrame::TEME};
}

Satellite point_mass_satellite(const CartesianState& start) {
  Satellite s = Satellite().with_cartesian_state(start);
  s.integrator =
      nv::SatelliteIntegrator(nv::IntegratorSettings::balanced(), [] { return std::make_unique<PointMass>(); });
  return s;
}

// A spherical Earth turning about the z axis of TEME. No sidereal angle enters: the longitudes
// −0.4 and 1.2 rad are the inertial angles at t = 0.
Eigen::Vector3d site_position(int site, double t) {
  const double longitude = (site == 0 ? -0.4 : 1.2) + EARTH_RATE * t;
  const double latitude = site == 0 ? 0.5 : -0.2;
  return 6378.0 * Eigen::Vector3d(std::cos(latitude) * std::cos(longitude), std::cos(latitude) * std::sin(longitude),
                                  std::sin(latitude));
}

// The id matters as well as the noise: the maneuver monitor keeps its score by sensor id, and
// `monitor_score_after` asks for "north", which is site 0.
nv::Sensor sensor(int site) {
  nv::Sensor s;
  s.id = site == 0 ? "north" : "south";
  s.angular_noise = ANGLE_SIGMA;
  s.range_noise = RANGE_SIGMA;
  return s;
}

// Angles and range of a TEME position seen from a site, with noise of `noise` sigmas per channel.
nv::Observation observe(const Eigen::Vector3d& target, double t, int site, const Eigen::Vector3d& noise) {
  const Eigen::Vector3d p = site_position(site, t);
  // A site fixed to the turning Earth moves at ω × p in the inertial frame, up to 0.465 km/s at
  // the equator.
  const Eigen::Vector3d v = Eigen::Vector3d(0.0, 0.0, EARTH_RATE).cross(p);
  const Eigen::Vector3d d = target - p;
  const double delta = std::atan2(d.z(), std::hypot(d.x(), d.y()));
  nv::TopocentricElements e;
  // Dividing by cos δ keeps the noise at ANGLE_SIGMA on the sky: at 60° declination the right
  // ascension itself scatters twice as much. The wrap comes after the noise, which can push an
  // angle near zero below it.
  e.right_ascension = nv::wrap_two_pi(std::atan2(d.y(), d.x()) + noise.x() * ANGLE_SIGMA / std::cos(delta));
  e.declination = delta + noise.y() * ANGLE_SIGMA;
  e.range = d.norm() + noise.z() * RANGE_SIGMA;
  const CartesianState observer{at(t), CartesianVector{p.x(), p.y(), p.z()}, CartesianVector{v.x(), v.y(), v.z()},
                                std::nullopt, ReferenceFrame::TEME};
  nv::Observation o =
      nv::Observation::create(sensor(site), nv::TopocentricState(e, observer, at(t), ReferenceFrame::TEME));
  // Target and site are taken at the same instant above. A light-time correction would move the
  // target by about 25 m at 1000 km range, an offset that the simulated data don't contain.
  o.light_time_correction = false;
  return o;
}

// Entry k of both vectors belongs to the same epoch, 60·k seconds after T0. Truth is a TEME
// Cartesian state in km and km/s, so the tests can compare step k of a filter with truth[k].
struct Campaign {
  std::vector<nv::Observation> observations;
  std::vector<Eigen::Matrix<double, 6, 1>> truth;
};

// One observation a minute over an hour and a half from alternating sites; the truth is the
// point-mass flight of the true start state.
Campaign campaign(std::uint64_t seed, const std::vector<std::size_t>& outliers = {}) {
  Campaign c;
  Satellite truth = point_mass_satellite(leo(T0));
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  for (int k = 0; k < 90; ++k) {
    const double t = 60.0 * k;
    auto s = truth.state_at_epoch_mut(at(t), ReferenceFrame::TEME);
    EXPECT_TRUE(s.has_value());
    Eigen::Matrix<double, 6, 1> x;
    x << s->position.x, s->position.y, s->position.z, s->velocity->x, s->velocity->y, s->velocity->z;
    c.truth.push_back(x);
    Eigen::Vector3d noise(normal(rng), normal(rng), normal(rng));
    // The outlier offset is added after the three draws, so the list of outliers doesn't shift the
    // random sequence: two campaigns with one seed differ only at the listed steps. Fifty sigmas
    // are 1e-3 rad on the sky and 1 km in range.
    if (std::find(outliers.begin(), outliers.end(), static_cast<std::size_t>(k)) != outliers.end()) {
      noise += Eigen::Vector3d::Constant(50.0);
    }
    // Even steps are seen from the north site and odd ones from the south. No horizon is applied,
    // so each minute yields an observation.
    c.observations.push_back(observe(x.head<3>(), t, k % 2, noise));
  }
  return c;
}

// The start is about 370 m and 3.7 cm/s away from the truth, so a filter has to improve on it to
// pass the position tolerances below.
Satellite a_priori() { return point_mass_satellite(leo(T0, {0.3, -0.2, 0.1}, {3e-5, -2e-5, 1e-5})); }

// Position error of a filter state against the truth, and the position part of its TEME
// covariance.
struct PositionCheck {
  double error;
  // The squared error weighted by the inverse covariance, eᵀP⁻¹e. For a filter whose covariance is
  // honest it follows χ² with three degrees of freedom, whatever the size of the error in km.
  double nees;
};

// The filters work in equinoctial elements and the truth is Cartesian, so state and covariance are
// both converted. The covariance is mapped at the filter's own estimate, not at the truth, as a
// user without the truth would do.
PositionCheck check(const nv::FilterState& state, const Eigen::Matrix<double, 6, 1>& truth) {
  auto x = nv::equinoctial_vector_to_cartesian(state.state_vector, state.epoch);
  EXPECT_TRUE(x.has_value());
  const CartesianState reference = nv::cartesian_state_from_vector(*x, state.epoch);
  auto cov = nv::CovarianceMatrix::try_new(state.covariance, nv::CovarianceType::equinoctial())
                 ->to_type(nv::teme_covariance_type(), reference);
  EXPECT_TRUE(cov.has_value());
  const Eigen::Vector3d e = x->head<3>() - truth.head<3>();
  const Eigen::Matrix3d p = cov->matrix().topLeftCorner<3, 3>();
  // Solving with the factorised matrix gives P⁻¹e without forming the inverse.
  return {e.norm(), e.dot(p.ldlt().solve(e))};
}

constexpr double CHI2_3_999 = 16.266;  // 99.9 % point of χ² with 3 degrees of freedom

// ---- factorisation ------------------------------------------------------------------------------

TEST(CovarianceFactorisation, RepairsOnlyWhatThePlainFactorCannotTake) {
  Eigen::Matrix3d spd;
  spd << 4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 2;
  auto plain = nv::lower_cholesky_with_eigen_floor(spd);
  ASSERT_TRUE(plain.has_value());
  // Exact equality with Eigen's own factor shows that a healthy matrix passes through without any
  // floor being applied.
  EXPECT_EQ(*plain, Eigen::MatrixXd(Eigen::LLT<Eigen::MatrixXd>(spd).matrixL()));
  // A rounding-size asymmetry is factorised from the symmetrised matrix.
  Eigen::MatrixXd skewed = spd;
  skewed(0, 1) += 1e-15;
  auto from_skewed = nv::lower_cholesky_with_eigen_floor(skewed);
  ASSERT_TRUE(from_skewed.has_value());
  EXPECT_LT((*from_skewed * from_skewed->transpose() - spd).norm(), 1e-14);
  // Rank one: the zero eigenvalues rise to 1e-10 of the largest.
  Eigen::MatrixXd rank_one = Eigen::MatrixXd::Zero(3, 3);
  rank_one(1, 1) = 4.0;
  auto repaired = nv::lower_cholesky_with_eigen_floor(rank_one);
  ASSERT_TRUE(repaired.has_value());
  const Eigen::MatrixXd back = *repaired * repaired->transpose();
  // The largest eigenvalue is 4, so the floor is 4 · 1e-10 = 4e-10, while the 4 itself must come
  // back unchanged.
  EXPECT_NEAR(back(0, 0), 4e-10, 1e-22);
  EXPECT_NEAR(back(1, 1), 4.0, 1e-12);
  // The zero matrix floors at the smallest normal double.
  auto zero = nv::lower_cholesky_with_eigen_floor(Eigen::MatrixXd::Zero(2, 2));
  ASSERT_TRUE(zero.has_value());
  // With a largest eigenvalue of zero the relative floor would be zero too, so an absolute one
  // takes over. The factor holds its square root.
  EXPECT_DOUBLE_EQ((*zero)(0, 0), std::sqrt(std::numeric_limits<double>::min()));
  // A non-finite entry can't be mended by raising eigenvalues, so NaN and infinity must both come
  // back as errors rather than as a factor.
  Eigen::MatrixXd nan = spd;
  nan(2, 2) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(nv::cholesky_with_eigen_floor(nan).has_value());
  nan(2, 2) = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(nv::cholesky_with_eigen_floor(nan).has_value());
}

// ---- core bookkeeping ---------------------------------------------------------------------------

nv::KalmanFilterCore core_with_estimate(double mean_longitude_variance = 1e-8) {
  auto core = nv::KalmanFilterCore::create({}, Satellite().with_cartesian_state(leo(T0)));
  EXPECT_TRUE(core.has_value());
  Eigen::VectorXd diag(6);
  diag << 1.0, 1e-8, 1e-8, 1e-8, 1e-8, mean_longitude_variance;
  // The estimate is set by hand so that a covariance inflation can be read off directly, without
  // flying or updating anything. The gate on the next line is needed as well: without one, no
  // rejection evidence is collected.
  core->estimate = nv::FilterState{Eigen::VectorXd::Zero(6), diag.asDiagonal(), T0};
  core->innovation_gate_chi_squared = 9.0;
  return std::move(*core);
}

// `rejected` of `window` evidence entries, the rejections last.
void feed(nv::KalmanFilterCore& core, int window, int rejected) {
  // For a window of 40 with 33 rejections the first 7 steps are accepted, so the window fills on a
  // rejection.
  for (int k = 0; k < window; ++k) core.record_step(k < window - rejected, 1.0);
}

TEST(KalmanCore, EscalationFiresOnlyAboveTheTriggerFractionOfAFullWindow) {
  nv::KalmanFilterCore core = core_with_estimate();
  feed(core, 40, 32);  // 0.8 is not above 0.8
  EXPECT_EQ(core.total_rung_count, 0u);
  EXPECT_EQ(core.estimate->covariance(0, 0), 1.0);
  // Emptied so that the next 40 entries are judged on their own, not mixed with entries from the
  // feed that didn't fire.
  core.escalation_window.clear();
  // 33 of 40 is 0.825, just above the trigger of 0.8. One rung multiplies the covariance by 16,
  // and the emptied window means that the next rung needs fresh evidence.
  feed(core, 40, 33);
  EXPECT_EQ(core.total_rung_count, 1u);
  EXPECT_EQ(core.estimate->covariance(0, 0), 16.0);
  EXPECT_TRUE(core.escalation_window.empty());
  // Without a gate the evidence never accumulates.
  nv::KalmanFilterCore ungated = core_with_estimate();
  ungated.innovation_gate_chi_squared.reset();
  feed(ungated, 400, 400);
  EXPECT_EQ(ungated.total_rung_count, 0u);
  EXPECT_TRUE(ungated.escalation_window.empty());
}

TEST(KalmanCore, AnEpisodeFiresAtMostItsRungsUntilAMajorityAcceptedWindow) {
  nv::KalmanFilterCore core = core_with_estimate();
  // Six windows of pure rejection could fire six rungs, but an episode stops at four, so the
  // variance ends at 16⁴ = 65536.
  for (int k = 0; k < 6; ++k) feed(core, 40, 40);
  EXPECT_EQ(core.total_rung_count, 4u);
  EXPECT_EQ(core.estimate->covariance(0, 0), 65536.0);
  // 19 of 40 is 0.475, a window with more acceptances than rejections. It resets the episode's
  // count but not the total, so the window after it can fire a fifth rung.
  feed(core, 40, 19);  // below one half: the episode ends
  EXPECT_EQ(core.episode_rung_count, 0u);
  feed(core, 40, 40);
  EXPECT_EQ(core.total_rung_count, 5u);
}

// The bound is a mean-longitude variance of π². A rung multiplies by 16, so a start at 1.001 ·
// π²/16 would pass the bound and is refused, while 0.999 · π²/16 stays below it and fires.
TEST(KalmanCore, BoundedEscalationRefusesARungThatWouldWrapTheMeanLongitude) {
  const double pi2 = std::numbers::pi * std::numbers::pi;
  nv::KalmanFilterCore core = core_with_estimate(pi2 / 16.0 * 1.001);
  core.bounded_escalation = true;
  feed(core, 40, 40);
  EXPECT_EQ(core.total_rung_count, 0u);
  // A refused rung still uses up its evidence, so the filter doesn't retry at the very next
  // rejection.
  EXPECT_TRUE(core.escalation_window.empty());
  nv::KalmanFilterCore within = core_with_estimate(pi2 / 16.0 * 0.999);
  within.bounded_escalation = true;
  feed(within, 40, 40);
  EXPECT_EQ(within.total_rung_count, 1u);
}

TEST(KalmanCore, AdaptiveScaleWaitsForAFullWindowAndNeverDropsBelowItsFloor) {
  nv::KalmanFilterCore core = core_with_estimate();
  core.set_adaptive_process_noise(true);
  // One sample short of the window of 20, so the scale must not have moved yet.
  for (int k = 0; k < 19; ++k) core.adapt_process_noise_scale(4.0);
  EXPECT_EQ(core.process_noise_scale, 1.0);
  core.adapt_process_noise_scale(4.0);
  // The 20th sample completes the window. Its mean is 4, and with a gain of 0.1 the scale goes
  // from 1 to 4^0.1 = 1.149 instead of jumping to 4.
  EXPECT_DOUBLE_EQ(core.process_noise_scale, std::pow(4.0, 0.1));
  core.adapt_process_noise_scale(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(core.adaptive_window.size(), 20u);
  // A hundred low samples displace every 4.0 from the window of 20 and press the scale down to its
  // floor of 1. A NaN that had stuck in the scale would fail the check below.
  for (int k = 0; k < 100; ++k) core.adapt_process_noise_scale(0.01);
  EXPECT_EQ(core.process_noise_scale, 1.0);
  // An inverted pair of bounds is ordered rather than handed to the clamp.
  core.scale_min = 5.0;
  core.scale_max = 2.0;
  // `std::clamp` is undefined when its low bound exceeds the high one. Put in order, the pair is
  // [2, 5], and a sample of 0.01 presses the scale onto the lower end, 2.
  core.adapt_process_noise_scale(0.01);
  EXPECT_EQ(core.process_noise_scale, 2.0);
}

TEST(KalmanCore, RejectedStepsEnterTheConsistencyWindowButNotTheAdaptiveOne) {
  nv::KalmanFilterCore core = core_with_estimate();
  core.set_adaptive_process_noise(true);
  nv::FilterStepResult step;
  step.observation_id = "a";
  // Two unit innovations under an identity covariance give χ² = 2 over two channels, a normalised
  // value of exactly 1, so the mean below needs no tolerance.
  step.innovation = Eigen::VectorXd::Constant(2, 1.0);
  step.innovation_covariance = Eigen::MatrixXd::Identity(2, 2);
  step.innovation_chi_squared = 2.0;
  step.post_fit_state = *core.estimate;
  step.accepted = false;
  const nv::Observation o = observe(Eigen::Vector3d(7000, 0, 0), 0.0, 0, Eigen::Vector3d::Zero());
  // The return value separates the two cases: false for the rejected step, true for the accepted
  // one.
  EXPECT_FALSE(core.after_step(o, step));
  step.accepted = true;
  step.observation_id = "b";
  EXPECT_TRUE(core.after_step(o, step));
  // Of the two steps only the accepted one may steer the process noise, while the rejection
  // fraction counts both: one of two is 0.5.
  EXPECT_EQ(core.adaptive_window.size(), 1u);
  EXPECT_EQ(core.recent_rejection_fraction(), 0.5);
  EXPECT_EQ(core.recent_normalized_nis_mean(), 1.0);
  EXPECT_EQ(core.rejected_observation_ids(), std::vector<std::string>{"a"});
}

// Feeds the same three-sigma innovation at each of the given times, so differences between scores
// come from the spacing alone. The observation supplies the sensor id and the epoch; its position
// plays no part in the innovation, which is set by hand. At least one time is needed, since the
// score is read without a check.
double monitor_score_after(const std::vector<double>& seconds) {
  nv::ManeuverMonitor monitor;
  nv::FilterStepResult step;
  step.innovation = Eigen::VectorXd::Constant(1, 3.0);
  step.innovation_covariance = Eigen::MatrixXd::Identity(1, 1);
  for (double t : seconds) monitor.update(observe(Eigen::Vector3d(7000, 0, 0), t, 0, Eigen::Vector3d::Zero()), step);
  return *monitor.score("north");
}

TEST(ManeuverMonitor, CumulatesStandardisedInnovationsWithDecayAndSpacingWeights) {
  // The factor by which evidence fades over ten seconds, about 0.99723, from a decay time of one
  // hour.
  const double d = std::exp(-10.0 / 3600.0);
  EXPECT_DOUBLE_EQ(monitor_score_after({0.0}), 2.0);
  // An isolated three-sigma sample scores 2, and at ten-second spacing each one counts in full.
  // After n samples the score is 2(1 + d + … + dⁿ⁻¹), or 2(1 − dⁿ)/(1 − d): 11.917 for six and
  // 13.884 for seven.
  EXPECT_NEAR(monitor_score_after({0, 10, 20, 30, 40, 50}), 11.917, 5e-4);
  EXPECT_NEAR(monitor_score_after({0, 10, 20, 30, 40, 50, 60}), 2.0 * (1 - std::pow(d, 7)) / (1 - d), 1e-12);
  EXPECT_NEAR(monitor_score_after({0, 10, 20, 30, 40, 50, 60}), 13.884, 5e-4);
  // Three seconds apart a sample counts half; an hour's silence clears the evidence first.
  EXPECT_DOUBLE_EQ(monitor_score_after({0.0, 3.0}), 2.0 * std::exp(-3.0 / 3600.0) + 1.0);
  EXPECT_DOUBLE_EQ(monitor_score_after({0.0, 10.0, 3610.0}), 2.0);
  // A second sample at the same epoch has spacing weight zero and no time to decay, so a repeated
  // observation adds no evidence.
  EXPECT_DOUBLE_EQ(monitor_score_after({0.0, 0.0}), 2.0);
}

TEST(FilterConversions, NormalisationClampsTheEccentricityAndWrapsTheLongitude) {
  Eigen::VectorXd v(7);
  // One vector exercises several rules: a NaN first element, an eccentricity pair of length
  // √(0.72² + 0.96²) = 1.2, a negative longitude, and a seventh element beyond the orbit.
  v << std::numeric_limits<double>::quiet_NaN(), 0.72, 0.96, 0.1, 0.2, -0.1, 2.2;
  nv::normalize_equinoctial_state(v);
  EXPECT_EQ(v(0), 1.0);
  // The pair shrinks from 1.2 to just under one, and the ratio check below shows that both
  // components are scaled alike, so the direction of perigee is kept. The remaining elements must
  // pass through unchanged.
  EXPECT_NEAR(std::hypot(v(1), v(2)), 0.999999, 1e-15);
  EXPECT_NEAR(v(2) / v(1), 0.96 / 0.72, 1e-14);
  EXPECT_DOUBLE_EQ(v(5), 2 * std::numbers::pi - 0.1);
  EXPECT_EQ(v(3), 0.1);
  EXPECT_EQ(v(6), 2.2);
}

TEST(SigmaPoints, DefaultWeightsForSixSevenAndEightElements) {
  struct Case {
    int n;
    double w0_mean, w0_cov, other;
  };
  // With the spread α = 1e-3 the outer weights are 1/(2nα²), for n = 6 1/(12 · 1e-6) = 83333.3,
  // and the centre weight is near 1 − 1/α² = −999999. The centre's covariance weight is larger by
  // 1 − α² + β = 2.999999 with β = 2.
  for (const Case& c : {Case{6, -999999.00000825, -999996.00000925, 83333.333334},
                        Case{7, -999998.9999871047, -999995.9999881047, 71428.571428},
                        Case{8, -999998.9999712444, -999995.9999722444, 62499.999998}}) {
    Eigen::VectorXd x = Eigen::VectorXd::Zero(c.n);
    x(0) = 7000.0;
    auto set = nv::generate_sigma_points(x, Eigen::MatrixXd::Identity(c.n, c.n), nv::SigmaPointParameters{});
    ASSERT_TRUE(set.has_value());
    ASSERT_EQ(set->points.size(), static_cast<std::size_t>(2 * c.n + 1));
    EXPECT_NEAR(set->mean_weights[0], c.w0_mean, 1e-6);
    EXPECT_NEAR(set->covariance_weights[0], c.w0_cov, 1e-6);
    EXPECT_NEAR(set->mean_weights[1], c.other, 1e-5);
    double sum = 0.0;
    for (double w : set->mean_weights) sum += w;
    // The sum cancels terms near a million down to one. Neighbouring doubles at 1e6 are about
    // 1.2e-10 apart, so 1e-9 allows only a few rounding steps.
    EXPECT_NEAR(sum, 1.0, 1e-9);
  }
  auto six = nv::generate_sigma_points(Eigen::VectorXd::Constant(6, 1.0), Eigen::MatrixXd::Identity(6, 6), {});
  // The first outer point lies α√n = 1e-3 · √6 = 0.00244949 along the first axis, since the factor
  // of an identity covariance is the identity.
  EXPECT_NEAR(six->points[1](0) - 1.0, 0.00244949, 1e-8);
}

// ---- filters on a simulated campaign --------------------------------------------------------------

template <class Filter>
void expect_consistent_campaign(double tolerance_km) {
  const Campaign c = campaign(21);
  auto filter = Filter::create(c.observations, a_priori());
  ASSERT_TRUE(filter.has_value());
  auto result = filter->solve();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(result->steps.size(), c.observations.size());
  // Each observation has three channels, so χ²/3 averages one when the assumed noise and
  // covariance match the errors. Values above 2 would mean an overconfident filter, and values
  // below 0.5 one that claims too much uncertainty.
  double nis = 0.0;
  for (const auto& s : result->steps) nis += s.innovation_chi_squared / 3.0;
  nis /= static_cast<double>(result->steps.size());
  EXPECT_GT(nis, 0.5);
  EXPECT_LT(nis, 2.0);
  // The final state must pass two separate tests: the error has to fit the claimed covariance, and
  // it has to be small in km. Without the second, a filter with a huge covariance would pass.
  const PositionCheck end = check(result->final_state, c.truth.back());
  EXPECT_LT(end.nees, CHI2_3_999);
  EXPECT_LT(end.error, tolerance_km);
}

// The helper's argument is the allowed final position error: 200 m here and 100 m for the
// unscented filter, against a start about 370 m off.
TEST(ExtendedKalmanFilter, SimulatedCampaignIsConsistentAndConverges) {
  expect_consistent_campaign<nv::ExtendedKalmanFilter>(0.2);
}

TEST(UnscentedKalmanFilter, SimulatedCampaignIsConsistentAndConverges) {
  expect_consistent_campaign<nv::UnscentedKalmanFilter>(0.1);
}

TEST(UnscentedKalmanFilter, SmoothedStatesStayInsideTheirCovarianceAndBeatTheFilteredOnes) {
  const Campaign c = campaign(5);
  auto filter = nv::UnscentedKalmanFilter::create(c.observations, a_priori());
  // The forward pass has to run first, since the smoother works backwards over the steps it leaves
  // behind.
  ASSERT_TRUE(filter->solve().has_value());
  auto smoothed = filter->rts_smooth();
  ASSERT_TRUE(smoothed.has_value());
  ASSERT_EQ(smoothed->size(), c.truth.size());
  int inside = 0;
  double smoothed_error = 0.0, filtered_error = 0.0;
  for (std::size_t k = 0; k < smoothed->size(); ++k) {
    const PositionCheck s = check((*smoothed)[k], c.truth[k]);
    inside += s.nees < 14.16 ? 1 : 0;  // 3σ in three dimensions (97.3 %)
    smoothed_error += s.error;
    filtered_error += check(filter->core.steps[k].post_fit_state, c.truth[k]).error;
  }
  // For 90 states this is ⌈0.95 · 90⌉ = 86, slightly below the 97.3 % expected, because
  // neighbouring smoothed states share their errors and can fall outside together.
  EXPECT_GE(inside, static_cast<int>(std::ceil(0.95 * static_cast<double>(smoothed->size()))));
  // Errors are summed over the whole arc: a single epoch may get worse by chance, and at the last
  // one the two estimates coincide.
  EXPECT_LT(smoothed_error, filtered_error);
  // The last smoothed state is the last posterior.
  EXPECT_EQ(smoothed->back().state_vector, filter->core.steps.back().post_fit_state.state_vector);
}

TEST(UnscentedKalmanFilter, ChiSquaredGateRejectsEveryGrossOutlierAndFewCleanObservations) {
  // Two even and two odd steps, so both sites deliver outliers, spaced 21 minutes apart so that
  // the filter has good data between them.
  const std::vector<std::size_t> outliers{20, 41, 62, 83};
  const Campaign c = campaign(9, outliers);
  auto filter = nv::UnscentedKalmanFilter::create(c.observations, a_priori());
  // The gate is the 99.9 % point for three channels, so about one clean observation in a thousand
  // should be lost. With 86 clean ones a single rejection is tolerated.
  filter->core.innovation_gate_chi_squared = CHI2_3_999;
  auto result = filter->solve();
  ASSERT_TRUE(result.has_value());
  int clean_rejected = 0;
  for (std::size_t k = 0; k < result->steps.size(); ++k) {
    const bool outlier = std::find(outliers.begin(), outliers.end(), k) != outliers.end();
    if (outlier) {
      EXPECT_FALSE(result->steps[k].accepted) << k;
    }
    if (!outlier && !result->steps[k].accepted) ++clean_rejected;
  }
  EXPECT_LE(clean_rejected, 1);
}

TEST(UnscentedKalmanFilter, FixedLagEstimateIsCachedUntilTheFilterChanges) {
  const Campaign c = campaign(3);
  // Ten observations end at 9 · 60 = 540 s, which is the epoch the estimate must carry.
  std::vector<nv::Observation> first(c.observations.begin(), c.observations.begin() + 10);
  auto filter = nv::UnscentedKalmanFilter::create(first, a_priori());
  ASSERT_TRUE(filter->solve().has_value());
  auto one = filter->state_at_epoch();
  ASSERT_TRUE(one.has_value());
  // The cache is keyed on the number of steps, the lag in seconds and the core's revision. A
  // lookup has to match all three.
  ASSERT_TRUE(filter->cache.lookup(10, filter->core.smoothing_lag.in_seconds(), filter->core.revision).has_value());
  // At the newest epoch the smoothed state is the forward posterior itself.
  EXPECT_EQ(one->cartesian_state->epoch, at(540.0));
  EXPECT_EQ(one->cartesian_state->position.x,
            filter->estimate_from_state(*filter->core.estimate)->cartesian_state->position.x);
  auto two = filter->state_at_epoch();
  EXPECT_EQ(one->cartesian_state->position.x, two->cartesian_state->position.x);
  // Index 10 is the eleventh observation. The lookup below still asks for ten steps, but under the
  // current revision, and must no longer find the old estimate.
  ASSERT_TRUE(filter->process_observation(c.observations[10]).has_value());
  EXPECT_FALSE(filter->cache.lookup(10, filter->core.smoothing_lag.in_seconds(), filter->core.revision).has_value());
  // Another lag is another key, another entry.
  filter->core.smoothing_lag = nv::TimeSpan::from_seconds(300.0);
  auto lagged = filter->state_at_epoch();
  ASSERT_TRUE(lagged.has_value());
  ASSERT_TRUE(filter->cache.lookup(11, 300.0, filter->core.revision).has_value());
  // The lag is compared exactly, so even a nanosecond's difference misses instead of returning an
  // estimate made for another lag.
  EXPECT_FALSE(filter->cache.lookup(11, 300.0 + 1e-9, filter->core.revision).has_value());
  // A poisoned cache is neither read nor written, and clearing leaves it alone.
  filter->cache.poison();
  auto again = filter->state_at_epoch();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->cartesian_state->position.x, lagged->cartesian_state->position.x);
  EXPECT_FALSE(filter->cache.lookup(11, 300.0, filter->core.revision).has_value());
  filter->invalidate_results();
  EXPECT_TRUE(filter->cache.poisoned());
  // With the lag off, the forward-filtered estimate answers.
  filter->core.smoothing_lag = nv::TimeSpan{};
  auto forward = filter->state_at_epoch();
  auto direct = filter->estimate_from_state(*filter->core.estimate);
  EXPECT_EQ(forward->cartesian_state->position.x, direct->cartesian_state->position.x);
}

// Every setter of the core counts a revision the cached fixed-lag estimate is keyed on, so no
// change of settings leaves the old estimate readable, whichever way the setter is reached.
TEST(UnscentedKalmanFilter, EverySetterOfTheCoreDropsTheFixedLagEstimate) {
  const Campaign c = campaign(3);
  // Six observations make six steps, the first part of the key in the lookups below.
  std::vector<nv::Observation> first(c.observations.begin(), c.observations.begin() + 6);
  auto filter = nv::UnscentedKalmanFilter::create(first, a_priori());
  ASSERT_TRUE(filter->solve().has_value());
  using Setter = void (*)(nv::UnscentedKalmanFilter&);
  // Several entries set a value that is already in place, such as the current lag or the same
  // observations. They must count a revision all the same: the rule is that calling a setter drops
  // the estimate, not that a changed value does.
  const std::vector<std::pair<const char*, Setter>> setters = {
      {"process_noise", [](auto& f) { f.core.set_process_noise(nv::ProcessNoise::default_cartesian()); }},
      {"innovation gate", [](auto& f) { f.core.set_innovation_gate_chi_squared(9.0); }},
      {"measurement noise scale", [](auto& f) { f.core.set_measurement_noise_scale(1.0); }},
      {"a-priori", [](auto& f) { f.core.set_a_priori(f.core.a_priori); }},
      {"observations", [](auto& f) { f.core.set_observations(f.core.observations); }},
      {"adaptive noise", [](auto& f) { f.core.set_adaptive_process_noise(false); }},
      {"adaptive parameters", [](auto& f) { f.core.set_adaptive_process_noise_parameters(20, 1.0, 1e6, 0.1); }},
      {"escalation", [](auto& f) { f.core.set_innovation_gate_escalation(nv::InnovationGateEscalation{}); }},
      {"consistency window", [](auto& f) { f.core.set_consistency_window(100); }},
      {"drag", [](auto& f) { f.core.set_estimate_drag(false); }},
      {"srp", [](auto& f) { f.core.set_estimate_srp(false); }},
      {"smoothing lag", [](auto& f) { f.core.set_smoothing_lag(f.core.smoothing_lag); }},
      {"skip failed updates", [](auto& f) { f.core.set_skip_failed_updates(false); }},
      {"huber threshold", [](auto& f) { f.core.set_robust_huber_threshold(std::nullopt); }},
      {"sigma parameters", [](auto& f) { f.set_sigma_parameters(nv::SigmaPointParameters{}); }},
      {"inflation", [](auto& f) { ASSERT_TRUE(f.inflate_covariance(1.0).has_value()); }},
  };
  // Read once because no entry in the list changes the lag. The step count is fixed as well, so a
  // miss after a setter can only come from the revision.
  const double lag = filter->core.smoothing_lag.in_seconds();
  for (const auto& [name, set] : setters) {
    // The cache is refilled before each setter, and the hit is confirmed, because otherwise the
    // miss afterwards would prove nothing. The filter is shared by all passes, so it must still be
    // able to answer after every earlier setter.
    ASSERT_TRUE(filter->state_at_epoch().has_value()) << name;
    ASSERT_TRUE(filter->cache.lookup(6, lag, filter->core.revision).has_value()) << name;
    set(*filter);
    EXPECT_FALSE(filter->cache.lookup(6, lag, filter->core.revision).has_value()) << name;
  }
}

// The clamps of the Kalman core's setters hold for a C++ caller as they do for Python's.
TEST(KalmanCore, SettersClampAsThePropertiesDo) {
  nv::KalmanFilterCore core = core_with_estimate();
  // A window of no samples could never fill, so zero becomes one, here and for the consistency
  // window below. The other three values are in range and are stored as given.
  core.set_adaptive_process_noise_parameters(0, 0.5, 4.0, 0.25);
  EXPECT_EQ(core.adaptive_window_length, 1u);
  EXPECT_EQ(core.scale_min, 0.5);
  EXPECT_EQ(core.scale_max, 4.0);
  EXPECT_EQ(core.ewma, 0.25);
  core.set_adaptive_process_noise_parameters(7, 1.0, 2.0, 0.1);
  EXPECT_EQ(core.adaptive_window_length, 7u);
  core.set_consistency_window(0);
  EXPECT_EQ(core.consistency_window, 1u);
  // Switching adaptation on puts both noise scales back to 1, so a measurement scale of 3 set
  // beforehand doesn't survive it.
  core.set_measurement_noise_scale(3.0);
  core.set_adaptive_process_noise(true);
  EXPECT_EQ(core.measurement_noise_scale, 1.0);
  EXPECT_EQ(core.process_noise_scale, 1.0);
}

// Point-mass gravity that refuses to integrate beyond a radius: a propagation failure for the
// sigma points that climb past it.
struct Ceiling final : nv::ForceModel {
  // Geocentric radius in km, compared at each evaluation of the force rather than at the end of
  // the flight, so an orbit fails as soon as it climbs past it.
  double limit_km;
  explicit Ceiling(double limit) : limit_km(limit) {}
  std::expected<Eigen::Vector3d, nv::PropagationError> acceleration(const nv::IntegratorSettings& s,
                                                                    const ModifiedJulianDate& t,
                                                                    const Eigen::Vector3d& r, const Eigen::Vector3d& v,
                                                                    const nv::SatellitePhysicalProperties& p,
                                                                    double m) override {
    if (r.norm() > limit_km) return std::unexpected(nv::PropagationError::satellite_decayed("past the ceiling"));
    return PointMass().acceleration(s, t, r, v, p, m);
  }
  // Point-mass gravity is the same in all directions, so the Earth's orientation has no effect and
  // the identity will do.
  std::expected<Eigen::Matrix3d, nv::PropagationError> earth_fixed_rotation(const ModifiedJulianDate&) override {
    return Eigen::Matrix3d::Identity();
  }
};

TEST(UnscentedKalmanFilter, AFailedSigmaPointSendsTheWholeSetToTheTwoBodyShift) {
  auto elements = leo(T0).to_keplerian(nv::EGM96_MU);
  ASSERT_TRUE(elements.has_value());
  // 1.5 km above the apoapsis: the mean flies, the +a point (2.45 km higher for σ_a = 1000 km)
  // does not.
  const double ceiling = elements->apoapsis() + 1.5;
  Satellite sat = Satellite().with_cartesian_state(leo(T0));
  sat.integrator = nv::SatelliteIntegrator(nv::IntegratorSettings::balanced(),
                                           [ceiling] { return std::make_unique<Ceiling>(ceiling); });
  auto filter = nv::UnscentedKalmanFilter::create({}, sat);
  auto seed = filter->core.seed_state(false);
  ASSERT_TRUE(seed.has_value());
  // A variance of 1e6 km² is a sigma of 1000 km, which at 1e-3 · √6 sigmas puts the first outer
  // point 2.45 km above the mean in semi-major axis.
  seed->covariance(0, 0) = 1e6;
  // Three hours is more than one revolution, so each orbit passes its apoapsis and meets the
  // ceiling if it reaches that high. It is also long enough for the sigma points to be flown
  // individually.
  const ModifiedJulianDate target = at(3 * 3600.0);
  auto points = nv::generate_sigma_points(seed->state_vector, seed->covariance, filter->sigma_parameters);
  ASSERT_TRUE(points.has_value());
  // These two checks establish the premise: the raised point fails and the mean doesn't. Without
  // them the prediction below could succeed without needing its fallback.
  EXPECT_FALSE(filter->propagate_filter_state(points->points[1], T0, target).has_value());
  EXPECT_TRUE(filter->propagate_filter_state(seed->state_vector, T0, target).has_value());
  auto predicted = filter->predict(*seed, target);
  ASSERT_TRUE(predicted.has_value()) << predicted.error().message();
  EXPECT_TRUE(predicted->state_vector.allFinite());
  // The mean longitude is an angle, so its variance is held to at most π², however wide the
  // semi-major axis spread makes the points drift apart.
  EXPECT_LE(predicted->covariance(5, 5), std::numbers::pi * std::numbers::pi);
}

TEST(UnscentedKalmanFilter, GapsOf120SecondsOrMoreFlyEverySigmaPoint) {
  // Every propagation builds its satellite's force model once: count the builds per prediction.
  static std::atomic<int> builds{0};
  Satellite sat = Satellite().with_cartesian_state(leo(T0));
  // The counter is static, so the lambda needs no capture, and atomic, so the count stays right if
  // flights run on several threads.
  sat.integrator = nv::SatelliteIntegrator(nv::IntegratorSettings::balanced(), [] {
    ++builds;
    return std::make_unique<PointMass>();
  });
  auto filter = nv::UnscentedKalmanFilter::create({}, sat);
  auto seed = filter->core.seed_state(false);
  ASSERT_TRUE(seed.has_value());
  // A six-element state has 2 · 6 + 1 = 13 sigma points. Just below the threshold only the mean
  // flies. The backward gap shows that the length of the gap decides, not its sign.
  for (const auto& [seconds, flights] : {std::pair{119.0, 1}, std::pair{120.0, 13}, std::pair{-120.0, 13}}) {
    builds = 0;
    auto predicted = filter->predict(*seed, at(seconds));
    ASSERT_TRUE(predicted.has_value()) << predicted.error().message();
    EXPECT_EQ(builds.load(), flights) << seconds;
  }
  // Shorter than a microsecond: no flight, the covariance grows by Q(0) = 0 and the cross
  // covariance is the prior's.
  builds = 0;
  auto same = filter->predict(*seed, T0);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(builds.load(), 0);
  EXPECT_EQ(same->covariance, seed->covariance);
  EXPECT_EQ(same->cross_covariance, seed->covariance);
}

// ---- covariance propagation ------------------------------------------------------------------------

TEST(CovariancePropagation, IntegratedMethodsAgreeWithTheTwoBodyMapUnderPointMassGravity) {
  Satellite sat = point_mass_satellite(leo(T0));
  Eigen::VectorXd sigmas(6);
  sigmas << 0.3, 0.2, 0.1, 3e-4, 2e-4, 1e-4;
  Eigen::MatrixXd p = sigmas.cwiseProduct(sigmas).asDiagonal();
  // Correlates the x position with the y velocity at 0.5: 0.5 · 0.3 · 2e-4 = 3e-5. Both halves are
  // set to keep the matrix symmetric, and the methods then have to carry an off-diagonal term too.
  p(0, 4) = p(4, 0) = 0.5 * 0.3 * 2e-4;
  auto covariance = nv::CovarianceMatrix::try_new(p, nv::teme_covariance_type());
  // The circular period at 7000 km, about 97 minutes. The orbit's own period is slightly longer,
  // so the target lies just short of one revolution, time enough for along-track error to build
  // up.
  const double period = 2 * std::numbers::pi * std::sqrt(std::pow(7000.0, 3) / nv::EGM96_MU);
  const ModifiedJulianDate target = at(period);
  auto speed = nv::propagate_covariance(sat, leo(T0), *covariance, target, nv::PerformancePriority::Speed);
  auto balanced = nv::propagate_covariance(sat, leo(T0), *covariance, target, nv::PerformancePriority::Balanced);
  auto precision = nv::propagate_covariance(sat, leo(T0), *covariance, target, nv::PerformancePriority::Precision);
  auto precision_again =
      nv::propagate_covariance(sat, leo(T0), *covariance, target, nv::PerformancePriority::Precision);
  ASSERT_TRUE(speed && balanced && precision && precision_again);
  // The two-body result serves as the reference. Each difference is divided by σᵢσⱼ, so position,
  // velocity and mixed entries, with their different units, can share one tolerance.
  const Eigen::MatrixXd& s = speed->matrix();
  const Eigen::MatrixXd scale = s.diagonal().cwiseSqrt() * s.diagonal().cwiseSqrt().transpose();
  EXPECT_LT(((balanced->matrix() - s).array() / scale.array()).abs().maxCoeff(), 1e-3);
  for (int i = 0; i < 6; ++i) {
    // This method is held only to 15 % in each sigma, far looser than the 1e-3 above, and its
    // off-diagonal terms aren't compared.
    EXPECT_NEAR(std::sqrt(precision->matrix()(i, i) / s(i, i)), 1.0, 0.15) << i;
  }
  // Two runs with the same input must agree bit for bit, so any random draws have to start from
  // the same seed each time.
  EXPECT_EQ(precision->matrix(), precision_again->matrix());
}

TEST(CovariancePropagation, AnEmptySampleSetFliesNothingAndMeansAverageComponentwise) {
  Satellite sat = point_mass_satellite(leo(T0));
  // The mean and the factor are valid and only the sample count is zero, so the empty result is a
  // success, not an error.
  nv::GaussianSampler sampler{Eigen::VectorXd::Zero(6), Eigen::MatrixXd::Identity(6, 6), 0, 42};
  auto none = nv::sample_and_propagate(sat, sampler, T0, at(60.0), ReferenceFrame::TEME);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // No vectors means no dimension to report, so the mean has length zero and nothing is divided by
  // a count of zero.
  EXPECT_EQ(nv::mean_of_vectors({}).size(), 0);
  Eigen::VectorXd a(2), b(2);
  a << 1, 2;
  b << 3, 6;
  EXPECT_EQ(nv::mean_of_vectors({a, b}), Eigen::Vector2d(2, 4));
}

}  // namespace
