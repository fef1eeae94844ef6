// Tracklets that other candidates hold better. A span of two or three short tracklets of different
// objects (three-detection bursts of geostationary objects hours apart) is met by some orbit
// within the noise: two tracklets of any two objects fix one, thousands of kilometres from both,
// with a covariance of a few to hundreds of kilometres. The residuals cannot tell, but the sky
// can: each tracklet's own object has a candidate elsewhere whose fit takes it in at the noise.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tracking/uct/candidate.hpp"
#include "tracking/uct/refinement.hpp"

namespace nv {

// A candidate's cause of failure when its tracklets go to other candidates.
inline constexpr std::string_view REFINEMENT_TRACKLETS_CLAIMED = "tracklets held by other candidates";

// Candidates of two to eight tracklets judged by the others. A tracklet is claimed by another
// candidate that meets its own observations within twice the noise, predicts the tracklet's middle
// detection within a degree, and whose re-fit with the tracklet converges within twice the noise
// and places the orbit within the larger of the judged candidate's position uncertainty and 10 km.
// The claim is a witness where that re-fit places it better than the judged candidate, or where
// the claimant places it within 10 km with the tracklet and without.
// - A candidate whose tracklets all have witnesses, not all the same candidate, is withdrawn
//   (counted with `REFINEMENT_TRACKLETS_CLAIMED`); so is a candidate of two tracklets, its
//   position uncertain by more than 10 km, of which one has a witness and the other none (that one
//   is left for expansion).
// - A candidate of three tracklets or more that meets its observations above twice the noise,
//   and that re-fitted without one claimed tracklet (at most `max_iterations`) meets the rest
//   within it, gives that tracklet up (the one whose absence leaves the lowest weighted RMS); the
//   re-fit is the candidate, withdrawn as `REFINEMENT_UNDETERMINED` where its position
//   uncertainty exceeds `UNDETERMINED_POSITION_SIGMA`. Where no such re-fit converges, the
//   candidate is withdrawn as `REFINEMENT_FIT_FAILED` and gives up its best-met claimed tracklet.
// - A candidate of three tracklets or more that meets its observations above twice the noise and
//   none of whose tracklets another candidate claims gives up a tracklet where exactly one re-fit
//   without one of them meets the rest within twice the noise and misses the one left out by 20
//   times the noise; the re-fit is the candidate (withdrawn as `REFINEMENT_UNDETERMINED` as above)
//   and the tracklet is left for expansion.
// Each tracklet given up goes to the claimant whose re-fit met it best where that claimant, not
// withdrawn and re-fitted with everything it gains (else with the tracklets one by one, best
// first, while it can), still meets its observations within twice the noise; the rest are left
// for expansion. The candidates are judged again while one of them gives up a tracklet (at most
// three passes). The candidates keep their order; the failures are returned.
std::vector<RefinementFailure> settle_claimed_tracklets(std::vector<UCTCandidate>& candidates,
                                                        const TrackletObservationMap& observations,
                                                        const BatchIndex& batch_index, std::uint64_t max_iterations);

}  // namespace nv
