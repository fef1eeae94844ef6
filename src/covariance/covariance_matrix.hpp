// The one covariance record of the system: a square matrix tagged with the coordinates it is
// expressed in, and the conversions between those coordinates about a reference state.
//
// Axis layouts: Cartesian (Inertial and Relative) [x, y, z, vx, vy, vz] in km and km/s;
// Equinoctial [a, af, ag, chi, psi, L] (a km, L rad). Larger matrices append estimated
// parameters (drag, then radiation pressure) after axis 5, which no conversion touches.
// Relative axes are R = r/|r|, C = (r×v)/|r×v|, I = C×R of the reference state, velocities
// projected on the same axes with no frame-rate term. A Relative or Equinoctial covariance
// records neither frame nor reference state: both come with every conversion.
//
// The record lives below the satellite that carries one, so the satellite keeps its layout.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "core/error.hpp"
#include "core/error_variant.hpp"
#include "core/reference_data_error.hpp"
#include "core/reference_frame.hpp"
#include "elements/cartesian_state.hpp"
#include "enums/covariance_type.hpp"
#include "covariance/equinoctial_jacobian.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

namespace detail {
struct CovarianceErrorCases {
  // "covariance matrix must be square, got {rows}x{columns}"
  struct NotSquare {
    std::ptrdiff_t rows;
    std::ptrdiff_t columns;
  };
  // "CovarianceType::Inertial requires an inertial ReferenceFrame (TEME, J2000, or GCRS); got {}"
  struct NonInertialType {
    ReferenceFrame frame;
  };
  // "{operation} requires at least 6x6 covariance, got {n}x{n}" ("to_type requires at least a
  // 6x6 covariance, ..." for the conversion).
  struct TooSmall {
    std::string operation;
    std::ptrdiff_t dimension;
  };
  // "{operation} requires a Cartesian covariance layout (Inertial or Relative); got {type}.
  // Convert with to_type first"
  struct NotCartesian {
    std::string operation;
    CovarianceType type;
  };
  // "covariance matrix dimension {} exceeds the limit of {}"
  struct TooLarge {
    std::size_t dimension;
  };
  // "reference_state must be in an inertial frame (TEME, J2000, GCRS); got {}"
  struct ReferenceNotInertial {
    ReferenceFrame frame;
  };
  // "equinoctial jacobian is singular at the reference state; ..."
  struct SingularJacobian {};
  // "no inertial-inertial rotation supported from {} to {}"
  struct UnsupportedRotation {
    ReferenceFrame from;
    ReferenceFrame to;
  };
  // "covariance contains a non-finite entry; cannot certify positive-semidefiniteness"
  struct NonFinite {};
  // "covariance has no positive eigenvalue (largest is {}); it is not a covariance"
  struct NoPositiveEigenvalue {
    double largest;
  };
  // "covariance is indefinite beyond roundoff: smallest eigenvalue {} is {} of the largest ({}),
  // past the {} tolerance"
  struct Indefinite {
    double smallest;
    double ratio;
    double largest;
    double tolerance;
  };
  // The RIC rotation's own text.
  struct RicAxes {
    std::string message;
  };
  // The equinoctial Jacobian's own text.
  struct Jacobian {
    EquinoctialError error;
  };
  // The reference epoch could not be taken to TT for a rotation that touches TEME:
  // "TT conversion failed: {}".
  struct Time {
    ReferenceDataError error;
  };

  using Variant =
      std::variant<NotSquare, NonInertialType, TooSmall, NotCartesian, TooLarge, ReferenceNotInertial, SingularJacobian,
                   UnsupportedRotation, NonFinite, NoPositiveEigenvalue, Indefinite, RicAxes, Jacobian, Time>;
};
}  // namespace detail

// Why a covariance could not be built or converted; the display text is the whole message.
struct CovarianceError : ErrorVariant<detail::CovarianceErrorCases> {
  using ErrorVariant::ErrorVariant;

  std::string to_string() const;
};

class CovarianceMatrix {
 public:
  // The most axes a matrix built from sigmas may have: n sigmas become n² entries (4096 axes are
  // 128 MiB), so a mistyped length must fail before the allocation.
  static constexpr std::size_t MAX_DIAGONAL_DIMENSION = 4096;

  // The matrix must be square and an Inertial type must name TEME, J2000 or GCRS. Nothing else
  // is required: symmetry, finiteness, definiteness and size are the operations' to test.
  static std::expected<CovarianceMatrix, CovarianceError> try_new(Eigen::MatrixXd matrix, CovarianceType type);
  // diag(σᵢ²); fails for more than MAX_DIAGONAL_DIMENSION sigmas and for a non-inertial
  // Inertial type.
  static std::expected<CovarianceMatrix, CovarianceError> from_sigmas(const std::vector<double>& sigmas,
                                                                      CovarianceType type);

  const Eigen::MatrixXd& matrix() const { return matrix_; }
  CovarianceType covariance_type() const { return type_; }
  std::ptrdiff_t dimension() const { return matrix_.rows(); }
  // √ of each diagonal entry (NaN where negative).
  std::vector<double> sigmas() const;

  // Root-sum-square of the three position (velocity) variances [km, km/s]; needs six axes of a
  // Cartesian layout. Off-diagonal terms are not read.
  std::expected<double, CovarianceError> position_sigma() const;
  std::expected<double, CovarianceError> velocity_sigma() const;

  // The same covariance in `target` coordinates about `reference_state` (TEME, J2000 or GCRS,
  // with velocity for Relative and Equinoctial). The same type is a plain copy that reads
  // nothing of the reference state. The equinoctial-to-Cartesian leg certifies its input
  // (tolerance 1e-10) and repairs its image (tolerance 1e-2); μ is EGM-96's.
  std::expected<CovarianceMatrix, CovarianceError> to_type(CovarianceType target,
                                                           const CartesianState& reference_state) const;
  // √ of the semi-major-axis variance after conversion to Equinoctial [km].
  std::expected<double, CovarianceError> semi_major_axis_sigma(const CartesianState& reference_state) const;

  friend bool operator==(const CovarianceMatrix& a, const CovarianceMatrix& b) {
    return a.type_ == b.type_ && a.matrix_.rows() == b.matrix_.rows() && a.matrix_.cols() == b.matrix_.cols() &&
           a.matrix_ == b.matrix_;
  }

 private:
  CovarianceMatrix(Eigen::MatrixXd matrix, CovarianceType type) : matrix_(std::move(matrix)), type_(type) {}

  Eigen::MatrixXd matrix_;
  CovarianceType type_;
};

// A diagonal covariance described by its 1-σ values, without a matrix; not validated.
struct Covariance {
  std::vector<double> sigmas;
  CovarianceType covariance_type = CovarianceType::relative();
};

using CovarianceRotation = Eigen::Matrix<double, 6, 6>;

// T' P T'ᵀ with T' = diag(T, I): T acts on the six orbital axes, the appended parameters keep
// their block and their cross terms turn with T; the result is symmetrised. P has at least six
// rows.
Eigen::MatrixXd transform_covariance(const Eigen::MatrixXd& covariance, const CovarianceRotation& transform);

// diag(R, R) between two of TEME, J2000 and GCRS at `epoch` (no frame-rate term). GCRS ↔ J2000
// is the constant frame bias; a rotation that touches TEME needs the epoch in TT and uses the
// IAU 1976/1980 precession-nutation without Earth-orientation corrections.
std::expected<CovarianceRotation, CovarianceError> inertial_rotation_6x6(ReferenceFrame from, ReferenceFrame to,
                                                                         const ModifiedJulianDate& epoch);

// P itself when its smallest eigenvalue is at least 64·2⁻⁵²·λmax; otherwise, when
// λmin/λmax ≥ −tolerance, the matrix rebuilt from its eigenvectors with every eigenvalue raised
// to that floor; otherwise an error. Non-finite entries and λmax ≤ 0 are refused.
std::expected<Eigen::MatrixXd, CovarianceError> certify_positive_semidefinite(const Eigen::MatrixXd& covariance,
                                                                              double tolerance);

// A matrix, frame or state the covariance operation cannot take.
inline Error::Kind error_kind(const CovarianceError&) { return Error::Kind::InvalidArgument; }

}  // namespace nv
