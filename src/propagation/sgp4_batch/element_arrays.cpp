#include "propagation/sgp4_batch/element_arrays.hpp"

namespace nv::sgp4 {

Sgp4ElementArrays Sgp4ElementArrays::from_records(std::span<const satrec* const> records) {
  Sgp4ElementArrays a;
  a.count = records.size();
  a.isimp.reserve(a.count);
  a.irez.reserve(a.count);
#define NV_RESERVE(name) a.name.reserve(a.count);
  NV_SGP4_BATCH_CONST_FIELDS(NV_RESERVE)
  NV_SGP4_BATCH_WRITTEN_FIELDS(NV_RESERVE)
#undef NV_RESERVE
  for (const satrec* rec : records) {
    a.isimp.push_back(rec->isimp);
    a.irez.push_back(rec->irez);
#define NV_APPEND(name) a.name.push_back(rec->name);
    NV_SGP4_BATCH_CONST_FIELDS(NV_APPEND)
    NV_SGP4_BATCH_WRITTEN_FIELDS(NV_APPEND)
#undef NV_APPEND
  }
#define NV_ZERO(name) a.name.assign(a.count, 0.0);
  NV_SGP4_BATCH_OUTPUT_FIELDS(NV_ZERO)
#undef NV_ZERO
  a.status.assign(a.count, 0);
  return a;
}

Sgp4ElementArrays Sgp4ElementArrays::slice(std::size_t lo, std::size_t hi) const {
  Sgp4ElementArrays a;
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
