#include "gpu/gj8_gpu/gj8_propagation.hpp"

namespace nv::gpu {

namespace {

DeviceFailure not_built() {
  return DeviceFailure{DeviceFailure::Kind::NotTaken, "the Gauss-Jackson 8 propagation kernel is not available"};
}

}  // namespace

DeviceResult<Gj8BufferSet> create_gj8_buffer_set(const GpuContext&, std::span<const Gj8SatProps>,
                                                 std::span<const double>) {
  return std::unexpected(not_built());
}

DeviceResult<Gj8Output> submit_gj8_propagation(const Gj8PassInputs&, const DensityTableSource&, bool) {
  return std::unexpected(not_built());
}

DeviceResult<std::vector<double>> read_back_gj8_output(const GpuContext&, const Gj8Output&) {
  return std::unexpected(not_built());
}

DeviceResult<void> verify_gj8_completion(const GpuContext&, const Gj8Output&) { return std::unexpected(not_built()); }

}  // namespace nv::gpu
