// Collection association on the device: every (observation, member) pair of a batch of
// collections scored in one dispatch against the members' cached TEME states, then the tiered
// one-to-one assignment and the residuals of the retained pairs on the host, so that the reports
// are of the same kind as the CPU path's.
#pragma once

#include <expected>
#include <vector>

#include "bodies/constellation/constellation.hpp"
#include "core/error.hpp"
#include "estimation/association/observation_collection.hpp"

namespace nv {

inline constexpr std::string_view GPU_ASSOCIATION_UNAVAILABLE = "GPU association unavailable for the current adapter";

// Why the device path gave no reports: `not_taken` when the batch was not handled on this adapter
// (no device, no 64-bit shader floats, no kernel, buffers beyond the device's limits), else the
// failure in `error`.
struct GpuAssociationFailure {
  bool not_taken = false;
  Error error = Error::invalid_argument(std::string(GPU_ASSOCIATION_UNAVAILABLE));
};

// Whether this process can run the device path: a device offering 64-bit shader floats whose
// association kernel built (creating the device and the kernel on first use).
bool gpu_association_available();

// One report per collection, in input order. Members are indexed in byte-wise id order; each
// distinct collection epoch (as stored) is looked up once per member, in parallel, and the first
// failing epoch in epoch order names the error. Observations without an observer velocity are
// never associated here and end as orphans.
std::expected<std::vector<CollectionAssociationReport>, GpuAssociationFailure> associate_collections_gpu(
    const Constellation& constellation, const std::vector<ObservationCollection>& collections);

}  // namespace nv
