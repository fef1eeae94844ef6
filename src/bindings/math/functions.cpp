// The functions of the `math` submodule.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <tuple>
#include <vector>

#include "bindings/core/eigen.hpp"
#include "bindings/core/module.hpp"
#include "bindings/math/classes.hpp"
#include "bindings/math/functions.hpp"
#include "math/angles.hpp"
#include "math/barycentric.hpp"
#include "math/chebyshev.hpp"
#include "math/hermite.hpp"
#include "math/statistics.hpp"

namespace nv::py {
namespace {

using Vector = Eigen::Vector3d;

// Returns the vectors by value, so the tuple owns copies and stays valid after the temporary state
// that both Hermite lambdas pass in is gone. Position comes first. Both elements have the same
// type, so swapping them would still compile and silently change what Python callers unpack.
std::tuple<Vector, Vector> position_velocity(const math::HermiteState& s) { return {s.position, s.velocity}; }

// Turns the library's optional line into an optional pair that can be handed to Python. For t =
// {0, 1, 2} and y = {1, 3, 5} the line is y = 1 + 2t, so the result is (1, 2) up to rounding.
std::optional<std::tuple<double, double>> regression(const std::vector<double>& t, const std::vector<double>& y) {
  auto line = math::linear_regression(t, y);
  // Having no line is an ordinary outcome here, not an error: it leaves as an empty optional,
  // whereas fit_multi passes its failures on as an error value.
  if (!line) return std::nullopt;
  // The order is part of the Python interface, intercept before slope. Both are doubles, so the
  // compiler would not notice a swap.
  return std::tuple{line->intercept, line->slope};
}

// Fits all ordinate lists in one library call, then unpacks the coefficient matrix into nested
// lists, one matrix column per ordinate list. Three ordinate lists at degree 2 give three lists of
// three coefficients each.
std::expected<std::vector<std::vector<double>>, math::ChebyshevFitError> fit_multi(
    const std::vector<double>& xs, const std::vector<std::vector<double>>& columns, std::uint64_t degree) {
  // The empty braces build an expected that holds a value, an empty outer list, and not an error.
  // This comes before the fit, so xs and degree are not looked at: no columns with empty xs and
  // degree 5 still succeeds.
  if (columns.empty()) return {};
  // All columns go in together because the decomposition depends only on xs and degree. Calling
  // the single-column fit in a loop would repeat that work for each column.
  auto fit = math::fit_chebyshev_columns(xs, columns, degree);
  // One bad column fails the whole call. No list has been built at this point, so the caller gets
  // either all columns or only the error, passed on unchanged.
  if (!fit) return std::unexpected(fit.error());
  std::vector<std::vector<double>> out;
  // Eigen's sizes are signed, hence Eigen::Index for the counter. Going up from 0 keeps the
  // results in the order of the ordinate lists.
  for (Eigen::Index j = 0; j < fit->cols(); ++j) {
    // This is a view into the matrix held by fit, not a copy, so fit has to stay alive and
    // unchanged while the view is read.
    auto column = fit->col(j);
    // The pointer pair copies one contiguous run, which relies on Eigen's default column-major
    // storage. With two columns of three coefficients, j = 1 copies stored elements 3 to 5. In a
    // row-major matrix the same pointers would run across coefficients of different columns.
    out.emplace_back(column.data(), column.data() + column.size());
  }
  return out;
}

}  // namespace

// Builds the table of plain numerical functions, each entry pairing a Python name and its argument
// names with a small lambda and a docstring. The argument names have to follow the order of the
// lambda's parameters. The table's order is not the one fill_math_module asks for: that function
// names its entries itself, so a renamed entry has to be renamed there too.
std::span<PyMethodDef* const> numerical_functions() {
  // The returned span does not own its elements, so the array must outlive the call. Being static,
  // it is filled once, on the first call, and later calls return the same pointers.
  static PyMethodDef* defs[] = {
      function(
          "rms", {"values"}, [](const std::vector<double>& v) { return math::rms(v); },
          "Root mean square, sqrt(sum(x**2) / n), summed in list order.\n\n"
          "Args:\n    values (list[float]): The samples.\n\n"
          "Returns:\n    float | None: The root mean square, or None for an empty list."),
      function(
          "mean", {"values"}, [](const std::vector<double>& v) { return math::mean(v); },
          "Arithmetic mean, summed in list order.\n\n"
          "Args:\n    values (list[float]): The samples.\n\n"
          "Returns:\n    float | None: The mean, or None for an empty list."),
      function(
          "median", {"values"}, [](const std::vector<double>& v) { return math::median_f64(v); },
          "Median, found by selection in expected linear time.\n\n"
          "For an even count it is the mean of the two middle values. NaN compares neither smaller\n"
          "nor larger than anything, so with NaN present the result is whatever the selection\n"
          "leaves in the middle.\n\n"
          "Args:\n    values (list[float]): The samples (not changed).\n\n"
          "Returns:\n    float | None: The median, or None for an empty list."),
      function(
          "actan", {"y", "x"}, [](double y, double x) { return math::actan(y, x); },
          "Four-quadrant arctangent in [0, 2*pi).\n\n"
          "atan2(y, x), raised by one turn when negative; -0.0 stays -0.0 and NaN propagates.\n\n"
          "Args:\n    y (float): Ordinate.\n    x (float): Abscissa.\n\n"
          "Returns:\n    float: The angle [rad]."),
      function(
          "safe_ln", {"x"}, [](double x) { return math::safe_ln(x); },
          "Natural logarithm with a floor for non-positive arguments.\n\n"
          "Args:\n    x (float): The argument.\n\n"
          "Returns:\n    float: ln(x) for x > 0, ln(1e-300) = -690.7755278982137 for x <= 0, NaN for NaN."),
      function(
          "safe_acos", {"x"}, [](double x) { return math::safe_acos(x); },
          "Arccosine with the argument clamped to [-1, 1].\n\n"
          "Args:\n    x (float): The cosine; NaN passes through.\n\n"
          "Returns:\n    float: The angle in [0, pi] [rad]."),
      function(
          "safe_asin", {"x"}, [](double x) { return math::safe_asin(x); },
          "Arcsine with the argument clamped to [-1, 1].\n\n"
          "Args:\n    x (float): The sine; NaN passes through.\n\n"
          "Returns:\n    float: The angle in [-pi/2, pi/2] [rad]."),
      function(
          "wrap_angle", {"angle"}, [](double a) { return math::wrap_angle(a); },
          "Angle wrapped into [0, 2*pi] (up to rounding).\n\n"
          "The fmod remainder, raised by one turn when negative: a tiny negative angle gives\n"
          "exactly 6.283185307179586 and -2*pi gives -0.0.\n\n"
          "Args:\n    angle (float): The angle [rad].\n\n"
          "Returns:\n    float: The wrapped angle [rad]; NaN for non-finite input."),
      function(
          "wrap_degrees", {"angle"}, [](double a) { return math::wrap_degrees(a); },
          "Angle wrapped into [0, 360] (up to rounding), as wrap_angle does in radians.\n\n"
          "Args:\n    angle (float): The angle [deg].\n\n"
          "Returns:\n    float: The wrapped angle [deg]; NaN for non-finite input."),
      function(
          "wrap_delta_angle", {"delta"}, [](double d) { return math::wrap_delta_angle(d); },
          "Angle difference wrapped into [-pi, pi).\n\n"
          "Args:\n    delta (float): The difference [rad].\n\n"
          "Returns:\n    float: The wrapped difference [rad]; pi itself gives -pi."),
      function(
          "get_fractional_modulo", {"a", "b"}, [](double a, double b) { return math::get_fractional_modulo(a, b); },
          "Truncated remainder a - b * trunc(a / b), with the sign of a.\n\n"
          "Args:\n    a (float): Dividend.\n    b (float): Divisor.\n\n"
          "Returns:\n    float: The remainder; NaN for b = 0."),
      function(
          "linear_regression", {"t", "y"},
          [](const std::vector<double>& t, const std::vector<double>& y) { return regression(t, y); },
          "Ordinary least-squares line y = intercept + slope * t.\n\n"
          "Args:\n    t (list[float]): Abscissae.\n    y (list[float]): Ordinates.\n\n"
          "Returns:\n    tuple[float, float] | None: (intercept, slope), or None for fewer than two\n"
          "    samples, lists of different lengths, or a normal-equation determinant below 1e-18\n"
          "    in magnitude."),
      function(
          "get_4pt_barycentric_weights", {"xs"},
          [](const math::Quad& xs) { return math::get_4pt_barycentric_weights(xs); },
          "Barycentric weights of four nodes, w_i = 1 / prod_{j != i}(x_i - x_j).\n\n"
          "Compute them once per node set; coincident nodes give infinite weights.\n\n"
          "Args:\n    xs (tuple[float, float, float, float]): The nodes.\n\n"
          "Returns:\n    tuple[float, float, float, float]: The weights."),
      function(
          "get_4pt_barycentric_coefficients", {"x", "xs", "weights"},
          [](double x, const math::Quad& xs, const math::Quad& w) {
            // Nodes and weights share one type, so their order here matters and is not checked by
            // the compiler. Nodes 0, 1, 2, 3 have weights -1/6, 1/2, -1/2, 1/6; at x = 1.5 the
            // coefficients are -0.0625, 0.5625, 0.5625, -0.0625, which sum to 1.
            return math::get_4pt_barycentric_coefficients(x, xs, w);
          },
          "Interpolation coefficients at x from four nodes and their barycentric weights.\n\n"
          "At a node the unit tuple for that node is returned exactly.\n\n"
          "Args:\n    x (float): Where to interpolate.\n"
          "    xs (tuple[float, float, float, float]): The nodes.\n"
          "    weights (tuple[float, float, float, float]): From get_4pt_barycentric_weights.\n\n"
          "Returns:\n    tuple[float, float, float, float]: Coefficients summing to 1 up to rounding."),
      function(
          "apply_4pt_coefficients", {"coeffs", "ys"},
          [](const math::Quad& c, const math::Quad& ys) { return math::apply_4pt_coefficients(c, ys); },
          "The interpolated value c0*y0 + c1*y1 + c2*y2 + c3*y3.\n\n"
          "Args:\n    coeffs (tuple[float, float, float, float]): From get_4pt_barycentric_coefficients.\n"
          "    ys (tuple[float, float, float, float]): Values at the nodes.\n\n"
          "Returns:\n    float: The interpolated value."),
      function(
          "fit_chebyshev", {"xs", "ys", "degree"},
          [](const std::vector<double>& xs, const std::vector<double>& ys, std::uint64_t degree) {
            // With exactly degree + 1 distinct abscissae the series passes through the samples.
            // For xs = {-1, 0, 1}, ys = {1, 0, 1} and degree 2 the samples lie on x², which is 0.5
            // T0 + 0.5 T2, so the coefficients are 0.5, 0, 0.5 up to rounding.
            return math::fit_chebyshev(xs, ys, degree);
          },
          "Least-squares Chebyshev series of the first kind through samples.\n\n"
          "The abscissae are used as given; map the interval onto [-1, 1] first, where the basis\n"
          "is well conditioned.\n\n"
          "Args:\n    xs (list[float]): Abscissae.\n    ys (list[float]): Ordinates.\n"
          "    degree (int): Degree of the series.\n\n"
          "Returns:\n    list[float]: The coefficients c_0 ... c_degree.\n\n"
          "Raises:\n    ValueError: Lengths differ, fewer than degree + 1 samples, or the abscissae\n"
          "        do not span enough distinct points (rank-deficient design matrix)."),
      function(
          "fit_chebyshev_multi", {"xs", "ys_columns", "degree"},
          [](const std::vector<double>& xs, const std::vector<std::vector<double>>& columns, std::uint64_t degree) {
            // Goes through fit_multi and not straight to the library, because the library's matrix
            // still has to become nested lists. Over xs = {-1, 0, 1} at degree 2, the columns {1,
            // 0, 1} and {-1, 0, 1} give {0.5, 0, 0.5} and {0, 1, 0} up to rounding.
            return fit_multi(xs, columns, degree);
          },
          "Chebyshev fits of several ordinate lists against one abscissa list.\n\n"
          "One decomposition serves every column; each result equals fit_chebyshev of that\n"
          "column alone, bit for bit. An empty ys_columns gives an empty list at once.\n\n"
          "Args:\n    xs (list[float]): Abscissae.\n"
          "    ys_columns (list[list[float]]): Ordinate lists.\n"
          "    degree (int): Degree of the series.\n\n"
          "Returns:\n    list[list[float]]: One coefficient list per column, in column order.\n\n"
          "Raises:\n    ValueError: As fit_chebyshev; the first column of the wrong length is reported."),
      function(
          "eval_chebyshev", {"coefficients", "x"},
          [](const std::vector<double>& c, double x) { return math::eval_chebyshev(c, x); },
          "Value of a Chebyshev series at x (Clenshaw's recurrence).\n\n"
          "x is not clamped: outside [-1, 1] the series is extrapolated.\n\n"
          "Args:\n    coefficients (list[float]): c_0 ... c_n.\n    x (float): Where to evaluate.\n\n"
          "Returns:\n    float: The value; 0.0 for no coefficients."),
  };
  // The span takes its length from the array type, so a new entry needs no count to be updated.
  return defs;
}

// Builds the table of the two Hermite interpolators. Both reduce the library's state to a
// (position, velocity) pair through position_velocity, so their results have the same shape; they
// differ in taking loose vectors or whole endpoint objects.
std::span<PyMethodDef* const> hermite_functions() {
  static PyMethodDef* defs[] = {
      function(
          "cubic_hermite", {"p0", "v0", "p1", "v1", "h", "tau"},
          [](const Vector& p0, const Vector& v0, const Vector& p1, const Vector& v1, double h, double tau) {
            // The four vectors share one type, so only their order tells start from end and
            // position from velocity. Moving from rest at 0 to rest at 1 along one axis with h = 2
            // and tau = 0.5 gives position 0.5 and velocity 1.5 / 2 = 0.75, since the slope in tau
            // is divided by h.
            return position_velocity(math::cubic_hermite_state(p0, v0, p1, v1, h, tau));
          },
          "Cubic Hermite interpolation between two endpoints with positions and velocities.\n\n"
          "Nothing is checked: h = 0 gives non-finite velocities and tau outside [0, 1]\n"
          "extrapolates.\n\n"
          "Args:\n    p0 (tuple[float, float, float]): Start position.\n"
          "    v0 (tuple[float, float, float]): Start velocity [position unit/s].\n"
          "    p1 (tuple[float, float, float]): End position.\n"
          "    v1 (tuple[float, float, float]): End velocity [position unit/s].\n"
          "    h (float): Interval length [s].\n    tau (float): Fraction of the interval.\n\n"
          "Returns:\n    tuple[tuple[float, float, float], tuple[float, float, float]]: Position and velocity."),
      function(
          "quintic_hermite", {"start", "end", "h", "tau"},
          [](const math::HermiteEndpoint& start, const math::HermiteEndpoint& end, double h, double tau) {
            // The accelerations change the path even when they are zero: the rest-to-rest move
            // from 0 to 1 with h = 2 and tau = 0.5 again gives position 0.5, but velocity 1.875 /
            // 2 = 0.9375.
            return position_velocity(math::quintic_hermite_state(start, end, h, tau));
          },
          "Quintic Hermite interpolation between two endpoints with positions, velocities and\n"
          "accelerations.\n\n"
          "Args:\n    start (HermiteEndpoint): The endpoint at tau = 0.\n"
          "    end (HermiteEndpoint): The endpoint at tau = 1.\n"
          "    h (float): Interval length [s].\n    tau (float): Fraction of the interval.\n\n"
          "Returns:\n    tuple[tuple[float, float, float], tuple[float, float, float]]: Position and velocity."),
  };
  return defs;
}

}  // namespace nv::py
