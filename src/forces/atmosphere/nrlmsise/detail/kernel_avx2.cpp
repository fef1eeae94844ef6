// The many-point kernel built for AVX2 (compile options in CMakeLists.txt).
#include "forces/atmosphere/nrlmsise/detail/kernel.hpp"

#if defined(__x86_64__) || defined(__i386__)
#define NV_MSIS_KERNEL_NS avx2
#define NV_MSIS_KERNEL_TABLE kernel_avx2
#include "forces/atmosphere/nrlmsise/detail/kernel_impl.inc"
#else
// No such instruction set on this processor family.
const nv::bodies::nrlmsise::detail::KernelTable& nv::bodies::nrlmsise::detail::kernel_avx2() {
  return kernel_baseline();
}
#endif
