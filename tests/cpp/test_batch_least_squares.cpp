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

// Exercises the pieces of a batch solve one at a time on inputs small enough to check by hand. Two
// builders make a satellite at the shared EPOCH, one as an element set and one as a Cartesian
// state, and solver_for wraps it in a solver with the chosen parameters. The correction tests
// follow the order of a solve: a step is first limited in place by clamp_correction, then turned
// into a new satellite by updated_estimate. The remaining tests call free functions on matrices,
// observation lists and element sets.
const ModifiedJulianDate EPOCH(58700, 0, TimeSystem::UTC);

// The ephemeris type and the gravitational parameter both follow from the Keplerian type, so the
// elements and the constant they are read with stay consistent. The drag term is written straight
// into the element set, and 0.0 is a valid value that the perturbation test relies on.
Satellite element_set_satellite(KeplerianType type, double b_term) {
  TLE tle;
  tle.satellite_number = 99001;
  tle.ephemeris_type = type == KeplerianType::MeanBrouwerXP ? 4 : 0;
  tle.mean_elements = {EPOCH, KeplerianElements{7000.0, 0.001, 0.96, 0.3, 0.5, 0.1},
                       batch_gravitational_parameter(type), type};
  tle.force_terms.b_term = b_term;
  return Satellite::from_tle(tle);
}

Satellite cartesian_satellite() {
  auto state = keplerian_to_cartesian(KeplerianElements{7000.0, 0.001, 0.96, 0.3, 0.5, 0.1}, EPOCH,
                                      ReferenceFrame::TEME, EGM96_MU);
  return Satellite{}.with_cartesian_state(*state);
}

// The two flags decide the length of the correction vector: six orbit entries, plus one when drag
// or radiation pressure is estimated. With a single flag set, the coefficient is therefore at
// index 6 of a 7-vector.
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
  // Weights must not be negative, hence the absolute value of the random numbers.
  Eigen::VectorXd w = Eigen::VectorXd::Random(9).cwiseAbs();
  w[3] = 0.0;  // a rejected component contributes nothing
  Eigen::VectorXd r = Eigen::VectorXd::Random(9);
  const NormalEquations n = assemble_normal_equations(j, w, r);
  EXPECT_TRUE(n.normal.isApprox(j.transpose() * w.asDiagonal() * j, 1e-14));
  // Symmetry is required bit for bit, not within a tolerance as for the products around it.
  EXPECT_EQ(n.normal, n.normal.transpose());
  EXPECT_TRUE(n.gradient.isApprox(j.transpose() * w.asDiagonal() * r, 1e-14));
  // The cost is the plain weighted sum of squares, without a factor of one half or a division by
  // the number of components.
  EXPECT_NEAR(n.cost, (w.array() * r.array().square()).sum(), 1e-14);
}

TEST(BatchNormalEquations, RelativeGradientAndDampedSolve) {
  Eigen::MatrixXd n(2, 2);
  n << 4.0, 1.0, 1.0, 0.0;
  // With N_11 = 4 and cost 1 the first entry gives 2/√4 = 1. The second has N_22 = 0 and a zero
  // gradient, which must count as 0 and not as 0/0.
  EXPECT_EQ(relative_gradient(n, Eigen::Vector2d(2.0, 0.0), 1.0), 1.0);  // |g|/√(cost·N_ii); zero g counts 0
  // A gradient on a parameter with a zero diagonal gives infinity, so such a parameter cannot pass
  // for converged.
  EXPECT_EQ(relative_gradient(n, Eigen::Vector2d(0.0, 1.0), 1.0), std::numeric_limits<double>::infinity());
  EXPECT_EQ(relative_gradient(Eigen::MatrixXd(0, 0), Eigen::VectorXd(0), 1.0), 0.0);

  // A = N + λ·diag(max(N_ii, 1)).
  auto delta = solve_damped_normal_equations(n, Eigen::Vector2d(1.0, 2.0), 0.5);
  ASSERT_TRUE(delta);
  Eigen::Matrix2d a;
  // With λ = 0.5 the diagonal becomes 4 + 0.5·4 = 6 and 0 + 0.5·1 = 0.5. The floor of 1 is what
  // damps a parameter whose own diagonal is zero.
  a << 6.0, 1.0, 1.0, 0.5;
  EXPECT_TRUE(delta->isApprox(a.inverse() * Eigen::Vector2d(1.0, 2.0), 1e-14));
  // Indefinite: Cholesky fails and the pivoted LU answers.
  Eigen::MatrixXd indefinite(2, 2);
  // Both diagonals are zero, so damping adds just 1e-3 to each and the eigenvalues stay near +3
  // and −3.
  indefinite << 0.0, 3.0, 3.0, 0.0;
  auto lu = solve_damped_normal_equations(indefinite, Eigen::Vector2d(1.0, 1.0), 1e-3);
  ASSERT_TRUE(lu);
  EXPECT_NEAR(((indefinite + 1e-3 * Eigen::MatrixXd::Identity(2, 2)) * *lu - Eigen::Vector2d(1.0, 1.0)).norm(), 0.0,
              1e-12);
  // NaN defeats both factorizations, and the caller must get an error instead of a NaN step.
  Eigen::MatrixXd broken = Eigen::MatrixXd::Constant(2, 2, std::numeric_limits<double>::quiet_NaN());
  auto singular = solve_damped_normal_equations(broken, Eigen::Vector2d(1.0, 1.0), 1e-3);
  ASSERT_FALSE(singular);
  EXPECT_EQ(singular.error().message(), "unable to solve LM normal equations");
}

TEST(BatchCorrection, ClampAndUpdateOfAnElementSet) {
  BatchLeastSquares solver =
      solver_for(element_set_satellite(KeplerianType::MeanKozaiGP, 1e-4), KeplerianType::MeanKozaiGP, true, false);
  // Eight entries against the seven of six elements plus drag; both calls must refuse the vector
  // before using it.
  Eigen::VectorXd wrong = Eigen::VectorXd::Zero(8);
  EXPECT_EQ(solver.clamp_correction(wrong).error().message(), "delta vector size does not match parameterization");
  EXPECT_EQ(solver.updated_estimate(wrong).error().message(), "delta vector size does not match parameterization");

  // The drag entry is limited by the stored B* itself (no ballistic factor), then applied in
  // ballistic units.
  Eigen::VectorXd delta = Eigen::VectorXd::Zero(7);
  // The stored B* is 1e-4, so a step of −0.01 is cut to −1e-4.
  delta[6] = -0.01;
  ASSERT_TRUE(solver.clamp_correction(delta));
  EXPECT_EQ(delta[6], -1e-4);
  auto candidate = solver.updated_estimate(delta);
  ASSERT_TRUE(candidate);
  // The step is subtracted in ballistic units: 1.2741621e-3 − 1e-4 = 1.1741621e-3, which divided
  // by 12.741621 gives a B* of about 9.215e-5. The clamped step thus does not bring B* to zero.
  EXPECT_NEAR(candidate->tle->force_terms.b_term, (12.741621 * 1e-4 - 1e-4) / 12.741621, 1e-18);
  EXPECT_NEAR(candidate->physical_properties.drag_coefficient, 12.741621 * 1e-4 - 1e-4, 1e-15);

  // Element steps keep an ellipse: a ≥ 1 km and e ≤ 0.999999.
  Eigen::VectorXd elements = Eigen::VectorXd::Zero(7);
  // This vector skips clamp_correction, so the limits must come from the update itself: 7000 −
  // 10000 would be −3000 km and is raised to 1 km.
  elements[0] = -10000.0;
  elements[1] = 2.0;
  candidate = solver.updated_estimate(elements);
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
  delta[6] = -0.05;
  ASSERT_TRUE(solver.clamp_correction(delta));
  EXPECT_EQ(delta[6], -0.02);
  // Set after the clamp, so the limit checked above concerns the radiation pressure entry alone.
  // That entry now cancels the stored 0.02 exactly, and the axis should grow from 7000 to 7000.5
  // km.
  delta[0] = 0.5;
  auto candidate = solver.updated_estimate(delta);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->physical_properties.srp_coefficient, 0.0);
  auto elements = candidate->cartesian_state->to_keplerian(EGM96_MU);
  ASSERT_TRUE(elements);
  EXPECT_NEAR(elements->semi_major_axis, 7000.5, 1e-8);

  // Without a solve epoch there is nothing to update at.
  solver.solve_epoch.reset();
  EXPECT_EQ(solver.updated_estimate(delta).error().message(), "missing solve epoch");
  Eigen::Matrix<double, 6, 1> negative;
  negative << -1.0, 0.0, 0.0, 0.0, 0.0, 0.0;
  solver.solve_epoch = EPOCH;
  // A negative axis handed over directly is an error here, whereas updated_estimate raises a too
  // small result to its floor.
  EXPECT_EQ(solver.satellite_from_elements(negative).error().message(), "semi-major axis must be positive");
}

TEST(BatchPerturbation, DragStepOfAnEmptyBStar) {
  Satellite satellite = element_set_satellite(KeplerianType::MeanKozaiGP, 0.0);
  satellite.physical_properties.drag_coefficient = 0.0;
  BatchLeastSquares solver = solver_for(satellite, KeplerianType::MeanKozaiGP, true, false);
  auto perturbed = solver.perturbed_satellite(BlsParameter::Drag);
  ASSERT_TRUE(perturbed);
  // With B* at zero a relative step would vanish, so the step is an absolute 1e-3 in ballistic
  // units, or about 7.85e-5 in B*.
  EXPECT_NEAR(perturbed->tle->force_terms.b_term, 1e-3 / 12.741621, 1e-18);
  EXPECT_EQ(solver.finite_difference_step(BlsParameter::L), 1e-8);
  auto on_a = solver.perturbed_satellite(BlsParameter::A);
  ASSERT_TRUE(on_a);
  EXPECT_NEAR(on_a->tle->mean_elements.elements.semi_major_axis, 7000.001, 1e-9);
}

TEST(BatchEpochOrder, EqualEpochsKeepListOrder) {
  const auto at = [](std::int64_t ns) {
    const ModifiedJulianDate epoch(58700, ns, TimeSystem::UTC);
    return Observation::create(Sensor{}, TopocentricState({}, CartesianState{epoch}, epoch, ReferenceFrame::TEME));
  };
  EXPECT_FALSE(observation_epoch_bounds({}).has_value());
  EXPECT_TRUE(observation_epoch_order({}).empty());
  const std::vector<Observation> list{at(5), at(1), at(5), at(0), at(1)};
  // The stored nanoseconds are 5, 1, 5, 0, 1. Index 3 comes first, then 1 before 4 and 0 before 2,
  // because equal epochs keep their list order.
  EXPECT_EQ(observation_epoch_order(list), (std::vector<std::size_t>{3, 1, 4, 0, 2}));
  // TAI − UTC is 36 s here: a TAI epoch 30 s after a UTC one is before it, and one 40 s after
  // it is after it; the order converts instead of comparing the stored numbers.
  use_test_eop_tables();
  const ModifiedJulianDate utc(57750, 0, TimeSystem::UTC);
  // 30 s TAI is 6 s before midnight UTC and 40 s TAI is 4 s after it. Comparing the stored numbers
  // would put both after.
  EXPECT_TRUE(epoch_is_before(ModifiedJulianDate(57750, 30'000'000'000, TimeSystem::TAI), utc));
  EXPECT_FALSE(epoch_is_before(utc, ModifiedJulianDate(57750, 30'000'000'000, TimeSystem::TAI)));
  EXPECT_FALSE(epoch_is_before(ModifiedJulianDate(57750, 40'000'000'000, TimeSystem::TAI), utc));
}

TEST(BatchElementSet, BrouwerAxisMatchesTheMeanMotionRecovery) {
  // (Kozai mean motion, e, i) and the un-Kozai'd mean motion of python-sgp4's sgp4init [rad/min].
  struct Case {
    double kozai, e, i_deg, brouwer;
  };
  // The two mean motions differ by about 9e-6 to 7e-4 in relative terms, far above the 1e-12
  // tolerance below, so a skipped conversion would show in each case.
  const Case cases[] = {{0.06468048583148832, 0.001, 55.0, 0.0646810539694606},
                        {0.00876214686782245, 0.7069051, 64.5968, 0.008762667060363351},
                        {0.06763150851478027, 0.0002, 98.2, 0.06767695081752757}};
  for (const auto& c : cases) {
    const double n = c.kozai / 60.0;
    // Kepler's third law turns the Kozai mean motion into the axis that the builder receives. The
    // builder must replace it by the Brouwer axis, which is turned back into rad/min below.
    const double a = std::cbrt(WGS72_MU / (n * n));
    KeplerianElements k{a, c.e, c.i_deg * std::numbers::pi / 180.0, 0.3, 0.5, 0.1};
    const TLE tle = element_set_from_equinoctial(keplerian_to_equinoctial(k), EPOCH, KeplerianType::MeanBrouwerGP, {},
                                                 std::nullopt, std::nullopt);
    const double got = std::sqrt(WGS72_MU / std::pow(tle.mean_elements.elements.semi_major_axis, 3)) * 60.0;
    EXPECT_NEAR(got / c.brouwer - 1.0, 0.0, 1e-12) << c.i_deg;
    EXPECT_EQ(tle.ephemeris_type, 2);
    EXPECT_EQ(tle.satellite_number, 99999u);
  }
}

}  // namespace
}  // namespace nv
