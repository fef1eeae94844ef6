// The batch kernel built for the baseline instruction set of the target (compile options in
// CMakeLists.txt).
#include "propagation/sgp4_batch/detail/kernel.hpp"

#define NV_KERNEL_NS baseline
#define NV_KERNEL_TABLE kernel_baseline
#include "propagation/sgp4_batch/detail/kernel_impl.inc"
