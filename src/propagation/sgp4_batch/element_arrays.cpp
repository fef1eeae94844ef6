/*
 * Builds the structure-of-arrays form of a satellite batch from records, from a contiguous range
 * of another batch, or from a list of positions in one. All three builders expand the field lists
 * of element_fields.hpp, so a field added there is sized, copied or zeroed without edits here.
 * Inputs and kernel-rewritten fields carry over, while outputs and status start at zero.
 */
#include "propagation/sgp4_batch/element_arrays.hpp"

namespace nv::sgp4 {

Sgp4ElementArrays Sgp4ElementArrays::from_records(std::span<const satrec* const> records) {
  Sgp4ElementArrays a;
  const std::size_t n = records.size();
  a.count = n;
  // Sized first and filled by index: a whole catalogue is some sixty appends per record.
  a.isimp.resize(n);
  a.irez.resize(n);
#define NV_SIZE(name) a.name.resize(n);
  NV_SGP4_BATCH_CONST_FIELDS(NV_SIZE)
  NV_SGP4_BATCH_WRITTEN_FIELDS(NV_SIZE)
#undef NV_SIZE
  for (std::size_t i = 0; i < n; ++i) {
    // Dereferenced unchecked, so no pointer in the list may be null.
    const satrec& rec = *records[i];
    a.isimp[i] = rec.isimp;
    a.irez[i] = rec.irez;
#define NV_SET(name) a.name[i] = rec.name;
    NV_SGP4_BATCH_CONST_FIELDS(NV_SET)
    NV_SGP4_BATCH_WRITTEN_FIELDS(NV_SET)
#undef NV_SET
  }
#define NV_ZERO(name) a.name.assign(n, 0.0);
  NV_SGP4_BATCH_OUTPUT_FIELDS(NV_ZERO)
#undef NV_ZERO
  a.status.assign(n, 0);
  return a;
}

Sgp4ElementArrays Sgp4ElementArrays::slice(std::size_t lo, std::size_t hi) const {
  Sgp4ElementArrays a;
  // The subtraction is unsigned and would wrap if lo exceeded hi. With lo = 2 and hi = 5 the count
  // is 3 and new entry 0 is old entry 2.
  a.count = hi - lo;
  a.isimp.assign(isimp.begin() + lo, isimp.begin() + hi);
  a.irez.assign(irez.begin() + lo, irez.begin() + hi);
#define NV_COPY(name) a.name.assign(name.begin() + lo, name.begin() + hi);
  NV_SGP4_BATCH_CONST_FIELDS(NV_COPY)
  NV_SGP4_BATCH_WRITTEN_FIELDS(NV_COPY)
#undef NV_COPY
#define NV_ZERO(name) a.name.assign(a.count, 0.0);
  NV_SGP4_BATCH_OUTPUT_FIELDS(NV_ZERO)
#undef NV_ZERO
  a.status.assign(a.count, 0);
  return a;
}

Sgp4ElementArrays Sgp4ElementArrays::gather(std::span<const std::size_t> positions) const {
  Sgp4ElementArrays a;
  a.count = positions.size();
  // Positions may repeat or run backwards: {4, 1, 4} gives three entries, the first and last both
  // copies of entry 4.
  auto pick = [&](auto& out, const auto& in) {
    out.reserve(a.count);
    for (std::size_t p : positions) out.push_back(in[p]);
  };
  pick(a.isimp, isimp);
  pick(a.irez, irez);
#define NV_PICK(name) pick(a.name, name);
  NV_SGP4_BATCH_CONST_FIELDS(NV_PICK)
  NV_SGP4_BATCH_WRITTEN_FIELDS(NV_PICK)
#undef NV_PICK
#define NV_ZERO(name) a.name.assign(a.count, 0.0);
  NV_SGP4_BATCH_OUTPUT_FIELDS(NV_ZERO)
#undef NV_ZERO
  a.status.assign(a.count, 0);
  return a;
}

}  // namespace nv::sgp4
