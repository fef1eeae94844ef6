#include "tracking/uct/refinement.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>
#include <fmt/format.h>

#include "data/data_dir.hpp"
#include "elements/named_data_files.hpp"
#include "estimation/batch/batch_least_squares.hpp"
#include "estimation/filters/extended_kalman_filter.hpp"
#include "estimation/filters/unscented_kalman_filter.hpp"
#include "eop/finals.hpp"
#include "frames/state_pair.hpp"
#include "estimation/iod/iod_common.hpp"
#include "log/log.hpp"
#include "parallel/cancel.hpp"
#include "parallel/pool.hpp"
#include "twobody/two_body.hpp"

namespace nv {

BatchIndex build_batch_index(std::span<const Observation> batch) {
  BatchIndex index;
  index.reserve(batch.size());
  for (const Observation& o : batch) index.emplace(o.id, &o);
  return index;
}

std::optional<CovarianceMatrix> candidate_a_priori_covariance(const Satellite& satellite) {
  if (satellite.covariance) return satellite.covariance;
  if (!satellite.cartesian_state) return std::nullopt;
  auto type = CovarianceType::inertial(satellite.cartesian_state->reference_frame);
  if (!type) return std::nullopt;
  Eigen::MatrixXd matrix = Eigen::MatrixXd::Zero(6, 6);
  for (int i = 0; i < 3; ++i) {
    matrix(i, i) = 100.0;
    matrix(i + 3, i + 3) = 0.01;
  }
  auto covariance = CovarianceMatrix::try_new(std::move(matrix), *type);
  if (!covariance) return std::nullopt;
  return std::move(*covariance);
}

std::vector<std::string> observation_ids(std::span<const Observation> observations) {
  std::vector<std::string> ids;
  ids.reserve(observations.size());
  for (const Observation& o : observations) ids.push_back(o.id);
  return ids;
}

namespace {

// νᵀS⁻¹ν, nothing when S is singular (closed form up to 3x3, LU above).
std::optional<double> normalised_innovation(const Eigen::VectorXd& nu, const Eigen::MatrixXd& s) {
  const Eigen::Index m = nu.size();
  if (m == 0 || s.rows() != m || s.cols() != m) return std::nullopt;
  if (m <= 3) {
    double det = 0.0;
    Eigen::MatrixXd inverse(m, m);
    if (m == 1) {
      det = s(0, 0);
      if (det == 0.0) return std::nullopt;
      inverse(0, 0) = 1.0 / det;
    } else if (m == 2) {
      det = s(0, 0) * s(1, 1) - s(0, 1) * s(1, 0);
      if (det == 0.0) return std::nullopt;
      inverse << s(1, 1) / det, -s(0, 1) / det, -s(1, 0) / det, s(0, 0) / det;
    } else {
      const Eigen::Matrix3d fixed = s;
      Eigen::Matrix3d cofactor_inverse;
      bool invertible = false;
      fixed.computeInverseAndDetWithCheck(cofactor_inverse, det, invertible, 0.0);
      if (!invertible || det == 0.0) return std::nullopt;
      inverse = cofactor_inverse;
    }
    return nu.dot(inverse * nu);
  }
  Eigen::FullPivLU<Eigen::MatrixXd> lu(s);
  if (!lu.isInvertible()) return std::nullopt;
  return nu.dot(lu.solve(nu));
}

}  // namespace

double filter_post_fit_chi_squared(std::span<const FilterStepResult> steps) {
  double total = 0.0;
  std::size_t components = 0;
  for (const FilterStepResult& step : steps) {
    if (!step.accepted) continue;
    auto value = normalised_innovation(step.innovation, step.innovation_covariance);
    if (!value || !std::isfinite(*value)) continue;
    total += *value;
    components += static_cast<std::size_t>(step.innovation.size());
  }
  return components == 0 ? 0.0 : total / static_cast<double>(components);
}

std::pair<std::vector<std::string>, std::vector<std::string>> partition_observation_ids(
    std::span<const std::string> ids, std::span<const std::string> rejected) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  if (rejected.empty()) {
    out.first.assign(ids.begin(), ids.end());
    return out;
  }
  const std::unordered_set<std::string> excluded(rejected.begin(), rejected.end());
  for (const std::string& id : ids) (excluded.contains(id) ? out.second : out.first).push_back(id);
  return out;
}

namespace {

// The seed's growth: the first window's half-width [s] (a pass of a low orbit and its
// neighbours), the factor between windows, the fewest observations a step fits and the largest
// noise-normalised RMS that counts as fitting them (a right orbit fits to about 1).
constexpr double GROWTH_FIRST_WINDOW = 900.0;
constexpr double GROWTH_FACTOR = 3.0;
constexpr std::size_t GROWTH_MIN_OBSERVATIONS = 6;
constexpr double GROWTH_MAX_RMS = 5.0;
// Detections this far [s] beyond the fitted arc are scanned toward before they are fitted; the
// scan's reach and step along each axis [sigma] and the Kepler solve's iteration cap.
constexpr double GROWTH_FAR_GAP = 1800.0;
constexpr double SCAN_SIGMAS = 12.0;
constexpr double SCAN_STEP = 0.05;
constexpr std::uint64_t SCAN_KEPLER_ITERATIONS = 200;
// The most detections a scan reads (evenly spread over the far ones): each trial flies to every
// one, so a dense span's far arc would otherwise multiply the scan's thousand trials.
constexpr std::size_t SCAN_MAX_SIGHTINGS = 64;
// Tracklets of one site within this [s] of each other are one burst: a fit over part of a span
// grows by whole bursts, so a night seen in bursts half an hour apart is taken one burst at a time.
constexpr double BURST_GAP = 600.0;
// Observers this close [km] in height above the equator and in distance from the Earth's centre
// stand at one site.
constexpr double SAME_SITE = 1.0;
// How far a filter's final orbit may lie from the batch fit it started from, in root-sum-squares
// of the two position uncertainties. Two fits of the same observations that part by more than
// five of their sigmas cannot both hold; the batch fit is the one that saw all of them at once.
constexpr double FILTER_DEPARTURE_SIGMAS = 5.0;
// Orbits within this [km] of each other at the epoch are one orbit for any use a candidate is put
// to, however small their sigmas (a low orbit's fit over several passes states tens of metres).
constexpr double FILTER_DEPARTURE_FLOOR = 1.0;
constexpr std::string_view FILTER_START_FAILED = "the batch fit the filter starts from failed";

struct FitOutcome {
  Satellite satellite;
  std::vector<std::string> rejected;
  double chi_squared = 0.0;
  // How well the observations alone place the orbit: the covariance of a batch fit of them. A
  // filter's own covariance stays near the a-priori it starts from however little its
  // observations say, so a filter's outcome carries the batch fit it starts from.
  std::optional<CovarianceMatrix> determination;
  // The converged batch fit a filter starts from (with its covariance); none for a batch fit.
  std::unique_ptr<FitOutcome> batch_start;
  // A batch fit's residual components of positive weight and its fitted parameters (what its
  // weighted RMS is measured over and what the fit takes from them); none for a filter.
  std::size_t residual_count = 0;
  std::size_t parameter_count = 0;
};

// Why a batch solve gives no orbit: its error, or how it ended when that was not convergence.
std::optional<std::string> batch_failure(const BatchLeastSquares& solver, const std::expected<void, Error>& solved) {
  if (!solved) return solved.error().message();
  if (solver.termination_reason == BLSTerminationReason::Converged) return std::nullopt;
  return fmt::format("the batch fit ended {}",
                     solver.termination_reason ? enum_name(*solver.termination_reason) : std::string_view("unsolved"));
}

// Where a batch fit that used up its iterations stopped: its estimate (without covariance) and
// its weighted RMS there.
struct UnfinishedFit {
  Satellite estimate;
  double weighted_rms = 0.0;
};

BatchLeastSquares configured_batch(std::vector<Observation> observations, const Satellite& seed,
                                   const UCTRefinementConfig& config) {
  auto list = std::make_shared<const std::vector<Observation>>(std::move(observations));
  BatchLeastSquares solver = BatchLeastSquares::create(list, seed);
  solver.max_iterations = config.max_iterations;
  solver.invalidate_solution();
  solver.reject_bad_observations = config.reject_bad_observations;
  solver.invalidate_solution();
  solver.set_estimate_drag(config.estimate_drag);
  solver.set_estimate_srp(config.estimate_srp);
  solver.set_output_type(KeplerianType::Osculating);
  return solver;
}

// A converged batch fit of the observations from the seed, else why there is none. A fit that ran
// out of iterations leaves where it stopped in `unfinished` when one is given.
std::expected<FitOutcome, Error> fit_batch(std::vector<Observation> observations, const Satellite& seed,
                                           const UCTRefinementConfig& config,
                                           std::optional<UnfinishedFit>* unfinished = nullptr) {
  BatchLeastSquares solver = configured_batch(std::move(observations), seed, config);
  const auto solved = solver.solve(false);
  if (auto failure = batch_failure(solver, solved)) {
    if (unfinished != nullptr && solved && solver.termination_reason == BLSTerminationReason::IterationLimit &&
        solver.weighted_rms && std::isfinite(*solver.weighted_rms)) {
      Satellite estimate = solver.current_estimate.clone();
      estimate.covariance = std::nullopt;
      *unfinished = UnfinishedFit{std::move(estimate), *solver.weighted_rms};
    }
    return std::unexpected(Error::failure(std::move(*failure)));
  }
  const double rms = solver.weighted_rms.value_or(0.0);
  Satellite estimate = estimate_with_covariance(solver);
  std::optional<CovarianceMatrix> determination = estimate.covariance;
  FitOutcome outcome{std::move(estimate), solver.rejected_observation_ids(), solver.weighted_rms ? rms * rms : 0.0,
                     std::move(determination)};
  if (solver.measurements)
    for (Eigen::Index k = 0; k < solver.measurements->weights.size(); ++k)
      outcome.residual_count += solver.measurements->weights[k] > 0.0 ? 1 : 0;
  outcome.parameter_count = solver.kinds().size();
  return outcome;
}

// The weighted RMS of the observations about the satellite's orbit, as the batch fit measures it
// in its first iteration; nothing when they cannot be predicted.
std::optional<double> weighted_rms_about(std::vector<Observation> observations, const Satellite& satellite,
                                         const UCTRefinementConfig& config) {
  UCTRefinementConfig once = config;
  once.max_iterations = 1;
  once.reject_bad_observations = false;
  BatchLeastSquares solver = configured_batch(std::move(observations), satellite, once);
  if (!solver.solve(false)) return std::nullopt;
  return solver.weighted_rms;
}

// The covariance of `satellite` with the spread δδᵀ of a rival orbit added (δ the rival's state
// minus the satellite's at its epoch), in the satellite's own covariance axes; nothing when the
// satellite has no Cartesian covariance or the sum cannot be formed.
std::optional<CovarianceMatrix> covariance_with_spread(const Satellite& satellite, const Eigen::VectorXd& delta) {
  if (!satellite.covariance || !satellite.cartesian_state || delta.size() != 6 || !delta.allFinite())
    return std::nullopt;
  const CartesianState& state = *satellite.cartesian_state;
  auto inertial_type = CovarianceType::inertial(state.reference_frame);
  if (!inertial_type) return std::nullopt;
  auto inertial = satellite.covariance->to_type(*inertial_type, state);
  if (!inertial || inertial->dimension() < 6) return std::nullopt;
  Eigen::MatrixXd matrix = inertial->matrix();
  matrix.topLeftCorner(6, 6) += delta * delta.transpose();
  auto summed = CovarianceMatrix::try_new(std::move(matrix), *inertial_type);
  if (!summed) return std::nullopt;
  auto widened = summed->to_type(satellite.covariance->covariance_type(), state);
  if (!widened) return std::nullopt;
  return std::move(*widened);
}

// A satellite's root-sum-square position uncertainty [km]; 0 when it has none that reads.
double position_sigma_of(const Satellite& satellite) {
  if (!satellite.covariance) return 0.0;
  auto sigma = satellite.covariance->position_sigma();
  return sigma && std::isfinite(*sigma) ? *sigma : 0.0;
}

// Other revolution counts. Angles from one site at one time of night, nights apart, repeat for
// every orbit that makes a whole number of revolutions more or fewer between them: a Tundra-like
// orbit of one sidereal day and a Molniya-like one of half a day, each with its own range and
// eccentricity, meet the same bursts, and a fit converges into whichever basin its seed lies in
// (fits 6,700-13,000 km from their objects, one with residuals 6.7 times the noise, where a fit
// from the right count meets the angles at the noise). The rivals come from the counts within
// REVOLUTION_ALIASES of the fit's over the span, wherever the span leaves a gap of more than
// ALIAS_MIN_GAP of the fit's period unobserved.
constexpr int REVOLUTION_ALIASES = 2;
constexpr double ALIAS_MIN_GAP = 0.5;
// A rival start keeps the lines of sight and their rates at the detection nearest the epoch and
// takes the range (ALIAS_RANGE_STEPS values spread geometrically over a factor ALIAS_RANGE_SPAN
// either side of the fit's) and range rate that give the rival's period; the one whose two-body
// flight passes closest to ALIAS_MAX_SAMPLES detections spread over the span is fitted, when it
// passes within ALIAS_SCREEN_FACTOR times the fit's own two-body miss plus ALIAS_SCREEN_FLOOR
// (two-body flight over days leaves the force model's drift, about as large for every orbit).
constexpr std::size_t ALIAS_RANGE_STEPS = 96;
constexpr double ALIAS_RANGE_SPAN = 4.0;
constexpr std::size_t ALIAS_MAX_SAMPLES = 32;
constexpr double ALIAS_SCREEN_FACTOR = 3.0;
constexpr double ALIAS_SCREEN_FLOOR = 3.0 * constants::DEG_TO_RAD;
constexpr double ALIAS_LEAST_RADIUS = 6578.137;  // km: no start below 200 km
constexpr std::uint64_t ALIAS_KEPLER_ITERATIONS = 200;
// Two converged fits whose weighted RMS lie within this factor of each other (the better taken as
// at least 1, the noise) meet the observations alike: the observations do not decide between
// them, and where they lie apart the candidate's uncertainty holds the difference.
constexpr double ALIAS_ADMITTED_RMS = 1.25;
// Rivals closer than the larger of these to the kept fit are the same solution.
constexpr double ALIAS_SAME_SIGMAS = 3.0;
constexpr double ALIAS_SAME_DISTANCE = 10.0;

// Whether a two-body orbit is bound and its perigee clears ALIAS_LEAST_RADIUS.
bool alias_orbit_flies(const Eigen::Vector3d& r, const Eigen::Vector3d& v) {
  const double mu = NUMERICAL_EARTH_MU;
  const double energy = v.squaredNorm() / 2.0 - mu / r.norm();
  if (!(energy < 0.0)) return false;
  const double a = -mu / (2.0 * energy);
  const Eigen::Vector3d e = v.cross(r.cross(v)) / mu - r.normalized();
  return a * (1.0 - e.norm()) > ALIAS_LEAST_RADIUS;
}

struct AliasSample {
  IodAngleSample sample;
  double seconds = 0.0;  // from the fit's epoch
  Eigen::Vector3d site_velocity;
};

// The RMS angle [rad] by which a two-body orbit from `state` misses the samples; infinity when it
// cannot be flown.
double two_body_miss(const CartesianState& state, std::span<const IodAngleSample> samples) {
  auto misses = line_of_sight_misses(state, samples, NUMERICAL_EARTH_MU);
  if (!misses || misses->empty()) return std::numeric_limits<double>::infinity();
  double total = 0.0;
  for (double miss : *misses) total += miss * miss;
  return std::sqrt(total / static_cast<double>(misses->size()));
}

// The state moved to where its two-body flight best meets the samples' lines of sight: damped
// Gauss-Newton steps on the components of each miss across the observed direction, at most
// ALIAS_POLISH_STEPS. A rival start built from one burst's geometry and a period misses the far
// bursts by degrees, too far for the force-model fit to come in from; its two-body fit does not.
constexpr int ALIAS_POLISH_STEPS = 12;

std::optional<Eigen::VectorXd> two_body_residuals(const Eigen::Matrix<double, 6, 1>& x, const ModifiedJulianDate& epoch,
                                                  std::span<const AliasSample> samples) {
  Eigen::VectorXd out(2 * samples.size());
  for (std::size_t k = 0; k < samples.size(); ++k) {
    auto flown =
        propagate_two_body_universal(CartesianVector::from_eigen(x.head<3>()), CartesianVector::from_eigen(x.tail<3>()),
                                     ALIAS_KEPLER_ITERATIONS, samples[k].seconds, NUMERICAL_EARTH_MU);
    if (!flown) return std::nullopt;
    const Eigen::Vector3d seen = (flown->position.to_eigen() - samples[k].sample.site_position.to_eigen()).normalized();
    const Eigen::Vector3d observed =
        line_of_sight(samples[k].sample.right_ascension, samples[k].sample.declination).to_eigen();
    const Eigen::Vector3d east = Eigen::Vector3d::UnitZ().cross(observed).normalized();
    const Eigen::Vector3d north = observed.cross(east);
    out(2 * k) = seen.dot(east);
    out(2 * k + 1) = seen.dot(north);
  }
  (void)epoch;
  if (!out.allFinite()) return std::nullopt;
  return out;
}

std::optional<CartesianState> two_body_polished(const CartesianState& state, std::span<const AliasSample> samples) {
  using Vector6 = Eigen::Matrix<double, 6, 1>;
  Vector6 x;
  x << state.position.to_eigen(), state.velocity->to_eigen();
  auto residuals = two_body_residuals(x, state.epoch, samples);
  if (!residuals) return std::nullopt;
  double cost = residuals->squaredNorm();
  double damping = 1e-3;
  for (int step = 0; step < ALIAS_POLISH_STEPS; ++step) {
    Eigen::MatrixXd jacobian(residuals->size(), 6);
    bool ok = true;
    for (int j = 0; j < 6 && ok; ++j) {
      const double h = j < 3 ? 1e-3 * std::max(1.0, x.head<3>().norm() * 1e-4) : 1e-6;
      Vector6 plus = x, minus = x;
      plus(j) += h;
      minus(j) -= h;
      auto up = two_body_residuals(plus, state.epoch, samples), down = two_body_residuals(minus, state.epoch, samples);
      ok = up && down;
      if (ok) jacobian.col(j) = (*up - *down) / (2.0 * h);
    }
    if (!ok) break;
    const Eigen::Matrix<double, 6, 6> normal = jacobian.transpose() * jacobian;
    const Vector6 gradient = jacobian.transpose() * *residuals;
    bool improved = false;
    for (int attempt = 0; attempt < 8 && !improved; ++attempt) {
      Eigen::Matrix<double, 6, 6> damped = normal;
      damped.diagonal() *= 1.0 + damping;
      const Vector6 delta = damped.ldlt().solve(-gradient);
      if (!delta.allFinite()) break;
      const Vector6 trial = x + delta;
      auto trial_residuals = two_body_residuals(trial, state.epoch, samples);
      if (trial_residuals && trial_residuals->squaredNorm() < cost && trial.head<3>().norm() > ALIAS_LEAST_RADIUS) {
        x = trial;
        residuals = std::move(trial_residuals);
        cost = residuals->squaredNorm();
        damping = std::max(damping / 10.0, 1e-9);
        improved = true;
      } else {
        damping *= 10.0;
      }
    }
    if (!improved) break;
  }
  return CartesianState{state.epoch, CartesianVector::from_eigen(x.head<3>()), CartesianVector::from_eigen(x.tail<3>()),
                        std::nullopt, state.reference_frame};
}

// Another converged fit of (part of) the span's observations and its weighted RMS.
struct Rival {
  double rms = 0.0;
  FitOutcome outcome;
};

// The fit's covariance widened by the spread to every rival that meets the observations as well
// (ALIAS_ADMITTED_RMS) and lies apart from it (beyond the larger of ALIAS_SAME_SIGMAS of its sigma
// and ALIAS_SAME_DISTANCE): the observations do not decide between them. The widened covariance
// is also what the fit says of its determination, so rivals far apart leave the span undetermined.
// How many rivals widened it is returned.
std::size_t widen_by_rivals(FitOutcome& fit, double rms, std::span<const Rival> rivals, std::string_view span_id,
                            std::string_view what) {
  std::size_t widened_by = 0;
  if (!fit.satellite.cartesian_state || !fit.satellite.cartesian_state->velocity) return widened_by;
  const CartesianState kept = *fit.satellite.cartesian_state;
  for (const Rival& rival : rivals) {
    if (!(rival.rms <= ALIAS_ADMITTED_RMS * std::max(rms, 1.0))) continue;
    Satellite other = rival.outcome.satellite.clone();
    auto flown = other.state_at_epoch_mut(kept.epoch, kept.reference_frame);
    if (!flown || !flown->velocity) continue;
    Eigen::VectorXd delta(6);
    delta << flown->position.to_eigen() - kept.position.to_eigen(),
        flown->velocity->to_eigen() - kept.velocity->to_eigen();
    const double distance = delta.head<3>().norm();
    if (!(distance > std::max(ALIAS_SAME_SIGMAS * position_sigma_of(fit.satellite), ALIAS_SAME_DISTANCE))) continue;
    auto widened = covariance_with_spread(fit.satellite, delta);
    if (!widened) continue;
    log::write(log::Level::Info, UCT_LOG_TARGET,
               "Span {}: {} meets its observations as well (weighted RMS {:.2f} against {:.2f}) {:.0f} km away; its "
               "position uncertainty is widened from {:.2f} km",
               span_id, what, rival.rms, rms, distance, position_sigma_of(fit.satellite));
    fit.satellite.covariance = std::move(*widened);
    fit.determination = fit.satellite.covariance;
    ++widened_by;
  }
  return widened_by;
}

// The fit replaced by the best converged fit of the span's observations at another revolution
// count, where one meets them better; and its covariance widened by every rival that meets them
// as well and lies apart from it (which leaves the span undetermined when they lie far apart).
void settle_revolutions(const std::vector<Observation>& observations, FitOutcome& fit,
                        const UCTRefinementConfig& config, std::string_view span_id) {
  if (!fit.satellite.cartesian_state || !fit.satellite.cartesian_state->velocity ||
      fit.satellite.cartesian_state->reference_frame != ReferenceFrame::TEME || parallel::stop_requested())
    return;
  const CartesianState x0 = *fit.satellite.cartesian_state;
  const Eigen::Vector3d r0 = x0.position.to_eigen(), v0 = x0.velocity->to_eigen();
  const double mu = NUMERICAL_EARTH_MU;
  const double energy = v0.squaredNorm() / 2.0 - mu / r0.norm();
  if (!(energy < 0.0)) return;
  const double a = -mu / (2.0 * energy);
  const double period = 2.0 * constants::PI * std::sqrt(a * a * a / mu);
  std::vector<AliasSample> all;
  all.reserve(observations.size());
  for (const Observation& o : observations) {
    auto sample = to_iod_angle_sample(o);
    if (!sample) continue;
    auto dt = iod_seconds_between(sample->epoch, x0.epoch);
    if (!dt || !std::isfinite(*dt)) continue;
    Eigen::Vector3d site_velocity =
        Eigen::Vector3d(0.0, 0.0, frames::EARTH_ROTATION_RATE).cross(sample->site_position.to_eigen());
    if (auto teme = o.to_teme(); teme && teme->topocentric_state.origin_state().velocity)
      site_velocity = teme->topocentric_state.origin_state().velocity->to_eigen();
    all.push_back({std::move(*sample), *dt, site_velocity});
  }
  if (all.size() < 2) return;
  std::sort(all.begin(), all.end(), [](const AliasSample& x, const AliasSample& y) { return x.seconds < y.seconds; });
  double gap = 0.0;
  for (std::size_t i = 1; i < all.size(); ++i) gap = std::max(gap, all[i].seconds - all[i - 1].seconds);
  const double span = all.back().seconds - all.front().seconds;
  if (!(gap > ALIAS_MIN_GAP * period)) return;
  std::vector<IodAngleSample> screen;
  std::vector<AliasSample> spread;
  const std::size_t count = std::min(all.size(), ALIAS_MAX_SAMPLES);
  for (std::size_t k = 0; k < count; ++k) {
    spread.push_back(all[count == 1 ? 0 : k * (all.size() - 1) / (count - 1)]);
    screen.push_back(spread.back().sample);
  }
  const double own_miss = two_body_miss(x0, screen);
  if (!std::isfinite(own_miss)) return;
  // Where the fit meets the detection nearest its epoch: its range and range rate there, and the
  // line of sight and its rate.
  const AliasSample& near = *std::min_element(all.begin(), all.end(), [](const AliasSample& x, const AliasSample& y) {
    return std::abs(x.seconds) < std::abs(y.seconds);
  });
  auto at_near = propagate_two_body_universal(x0.position, *x0.velocity, ALIAS_KEPLER_ITERATIONS, near.seconds, mu);
  if (!at_near) return;
  const Eigen::Vector3d site = near.sample.site_position.to_eigen();
  const Eigen::Vector3d relative = at_near->position.to_eigen() - site;
  const Eigen::Vector3d relative_velocity = at_near->velocity.to_eigen() - near.site_velocity;
  const double range = relative.norm();
  if (!(range > 0.0)) return;
  const Eigen::Vector3d u = relative / range;
  const double range_rate = relative_velocity.dot(u);
  const Eigen::Vector3d u_dot = (relative_velocity - range_rate * u) / range;
  const double revolutions = span / period;

  std::vector<Rival> rivals;
  for (int k = -REVOLUTION_ALIASES; k <= REVOLUTION_ALIASES; ++k) {
    if (k == 0 || parallel::stop_requested()) continue;
    const double alias_revolutions = revolutions + k;
    if (!(alias_revolutions > 0.25)) continue;
    const double alias_period = span / alias_revolutions;
    const double alias_a =
        std::cbrt(mu * (alias_period / (2.0 * constants::PI)) * (alias_period / (2.0 * constants::PI)));
    std::optional<CartesianState> best;
    double best_miss = std::numeric_limits<double>::infinity();
    for (std::size_t step = 0; step < ALIAS_RANGE_STEPS; ++step) {
      const double fraction = static_cast<double>(step) / static_cast<double>(ALIAS_RANGE_STEPS - 1);
      const double rho = range * std::pow(ALIAS_RANGE_SPAN, 2.0 * fraction - 1.0);
      const Eigen::Vector3d r = site + rho * u;
      if (!(r.norm() > ALIAS_LEAST_RADIUS)) continue;
      const double speed_squared = mu * (2.0 / r.norm() - 1.0 / alias_a);
      if (!(speed_squared > 0.0)) continue;
      const Eigen::Vector3d w = near.site_velocity + rho * u_dot;
      const double b = w.dot(u);
      const double discriminant = b * b - w.squaredNorm() + speed_squared;
      if (!(discriminant >= 0.0)) continue;
      for (double sign : {-1.0, 1.0}) {
        const Eigen::Vector3d v = w + (-b + sign * std::sqrt(discriminant)) * u;
        if (!alias_orbit_flies(r, v)) continue;
        auto back = propagate_two_body_universal(CartesianVector::from_eigen(r), CartesianVector::from_eigen(v),
                                                 ALIAS_KEPLER_ITERATIONS, -near.seconds, mu);
        if (!back) continue;
        CartesianState state{x0.epoch, back->position, back->velocity, std::nullopt, x0.reference_frame};
        const double miss = two_body_miss(state, screen);
        if (miss < best_miss) {
          best_miss = miss;
          best = std::move(state);
        }
      }
    }
    if (best)
      if (auto polished = two_body_polished(*best, spread)) {
        const double polished_miss = two_body_miss(*polished, screen);
        if (polished_miss < best_miss) {
          best_miss = polished_miss;
          best = std::move(*polished);
        }
      }
    if (!best || !(best_miss <= ALIAS_SCREEN_FACTOR * own_miss + ALIAS_SCREEN_FLOOR)) {
      log::write(log::Level::Debug, UCT_LOG_TARGET,
                 "Span {}: no start at {:+d} revolutions passes near its detections (miss {:.0f} arcsec, its fit's "
                 "{:.0f})",
                 span_id, k, best_miss * constants::RADIANS_TO_ARCSECONDS, own_miss * constants::RADIANS_TO_ARCSECONDS);
      continue;
    }
    Satellite start = fit.satellite.clone_without_caches();
    start.covariance = std::nullopt;
    start.cartesian_state = std::move(*best);
    auto rival = fit_batch(observations, start, config);
    log::write(log::Level::Debug, UCT_LOG_TARGET,
               "Span {}: the start at {:+d} revolutions (miss {:.0f} arcsec, its fit's {:.0f}) {}", span_id, k,
               best_miss * constants::RADIANS_TO_ARCSECONDS, own_miss * constants::RADIANS_TO_ARCSECONDS,
               rival ? fmt::format("converges at weighted RMS {:.2f}", std::sqrt(rival->chi_squared))
                     : rival.error().message());
    if (rival && rival->satellite.cartesian_state)
      rivals.push_back({std::sqrt(std::max(rival->chi_squared, 0.0)), std::move(*rival)});
  }
  if (rivals.empty()) return;
  double rms = std::sqrt(std::max(fit.chi_squared, 0.0));
  auto better =
      std::min_element(rivals.begin(), rivals.end(), [](const Rival& x, const Rival& y) { return x.rms < y.rms; });
  if (better->rms < rms) {
    log::write(log::Level::Info, UCT_LOG_TARGET,
               "Span {}: a fit at another revolution count meets its observations at weighted RMS {:.2f} against "
               "{:.2f}; it is the candidate",
               span_id, better->rms, rms);
    std::swap(better->outcome, fit);
    std::swap(better->rms, rms);
  }
  (void)widen_by_rivals(fit, rms, rivals, span_id, "a fit at another revolution count");
}

// A detection as the scan reads it: the observed TEME direction from the site at its epoch.
struct Sighting {
  double seconds = 0.0;  // from the orbit's epoch
  ModifiedJulianDate epoch;
  Eigen::Vector3d direction;
  Eigen::Vector3d site;
};

std::optional<Sighting> sighting_of(const Observation& observation, const ModifiedJulianDate& epoch) {
  auto teme = observation.to_teme();
  if (!teme) return std::nullopt;
  const TopocentricElements& e = teme->topocentric_state.elements();
  if (!e.right_ascension || !e.declination) return std::nullopt;
  auto offset = teme->epoch().difference(epoch);
  if (!offset) return std::nullopt;
  const double a = *e.right_ascension, d = *e.declination;
  return Sighting{offset->in_seconds(), teme->epoch(), line_of_sight(a, d).to_eigen(),
                  teme->topocentric_state.origin_state().position.to_eigen()};
}

// The orbit moved, within what its fit leaves loose, to where it best meets detections hours
// away. A fit of one pass of a low orbit pins the directions and their rates but not the
// period well: a few revolutions on its prediction runs hundreds of kilometres along the track,
// where the batch fit's linearisation no longer reaches. The far predictions are the orbit's own
// (integrated once) plus the two-body change a state offset makes, so the force model's drift is
// common to every trial; the offsets follow the far position's two loosest axes, each offset the
// smallest change of the state, in the fit's covariance, that moves the far position one sigma
// along the axis; each axis is scanned over ±SCAN_SIGMAS, then finely around the best.
std::optional<Satellite> scanned_toward(const Satellite& current, const Eigen::MatrixXd& covariance,
                                        std::span<const Observation> far) {
  if (!current.cartesian_state || !current.cartesian_state->velocity || covariance.rows() < 6 ||
      covariance.cols() < 6 || current.cartesian_state->reference_frame != ReferenceFrame::TEME)
    return std::nullopt;
  const CartesianState& x0 = *current.cartesian_state;
  std::vector<Sighting> sightings;
  for (const Observation& o : far)
    if (auto s = sighting_of(o, x0.epoch)) sightings.push_back(std::move(*s));
  if (sightings.empty()) return std::nullopt;
  std::sort(sightings.begin(), sightings.end(),
            [](const Sighting& a, const Sighting& b) { return a.seconds < b.seconds; });
  if (sightings.size() > SCAN_MAX_SIGHTINGS) {
    std::vector<Sighting> spread;
    for (std::size_t k = 0; k < SCAN_MAX_SIGHTINGS; ++k)
      spread.push_back(sightings[k * (sightings.size() - 1) / (SCAN_MAX_SIGHTINGS - 1)]);
    sightings = std::move(spread);
  }
  Satellite probe = current.clone();
  std::vector<Eigen::Vector3d> flown;
  for (const Sighting& s : sightings) {
    auto state = probe.state_at_epoch_mut(s.epoch, ReferenceFrame::TEME);
    if (!state) return std::nullopt;
    flown.push_back(state->position.to_eigen());
  }
  using Vector6 = Eigen::Matrix<double, 6, 1>;
  Vector6 base;
  base << x0.position.to_eigen(), x0.velocity->to_eigen();
  const auto kepler = [&](const Vector6& x, double dt) -> std::optional<Eigen::Vector3d> {
    auto out =
        propagate_two_body_universal(CartesianVector::from_eigen(x.head<3>()), CartesianVector::from_eigen(x.tail<3>()),
                                     SCAN_KEPLER_ITERATIONS, dt, NUMERICAL_EARTH_MU);
    if (!out || !out->position.to_eigen().allFinite()) return std::nullopt;
    return out->position.to_eigen();
  };
  std::vector<Eigen::Vector3d> kepler_base;
  for (const Sighting& s : sightings) {
    auto p = kepler(base, s.seconds);
    if (!p) return std::nullopt;
    kepler_base.push_back(*p);
  }
  const auto miss = [&](const Vector6& offset) {
    double total = 0.0;
    for (std::size_t i = 0; i < sightings.size(); ++i) {
      auto p = kepler(base + offset, sightings[i].seconds);
      if (!p) return std::numeric_limits<double>::infinity();
      const Eigen::Vector3d line = flown[i] + (*p - kepler_base[i]) - sightings[i].site;
      const double angle = std::atan2(line.cross(sightings[i].direction).norm(), line.dot(sightings[i].direction));
      total += angle * angle;
    }
    return total;
  };
  // The far position's sensitivity to the state at the middle sighting, by central differences.
  const double dt = sightings[sightings.size() / 2].seconds;
  Eigen::Matrix<double, 3, 6> jacobian;
  for (int k = 0; k < 6; ++k) {
    const double h = k < 3 ? 1e-3 : 1e-6;
    Vector6 step = Vector6::Zero();
    step(k) = h;
    auto plus = kepler(base + step, dt), minus = kepler(base - step, dt);
    if (!plus || !minus) return std::nullopt;
    jacobian.col(k) = (*plus - *minus) / (2.0 * h);
  }
  const Eigen::Matrix<double, 6, 6> sigma = covariance.topLeftCorner(6, 6);
  if (!sigma.allFinite()) return std::nullopt;
  const Eigen::Matrix3d far_covariance = jacobian * sigma * jacobian.transpose();
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> axes(far_covariance);
  if (axes.info() != Eigen::Success) return std::nullopt;
  std::vector<Vector6> directions;
  for (int k = 2; k >= 1; --k) {
    const double lambda = axes.eigenvalues()(k);
    if (!(lambda > 0.0) || !std::isfinite(lambda)) continue;
    directions.push_back(sigma * jacobian.transpose() * axes.eigenvectors().col(k) / std::sqrt(lambda));
  }
  Vector6 best = Vector6::Zero();
  const double start = miss(best);
  double best_miss = start;
  for (const auto& [reach, step] : {std::pair{SCAN_SIGMAS, SCAN_STEP}, std::pair{SCAN_STEP, SCAN_STEP / 50.0}})
    for (const Vector6& direction : directions) {
      const Vector6 centre = best;
      for (double s = -reach; s <= reach; s += step) {
        const Vector6 offset = centre + s * direction;
        const double m = miss(offset);
        if (m < best_miss) {
          best_miss = m;
          best = offset;
        }
      }
    }
  if (!(best_miss < start)) return std::nullopt;
  const Vector6 moved = base + best;
  Satellite out = current.clone_without_caches();
  out.cartesian_state = CartesianState{x0.epoch, CartesianVector::from_eigen(moved.head<3>()),
                                       CartesianVector::from_eigen(moved.tail<3>()), std::nullopt, x0.reference_frame};
  return out;
}

// The seed carried outward from its epoch: batch fits over the observations inside windows
// around it that widen by GROWTH_FACTOR, each started from the last and, where the window
// reaches detections more than GROWTH_FAR_GAP beyond what the last fit saw, from that orbit
// scanned toward them first (scanned_toward). A step whose fit uses up its iterations where it
// fits its observations within GROWTH_MAX_RMS and better than its start is fitted once more from
// there. A step that fails, or fits the observations it has no better than GROWTH_MAX_RMS, ends
// the growth at the better of the last good orbit and where that step stopped.
struct Growth {
  Satellite start;                         // where the fit of every observation starts
  std::optional<FitOutcome> stage;         // the widest step that converged
  std::vector<std::size_t> stage_members;  // the observations it fitted, in observation order
  std::vector<double> offsets;             // |t - seed epoch| [s] of every observation
};

// One step's batch fit from `current`. A fit from a seed thousands of kilometres off may use up
// its iterations on the way in: where it stopped fits the step as a converged one must and closer
// than where it started, so the step is fitted once more from there (and `current` moves there).
std::expected<FitOutcome, Error> fit_step(const std::vector<Observation>& inside, Satellite& current,
                                          const UCTRefinementConfig& config) {
  std::optional<UnfinishedFit> unfinished;
  auto outcome = fit_batch(inside, current, config, &unfinished);
  if (!outcome && unfinished) {
    const auto from = weighted_rms_about(inside, current, config);
    if (from && unfinished->weighted_rms < *from && unfinished->weighted_rms <= GROWTH_MAX_RMS) {
      current = std::move(unfinished->estimate);
      outcome = fit_batch(inside, current, config);
    }
  }
  return outcome;
}

Growth grown_seed(const std::vector<Observation>& observations, const Satellite& seed,
                  const UCTRefinementConfig& config) {
  Growth growth{seed.clone(), std::nullopt, {}, {}};
  if (!seed.cartesian_state) return growth;
  const ModifiedJulianDate& epoch = seed.cartesian_state->epoch;
  std::vector<double>& offsets = growth.offsets;
  offsets.reserve(observations.size());
  double reach = 0.0;
  for (const Observation& o : observations) {
    auto offset = o.epoch().difference(epoch);
    const double seconds = offset ? std::abs(offset->in_seconds()) : std::numeric_limits<double>::infinity();
    offsets.push_back(seconds);
    if (std::isfinite(seconds)) reach = std::max(reach, seconds);
  }
  Satellite& current = growth.start;
  std::optional<Eigen::MatrixXd> covariance;
  double fitted_reach = 0.0;
  std::size_t fitted = 0;
  for (double window = GROWTH_FIRST_WINDOW;; window *= GROWTH_FACTOR) {
    if (parallel::stop_requested()) break;
    if (covariance) {
      std::vector<Observation> far;
      for (std::size_t i = 0; i < observations.size(); ++i)
        if (offsets[i] <= window && offsets[i] > fitted_reach + GROWTH_FAR_GAP) far.push_back(observations[i]);
      if (!far.empty())
        if (auto scanned = scanned_toward(current, *covariance, far)) current = std::move(*scanned);
    }
    // The caller fits every observation from here.
    if (window >= reach) break;
    std::vector<Observation> inside;
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < observations.size(); ++i)
      if (offsets[i] <= window) {
        inside.push_back(observations[i]);
        members.push_back(i);
      }
    if (inside.size() == fitted || inside.size() < GROWTH_MIN_OBSERVATIONS) continue;
    const std::size_t count = inside.size();
    auto outcome = fit_step(inside, current, config);
    if (!outcome || !(outcome->chi_squared <= GROWTH_MAX_RMS * GROWTH_MAX_RMS)) break;
    covariance = outcome->satellite.covariance ? std::optional(outcome->satellite.covariance->matrix()) : std::nullopt;
    current = outcome->satellite.clone();
    current.covariance = std::nullopt;
    growth.stage = std::move(*outcome);
    growth.stage_members = std::move(members);
    fitted = count;
    fitted_reach = 0.0;
    for (double offset : offsets)
      if (offset <= window) fitted_reach = std::max(fitted_reach, offset);
  }
  return growth;
}

// A label for every observation: one site's tracklets share a label while each begins within
// `gap` [s] of the end of the one before (a burst), and different sites have different labels.
// Tracklets are of one site when their sensor is, or when their observers lie at one height above
// the equator and one distance from the Earth's centre (within SAME_SITE): a ground site keeps
// both as the Earth turns, so sensors sharing a site count as one. `tracklet_ends` holds the end
// of each tracklet's run in the observation list.
std::vector<std::size_t> visit_labels(const std::vector<Observation>& observations,
                                      std::span<const std::size_t> tracklet_ends, double gap) {
  struct Run {
    std::size_t first = 0, end = 0, site = 0;
    double start = 0.0, stop = 0.0;  // [s] from the first observation
  };
  const auto place = [&](std::size_t i) {
    const Eigen::Vector3d p = observations[i].topocentric_state.origin_state().position.to_eigen();
    return Eigen::Vector2d(p.z(), p.norm());
  };
  std::vector<Run> runs;
  std::vector<std::size_t> sites;  // a run of each site
  std::size_t first = 0;
  for (std::size_t end : tracklet_ends) {
    if (end <= first) continue;
    Run run{first, end, sites.size(), std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity()};
    for (std::size_t i = first; i < end; ++i) {
      // An epoch that cannot be placed leaves its tracklet a visit of its own.
      auto offset = observations[i].epoch().difference(observations.front().epoch());
      const double t = offset ? offset->in_seconds() : std::numeric_limits<double>::quiet_NaN();
      run.start = std::min(run.start, t);
      run.stop = std::max(run.stop, t);
    }
    for (std::size_t k = 0; k < sites.size(); ++k) {
      const std::size_t other = runs[sites[k]].first;
      if (observations[other].sensor.id == observations[first].sensor.id ||
          (place(other) - place(first)).cwiseAbs().maxCoeff() <= SAME_SITE) {
        run.site = k;
        break;
      }
    }
    if (run.site == sites.size()) sites.push_back(runs.size());
    runs.push_back(run);
    first = end;
  }
  std::vector<std::size_t> order(runs.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (runs[a].site != runs[b].site) return runs[a].site < runs[b].site;
    return runs[a].start < runs[b].start;
  });
  std::vector<std::size_t> labels(observations.size(), 0);
  std::size_t label = 0;
  double stop = 0.0;
  for (std::size_t j = 0; j < order.size(); ++j) {
    const Run& run = runs[order[j]];
    const bool joins = j > 0 && run.site == runs[order[j - 1]].site && run.start - stop <= gap;
    if (j > 0 && !joins) ++label;
    stop = joins ? std::max(stop, run.stop) : run.stop;
    for (std::size_t i = run.first; i < run.end; ++i) labels[i] = label;
  }
  return labels;
}

// A fit over part of the span, where the fit of all of it fails.
struct PartialFit {
  FitOutcome fit;
  std::vector<std::size_t> members;  // the observations it fitted, in observation order
};

// The widest part of a span that a batch fit converges on, when no fit of the whole span converges
// (the force model and the truth may part by more than the noise over it). From the widest growth
// step that converged, whole bursts are added nearest the seed's epoch first, each fit started
// from the last (scanned toward a burst beyond GROWTH_FAR_GAP first), while each fit converges
// within GROWTH_MAX_RMS. Whether the part determines the orbit is for its covariance to say (one
// burst from one site can fit its detections within the noise thousands of kilometres off).
std::optional<PartialFit> determined_part(const std::vector<Observation>& observations,
                                          std::span<const std::size_t> bursts, Growth& growth,
                                          const UCTRefinementConfig& config) {
  if (!growth.stage || growth.offsets.size() != observations.size()) return std::nullopt;
  PartialFit part{std::move(*growth.stage), std::move(growth.stage_members)};
  growth.stage.reset();
  const std::vector<double>& offsets = growth.offsets;
  std::map<std::size_t, double> nearest;  // burst → its least offset
  for (std::size_t i = 0; i < observations.size(); ++i) {
    auto [it, fresh] = nearest.try_emplace(bursts[i], offsets[i]);
    if (!fresh) it->second = std::min(it->second, offsets[i]);
  }
  std::vector<std::pair<double, std::size_t>> order;
  for (const auto& [burst, offset] : nearest) order.emplace_back(offset, burst);
  std::sort(order.begin(), order.end());
  std::vector<char> member(observations.size(), 0);
  for (std::size_t i : part.members) member[i] = 1;
  Satellite current = part.fit.satellite.clone();
  current.covariance = std::nullopt;
  for (const auto& [offset, burst] : order) {
    if (parallel::stop_requested()) break;
    std::vector<Observation> inside, added;
    std::vector<std::size_t> members;
    double reach = 0.0;
    for (std::size_t i = 0; i < observations.size(); ++i) {
      if (member[i]) reach = std::max(reach, offsets[i]);
      if (!member[i] && bursts[i] != burst) continue;
      if (!member[i]) added.push_back(observations[i]);
      inside.push_back(observations[i]);
      members.push_back(i);
    }
    if (added.empty()) continue;
    Satellite start = current.clone();
    if (offset > reach + GROWTH_FAR_GAP && part.fit.satellite.covariance)
      if (auto scanned = scanned_toward(start, part.fit.satellite.covariance->matrix(), added))
        start = std::move(*scanned);
    auto outcome = fit_step(inside, start, config);
    if (!outcome || !(outcome->chi_squared <= GROWTH_MAX_RMS * GROWTH_MAX_RMS)) break;
    current = outcome->satellite.clone();
    current.covariance = std::nullopt;
    part.fit = std::move(*outcome);
    part.members = std::move(members);
    for (std::size_t i : part.members) member[i] = 1;
  }
  return part;
}

// A span's fit judged by its tracklets. A span that joins a tracklet of another object to two or
// more of one object's (three-detection bursts of geostationary objects from two sites) gives a fit
// that either stalls, or converges thousands of kilometres from both objects with residuals
// several times the noise, or, grown burst by burst, meets a few of them within the noise with
// the stranger among them. The fits of the span without one of its tracklets tell: the one
// without the stranger meets the rest at the noise. A converged fit of the whole span is judged so
// where its weighted RMS stays above TRACKLET_JUDGED_RMS, and the left-out fit is taken where it
// meets its observations better by LEFT_OUT_GAIN and within TRACKLET_JUDGED_RMS (a force model that
// parts from the motion leaves every tracklet above the noise, and no one of them is a stranger)
// and the others' fit misses the one left out by STRANGER_RMS; a span whose whole
// fit fails tries the left-out fits before it is grown burst by burst, and takes the best that converges within
// GROWTH_MAX_RMS. Left-out fits that leave out different tracklets, meet their observations alike
// and lie apart do not say which tracklet is the stranger: the kept one's uncertainty holds the
// difference (which leaves the span undetermined when they lie far apart). Spans of more than
// LEFT_OUT_MAX_TRACKLETS tracklets are not judged so (one fit per tracklet).
constexpr double TRACKLET_JUDGED_RMS = 2.0;
constexpr double LEFT_OUT_GAIN = 1.5;
// A fit of few observations stays above the noise below TRACKLET_JUDGED_RMS too, where its
// residuals exceed what the noise leaves with this small a chance: the fit takes its parameters'
// worth out of them, so an orbit that meets three tracklets of three detections leaves a weighted
// RMS of about 0.8, and a fit that joins a tracklet of another object to two of one (two
// geostationary objects a tenth of a degree apart) stays at 1.8 with a position uncertainty of a
// kilometre or two.
constexpr double NOISE_TAIL_SIGMAS = 4.265;  // a one-sided chance of 1e-5

// Whether a converged batch fit's chi-square over its residual components lies beyond the
// NOISE_TAIL_SIGMAS quantile of its degrees of freedom (the Wilson-Hilferty cube, within a few
// per cent of the exact quantile from six degrees of freedom up).
bool above_the_noise(const FitOutcome& fit) {
  if (fit.residual_count <= fit.parameter_count) return false;
  const double k = static_cast<double>(fit.residual_count - fit.parameter_count);
  const double spread = std::sqrt(2.0 / (9.0 * k));
  const double quantile = k * std::pow(1.0 - 2.0 / (9.0 * k) + NOISE_TAIL_SIGMAS * spread, 3);
  return fit.chi_squared * static_cast<double>(fit.residual_count) > quantile;
}
// The tracklet left out is a stranger only where the others' fit misses it by this many noises: a
// force model that parts from the motion over a span leaves its own tracklets a few noises off.
constexpr double STRANGER_RMS = 20.0;
constexpr std::size_t LEFT_OUT_MAX_TRACKLETS = 8;

// The converged fits, within `max_rms`, of the span without one of its tracklets (from `start`),
// each with the indices of the observations it holds; none for a span of fewer than three or more
// than LEFT_OUT_MAX_TRACKLETS tracklets.
struct LeftOutFits {
  std::vector<Rival> fits;
  std::vector<std::vector<std::size_t>> members;
};

LeftOutFits left_out_fits(const std::vector<Observation>& observations, std::span<const std::size_t> tracklet_ends,
                          const Satellite& start, const UCTRefinementConfig& config, double max_rms) {
  LeftOutFits out;
  const std::size_t tracklets = tracklet_ends.size();
  if (tracklets < 3 || tracklets > LEFT_OUT_MAX_TRACKLETS) return out;
  std::size_t first = 0;
  for (std::size_t k = 0; k < tracklets; ++k) {
    const std::size_t end = tracklet_ends[k];
    if (parallel::stop_requested()) return {};
    std::vector<Observation> rest;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < observations.size(); ++i)
      if (i < first || i >= end) {
        rest.push_back(observations[i]);
        kept.push_back(i);
      }
    first = end;
    if (rest.size() < GROWTH_MIN_OBSERVATIONS) continue;
    auto fitted = fit_batch(std::move(rest), start, config);
    if (!fitted || !fitted->satellite.cartesian_state) continue;
    const double rms = std::sqrt(std::max(fitted->chi_squared, 0.0));
    if (!(rms <= max_rms)) continue;
    out.fits.push_back({rms, std::move(*fitted)});
    out.members.push_back(std::move(kept));
  }
  return out;
}

// The best converged fit, within `max_rms`, of the span without one of its tracklets (from
// `start`), its covariance widened by the others that meet their observations alike far from it;
// nothing when none converges within it.
std::optional<PartialFit> left_out_fit(const std::vector<Observation>& observations,
                                       std::span<const std::size_t> tracklet_ends, const Satellite& start,
                                       const UCTRefinementConfig& config, double max_rms, std::string_view span_id) {
  LeftOutFits left = left_out_fits(observations, tracklet_ends, start, config, max_rms);
  std::vector<Rival>& fits = left.fits;
  if (fits.empty()) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t k = 1; k < fits.size(); ++k)
    if (fits[k].rms < fits[best].rms) best = k;
  PartialFit part{std::move(fits[best].outcome), std::move(left.members[best])};
  const double rms = fits[best].rms;
  fits.erase(fits.begin() + static_cast<std::ptrdiff_t>(best));
  (void)widen_by_rivals(part.fit, rms, fits, span_id, "the fit without another of its tracklets");
  return part;
}

// A converged batch fit within TRACKLET_JUDGED_RMS but above what the noise leaves a fit of its
// observations (of the whole span, or of the part a failed span's fit converges on) states no tighter an uncertainty
// than its fits without one of its tracklets allow: those that meet their observations as well and lie apart widen it.
// A fit of three or more tracklets whose left-out fits do not all converge is itself weakly determined (two tracklets
// of any two objects fit some orbit, and a mixture's parts often fit none near it): where fewer than two of them
// converge the span is stated undetermined, since nothing the observations give tells the joined orbit from an orbit of
// part of them. Beyond TRACKLET_JUDGED_RMS a whole fit has its stranger sought instead, and a part whose force model
// parts from the motion by a few noises is left to its own covariance (a right orbit's fits without one tracklet may
// then fail, or lie apart, where its drift is largest). `members` are the fitted observations' indices among
// `observations` (all of them for a whole fit); the return says whether the fit is left undetermined.
bool settle_above_the_noise(FitOutcome& fit, const std::vector<Observation>& observations,
                            std::span<const std::size_t> tracklet_ends, std::span<const std::size_t> members,
                            const UCTRefinementConfig& config, std::string_view span_id) {
  const double rms = std::sqrt(std::max(fit.chi_squared, 0.0));
  if (!(rms <= TRACKLET_JUDGED_RMS) || !above_the_noise(fit) || parallel::stop_requested()) return false;
  std::vector<Observation> inside;
  std::vector<std::size_t> ends;
  std::size_t first = 0, taken = 0;
  for (const std::size_t end : tracklet_ends) {
    const std::size_t before = taken;
    for (; taken < members.size() && members[taken] < end; ++taken)
      if (members[taken] >= first) inside.push_back(observations[members[taken]]);
    if (taken > before) ends.push_back(inside.size());
    first = end;
  }
  Satellite start = fit.satellite.clone();
  start.covariance = std::nullopt;
  LeftOutFits parts = left_out_fits(inside, ends, start, config, TRACKLET_JUDGED_RMS);
  (void)widen_by_rivals(fit, rms, parts.fits, span_id, "its fit without one of its tracklets");
  if (ends.size() < 3 || ends.size() > LEFT_OUT_MAX_TRACKLETS || parts.fits.size() >= 2) return false;
  log::write(log::Level::Info, UCT_LOG_TARGET,
             "Span {}: its fit of {} tracklets meets them at weighted RMS {:.2f}, above the noise, and only {} of "
             "its fits without one of them converge",
             span_id, ends.size(), rms, parts.fits.size());
  return true;
}

// Where a sequential filter starts. An initial-orbit seed is often hundreds of kilometres and
// several hundred m/s off (Gauss on tracklets minutes apart), far outside the 10 km / 100 m/s
// a-priori the filter is given: a single forward pass then linearises about the wrong orbit,
// collapses its covariance on the first observations and ends tens to hundreds of kilometres
// off with innovations 10^3 sigma wide. The batch fit converges from such seeds, so the filter
// starts from its orbit (with the default a-priori, not the fit's covariance, which would count
// the observations twice). A seed the batch fit cannot converge gives no filter candidate either:
// from it the filter ends 100-200 km off (as a batch refinement drops it, so does this one).
// The start carries the batch fit's covariance, which says how well the observations place it.
std::expected<FitOutcome, Error> filter_start(const std::vector<Observation>& observations, const Satellite& seed,
                                              const UCTRefinementConfig& config, std::string_view span_id) {
  UCTRefinementConfig kept = config;
  kept.reject_bad_observations = false;
  auto fitted = fit_batch(observations, seed, kept);
  if (!fitted)
    return std::unexpected(Error::failure(std::string(FILTER_START_FAILED) + ": " + fitted.error().message()));
  settle_revolutions(observations, *fitted, kept, span_id);
  return fitted;
}

// The filter over the observations, started from their batch fit, which is left in `batch_start`.
template <class Filter>
std::expected<Filter, Error> configured_filter(std::vector<Observation> observations, const Satellite& seed,
                                               const UCTRefinementConfig& config, std::string_view span_id,
                                               std::unique_ptr<FitOutcome>& batch_start) {
  auto started = filter_start(observations, seed, config, span_id);
  if (!started) return std::unexpected(std::move(started.error()));
  Satellite start = started->satellite.clone();
  batch_start = std::make_unique<FitOutcome>(std::move(*started));
  start.covariance = std::nullopt;
  auto covariance = candidate_a_priori_covariance(start);
  if (!covariance) return std::unexpected(Error::failure("the filter's start has no a-priori covariance"));
  start.covariance = std::move(*covariance);
  auto filter = Filter::create(std::move(observations), start);
  if (!filter) return std::unexpected(filter.error().prefixed("the filter could not be built from its start: "));
  KalmanFilterCore& core = filter->core;
  core.set_innovation_gate_chi_squared(config.innovation_gate_chi_squared);
  // Escalation is bounded inflation after sustained gate rejection: without a gate there is
  // nothing to escalate, so the filter runs bare.
  core.set_innovation_gate_escalation(config.innovation_gate_chi_squared ? config.innovation_gate_escalation
                                                                         : std::nullopt);
  core.set_estimate_drag(config.estimate_drag);
  core.set_estimate_srp(config.estimate_srp);
  return std::move(*filter);
}

std::expected<FitOutcome, Error> fit_unscented(std::vector<Observation> observations, const Satellite& seed,
                                               const UCTRefinementConfig& config, std::string_view span_id) {
  std::unique_ptr<FitOutcome> start;
  auto filter = configured_filter<UnscentedKalmanFilter>(std::move(observations), seed, config, span_id, start);
  if (!filter) return std::unexpected(std::move(filter.error()));
  filter->invalidate_results();
  auto result = filter->solve();
  if (!result) return std::unexpected(result.error().prefixed("the unscented filter failed: "));
  auto estimate = filter->state_at_epoch();
  if (!estimate) return std::unexpected(Error::failure("the unscented filter has no estimate at its epoch"));
  return FitOutcome{std::move(*estimate), filter->core.rejected_observation_ids(),
                    filter_post_fit_chi_squared(result->steps), start->determination, std::move(start)};
}

std::expected<FitOutcome, Error> fit_extended(std::vector<Observation> observations, const Satellite& seed,
                                              const UCTRefinementConfig& config, std::string_view span_id) {
  std::unique_ptr<FitOutcome> start;
  auto filter = configured_filter<ExtendedKalmanFilter>(std::move(observations), seed, config, span_id, start);
  if (!filter) return std::unexpected(std::move(filter.error()));
  auto result = filter->solve();
  if (!result) return std::unexpected(result.error().prefixed("the extended filter failed: "));
  if (!filter->core.estimate) return std::unexpected(Error::failure("the extended filter has no estimate"));
  auto estimate = filter->current_estimate(*filter->core.estimate);
  if (!estimate) return std::unexpected(Error::failure("the extended filter has no estimate at its epoch"));
  return FitOutcome{std::move(*estimate), filter->core.rejected_observation_ids(),
                    filter_post_fit_chi_squared(result->steps), start->determination, std::move(start)};
}

}  // namespace

namespace {

// Why a fitted orbit is no candidate: the covariance its observations leave it puts its position
// anywhere. A fit without a Cartesian covariance is not judged.
std::optional<RefinementFailure> undetermined(const UCTCandidateSpan& span, const FitOutcome& fitted,
                                              std::size_t count) {
  if (!fitted.determination) return std::nullopt;
  auto sigma = fitted.determination->position_sigma();
  if (!sigma || *sigma <= UNDETERMINED_POSITION_SIGMA) return std::nullopt;
  std::string message =
      fmt::format("the fit of {} observations leaves its position uncertain by {:.0f} km", count, *sigma);
  log::write(log::Level::Info, UCT_LOG_TARGET, "Span {} gives no candidate: {}", span.id, message);
  return RefinementFailure{std::string(REFINEMENT_UNDETERMINED), std::move(message)};
}

// Why a fit above the noise is no candidate: too few of its fits without one tracklet converge
// to say how far the observations leave it loose.
RefinementFailure poorly_determined(const UCTCandidateSpan& span, std::size_t count) {
  std::string message = fmt::format(
      "the fit of {} observations stays above the noise and too few of its fits without one tracklet converge to "
      "bound its position",
      count);
  log::write(log::Level::Info, UCT_LOG_TARGET, "Span {} gives no candidate: {}", span.id, message);
  return RefinementFailure{std::string(REFINEMENT_UNDETERMINED), std::move(message)};
}

// How far a filter's final orbit lies from the batch fit it started from, flown back to that fit's
// epoch (infinite when it cannot be flown back), and how far it may lie: FILTER_DEPARTURE_SIGMAS
// times the root-sum-square of the two position uncertainties (the batch fit's there, the
// filter's at its own epoch; an uncertainty that cannot be read counts as none), and at least
// FILTER_DEPARTURE_FLOOR.
struct Departure {
  double distance = 0.0;
  double allowed = 0.0;
};

std::optional<Departure> filter_departure(const FitOutcome& filtered) {
  if (!filtered.batch_start || !filtered.batch_start->satellite.cartesian_state) return std::nullopt;
  const Satellite& start = filtered.batch_start->satellite;
  const CartesianState& state = *start.cartesian_state;
  Satellite flown = filtered.satellite.clone();
  auto back = flown.state_at_epoch_mut(state.epoch, state.reference_frame);
  const double distance =
      back ? (back->position.to_eigen() - state.position.to_eigen()).norm() : std::numeric_limits<double>::infinity();
  return Departure{distance, std::max(FILTER_DEPARTURE_SIGMAS *
                                          std::hypot(position_sigma_of(start), position_sigma_of(filtered.satellite)),
                                      FILTER_DEPARTURE_FLOOR)};
}

// The filter's covariance scaled so that its position uncertainty is at least `sigma` [km].
void widen_filter(const UCTCandidateSpan& span, FitOutcome& filtered, double sigma) {
  const double filter_sigma = position_sigma_of(filtered.satellite);
  if (!filtered.satellite.covariance || !(filter_sigma > 0.0) || !(sigma > filter_sigma) || !std::isfinite(sigma))
    return;
  const double scale = (sigma / filter_sigma) * (sigma / filter_sigma);
  auto widened = CovarianceMatrix::try_new(scale * filtered.satellite.covariance->matrix(),
                                           filtered.satellite.covariance->covariance_type());
  if (!widened) return;
  log::write(log::Level::Debug, UCT_LOG_TARGET,
             "Span {}: the filter's position uncertainty {:.2f} km is widened to {:.2f} km", span.id, filter_sigma,
             sigma);
  filtered.satellite.covariance = std::move(*widened);
}

// The batch fit a filter started from with its covariance widened as the finished candidate's
// would be (widen_by_theory_discrepancy): the fallback judges the filter against the uncertainty
// the batch fit would be stated with, not the tighter one of its fit alone.
void widen_batch_start(FitOutcome& start, const std::vector<Observation>& observations,
                       std::span<const std::string> ids, const UCTRefinementConfig& config) {
  auto [kept, excluded] = partition_observation_ids(ids, start.rejected);
  UCTCandidate probe{std::move(start.satellite), std::move(kept), std::move(excluded),
                     start.chi_squared,          std::nullopt,    std::nullopt};
  (void)widen_by_theory_discrepancy(probe, build_batch_index(observations), config.max_iterations);
  start.satellite = std::move(probe.satellite);
}

// Whether the batch fit a filter started from replaces the filter's orbit as the candidate, and
// otherwise the filter's covariance made no tighter than what its observations give. A filter run
// over spans of hours can end tens to thousands of kilometres from the batch fit of the same
// observations with a covariance of a kilometre. Two fits of the same observations farther apart
// than their uncertainties allow cannot both hold: the filter's orbit is kept only where it meets
// the observations better than the batch fit does (their weighted RMS about each orbit, all of
// them flown from it; the filter's own chi-squared sums innovations before each update and says
// nothing of where it ends); one that cannot be flown back is not kept. A filter's covariance may
// hold little more than its a-priori of 10 km about the batch fit, which is no observation: a
// filter's orbit that is kept is stated with a position uncertainty of at least the batch fit's
// and half its distance from it.
bool filter_falls_back(const UCTCandidateSpan& span, FitOutcome& filtered, const std::vector<Observation>& observations,
                       const UCTRefinementConfig& config) {
  auto departure = filter_departure(filtered);
  if (!departure) return false;
  const double start_sigma = position_sigma_of(filtered.batch_start->satellite);
  if (departure->distance <= departure->allowed) {
    widen_filter(span, filtered, std::max(start_sigma, departure->distance / 2.0));
    return false;
  }
  if (std::isfinite(departure->distance)) {
    Satellite flown = filtered.satellite.clone();
    flown.covariance = std::nullopt;
    const auto filter_rms = weighted_rms_about(observations, flown, config);
    const double batch_rms = std::sqrt(std::max(filtered.batch_start->chi_squared, 0.0));
    if (filter_rms && std::isfinite(*filter_rms) && *filter_rms < batch_rms) {
      log::write(log::Level::Info, UCT_LOG_TARGET,
                 "Span {}: the filter's orbit lies {:.1f} km from the batch fit it started from (allowed {:.1f} km) "
                 "and meets its observations better (weighted RMS {:.2f} against {:.2f}); its uncertainty spans the "
                 "gap",
                 span.id, departure->distance, departure->allowed, *filter_rms, batch_rms);
      widen_filter(span, filtered, std::max(start_sigma, departure->distance / 2.0));
      return false;
    }
  }
  log::write(log::Level::Info, UCT_LOG_TARGET,
             "Span {}: the filter's orbit lies {:.1f} km from the batch fit it started from (allowed {:.1f} km); "
             "the batch fit is the candidate",
             span.id, departure->distance, departure->allowed);
  return true;
}

// A span's candidate, and whether it is fitted over part of the span.
struct RefinedSpan {
  UCTCandidate candidate;
  bool partial = false;
  bool filter_fallback = false;
};

// The candidate of a fit over part of the span: the rest of the span is excluded.
RefinedSpan partial_candidate(const std::vector<Observation>& gathered, std::span<const std::string> ids,
                              PartialFit part) {
  std::vector<std::string> excluded = part.fit.rejected;
  std::vector<char> member(gathered.size(), 0);
  for (std::size_t i : part.members) member[i] = 1;
  for (std::size_t i = 0; i < gathered.size(); ++i)
    if (!member[i]) excluded.push_back(gathered[i].id);
  auto [kept, dropped] = partition_observation_ids(ids, excluded);
  return RefinedSpan{UCTCandidate{std::move(part.fit.satellite), std::move(kept), std::move(dropped),
                                  part.fit.chi_squared, std::nullopt, std::nullopt},
                     true};
}

std::expected<RefinedSpan, RefinementFailure> refine_span(const UCTCandidateSpan& span, const Satellite& seed,
                                                          const TrackletObservationMap& observations,
                                                          UCTRefinementMethod method, const UCTRefinementConfig& config,
                                                          const Satellite* alternative,
                                                          std::span<const Satellite> further) {
  std::vector<Observation> gathered;
  std::vector<std::size_t> tracklet_ends;
  for (const std::string& id : span.tracklet_ids) {
    auto it = observations.find(id);
    if (it == observations.end()) continue;
    gathered.insert(gathered.end(), it->second->begin(), it->second->end());
    tracklet_ends.push_back(gathered.size());
  }
  if (gathered.empty()) {
    log::write(log::Level::Info, UCT_LOG_TARGET, "Span {} gives no candidate: its tracklets hold no observation",
               span.id);
    return std::unexpected(
        RefinementFailure{std::string(REFINEMENT_NO_OBSERVATIONS), "its tracklets hold no observation"});
  }
  std::vector<std::string> ids = observation_ids(gathered);
  const auto fit = [&](std::vector<Observation> list, const Satellite& start) -> std::expected<FitOutcome, Error> {
    switch (method) {
      case UCTRefinementMethod::BLS: {
        auto fitted = fit_batch(list, start, config);
        if (fitted) settle_revolutions(list, *fitted, config, span.id);
        return fitted;
      }
      case UCTRefinementMethod::UKF:
        return fit_unscented(std::move(list), start, config, span.id);
      case UCTRefinementMethod::EKF:
        return fit_extended(std::move(list), start, config, span.id);
    }
    return std::unexpected(Error::failure("unknown refinement method"));
  };
  std::expected<FitOutcome, Error> outcome = fit(gathered, seed);
  // The first fit's error says what stopped it; a retry from a grown seed meets the same missing
  // table again.
  const std::string first_error = outcome ? std::string() : outcome.error().message();
  if (!outcome && !parallel::stop_requested()) {
    // From a seed hours of flight away from much of its span the fit often cannot converge;
    // carried outward from its own pass (or from a better-conditioned triplet's orbit) it can.
    const Error direct = std::move(outcome.error());
    Growth growth = grown_seed(gathered, alternative != nullptr ? *alternative : seed, config);
    outcome = fit(gathered, growth.start);
    // Whether the fit converges from a seed far off can turn on the last digits of the
    // arithmetic; the span offers other starts, and a whole-span fit from one of them is worth
    // more than a fit of part of it.
    for (std::size_t k = 0; k < further.size() && !outcome && !parallel::stop_requested(); ++k) {
      auto other = fit(gathered, further[k]);
      if (!other) continue;
      log::write(log::Level::Debug, UCT_LOG_TARGET,
                 "Span {}: the fit from its seed failed ({}; grown: {}); from its start {} of {} it converges", span.id,
                 direct.message(), outcome.error().message(), k + 1, further.size());
      outcome = std::move(other);
    }
    std::optional<PartialFit> part;
    if (!outcome && method == UCTRefinementMethod::BLS && !parallel::stop_requested()) {
      part = left_out_fit(gathered, tracklet_ends, growth.start, config, GROWTH_MAX_RMS, span.id);
    }
    if (!part && !outcome && method == UCTRefinementMethod::BLS && !parallel::stop_requested())
      part = determined_part(gathered, visit_labels(gathered, tracklet_ends, BURST_GAP), growth, config);
    if (part) {
      if (settle_above_the_noise(part->fit, gathered, tracklet_ends, part->members, config, span.id))
        return std::unexpected(poorly_determined(span, part->members.size()));
      if (auto failure = undetermined(span, part->fit, part->members.size()))
        return std::unexpected(std::move(*failure));
      // The candidate holds the part its fit determines; the rest of the span is excluded.
      log::write(log::Level::Info, UCT_LOG_TARGET,
                 "Span {} is fitted over {} of its {} observations: the fit of all of them failed ({}; grown: {})",
                 span.id, part->members.size(), ids.size(), direct.message(), outcome.error().message());
      return partial_candidate(gathered, ids, std::move(*part));
    }
    if (!outcome)
      outcome =
          std::unexpected(Error::failure(direct.message() + "; grown from its pass: " + outcome.error().message()));
  }
  if (!outcome) {
    log::write(log::Level::Info, UCT_LOG_TARGET, "Span {} gives no candidate from {} observations: {}", span.id,
               ids.size(), outcome.error().message());
    std::string message = first_error;
    auto file = reference_file_named(message);
    if (!file) {
      message = outcome.error().message();
      file = reference_file_named(message);
    }
    return std::unexpected(
        RefinementFailure{file ? std::move(*file) : std::string(REFINEMENT_FIT_FAILED), std::move(message)});
  }
  const double whole_rms = std::sqrt(std::max(outcome->chi_squared, 0.0));
  if (method == UCTRefinementMethod::BLS && whole_rms > TRACKLET_JUDGED_RMS && !parallel::stop_requested()) {
    const double rms = whole_rms;
    Satellite start = outcome->satellite.clone();
    start.covariance = std::nullopt;
    const double left_out_rms = std::min(rms / LEFT_OUT_GAIN, TRACKLET_JUDGED_RMS);
    auto part = left_out_fit(gathered, tracklet_ends, start, config, left_out_rms, span.id);
    std::optional<double> stranger_rms;
    if (part) {
      std::vector<char> member(gathered.size(), 0);
      for (std::size_t i : part->members) member[i] = 1;
      std::vector<Observation> left;
      for (std::size_t i = 0; i < gathered.size(); ++i)
        if (!member[i]) left.push_back(gathered[i]);
      Satellite about = part->fit.satellite.clone();
      about.covariance = std::nullopt;
      stranger_rms = weighted_rms_about(std::move(left), about, config);
    }
    if (part && stranger_rms && *stranger_rms >= STRANGER_RMS) {
      if (auto failure = undetermined(span, part->fit, part->members.size()))
        return std::unexpected(std::move(*failure));
      log::write(log::Level::Info, UCT_LOG_TARGET,
                 "Span {} is fitted over {} of its {} observations: the fit of all of them meets them at weighted RMS "
                 "{:.2f}, without one of its tracklets at {:.2f}",
                 span.id, part->members.size(), ids.size(), rms, std::sqrt(std::max(part->fit.chi_squared, 0.0)));
      return partial_candidate(gathered, ids, std::move(*part));
    }
  } else if (method == UCTRefinementMethod::BLS && above_the_noise(*outcome) && !parallel::stop_requested()) {
    // Within TRACKLET_JUDGED_RMS but above what the noise leaves a fit of so few observations: a
    // right orbit whose force model parts a little from the motion, or two objects' tracklets a
    // tenth of a degree apart. The fits without one tracklet meet theirs at the noise either way
    // (two tracklets of any two objects fix some orbit), and a weakly determined one can miss its
    // own object's tracklet by tens of noises, so none of them is taken for the candidate; the
    // whole fit's uncertainty holds every one of them that lies apart, which leaves a mixture
    // uncertain by about the distance between its objects and a right orbit by what its parts
    // leave open.
    std::vector<std::size_t> all(gathered.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    if (settle_above_the_noise(*outcome, gathered, tracklet_ends, all, config, span.id))
      return std::unexpected(poorly_determined(span, ids.size()));
  }
  if (auto failure = undetermined(span, *outcome, ids.size())) return std::unexpected(std::move(*failure));
  if (outcome->batch_start) widen_batch_start(*outcome->batch_start, gathered, ids, config);
  const bool fallback = filter_falls_back(span, *outcome, gathered, config);
  if (fallback) {
    FitOutcome batch = std::move(*outcome->batch_start);
    *outcome = std::move(batch);
  }
  auto [kept, excluded] = partition_observation_ids(ids, outcome->rejected);
  return RefinedSpan{UCTCandidate{std::move(outcome->satellite), std::move(kept), std::move(excluded),
                                  outcome->chi_squared, std::nullopt, std::nullopt},
                     false, fallback};
}

}  // namespace

std::optional<std::string> reference_file_named(std::string_view message) {
  // Every failed read of a managed table says where it looked: "sun.441 at {path}: ...",
  // "Data file finals.1980 is not available at {path}: ...".
  const std::filesystem::path directory = data::data_dir();
  for (const data::ManagedDataFile& file : data::managed_files()) {
    const std::string path = data::path_text(directory / std::string(file.name));
    if (message.find(path) != std::string_view::npos) return std::string(file.name);
  }
  // A finals table that does not cover the epochs says so without its path.
  if (auto finals = eop::finals_file_refused_in(message)) return std::string(*finals);
  return std::nullopt;
}

std::optional<UCTCandidate> refine_candidate(const UCTCandidateSpan& span, const Satellite& seed,
                                             const TrackletObservationMap& observations, UCTRefinementMethod method,
                                             const UCTRefinementConfig& config, const Satellite* alternative,
                                             std::span<const Satellite> further) {
  auto refined = refine_span(span, seed, observations, method, config, alternative, further);
  if (!refined) return std::nullopt;
  return std::move(refined->candidate);
}

RefinedSpans refine_seeded_spans(std::span<const UCTCandidateSpan> spans, std::span<const Satellite> seeds,
                                 const TrackletObservationMap& observations, UCTRefinementMethod method,
                                 const UCTRefinementConfig& config,
                                 std::span<const std::optional<Satellite>> alternatives,
                                 std::span<const std::vector<Satellite>> further) {
  const std::size_t n = std::min(spans.size(), seeds.size());
  if (n == 0) return {};
  const std::size_t threads = std::max<std::size_t>(parallel::thread_count(), 1);
  const std::size_t chunk = std::max<std::size_t>(1, (n + threads - 1) / threads);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  auto results = parallel::map(chunks, [&](std::size_t c) {
    RefinedSpans out;
    for (std::size_t i = c * chunk; i < std::min(n, (c + 1) * chunk); ++i) {
      if (parallel::stop_requested()) break;
      const Satellite* alternative = i < alternatives.size() && alternatives[i] ? &*alternatives[i] : nullptr;
      const std::span<const Satellite> starts =
          i < further.size() ? std::span<const Satellite>(further[i]) : std::span<const Satellite>();
      auto candidate = refine_span(spans[i], seeds[i], observations, method, config, alternative, starts);
      if (candidate) {
        out.candidates.push_back(std::move(candidate->candidate));
        out.partial_fits += candidate->partial ? 1 : 0;
        out.filter_fallbacks += candidate->filter_fallback ? 1 : 0;
      } else {
        out.failures.push_back(std::move(candidate.error()));
      }
    }
    return out;
  });
  RefinedSpans refined;
  for (auto& chunk_result : results) {
    for (auto& candidate : chunk_result.candidates) refined.candidates.push_back(std::move(candidate));
    for (auto& failure : chunk_result.failures) refined.failures.push_back(std::move(failure));
    refined.partial_fits += chunk_result.partial_fits;
    refined.filter_fallbacks += chunk_result.filter_fallbacks;
  }
  return refined;
}

std::optional<double> weighted_rms_about_orbit(std::vector<Observation> observations, const Satellite& satellite) {
  return weighted_rms_about(std::move(observations), satellite, UCTRefinementConfig{});
}

std::optional<UCTCandidate> refit_candidate(const UCTCandidate& candidate, std::vector<Observation> new_observations,
                                            const BatchIndex& batch_index, std::uint64_t max_iterations) {
  std::unordered_set<std::string> seen;
  std::vector<Observation> fit_list;
  for (const std::string& id : candidate.associated_observation_ids) {
    if (!seen.insert(id).second || batch_index.empty()) continue;
    if (auto it = batch_index.find(id); it != batch_index.end()) fit_list.push_back(*it->second);
  }
  for (Observation& o : new_observations)
    if (seen.insert(o.id).second) fit_list.push_back(std::move(o));
  if (fit_list.empty()) return std::nullopt;
  std::vector<std::string> ids = observation_ids(fit_list);
  auto list = std::make_shared<const std::vector<Observation>>(std::move(fit_list));
  BatchLeastSquares solver = BatchLeastSquares::create(list, candidate.satellite);
  solver.max_iterations = max_iterations;
  solver.set_output_type(KeplerianType::Osculating);
  solver.invalidate_solution();
  if (!solver.solve(false)) return std::nullopt;
  if (solver.termination_reason != BLSTerminationReason::Converged) return std::nullopt;
  std::vector<std::string> excluded;
  for (const std::string& id : candidate.excluded_observation_ids)
    if (!seen.contains(id)) excluded.push_back(id);
  const double rms = solver.weighted_rms.value_or(0.0);
  return UCTCandidate{estimate_with_covariance(solver),
                      std::move(ids),
                      std::move(excluded),
                      solver.weighted_rms ? rms * rms : 0.0,
                      candidate.recovered_satellite_id,
                      candidate.validity_report};
}

namespace {

// Two theories whose fits of the same observations place the orbit within the larger of these
// agree as far as the candidate's uncertainty goes. Three of its position sigmas: the other fit
// is no surer of the orbit than the candidate, so the object may lie as far again beyond it, and
// a difference of four or five sigmas already leaves it beyond five (a transfer orbit's two hours
// of bursts: 4.7 sigmas between the theories, the object 6 sigmas off). 10 km is closer than any
// follow-up search of a candidate looks, for a fit that meets its observations within the noise;
// a fit whose residuals run at k times the noise holds its orbit k times less surely than its
// covariance states, so there a difference of 10/k km already counts.
constexpr double THEORY_AGREEMENT_SIGMAS = 3.0;
constexpr double THEORY_AGREEMENT_DISTANCE = 10.0;
// A mean-element fit whose weighted RMS stays above this has not reached the noise (a right orbit
// fits to about 1): it is fitted once more with its drag term free.
constexpr double THEORY_NOISE_RMS = 1.5;

// A converged mean-element fit of the observations from the start: its weighted RMS and orbit.
std::optional<std::pair<double, Satellite>> mean_element_fit(const std::shared_ptr<const std::vector<Observation>>& obs,
                                                             const Satellite& start, std::uint64_t max_iterations,
                                                             bool estimate_drag) {
  BatchLeastSquares solver = BatchLeastSquares::create(obs, start);
  solver.max_iterations = std::max<std::uint64_t>(max_iterations, 1);
  solver.set_output_type(KeplerianType::MeanKozaiGP);
  solver.set_estimate_drag(estimate_drag);
  if (!solver.solve(false) || solver.termination_reason != BLSTerminationReason::Converged || !solver.weighted_rms ||
      !std::isfinite(*solver.weighted_rms))
    return std::nullopt;
  return std::pair{*solver.weighted_rms, solver.current_estimate.clone()};
}

}  // namespace

// Angles from one site leave the range to the dynamics. Where the force model and the motion part
// by more than the noise over the span (a transfer or Molniya orbit over a day: perigee passes
// under drag and third bodies), the fit still meets the angles within the noise, now hundreds of
// kilometres off, and its covariance says nothing of it: the covariance holds the noise, not the
// model. A second theory fitted to the same observations tells how far the data let the orbit
// move with the dynamics: where both fit within the noise and part, the data do not decide between
// them, and the candidate's uncertainty must hold the difference. Where they agree within what
// the covariance already states, nothing changes, so the tight orbits of well-observed GEO, MEO
// and LEO candidates keep their sigmas.
bool widen_by_theory_discrepancy(UCTCandidate& candidate, const BatchIndex& batch_index, std::uint64_t max_iterations) {
  Satellite& satellite = candidate.satellite;
  if (!satellite.covariance || !satellite.cartesian_state || !satellite.cartesian_state->velocity ||
      candidate.associated_observation_ids.empty() || parallel::stop_requested())
    return false;
  const CartesianState& state = *satellite.cartesian_state;
  auto inertial_type = CovarianceType::inertial(state.reference_frame);
  if (!inertial_type) return false;
  std::vector<Observation> observations;
  observations.reserve(candidate.associated_observation_ids.size());
  for (const std::string& id : candidate.associated_observation_ids) {
    auto it = batch_index.find(id);
    if (it == batch_index.end()) return false;
    observations.push_back(*it->second);
  }
  Satellite start = satellite.clone();
  start.covariance = std::nullopt;
  const auto shared = std::make_shared<const std::vector<Observation>>(std::move(observations));
  auto fit = mean_element_fit(shared, start, max_iterations, false);
  // A fit of the six elements that stops above the noise has not found the orbit the theory can
  // fly through the observations (angles from one site over days leave side minima along the
  // track, and an orbit may decay): fitted again with its drag term free, the along-track freedom
  // leads out of them. The better fit of the two is kept.
  if (!fit || fit->first > THEORY_NOISE_RMS) {
    if (parallel::stop_requested()) return false;
    auto with_drag = mean_element_fit(shared, start, max_iterations, true);
    if (with_drag && (!fit || with_drag->first < fit->first)) fit = std::move(with_drag);
  }
  if (!fit) return false;
  const double rms = fit->first;
  const double own_rms = std::sqrt(std::max(candidate.post_fit_chi_squared, 0.0));
  if (!(rms <= std::max(own_rms, GROWTH_MAX_RMS))) return false;
  Satellite& other = fit->second;
  auto flown = other.state_at_epoch_mut(state.epoch, state.reference_frame);
  if (!flown || !flown->velocity) return false;
  Eigen::VectorXd delta(6);
  delta << flown->position.to_eigen() - state.position.to_eigen(),
      flown->velocity->to_eigen() - state.velocity->to_eigen();
  if (!delta.allFinite()) return false;
  const double sigma = position_sigma_of(satellite);
  const double distance = delta.head<3>().norm();
  const double agreement_distance = THEORY_AGREEMENT_DISTANCE / std::max(own_rms, 1.0);
  if (distance <= std::max(THEORY_AGREEMENT_SIGMAS * sigma, agreement_distance)) return false;
  auto widened = covariance_with_spread(satellite, delta);
  if (!widened) return false;
  satellite.covariance = std::move(*widened);
  log::write(log::Level::Info, UCT_LOG_TARGET,
             "Candidate of {} observations: a mean-element fit of them (weighted RMS {:.2f}) places the orbit "
             "{:.1f} km from it; its position uncertainty is widened from {:.2f} km to {:.2f} km",
             candidate.associated_observation_ids.size(), rms, distance, sigma, position_sigma_of(satellite));
  return true;
}

Satellite estimate_with_covariance(const BatchLeastSquares& solver) {
  Satellite estimate = solver.current_estimate.clone();
  // A candidate is handed on with the uncertainty of its fit, which the batch solver leaves on
  // the solver rather than on its estimate.
  if (auto covariance = solver.covariance()) estimate.covariance = std::move(*covariance);
  return estimate;
}

void warm_reference_tables() {
  (void)preload_body_tables();
  // The leap-second and Earth-orientation tables load on the first conversion that needs them.
  const ModifiedJulianDate probe(60000, 0, TimeSystem::UTC);
  (void)probe.to_system(TimeSystem::TAI);
  (void)probe.to_system(TimeSystem::UT1);
}

}  // namespace nv
