// Run-time choice of the widest kernel the processor runs, so one build serves every x86-64
// machine (and every other processor through the baseline build).
#include <atomic>

#include "propagation/sgp4_batch/detail/kernel.hpp"

namespace nv::sgp4::detail {

std::atomic<const KernelTable*> forced_kernel{nullptr};

const KernelTable* kernel_named(std::string_view name) {
  if (name == "baseline") return &kernel_baseline();
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (name == "avx2" && __builtin_cpu_supports("avx2")) return &kernel_avx2();
  if (name == "avx512" && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl"))
    return &kernel_avx512();
#endif
  return nullptr;
}

const KernelTable& kernel_best() {
  if (const KernelTable* k = forced_kernel.load(std::memory_order_acquire)) return *k;
  static const KernelTable& best = []() -> const KernelTable& {
    for (std::string_view name : {"avx512", "avx2"})
      if (const KernelTable* k = kernel_named(name)) return *k;
    return kernel_baseline();
  }();
  return best;
}

}  // namespace nv::sgp4::detail
