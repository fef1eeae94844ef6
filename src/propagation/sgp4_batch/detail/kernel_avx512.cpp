// The batch kernel built for AVX512 (compile options in CMakeLists.txt).
#include "propagation/sgp4_batch/detail/kernel.hpp"

#if defined(__x86_64__) || defined(__i386__)
#define NV_KERNEL_NS avx512
#define NV_KERNEL_TABLE kernel_avx512
#include "propagation/sgp4_batch/detail/kernel_impl.inc"
#else
// No such instruction set on this processor family.
const nv::sgp4::detail::KernelTable& nv::sgp4::detail::kernel_avx512() { return kernel_baseline(); }
#endif
