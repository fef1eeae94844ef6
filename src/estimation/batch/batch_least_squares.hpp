// Batch least-squares orbit determination: one record holds the observations, the a-priori
// satellite, the fit settings, the estimate and every result and cache of the last solve.
//
// The fit is a damped Gauss-Newton (Levenberg-Marquardt) iteration on the equinoctial elements
// [a, af, ag, chi, psi, L] at the solve epoch (the latest observation), optionally followed by a
// drag and a radiation-pressure parameter. The estimate is always a satellite: a Cartesian
// source for the osculating output, a mean element set for the analytic theories. Around the
// fit run the robust rejection cycles, the minimum fit span and the search for one impulsive
// maneuver before the first observation.
//
// Native callers: `BatchLeastSquares::create`, set fields (through `set_a_priori`,
// `set_output_type`, `set_estimate_drag`, `set_estimate_srp` and `set_estimate_maneuver`, which
// drop the last solution; `set_observations` followed by `invalidate_solution`), `solve(false)`,
// then read `current_estimate`, `converged`, `termination_reason`, `weighted_rms`, `rms()`,
// `covariance()` and `report()`. A failed solve leaves the record readable as far as it got; a
// solve stopped by the caller leaves it unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "bodies/satellite/satellite.hpp"
#include "core/error.hpp"
#include "enums/estimation_options.hpp"
#include "covariance/covariance_matrix.hpp"
#include "covariance/equinoctial_jacobian.hpp"
#include "estimation/observation/observation.hpp"
#include "estimation/observation/observation_residual.hpp"
#include "frames/cartesian_vector.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// B* [1/Earth radii] × this = ballistic coefficient Cd·A/m [m²/kg].
inline constexpr double BALLISTIC_PER_BSTAR = 12.741621;

// Parameter kinds of the fit vector.
enum class BlsParameter : std::uint8_t { A = 0, Af, Ag, Chi, Psi, L, Drag, Srp };

// The fit quality summary of a solve (see `BatchLeastSquares::report`).
struct OrbitDeterminationReport {
  std::optional<double> rms;           // km, dominant residual component of kept residuals
  std::optional<double> weighted_rms;  // measurement-sigma units
  double coverage = 0.0;               // fraction of the 24 mean-anomaly bins hit
  double periods = 0.0;                // observation span in fitted orbital periods
  std::uint64_t number_of_sensors = 0;
  std::uint64_t number_of_phenomenologies = 0;  // of TDOA, range, angles-only
  double position_sigma = 0.0;                  // km
  double velocity_sigma = 0.0;                  // km/s
  double geometry = 0.0;                        // deg, 2·atan(s_mid/s_max) of the line-of-sight matrix
  double residual_trend_r_squared = 0.0;
  bool converged = false;

  // Low for a large RMS or a residual trend; High for good coverage with RMS ≤ 0.5 km; Medium
  // for partial coverage; NaN comparisons are false.
  OrbitDeterminationQuality quality() const;
};

using ObservationList = std::shared_ptr<const std::vector<Observation>>;

// Earliest and latest epoch in stored order (days, nanoseconds, time-system tag).
std::optional<std::pair<ModifiedJulianDate, ModifiedJulianDate>> observation_epoch_bounds(
    const std::vector<Observation>& observations);
// x before y, converting y into x's time system when the two differ (stored order when that fails).
bool epoch_is_before(const ModifiedJulianDate& x, const ModifiedJulianDate& y);
// Indices in epoch order (compared in TAI where the epoch converts); equal epochs keep list order.
std::vector<std::size_t> observation_epoch_order(const std::vector<Observation>& observations);
// The parameter layout: the six elements, then drag, then radiation pressure.
std::vector<BlsParameter> parameter_kinds(bool estimate_drag, bool estimate_srp);
// N = JᵀWJ, g = JᵀWr, cost = Σ w r².
struct NormalEquations {
  Eigen::MatrixXd normal;
  Eigen::VectorXd gradient;
  double cost = 0.0;
};
NormalEquations assemble_normal_equations(const Eigen::MatrixXd& jacobian, const Eigen::VectorXd& weights,
                                          const Eigen::VectorXd& residuals);
// max |g_i| / √(cost·N_ii); a term without a positive finite root counts 0 for g_i = 0, else ∞.
double relative_gradient(const Eigen::MatrixXd& normal, const Eigen::VectorXd& gradient, double cost);
// The Cholesky factor of the orbital 6x6 block of N when that block fixes all six elements; none
// when it is singular or so near it that one combination of the elements rests on rounding alone
// (looks at one instant from one site see two or four of the six directions). Scaled to a unit
// diagonal first, so that the pivots compare directions whatever the units of the elements.
std::optional<Eigen::LLT<Eigen::MatrixXd>> orbital_normal_factor(const Eigen::MatrixXd& normal);
// (N + λ·diag(max(N_ii, 1))) δ = g by Cholesky, else by pivoted LU.
std::expected<Eigen::VectorXd, Error> solve_damped_normal_equations(const Eigen::MatrixXd& normal,
                                                                    const Eigen::VectorXd& gradient, double lambda);

// The observations of a solve in epoch order (the record's `observation_order`), converted to
// TEME and stacked into one measurement vector, with the fit's working buffers. Built once per
// solve and kept by a resumed one, so every member exists for as long as a fit runs.
struct BlsMeasurements {
  std::vector<Observation> observations;  // TEME, epoch order
  Eigen::VectorXd values;                 // z
  Eigen::VectorXd weights;                // 1/σ²; zero for the components of a rejected observation
  Eigen::VectorXd original_weights;       // the weights before any rejection
  std::vector<std::size_t> sizes;         // components of each observation
  std::vector<std::size_t> offsets;       // first component of each observation in z
  Eigen::VectorXd predicted;              // the model's values at the last candidate
  Eigen::MatrixXd jacobian;               // S x P at the last linearisation
  // The observation epochs in UTC, the time scale element sets are propagated in; empty when one
  // does not convert (every prediction then goes through the satellite's own state query).
  std::vector<ModifiedJulianDate> utc_epochs;
  // Set by an accepted trial whose cost was evaluated: `predicted` then holds the values of the
  // new estimate, which the next linearisation takes instead of predicting them again.
  bool predicted_is_estimate = false;

  static std::expected<BlsMeasurements, Error> build(const std::vector<Observation>& list,
                                                     const std::vector<std::size_t>& order);
  // r = z − predicted with the right-ascension entries wrapped into [−π, π).
  Eigen::VectorXd residuals() const;
};

// A solve under way: the measurements it fits and the epoch its estimate is fitted at. Only a
// solve that has both makes one, and every step of the fit takes it.
struct BlsFit;

struct BatchLeastSquares {
  // The most observations one fit takes: each costs near a kilobyte in the fit's vectors,
  // matrices and residuals, so a million is already a gigabyte; a real fit holds thousands.
  static constexpr std::size_t MAX_OBSERVATIONS = 1'000'000;

  ObservationList observations;
  std::vector<std::size_t> observation_order;
  Satellite a_priori;
  Satellite current_estimate;
  std::uint64_t max_iterations = 20;
  bool estimate_drag = false;
  bool estimate_srp = false;
  bool analytic_jacobian = true;
  bool estimate_maneuver = false;
  bool allow_radial_delta_v = true;
  double radial_penalty_weight = 0.0;
  bool reject_bad_observations = false;
  KeplerianType output_type = KeplerianType::MeanKozaiGP;
  std::optional<ModifiedJulianDate> minimum_maneuver_epoch;
  std::optional<TimeSpan> minimum_fit_span;
  // For a fit whose finite-difference Jacobian costs a flight of the model per parameter (an
  // extended-theory set on its own partials): after an accepted step, the next iteration carries
  // the Jacobian on by that step's secant (a Broyden update) instead of differencing every
  // parameter again; a secant step that is refused sends the fit back to fresh differences.
  bool secant_updates = false;
  // Differences of a classic theory's drag term by a hundredth of the term (at least 1e-4 of the
  // ballistic coefficient it is fitted as) instead of half of it (at least 1e-3). The decay the
  // term drives grows faster than linearly with it, so over a week of a drag-heavy orbit the wide
  // step misjudges the slope by up to half, and a solve on it creeps or stalls well short of its
  // minimum; the wide step stays the default because the fits settled on it are the ones their
  // callers hold.
  bool fine_drag_differences = false;
  // When set, the fit ends, stalled, once an accepted step lowers the weighted RMS by less than
  // this fraction of it (judged before the next linearisation is paid for).
  std::optional<double> least_step_gain;

  // Results of the last solve.
  bool converged = false;
  std::optional<BLSTerminationReason> termination_reason;
  std::uint64_t iteration_count = 0;
  std::optional<double> weighted_rms;
  std::optional<CartesianVector> delta_v;  // km/s, RIC of the a-priori at maneuver_epoch
  std::optional<ModifiedJulianDate> maneuver_epoch;
  std::optional<ModifiedJulianDate> solve_epoch;
  std::vector<bool> rejection_flags;  // caller's order
  std::optional<Eigen::MatrixXd> normal_matrix;
  bool resume_from_current = false;

  // The measurements of the solve, in epoch order; none before a solve prepares them.
  std::optional<BlsMeasurements> measurements;

  // Copies the a-priori satellite into `a_priori` and `current_estimate`; the output type is the
  // a-priori element set's theory, MeanKozaiGP without one. Never fails.
  static BatchLeastSquares create(ObservationList observations, const Satellite& a_priori);
  // Back to the unsolved state; configuration and observations untouched.
  void invalidate_solution();
  // Replaces the observation list and recomputes the epoch order (no invalidation).
  void set_observations(ObservationList list);
  // The configuration a solution was fitted under: each setter drops the last solution, which
  // no longer describes the new a-priori, output theory or parameter set.
  void set_a_priori(const Satellite& satellite) {
    a_priori = satellite.clone();
    invalidate_solution();
  }
  void set_output_type(KeplerianType type) {
    output_type = type;
    invalidate_solution();
  }
  void set_estimate_drag(bool value) {
    estimate_drag = value;
    invalidate_solution();
  }
  void set_estimate_srp(bool value) {
    estimate_srp = value;
    invalidate_solution();
  }
  void set_estimate_maneuver(bool value) {
    estimate_maneuver = value;
    invalidate_solution();
  }
  // A maneuver kept in the orbital plane is held there by a heavy penalty on its radial part.
  void set_allow_radial_delta_v(bool allow) {
    allow_radial_delta_v = allow;
    radial_penalty_weight = allow ? 0.0 : 1e12;
  }
  // The whole fit; `resume` keeps the current estimate, iteration count and weighted RMS.
  std::expected<void, Error> solve(bool resume = false);

  // Unweighted RMS [km] of the range residual, else the cross-line-of-sight distance, over the
  // active observations at the current estimate; none when nothing qualifies or residuals fail.
  std::optional<double> rms() const;
  // One residual per observation in the caller's order, at the current estimate.
  std::expected<std::vector<ObservationResidual>, Error> post_fit_residuals() const;
  std::vector<std::string> rejected_observation_ids() const;
  // 6x6 RIC covariance of the estimate from the orbital block of the normal matrix; needs a
  // solve's normal matrix and solve epoch.
  std::expected<CovarianceMatrix, Error> covariance() const;
  std::expected<OrbitDeterminationReport, Error> report();

  // ---- operations of the fit, public for the tests and for callers that step the fit -------
  // The mapping of the parameter vector onto the estimate is taken at `fit_epoch`, the epoch the
  // elements are fitted at (the latest observation in a solve).
  double gravitational_parameter() const { return batch_gravitational_parameter(output_type); }
  std::vector<BlsParameter> kinds() const { return parameter_kinds(estimate_drag, estimate_srp); }
  double finite_difference_step(BlsParameter kind) const;
  std::expected<Satellite, Error> perturbed_satellite(const ModifiedJulianDate& fit_epoch, BlsParameter kind) const;
  std::expected<Satellite, Error> satellite_from_elements(const ModifiedJulianDate& fit_epoch,
                                                          const EquinoctialStateVector& elements) const;
  std::expected<CartesianState, Error> estimate_state_at(const ModifiedJulianDate& fit_epoch) const;
  // Per parameter, the least correction it may take: minus the current drag or radiation-pressure
  // term (in the units a correction is applied in), which keeps the term non-negative; none for
  // the elements.
  std::vector<std::optional<double>> step_floors() const;
  std::expected<void, Error> clamp_correction(Eigen::VectorXd& delta) const;
  // A damped step of (normal, gradient, lambda) whose drag or radiation-pressure entry would carry
  // its term below zero, solved again with that term held at zero (its entry at the floor) and the
  // other entries free; unchanged when no entry crosses its floor.
  std::expected<void, Error> hold_at_floors(const Eigen::MatrixXd& normal, const Eigen::VectorXd& gradient,
                                            double lambda, Eigen::VectorXd& delta) const;
  std::expected<Satellite, Error> updated_estimate(const ModifiedJulianDate& fit_epoch,
                                                   const Eigen::VectorXd& delta) const;

  // The solve's measurements, built from the observations when there are none yet.
  std::expected<std::reference_wrapper<BlsMeasurements>, Error> ensure_measurements();
  // The candidate's predicted values into `measurements->predicted`.
  std::expected<void, Error> predict_measurements(const Satellite& candidate);
  // Σ w r² of the candidate.
  std::expected<double, Error> trial_cost(const Satellite& candidate);
  std::expected<void, Error> update_robust_weights();

 private:
  struct Linearization;
  struct TrialOutcome;
  struct TrialsSummary;

  void reset_for_fresh_solve();
  std::expected<void, Error> solve_in_place(bool resume);
  std::expected<void, Error> seed(const ModifiedJulianDate& solve_epoch, bool resume);
  std::expected<void, Error> install_shared_force_cache(const ModifiedJulianDate& first,
                                                        const ModifiedJulianDate& solve_epoch);
  std::expected<void, Error> predict(BlsMeasurements& measurements, const Satellite& candidate) const;
  std::expected<double, Error> cost_of(BlsMeasurements& measurements, const Satellite& candidate) const;
  std::expected<std::vector<CartesianState>, Error> estimate_states_at(const BlsMeasurements& measurements) const;
  std::expected<void, Error> fill_orbital_rows(BlsFit& fit, const std::vector<CartesianState>& states) const;
  std::expected<void, Error> fill_parameter_column(BlsFit& fit, Satellite& perturbed, Eigen::Index column) const;
  std::expected<void, Error> assemble_analytic_jacobian(BlsFit& fit) const;
  std::expected<void, Error> assemble_finite_difference_jacobian(BlsFit& fit) const;
  std::expected<Linearization, Error> linearize(BlsFit& fit, bool finite_differences);
  // The fit linearised at the estimate its last accepted step reached, the Jacobian carried on
  // by that step's secant (`secant_updates`); none when the step cannot update it (the fit then
  // differences again).
  std::optional<Linearization> secant_linearization(BlsFit& fit);
  Linearization linearization_of(const BlsMeasurements& measurements);
  std::expected<TrialOutcome, Error> damped_trial(BlsFit& fit, const Linearization& linearization, double lambda,
                                                  int trial, std::string_view prefix) const;
  std::expected<TrialsSummary, Error> damped_step(BlsFit& fit, const Linearization& linearization, double& lambda,
                                                  std::string_view prefix);
  std::expected<void, Error> levenberg_marquardt_phase(BlsFit& fit, double lambda, bool rejection_phase);
  // The linearisation's `error` at an estimate the accepted steps moved to, as the divergence of
  // the fit: the iteration, the steps and the state reached at the solve epoch.
  Error diverged(const BlsFit& fit, const Error& error) const;
  // A failure to linearise at the estimate the solve started or resumed from, saying which it was.
  Error unpredicted_start(const BlsFit& fit, const Error& error) const;
  std::expected<void, Error> update_robust_weights(BlsMeasurements& measurements);
  std::expected<void, Error> rejection_cycles(BlsFit& fit);
  std::expected<void, Error> check_minimum_fit_span() const;
  // A converged fit whose normal matrix does not determine the orbit becomes a stalled one.
  void refuse_undetermined_convergence();
  std::expected<void, Error> maneuver_search();
  std::expected<std::pair<double, BatchLeastSquares>, Error> evaluate_maneuver_split(const ModifiedJulianDate& t) const;
  std::expected<std::optional<CartesianVector>, Error> maneuver_delta_v(const Satellite& estimate,
                                                                        const ModifiedJulianDate& t) const;
  std::expected<void, Error> prepare_osculating_ephemeris(Satellite& satellite) const;
  // The estimate's state at every measurement, in epoch order, stepped straight from its classic
  // record (the states its own queries give); empty when it has none or a step fails.
  std::vector<CartesianState> classic_estimate_states() const;
  void log_solution_quality();
};

}  // namespace nv
