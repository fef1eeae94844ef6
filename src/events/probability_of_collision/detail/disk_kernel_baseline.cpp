// The disk-integrand kernel built for the baseline instruction set of the target (compile
// options in CMakeLists.txt).
#include "events/probability_of_collision/detail/disk_kernel.hpp"

#define NV_PC_KERNEL_NS baseline
#define NV_PC_KERNEL_WIDTH 2
#define NV_PC_KERNEL_TABLE disk_kernel_baseline
#include "events/probability_of_collision/detail/disk_kernel_impl.inc"
