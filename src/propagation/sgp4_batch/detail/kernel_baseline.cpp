// The batch kernel built for the baseline instruction set (compile options in CMakeLists.txt).
#include "propagation/sgp4_batch/detail/kernel.hpp"

#if 1

#define NV_KERNEL_NS baseline
#include "propagation/sgp4_batch/detail/kernel_impl.inc"

namespace nv::sgp4::detail {
namespace {
constinit const KernelTable table{&baseline::near_earth, &baseline::deep_space_secular, &baseline::deep_space_finish,
                                  &baseline::sincos_many, &baseline::atan2_many, "baseline"};
}  // namespace
const KernelTable& kernel_baseline() { return table; }
}  // namespace nv::sgp4::detail

#else

namespace nv::sgp4::detail {
// No such instruction set on this processor family.
const KernelTable& kernel_baseline() { return kernel_baseline(); }
}  // namespace nv::sgp4::detail

#endif
