#include "bodies/batch_integrator/gpu_density_table.hpp"

namespace nv::bodies {

std::array<double, 3> preview_position(std::span<const double>, std::uint32_t, std::uint32_t, std::uint32_t) {
  return {0, 0, 0};
}

std::expected<std::vector<double>, PropagationError> build_density_table_cpu(std::span<const double>,
                                                                             std::span<const DensityEpochContext>,
                                                                             std::uint32_t, double,
                                                                             const DensityFunction&) {
  return std::unexpected(PropagationError{PropagationErrorKind::Generic, "the CPU density table is not built yet"});
}

}  // namespace nv::bodies
