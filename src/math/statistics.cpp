#include "math/statistics.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace nv::math {
namespace {

// Hoare partition around the value at the middle of [lo, hi] (after ordering the first, middle
// and last values). Each scan stops at an element that is not strictly on its side, and the
// element just swapped bounds the next scan, so the loops stay inside the range even when NaN
// makes the comparison inconsistent. Returns j with lo <= j < hi: [lo, j] is the lower part.
std::size_t partition(std::vector<double>& a, std::size_t lo, std::size_t hi) {
  const std::size_t mid = lo + (hi - lo) / 2;
  if (a[mid] < a[lo]) std::swap(a[mid], a[lo]);
  if (a[hi] < a[lo]) std::swap(a[hi], a[lo]);
  if (a[hi] < a[mid]) std::swap(a[hi], a[mid]);
  const double pivot = a[mid];
  std::size_t i = lo;
  std::size_t j = hi;
  while (true) {
    while (a[i] < pivot) ++i;
    while (pivot < a[j]) --j;
    if (i >= j) return j;
    std::swap(a[i], a[j]);
    ++i;
    --j;
  }
}

// Moves the element of rank k into a[k], with nothing larger before it and nothing smaller after.
void select(std::vector<double>& a, std::size_t k) {
  std::size_t lo = 0;
  std::size_t hi = a.size() - 1;
  while (lo < hi) {
    const std::size_t j = partition(a, lo, hi);
    if (k <= j)
      hi = j;
    else
      lo = j + 1;
  }
}

}  // namespace

std::optional<double> rms(std::span<const double> values) {
  if (values.empty()) return std::nullopt;
  double sum = 0.0;
  for (double x : values) sum += x * x;
  return std::sqrt(sum / static_cast<double>(values.size()));
}

std::optional<double> mean(std::span<const double> values) {
  if (values.empty()) return std::nullopt;
  double sum = 0.0;
  for (double x : values) sum += x;
  return sum / static_cast<double>(values.size());
}

std::optional<double> median_f64(std::span<const double> values) {
  if (values.empty()) return std::nullopt;
  std::vector<double> copy(values.begin(), values.end());
  const std::size_t k = copy.size() / 2;
  select(copy, k);
  if (copy.size() % 2 == 1) return copy[k];
  // The lower middle value is the largest of what the selection left before rank k.
  double lower = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < k; ++i)
    if (copy[i] > lower) lower = copy[i];
  return (lower + copy[k]) * 0.5;
}

std::optional<Line> linear_regression(std::span<const double> t, std::span<const double> y) {
  const std::size_t n = t.size();
  if (n < 2 || y.size() != n) return std::nullopt;
  double st = 0.0, sy = 0.0, sty = 0.0, stt = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    st += t[i];
    sy += y[i];
    sty += t[i] * y[i];
    stt += t[i] * t[i];
  }
  const double count = static_cast<double>(n);
  const double d = stt * count - st * st;
  if (std::fabs(d) < 1e-18) return std::nullopt;
  const double slope = (sty * count - st * sy) / d;
  return Line{(sy - st * slope) / count, slope};
}

}  // namespace nv::math
