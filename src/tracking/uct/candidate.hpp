// The records one run of the uncorrelated-track candidate pipeline answers with: a candidate (a
// fitted orbit with the observations that explain it), the report of a run and its per-stage
// diagnostics, and the estimator settings of candidate refinement.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "core/error.hpp"
#include "estimation/filters/filter_records.hpp"
#include "time/modified_julian_date.hpp"
#include "tracking/uct_validity.hpp"

namespace nv {

struct UCTCandidate {
  Satellite satellite;
  std::vector<std::string> associated_observation_ids;
  std::vector<std::string> excluded_observation_ids;
  double post_fit_chi_squared = 0.0;
  std::optional<std::string> recovered_satellite_id;
  std::optional<UCTValidityReport> validity_report;

  // A deep copy of every field (the satellite as `Satellite::clone` copies it).
  UCTCandidate clone() const;
  // "UCTCandidate(chi2=1.235, n_obs=12, n_excluded=2, recovered_satellite_id=None)"
  std::string repr() const;
};

// The causes of a failed refinement that are no reference file.
inline constexpr std::string_view REFINEMENT_FIT_FAILED = "fit failed";
inline constexpr std::string_view REFINEMENT_NO_OBSERVATIONS = "no observations";
// The fit converged but its covariance leaves the position uncertain by more than a thousand
// kilometres (one burst from one site, say): no orbit is determined.
inline constexpr std::string_view REFINEMENT_UNDETERMINED = "orbit undetermined";

struct UCTGenerationDiagnostics {
  std::uint64_t tracklet_count = 0;
  std::uint64_t ar_particle_count = 0;
  std::uint64_t candidate_span_count = 0;
  std::uint64_t singleton_span_count = 0;
  std::uint64_t ungrouped_tracklet_count = 0;
  std::vector<std::uint64_t> candidate_span_size_distribution;
  TimeSpan catalog_prefilter_duration;
  std::uint64_t catalog_prefilter_associated_count = 0;
  TimeSpan tracklet_formation_duration;
  TimeSpan tracklet_fitting_duration;
  TimeSpan hypothesis_generation_duration;
  TimeSpan candidate_grouping_duration;
  TimeSpan iod_duration;
  TimeSpan refinement_duration;
  TimeSpan expansion_duration;
  TimeSpan catalog_postcheck_duration;
  std::uint64_t expansion_iteration_count = 0;
  // Seeded spans refinement gave no candidate, by cause: the name of the reference file that
  // could not serve the fit ("sun.441"), else `REFINEMENT_FIT_FAILED`, `REFINEMENT_UNDETERMINED`
  // or `REFINEMENT_NO_OBSERVATIONS`.
  std::map<std::string, std::uint64_t> refinement_failure_counts;
  // Seeded spans whose candidate is fitted over a part of their observations holding two passes
  // or more, because no fit of all of them converged or the fit of all of them stayed above the
  // noise where the fit without one tracklet did not; the rest of each such span is excluded.
  std::uint64_t partially_fitted_span_count = 0;
  // Seeded spans refined by a filter whose final orbit wandered far from the batch fit it started
  // from, given that batch fit as their candidate instead.
  std::uint64_t filter_fallback_span_count = 0;

  // "UCTGenerationDiagnostics(tracklets=3, candidate_spans=2)"
  std::string repr() const;
};

struct UCTCandidateReport {
  std::vector<UCTCandidate> candidates;
  std::vector<std::string> unassociated_observation_ids;
  std::vector<std::pair<std::string, std::string>> catalog_associated_observations;  // (observation, satellite)
  UCTGenerationDiagnostics diagnostics;

  std::size_t size() const { return candidates.size(); }
  // "UCTCandidateReport(candidates=2, unassociated=5)"
  std::string repr() const;
};

// Estimator settings of span refinement. The batch solver takes the iteration cap and the
// rejection switch, the sequential filters the gate and its escalation (the escalation only
// while a gate is set), every estimator the two parameter switches.
struct UCTRefinementConfig {
  static constexpr std::uint64_t DEFAULT_MAX_ITERATIONS = 50;

  bool reject_bad_observations = false;
  std::uint64_t max_iterations = DEFAULT_MAX_ITERATIONS;
  std::optional<double> innovation_gate_chi_squared;
  std::optional<InnovationGateEscalation> innovation_gate_escalation;
  bool estimate_drag = false;
  bool estimate_srp = false;

  // Refuses an iteration cap of 0 first, then a gate that is not finite and positive.
  static std::expected<UCTRefinementConfig, Error> create(bool reject_bad_observations, std::uint64_t max_iterations,
                                                          std::optional<double> innovation_gate_chi_squared,
                                                          std::optional<InnovationGateEscalation> escalation,
                                                          bool estimate_drag, bool estimate_srp);
  std::string repr() const;
};

// Elapsed monotonic time as a span rounded to the nanosecond (zero when the clock did not move).
class StageClock {
 public:
  StageClock();
  TimeSpan elapsed() const;

 private:
  std::int64_t start_ns_;
};

}  // namespace nv
