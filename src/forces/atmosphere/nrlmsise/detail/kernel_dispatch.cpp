// Run-time choice of the widest many-point kernel the processor runs, so one build serves every
// x86-64 machine (and every other processor through the baseline build).
#include "forces/atmosphere/nrlmsise/detail/kernel.hpp"

namespace nv::bodies::nrlmsise::detail {

const KernelTable* kernel_named(std::string_view name) {
  if (name == "baseline") return &kernel_baseline();
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (name == "avx2" && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &kernel_avx2();
#endif
  return nullptr;
}

const KernelTable& kernel_best() {
  static const KernelTable& best = []() -> const KernelTable& {
    if (const KernelTable* k = kernel_named("avx2")) return *k;
    return kernel_baseline();
  }();
  return best;
}

}  // namespace nv::bodies::nrlmsise::detail
