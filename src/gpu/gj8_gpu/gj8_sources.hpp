// The texts of the three batch Gauss-Jackson 8 propagation kernels: the double-single library, the
// force model, one drag piece and the kernel, with the workgroup size substituted.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "gpu/gj8_gpu/gj8_nrlmsise_pieces.hpp"
#include "gpu/shader_sources.hpp"

namespace nv::gpu {

// `nrlm_drag_accel` returning zero, for runs without drag.
extern const std::string_view GJ8_NO_DRAG_PIECE;
// `nrlm_drag_accel` reading one density per satellite and density epoch from `gj8_density_table`.
extern const std::string_view GJ8_TABLE_DRAG_PIECE;

std::string gj8_no_drag_source(TwoProduct product);
std::string gj8_nrlmsise_source(TwoProduct product);
// With the single-precision in-kernel atmosphere as its drag piece; the marker error when the
// embedded model text cannot be cut.
std::expected<std::string, NrlmsiseShaderError> gj8_nrlmsise_fused_source(TwoProduct product);

}  // namespace nv::gpu
