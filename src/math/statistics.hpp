// Sample statistics and the ordinary least-squares line. Sums run in list order from 0.0, so
// results do not depend on anything but the values and their order.
#pragma once

#include <optional>
#include <span>

namespace nv::math {

// sqrt(Σx²/n); none for an empty list.
std::optional<double> rms(std::span<const double> values);
// Σx/n; none for an empty list.
std::optional<double> mean(std::span<const double> values);
// The middle order statistic (odd n) or the mean of the two middle ones (even n), found by
// selection on a private copy in expected linear time; none for an empty list. NaN is neither
// smaller nor larger than anything, so with NaN present the result is that of the selection.
std::optional<double> median_f64(std::span<const double> values);

struct Line {
  double intercept;
  double slope;
};

// y ≈ intercept + slope·t. None for fewer than two samples, lists of different lengths, or when
// the normal equations' determinant is below 1e-18 in magnitude (an absolute threshold).
std::optional<Line> linear_regression(std::span<const double> t, std::span<const double> y);

}  // namespace nv::math
