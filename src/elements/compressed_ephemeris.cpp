/*
 * Replaces a run of state knots by Chebyshev fits over consecutive time segments and evaluates
 * them again at a requested epoch. Compression places the knots in seconds after the first one,
 * cuts that line into equal spans with a shorter last one where needed, and fits six components
 * per segment. Lookup finds the segment by division, maps the time to the abscissa used in the fit
 * and sums the series, so the offsets, the mapping and the coefficient layout must agree on both
 * sides.
 */
#include "elements/compressed_ephemeris.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "math/chebyshev.hpp"

namespace nv {

namespace {

// Shortest round-trip digits without exponent: 0, -60, 0.5.
std::string plain_number(double value) {
  // Fixed notation can be long: the largest double has 309 digits before the point, which this
  // buffer holds.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return ec == std::errc{} ? std::string(buffer, end) : fmt::format("{}", value);
}

CompressionError fail(std::string message) { return CompressionError{std::move(message)}; }

// Clenshaw's recurrence over coefficient k of component c at coefficients[6k + c].
double clenshaw_strided(const std::vector<double>& coefficients, std::size_t component, double x) {
  // The number of terms comes from the stored size, not from the requested degree.
  const std::size_t n = coefficients.size() / 6;
  if (n == 0) return 0.0;
  if (n == 1) return coefficients[component];
  double b1 = 0.0, b2 = 0.0;
  // The loop stops at k = 1 because the constant term enters with x instead of 2x. For three
  // coefficients c0, c1, c2 the result is c0 + c1·x + c2·(2x² − 1).
  for (std::size_t k = n - 1; k >= 1; --k) {
    const double b = ((x + x) * b1 + coefficients[6 * k + component]) - b2;
    b2 = b1;
    b1 = b;
  }
  return (x * b1 + coefficients[component]) - b2;
}

}  // namespace

std::expected<CompressedEphemeris, CompressionError> CompressedEphemeris::compress(const EphemerisKnots& knots,
                                                                                   TimeSpan segment_span,
                                                                                   std::uint64_t degree) {
  const std::size_t n = knots.size();
  if (n < 2)
    return std::unexpected(
        fail(fmt::format("compression needs at least 2 source knots to span a time interval but got {}", n)));
  const double S = segment_span.in_seconds();
  // Written as a negation so that NaN is refused as well.
  if (!(S > 0.0))
    return std::unexpected(fail("segment span must be strictly positive but got " + plain_number(S) + " s"));

  std::vector<double> t(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto span = knots.epoch(i).difference(knots.front_epoch());
    if (!span)
      return std::unexpected(fail(
          fmt::format("source knot {} cannot be placed on the time line of knot 0: {}", i, span.error().to_string())));
    t[i] = span->in_seconds();
  }
  // The binary searches below need sorted times. Equal neighbours are allowed.
  for (std::size_t i = 1; i < n; ++i)
    if (t[i - 1] > t[i])
      return std::unexpected(fail(fmt::format(
          "source knot {} is out of chronological order; compression requires non-decreasing knot epochs", i)));

  const double L = t[n - 1];
  // With L = 150 s and S = 60 s this gives 3 segments: 0 to 60, 60 to 120 and 120 to 150. When all
  // knots share one epoch L is 0, and the minimum of 1 still yields a segment.
  const std::uint64_t count = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(L / S)), 1);

  CompressedEphemeris out;
  // Bounded by the knot count so that a tiny span over a long arc does not reserve a huge block up
  // front.
  out.segments.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, n)));
  std::vector<double> abscissae;
  std::array<std::vector<double>, 6> columns;
  for (std::uint64_t k = 0; k < count; ++k) {
    // Multiplying by k, instead of adding S repeatedly, keeps rounding errors from building up
    // along the arc.
    const double a = S * static_cast<double>(k);
    const double b = std::min(S * static_cast<double>(k + 1), L);
    // Both ends are inclusive, so a knot on a boundary, such as 60 s above, takes part in the fits
    // on either side of it.
    const auto first = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), a) - t.begin());
    const auto last = static_cast<std::size_t>(std::upper_bound(t.begin(), t.end(), b) - t.begin());
    for (std::size_t i = first; i < last; ++i)
      if (!knots.has_velocity(i))
        return std::unexpected(fail(fmt::format(
            "source knot {} has no velocity; all six Cartesian components are required for compression", i)));

    // Centre and half width map the segment to [-1, 1]: between 60 and 120 s, a knot at 75 s lands
    // at -0.5.
    const double m = (a + b) * 0.5;
    const double h = (b - a) * 0.5;
    abscissae.clear();
    for (auto& column : columns) column.clear();
    for (std::size_t i = first; i < last; ++i) {
      // A segment of zero width (an arc whose knots share one epoch) has every knot at its
      // centre; 0/0 would hand NaN to the decomposition.
      abscissae.push_back(h == 0.0 ? 0.0 : (t[i] - m) / h);
      const CartesianVector r = knots.position(i);
      const CartesianVector v = *knots.velocity(i);
      const double values[6] = {r.x, r.y, r.z, v.x, v.y, v.z};
      for (std::size_t c = 0; c < 6; ++c) columns[c].push_back(values[c]);
    }
    auto fit = math::fit_chebyshev_columns(abscissae, columns, degree);
    if (!fit)
      return std::unexpected(fail(fmt::format("segment {} could not be fitted: {}", k, fit.error().to_string())));

    CompressedSegment segment;
    // Stored row by row, six components per coefficient, which is the stride clenshaw_strided
    // expects.
    segment.coefficients.resize(6 * static_cast<std::size_t>(fit->rows()));
    for (Eigen::Index row = 0; row < fit->rows(); ++row)
      for (Eigen::Index c = 0; c < 6; ++c) segment.coefficients[6 * row + c] = (*fit)(row, c);
    segment.start_offset = a;
    segment.end_offset = b;
    out.segments.push_back(std::move(segment));
  }
  out.start_epoch = knots.front_epoch();
  out.segment_span = segment_span;
  out.degree = degree;
  out.reference_frame = knots.frame(0);
  return out;
}

std::optional<CartesianState> CompressedEphemeris::state_at_epoch(const ModifiedJulianDate& epoch) const {
  if (segments.empty()) return std::nullopt;
  const auto span = epoch.difference(start_epoch);
  if (!span) return std::nullopt;
  const double o = span->in_seconds();
  // Times outside the fitted arc give no state, as a polynomial is not to be extended past its
  // interval. Both end points are accepted.
  if (o < segments.front().start_offset || o > segments.back().end_offset) return std::nullopt;
  const double S = segment_span.in_seconds();
  const double last = static_cast<double>(segments.size() - 1);
  // The clamp matters at the very end: with two 60 s segments, o = 120 gives index 2 and is
  // brought back to 1.
  const auto& segment = segments[static_cast<std::size_t>(std::min(std::max(std::floor(o / S), 0.0), last))];
  // Uses the segment's own offsets, not S, because the last segment may be shorter.
  const double x =
      (o - (segment.end_offset + segment.start_offset) * 0.5) / ((segment.end_offset - segment.start_offset) * 0.5);
  double v[6];
  for (std::size_t c = 0; c < 6; ++c) v[c] = clenshaw_strided(segment.coefficients, c, x);
  // The velocity comes from its own three fitted columns, not from differentiating the position.
  return CartesianState{epoch, CartesianVector{v[0], v[1], v[2]}, CartesianVector{v[3], v[4], v[5]}, std::nullopt,
                        reference_frame};
}

// The end is the last knot's offset, not a multiple of the span: 150 s in the example above, not
// 180 s.
std::optional<std::pair<ModifiedJulianDate, ModifiedJulianDate>> CompressedEphemeris::epoch_range() const {
  if (segments.empty()) return std::nullopt;
  return std::pair{start_epoch.add_span(TimeSpan::from_seconds(segments.front().start_offset)),
                   start_epoch.add_span(TimeSpan::from_seconds(segments.back().end_offset))};
}

}  // namespace nv
