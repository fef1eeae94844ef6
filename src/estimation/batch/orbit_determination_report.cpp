// The post-fit covariance of a batch solve and the orbit-determination report with its quality
// label.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <fmt/format.h>

#include "estimation/batch/batch_least_squares.hpp"
#include "core/constants.hpp"
#include "frames/ric.hpp"
#include "log/log.hpp"

namespace nv {
namespace {

constexpr std::string_view SOLVER_TARGET = "norvane::estimation::batch_least_squares";
constexpr std::string_view REPORT_TARGET = "norvane::estimation::orbit_determination_report";

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::invalid_argument(std::move(text))); }
// A typed error passed on with its own case and text.
template <TypedError E>
std::unexpected<Error> fail(const E& error) {
  return std::unexpected(Error::from(error));
}

// Range wins when both are present. The cross-line-of-sight distance stands in only when there is
// no range, and the result is empty when the residual has neither.
std::optional<double> dominant_component(const ObservationResidual& residual) {
  return residual.range ? residual.range : residual.cross_line_of_sight;
}

std::string rms_text(const std::optional<double>& rms) { return rms ? fmt::format("{:.3f}", *rms) : "N/A"; }

}  // namespace

// The checks run from disqualifying to best. An RMS of 0.4 km with coverage 0.6 and a flat trend
// is High, the same fit at 0.7 km is Medium, and at 1.2 km it is Low whatever the geometry. A
// missing RMS rules out High but not Medium. NaN periods fail each comparison and so never help
// the label.
OrbitDeterminationQuality OrbitDeterminationReport::quality() const {
  if ((rms && *rms > 1.0) || residual_trend_r_squared > 0.1) return OrbitDeterminationQuality::Low;
  const bool good = coverage > 0.5 || periods > 3.0 || geometry > 45.0 || number_of_phenomenologies > 2;
  if (good && rms && *rms <= 0.5) return OrbitDeterminationQuality::High;
  if (good || coverage > 0.25 || periods > 1.0 || geometry > 30.0 || number_of_phenomenologies > 1)
    return OrbitDeterminationQuality::Medium;
  return OrbitDeterminationQuality::Low;
}

// Inverts the equinoctial normal matrix, scales it by the fit quality, carries it through the
// Jacobian at the solve epoch and rotates the result into the RIC frame of the estimate. Each
// failing step ends the call with its error.
std::expected<CovarianceMatrix, Error> BatchLeastSquares::covariance() const {
  if (!normal_matrix || !solve_epoch)
    return fail("covariance unavailable: solve() has not been called or did not converge");
  const auto llt = orbital_normal_factor(*normal_matrix);
  if (!llt) return fail("normal matrix is not positive definite; cannot compute covariance");
  // A fit worse than its sigmas inflates the covariance; a better one never shrinks it.
  const double variance_factor = weighted_rms ? std::max(*weighted_rms * *weighted_rms, 1.0) : 1.0;
  // Solving against the identity yields the 6×6 inverse. A weighted RMS of 2 gives a factor of 4
  // and so doubles every sigma, while 0.5 leaves the factor at 1.
  const Eigen::MatrixXd equinoctial = variance_factor * llt->solve(Eigen::MatrixXd::Identity(6, 6));
  auto state = estimate_state_at(*solve_epoch);
  if (!state) return std::unexpected(state.error());
  auto jacobian = cartesian_to_equinoctial_with_jacobian(*state, gravitational_parameter());
  if (!jacobian) return fail(jacobian.error());
  // The J·P·Jᵀ form propagates a covariance through a linearised change of variables, so it holds
  // only near the state at which the Jacobian was taken.
  const Eigen::MatrixXd cartesian = jacobian->first * equinoctial * jacobian->first.transpose();
  // The axes come from the same state as the Jacobian, so both transformations refer to one point
  // of the orbit.
  auto rotation = frames::ric_rotation_from_inertial(state->position, state->velocity);
  if (!rotation) return fail(rotation.error());
  const frames::Matrix6 block = frames::ric_block_diagonal(*rotation);
  auto result = CovarianceMatrix::try_new(block * cartesian * block.transpose(), CovarianceType::relative());
  if (!result) return fail(result.error());
  return *result;
}

namespace {

// Unweighted RMS [km] of the dominant component of the kept residuals; none without one.
std::optional<double> kept_rms(const std::vector<const ObservationResidual*>& kept) {
  double sum = 0.0;
  std::size_t count = 0;
  for (const auto* residual : kept)
    if (auto value = dominant_component(*residual)) {
      sum += *value * *value;
      ++count;
    }
  // Without this exit the division below would be zero by zero. report() passes the empty value
  // on, and quality() then cannot return High.
  if (count == 0) return std::nullopt;
  // Residuals of 0.3 and 0.4 km give √((0.09 + 0.16) / 2), about 0.354 km.
  return std::sqrt(sum / static_cast<double>(count));
}

// Distinct sensors, and how many of TDOA, range and angles-only occur.
void count_sensors_and_phenomenologies(const std::vector<Observation>& list, OrbitDeterminationReport& out) {
  std::set<std::string> sensors;
  bool tdoa = false, range = false, angles = false;
  for (const auto& observation : list) {
    sensors.insert(observation.sensor.id);
    const auto& elements = observation.topocentric_state.elements();
    // Each observation counts towards one kind at most, with TDOA tested first: one holding both
    // TDOA and range counts as TDOA. One with a single angle and nothing else counts towards none.
    if (observation.tdoa())
      tdoa = true;
    else if (elements.range)
      range = true;
    else if (elements.right_ascension && elements.declination)
      angles = true;
  }
  out.number_of_sensors = sensors.size();
  out.number_of_phenomenologies = (tdoa ? 1 : 0) + (range ? 1 : 0) + (angles ? 1 : 0);
}

// The latest observation epoch and the span of the observations in days.
std::expected<std::pair<ModifiedJulianDate, double>, Error> observation_span(const std::vector<Observation>& list) {
  // The list must not be empty, because front() is read unconditionally; report() returns an error
  // for an empty list before calling this.
  ModifiedJulianDate earliest = list.front().epoch();
  ModifiedJulianDate latest = earliest;
  for (const auto& observation : list) {
    earliest = std::min(earliest, observation.epoch());
    latest = std::max(latest, observation.epoch());
  }
  auto span = latest.difference(earliest);
  if (!span) return fail("the observation span cannot be measured: the epochs' time systems do not convert");
  return std::pair{latest, span->in_days()};
}

// Serves both the Keplerian conversion and the mean motion below, which keeps the two consistent.
// covariance() uses the solver's own gravitational_parameter() instead.
constexpr double REPORT_MU = EGM96_MU;

// The estimate at every observation: the mean-anomaly bins it passes (coverage), the unit lines
// of sight and its revolutions per day at the latest observation (NaN without an ellipse).
struct OrbitSampling {
  double coverage = 0.0;
  std::vector<Eigen::Vector3d> lines_of_sight;
  // NaN carries through to the report's periods, where each threshold comparison is false: it
  // neither raises the quality label nor produces a log line.
  double revolutions_per_day = std::numeric_limits<double>::quiet_NaN();
};

// `known`: the estimate's states at the observations of `list` when already at hand, else empty.
std::expected<OrbitSampling, Error> sample_orbit(Satellite& estimate, const std::vector<Observation>& list,
                                                 const ModifiedJulianDate& latest,
                                                 const std::vector<CartesianState>& known) {
  OrbitSampling out;
  std::array<bool, 24> bins{};
  std::optional<CartesianState> latest_state;
  for (std::size_t j = 0; j < list.size(); ++j) {
    const Observation& observation = list[j];
    // Known states are matched by index, so they must be in the order of `list`. Any difference in
    // size makes every state come from propagation instead.
    std::expected<CartesianState, PropagationError> state =
        known.size() == list.size() ? std::expected<CartesianState, PropagationError>(known[j])
                                    : estimate.state_at_epoch_mut(observation.epoch(), ReferenceFrame::TEME);
    if (!state) return fail(state.error());
    // When several observations share the latest epoch, the last of them in the list sets the
    // state.
    if (observation.epoch() == latest) latest_state = *state;
    if (auto elements = state->to_keplerian(REPORT_MU)) {
      double degrees = std::fmod(elements->mean_anomaly * 180.0 / std::numbers::pi, 360.0);
      // fmod keeps the sign of its input, so −10° becomes 350° here and lands in bin 23.
      if (degrees < 0.0) degrees += 360.0;
      // Each bin spans 15°. A tiny negative angle can round to exactly 360.0 after the addition
      // above, giving index 24; the modulo wraps it to bin 0 instead of writing past the array.
      bins[static_cast<std::size_t>(std::floor(degrees / 15.0)) % 24] = true;
    }
    Eigen::Vector3d line =
        state->position.to_eigen() - observation.topocentric_state.origin_state().position.to_eigen();
    // A zero-length line has no direction to contribute, so it is left out and lines_of_sight may
    // be shorter than the list.
    if (line.squaredNorm() > 0.0) out.lines_of_sight.push_back(line.normalized());
  }
  // Thirteen filled bins give 0.54 and pass the 0.5 threshold in quality(); twelve give exactly
  // 0.5 and do not.
  out.coverage = static_cast<double>(std::count(bins.begin(), bins.end(), true)) / 24.0;
  // Covers the case where no listed epoch compared equal to `latest`, so the dereference below
  // always has a state.
  if (!latest_state) {
    auto state = estimate.state_at_epoch_mut(latest, ReferenceFrame::TEME);
    if (!state) return fail(state.error());
    latest_state = *state;
  }
  // A semi-major axis that is not positive belongs to an open orbit with no period, so the rate
  // stays NaN.
  if (auto elements = latest_state->to_keplerian(REPORT_MU); elements && elements->semi_major_axis > 0.0) {
    const double a = elements->semi_major_axis;
    // Mean motion √(μ/a³) in radians per second, turned into revolutions per day. A semi-major
    // axis of 7000 km gives about 14.8.
    out.revolutions_per_day = std::sqrt(REPORT_MU / (a * a * a)) * 86400.0 / (2.0 * std::numbers::pi);
  }
  return out;
}

// 2·atan(√(λ_mid/λ_max)) [deg] of the summed line-of-sight outer products; 0 for fewer than two.
double geometry_diversity(const std::vector<Eigen::Vector3d>& lines_of_sight) {
  if (lines_of_sight.size() < 2) return 0.0;
  // Each u·uᵀ is the same for u and −u, so opposite directions count as one line. For two lines at
  // an angle θ up to 90° the larger eigenvalues are 1 + cos θ and 1 − cos θ, and the formula
  // returns θ itself.
  Eigen::Matrix3d g = Eigen::Matrix3d::Zero();
  for (const auto& u : lines_of_sight) g += u * u.transpose();
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(g, Eigen::EigenvaluesOnly);
  const Eigen::Vector3d lambda = solver.eigenvalues();  // ascending
  // Parallel lines leave only one eigenvalue above zero, apart from rounding. The test also keeps
  // a slightly negative middle value out of the square root.
  if (lambda[2] > 0.0 && lambda[1] > 0.0)
    return 2.0 * std::atan(std::sqrt(std::min(lambda[1] / lambda[2], 1.0))) * constants::RAD_TO_DEG;
  return 0.0;
}

// R² of a straight line through the dominant component of the kept residuals against time; 0
// for fewer than two points or no spread.
std::expected<double, Error> residual_trend(const std::vector<const ObservationResidual*>& kept) {
  std::vector<std::pair<ModifiedJulianDate, double>> points;
  for (const auto* residual : kept)
    if (auto value = dominant_component(*residual)) points.emplace_back(residual->epoch, *value);
  if (points.size() < 2) return 0.0;
  ModifiedJulianDate t0 = kept.front()->epoch;
  // The origin is the earliest kept epoch, even if that residual has no dominant component.
  // Shifting it does not alter R²; it only keeps the offsets small.
  for (const auto* residual : kept) t0 = std::min(t0, residual->epoch);
  std::vector<double> t;
  std::vector<double> y;
  for (const auto& [epoch, value] : points) {
    auto offset = epoch.difference(t0);
    if (!offset) return fail("the residual epochs cannot be measured: the epochs' time systems do not convert");
    t.push_back(offset->in_seconds());
    y.push_back(value);
  }
  const double n = static_cast<double>(t.size());
  double t_mean = 0.0, y_mean = 0.0;
  for (std::size_t k = 0; k < t.size(); ++k) {
    t_mean += t[k] / n;
    y_mean += y[k] / n;
  }
  double sty = 0.0, stt = 0.0, syy = 0.0;
  for (std::size_t k = 0; k < t.size(); ++k) {
    sty += (y[k] - y_mean) * (t[k] - t_mean);
    stt += (t[k] - t_mean) * (t[k] - t_mean);
    syy += (y[k] - y_mean) * (y[k] - y_mean);
  }
  // stt is zero when all epochs coincide and syy when all values are equal. Written as a negation,
  // the test also turns NaN sums into 0.
  if (!(stt > 0.0 && syy > 0.0)) return 0.0;
  // The squared correlation equals the R² of a least-squares line. Values 0.1, 0.2, 0.3 at 0, 10,
  // 20 s give 1, while 0.1, 0.3, 0.1 give 0.
  const double r = sty / std::sqrt(syy * stt);
  return r * r;
}

}  // namespace

// Needs a solve that left a normal matrix, since covariance() comes first and its error ends the
// report. RMS and trend use the kept residuals only, whereas coverage, span, geometry and sensor
// counts use all observations, rejected ones included.
std::expected<OrbitDeterminationReport, Error> BatchLeastSquares::report() {
  NV_DEBUG(SOLVER_TARGET, "Generating OD report for satellite {} (converged={}, iter={})", a_priori.id, converged,
           iteration_count);
  auto covariance_matrix = covariance();
  if (!covariance_matrix) return std::unexpected(covariance_matrix.error());
  auto residuals = post_fit_residuals();
  if (!residuals) return std::unexpected(residuals.error());
  OrbitDeterminationReport out;
  // Holds pointers into `residuals`, which must stay alive and unresized until residual_trend()
  // has run.
  std::vector<const ObservationResidual*> kept;
  for (std::size_t i = 0; i < residuals->size(); ++i)
    if (!(i < rejection_flags.size() && rejection_flags[i])) kept.push_back(&(*residuals)[i]);
  out.rms = kept_rms(kept);
  out.weighted_rms = weighted_rms;
  out.converged = converged;

  const std::vector<Observation>& list = measurements ? measurements->observations : *observations;
  // observation_span() reads the first element, so this check has to come before it.
  if (list.empty()) return fail("no observations");
  NV_DEBUG(REPORT_TARGET, "OrbitDeterminationReport: computing for {} observations (converged={})", list.size(),
           converged);
  auto position_sigma = covariance_matrix->position_sigma();
  if (!position_sigma) return fail(position_sigma.error());
  auto velocity_sigma = covariance_matrix->velocity_sigma();
  if (!velocity_sigma) return fail(velocity_sigma.error());
  out.position_sigma = *position_sigma;
  out.velocity_sigma = *velocity_sigma;
  count_sensors_and_phenomenologies(list, out);

  auto span = observation_span(list);
  if (!span) return std::unexpected(span.error());
  const auto& [latest, span_days] = *span;
  // The states the post-fit residuals stepped: a classic estimate's, from its record.
  const std::vector<CartesianState> known =
      measurements && &list == &measurements->observations ? classic_estimate_states() : std::vector<CartesianState>{};
  auto sampling = sample_orbit(current_estimate, list, latest, known);
  if (!sampling) return std::unexpected(sampling.error());
  out.coverage = sampling->coverage;
  // Half a day at 14.8 revolutions per day gives 7.4 periods. A single observation spans zero days
  // and gives 0.
  out.periods = span_days * sampling->revolutions_per_day;
  out.geometry = geometry_diversity(sampling->lines_of_sight);
  auto trend = residual_trend(kept);
  if (!trend) return std::unexpected(trend.error());
  out.residual_trend_r_squared = *trend;
  NV_INFO(REPORT_TARGET,
          "OrbitDeterminationReport: coverage={:.0f}%, periods={:.1f}, geometry={:.1f}°, sensors={}, converged={}",
          out.coverage * 100.0, out.periods, out.geometry, out.number_of_sensors, out.converged);
  return out;
}

void BatchLeastSquares::log_solution_quality() {
  // Tested first because report() recomputes the covariance, residuals and sampling, which is
  // wasted work if nothing would be printed.
  if (!log::enabled(log::Level::Info)) return;
  auto summary = report();
  // A report that cannot be built is dropped silently; logging never turns into an error for the
  // caller.
  if (!summary) return;
  const auto& r = *summary;
  const OrbitDeterminationQuality quality = r.quality();
  NV_INFO(SOLVER_TARGET, "Solved {} quality state with {} km RMS for satellite {}", enum_name(quality), rms_text(r.rms),
          current_estimate.id);
  if (quality == OrbitDeterminationQuality::High) return;
  // These limits and the ones below repeat those in quality(). Change both together, or the logged
  // reasons stop matching the label.
  const bool rms_cause = r.rms && *r.rms > 1.0;
  const bool trend_cause = r.residual_trend_r_squared > 0.1;
  if (rms_cause) NV_INFO(SOLVER_TARGET, "{} km RMS exceeds 1.0 km threshold", rms_text(r.rms));
  if (trend_cause)
    NV_INFO(SOLVER_TARGET, "{:.3f} residual trend R-squared exceeds 0.1 threshold", r.residual_trend_r_squared);
  // For Medium, each measure short of its High limit is listed, although passing any one of the
  // four non-RMS measures would have been enough.
  if (quality == OrbitDeterminationQuality::Medium) {
    if (r.rms && *r.rms > 0.5) NV_INFO(SOLVER_TARGET, "{} km RMS exceeds 0.5 km threshold", rms_text(r.rms));
    if (r.coverage <= 0.5) NV_INFO(SOLVER_TARGET, "{:.3f} observed orbit ratio is below 0.5 threshold", r.coverage);
    if (r.periods <= 3.0) NV_INFO(SOLVER_TARGET, "{:.1f} observed periods is below 3.0 threshold", r.periods);
    if (r.geometry <= 45.0)
      NV_INFO(SOLVER_TARGET, "{:.1f} degree observation diversity below 45.0 threshold", r.geometry);
    if (r.number_of_phenomenologies <= 2)
      NV_INFO(SOLVER_TARGET, "{} sensor types below 3 threshold", r.number_of_phenomenologies);
  } else if (!rms_cause && !trend_cause) {
    // Low without an RMS or trend cause means every Medium condition failed, so all four lines are
    // printed, except the periods line when periods is NaN.
    if (r.coverage <= 0.25) NV_INFO(SOLVER_TARGET, "{:.3f} observed orbit ratio is below 0.25 threshold", r.coverage);
    if (r.periods <= 1.0) NV_INFO(SOLVER_TARGET, "{:.1f} observed periods is below 1.0 threshold", r.periods);
    if (r.geometry <= 30.0)
      NV_INFO(SOLVER_TARGET, "{:.1f} degree observation diversity below 30.0 threshold", r.geometry);
    if (r.number_of_phenomenologies < 2)
      NV_INFO(SOLVER_TARGET, "{} sensor types below 2 threshold", r.number_of_phenomenologies);
  }
}

}  // namespace nv
