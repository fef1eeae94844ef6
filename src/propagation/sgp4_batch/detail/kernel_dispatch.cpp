// Run-time choice of the widest kernel the processor runs, so one build serves every x86-64
// machine (and every other processor through the baseline build).
#include <atomic>

#include "propagation/sgp4_batch/detail/kernel.hpp"

namespace nv::sgp4::detail {
namespace {

std::atomic<const KernelTable*> forced{nullptr};

const KernelTable& detect() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
    return kernel_avx512();
  if (__builtin_cpu_supports("avx2")) return kernel_avx2();
#endif
  return kernel_baseline();
}

}  // namespace

const KernelTable& kernel_best() {
  if (const KernelTable* k = forced.load(std::memory_order_acquire)) return *k;
  static const KernelTable& best = detect();
  return best;
}

bool force_kernel(std::string_view name) {
  if (name.empty()) {
    forced.store(nullptr, std::memory_order_release);
    return true;
  }
  const KernelTable* k = nullptr;
  if (name == "baseline") k = &kernel_baseline();
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (name == "avx2" && __builtin_cpu_supports("avx2")) k = &kernel_avx2();
  if (name == "avx512" && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl"))
    k = &kernel_avx512();
#endif
  if (!k) return false;
  forced.store(k, std::memory_order_release);
  return true;
}

}  // namespace nv::sgp4::detail
