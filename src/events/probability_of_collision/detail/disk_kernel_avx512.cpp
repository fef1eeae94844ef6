// The disk-integrand kernel built for AVX-512 (compile options in CMakeLists.txt).
#include "events/probability_of_collision/detail/disk_kernel.hpp"

#if defined(__x86_64__) || defined(__i386__)
#define NV_PC_KERNEL_NS avx512
#define NV_PC_KERNEL_WIDTH 8
#define NV_PC_KERNEL_TABLE disk_kernel_avx512
#include "events/probability_of_collision/detail/disk_kernel_impl.inc"
#else
// No such instruction set on this processor family.
const nv::pc::detail::DiskKernel& nv::pc::detail::disk_kernel_avx512() { return disk_kernel_baseline(); }
#endif
