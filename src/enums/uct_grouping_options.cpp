/*
 * Builds the two option sets used to group uncorrelated tracks: how a pair is scored and which
 * pairs are considered at all. The scoring builders store their arguments unchecked, and the
 * scoring getters read the measurement gates through one shared lookup. The blocking builders come
 * in two kinds: calibrated ones that cannot fail, and "_with" ones that check each number and
 * return an OptionError at the first one outside its domain. A combined blocking scope is built
 * from an existing sky scope, so that one has to be made first.
 */
#include "enums/uct_grouping_options.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/format.hpp"

namespace nv {

UCTPairScoring UCTPairScoring::measurement_space(double max_angular_residual, double max_rate_residual,
                                                 TimeSpan max_gap, TimeSpan cross_night_tolerance) {
  return UCTPairScoring(MeasurementSpace{max_angular_residual, max_rate_residual, max_gap, cross_night_tolerance});
}

UCTPairScoring UCTPairScoring::element_range_overlap(double semi_major_axis_tolerance, double eccentricity_tolerance,
                                                     double inclination_tolerance, double min_overlap_fraction) {
  return UCTPairScoring(ElementRangeOverlap{semi_major_axis_tolerance, eccentricity_tolerance, inclination_tolerance,
                                            min_overlap_fraction});
}

UCTPairScoring UCTPairScoring::boundary_value_iod(double max_velocity_residual, std::uint64_t max_pairs) {
  return UCTPairScoring(BoundaryValueIOD{max_velocity_residual, max_pairs});
}

UCTPairScoring UCTPairScoring::particle_mahalanobis(double gate_chi2) {
  return UCTPairScoring(ParticleMahalanobis{gate_chi2});
}

UCTPairScoring UCTPairScoring::weighted_particle_mahalanobis(double gate_chi2) {
  return UCTPairScoring(WeightedParticleMahalanobis{gate_chi2});
}

UCTPairScoring UCTPairScoring::gmm(std::uint64_t n_components, double gate_distance) {
  return UCTPairScoring(GMM{n_components, gate_distance});
}

UCTPairScoring UCTPairScoring::joint_fit_chi_squared(double gate_chi2, std::uint64_t max_pairs) {
  return UCTPairScoring(JointFitChiSquared{gate_chi2, max_pairs});
}

UCTPairScoring UCTPairScoring::measurement_then_particle(double max_angular_residual, double max_rate_residual,
                                                         TimeSpan max_gap, TimeSpan cross_night_tolerance,
                                                         double gate_chi2) {
  // The four measurement gates are nested as a whole MeasurementSpace, which lets
  // measurement_stage() hand out the same type for the cascade as for the plain scoring; gate_chi2
  // stays outside it.
  return UCTPairScoring(MeasurementThenParticle{
      MeasurementSpace{max_angular_residual, max_rate_residual, max_gap, cross_night_tolerance}, gate_chi2});
}

UCTPairScoring UCTPairScoring::default_scoring() { return particle_mahalanobis(DEFAULT_GATE_CHI2); }

// Finds the measurement gates whether they are the whole scoring or the first stage of the
// cascade, and gives nullptr for the other scorings. The pointer refers into this object's own
// variant, so it must not outlive the object or an assignment to it.
const UCTPairScoring::MeasurementSpace* UCTPairScoring::measurement_stage() const {
  if (const auto* stage = get_if<MeasurementSpace>()) return stage;
  if (const auto* cascade = get_if<MeasurementThenParticle>()) return &cascade->measurement;
  return nullptr;
}

std::optional<TimeSpan> UCTPairScoring::continuation_gap() const {
  if (const auto* stage = measurement_stage()) return stage->max_gap;
  return std::nullopt;
}

std::optional<TimeSpan> UCTPairScoring::cross_night_tolerance() const {
  if (const auto* stage = measurement_stage()) return stage->cross_night_tolerance;
  return std::nullopt;
}

// The floor is the measurement stage's max_angular_residual under another name, so changing that
// gate moves this value too.
std::optional<double> UCTPairScoring::angular_model_floor() const {
  if (const auto* stage = measurement_stage()) return stage->max_angular_residual;
  return std::nullopt;
}

namespace {

// The measurement-first profile's continuation gates, so the index cannot exclude a pair that
// profile would judge compatible.
constexpr double CALIBRATED_MAX_GAP_SECONDS = 1800.0;
constexpr double CALIBRATED_CROSS_NIGHT_TOLERANCE_SECONDS = 1800.0;
constexpr double CALIBRATED_REACH_FACTOR = 2.0;
// In radians, the unit sky_rate_time_with reports for this field; the minimum range below is in
// km.
constexpr double CALIBRATED_ANGULAR_SLACK = 0.003;
constexpr double CALIBRATED_MIN_RANGE = 20000.0;
constexpr double CALIBRATED_LONG_GAP_DAYS = 3.0;
constexpr double CALIBRATED_POLE_SLACK = 0.02;
// In rad/s, whereas the pole slack above is a plain angle in radians.
constexpr double CALIBRATED_POLE_DRIFT_RATE = 2e-6;

// Shared by both calibrated builders so that their short-gap stages stay identical. The values
// skip the checks of sky_rate_time_with but satisfy them, for example a reach factor of 2 against
// the minimum of 1. The braces fill fields by position, so swapping two of the doubles would still
// compile.
UCTPairBlocking::SkyRateTime calibrated_sky() {
  return {TimeSpan::from_seconds(CALIBRATED_MAX_GAP_SECONDS),
          TimeSpan::from_seconds(CALIBRATED_CROSS_NIGHT_TOLERANCE_SECONDS), CALIBRATED_REACH_FACTOR,
          CALIBRATED_ANGULAR_SLACK, CALIBRATED_MIN_RANGE};
}

// Words every domain refusal alike: a bad pole_slack reads "pole_slack must be finite and
// non-negative; got", then the value and "rad". An empty unit, as for the dimensionless
// reach_factor, leaves no trailing space.
std::unexpected<OptionError> refuse(std::string_view what, std::string_view requirement, double value,
                                    std::string_view unit) {
  std::string message = fmt::format("{} must be {}; got {}", what, requirement, format_display(value));
  if (!unit.empty()) message += fmt::format(" {}", unit);
  return std::unexpected(OptionError{std::move(message)});
}

bool finite_positive(double value) { return std::isfinite(value) && value > 0.0; }
// Zero passes, so a tolerance or slack can be switched off; NaN and infinities fail in both
// helpers.
bool finite_non_negative(double value) { return std::isfinite(value) && value >= 0.0; }

}  // namespace

UCTPairBlocking UCTPairBlocking::sky_rate_time() { return UCTPairBlocking(calibrated_sky()); }

UCTPairBlocking UCTPairBlocking::sky_rate_time_or_orbit_pole() {
  return UCTPairBlocking(SkyRateTimeOrOrbitPole{calibrated_sky(), TimeSpan::from_days(CALIBRATED_LONG_GAP_DAYS),
                                                CALIBRATED_POLE_SLACK, CALIBRATED_POLE_DRIFT_RATE});
}

// Checks run in argument order and stop at the first failure, so with both max_gap and min_range
// out of range only max_gap is reported.
std::expected<UCTPairBlocking, OptionError> UCTPairBlocking::sky_rate_time_with(
    TimeSpan max_gap, TimeSpan cross_night_tolerance, double reach_factor, double angular_slack, double min_range) {
  double max_gap_seconds = max_gap.in_seconds();
  if (!finite_positive(max_gap_seconds)) return refuse("max_gap", "finite and positive", max_gap_seconds, "s");
  double tolerance_seconds = cross_night_tolerance.in_seconds();
  if (!finite_non_negative(tolerance_seconds)) {
    return refuse("cross_night_tolerance", "finite and non-negative", tolerance_seconds, "s");
  }
  // The condition is written as a negated acceptance, so NaN is refused along with infinities and
  // values below 1; exactly 1 is allowed.
  if (!(std::isfinite(reach_factor) && reach_factor >= 1.0)) {
    return refuse("reach_factor", "finite and at least 1", reach_factor, "");
  }
  if (!finite_non_negative(angular_slack))
    return refuse("angular_slack", "finite and non-negative", angular_slack, "rad");
  if (!finite_positive(min_range)) return refuse("min_range", "finite and positive", min_range, "km");
  return UCTPairBlocking(SkyRateTime{max_gap, cross_night_tolerance, reach_factor, angular_slack, min_range});
}

std::expected<UCTPairBlocking, OptionError> UCTPairBlocking::sky_rate_time_or_orbit_pole_with(
    const UCTPairBlocking& sky, TimeSpan long_gap, double pole_slack, double pole_drift_rate) {
  // Only a plain SkyRateTime is accepted as the short-gap stage. Passing an already combined scope
  // is refused with its member name in the message, so scopes cannot nest.
  const auto* short_gap_stage = sky.get_if<SkyRateTime>();
  if (short_gap_stage == nullptr) {
    return std::unexpected(
        OptionError{fmt::format("the short-gap stage must be a SkyRateTime scope; got {}", sky.name())});
  }
  double long_gap_seconds = long_gap.in_seconds();
  if (!finite_positive(long_gap_seconds)) return refuse("long_gap", "finite and positive", long_gap_seconds, "s");
  if (!finite_non_negative(pole_slack)) return refuse("pole_slack", "finite and non-negative", pole_slack, "rad");
  if (!finite_non_negative(pole_drift_rate)) {
    return refuse("pole_drift_rate", "finite and non-negative", pole_drift_rate, "rad/s");
  }
  // The sky stage is copied in, so the result does not depend on the lifetime of the argument; its
  // fields are not checked again here.
  return UCTPairBlocking(SkyRateTimeOrOrbitPole{*short_gap_stage, long_gap, pole_slack, pole_drift_rate});
}

}  // namespace nv
