// The configuration of candidate-span grouping: the pair scorer, the span assembly, the ambiguity
// margin, the admissible-region bounds and sampling the orbit-based scorers use, the optional
// leftover second chance and the pair-space blocking scope. Built once, validated, then copied
// by value into each consumer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "elements/admissible_region.hpp"
#include "enums/option_error.hpp"
#include "enums/uct_grouping_options.hpp"
#include "enums/uct_strategy.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// The largest number of (range, range-rate) points one admissible-region sampling may ask to
// test per tracklet. A grid's n_rho × n_rho_dot otherwise has no bound, and a grouping pass runs
// the sampler once per tracklet, so one careless grid would stall the evidence stage.
inline constexpr std::uint64_t MAX_SAMPLING_POINTS = 100'000;

// The points a sampling asks to test (grid: n_rho × n_rho_dot, saturating), or the particles it
// asks for (the Halton strategies, which stop after their own pass bound in any case).
std::uint64_t sampling_point_count(const AdmissibleRegionSampling& sampling);

struct UCTLeftoverRecovery {
  static constexpr double DEFAULT_GATE_CHI2 = 25.0;
  static constexpr std::uint64_t DEFAULT_MAX_PAIRS = 8;

  TimeSpan max_extrapolation;
  double gate_chi2 = DEFAULT_GATE_CHI2;
  std::uint64_t max_pairs = DEFAULT_MAX_PAIRS;

  // Checked in field order; the first failure is the error.
  static std::expected<UCTLeftoverRecovery, OptionError> create(TimeSpan max_extrapolation, double gate_chi2,
                                                                std::uint64_t max_pairs);
  // "UCTLeftoverRecovery(max_extrapolation=28800s, gate_chi2=25, max_pairs=8)"
  std::string repr() const;
};

struct UCTCandidateGroupingConfig {
  static constexpr double DEFAULT_AMBIGUITY_SCORE_MARGIN = 0.05;

  UCTPairScoring pair_scoring = UCTPairScoring::default_scoring();
  UCTSpanAssembly assembly = UCTSpanAssembly::default_assembly();
  double ambiguity_score_margin = DEFAULT_AMBIGUITY_SCORE_MARGIN;
  ARBounds ar_bounds = ARBounds::defaults();
  AdmissibleRegionSampling ar_sampling = AdmissibleRegionSampling::default_sampling();
  std::optional<UCTLeftoverRecovery> leftover_recovery;
  UCTPairBlocking blocking = UCTPairBlocking::none();

  // Validates the scorer, the assembly, the margin and the sampling budget in that order, then
  // applies `blocking` (when given) through `check_blocking_scope`.
  static std::expected<UCTCandidateGroupingConfig, OptionError> create(
      UCTPairScoring pair_scoring, UCTSpanAssembly assembly, double ambiguity_score_margin,
      std::optional<ARBounds> ar_bounds, std::optional<AdmissibleRegionSampling> ar_sampling,
      std::optional<UCTLeftoverRecovery> leftover_recovery, std::optional<UCTPairBlocking> blocking);

  // The three operating points, built without validation.
  static UCTCandidateGroupingConfig default_profile();
  static UCTCandidateGroupingConfig measurement_first();
  static UCTCandidateGroupingConfig accuracy_first();

  // "UCTCandidateGroupingConfig(pair_scoring='ParticleMahalanobis', assembly='ContradictionSplit',
  // ambiguity_score_margin=0.05)"
  std::string repr() const;
};

// A copy of `config` with `scope` installed, unless the scope is narrower than a gate the scorer
// declares: blocking withholds pairs before scoring and counts them as cannot-judge, so such a
// scope would lose pairs the scorer could have judged, without any error.
std::expected<UCTCandidateGroupingConfig, OptionError> check_blocking_scope(const UCTCandidateGroupingConfig& config,
                                                                            const UCTPairBlocking& scope);

}  // namespace nv
