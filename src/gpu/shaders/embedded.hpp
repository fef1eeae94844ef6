// The WGSL texts compiled into the program. Each lives in its own source file under
// src/gpu/shaders/ so that editing one kernel rebuilds one object.
#pragma once

#include <string_view>

namespace nv::gpu::shaders {

extern const std::string_view association_wgsl;
extern const std::string_view conjunction_common_wgsl;
extern const std::string_view conjunction_screen_wgsl;
extern const std::string_view conjunction_screen_vs_one_wgsl;
extern const std::string_view ds_diag_wgsl;
extern const std::string_view ds_math_wgsl;
extern const std::string_view force_model_wgsl;
extern const std::string_view frame_transform_wgsl;
extern const std::string_view gj8_wgsl;
extern const std::string_view nrlmsise_layout_wgsl;
extern const std::string_view nrlmsise_epoch_wgsl;
extern const std::string_view nrlmsise_wgsl;
extern const std::string_view sgp4_deepspace_ds_wgsl;
extern const std::string_view sgp4_nearearth_ds_wgsl;
extern const std::string_view xp_mode1_wgsl;
extern const std::string_view xp_fused_wgsl;

}  // namespace nv::gpu::shaders
