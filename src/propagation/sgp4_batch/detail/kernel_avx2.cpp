// The batch kernel built for the avx2 instruction set (compile options in CMakeLists.txt).
#include "propagation/sgp4_batch/detail/kernel.hpp"

#if defined(__x86_64__) || defined(__i386__)

#define NV_KERNEL_NS avx2
#include "propagation/sgp4_batch/detail/kernel_impl.inc"

namespace nv::sgp4::detail {
namespace {
constinit const KernelTable table{&avx2::near_earth, &avx2::deep_space_secular, &avx2::deep_space_finish,
                                  &avx2::sincos_many, &avx2::atan2_many, "avx2"};
}  // namespace
const KernelTable& kernel_avx2() { return table; }
}  // namespace nv::sgp4::detail

#else

namespace nv::sgp4::detail {
// No such instruction set on this processor family.
const KernelTable& kernel_avx2() { return kernel_baseline(); }
}  // namespace nv::sgp4::detail

#endif
