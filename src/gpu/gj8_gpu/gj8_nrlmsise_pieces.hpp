// The NRLMSISE-00 pieces of batch Gauss-Jackson 8 on the GPU: the single-precision drag piece the
// fused propagation kernel is assembled with, and the density-table pass that evaluates the
// 64-bit model once per satellite and density epoch along a preview trajectory.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/force_model_gpu/gj8_resources.hpp"
#include "gpu/submission.hpp"

namespace nv::gpu {

inline constexpr std::uint32_t GJ8_DENSITY_WORKGROUP_SIZE = 256;
inline constexpr std::uint32_t GJ8_STARTUP_EPOCH_COUNT = 41;

// The two marker lines the NRLMSISE-00 text is cut at.
inline constexpr std::string_view NRLMSISE_LOW_LEVEL_MARKER = "// ─── Low-level helpers ───";
inline constexpr std::string_view NRLMSISE_DRAG_MARKER =
    "// ─── Drag acceleration via NRLMSISE density (f64 wrapper) ───";

// A marker missing from the embedded model text: the kernel that needs it cannot be assembled.
struct NrlmsiseShaderError {
  std::string message;  // "nrlmsise shader missing low-level marker" / "... drag marker"
  friend bool operator==(const NrlmsiseShaderError&, const NrlmsiseShaderError&) = default;
};

// The drag piece of the fused propagation kernel: the single-precision preface, the low-level
// marker, the model body rewritten to 32 bits, and the mixed-precision `nrlm_drag_accel`.
// `nrlmsise_text` defaults to the embedded model.
std::expected<std::string, NrlmsiseShaderError> build_gj8_fused_drag_piece();
std::expected<std::string, NrlmsiseShaderError> build_gj8_fused_drag_piece(std::string_view nrlmsise_text);

// The density-table kernel: its header, the 64-bit model up to the drag marker, its entry point.
std::expected<std::string, NrlmsiseShaderError> gj8_nrlmsise_density_source();
std::expected<std::string, NrlmsiseShaderError> gj8_nrlmsise_density_source(std::string_view nrlmsise_text);

// Workgroups of the density kernel for n_sats x density_epochs entries: x within 65535, the rest
// folded into y; the kernel's row width is 256 x groups_x.
DispatchFold gj8_density_dispatch(std::uint32_t n_sats, std::uint32_t density_epochs);

// Runs the density-table kernel over `preview_output` (rows of six 64-bit values,
// `samples_per_sat` rows per satellite) with the epoch records of `epoch_data` (48 floats per
// density epoch) and returns "gj8_nrlmsise_density_table_gpu": density_epochs values per
// satellite, satellite-major, in kg/m^3 (8 bytes at least). The buffer stays on the device for the
// next propagation pass. Waits until the device has finished the pass (within the read-back
// deadline), so a device failure fails this call.
// NotTaken: no 64-bit floats, the pipeline did not build, sizes past the device's limits or
// inconsistent with the buffers; DeviceError: the device failed or did not answer in time.
DeviceResult<Buffer> run_gj8_density_table_pass(const GpuContext& context, const Gj8DeviceResources& resources,
                                                const Buffer& preview_output, const Buffer& epoch_data,
                                                std::uint32_t n_sats, std::uint32_t samples_per_sat,
                                                std::uint32_t density_epochs, double r_eq_km);

// Reads a density table back: its n_sats x density_epochs values (one zero for an empty roster,
// whose table still holds one value). DeviceError on any device or mapping failure.
DeviceResult<std::vector<double>> read_back_density_table(const GpuContext& context, const Buffer& table);

}  // namespace nv::gpu
