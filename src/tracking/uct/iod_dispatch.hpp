// Seed orbits for candidate spans: the configured initial-orbit determination over the three
// earliest tracklet fits of a span, else a state from the admissible-region hypothesis clouds of
// its two earliest fits (the closest compatible particle pair) or of its one fit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "core/error.hpp"
#include "enums/model_options.hpp"
#include "estimation/uct/candidate_span.hpp"
#include "estimation/uct/hypotheses.hpp"

namespace nv {

using TrackletFitMap = std::unordered_map<std::string, const TrackletFit*>;
using TrackletCloudMap = std::unordered_map<std::string, const HypothesisCloud*>;

struct SpanSeed {
  Satellite satellite;
  std::uint64_t particle_count = 0;  // hypotheses behind the seed; 0 for an IOD seed
};

// The IOD state from three fits in epoch order, or the reason it cannot be had.
std::expected<CartesianState, Error> span_iod_state(const TrackletFit& f1, const TrackletFit& f2, const TrackletFit& f3,
                                                    UCTIODMethod method, double mu);

// The seed of one span, or nothing when no fit or hypothesis serves.
std::optional<SpanSeed> seed_span(const UCTCandidateSpan& span, const TrackletFitMap& fits,
                                  const TrackletCloudMap* clouds, const HypothesisSettings& settings,
                                  UCTIODMethod method);

// One seed slot per span, in span order, computed on the pool.
std::vector<std::optional<SpanSeed>> dispatch_spans(std::span<const UCTCandidateSpan> spans, const TrackletFitMap& fits,
                                                    const TrackletCloudMap* clouds, const HypothesisSettings& settings,
                                                    UCTIODMethod method);

}  // namespace nv
