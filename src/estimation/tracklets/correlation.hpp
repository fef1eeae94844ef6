// Exclusive correlation of a batch of tracklet arcs with a constellation's cached members in one
// pass: per arc the gate-passing members best first, the members that crossed the arc's covered
// volume, and one assignment per arc resolved in global score order so that one sensor never
// claims one object over overlapping spans twice. States come from the members' cached TEME arcs;
// no member is copied or propagated, and a sky-geometry prefilter keeps the residual work to the
// members that pass near some frame's line of sight.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "bodies/constellation/constellation.hpp"
#include "core/error.hpp"
#include "estimation/tracklets/association.hpp"
#include "estimation/tracklets/tracklet.hpp"

namespace nv {

// One arc's outcome. The satellites of `best`, `alternates` and `excluded_satellite_ids` are
// pairwise distinct; an arc without `best` has no alternates.
struct TrackletCorrelation {
  std::optional<TrackletAssociation> best;
  std::string tracklet_id;
  std::string sensor_id;
  std::vector<TrackletAssociation> alternates;
  std::vector<std::string> excluded_satellite_ids;  // byte-wise sorted
  std::vector<std::string> covered_satellite_ids;   // byte-wise sorted

  bool is_uncorrelated() const { return !best.has_value(); }
  std::size_t candidate_count() const { return alternates.size() + (best ? 1 : 0); }
  std::string repr() const;
};

struct TrackletCorrelationReport {
  std::vector<TrackletCorrelation> correlations;       // input order
  std::vector<std::string> unique_satellite_ids;       // byte-wise sorted, distinct
  std::vector<std::string> uncorrelated_tracklet_ids;  // byte-wise sorted, distinct

  std::optional<TrackletCorrelation> correlation(const std::string& tracklet_id) const;
  std::size_t arc_count(const std::string& satellite_id) const;
  std::vector<std::string> displaced_tracklet_ids() const;
  std::size_t uncorrelated_count() const { return uncorrelated_tracklet_ids.size(); }
  std::string repr() const;
};

// The pass over `arcs` (in input order). An empty batch returns an empty report untouched; a
// batch with measurements needs every member cached in TEME over its first to last epoch (the
// cache check's text otherwise). Fails also on a failed TEME conversion or an arc span that
// cannot be converted across time systems; no partial report.
std::expected<TrackletCorrelationReport, Error> tracklet_correlation_report(const Constellation& constellation,
                                                                            const std::vector<Tracklet>& arcs,
                                                                            const TrackletAssociationConfig& config);

}  // namespace nv
