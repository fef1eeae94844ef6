/*
 * Splits doubles into float pairs and joins them again, with the slice form running the scalar
 * split on its values in input order.
 */
#include "gpu/double_single.hpp"

namespace nv::gpu {

std::pair<float, float> encode_ds(double x) {
  const float hi = static_cast<float>(x);
  // Infinite x makes this inf - inf: lo is NaN.
  const float lo = static_cast<float>(x - static_cast<double>(hi));
  return {hi, lo};
}

double decode_ds(float hi, float lo) { return static_cast<double>(hi) + static_cast<double>(lo); }

std::vector<float> encode_ds_slice(std::span<const double> values) {
  std::vector<float> out;
  out.reserve(values.size() * 2);
  for (double value : values) {
    const auto [hi, lo] = encode_ds(value);
    out.push_back(hi);
    out.push_back(lo);
  }
  return out;
}

}  // namespace nv::gpu
