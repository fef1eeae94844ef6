/*
 * Checks proposed scorer, assembly, margin and sampling settings and turns them into a
 * configuration or an error. The rule helpers return an empty optional on success, and the
 * `create` functions pass the first non-empty one on as the unexpected value, so the order of the
 * checks decides which message a caller sees. The configuration is filled in only after its own
 * checks pass, and a blocking scope is then compared with the gates of the scorer already
 * installed in it. The presets assign their fields directly and skip these checks.
 */
#include "estimation/uct/grouping_config.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "core/format.hpp"

namespace nv {

namespace {

// Marks a count that overflowed. As the largest value it exceeds MAX_SAMPLING_POINTS, so an
// overflowing grid is refused instead of wrapping to a small, acceptable product.
constexpr std::uint64_t SATURATED = std::numeric_limits<std::uint64_t>::max();

// The comparison alone already fails for NaN; `isfinite` is what keeps positive infinity out.
bool finite_positive(double value) { return std::isfinite(value) && value > 0.0; }
bool finite_non_negative(double value) { return std::isfinite(value) && value >= 0.0; }

std::unexpected<OptionError> refuse(std::string message) { return std::unexpected(OptionError{std::move(message)}); }

// Returns the error itself rather than a flag, so rules chain as `if (auto err = ...) return err;`
// and the last one can be returned directly.
std::optional<OptionError> positive(std::string_view name, double value) {
  if (finite_positive(value)) return std::nullopt;
  return OptionError{fmt::format("{} must be finite and positive; got {}", name, format_display(value))};
}
std::optional<OptionError> non_negative(std::string_view name, double value) {
  if (finite_non_negative(value)) return std::nullopt;
  return OptionError{fmt::format("{} must be finite and non-negative; got {}", name, format_display(value))};
}
std::optional<OptionError> at_least_one(std::string_view name, std::uint64_t value) {
  // The value is unsigned, so zero is the one value that fails and the message need not print it.
  if (value >= 1) return std::nullopt;
  return OptionError{fmt::format("{} must be at least 1", name)};
}

// A chi-square gate and the cap on the pairs tried under it, checked in that order wherever the
// two come together.
std::optional<OptionError> gate_and_pairs_rules(double gate_chi2, std::uint64_t max_pairs) {
  if (auto err = positive("gate_chi2", gate_chi2)) return err;
  return at_least_one("max_pairs", max_pairs);
}

std::optional<OptionError> measurement_rules(const UCTPairScoring::MeasurementSpace& m) {
  if (auto e = positive("max_angular_residual", m.max_angular_residual)) return e;
  if (auto e = positive("max_rate_residual", m.max_rate_residual)) return e;
  if (auto e = positive("max_gap", m.max_gap.in_seconds())) return e;
  // Unlike the three limits above, this tolerance may be zero.
  return non_negative("cross_night_tolerance", m.cross_night_tolerance.in_seconds());
}

// At most one `get_if` matches, so each branch returns on its own. A scorer without a branch here
// reaches the end and is accepted unchecked, so a new scorer with numeric settings needs a branch
// of its own.
std::optional<OptionError> scoring_rules(const UCTPairScoring& scoring) {
  using S = UCTPairScoring;
  if (const auto* m = scoring.get_if<S::MeasurementSpace>()) return measurement_rules(*m);
  if (const auto* e = scoring.get_if<S::ElementRangeOverlap>()) {
    if (auto err = non_negative("semi_major_axis_tolerance", e->semi_major_axis_tolerance)) return err;
    if (auto err = non_negative("eccentricity_tolerance", e->eccentricity_tolerance)) return err;
    if (auto err = non_negative("inclination_tolerance", e->inclination_tolerance)) return err;
    const double f = e->min_overlap_fraction;
    // Both ends are allowed: 0 and 1 pass, 1.01 and NaN are refused.
    if (!(std::isfinite(f) && f >= 0.0 && f <= 1.0)) {
      return OptionError{fmt::format("min_overlap_fraction must be finite and in 0..=1; got {}", format_display(f))};
    }
    return std::nullopt;
  }
  if (const auto* b = scoring.get_if<S::BoundaryValueIOD>()) {
    if (auto err = positive("max_velocity_residual", b->max_velocity_residual)) return err;
    return at_least_one("max_pairs", b->max_pairs);
  }
  if (const auto* p = scoring.get_if<S::ParticleMahalanobis>()) return positive("gate_chi2", p->gate_chi2);
  if (const auto* w = scoring.get_if<S::WeightedParticleMahalanobis>()) return positive("gate_chi2", w->gate_chi2);
  if (const auto* g = scoring.get_if<S::GMM>()) {
    if (auto err = at_least_one("n_components", g->n_components)) return err;
    return positive("gate_distance", g->gate_distance);
  }
  if (const auto* j = scoring.get_if<S::JointFitChiSquared>()) {
    return gate_and_pairs_rules(j->gate_chi2, j->max_pairs);
  }
  if (const auto* c = scoring.get_if<S::MeasurementThenParticle>()) {
    // The nested measurement settings obey the same rules as the stand-alone measurement scorer
    // and are reported before the particle gate.
    if (auto err = measurement_rules(c->measurement)) return err;
    return positive("gate_chi2", c->gate_chi2);
  }
  return std::nullopt;
}

// Same scheme as `scoring_rules`: an assembly without a branch here has nothing to check and
// passes.
std::optional<OptionError> assembly_rules(const UCTSpanAssembly& assembly) {
  using A = UCTSpanAssembly;
  if (const auto* f = assembly.get_if<A::FitCheckSplit>()) return positive("k_sigma", f->k_sigma);
  if (const auto* j = assembly.get_if<A::JointFitVerify>()) {
    return gate_and_pairs_rules(j->gate_chi2, j->max_pairs);
  }
  if (const auto* t = assembly.get_if<A::TimeOrderedVerify>()) {
    if (auto err = gate_and_pairs_rules(t->gate_chi2, t->max_pairs)) return err;
    // Written out instead of calling `positive` so that the message can carry the unit.
    const double decay = t->score_decay.in_seconds();
    if (!finite_positive(decay)) {
      return OptionError{fmt::format("score_decay must be finite and positive; got {} s", format_display(decay))};
    }
    return at_least_one("max_same_sensor_degree", t->max_same_sensor_degree);
  }
  return std::nullopt;
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  // Dividing keeps the test itself from overflowing, and `a != 0` guards the division. With a = b
  // = 2^33, SATURATED / a is 2^31 - 1, b is larger and the result saturates; the plain product
  // 2^66 would wrap to 0.
  if (a != 0 && b > SATURATED / a) return SATURATED;
  return a * b;
}

// `SATURATED - a` cannot wrap below zero, whereas testing `a + b` directly would already have
// overflowed.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) { return b > SATURATED - a ? SATURATED : a + b; }

}  // namespace

std::uint64_t sampling_point_count(const AdmissibleRegionSampling& sampling) {
  using S = AdmissibleRegionSampling;
  if (const auto* q = sampling.get_if<S::QuasiMonteCarlo>()) return q->n_particles;
  if (const auto* g = sampling.get_if<S::Grid>()) return saturating_product(g->n_rho, g->n_rho_dot);
  // A sampling that is neither of the two above is taken to be Adaptive and dereferenced at once,
  // so a further kind needs its own branch before this line.
  const auto* a = sampling.get_if<S::Adaptive>();
  return saturating_sum(a->coarse_particles, a->refinement_particles);
}

std::expected<UCTLeftoverRecovery, OptionError> UCTLeftoverRecovery::create(TimeSpan max_extrapolation,
                                                                            double gate_chi2, std::uint64_t max_pairs) {
  const double seconds = max_extrapolation.in_seconds();
  // Zero is accepted here, unlike for the gate, which must be positive.
  if (!finite_non_negative(seconds)) {
    return refuse(fmt::format("max_extrapolation must be finite and non-negative; got {} s", format_display(seconds)));
  }
  if (auto err = gate_and_pairs_rules(gate_chi2, max_pairs)) return std::unexpected(*err);
  return UCTLeftoverRecovery{max_extrapolation, gate_chi2, max_pairs};
}

std::string UCTLeftoverRecovery::repr() const {
  return fmt::format("UCTLeftoverRecovery(max_extrapolation={}s, gate_chi2={}, max_pairs={})",
                     format_display(max_extrapolation.in_seconds()), format_display(gate_chi2), max_pairs);
}

std::expected<UCTCandidateGroupingConfig, OptionError> UCTCandidateGroupingConfig::create(
    UCTPairScoring pair_scoring, UCTSpanAssembly assembly, double ambiguity_score_margin,
    std::optional<ARBounds> ar_bounds, std::optional<AdmissibleRegionSampling> ar_sampling,
    std::optional<UCTLeftoverRecovery> leftover_recovery, std::optional<UCTPairBlocking> blocking) {
  if (auto err = scoring_rules(pair_scoring)) return std::unexpected(*err);
  if (auto err = assembly_rules(assembly)) return std::unexpected(*err);
  if (auto err = non_negative("ambiguity_score_margin", ambiguity_score_margin)) return std::unexpected(*err);
  if (ar_sampling) {
    // The product is compared after saturation. A grid of 400 × 250 gives exactly 100,000 points
    // and passes; 400 × 251 gives 100,400 and is refused. When no sampling is given, the default
    // is used without this check.
    const std::uint64_t points = sampling_point_count(*ar_sampling);
    if (points > MAX_SAMPLING_POINTS) {
      return refuse(fmt::format("ar_sampling asks for {} points per tracklet; at most {} are allowed", points,
                                MAX_SAMPLING_POINTS));
    }
  }
  UCTCandidateGroupingConfig config;
  config.pair_scoring = std::move(pair_scoring);
  config.assembly = std::move(assembly);
  config.ambiguity_score_margin = ambiguity_score_margin;
  // Absent bounds or sampling leave the member defaults in place.
  if (ar_bounds) config.ar_bounds = *ar_bounds;
  if (ar_sampling) config.ar_sampling = *ar_sampling;
  // Stored as passed: its rules live in `UCTLeftoverRecovery::create` and are not repeated here.
  // An empty value leaves the recovery switched off.
  config.leftover_recovery = leftover_recovery;
  // Must come last, because the scope is compared with the gates of `config.pair_scoring`, which
  // has to be installed by now.
  if (blocking) return check_blocking_scope(config, *blocking);
  return config;
}

// The profile is nothing but the member initialisers, so changing one of those defaults changes
// this profile and whatever the other two presets leave unset.
UCTCandidateGroupingConfig UCTCandidateGroupingConfig::default_profile() { return UCTCandidateGroupingConfig{}; }

UCTCandidateGroupingConfig UCTCandidateGroupingConfig::measurement_first() {
  UCTCandidateGroupingConfig config;
  config.pair_scoring = UCTPairScoring::measurement_space(0.003, 0.000025, TimeSpan::from_seconds(1800.0),
                                                          TimeSpan::from_seconds(1800.0));
  config.assembly = UCTSpanAssembly::fit_check_split(5.0);
  return config;
}

UCTCandidateGroupingConfig UCTCandidateGroupingConfig::accuracy_first() {
  UCTCandidateGroupingConfig config;
  config.pair_scoring = UCTPairScoring::weighted_particle_mahalanobis(UCTPairScoring::DEFAULT_GATE_CHI2);
  config.assembly = UCTSpanAssembly::joint_fit_verify(100.0, 12);
  // Filled in field order, bypassing `create`, though the values would satisfy its rules: an
  // extrapolation of 28800 s (eight hours), a gate of 100, four times the default of 25, and 8
  // pairs. The other two presets leave the recovery empty.
  config.leftover_recovery = UCTLeftoverRecovery{TimeSpan::from_seconds(28800.0), 100.0, 8};
  return config;
}

std::string UCTCandidateGroupingConfig::repr() const {
  // Names and margin only: bounds, sampling, recovery, blocking and the scorer's own numbers are
  // left out, so equal text does not mean equal configurations.
  return fmt::format("UCTCandidateGroupingConfig(pair_scoring='{}', assembly='{}', ambiguity_score_margin={})",
                     pair_scoring.name(), assembly.name(), format_display(ambiguity_score_margin));
}

std::expected<UCTCandidateGroupingConfig, OptionError> check_blocking_scope(const UCTCandidateGroupingConfig& config,
                                                                            const UCTPairBlocking& scope) {
  // Stays null for a scope without a sky stage, which then skips the comparisons below.
  const UCTPairBlocking::SkyRateTime* sky = scope.get_if<UCTPairBlocking::SkyRateTime>();
  // The two-stage scope embeds the same sky settings, so one set of comparisons serves both. The
  // pointer refers into `scope` and must not outlive it.
  if (const auto* two_stage = scope.get_if<UCTPairBlocking::SkyRateTimeOrOrbitPole>()) sky = &two_stage->sky;
  const auto gap = config.pair_scoring.continuation_gap();
  const auto tolerance = config.pair_scoring.cross_night_tolerance();
  const auto floor = config.pair_scoring.angular_model_floor();
  // A scorer that lacks one of these three values is not compared at all, and the scope is
  // installed as given.
  if (sky != nullptr && gap && tolerance && floor) {
    const auto name = config.pair_scoring.name();
    const double scope_gap = sky->max_gap.in_seconds();
    const double scorer_gap = gap->in_seconds();
    // Equal widths are fine: against a scorer gap of 1800 s, a blocking gap of 1800 s passes and
    // 1799 s is refused.
    if (scope_gap < scorer_gap) {
      return refuse(fmt::format(
          "blocking max_gap {} s is narrower than the {} scorer's continuation gap {} s; the pairs between them "
          "would be withheld as cannot-judge",
          format_display(scope_gap), name, format_display(scorer_gap)));
    }
    const double scope_tolerance = sky->cross_night_tolerance.in_seconds();
    const double scorer_tolerance = tolerance->in_seconds();
    if (scope_tolerance < scorer_tolerance) {
      return refuse(fmt::format(
          "blocking cross_night_tolerance {} s is narrower than the {} scorer's {} s; the folded pairs between "
          "them would be withheld as cannot-judge",
          format_display(scope_tolerance), name, format_display(scorer_tolerance)));
    }
    // The slack is held against the scorer's angular floor, again with equality allowed.
    if (sky->angular_slack < *floor) {
      return refuse(fmt::format(
          "blocking angular_slack {} rad is narrower than the {} scorer's model-error floor {} rad; pairs inside "
          "the scorer's own floor would be withheld as cannot-judge",
          format_display(sky->angular_slack), name, format_display(*floor)));
    }
  }
  // Works on a copy, so the caller's configuration keeps its old blocking whether the scope is
  // accepted or refused.
  UCTCandidateGroupingConfig out = config;
  out.blocking = scope;
  return out;
}

}  // namespace nv
