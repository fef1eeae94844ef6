// The two catalogue stages around the candidate pipeline: the pre-filter sets aside the
// observations a known catalogue object already explains, the post-check assesses every finished
// candidate against the catalogue and names the object it most likely is.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bodies/constellation/constellation.hpp"
#include "estimation/association/observation_collection.hpp"
#include "tracking/uct/candidate.hpp"

namespace nv {

using CatalogPairs = std::vector<std::pair<std::string, std::string>>;  // (observation id, satellite id)

// Whether the observation places its target somewhere: both angles, a range or a TDOA. With one
// angle alone the residual's closure is the prediction itself, which every cutoff passes.
bool locates_target(const Observation& observation);

// A catalogue member explains an observation only where its prediction agrees with the
// observation within the sensor's noise: the chi-squared of the residual over the channels the
// sensor declares a noise for (angle, range, range rate, ...) at most this, which is the
// residual within five sigma on one channel or on the angular separation. The association
// grades alone reach hundreds of kilometres, where another object of the catalogue would
// claim an uncatalogued one's observations.
inline constexpr double PREFILTER_GATE_CHI_SQUARED = 25.0;

// The chi-squared the pre-filter gates: over the channels with a declared noise, the angular
// separation at the one-arcsecond floor of the tracklet fits where the sensor declares no
// angular noise; nothing when no channel is graded, which explains nothing.
std::optional<double> prefilter_chi_squared(const Observation& observation, const ObservationResidual& residual);

// Each observation of the collection that a catalogue member explains (graded by the association
// cutoffs and within the noise gate above), with the member of its best association: the highest
// confidence, then the smallest score, then the smallest id.
CatalogPairs prefilter_collection_against_catalog(const ObservationCollection& collection,
                                                  const Constellation& catalogue);

struct PrefilterResult {
  CatalogPairs pairs;
  std::vector<Observation> batch;  // the observations not explained, in input order
  TimeSpan duration;
};

// Groups the batch into (epoch, sensor) collections, judges them on the pool and splits the batch.
PrefilterResult prefilter_batch_against_catalog(const Constellation& catalogue, std::span<const Observation> batch);

// The catalogue member a validity report names by its verdict, if any: for a likely real
// candidate the object of its best association, only when that is a catalogue member.
std::optional<std::string> recovered_satellite_id(const UCTValidityReport& report, const Constellation& catalogue);

// Attaches each candidate's validity report and recovered id (both cleared when the assessment
// fails); returns the stage duration.
TimeSpan postcheck_candidates_against_catalog(const Constellation& catalogue, std::span<const Observation> batch,
                                              std::vector<UCTCandidate>& candidates);

}  // namespace nv
