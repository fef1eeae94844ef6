// The batch kernel built for the avx512 instruction set (compile options in CMakeLists.txt).
#include "propagation/sgp4_batch/detail/kernel.hpp"

#if defined(__x86_64__) || defined(__i386__)

#define NV_KERNEL_NS avx512
#include "propagation/sgp4_batch/detail/kernel_impl.inc"

namespace nv::sgp4::detail {
namespace {
constinit const KernelTable table{&avx512::near_earth, &avx512::deep_space_secular, &avx512::deep_space_finish,
                                  &avx512::sincos_many, &avx512::atan2_many, "avx512"};
}  // namespace
const KernelTable& kernel_avx512() { return table; }
}  // namespace nv::sgp4::detail

#else

namespace nv::sgp4::detail {
// No such instruction set on this processor family.
const KernelTable& kernel_avx512() { return kernel_baseline(); }
}  // namespace nv::sgp4::detail

#endif
