// The batch kernel's interface: raw views of one chunk's arrays and scratch, and the phase
// functions built once per instruction set. Only plain pointers cross it, so the units
// compiled for wider instruction sets share no inline library code with the baseline build.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "propagation/sgp4_batch/element_fields.hpp"

namespace nv::sgp4::detail {

struct KernelView {
  std::size_t count = 0;
  const std::int32_t* isimp = nullptr;
  const std::int32_t* irez = nullptr;
#define NV_CONST(name) const double* name = nullptr;
#define NV_MUT(name) double* name = nullptr;
  NV_SGP4_BATCH_CONST_FIELDS(NV_CONST)
  NV_SGP4_BATCH_WRITTEN_FIELDS(NV_MUT)
  NV_SGP4_BATCH_OUTPUT_FIELDS(NV_MUT)
#undef NV_CONST
#undef NV_MUT
  std::int32_t* status = nullptr;
};

// One double per satellite for each intermediate of an epoch; filled and reused by the phases.
// clang-format off
#define NV_SGP4_BATCH_SCRATCH_FIELDS(X)                                                             \
  X(ak2) X(tempa) X(tempe) X(templ) X(am) X(em) X(inclm) X(nodem) X(argpm) X(mm) X(nm) X(ep)        \
  X(inclp) X(nodep) X(argpp) X(mp) X(sinip) X(cosip) X(kep_e) X(kep_s) X(kep_c) X(kep_u) X(axnl)    \
  X(aynl) X(kep_open) X(code) X(dp_ph) X(dp_pinc) X(dp_pl) X(dp_pgh) X(low)
// clang-format on

struct KernelScratch {
#define NV_MUT(name) double* name = nullptr;
  NV_SGP4_BATCH_SCRATCH_FIELDS(NV_MUT)
#undef NV_MUT
};

// The phase functions over satellites [0, n) of a view. Before each: `t` holds the epoch
// offsets, `status` zeros, `ak2` the squared cube root of xke / no_unkozai.
struct KernelTable {
  // Near-earth: every phase through the outputs.
  void (*near_earth)(const KernelView&, const KernelScratch&, std::size_t n);
  // Deep-space secular phase: fills tempa, tempe, templ, em, inclm, argpm, nodem, mm, nm.
  void (*deep_space_secular)(const KernelView&, const KernelScratch&, std::size_t n);
  // Deep-space rest (after the resonance walk wrote mm, nm and ak2): through the outputs.
  void (*deep_space_finish)(const KernelView&, const KernelScratch&, std::size_t n);
  // Vector sine and cosine (for tests of the polynomial kernels).
  void (*sincos)(const double* x, double* s, double* c, std::size_t n);
  void (*atan2)(const double* y, const double* x, double* out, std::size_t n);
  const char* name;
};

const KernelTable& kernel_baseline();
const KernelTable& kernel_avx2();
const KernelTable& kernel_avx512();
// The widest table the running processor supports, unless one was forced.
const KernelTable& kernel_best();
// The table "baseline", "avx2" or "avx512"; nullptr when the name is unknown or the processor
// lacks it.
const KernelTable* kernel_named(std::string_view name);
// The table kernel_best() gives instead of its own choice, when set (by the test hooks).
extern std::atomic<const KernelTable*> forced_kernel;

}  // namespace nv::sgp4::detail
