// The covariance record: construction invariants, error texts, certification at its
// thresholds, the transformation of appended parameters, and the equinoctial Jacobian's guards,
// conventions and element step. Numerical agreement with independent references is tested from
// Python.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include <Eigen/Dense>

#include "covariance/covariance_matrix.hpp"
#include "covariance/equinoctial_jacobian.hpp"

using namespace nv;

namespace {

// Returns "<success>" when the call did not fail, so a comparison with an expected message fails
// readably instead of reading an error that is not there.
template <class T, class E>
std::string failure(const std::expected<T, E>& result) {
  return result ? std::string("<success>") : result.error().to_string();
}

// The state is in TEME at a fixed TT epoch. Passing std::nullopt leaves the velocity out for the
// missing-velocity tests, and a test that needs another frame overwrites reference_frame
// afterwards.
CartesianState state(CartesianVector r, std::optional<CartesianVector> v) {
  CartesianState s;
  s.epoch = ModifiedJulianDate(60000, 0, TimeSystem::TT);
  s.position = r;
  s.velocity = v;
  s.reference_frame = ReferenceFrame::TEME;
  return s;
}

// A state on a Keplerian orbit of the given elements (EGM-96 μ).
CartesianState orbit(double a, double e, double i, double node, double argp, double m) {
  // The result is dereferenced without a check, so the elements passed in must be ones that
  // convert.
  auto pv = KeplerianElements{a, e, i, node, argp, m}.to_position_velocity(EGM96_MU);
  return state(pv->position, pv->velocity);
}

// An orthogonal 6x6 basis and a matrix with the given eigenvalues in it.
Eigen::MatrixXd with_eigenvalues(const Eigen::VectorXd& lambda) {
  Eigen::MatrixXd seed(6, 6);
  // The sines give fixed values, so every run uses the same basis. The seed has rank 2 apart from
  // rounding, since sin(x + y) splits into two products, but Householder QR gives an orthogonal Q
  // for any finite seed.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) seed(i, j) = std::sin(1.0 + 3.0 * i + 7.0 * j);
  const Eigen::MatrixXd q = Eigen::HouseholderQR<Eigen::MatrixXd>(seed).householderQ();
  // Q Λ Qᵀ has the entries of lambda as its eigenvalues, up to rounding.
  return q * lambda.asDiagonal() * q.transpose();
}

// The solver reads only the lower triangle, so m has to be symmetric for the answer to mean
// anything.
double smallest_eigenvalue(const Eigen::MatrixXd& m) {
  return Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(m).eigenvalues().minCoeff();
}

}  // namespace

TEST(CovarianceMatrix, ConstructionKeepsOnlyItsTwoInvariants) {
  EXPECT_EQ(failure(CovarianceMatrix::try_new(Eigen::MatrixXd::Zero(2, 3), CovarianceType::relative())),
            "covariance matrix must be square, got 2x3");
  // Not symmetric, not definite, not finite: all accepted.
  Eigen::MatrixXd odd(2, 2);
  odd << 1.0, 5.0, -2.0, std::nan("");
  auto c = CovarianceMatrix::try_new(odd, CovarianceType::equinoctial());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->matrix()(0, 1), 5.0);
  // An empty list gives a 0x0 matrix, which counts as square. The size is refused only later, by
  // the accessor that needs six rows.
  auto empty = CovarianceMatrix::from_sigmas({}, CovarianceType::relative());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dimension(), 0);
  EXPECT_EQ(failure(empty->position_sigma()), "position_sigma requires at least 6x6 covariance, got 0x0");
  // Sigmas are squared onto the diagonal, so the sign of -0.5 is lost. The position sigma is
  // sqrt(1 + 4 + 4) = 3 and the velocity sigma is sqrt(0.25 + 0 + 9) = sqrt(9.25).
  auto diagonal = CovarianceMatrix::from_sigmas({1.0, 2.0, 2.0, -0.5, 0.0, 3.0}, CovarianceType::relative());
  EXPECT_EQ(*diagonal->position_sigma(), 3.0);
  EXPECT_EQ(*diagonal->velocity_sigma(), std::sqrt(9.25));
  EXPECT_EQ(diagonal->sigmas()[3], 0.5);  // variance 0.25
}

TEST(CovarianceMatrix, ErrorTexts) {
  using E = CovarianceError;
  const auto equinoctial = CovarianceType::equinoctial();
  // The errors are built directly, so each text is pinned without provoking the failure behind it.
  // TooSmall words itself by operation: to_type says "at least a 6x6", the sigma accessors "at
  // least 6x6". In the Indefinite row the largest eigenvalue is 1.0, which makes the smallest
  // eigenvalue and its ratio the same number, printed with six and with three decimals.
  const std::pair<E, const char*> cases[] = {
      {E::NonInertialType{ReferenceFrame::ITRF},
       "CovarianceType::Inertial requires an inertial ReferenceFrame (TEME, J2000, or GCRS); got ITRF"},
      {E::TooSmall{"velocity_sigma", 3}, "velocity_sigma requires at least 6x6 covariance, got 3x3"},
      {E::TooSmall{"to_type", 1}, "to_type requires at least a 6x6 covariance, got 1x1"},
      {E::NotCartesian{"position_sigma", equinoctial},
       "position_sigma requires a Cartesian covariance layout (Inertial or Relative); got Equinoctial. Convert "
       "with to_type first"},
      {E::ReferenceNotInertial{ReferenceFrame::ITRF},
       "reference_state must be in an inertial frame (TEME, J2000, GCRS); got ITRF"},
      {E::SingularJacobian{},
       "equinoctial jacobian is singular at the reference state; covariance cannot be expressed in equinoctial "
       "space here"},
      {E::UnsupportedRotation{ReferenceFrame::TEME, ReferenceFrame::ITRF},
       "no inertial-inertial rotation supported from TEME to ITRF"},
      {E::NonFinite{}, "covariance contains a non-finite entry; cannot certify positive-semidefiniteness"},
      {E::NoPositiveEigenvalue{-0.0025},
       "covariance has no positive eigenvalue (largest is -2.500000e-3); it is "
       "not a covariance"},
      {E::Indefinite{-2.5e-9, -2.5e-9, 1.0, 1e-10},
       "covariance is indefinite beyond roundoff: smallest eigenvalue -2.500000e-9 is -2.500e-9 of the largest "
       "(1.000000e0), past the 1e-10 tolerance"},
      {E::Jacobian{EquinoctialError::MissingVelocity{}}, "state is missing velocity"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(CovarianceMatrix, CertificationAtItsThresholds) {
  Eigen::VectorXd lambda(6);
  // With a largest eigenvalue of 1.0, each entry is also its ratio to the largest, so lambda[5]
  // can be compared directly with the tolerance in the cases below.
  lambda << 1.0, 0.5, 0.25, 0.1, 0.01, 1e-3;
  const Eigen::MatrixXd definite = with_eigenvalues(lambda);
  EXPECT_EQ(*certify_positive_semidefinite(definite, 1e-10), definite);  // untouched, bit for bit

  // A repaired eigenvalue is raised to 64 machine epsilons times the largest eigenvalue, about
  // 1.4e-14 here, and not just to zero.
  const double floor = 64.0 * std::pow(2.0, -52) * 1.0;
  for (double ratio : {-1e-12, -5e-3}) {
    lambda[5] = ratio;
    // -1e-12 lies within the 1e-10 tolerance. -5e-3 does not, so that round passes 1e-2 to have it
    // repaired as well.
    auto repaired = certify_positive_semidefinite(with_eigenvalues(lambda), ratio < -1e-10 ? 1e-2 : 1e-10);
    ASSERT_TRUE(repaired) << ratio;
    // The 1e-15 margin is far below the 1.4e-14 floor, so a repair that stopped at zero would fail
    // here.
    EXPECT_NEAR(smallest_eigenvalue(*repaired), floor, 1e-15) << ratio;
    EXPECT_EQ(*repaired, repaired->transpose()) << ratio;
  }
  // Ten times past the tolerance, so the matrix is refused and not repaired.
  lambda[5] = -1e-9;
  EXPECT_TRUE(failure(certify_positive_semidefinite(with_eigenvalues(lambda), 1e-10))
                  .starts_with("covariance is indefinite beyond roundoff: smallest eigenvalue -1.000000e-9 is "
                               "-1.000e-9 of the largest (1.000000e0), past the 1e-10 tolerance"));
  lambda[5] = -2e-2;
  EXPECT_NE(failure(certify_positive_semidefinite(with_eigenvalues(lambda), 1e-2)).find("past the 1e-2 tolerance"),
            std::string::npos);

  // Negation turns the smallest eigenvalue, 1e-3, into the largest, -1e-3, which is the one the
  // message reports.
  EXPECT_EQ(failure(certify_positive_semidefinite(-definite, 1e-10)),
            "covariance has no positive eigenvalue (largest is -1.000000e-3); it is not a covariance");
  Eigen::MatrixXd infinite = definite;
  // Only the upper-triangle entry is infinite; a finiteness check of the lower triangle alone
  // would miss it.
  infinite(2, 4) = INFINITY;
  EXPECT_EQ(failure(certify_positive_semidefinite(infinite, 1e-10)),
            "covariance contains a non-finite entry; cannot certify positive-semidefiniteness");
}

TEST(CovarianceMatrix, TransformKeepsAppendedParametersAndSymmetrises) {
  Eigen::MatrixXd p = with_eigenvalues(Eigen::VectorXd::LinSpaced(6, 1.0, 6.0));
  Eigen::MatrixXd big = Eigen::MatrixXd::Identity(8, 8) * 7.0;
  big.topLeftCorner(6, 6) = p;
  // These entries couple an appended parameter with the state and the two appended parameters with
  // each other. Without them, the cross-block check below would compare zeros with zeros.
  big(6, 0) = big(0, 6) = 0.3;
  big(7, 6) = big(6, 7) = 0.2;
  // The same 3x3 rotation acts on position and velocity, and the off-diagonal blocks stay zero.
  CovarianceRotation t = CovarianceRotation::Zero();
  t.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  t.bottomRightCorner<3, 3>() = t.topLeftCorner<3, 3>();
  // The 6x6 transformation acts on the 8x8 matrix as if it were extended by an identity: the state
  // block becomes T P Tᵀ, the cross block T C, and the appended 2x2 corner keeps its values.
  const Eigen::MatrixXd out = transform_covariance(big, t);
  EXPECT_EQ(out.bottomRightCorner(2, 2), big.bottomRightCorner(2, 2));
  EXPECT_TRUE(out.topLeftCorner(6, 6).isApprox(t * p * t.transpose(), 1e-14));
  EXPECT_TRUE(out.block(0, 6, 6, 2).isApprox(t * big.block(0, 6, 6, 2), 1e-14));
  // Exact equality is intended: T P Tᵀ computed in floating point is symmetric only up to
  // rounding, so the function has to symmetrise its result.
  EXPECT_EQ(out, out.transpose());
}

TEST(CovarianceMatrix, InertialRotationPairs) {
  const ModifiedJulianDate t1(55000, 0, TimeSystem::TT), t2(61000, 12345, TimeSystem::TT);
  // The GCRS to J2000 rotation is the same at both epochs, whereas the one from J2000 to TEME
  // depends on the date.
  EXPECT_EQ(*inertial_rotation_6x6(ReferenceFrame::GCRS, ReferenceFrame::J2000, t1),
            *inertial_rotation_6x6(ReferenceFrame::GCRS, ReferenceFrame::J2000, t2));
  EXPECT_NE(*inertial_rotation_6x6(ReferenceFrame::J2000, ReferenceFrame::TEME, t1),
            *inertial_rotation_6x6(ReferenceFrame::J2000, ReferenceFrame::TEME, t2));
  const auto gt = *inertial_rotation_6x6(ReferenceFrame::GCRS, ReferenceFrame::TEME, t1);
  const auto jt = *inertial_rotation_6x6(ReferenceFrame::J2000, ReferenceFrame::TEME, t1);
  const auto gj = *inertial_rotation_6x6(ReferenceFrame::GCRS, ReferenceFrame::J2000, t1);
  // The direct rotation must agree with the route through J2000. The rightmost factor acts first,
  // so gj comes before jt.
  EXPECT_TRUE(gt.isApprox(jt * gj, 1e-15));
  EXPECT_TRUE((gt * *inertial_rotation_6x6(ReferenceFrame::TEME, ReferenceFrame::GCRS, t1))
                  .isApprox(CovarianceRotation::Identity(), 1e-15));
  EXPECT_EQ(*inertial_rotation_6x6(ReferenceFrame::TEME, ReferenceFrame::TEME, t1), CovarianceRotation::Identity());
  EXPECT_EQ(failure(inertial_rotation_6x6(ReferenceFrame::J2000, ReferenceFrame::PEF, t1)),
            "no inertial-inertial rotation supported from J2000 to PEF");
}

TEST(CovarianceMatrix, ToTypeOrderOfChecks) {
  auto tiny = *CovarianceMatrix::from_sigmas({2.0}, CovarianceType::relative());
  CartesianState itrf = state({7000, 0, 0}, std::nullopt);
  itrf.reference_frame = ReferenceFrame::ITRF;
  // The size is checked first. This call also asks for the type it already has and passes an ITRF
  // reference, yet the size error is the one reported.
  EXPECT_EQ(failure(tiny.to_type(CovarianceType::relative(), itrf)),
            "to_type requires at least a 6x6 covariance, got 1x1");

  auto six = *CovarianceMatrix::from_sigmas({1, 1, 1, 1e-3, 1e-3, 1e-3}, CovarianceType::relative());
  EXPECT_EQ(*six.to_type(CovarianceType::relative(), itrf), six);  // a copy, reference ignored
  // The reference is both in ITRF and without a velocity, so this shows that the frame is checked
  // before the velocity.
  EXPECT_EQ(failure(six.to_type(CovarianceType::equinoctial(), itrf)),
            "reference_state must be in an inertial frame (TEME, J2000, GCRS); got ITRF");
  EXPECT_EQ(failure(six.to_type(CovarianceType::equinoctial(), state({7000, 0, 0}, std::nullopt))),
            "reference state must carry a velocity to define RIC axes");

  // An equinoctial covariance with a NaN is refused; a Cartesian one converts untested.
  Eigen::MatrixXd nan = Eigen::MatrixXd::Identity(6, 6);
  nan(1, 1) = std::nan("");
  const CartesianState leo = orbit(7000, 0.01, 0.9, 0.3, 0.5, 1.0);
  auto teme = *CovarianceType::inertial(ReferenceFrame::TEME);
  EXPECT_EQ(failure(CovarianceMatrix::try_new(nan, CovarianceType::equinoctial())->to_type(teme, leo)),
            "covariance contains a non-finite entry; cannot certify positive-semidefiniteness");
  EXPECT_TRUE(CovarianceMatrix::try_new(nan, CovarianceType::relative())->to_type(teme, leo));
}

TEST(EquinoctialJacobian, GuardsInTheirOrder) {
  const double mu = EGM96_MU;
  // Both the velocity and the position are unusable here, and the missing velocity is reported
  // first.
  EXPECT_EQ(failure(cartesian_to_equinoctial_with_jacobian(state({0, 0, 0}, std::nullopt), mu)),
            "state is missing velocity");
  EXPECT_EQ(failure(cartesian_to_equinoctial_with_jacobian(state({0, 0, 0}, CartesianVector{1, 0, 0}), mu)),
            "position magnitude must be positive");
  // The velocity is parallel to the position, so r × v is zero.
  EXPECT_EQ(failure(cartesian_to_equinoctial_with_jacobian(state({7000, 0, 0}, CartesianVector{2, 0, 0}), mu)),
            "angular momentum magnitude must be positive");
  // Hyperbolic: the eccentricity test comes before the energy test.
  EXPECT_EQ(failure(cartesian_to_equinoctial_with_jacobian(state({7000, 0, 0}, CartesianVector{0, 12, 0}), mu)),
            "eccentricity must be less than 1");
  // NaN passes every guard.
  auto nan = cartesian_to_equinoctial_with_jacobian(state({7000, 0, std::nan("")}, CartesianVector{0, 7.5, 0}), mu);
  // Comparisons with NaN are false, so the call succeeds and the NaN shows up in the result;
  // callers cannot rely on success to mean finite values.
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->second));

  const double pi = std::numbers::pi;
  // For i = π − δ, tan(i/2) is about 2/δ. Here that is 2000, well below the 1e6 limit, while δ =
  // 1e-7 below gives about 2e7.
  EXPECT_TRUE(cartesian_to_equinoctial_with_jacobian(orbit(7000, 0.01, pi - 1e-3, 0.3, 0.5, 1.0), mu));
  // tan(i/2) ≈ 2e7 (acos near −1 leaves only a few digits of π − i).
  const std::string retrograde =
      failure(cartesian_to_equinoctial_with_jacobian(orbit(7000, 0.01, pi - 1e-7, 0.3, 0.5, 1.0), mu));
  ASSERT_TRUE(retrograde.starts_with("retrograde singularity: tan(i/2) = ")) << retrograde;
  // The prefix checked above is 35 characters long, so the substring starts at the number, and
  // stod stops at the space after it. The margin is 2.5 percent.
  EXPECT_NEAR(std::stod(retrograde.substr(35)), 2e7, 0.05e7) << retrograde;
  EXPECT_TRUE(retrograde.ends_with(
      "e7 >= 1e6 at inclination 3.141593 rad (i -> pi); the prograde equinoctial Jacobian is catastrophically "
      "ill-conditioned and its inverse is unreliable here"))
      << retrograde;
}

TEST(EquinoctialJacobian, SingularPointsZeroTheirEntries) {
  // Equatorial prograde: chi = psi = 0, so the node and perigee columns of the inclination
  // vector drop out; the rest stays finite.
  auto equatorial = cartesian_to_equinoctial_with_jacobian(state({7000, 0, 0}, CartesianVector{0, 7.6, 0}), EGM96_MU);
  ASSERT_TRUE(equatorial);
  EXPECT_TRUE(equatorial->first.allFinite());
  // Circular: the (af, ag) columns lose their perigee terms, but the state still moves with them.
  const double v = std::sqrt(EGM96_MU / 7000.0);
  // The speed is exactly circular and is tilted out of the x-y plane by 0.5 rad, which keeps the
  // inclination away from zero so that only the eccentricity is singular.
  auto circular = cartesian_to_equinoctial_with_jacobian(
      state({7000, 0, 0}, CartesianVector{0, v * std::cos(0.5), v * std::sin(0.5)}), EGM96_MU);
  ASSERT_TRUE(circular);
  EXPECT_TRUE(circular->first.allFinite());
  // On a circular orbit the semi-major axis equals the radius, 7000.
  EXPECT_NEAR(circular->second, 7000.0, 1e-9);
}

TEST(EquinoctialElements, StepClampsAndWraps) {
  EquinoctialStateVector x;
  x << 7000, 0.1, 0.2, 0.05, 0.02, 1.0;
  EquinoctialStateVector y = x;
  // The semi-major axis would become hugely negative and is clamped to 1.0.
  apply_element_step(y, 0, -1e9);
  EXPECT_EQ(y[0], 1.0);
  y = x;
  apply_element_step(y, 1, 5.0);  // pushes e past 1: scaled back along (af, ag)
  // The step gives (5.1, 0.2). Scaling both parts by one factor brings the eccentricity to
  // 0.999999 and keeps the ratio 0.2 / 5.1.
  EXPECT_NEAR(std::hypot(y[1], y[2]), 0.999999, 1e-15);
  EXPECT_NEAR(y[2] / y[1], 0.2 / 5.1, 1e-15);
  y = x;
  y[5] = 0.0;
  // The sixth element wraps by 2π. Starting from 0, the step of 7 comes back as 7 − 2π ≈ 0.717.
  EXPECT_EQ(apply_element_step(y, 5, 7.0), 7.0 - 2.0 * std::numbers::pi);
  y = x;
  // Index 6 is past the six elements, so the step must not write to the vector.
  apply_element_step(y, 6, 3.0);  // drag: elements untouched
  EXPECT_EQ(y, x);
  // The constant follows the element type: MeanBrouwerXP shares its value with Osculating, not
  // with the other mean types.
  EXPECT_EQ(batch_gravitational_parameter(KeplerianType::MeanKozaiGP), 398600.8);
  EXPECT_EQ(batch_gravitational_parameter(KeplerianType::MeanBrouwerGP), 398600.8);
  EXPECT_EQ(batch_gravitational_parameter(KeplerianType::MeanKozaiPPT3), 398600.8);
  EXPECT_EQ(batch_gravitational_parameter(KeplerianType::MeanBrouwerXP), 398600.4415);
  EXPECT_EQ(batch_gravitational_parameter(KeplerianType::Osculating), 398600.4415);
}
