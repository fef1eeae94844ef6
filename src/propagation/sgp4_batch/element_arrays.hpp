// Initialised SGP4/SDP4 records of a group of satellites as a structure of arrays: one
// contiguous list per record field, entry i of every list belonging to the i-th satellite, so
// each phase of the batch kernel runs over whole lists with unit stride.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "propagation/sgp4/satrec.hpp"
#include "propagation/sgp4_batch/element_fields.hpp"

namespace nv::sgp4 {

struct Sgp4ElementArrays {
  std::vector<std::int32_t> isimp;
#define NV_FIELD(name) std::vector<double> name;
  NV_SGP4_BATCH_CONST_FIELDS(NV_FIELD)
  std::vector<std::int32_t> irez;
  NV_SGP4_BATCH_WRITTEN_FIELDS(NV_FIELD)
  NV_SGP4_BATCH_OUTPUT_FIELDS(NV_FIELD)
#undef NV_FIELD
  std::vector<std::int32_t> status;
  std::size_t count = 0;

  // Every record field copied entry by entry, in list order; outputs and status zeroed.
  static Sgp4ElementArrays from_records(std::span<const satrec* const> records);
  // Deep copy of entries [lo, hi) with zeroed outputs; requires lo <= hi <= count.
  Sgp4ElementArrays slice(std::size_t lo, std::size_t hi) const;
  // Deep copy of the entries at `positions`, in that order, with zeroed outputs; every position
  // must be below count.
  Sgp4ElementArrays gather(std::span<const std::size_t> positions) const;
};

}  // namespace nv::sgp4
