#include "gpu/gj8_gpu/gj8_nrlmsise_pieces.hpp"

#include <algorithm>

namespace nv::gpu {

std::expected<std::string, NrlmsiseShaderError> build_gj8_fused_drag_piece(std::string_view) {
  return std::unexpected(NrlmsiseShaderError{"nrlmsise shader missing low-level marker"});
}

std::expected<std::string, NrlmsiseShaderError> build_gj8_fused_drag_piece() { return build_gj8_fused_drag_piece({}); }

std::expected<std::string, NrlmsiseShaderError> gj8_nrlmsise_density_source(std::string_view) {
  return std::unexpected(NrlmsiseShaderError{"nrlmsise shader missing drag marker"});
}

std::expected<std::string, NrlmsiseShaderError> gj8_nrlmsise_density_source() {
  return gj8_nrlmsise_density_source({});
}

DispatchFold gj8_density_dispatch(std::uint32_t n_sats, std::uint32_t density_epochs) {
  const std::uint32_t items = n_sats * density_epochs;
  const std::uint32_t groups = std::max<std::uint32_t>(1, (items + 255) / 256);
  const std::uint32_t gx = std::min<std::uint32_t>(groups, 65535);
  const std::uint32_t gy = (groups + gx - 1) / gx;
  return DispatchFold{gx, gy, 256 * gx};
}

DeviceResult<Buffer> run_gj8_density_table_pass(const GpuContext&, const Gj8DeviceResources&, const Buffer&,
                                                const Buffer&, std::uint32_t, std::uint32_t, std::uint32_t, double) {
  return std::unexpected(DeviceFailure{DeviceFailure::Kind::NotTaken, "the density-table pass is not built yet"});
}

DeviceResult<std::vector<double>> read_back_density_table(const GpuContext&, const Buffer&) {
  return std::unexpected(DeviceFailure{DeviceFailure::Kind::NotTaken, "the density-table pass is not built yet"});
}

}  // namespace nv::gpu
