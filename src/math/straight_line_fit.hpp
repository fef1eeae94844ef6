// Unweighted least-squares straight line y = intercept + slope·x through sample pairs.
//
// Inputs: pairs (x, y) in the caller's order. Output: (intercept, slope), or nothing with fewer
// than two pairs or when the normal determinant D = n·Σx² − (Σx)² satisfies |D| < 1e-18. A NaN
// determinant (a non-finite sample) is not caught by that test and gives a NaN line; callers
// that need finite results check them.
#pragma once

#include <optional>
#include <span>
#include <utility>

namespace nv::math {

struct StraightLine {
  double intercept = 0.0;
  double slope = 0.0;
  double at(double x) const { return intercept + slope * x; }
};

std::optional<StraightLine> fit_straight_line(std::span<const std::pair<double, double>> samples);
// The same over two parallel arrays (no pair list built).
std::optional<StraightLine> fit_straight_line(std::span<const double> x, std::span<const double> y);

}  // namespace nv::math
