// The covariance record as `norvane.estimation.CovarianceMatrix`, and the diagonal-only
// description `Covariance`.
#include <optional>
#include <vector>

#include "bindings/core/class.hpp"
#include "bindings/core/errors.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"

namespace nv::py {
namespace {

using Rows = std::vector<std::vector<double>>;

// Carries covariances between Python and C++ as nested lists of rows and as lists of sigmas.
// `from_python_rows` checks the shape of a list and builds a CovarianceMatrix from it, and
// `matrix_rows` turns the matrix back into rows for the `matrix` getter. Conversions between
// coordinates are bound directly to the C++ methods and give a new object. Covariance is the
// lighter record, which keeps sigmas and a type without any matrix.
Rows matrix_rows(const CovarianceMatrix& c) {
  const Eigen::MatrixXd& m = c.matrix();
  Rows rows;
  rows.reserve(static_cast<std::size_t>(m.rows()));
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    // `emplace_back` makes a full-length row in place and returns a reference to it, which is used
    // only until the next row is added. The entries are copied one at a time because Eigen stores
    // a MatrixXd by columns unless told otherwise, so a row is not one contiguous run of memory.
    // The entry `m(0, 1)` ends up in `rows[0][1]`.
    std::vector<double>& row = rows.emplace_back(static_cast<std::size_t>(m.cols()));
    for (Eigen::Index j = 0; j < m.cols(); ++j) row[static_cast<std::size_t>(j)] = m(i, j);
  }
  return rows;
}

// Failures are returned as a PythonError that names the exception type, so the caller in Python
// gets a ValueError with the text given here.
std::expected<CovarianceMatrix, PythonError> from_python_rows(PyObject* row_list, CovarianceType type) {
  // Refused by the row count before the rows are copied or the n x n matrix is made, with the
  // bound the sigma constructor keeps.
  auto loaded = load_bounded_list<std::vector<double>>(row_list, "rows", CovarianceMatrix::MAX_DIAGONAL_DIMENSION,
                                                       "rows", " per covariance matrix");
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const Rows& rows = *loaded;
  // An empty list needs its own test: with no rows the loop below would not run, so the check for
  // a square shape could not refuse it.
  if (rows.empty()) {
    return std::unexpected(PythonError{PyExc_ValueError, "covariance matrix must have at least one row"});
  }
  const std::size_t n = rows.size();
  // The number of rows sets both dimensions before any row length is known. Eigen leaves the
  // entries of a matrix sized this way uninitialised, which is harmless only because the loop
  // either writes all n x n of them or returns early.
  Eigen::MatrixXd m(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) {
    // Each row is measured before it is read, so `rows[i][j]` stays within bounds. For `[[1, 0],
    // [0]]` n is 2: the first row passes, the second has one entry and is refused. Two rows of
    // three entries fail at the first row.
    if (rows[i].size() != n) return std::unexpected(PythonError{PyExc_ValueError, "covariance matrix must be square"});
    for (std::size_t j = 0; j < n; ++j) m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = rows[i][j];
  }
  // The checks on the covariance type, such as the frame of an Inertial one, are left to
  // `try_new`; its error is turned into text here because Python needs an exception type beside
  // the message.
  auto covariance = CovarianceMatrix::try_new(std::move(m), type);
  if (!covariance) return std::unexpected(PythonError{PyExc_ValueError, covariance.error().to_string()});
  // The value is moved out and wrapped again, since the function returns PythonError as its error
  // type and `try_new` has its own.
  return std::move(*covariance);
}

}  // namespace
}  // namespace nv::py

// The constructor takes sigmas, and a full matrix comes in through `from_matrix`. No member has a
// setter, so an object keeps its values once it is built. For example, `from_matrix` with rows
// `[[4, 0], [0, 9]]` gives the sigmas 2 and 3 and the dimension 2, while `position_sigma` raises
// because there are fewer than six axes.
NV_PY_CLASS(nv::CovarianceMatrix, "CovarianceMatrix", "estimation") {
  return Class<CovarianceMatrix>(R"(A square covariance matrix with an explicit frame convention.

Used for a-priori filter covariances and post-fit batch least-squares covariances. The type
says how the axes read: Cartesian (Inertial in TEME, J2000 or GCRS, or Relative in the RIC
axes of a reference state) [x, y, z, vx, vy, vz] in km and km/s; Equinoctial [a, h, k, p, q, L]
with a in km and L in rad. Larger matrices append estimated parameters (drag, then radiation
pressure) after the six orbital axes. A Relative or Equinoctial covariance records no frame and
no reference state: both are given again to every conversion.

Attributes:
    matrix (list[list[float]]): The n x n matrix, row by row.
    sigmas (list[float]): Square roots of the diagonal entries (NaN where negative).
    dimension (int): The number of axes n.
    position_sigma (float): Root-sum-square position sigma [km].
    velocity_sigma (float): Root-sum-square velocity sigma [km/s].
    covariance_type (CovarianceType): The coordinates of the matrix.)")
      .init<&CovarianceMatrix::from_sigmas>({"sigmas", "covariance_type"})
      .staticmethod<&from_python_rows>("from_matrix", {"rows", "covariance_type"},
                                       R"(A covariance from its full matrix.

The entries are taken exactly as given: no symmetrisation and no definiteness test.

Args:
    rows (list[list[float]]): N rows of N entries each.
    covariance_type (CovarianceType): The coordinates of the matrix.

Returns:
    CovarianceMatrix: The covariance.

Raises:
    ValueError: when there is no row or more than 4096 rows (refused before anything is
        copied), the rows are not all N long, or the type is Inertial in a frame other than
        TEME, J2000 or GCRS.)")
      .getter<&matrix_rows>("matrix", "The n x n matrix as a list of rows.")
      .getter<&CovarianceMatrix::sigmas>("sigmas",
                                         "Square roots of the diagonal entries; NaN where an entry is negative.")
      .getter<&CovarianceMatrix::dimension>("dimension", "The number of axes.")
      .getter<&CovarianceMatrix::position_sigma>("position_sigma", R"(Root-sum-square of the three position sigmas [km].

Raises:
    ValueError: when the matrix has fewer than six axes or is Equinoctial.)")
      .getter<&CovarianceMatrix::velocity_sigma>("velocity_sigma",
                                                 R"(Root-sum-square of the three velocity sigmas [km/s].

Raises:
    ValueError: when the matrix has fewer than six axes or is Equinoctial.)")
      .getter<&CovarianceMatrix::covariance_type>("covariance_type", "The coordinates of the matrix.")
      .method<&CovarianceMatrix::to_type>("to_type", {"target", "reference_state"},
                                          R"(The same covariance in other coordinates.

Conversion to the type the matrix already has is a copy that does not look at the reference
state. Otherwise the reference state, in TEME, J2000 or GCRS, supplies the RIC axes, the
equinoctial Jacobian (with the EGM-96 gravitational parameter) and the epoch of the inertial
rotations. The equinoctial-to-Cartesian leg checks that the input is positive semi-definite and
repairs roundoff in its image.

Args:
    target (CovarianceType): The coordinates wanted.
    reference_state (CartesianState): The state the covariance belongs to.

Returns:
    CovarianceMatrix: The converted covariance; this one is unchanged.

Raises:
    ValueError: when the matrix has fewer than six axes, the reference state is not inertial
        or lacks what the conversion needs, or the covariance is not positive semi-definite
        beyond roundoff.)")
      .method<&CovarianceMatrix::semi_major_axis_sigma>("get_semi_major_axis_sigma", {"reference_state"},
                                                        R"(One-sigma semi-major-axis uncertainty.

The covariance is converted to Equinoctial about the reference state, so position-velocity
correlations count.

Args:
    reference_state (CartesianState): The state the covariance belongs to.

Returns:
    float: The sigma of a [km].

Raises:
    ValueError: when the conversion fails, with its message.)");
}

// Nothing in this binding compares the number of sigmas with the axes of the type, so code that
// reads the record has to check the length itself.
NV_PY_CLASS(nv::Covariance, "Covariance", "estimation") {
  return Class<Covariance>(R"(A lightweight diagonal-only covariance description.

Stores per-element 1-sigma values with the frame convention that interprets them; use
[`CovarianceMatrix`][norvane.estimation.CovarianceMatrix] for full covariances.

Attributes:
    sigmas (list[float]): The 1-sigma values, in the units of the type's axes.
    covariance_type (CovarianceType): The coordinates the sigmas belong to.)")
      .init({arg("sigmas", none), arg("covariance_type", none)},
            [](std::optional<std::vector<double>> sigmas, std::optional<CovarianceType> type) {
              // Leaving an argument out and passing None mean the same. `Covariance()` has an
              // empty sigma list and the relative type, and `Covariance([1.0])` keeps its one
              // sigma and also gets the relative type.
              return Covariance{sigmas.value_or(std::vector<double>{}), type.value_or(CovarianceType::relative())};
            })
      .getter<&Covariance::sigmas>("sigmas", "A copy of the 1-sigma values.")
      .getter<&Covariance::covariance_type>("covariance_type", "The coordinates the sigmas belong to.");
}
