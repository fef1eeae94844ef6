// Run-time choice of the widest disk-integrand kernel the processor runs, so one build serves
// every x86-64 machine (and every other processor through the baseline build).
#include "events/probability_of_collision/detail/disk_kernel.hpp"

namespace nv::pc::detail {

std::atomic<const DiskKernel*> forced_disk_kernel{nullptr};

const DiskKernel* disk_kernel_named(std::string_view name) {
  if (name == "baseline") return &disk_kernel_baseline();
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (name == "avx2" && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &disk_kernel_avx2();
  if (name == "avx512" && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl"))
    return &disk_kernel_avx512();
#endif
  return nullptr;
}

const DiskKernel& disk_kernel_best() {
  if (const DiskKernel* k = forced_disk_kernel.load(std::memory_order_relaxed)) return *k;
  static const DiskKernel& best = []() -> const DiskKernel& {
    for (std::string_view name : {"avx512", "avx2"})
      if (const DiskKernel* k = disk_kernel_named(name)) return *k;
    return disk_kernel_baseline();
  }();
  return best;
}

}  // namespace nv::pc::detail
