// The native operations of batch least squares that the campaign tests in Python reach only
// through a whole solve: normal equations, damped solves, correction limits and updates, the
// perturbed copies, the epoch order and the Brouwer axis of the element-set builder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "eop_fixtures.hpp"
#include "estimation/batch/batch_least_squares.hpp"

namespace nv {
namespace {

const ModifiedJulianDate EPOCH(58700, 0, TimeSystem::UTC);

// The gravitational parameter is chosen from the element type, so that the 7000 km axis and the
// mean motion derived from it belong to the same theory. The ephemeris type must agree with the
// element type as well: 4 for MeanBrouwerXP, 0 for the other types used here.
Satellite element_set_satellite(KeplerianType type, double b_term) {
  TLE tle;
  tle.satellite_number = 99001;
  tle.ephemeris_type = type == KeplerianType::MeanBrouwerXP ? 4 : 0;
  tle.mean_elements = {EPOCH, KeplerianElements{7000.0, 0.001, 0.96, 0.3, 0.5, 0.1},
                       batch_gravitational_parameter(type), type};
  tle.force_terms.b_term = b_term;
  return Satellite::from_tle(tle);
}

// Uses the same six elements as the element set, but as an osculating state under EGM96_MU. Tests
// that convert the state back must use that same constant to recover 7000 km.
Satellite cartesian_satellite() {
  auto state = keplerian_to_cartesian(KeplerianElements{7000.0, 0.001, 0.96, 0.3, 0.5, 0.1}, EPOCH,
                                      ReferenceFrame::TEME, EGM96_MU);
  return Satellite{}.with_cartesian_state(*state);
}

// Sets by hand what a solve would otherwise need. The observation list is null, so this solver
// suits only operations that work from the estimate itself, such as clamping, updating, perturbing
// and the covariance. The two flags decide whether a seventh and an eighth parameter follow the
// six elements.
BatchLeastSquares solver_for(const Satellite& satellite, KeplerianType type, bool drag, bool srp) {
  BatchLeastSquares solver = BatchLeastSquares::create(nullptr, satellite);
  solver.output_type = type;
  solver.estimate_drag = drag;
  solver.estimate_srp = srp;
  solver.solve_epoch = EPOCH;
  return solver;
}

TEST(BatchNormalEquations, MatchTheDenseProducts) {
  Eigen::MatrixXd j = Eigen::MatrixXd::Random(9, 4);
  Eigen::VectorXd w = Eigen::VectorXd::Random(9).cwiseAbs();
  w[3] = 0.0;  // a rejected component contributes nothing
  Eigen::VectorXd r = Eigen::VectorXd::Random(9);
  const NormalEquations n = assemble_normal_equations(j, w, r);
  EXPECT_TRUE(n.normal.isApprox(j.transpose() * w.asDiagonal() * j, 1e-14));
  // Exact equality, not a tolerance: the two triangles must hold identical bits, which separately
  // rounded sums would not guarantee.
  EXPECT_EQ(n.normal, n.normal.transpose());
  EXPECT_TRUE(n.gradient.isApprox(j.transpose() * w.asDiagonal() * r, 1e-14));
  // The cost is the plain weighted sum of squares, without a factor of one half.
  EXPECT_NEAR(n.cost, (w.array() * r.array().square()).sum(), 1e-14);
}

TEST(BatchNormalEquations, RelativeGradientAndDampedSolve) {
  Eigen::MatrixXd n(2, 2);
  // The second diagonal entry is zero on purpose, as for a parameter the observations say nothing
  // about. It drives the special cases of both the gradient and the damping below.
  n << 4.0, 1.0, 1.0, 0.0;
  // The first entry gives 2/√(1·4) = 1. The second would be 0/0 and has to count as 0 instead of
  // spreading NaN.
  EXPECT_EQ(relative_gradient(n, Eigen::Vector2d(2.0, 0.0), 1.0), 1.0);  // |g|/√(cost·N_ii); zero g counts 0
  // A gradient on a parameter without curvature gives infinity, so it can't pass for convergence.
  // With no parameters at all the result is 0.
  EXPECT_EQ(relative_gradient(n, Eigen::Vector2d(0.0, 1.0), 1.0), std::numeric_limits<double>::infinity());
  EXPECT_EQ(relative_gradient(Eigen::MatrixXd(0, 0), Eigen::VectorXd(0), 1.0), 0.0);

  // A = N + λ·diag(max(N_ii, 1)).
  auto delta = solve_damped_normal_equations(n, Eigen::Vector2d(1.0, 2.0), 0.5);
  ASSERT_TRUE(delta);
  Eigen::Matrix2d a;
  // With λ = 0.5 the diagonal becomes 4 + 0.5·4 = 6 and 0 + 0.5·1 = 0.5. The floor of 1 is what
  // damps the empty second parameter.
  a << 6.0, 1.0, 1.0, 0.5;
  EXPECT_TRUE(delta->isApprox(a.inverse() * Eigen::Vector2d(1.0, 2.0), 1e-14));
  // Indefinite: Cholesky fails and the pivoted LU answers.
  Eigen::MatrixXd indefinite(2, 2);
  // The eigenvalues are 3 and -3, and damping of 1e-3 is far too small to make the matrix positive
  // definite.
  indefinite << 0.0, 3.0, 3.0, 0.0;
  auto lu = solve_damped_normal_equations(indefinite, Eigen::Vector2d(1.0, 1.0), 1e-3);
  ASSERT_TRUE(lu);
  EXPECT_NEAR(((indefinite + 1e-3 * Eigen::MatrixXd::Identity(2, 2)) * *lu - Eigen::Vector2d(1.0, 1.0)).norm(), 0.0,
              1e-12);
  // NaN defeats both factorisations, so the caller must receive an error and not a step made of
  // NaN.
  Eigen::MatrixXd broken = Eigen::MatrixXd::Constant(2, 2, std::numeric_limits<double>::quiet_NaN());
  auto singular = solve_damped_normal_equations(broken, Eigen::Vector2d(1.0, 1.0), 1e-3);
  ASSERT_FALSE(singular);
  EXPECT_EQ(singular.error().message(), "unable to solve LM normal equations");
}

TEST(BatchCorrection, ClampAndUpdateOfAnElementSet) {
  BatchLeastSquares solver =
      solver_for(element_set_satellite(KeplerianType::MeanKozaiGP, 1e-4), KeplerianType::MeanKozaiGP, true, false);
  // Six elements plus drag make seven parameters; eight entries must be refused by both calls
  // before any entry is used.
  Eigen::VectorXd wrong = Eigen::VectorXd::Zero(8);
  EXPECT_EQ(solver.clamp_correction(wrong).error().message(), "delta vector size does not match parameterization");
  EXPECT_EQ(solver.updated_estimate(EPOCH, wrong).error().message(),
            "delta vector size does not match parameterization");

  // The drag entry is limited by the ballistic term 12.741621 B* (the units it is applied in), so a
  // large negative step takes the term to zero in one iteration.
  Eigen::VectorXd delta = Eigen::VectorXd::Zero(7);
  // The step of -0.01 is larger than the whole ballistic term, 12.741621 · 1e-4 ≈ 1.274e-3, so it
  // is cut to exactly minus that term. The update then reaches zero and never a negative drag. The
  // clamp changes the vector in place, which is why `delta` is read again afterwards.
  delta[6] = -0.01;
  ASSERT_TRUE(solver.clamp_correction(delta));
  EXPECT_EQ(delta[6], -12.741621 * 1e-4);
  auto candidate = solver.updated_estimate(EPOCH, delta);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->tle->force_terms.b_term, 0.0);
  EXPECT_EQ(candidate->physical_properties.drag_coefficient, 0.0);
  // A smaller step passes unchanged.
  delta[6] = -5e-4;
  ASSERT_TRUE(solver.clamp_correction(delta));
  EXPECT_EQ(delta[6], -5e-4);
  candidate = solver.updated_estimate(EPOCH, delta);
  ASSERT_TRUE(candidate);
  // The step is subtracted in ballistic units and then converted back: (1.274e-3 - 5e-4) /
  // 12.741621 ≈ 6.076e-5.
  EXPECT_NEAR(candidate->tle->force_terms.b_term, (12.741621 * 1e-4 - 5e-4) / 12.741621, 1e-18);

  // Element steps keep an ellipse: a ≥ 1 km and e ≤ 0.999999.
  Eigen::VectorXd elements = Eigen::VectorXd::Zero(7);
  // The axis would become 7000 - 10000 = -3000 km, and the second entry, an eccentricity
  // component, would push the eccentricity past 1. The vector isn't clamped first, so these limits
  // are shown to belong to the update itself.
  elements[0] = -10000.0;
  elements[1] = 2.0;
  candidate = solver.updated_estimate(EPOCH, elements);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->tle->mean_elements.elements.semi_major_axis, 1.0);
  EXPECT_NEAR(candidate->tle->mean_elements.elements.eccentricity, 0.999999, 1e-15);
  EXPECT_EQ(candidate->tle->mean_elements.epoch, EPOCH);
}

TEST(BatchCorrection, ClampAndUpdateOfACartesianEstimate) {
  Satellite satellite = cartesian_satellite();
  satellite.physical_properties.srp_coefficient = 0.02;
  BatchLeastSquares solver = solver_for(satellite, KeplerianType::Osculating, false, true);
  Eigen::VectorXd delta = Eigen::VectorXd::Zero(7);
  // With drag not estimated, radiation pressure moves up to the seventh slot. The step is limited
  // to -0.02, the whole current coefficient, so the update ends at zero.
  delta[6] = -0.05;
  ASSERT_TRUE(solver.clamp_correction(delta));
  EXPECT_EQ(delta[6], -0.02);
  delta[0] = 0.5;
  auto candidate = solver.updated_estimate(EPOCH, delta);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->physical_properties.srp_coefficient, 0.0);
  auto elements = candidate->cartesian_state->to_keplerian(EGM96_MU);
  ASSERT_TRUE(elements);
  // The first correction entry is the semi-major axis in km even for a Cartesian estimate: the
  // state is turned into elements, moved by 0.5 and turned back.
  EXPECT_NEAR(elements->semi_major_axis, 7000.5, 1e-8);

  Eigen::Matrix<double, 6, 1> negative;
  // Building a satellite directly from elements reports a negative axis as an error, whereas the
  // update above limits the axis before it gets that far.
  negative << -1.0, 0.0, 0.0, 0.0, 0.0, 0.0;
  EXPECT_EQ(solver.satellite_from_elements(EPOCH, negative).error().message(), "semi-major axis must be positive");
}

// A step proportional to the current value would vanish when B* is zero and leave a zero divisor
// in the finite difference. A fixed step of 1e-3 in ballistic units is used instead, about 7.85e-5
// in B*.
TEST(BatchPerturbation, DragStepOfAnEmptyBStar) {
  Satellite satellite = element_set_satellite(KeplerianType::MeanKozaiGP, 0.0);
  satellite.physical_properties.drag_coefficient = 0.0;
  BatchLeastSquares solver = solver_for(satellite, KeplerianType::MeanKozaiGP, true, false);
  auto perturbed = solver.perturbed_satellite(EPOCH, BlsParameter::Drag);
  ASSERT_TRUE(perturbed);
  EXPECT_NEAR(perturbed->tle->force_terms.b_term, 1e-3 / 12.741621, 1e-18);
  EXPECT_EQ(solver.finite_difference_step(BlsParameter::L), 1e-8);
  auto on_a = solver.perturbed_satellite(EPOCH, BlsParameter::A);
  ASSERT_TRUE(on_a);
  // The step on the axis is 1e-3 km.
  EXPECT_NEAR(on_a->tle->mean_elements.elements.semi_major_axis, 7000.001, 1e-9);
}

TEST(BatchCovariance, OrbitalBlockScaledByTheFitAndTurnedToRic) {
  BatchLeastSquares solver = solver_for(cartesian_satellite(), KeplerianType::Osculating, true, true);
  EXPECT_EQ(solver.covariance().error().message(),
            "covariance unavailable: solve() has not been called or did not converge");
  // An 8x8 normal matrix: the drag and radiation-pressure axes are left out, the orbit's block is
  // inverted on its own.
  Eigen::MatrixXd a = Eigen::MatrixXd::Random(8, 8);
  // A product with its own transpose has no negative eigenvalues, and adding 8 on the diagonal
  // keeps them all at 8 or more, so the inverse exists for any random draw.
  Eigen::MatrixXd n = a * a.transpose() + 8.0 * Eigen::MatrixXd::Identity(8, 8);
  solver.normal_matrix = n;
  // A normal matrix without the epoch it was formed at is no solution either.
  BatchLeastSquares without_epoch = solver;
  without_epoch.solve_epoch.reset();
  EXPECT_EQ(without_epoch.covariance().error().message(),
            "covariance unavailable: solve() has not been called or did not converge");
  auto state = solver.estimate_state_at(EPOCH);
  ASSERT_TRUE(state);
  // As used below, the first matrix of the pair carries a covariance in equinoctial elements to
  // one in position and velocity.
  auto jacobian = cartesian_to_equinoctial_with_jacobian(*state, EGM96_MU);
  ASSERT_TRUE(jacobian);
  const Eigen::Vector3d r = state->position.to_eigen();
  const Eigen::Vector3d v = state->velocity->to_eigen();
  Eigen::Matrix3d ric;
  // The rows are the radial, in-track and cross-track unit vectors. Cross-track comes from r × v,
  // and in-track is built from the other two, so it is perpendicular to the radius even on an
  // eccentric orbit and need not follow the velocity exactly.
  ric.row(0) = r.normalized();
  ric.row(2) = r.cross(v).normalized();
  ric.row(1) = ric.row(2).cross(ric.row(0));
  // Position and velocity are turned by the same matrix with no coupling between them, so the
  // velocity part is only re-expressed along these axes and gains no term for the rotation of the
  // frame.
  Eigen::Matrix<double, 6, 6> rotation = Eigen::Matrix<double, 6, 6>::Zero();
  rotation.topLeftCorner(3, 3) = ric;
  rotation.bottomRightCorner(3, 3) = ric;
  const Eigen::MatrixXd unscaled =
      rotation * jacobian->first * n.topLeftCorner(6, 6).inverse() * jacobian->first.transpose() * rotation.transpose();
  // A fit better than its sigmas never shrinks the covariance; a worse one inflates it by wrms².
  for (const auto& [wrms, factor] : {std::pair{0.5, 1.0}, std::pair{3.0, 9.0}}) {
    // The factor is max(1, wrms²): 0.5 would give 0.25 and is held at 1, while 3.0 gives 9.
    solver.weighted_rms = wrms;
    auto covariance = solver.covariance();
    ASSERT_TRUE(covariance);
    EXPECT_EQ(covariance->covariance_type(), CovarianceType::relative());
    EXPECT_TRUE(covariance->matrix().isApprox(factor * unscaled, 1e-9)) << wrms;
  }
  Eigen::MatrixXd indefinite = n;
  // A positive definite matrix can't have a negative diagonal entry. Index 2 lies inside the 6x6
  // orbit block, the part that gets inverted.
  indefinite(2, 2) = -1.0;
  solver.normal_matrix = indefinite;
  EXPECT_EQ(solver.covariance().error().message(), "normal matrix is not positive definite; cannot compute covariance");
}

// Range-only observations of an element-set satellite whose residuals are the given offsets [km].
std::vector<Observation> range_observations(Satellite satellite, const std::vector<double>& offsets) {
  std::vector<Observation> out;
  Sensor sensor;
  // A sigma of 0.01 km gives each range the weight 1/0.01² = 1e4, the value the rejection test
  // expects.
  sensor.range_noise = 0.01;
  for (std::size_t j = 0; j < offsets.size(); ++j) {
    // Observations are one minute apart, so the trend and coverage checks can rely on even
    // spacing.
    const ModifiedJulianDate epoch = EPOCH.add_span(TimeSpan::from_seconds(60.0 * static_cast<double>(j)));
    auto state = satellite.state_at_epoch_mut(epoch, ReferenceFrame::TEME);
    const CartesianState observer{epoch, CartesianVector{6378.0, 100.0 * static_cast<double>(j), 0.0},
                                  CartesianVector{0.0, 0.46, 0.0}};
    TopocentricElements elements;
    // The offset is added to the exact geometric range. With light-time correction switched off,
    // observed minus predicted is then the offset alone, up to rounding.
    elements.range = (state->position.to_eigen() - observer.position.to_eigen()).norm() + offsets[j];
    out.push_back(Observation::create(sensor, TopocentricState(elements, observer, epoch, ReferenceFrame::TEME))
                      .with_light_time_correction(false));
  }
  return out;
}

TEST(BatchRejection, HysteresisKeepsAFlagAtFiveSigmasButDoesNotRaiseOne) {
  // Median 0 and MAD 1e-3 km over the batch: the last observation scores 5 robust sigmas.
  const double sigma = 1.482602218505602e-3;
  // The fifth and sixth sorted values are both 0, so the median is 0. The sorted magnitudes have
  // 1e-3 in those two places, which gives the MAD. The last value barely affects either, so it can
  // be raised to 10.5 sigmas below without changing the scale.
  const std::vector<double> offsets{-2e-3, -1e-3, -1e-3, 0.0, 0.0, 0.0, 1e-3, 1e-3, 2e-3, 5.0 * sigma};
  const Satellite satellite = element_set_satellite(KeplerianType::MeanKozaiGP, 0.0);
  auto list = std::make_shared<const std::vector<Observation>>(range_observations(satellite, offsets));
  for (const bool flagged : {true, false}) {
    BatchLeastSquares solver = BatchLeastSquares::create(list, satellite);
    // The measurements must exist before the robust weights are updated, since the update works on
    // their residuals and weights.
    ASSERT_TRUE(solver.ensure_measurements());
    solver.rejection_flags.assign(offsets.size(), false);
    // Only the previous flag differs between the two runs. At 5 sigmas the residual is in the band
    // where the earlier decision stands: a flagged observation stays out and an unflagged one
    // stays in.
    solver.rejection_flags.back() = flagged;
    ASSERT_TRUE(solver.update_robust_weights());
    std::vector<bool> expected(offsets.size(), false);
    expected.back() = flagged;
    EXPECT_EQ(solver.rejection_flags, expected);
    EXPECT_EQ(solver.measurements->weights[9], flagged ? 0.0 : 1e4);
    // Rejection zeroes only the working weights. The original ones stay at 1e4, so the sensor's
    // weighting isn't lost.
    EXPECT_EQ(solver.measurements->original_weights, Eigen::VectorXd::Constant(10, 1e4));
  }
  // Beyond 10 robust sigmas a fresh flag is raised.
  auto outlier = offsets;
  outlier.back() = 10.5 * sigma;
  BatchLeastSquares solver = BatchLeastSquares::create(
      std::make_shared<const std::vector<Observation>>(range_observations(satellite, outlier)), satellite);
  ASSERT_TRUE(solver.ensure_measurements());
  ASSERT_TRUE(solver.update_robust_weights());
  // No flags were set beforehand here, so the rejection comes from the residual alone.
  EXPECT_EQ(solver.rejected_observation_ids(), std::vector<std::string>{(*solver.observations)[9].id});
}

TEST(BatchReport, KeptResidualsDecideRmsAndTrendWhileEveryObservationCountsForCoverage) {
  const Satellite satellite = element_set_satellite(KeplerianType::MeanKozaiGP, 0.0);
  std::vector<double> growing;
  for (int j = 0; j < 8; ++j) growing.push_back(1e-3 * j);
  auto list = std::make_shared<const std::vector<Observation>>(range_observations(satellite, growing));
  BatchLeastSquares solver = BatchLeastSquares::create(list, satellite);
  EXPECT_EQ(solver.report().error().message(),
            "covariance unavailable: solve() has not been called or did not converge");
  // Stands in for a finished solve: the report needs a normal matrix and its epoch for the
  // covariance, and fails without them as shown just above.
  solver.normal_matrix = Eigen::MatrixXd::Identity(6, 6) * 1e6;
  solver.solve_epoch = list->back().epoch();
  solver.weighted_rms = 2.0;

  // Range residuals growing linearly with time: a perfect trend, so Low whatever the RMS.
  auto report = solver.report();
  ASSERT_TRUE(report);
  EXPECT_NEAR(report->residual_trend_r_squared, 1.0, 1e-9);
  // The squares of 0 to 7 sum to 140, so the RMS is √(140e-6 / 8) ≈ 4.18e-3 km, without weights.
  EXPECT_NEAR(*report->rms, std::sqrt(140e-6 / 8.0), 1e-9);
  EXPECT_EQ(report->weighted_rms, 2.0);
  EXPECT_EQ(report->number_of_sensors, 1u);
  EXPECT_EQ(report->number_of_phenomenologies, 1u);
  EXPECT_EQ(report->quality(), OrbitDeterminationQuality::Low);
  // Seven minutes of a 97-minute orbit: 7/97 of a period, and 2 or 3 of the 15° bins.
  EXPECT_NEAR(report->periods, 7.0 * 60.0 / satellite.tle->period(), 1e-3);
  EXPECT_GE(report->coverage, 2.0 / 24.0);
  EXPECT_LE(report->coverage, 3.0 / 24.0);

  // Every residual rejected: no RMS and no trend, the rest still over all observations.
  solver.rejection_flags.assign(8, true);
  auto rejected = solver.report();
  ASSERT_TRUE(rejected);
  EXPECT_FALSE(rejected->rms.has_value());
  EXPECT_EQ(rejected->residual_trend_r_squared, 0.0);
  EXPECT_EQ(rejected->coverage, report->coverage);
  EXPECT_EQ(rejected->geometry, report->geometry);

  // One observation: no geometry and no span.
  BatchLeastSquares single = BatchLeastSquares::create(
      std::make_shared<const std::vector<Observation>>(std::vector<Observation>{list->front()}), satellite);
  single.normal_matrix = *solver.normal_matrix;
  single.solve_epoch = list->front().epoch();
  auto one = single.report();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->geometry, 0.0);
  EXPECT_EQ(one->periods, 0.0);
  // A single observation still fills one of the 24 bins, so coverage is 1/24 although the time
  // span is zero.
  EXPECT_EQ(one->coverage, 1.0 / 24.0);
}

TEST(BatchAssembly, PredictedRightAscensionIsMovedNextToTheObservedOne) {
  const Satellite satellite = element_set_satellite(KeplerianType::MeanKozaiGP, 0.0);
  Satellite probe = satellite;
  auto state = probe.state_at_epoch_mut(EPOCH, ReferenceFrame::TEME);
  ASSERT_TRUE(state);
  // An observer 1000 km from the target along RA 359.9°, Dec 0; the observation says RA 0.1°.
  const double degree = std::numbers::pi / 180.0;
  // The observer is placed 1000 km back along this direction, so the line of sight to the target
  // has exactly the chosen right ascension and declination.
  const Eigen::Vector3d direction(std::cos(359.9 * degree), std::sin(359.9 * degree), 0.0);
  const CartesianState observer{EPOCH, CartesianVector::from_eigen(state->position.to_eigen() - 1000.0 * direction),
                                CartesianVector{0.0, 0.0, 0.0}};
  TopocentricElements elements;
  elements.right_ascension = 0.1 * degree;
  elements.declination = 0.0;
  auto list = std::make_shared<const std::vector<Observation>>(std::vector<Observation>{
      Observation::create(Sensor{}, TopocentricState(elements, observer, EPOCH, ReferenceFrame::TEME))
          .with_light_time_correction(false)});
  BatchLeastSquares solver = BatchLeastSquares::create(list, satellite);
  ASSERT_TRUE(solver.predict_measurements(satellite));
  // 359.9° is shifted by a full turn to -0.1°, the value nearest to the observed 0.1°. The
  // residual is then 0.2°; without the shift it would be -359.8° and would swamp the fit.
  EXPECT_NEAR(solver.measurements->predicted[0], -0.1 * degree, 1e-12);
  EXPECT_NEAR(solver.measurements->residuals()[0], 0.2 * degree, 1e-12);
  // A zero weight drops the component from the cost, not from the residuals.
  auto cost = solver.trial_cost(satellite);
  ASSERT_TRUE(cost);
  solver.measurements->weights[0] = 0.0;
  auto without = solver.trial_cost(satellite);
  ASSERT_TRUE(without);
  // The cost falls by the square of 0.2° in radians, about 1.22e-5, so the right ascension entered
  // with weight 1 for the default sensor.
  EXPECT_NEAR(*cost - *without, (0.2 * degree) * (0.2 * degree), 1e-15);
}

TEST(BatchEpochOrder, EqualEpochsKeepListOrder) {
  const auto at = [](std::int64_t ns) {
    const ModifiedJulianDate epoch(58700, ns, TimeSystem::UTC);
    return Observation::create(Sensor{}, TopocentricState({}, CartesianState{epoch}, epoch, ReferenceFrame::TEME));
  };
  EXPECT_FALSE(observation_epoch_bounds({}).has_value());
  EXPECT_TRUE(observation_epoch_order({}).empty());
  const std::vector<Observation> list{at(5), at(1), at(5), at(0), at(1)};
  // Epoch 0 comes first, then the two entries at 1 ns as 1 and 4, then the two at 5 ns as 0 and 2.
  // The sort must be stable, or the order of equal epochs would be arbitrary.
  EXPECT_EQ(observation_epoch_order(list), (std::vector<std::size_t>{3, 1, 4, 0, 2}));
  // TAI − UTC is 36 s here: a TAI epoch 30 s after a UTC one is before it, and one 40 s after
  // it is after it; the order converts instead of comparing the stored numbers.
  use_test_eop_tables();
  const ModifiedJulianDate utc(57750, 0, TimeSystem::UTC);
  // 30 s in TAI is 6 s before the UTC epoch, and 40 s is 4 s after it. Comparing stored numbers
  // would call both later.
  EXPECT_TRUE(epoch_is_before(ModifiedJulianDate(57750, 30'000'000'000, TimeSystem::TAI), utc));
  EXPECT_FALSE(epoch_is_before(utc, ModifiedJulianDate(57750, 30'000'000'000, TimeSystem::TAI)));
  EXPECT_FALSE(epoch_is_before(ModifiedJulianDate(57750, 40'000'000'000, TimeSystem::TAI), utc));
}

TEST(BatchElementSet, BrouwerAxisMatchesTheMeanMotionRecovery) {
  // (Kozai mean motion, e, i) and the un-Kozai'd mean motion of python-sgp4's sgp4init [rad/min].
  struct Case {
    double kozai, e, i_deg, brouwer;
  };
  // The gap between the two mean motions varies with 3cos²i - 1, which is nearly zero at 55°:
  // about 9e-6 in relative terms there, against 7e-4 at 98.2°. The middle row adds a high
  // eccentricity.
  const Case cases[] = {{0.06468048583148832, 0.001, 55.0, 0.0646810539694606},
                        {0.00876214686782245, 0.7069051, 64.5968, 0.008762667060363351},
                        {0.06763150851478027, 0.0002, 98.2, 0.06767695081752757}};
  for (const auto& c : cases) {
    const double n = c.kozai / 60.0;
    // Kepler's third law turns the Kozai mean motion, converted to rad/s, into the axis that the
    // builder receives.
    const double a = std::cbrt(WGS72_MU / (n * n));
    KeplerianElements k{a, c.e, c.i_deg * std::numbers::pi / 180.0, 0.3, 0.5, 0.1};
    const TLE tle = element_set_from_equinoctial(keplerian_to_equinoctial(k), EPOCH, KeplerianType::MeanBrouwerGP, {},
                                                 std::nullopt, std::nullopt);
    // The same law in reverse, and back to rad/min, so the stored axis can be compared with the
    // reference mean motion.
    const double got = std::sqrt(WGS72_MU / std::pow(tle.mean_elements.elements.semi_major_axis, 3)) * 60.0;
    EXPECT_NEAR(got / c.brouwer - 1.0, 0.0, 1e-12) << c.i_deg;
    // MeanBrouwerGP elements are written with ephemeris type 2, and 99999 is the satellite number
    // when none is passed.
    EXPECT_EQ(tle.ephemeris_type, 2);
    EXPECT_EQ(tle.satellite_number, 99999u);
  }
}

}  // namespace
}  // namespace nv
