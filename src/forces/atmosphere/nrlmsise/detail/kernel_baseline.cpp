// The many-point kernel built for the baseline instruction set of the target (compile options
// in CMakeLists.txt).
#include "forces/atmosphere/nrlmsise/detail/kernel.hpp"

#define NV_MSIS_KERNEL_NS baseline
#define NV_MSIS_KERNEL_TABLE kernel_baseline
#include "forces/atmosphere/nrlmsise/detail/kernel_impl.inc"
