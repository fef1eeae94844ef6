// The double-single self-test run once on a new device: it decides how products are formed
// (fused fma, or the split product where the adapter's fma is a multiply and an add) and whether
// the library is exact on the device at all.
#pragma once

#include <array>
#include <optional>

#include "gpu/shader_sources.hpp"

namespace nv::gpu {

struct GpuContext;

struct DsSelfTest {
  bool ran = false;
  bool fma_fused = false;
  TwoProduct chosen = TwoProduct::Fma;
  bool exact = false;             // every case right with the chosen product
  std::array<float, 16> slots{};  // the raw diagnostic buffer
};

// The operands of the two-product check: (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24, whose last term is
// exactly the rounding error of the 32-bit product.
inline constexpr float TWO_PRODUCT_FACTOR = 1.000244140625f;
inline constexpr float TWO_PRODUCT_ERROR = 5.9604644775390625e-8f;

// Judges a filled diagnostic buffer (pure; the device run is below).
DsSelfTest judge_ds_diag(const std::array<float, 16>& slots);

// Runs the diagnostic kernel on the device (it needs only the device and queue of the context).
DsSelfTest run_ds_selftest(const GpuContext& context);

}  // namespace nv::gpu
