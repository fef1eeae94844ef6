/*
 * Holds a covariance matrix with the coordinates it is expressed in and converts it between
 * inertial frames, the relative axes of a reference orbit and equinoctial elements. A conversion
 * runs in two legs, first into Cartesian coordinates in the reference state's frame, then out to
 * the target, and each leg applies T P Tᵀ with a rotation or a Jacobian. Failures travel as
 * CovarianceError values and the first one ends the conversion. Only the leg that starts from
 * equinoctial elements tests the eigenvalues, and it may lift tiny or slightly negative ones.
 */
#include "covariance/covariance_matrix.hpp"

#include <cmath>
#include <array>
#include <limits>
#include <utility>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <fmt/format.h>

#include "covariance/exponent_text.hpp"
#include "frames/cio.hpp"
#include "frames/ric.hpp"
#include "frames/rotations.hpp"

namespace nv {
namespace {

using Matrix3 = Eigen::Matrix3d;
using Matrix6 = Eigen::Matrix<double, 6, 6>;
using MatrixX = Eigen::MatrixXd;

// Tolerances of the equinoctial-to-Cartesian leg: the input is held to 1e-10 of its largest
// eigenvalue; the image only to 1e-2, because J grows with the orbit's size and beyond roughly
// a = 1e4 km the image's smallest eigenvalues are roundoff of either sign.
constexpr double EQUINOCTIAL_INPUT_TOLERANCE = 1e-10;
constexpr double CARTESIAN_IMAGE_TOLERANCE = 1e-2;

// Visitor with one overload for each error case. std::visit needs a match for every alternative of
// the variant, so a new case without an overload here does not compile.
struct ErrorText {
  using E = CovarianceError;
  std::string operator()(const E::NotSquare& e) const {
    return fmt::format("covariance matrix must be square, got {}x{}", e.rows, e.columns);
  }
  std::string operator()(const E::NonInertialType& e) const {
    return fmt::format("CovarianceType::Inertial requires an inertial ReferenceFrame (TEME, J2000, or GCRS); got {}",
                       reference_frame_name(e.frame));
  }
  std::string operator()(const E::TooSmall& e) const {
    // The to_type text has its own wording ("at least a 6x6"), so it cannot share the general
    // format below.
    if (e.operation == "to_type")
      return fmt::format("to_type requires at least a 6x6 covariance, got {}x{}", e.dimension, e.dimension);
    return fmt::format("{} requires at least 6x6 covariance, got {}x{}", e.operation, e.dimension, e.dimension);
  }
  std::string operator()(const E::NotCartesian& e) const {
    return fmt::format(
        "{} requires a Cartesian covariance layout (Inertial or Relative); got {}. Convert with to_type first",
        e.operation, e.type.text());
  }
  std::string operator()(const E::TooLarge& e) const {
    return fmt::format("covariance matrix dimension {} exceeds the limit of {}", e.dimension,
                       CovarianceMatrix::MAX_DIAGONAL_DIMENSION);
  }
  std::string operator()(const E::ReferenceNotInertial& e) const {
    return fmt::format("reference_state must be in an inertial frame (TEME, J2000, GCRS); got {}",
                       reference_frame_name(e.frame));
  }
  std::string operator()(const E::SingularJacobian&) const {
    return "equinoctial jacobian is singular at the reference state; covariance cannot be expressed in equinoctial "
           "space here";
  }
  std::string operator()(const E::UnsupportedRotation& e) const {
    return fmt::format("no inertial-inertial rotation supported from {} to {}", reference_frame_name(e.from),
                       reference_frame_name(e.to));
  }
  std::string operator()(const E::NonFinite&) const {
    return "covariance contains a non-finite entry; cannot certify positive-semidefiniteness";
  }
  std::string operator()(const E::NoPositiveEigenvalue& e) const {
    return fmt::format("covariance has no positive eigenvalue (largest is {}); it is not a covariance",
                       estimation_text::exponent(e.largest, 6));
  }
  std::string operator()(const E::Indefinite& e) const {
    return fmt::format(
        "covariance is indefinite beyond roundoff: smallest eigenvalue {} is {} of the largest ({}), past the {} "
        "tolerance",
        estimation_text::exponent(e.smallest, 6), estimation_text::exponent(e.ratio, 3),
        estimation_text::exponent(e.largest, 6), estimation_text::shortest_exponent(e.tolerance));
  }
  // The errors of the RIC axes and of the Jacobian pass through with their own text; the time
  // error gets a prefix that tells which conversion failed.
  std::string operator()(const E::RicAxes& e) const { return e.message; }
  std::string operator()(const E::Jacobian& e) const { return e.error.to_string(); }
  std::string operator()(const E::Time& e) const { return "TT conversion failed: " + e.error.to_string(); }
};

// The frames accepted both for an inertial covariance type and for a reference state. ITRF, PEF
// and RIC are turned down.
bool is_valid_frame(ReferenceFrame frame) {
  return frame == ReferenceFrame::TEME || frame == ReferenceFrame::J2000 || frame == ReferenceFrame::GCRS;
}

// Position and velocity turn by the same 3x3 matrix and the off-diagonal blocks stay zero, so no
// term for a rotation rate of the axes enters the covariance.
CovarianceRotation block_diagonal(const Matrix3& r) {
  CovarianceRotation t = CovarianceRotation::Zero();
  t.topLeftCorner<3, 3>() = r;
  t.bottomRightCorner<3, 3>() = r;
  return t;
}

// The matrix takes inertial components to RIC. It is orthogonal, so callers use its transpose for
// the way back.
std::expected<Matrix3, CovarianceError> ric_rotation(const CartesianState& reference) {
  auto m = frames::ric_rotation_from_inertial(reference.position, reference.velocity);
  if (!m) return std::unexpected(CovarianceError::RicAxes{m.error().message()});
  return *m;
}

// The derivative of the Cartesian state with respect to the equinoctial elements, taken at the
// reference state. It maps an equinoctial covariance to Cartesian as it stands, and the opposite
// direction needs its inverse.
std::expected<Matrix6, CovarianceError> equinoctial_jacobian(const CartesianState& reference) {
  auto j = cartesian_to_equinoctial_with_jacobian(reference, EGM96_MU);
  if (!j) return std::unexpected(CovarianceError::Jacobian{std::move(j.error())});
  return j->first;
}

// J⁻¹ by LU with partial pivoting; an exactly zero pivot means no inverse.
std::expected<Matrix6, CovarianceError> invert_jacobian(const Matrix6& j) {
  // One matrix holds both factors: U on and above the diagonal, the multipliers of L below it. The
  // unit diagonal of L is implied.
  Matrix6 lu = j;
  // order[i] is the original row that now sits at position i, which is all that is needed of the
  // permutation P.
  std::array<int, 6> order{0, 1, 2, 3, 4, 5};
  for (int col = 0; col < 6; ++col) {
    int pivot = col;
    for (int row = col + 1; row < 6; ++row)
      if (std::fabs(lu(row, col)) > std::fabs(lu(pivot, col))) pivot = row;
    if (lu(pivot, col) == 0.0) return std::unexpected(CovarianceError::SingularJacobian{});
    if (pivot != col) {
      // The whole row is swapped, including the multipliers already stored to the left of col;
      // otherwise L would no longer match the order recorded next to it.
      lu.row(pivot).swap(lu.row(col));
      std::swap(order[static_cast<std::size_t>(pivot)], order[static_cast<std::size_t>(col)]);
    }
    for (int row = col + 1; row < 6; ++row) {
      // The multiplier takes the place of the entry it eliminates. Only the columns to the right
      // of col then need updating: five for col 0, none for col 5.
      lu(row, col) /= lu(col, col);
      lu.block(row, col + 1, 1, 5 - col) -= lu(row, col) * lu.block(col, col + 1, 1, 5 - col);
    }
  }
  // Solve L U x = P eₖ for every unit vector.
  Matrix6 inverse;
  for (int k = 0; k < 6; ++k) {
    Eigen::Matrix<double, 6, 1> x;
    // The 1 goes where original row k ended up. If rows 0 and 2 were swapped, order starts 2, 1,
    // 0, so for k = 0 the 1 lands at position 2.
    for (int row = 0; row < 6; ++row) x[row] = order[static_cast<std::size_t>(row)] == k ? 1.0 : 0.0;
    // Forward substitution from the top. Row 0 is already solved, and no division is needed
    // because L has a unit diagonal.
    for (int row = 1; row < 6; ++row) x[row] -= lu.row(row).head(row).dot(x.head(row));
    // Back substitution from the bottom. The tail is empty at row 5, and each division is by a
    // pivot found to be nonzero during the factorisation.
    for (int row = 5; row >= 0; --row) {
      x[row] -= lu.row(row).tail(5 - row).dot(x.tail(5 - row));
      x[row] /= lu(row, row);
    }
    inverse.col(k) = x;
  }
  return inverse;
}

}  // namespace

std::string CovarianceError::to_string() const { return std::visit(ErrorText{}, value); }

// Checks the shape and the frame only. Symmetry and the sign of the eigenvalues are not examined
// here; certify_positive_semidefinite is the test for those who need it.
std::expected<CovarianceMatrix, CovarianceError> CovarianceMatrix::try_new(Eigen::MatrixXd matrix,
                                                                           CovarianceType type) {
  if (matrix.rows() != matrix.cols()) return std::unexpected(CovarianceError::NotSquare{matrix.rows(), matrix.cols()});
  // The frame is present only for an inertial type, so relative and equinoctial types skip this
  // test.
  if (auto frame = type.inertial_frame(); frame && !is_valid_frame(*frame))
    return std::unexpected(CovarianceError::NonInertialType{*frame});
  return CovarianceMatrix(std::move(matrix), type);
}

// Builds a diagonal matrix of variances with no correlations: sigmas 2 and 3 give 4 and 9 on the
// diagonal. An empty list gives a 0x0 matrix, which counts as square.
std::expected<CovarianceMatrix, CovarianceError> CovarianceMatrix::from_sigmas(const std::vector<double>& sigmas,
                                                                               CovarianceType type) {
  // The limit is tested before the allocation, because memory grows with the square of the number
  // of sigmas.
  if (sigmas.size() > MAX_DIAGONAL_DIMENSION) return std::unexpected(CovarianceError::TooLarge{sigmas.size()});
  const auto n = static_cast<Eigen::Index>(sigmas.size());
  MatrixX matrix = MatrixX::Zero(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double sigma = sigmas[static_cast<std::size_t>(i)];
    matrix(i, i) = sigma * sigma;
  }
  return try_new(std::move(matrix), type);
}

// Square roots of the diagonal, so correlations play no part. A negative variance comes out as NaN
// rather than as an error.
std::vector<double> CovarianceMatrix::sigmas() const {
  std::vector<double> out(static_cast<std::size_t>(matrix_.rows()));
  for (Eigen::Index i = 0; i < matrix_.rows(); ++i) out[static_cast<std::size_t>(i)] = std::sqrt(matrix_(i, i));
  return out;
}

// Root of the summed position variances, one figure for all three axes: variances 1, 4 and 4 give
// 3. The sum is the trace of the position block, which a rotation leaves unchanged apart from
// roundoff.
std::expected<double, CovarianceError> CovarianceMatrix::position_sigma() const {
  if (matrix_.rows() < 6) return std::unexpected(CovarianceError::TooSmall{"position_sigma", matrix_.rows()});
  if (type_ == CovarianceType::equinoctial())
    return std::unexpected(CovarianceError::NotCartesian{"position_sigma", type_});
  return std::sqrt(matrix_(0, 0) + matrix_(1, 1) + matrix_(2, 2));
}

// Same rule as position_sigma, on diagonal entries 3 to 5. In an equinoctial layout those entries
// are not velocities, hence the refusal.
std::expected<double, CovarianceError> CovarianceMatrix::velocity_sigma() const {
  if (matrix_.rows() < 6) return std::unexpected(CovarianceError::TooSmall{"velocity_sigma", matrix_.rows()});
  if (type_ == CovarianceType::equinoctial())
    return std::unexpected(CovarianceError::NotCartesian{"velocity_sigma", type_});
  return std::sqrt(matrix_(3, 3) + matrix_(4, 4) + matrix_(5, 5));
}

std::expected<CovarianceMatrix, CovarianceError> CovarianceMatrix::to_type(
    CovarianceType target, const CartesianState& reference_state) const {
  if (matrix_.rows() < 6) return std::unexpected(CovarianceError::TooSmall{"to_type", matrix_.rows()});
  // Returns before the reference state is looked at, so an unchanged type succeeds even with a
  // reference in an Earth-fixed frame.
  if (target == type_) return *this;
  // The frame in which the two legs meet. A TEME covariance with a J2000 reference and a GCRS
  // target is turned from TEME to J2000 and then from J2000 to GCRS.
  const ReferenceFrame g = reference_state.reference_frame;
  if (!is_valid_frame(g)) return std::unexpected(CovarianceError::ReferenceNotInertial{g});
  const ModifiedJulianDate& epoch = reference_state.epoch;

  // Into Cartesian coordinates in the reference state's frame.
  MatrixX x;
  if (auto e = type_.inertial_frame()) {
    if (*e == g) {
      x = matrix_;
    } else {
      auto rotation = inertial_rotation_6x6(*e, g, epoch);
      if (!rotation) return std::unexpected(std::move(rotation.error()));
      x = transform_covariance(matrix_, *rotation);
    }
  } else if (type_ == CovarianceType::relative()) {
    auto m = ric_rotation(reference_state);
    if (!m) return std::unexpected(std::move(m.error()));
    // Transposed, because the stored covariance is in RIC axes and this leg goes from RIC to
    // inertial.
    x = transform_covariance(matrix_, block_diagonal(m->transpose()));
  } else {
    auto j = equinoctial_jacobian(reference_state);
    if (!j) return std::unexpected(std::move(j.error()));
    // The input is only tested: the mapping uses it as given.
    if (auto certified = certify_positive_semidefinite(matrix_, EQUINOCTIAL_INPUT_TOLERANCE); !certified)
      return std::unexpected(std::move(certified.error()));
    // The image is used in its certified form, which may have had its smallest eigenvalues lifted,
    // so the second leg starts from a positive definite matrix up to roundoff.
    auto image = certify_positive_semidefinite(transform_covariance(matrix_, *j), CARTESIAN_IMAGE_TOLERANCE);
    if (!image) return std::unexpected(std::move(image.error()));
    x = std::move(*image);
  }

  // Out to the target.
  MatrixX out;
  if (auto f = target.inertial_frame()) {
    if (*f == g) {
      out = std::move(x);
    } else {
      // The opposite direction to the first leg: from the reference state's frame to the target's.
      auto rotation = inertial_rotation_6x6(g, *f, epoch);
      if (!rotation) return std::unexpected(std::move(rotation.error()));
      out = transform_covariance(x, *rotation);
    }
  } else if (target == CovarianceType::relative()) {
    auto m = ric_rotation(reference_state);
    if (!m) return std::unexpected(std::move(m.error()));
    out = transform_covariance(x, block_diagonal(*m));
  } else {
    auto j = equinoctial_jacobian(reference_state);
    if (!j) return std::unexpected(std::move(j.error()));
    // The Jacobian maps elements to Cartesian, so leaving Cartesian coordinates takes its inverse.
    // A singular one ends the conversion with an error.
    auto inverse = invert_jacobian(*j);
    if (!inverse) return std::unexpected(std::move(inverse.error()));
    out = transform_covariance(x, *inverse);
  }
  return try_new(std::move(out), target);
}

// Entry (0, 0) of the equinoctial form is the variance of the semi-major axis. A covariance that
// is already equinoctial is read directly, without using the reference state.
std::expected<double, CovarianceError> CovarianceMatrix::semi_major_axis_sigma(
    const CartesianState& reference_state) const {
  auto equinoctial = to_type(CovarianceType::equinoctial(), reference_state);
  if (!equinoctial) return std::unexpected(std::move(equinoctial.error()));
  return std::sqrt(equinoctial->matrix_(0, 0));
}

// Computes T P Tᵀ and averages the product with its own transpose, since roundoff can leave the
// two halves slightly different. The matrix must have at least six rows, which to_type checks
// before calling.
Eigen::MatrixXd transform_covariance(const Eigen::MatrixXd& p, const CovarianceRotation& t) {
  if (p.rows() == 6 && p.cols() == 6) {
    // The fixed-size copy lets Eigen work on the usual 6x6 case without heap storage for the
    // product.
    const Matrix6 p6 = p;
    const Matrix6 image = t * p6 * t.transpose();
    return MatrixX((image + image.transpose()) / 2.0);
  }
  const Eigen::Index n = p.rows();
  // Rows past the sixth belong to extra parameters that T does not touch. With a 7x7 input, entry
  // (6, 6) keeps its value while the covariances between it and the first six are transformed by
  // T.
  MatrixX full = MatrixX::Identity(n, n);
  full.topLeftCorner<6, 6>() = t;
  const MatrixX image = full * p * full.transpose();
  return (image + image.transpose()) / 2.0;
}

std::expected<CovarianceRotation, CovarianceError> inertial_rotation_6x6(ReferenceFrame from, ReferenceFrame to,
                                                                         const ModifiedJulianDate& epoch) {
  // Equal frames give the identity before any support check, so this also holds for a frame such
  // as ITRF that has no rotation here.
  if (from == to) return CovarianceRotation::Identity();
  const auto pair = [from, to](ReferenceFrame a, ReferenceFrame b) { return from == a && to == b; };
  const Matrix3& bias = frames::frame_bias();  // GCRS to J2000
  if (pair(ReferenceFrame::GCRS, ReferenceFrame::J2000)) return block_diagonal(bias);
  if (pair(ReferenceFrame::J2000, ReferenceFrame::GCRS)) return block_diagonal(bias.transpose());
  const auto celestial = [](ReferenceFrame f) { return f == ReferenceFrame::J2000 || f == ReferenceFrame::GCRS; };
  // The bias pairs have returned by now, so what is left to support is TEME on one side and J2000
  // or GCRS on the other.
  const bool touches_teme =
      (from == ReferenceFrame::TEME && celestial(to)) || (to == ReferenceFrame::TEME && celestial(from));
  if (!touches_teme) return std::unexpected(CovarianceError::UnsupportedRotation{from, to});

  // Only the TEME rotations depend on the epoch. Converting it this late keeps a time-system
  // failure from blocking a rotation between GCRS and J2000.
  auto tt = epoch.to_system(TimeSystem::TT);
  if (!tt) return std::unexpected(CovarianceError::Time{std::move(tt.error())});
  const Matrix3 n = frames::j2000_to_teme_matrix(tt->as_mjd(), 0.0, 0.0);
  if (pair(ReferenceFrame::J2000, ReferenceFrame::TEME)) return block_diagonal(n);
  if (pair(ReferenceFrame::TEME, ReferenceFrame::J2000)) return block_diagonal(n.transpose());
  // The right-hand factor acts first: GCRS to J2000 by the bias, then J2000 to TEME.
  const Matrix3 nb = n * bias;
  if (pair(ReferenceFrame::GCRS, ReferenceFrame::TEME)) return block_diagonal(nb);
  // TEME to GCRS is the one pair left, and the transpose undoes both steps in reverse order.
  return block_diagonal(nb.transpose());
}

// Returns the matrix unchanged when every eigenvalue reaches a small positive floor, a repaired
// copy when the shortfall is within the tolerance, and an error otherwise.
std::expected<Eigen::MatrixXd, CovarianceError> certify_positive_semidefinite(const Eigen::MatrixXd& p,
                                                                              double tolerance) {
  if (!p.allFinite()) return std::unexpected(CovarianceError::NonFinite{});
  Eigen::SelfAdjointEigenSolver<MatrixX> solver(p, Eigen::ComputeEigenvectors);  // reads the lower triangle
  const Eigen::VectorXd& lambda = solver.eigenvalues();                          // ascending
  // An empty matrix has no eigenvalues; minus infinity as its largest sends it to the error below.
  const double lambda_max = lambda.size() > 0 ? lambda.maxCoeff() : -std::numeric_limits<double>::infinity();
  const double lambda_min = lambda.size() > 0 ? lambda.minCoeff() : std::numeric_limits<double>::infinity();
  // Written as a negation so that a NaN is refused too.
  if (!(lambda_max > 0.0)) return std::unexpected(CovarianceError::NoPositiveEigenvalue{lambda_max});
  // Eigenvalues within a few ulps of λmax of zero are roundoff, not information.
  const double floor = 64.0 * std::numeric_limits<double>::epsilon() * lambda_max;
  // The floor is about 1.4e-14 of the largest eigenvalue. A smallest eigenvalue of exactly zero is
  // below it and goes on to the repair.
  if (lambda_min >= floor) return p;
  const double ratio = lambda_min / lambda_max;
  // With a largest eigenvalue of 100 and a smallest of -0.5 the ratio is -0.005: accepted under a
  // tolerance of 1e-2, refused under 1e-10.
  if (ratio < -tolerance) return std::unexpected(CovarianceError::Indefinite{lambda_min, ratio, lambda_max, tolerance});
  const Eigen::VectorXd lifted = lambda.cwiseMax(floor);
  const MatrixX& v = solver.eigenvectors();
  // Rebuilt from the same eigenvectors, so only the eigenvalues under the floor change and the
  // principal directions stay.
  const MatrixX repaired = v * lifted.asDiagonal() * v.transpose();
  return MatrixX((repaired + repaired.transpose()) / 2.0);
}

}  // namespace nv
