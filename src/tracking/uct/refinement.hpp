// Candidate refinement: a seed orbit fitted to the observations of its span's tracklets with the
// configured estimator (batch least squares or a sequential filter), and the fixed-setting batch
// re-fit that expansion uses after folding new observations into a candidate.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "covariance/covariance_matrix.hpp"
#include "estimation/batch/batch_least_squares.hpp"
#include "enums/uct_strategy.hpp"
#include "estimation/filters/filter_records.hpp"
#include "estimation/observation/observation.hpp"
#include "estimation/uct/candidate_span.hpp"
#include "tracking/uct/candidate.hpp"

namespace nv {

// Observation id → the batch observation (pointers into a batch that outlives the map).
using BatchIndex = std::unordered_map<std::string, const Observation*>;
// Tracklet id → that tracklet's observations.
using TrackletObservationMap = std::unordered_map<std::string, const std::vector<Observation>*>;

// The log target of the seeding and refinement of candidate spans.
inline constexpr std::string_view UCT_LOG_TARGET = "norvane::estimation::uct";

// The iteration cap of every expansion re-fit.
inline constexpr std::uint64_t REFIT_MAX_ITERATIONS = 10;
// The widest position uncertainty [km, root-sum-square of the three axes] of an orbit a span
// determines. One burst from one site leaves the range and its rate almost free: such fits
// converge within the noise and lie 1,000-5,000 km off with uncertainties of 1,200-22,000 km,
// while fits over two passes, or one pass of a low orbit, stay within tens of kilometres. The
// uncertainty, not the count of passes, tells them apart: a fit over part of a span is judged by
// it as a whole-span fit is.
inline constexpr double UNDETERMINED_POSITION_SIGMA = 1000.0;

BatchIndex build_batch_index(std::span<const Observation> batch);

// The satellite's own covariance, else diag(100 km² ×3, 0.01 km²/s² ×3) inertial in the frame of
// its Cartesian state; nothing without a state or for a frame that takes no inertial covariance.
std::optional<CovarianceMatrix> candidate_a_priori_covariance(const Satellite& satellite);

std::vector<std::string> observation_ids(std::span<const Observation> observations);

// Σ νᵀS⁻¹ν over the accepted steps whose S inverts and whose term is finite, divided by their
// measurement components; 0 when none contributes.
double filter_post_fit_chi_squared(std::span<const FilterStepResult> steps);

// (kept, excluded), both in the order of `ids`.
std::pair<std::vector<std::string>, std::vector<std::string>> partition_observation_ids(
    std::span<const std::string> ids, std::span<const std::string> rejected);

// One span refined from its seed; nothing when it has no observation or the estimator fails
// (for the batch solver: anything but convergence). The filters start from the batch fit's
// converged orbit of the seed, with the default a-priori covariance, and give nothing when that
// fit does not converge. When the fit from the seed fails, the seed (or the alternative, when
// given) is grown outward from its epoch through widening windows of the span and the fit tried
// again from there; when that fails too, from each of the `further` starts in turn, the first
// that converges standing for the fit from the seed. When all fail, a batch refinement's
// candidate is the widest part of the span (the widest window that converged, then whole bursts
// added nearest first) whose fit converges; the rest of the span is excluded. Without such a
// part the span gives nothing, and so does a fit, whole or partial, whose covariance leaves its
// position uncertain by more than 1,000 km. Where the span leaves gaps of half a revolution
// unobserved, the batch fit (a filter's start included) is also tried from starts at one and two
// revolutions more and fewer over the span: the best converged fit is kept, and its covariance
// holds every other that meets the observations as well and lies apart. A batch fit that stays
// above the noise where the span without one of its tracklets does not (or a span whose whole
// fit fails) gives the fit without that tracklet, which is excluded; its covariance holds the
// fits without one or another that meet the observations as well and lie apart. A batch fit within
// twice the noise whose residuals still exceed what the noise leaves so few observations keeps
// its orbit, its covariance holding the fits without one tracklet that meet the observations as
// well and lie apart (a span joining two objects a tenth of a degree apart). A filter's orbit
// farther from the batch fit it started from than their uncertainties allow (the batch fit's
// widened as the finished candidate's would be, and at least 1 km) gives way to that fit unless
// it meets the observations better (the weighted RMS about each orbit); a filter's orbit kept is
// stated with a position uncertainty of at least the batch fit's and half its distance from it.
// Why a span gives no candidate, or only part of one, is logged.
std::optional<UCTCandidate> refine_candidate(const UCTCandidateSpan& span, const Satellite& seed,
                                             const TrackletObservationMap& observations, UCTRefinementMethod method,
                                             const UCTRefinementConfig& config, const Satellite* alternative = nullptr,
                                             std::span<const Satellite> further = {});

// Why a seeded span gave no candidate: the name of the reference file that could not serve its
// fit (a table missing, unreadable or not covering the epochs), else `REFINEMENT_FIT_FAILED`,
// `REFINEMENT_UNDETERMINED` or `REFINEMENT_NO_OBSERVATIONS`; and the error of the first fit,
// which names the file and where it was looked for.
struct RefinementFailure {
  std::string cause;
  std::string message;
};

struct RefinedSpans {
  std::vector<UCTCandidate> candidates;     // span order
  std::vector<RefinementFailure> failures;  // span order
  std::uint64_t partial_fits = 0;           // candidates fitted over part of their span
  std::uint64_t filter_fallbacks = 0;       // filter candidates replaced by their batch fit
};

// Every (span, seed) pair refined in chunks of ⌈n / threads⌉ on the pool; the candidates in span
// order with the failed ones left out and their failures beside them. Stops early, with what it
// has, on a stop request.
RefinedSpans refine_seeded_spans(std::span<const UCTCandidateSpan> spans, std::span<const Satellite> seeds,
                                 const TrackletObservationMap& observations, UCTRefinementMethod method,
                                 const UCTRefinementConfig& config,
                                 std::span<const std::optional<Satellite>> alternatives = {},
                                 std::span<const std::vector<Satellite>> further = {});

// The managed reference file whose path in the data directory an error names, if any.
std::optional<std::string> reference_file_named(std::string_view message);

// The candidate re-fitted over its own observations (from the index) and the new ones (first
// occurrence of each id wins, owned before new), from its orbit, at most `max_iterations`;
// nothing when there is nothing to fit or the fit does not converge.
std::optional<UCTCandidate> refit_candidate(const UCTCandidate& candidate, std::vector<Observation> new_observations,
                                            const BatchIndex& batch_index,
                                            std::uint64_t max_iterations = REFIT_MAX_ITERATIONS);

// The weighted RMS of the observations about the satellite's orbit, as a batch fit measures it in
// its first iteration (nothing rejected); nothing when they cannot be predicted.
std::optional<double> weighted_rms_about_orbit(std::vector<Observation> observations, const Satellite& satellite);

// The candidate's covariance widened by what its observations leave open between two theories of
// motion: they are fitted again, from the candidate's orbit, as a mean element set of the
// analytic theory (and, where that fit stops above the noise, once more with its drag term free,
// the better fit kept). When that fit converges, fits them within the noise (a weighted RMS no larger
// than the candidate's own or 5) and places the orbit at the candidate's epoch farther from it
// than the larger of 3 position sigmas and 10 km (divided by the candidate's own weighted RMS
// where that is above 1), the difference δ of the two states is added to
// the covariance (P + δδᵀ, in the candidate's covariance axes). Otherwise, for a candidate
// without a covariance or Cartesian state, or whose observations are not all in the index, the
// candidate is left as it is. Whether it was widened is returned.
bool widen_by_theory_discrepancy(UCTCandidate& candidate, const BatchIndex& batch_index, std::uint64_t max_iterations);

// The solver's estimate with the covariance of its fit attached when the normal matrix gives one.
Satellite estimate_with_covariance(const BatchLeastSquares& solver);

// Loads the Sun and Moon tables and the time-scale tables so parallel work finds them loaded.
void warm_reference_tables();

}  // namespace nv
