// Double-single numbers on the host: a 64-bit value carried to a GPU kernel as two 32-bit floats
// (hi, lo) whose sum is the value to about 48 mantissa bits.
#pragma once

#include <span>
#include <utility>
#include <vector>

namespace nv::gpu {

// hi = x rounded to 32 bits; lo = (x - hi), formed in 64 bits, rounded to 32 bits.
std::pair<float, float> encode_ds(double x);
// hi + lo, both widened and added in 64 bits.
double decode_ds(float hi, float lo);
// hi, lo, hi, lo, ... for the device.
std::vector<float> encode_ds_slice(std::span<const double> values);

}  // namespace nv::gpu
