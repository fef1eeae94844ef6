// Seed orbits for candidate spans: the configured initial-orbit determination over the three
// earliest tracklet fits of a span, else a state from the admissible-region hypothesis clouds of
// its two earliest fits (the closest compatible particle pair) or of its one fit. Where the three
// earliest fits do not condition the IOD (their orbit leaves the admissible bounds, they span
// more than a quarter of it, or it misses the span's fits by more than a degree RMS), the seed
// also carries the IOD of a triplet that does: consecutive
// fits, or the first, middle and last detections of one tracklet, earliest first. Such an IOD
// stays the seed only when no other state the span offers (the same three fits refined on their
// outer ranges, from that IOD or from any other offer, a conditioned triplet's IOD, the
// admissible-region hypothesis) passes closer to the lines of sight of all its fits; where the
// three earliest fits give no IOD at all, the offer that passes closest is the seed.
#pragma once

#include <array>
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
#include "estimation/iod/iod_common.hpp"
#include "estimation/uct/candidate_span.hpp"
#include "estimation/uct/hypotheses.hpp"
#include "tracking/uct/refinement.hpp"

namespace nv {

using TrackletFitMap = std::unordered_map<std::string, const TrackletFit*>;
using TrackletCloudMap = std::unordered_map<std::string, const HypothesisCloud*>;

struct SpanSeed {
  Satellite satellite;
  std::uint64_t particle_count = 0;  // hypotheses behind the seed; 0 for an IOD seed
  // Where the three earliest fits do not condition the IOD: the state of a triplet that does,
  // which refinement grows outward when the span's fit from `satellite` fails.
  std::optional<Satellite> alternative;
  // Other states the span offers, apart from the seed and each other: the admissible-region
  // hypothesis first where it is not the seed, then the IOD states nearest the span's fits'
  // lines of sight. Refinement fits from them in turn when the fits from the seed and from its
  // growth both fail.
  std::vector<Satellite> further;
};

// The IOD state from three fits in epoch order, or the reason it cannot be had.
std::expected<CartesianState, Error> span_iod_state(const TrackletFit& f1, const TrackletFit& f2, const TrackletFit& f3,
                                                    UCTIODMethod method, double mu);

// The IOD state from three angle samples in epoch order (ranges where measured), or the reason.
std::expected<CartesianState, Error> iod_state_from_samples(const std::array<IodAngleSample, 3>& samples,
                                                            const std::array<std::optional<double>, 3>& ranges,
                                                            UCTIODMethod method, double mu);

// Whether an IOD state conditions a seed: its two-body orbit lies inside the admissible bounds
// and the samples behind it span at most a quarter of its period (`spread` in seconds). Gauss
// on directions hours apart around a low orbit fits the three directions with some orbit, rarely
// the object's.
bool conditioned_iod_state(const CartesianState& state, double spread, const ARBounds& bounds, double mu);

// The seed of one span, or nothing when no fit or hypothesis serves (logged with the reason).
// The tracklets' observations, when given, offer single-tracklet triplets. Where the three
// earliest fits' IOD fails, does not condition the seed, or its two-body orbit misses the span's
// fits by more than a degree RMS, the seed is the state, among that IOD and what the span offers
// instead (the three earliest fits refined on their outer ranges from each offer among them),
// whose two-body orbit misses the span's fits by the least RMS angle; the hypothesis when none
// can be flown to them.
std::optional<SpanSeed> seed_span(const UCTCandidateSpan& span, const TrackletFitMap& fits,
                                  const TrackletCloudMap* clouds, const HypothesisSettings& settings,
                                  UCTIODMethod method, const TrackletObservationMap* observations = nullptr);

// One seed slot per span, in span order, computed on the pool.
std::vector<std::optional<SpanSeed>> dispatch_spans(std::span<const UCTCandidateSpan> spans, const TrackletFitMap& fits,
                                                    const TrackletCloudMap* clouds, const HypothesisSettings& settings,
                                                    UCTIODMethod method,
                                                    const TrackletObservationMap* observations = nullptr);

}  // namespace nv
