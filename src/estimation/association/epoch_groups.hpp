// Association of many observation collections with a constellation's cached TEME arcs: the
// members' states are interpolated once per distinct collection epoch and shared by every
// collection of that epoch. Nothing is propagated.
#pragma once

#include <cstddef>
#include <expected>
#include <utility>
#include <vector>

#include "bodies/constellation/constellation.hpp"
#include "core/error.hpp"
#include "enums/core_options.hpp"
#include "estimation/association/observation_collection.hpp"

namespace nv {

// One distinct collection epoch and the indices of the collections that carry it, in input order.
struct EpochGroup {
  ModifiedJulianDate epoch;
  std::vector<std::size_t> indices;
};

using CollectionOutcome = std::expected<CollectionAssociationReport, Error>;
using EpochGroupResult = std::vector<std::pair<std::size_t, CollectionOutcome>>;

// The groups of equal epochs (days, nanoseconds, time system, as stored: one instant in two
// systems gives two groups), in ascending epoch order.
std::vector<EpochGroup> collection_epoch_groups(const std::vector<ObservationCollection>& collections);

// Per group (in group order, in parallel): every member's state interpolated from its cached arc,
// then each collection of the group associated with those states (in parallel, in the group's
// index order). A group some member's arc cannot serve gives every one of its collections the
// text "{n} satellites missing cached states at association epoch {epoch}".
std::vector<EpochGroupResult> associate_epoch_groups(const Constellation& constellation,
                                                     const std::vector<ObservationCollection>& collections,
                                                     const std::vector<EpochGroup>& groups);

// One report per collection, in input order: the cache check over the earliest and latest epochs
// first, then the device path or the epoch groups on the CPU; the first failure in input order
// fails the call. GPU runs the device path, failing with "GPU association unavailable for the
// current adapter" where the adapter cannot take the batch and with the device path's text where
// it fails. Auto runs the device path when the observations times the members reach the GPU work
// threshold and every observer has a velocity, and falls back to the CPU on any failure (a debug
// record says why).
std::expected<std::vector<CollectionAssociationReport>, Error> constellation_association_reports(
    const Constellation& constellation, const std::vector<ObservationCollection>& collections, DevicePreference device);

}  // namespace nv
