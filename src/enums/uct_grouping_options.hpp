// Options of the candidate-span grouping stage of the UCT pipeline: the pair-space blocking
// scope applied before scoring, the pair-scoring strategy and the span-assembly strategy.
//
// The scoring and assembly builders store their values unchanged (the grouping configuration
// judges their domains when it accepts them); the two parameterised blocking builders validate
// their arguments, since an out-of-domain scope would silently exclude compatible pairs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "enums/option_error.hpp"
#include "enums/tagged_option.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

namespace uct_pair_scoring {
struct MeasurementSpace {
  static constexpr std::string_view name = "MeasurementSpace";
  double max_angular_residual;  // rad
  double max_rate_residual;     // rad/s
  TimeSpan max_gap;
  TimeSpan cross_night_tolerance;
  friend bool operator==(const MeasurementSpace&, const MeasurementSpace&) = default;
};
struct ElementRangeOverlap {
  static constexpr std::string_view name = "ElementRangeOverlap";
  double semi_major_axis_tolerance;  // km
  double eccentricity_tolerance;
  double inclination_tolerance;  // rad
  double min_overlap_fraction;
  friend bool operator==(const ElementRangeOverlap&, const ElementRangeOverlap&) = default;
};
struct BoundaryValueIOD {
  static constexpr std::string_view name = "BoundaryValueIOD";
  double max_velocity_residual;  // km/s
  std::uint64_t max_pairs;
  friend bool operator==(const BoundaryValueIOD&, const BoundaryValueIOD&) = default;
};
struct ParticleMahalanobis {
  static constexpr std::string_view name = "ParticleMahalanobis";
  double gate_chi2;
  friend bool operator==(const ParticleMahalanobis&, const ParticleMahalanobis&) = default;
};
struct WeightedParticleMahalanobis {
  static constexpr std::string_view name = "WeightedParticleMahalanobis";
  double gate_chi2;
  friend bool operator==(const WeightedParticleMahalanobis&, const WeightedParticleMahalanobis&) = default;
};
struct GMM {
  static constexpr std::string_view name = "GMM";
  std::uint64_t n_components;
  double gate_distance;
  friend bool operator==(const GMM&, const GMM&) = default;
};
struct JointFitChiSquared {
  static constexpr std::string_view name = "JointFitChiSquared";
  double gate_chi2;
  std::uint64_t max_pairs;
  friend bool operator==(const JointFitChiSquared&, const JointFitChiSquared&) = default;
};
struct MeasurementThenParticle {
  static constexpr std::string_view name = "MeasurementThenParticle";
  MeasurementSpace measurement;
  double gate_chi2;
  friend bool operator==(const MeasurementThenParticle&, const MeasurementThenParticle&) = default;
};
}  // namespace uct_pair_scoring

// Strategy that judges each eligible tracklet pair (compatible, incompatible or abstain).
class UCTPairScoring
    : public TaggedOption<uct_pair_scoring::MeasurementSpace, uct_pair_scoring::ElementRangeOverlap,
                          uct_pair_scoring::BoundaryValueIOD, uct_pair_scoring::ParticleMahalanobis,
                          uct_pair_scoring::WeightedParticleMahalanobis, uct_pair_scoring::GMM,
                          uct_pair_scoring::JointFitChiSquared, uct_pair_scoring::MeasurementThenParticle> {
 public:
  using MeasurementSpace = uct_pair_scoring::MeasurementSpace;
  using ElementRangeOverlap = uct_pair_scoring::ElementRangeOverlap;
  using BoundaryValueIOD = uct_pair_scoring::BoundaryValueIOD;
  using ParticleMahalanobis = uct_pair_scoring::ParticleMahalanobis;
  using WeightedParticleMahalanobis = uct_pair_scoring::WeightedParticleMahalanobis;
  using GMM = uct_pair_scoring::GMM;
  using JointFitChiSquared = uct_pair_scoring::JointFitChiSquared;
  using MeasurementThenParticle = uct_pair_scoring::MeasurementThenParticle;

  static constexpr double DEFAULT_GATE_CHI2 = 16.0;

  static UCTPairScoring measurement_space(double max_angular_residual, double max_rate_residual, TimeSpan max_gap,
                                          TimeSpan cross_night_tolerance);
  static UCTPairScoring element_range_overlap(double semi_major_axis_tolerance, double eccentricity_tolerance,
                                              double inclination_tolerance, double min_overlap_fraction);
  static UCTPairScoring boundary_value_iod(double max_velocity_residual, std::uint64_t max_pairs);
  static UCTPairScoring particle_mahalanobis(double gate_chi2);
  static UCTPairScoring weighted_particle_mahalanobis(double gate_chi2);
  static UCTPairScoring gmm(std::uint64_t n_components, double gate_distance);
  static UCTPairScoring joint_fit_chi_squared(double gate_chi2, std::uint64_t max_pairs);
  static UCTPairScoring measurement_then_particle(double max_angular_residual, double max_rate_residual,
                                                  TimeSpan max_gap, TimeSpan cross_night_tolerance, double gate_chi2);
  // ParticleMahalanobis with gate_chi2 16.
  static UCTPairScoring default_scoring();

  // The gates the strategy itself declares: set only for the measurement-first members
  // (MeasurementSpace, MeasurementThenParticle); the orbit-hypothesis strategies compare
  // propagated states and declare no time gate.
  std::optional<TimeSpan> continuation_gap() const;
  std::optional<TimeSpan> cross_night_tolerance() const;
  std::optional<double> angular_model_floor() const;

 private:
  using TaggedOption::TaggedOption;
  const MeasurementSpace* measurement_stage() const;
};

namespace uct_pair_blocking {
struct None {
  static constexpr std::string_view name = "None";
  friend bool operator==(const None&, const None&) = default;
};
struct SameSensor {
  static constexpr std::string_view name = "SameSensor";
  friend bool operator==(const SameSensor&, const SameSensor&) = default;
};
struct SkyRateTime {
  static constexpr std::string_view name = "SkyRateTime";
  TimeSpan max_gap;                // > 0
  TimeSpan cross_night_tolerance;  // >= 0; zero disables cross-night eligibility
  double reach_factor;             // >= 1
  double angular_slack;            // rad, >= 0
  double min_range;                // km, > 0
  friend bool operator==(const SkyRateTime&, const SkyRateTime&) = default;
};
struct SkyRateTimeOrOrbitPole {
  static constexpr std::string_view name = "SkyRateTimeOrOrbitPole";
  SkyRateTime sky;         // the short-gap stage
  TimeSpan long_gap;       // > 0
  double pole_slack;       // rad, >= 0
  double pole_drift_rate;  // rad/s, >= 0
  friend bool operator==(const SkyRateTimeOrOrbitPole&, const SkyRateTimeOrOrbitPole&) = default;
};
}  // namespace uct_pair_blocking

// Conservative pair-space scope that decides which tracklet pairs are eligible for scoring.
class UCTPairBlocking : public TaggedOption<uct_pair_blocking::None, uct_pair_blocking::SameSensor,
                                            uct_pair_blocking::SkyRateTime, uct_pair_blocking::SkyRateTimeOrOrbitPole> {
 public:
  using None = uct_pair_blocking::None;
  using SameSensor = uct_pair_blocking::SameSensor;
  using SkyRateTime = uct_pair_blocking::SkyRateTime;
  using SkyRateTimeOrOrbitPole = uct_pair_blocking::SkyRateTimeOrOrbitPole;

  static UCTPairBlocking none() { return UCTPairBlocking(None{}); }
  static UCTPairBlocking same_sensor() { return UCTPairBlocking(SameSensor{}); }
  // None: every pair is eligible.
  static UCTPairBlocking default_blocking() { return none(); }

  // The calibrated scopes: the continuation gates of the measurement-first grouping profile
  // (30 min gap and cross-night tolerance, reach 2, 0.003 rad slack, 20 000 km minimum range),
  // and for the orbit-pole stage a 3-day long gap, 0.02 rad slack and 2e-6 rad/s drift.
  static UCTPairBlocking sky_rate_time();
  static UCTPairBlocking sky_rate_time_or_orbit_pole();

  // Checked in argument order; the first failure is the error and nothing is built.
  static std::expected<UCTPairBlocking, OptionError> sky_rate_time_with(TimeSpan max_gap,
                                                                        TimeSpan cross_night_tolerance,
                                                                        double reach_factor, double angular_slack,
                                                                        double min_range);
  // `sky` must be a SkyRateTime scope; its parameters are carried over unchanged.
  static std::expected<UCTPairBlocking, OptionError> sky_rate_time_or_orbit_pole_with(const UCTPairBlocking& sky,
                                                                                      TimeSpan long_gap,
                                                                                      double pole_slack,
                                                                                      double pole_drift_rate);

 private:
  using TaggedOption::TaggedOption;
};

namespace uct_span_assembly {
struct Chaining {
  static constexpr std::string_view name = "Chaining";
  friend bool operator==(const Chaining&, const Chaining&) = default;
};
struct ContradictionSplit {
  static constexpr std::string_view name = "ContradictionSplit";
  friend bool operator==(const ContradictionSplit&, const ContradictionSplit&) = default;
};
struct FitCheckSplit {
  static constexpr std::string_view name = "FitCheckSplit";
  double k_sigma;
  friend bool operator==(const FitCheckSplit&, const FitCheckSplit&) = default;
};
struct JointFitVerify {
  static constexpr std::string_view name = "JointFitVerify";
  double gate_chi2;
  std::uint64_t max_pairs;
  friend bool operator==(const JointFitVerify&, const JointFitVerify&) = default;
};
struct TimeOrderedVerify {
  static constexpr std::string_view name = "TimeOrderedVerify";
  TimeSpan score_decay;
  std::uint64_t max_same_sensor_degree;
  double gate_chi2;
  std::uint64_t max_pairs;
  friend bool operator==(const TimeOrderedVerify&, const TimeOrderedVerify&) = default;
};
}  // namespace uct_span_assembly

// Strategy that assembles the pair verdicts into disjoint candidate spans.
class UCTSpanAssembly : public TaggedOption<uct_span_assembly::Chaining, uct_span_assembly::ContradictionSplit,
                                            uct_span_assembly::FitCheckSplit, uct_span_assembly::JointFitVerify,
                                            uct_span_assembly::TimeOrderedVerify> {
 public:
  using Chaining = uct_span_assembly::Chaining;
  using ContradictionSplit = uct_span_assembly::ContradictionSplit;
  using FitCheckSplit = uct_span_assembly::FitCheckSplit;
  using JointFitVerify = uct_span_assembly::JointFitVerify;
  using TimeOrderedVerify = uct_span_assembly::TimeOrderedVerify;

  static UCTSpanAssembly chaining() { return UCTSpanAssembly(Chaining{}); }
  static UCTSpanAssembly contradiction_split() { return UCTSpanAssembly(ContradictionSplit{}); }
  // ContradictionSplit.
  static UCTSpanAssembly default_assembly() { return contradiction_split(); }
  static UCTSpanAssembly fit_check_split(double k_sigma) { return UCTSpanAssembly(FitCheckSplit{k_sigma}); }
  static UCTSpanAssembly joint_fit_verify(double gate_chi2, std::uint64_t max_pairs) {
    return UCTSpanAssembly(JointFitVerify{gate_chi2, max_pairs});
  }
  static UCTSpanAssembly time_ordered_verify(TimeSpan score_decay, std::uint64_t max_same_sensor_degree,
                                             double gate_chi2, std::uint64_t max_pairs) {
    return UCTSpanAssembly(TimeOrderedVerify{score_decay, max_same_sensor_degree, gate_chi2, max_pairs});
  }

 private:
  using TaggedOption::TaggedOption;
};

}  // namespace nv
