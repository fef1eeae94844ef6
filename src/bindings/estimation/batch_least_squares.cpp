// `norvane.estimation.BatchLeastSquares` and `OrbitDeterminationReport`.
#include <memory>
#include <vector>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/errors.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/time/classes.hpp"
#include "estimation/batch/batch_least_squares.hpp"
#include "log/log.hpp"

namespace nv::py {
namespace {

// Puts a damped least-squares orbit fit and its quality report within reach of Python.
// Observations arrive as a Python list, are counted and copied by `load_observations`, and are
// then moved by `share` into a shared pointer to a const vector, so holders of the pointer can use
// one list without copying or altering it. `solve` starts afresh, `iterate` advances one step and
// uses `resume_from_current` to carry on, and `reset` or a new observation list drops the
// solution. Results are read through getters afterwards; `covariance` and `report` raise before a
// solve.
ObservationList share(std::vector<Observation> observations) {
  return std::make_shared<const std::vector<Observation>>(std::move(observations));
}

// The observations to fit, refused by their count before any is copied: each costs its copy
// and its rows of the fit's matrices, so a mistyped list must not exhaust memory first.
std::expected<std::vector<Observation>, PythonError> load_observations(PyObject* observations) {
  // The constructor and the `observations` setter both load through this function, so one limit
  // holds for both. The last two strings supply the wording of the refusal. The 1,000,000 in the
  // class docstring is plain text and has to follow MAX_OBSERVATIONS if that changes: a list of
  // exactly that length is accepted, one more is refused.
  return load_bounded_list<Observation>(observations, "observations", BatchLeastSquares::MAX_OBSERVATIONS,
                                        "observations", " per batch least-squares fit");
}

// The argument is the one through which `iterate_once` passes `resume_from_current`, so `false`
// asks for a fit that starts from the a-priori satellite even when earlier iterations have moved
// the estimate. The wrapper hides this switch from Python, where `solve` takes no arguments. It
// does not touch `resume_from_current` itself.
std::expected<void, Error> solve_once(BatchLeastSquares& solver) { return solver.solve(false); }

// One damped iteration from where the last step stopped (a fresh start after a reset or a full
// solve); the iteration limit is restored whatever the outcome.
std::expected<void, Error> iterate_once(BatchLeastSquares& solver) {
  // Logged before the solver runs, so the number shown is the count left by earlier work and
  // leaves out the iteration about to start.
  NV_INFO("norvane::estimation::batch_least_squares",
          "Starting BLS single iteration for satellite {} (current iter={})", solver.a_priori.id,
          solver.iteration_count);
  // The solver takes its limit from this member, which is also the `max_iterations` a script sets,
  // so the user's value has to be kept aside before it is overwritten. With a limit of 20 the
  // member goes 20, 1, 20 during the call, and a later `solve` again has its 20 iterations.
  const std::uint64_t limit = solver.max_iterations;
  solver.max_iterations = 1;
  // On the first call after a reset the flag is false and the step starts from the a-priori
  // satellite; once a call has succeeded the flag is true and the next step goes on from the
  // current estimate. The result is kept in a variable instead of being returned at once, because
  // an error comes back as a value and the limit must be put back in that case too.
  auto result = solver.solve(solver.resume_from_current);
  solver.max_iterations = limit;
  // Set only on success, so a failed first step does not by itself make the next call resume.
  // After `reset`, two good calls in a row therefore pass `false` and then `true` to the solver.
  // The assignment has to follow the solve, which reads the old value as its argument.
  if (result) solver.resume_from_current = true;
  return result;
}

}  // namespace
}  // namespace nv::py

// A script can build a report from its own metrics, for instance to see which label they earn.
// `quality` is no constructor argument: it is derived from the other values, so it cannot be set
// to something that contradicts them. The metrics are stored as passed, and the ranges in the
// docstring, such as 0 to 1 for `coverage`, describe what a solve yields and are not enforced by
// the constructor's lambda.
NV_PY_CLASS(nv::OrbitDeterminationReport, "OrbitDeterminationReport", "estimation") {
  return Class<OrbitDeterminationReport>(
             R"(The quality summary produced after a `BatchLeastSquares` solve.

It is computed from the post-fit residuals, the post-fit covariance and one propagation pass over
the fit observations; the label is computed by a fixed rule set over the metrics.

Attributes:
    coverage (float): Fraction of the 24 mean-anomaly bins hit at the observation epochs [0..1].
    periods (float): Observation span in orbital periods of the fitted orbit.
    number_of_sensors (int): Distinct sensor ids among the observations.
    number_of_phenomenologies (int): How many of TDOA, range and angles-only occur.
    position_sigma (float): Position sigma of the post-fit covariance [km].
    velocity_sigma (float): Velocity sigma of the post-fit covariance [km/s].
    geometry (float): Viewing-geometry diversity [deg; 0..90].
    rms (float | None): Unweighted RMS of the dominant residual component [km].
    weighted_rms (float | None): The solver's weighted RMS [measurement sigmas].
    converged (bool): The solver's converged flag.
    residual_trend_r_squared (float): R² of a straight line through the dominant residuals.
    quality (OrbitDeterminationQuality): The label of the rule set.)")
      .init({"coverage", "periods", "number_of_sensors", "number_of_phenomenologies", "position_sigma",
             "velocity_sigma", "geometry", "rms", "weighted_rms", "converged", "residual_trend_r_squared"},
            [](double coverage, double periods, std::uint64_t sensors, std::uint64_t phenomenologies,
               double position_sigma, double velocity_sigma, double geometry, std::optional<double> rms,
               std::optional<double> weighted_rms, bool converged, double trend) {
              // The values are listed in the member order of the struct, which differs from the
              // order of the Python arguments. `rms` and `weighted_rms` are arguments eight and
              // nine but come first here, and `trend` is the last argument yet stands before
              // `converged`. Many neighbours are doubles, so a swap such as `position_sigma` with
              // `velocity_sigma` would compile and give a wrong report. A new metric has to be
              // added to the name list, the lambda's parameters and this list, each in its own
              // order.
              return OrbitDeterminationReport{rms,      weighted_rms,    coverage,       periods,
                                              sensors,  phenomenologies, position_sigma, velocity_sigma,
                                              geometry, trend,           converged};
            })
      .getter<&OrbitDeterminationReport::coverage>("coverage", "Fraction of mean-anomaly bins observed [0..1].")
      .getter<&OrbitDeterminationReport::periods>("periods", "Observation span in orbital periods.")
      .getter<&OrbitDeterminationReport::number_of_sensors>("number_of_sensors", "Distinct sensors.")
      .getter<&OrbitDeterminationReport::number_of_phenomenologies>("number_of_phenomenologies",
                                                                    "Distinct measurement kinds (0..3).")
      .getter<&OrbitDeterminationReport::position_sigma>("position_sigma", "Post-fit position sigma [km].")
      .getter<&OrbitDeterminationReport::velocity_sigma>("velocity_sigma", "Post-fit velocity sigma [km/s].")
      .getter<&OrbitDeterminationReport::geometry>("geometry", "Viewing-geometry diversity [deg].")
      .getter<&OrbitDeterminationReport::rms>("rms", "Unweighted RMS of the dominant residual component [km].")
      .getter<&OrbitDeterminationReport::weighted_rms>("weighted_rms", "Weighted RMS [measurement sigmas].")
      .getter<&OrbitDeterminationReport::converged>("converged", "Whether the solve converged.")
      .getter<&OrbitDeterminationReport::residual_trend_r_squared>("residual_trend_r_squared",
                                                                   "R² of the residual trend against time.")
      .getter<&OrbitDeterminationReport::quality>("quality", "The quality label of the rule set.");
}

// Settings are bound in two ways, and a new one has to be given the right one. `.field` entries
// such as `max_iterations` or `minimum_fit_span` are stored straight in the member, with no solver
// method involved. The a-priori satellite, the output type, the drag, radiation-pressure and
// maneuver switches and the radial option are written through `set_...` methods, which gives the
// solver a place to react to the change. Results such as `converged` or `rms` have a getter only.
NV_PY_CLASS(nv::BatchLeastSquares, "BatchLeastSquares", "estimation") {
  // `a_priori` and `current_estimate` are handed out as clones, so changing the satellite a script
  // has read does not reach the solver; it has to be assigned back, which goes through
  // `set_a_priori`. `residuals` and `report` are bound with `release_gil`, unlike the plain
  // getters around them, because reading them can mean real work: the report makes a propagation
  // pass over the observations and can fail there.
  return Class<BatchLeastSquares>(
             R"(Batch least-squares orbit determination over a list of observations.

A damped Gauss-Newton (Levenberg-Marquardt) fit of the equinoctial elements at the latest
observation epoch, optionally with a drag and a radiation-pressure parameter, robust rejection
cycles, a minimum fit span and the search for one impulsive maneuver before the first
observation.

Which dynamics fly: the a-priori satellite is taken to the latest observation epoch by its own
source, its element set's theory when it has one, else numerical integration of its force model
from its Cartesian state. That state's osculating elements seed the fit as elements of
``output_type``, and the estimate flies that theory: the a-priori element set's own, or SGP4
(MeanKozaiGP) for an a-priori with only a Cartesian state. So a Cartesian-only a-priori is
integrated to the seed epoch and then fitted as an SGP4 element set whose mean elements start at
the integrated osculating ones, several km off in the theory's terms for a low orbit; the damped
fit may stall there or settle above the noise. Start from an element set of the theory the
observations follow; set ``output_type`` to Osculating only for a body the force model flies (it
cannot fit an SGP4 arc).

Args:
    observations (list[Observation]): The observations to fit (copied); more than 1,000,000
        are refused with ValueError before any is copied.
    a_priori (Satellite): Initial guess and force-model template (copied).

Attributes:
    observations (list[Observation]): The observations being fit.
    observation_count (int): Number of observations.
    a_priori (Satellite): Initial guess.
    current_estimate (Satellite): Best estimate so far.
    output_type (KeplerianType): Representation of the estimate.
    estimate_drag (bool): Fit the drag parameter.
    estimate_srp (bool): Fit the radiation-pressure parameter.
    estimate_maneuver (bool): Search one impulsive maneuver.
    analytic_jacobian (bool): Analytic Jacobian (False: finite differences).
    allow_radial_delta_v (bool): Whether the maneuver may have a radial component.
    reject_bad_observations (bool): Run robust rejection cycles.
    max_iterations (int): Iterations per damped phase.
    minimum_maneuver_epoch (ModifiedJulianDate | None): Lower bound of the maneuver window.
    minimum_fit_span (TimeSpan | None): Required span of the active observations.
    converged (bool): Whether the last solve converged.
    termination_reason (BLSTerminationReason | None): Why the last solve stopped.
    iteration_count (int): Iterations of the last solve.
    weighted_rms (float | None): Weighted RMS of the last linearisation [sigmas].
    rms (float | None): Unweighted post-fit RMS [km].
    residuals (list[ObservationResidual]): Post-fit residuals in the caller's order.
    rejected_observation_ids (list[str]): Ids of rejected observations.
    covariance (CovarianceMatrix): Post-fit RIC covariance.
    report (OrbitDeterminationReport): Post-fit quality report.
    delta_v (CartesianVector | None): Estimated maneuver in RIC [km/s].
    maneuver_epoch (ModifiedJulianDate | None): Epoch of the estimated maneuver.)")
      .init({"observations", "a_priori"},
            [](PyObject* observations, const Satellite& a_priori) -> std::expected<BatchLeastSquares, PythonError> {
              // The parameter is a raw PyObject pointer so that the length can be tested first.
              // Had the lambda asked for a vector of observations, the whole list would have been
              // converted before its body ran, and a list of 1,000,001 would have been copied only
              // to be refused. A loading error is passed on as it is, so Python sees the exception
              // the loader chose.
              auto list = load_observations(observations);
              if (!list) return std::unexpected(std::move(list.error()));
              // The vector is moved into the shared pointer, so the observations are copied once,
              // on their way out of Python. `make_shared` never yields a null pointer, and the
              // length, the count and the `observations` getter rely on that when they dereference
              // `s.observations` without a test.
              return BatchLeastSquares::create(share(std::move(*list)), a_priori);
            })
      .len([](const BatchLeastSquares& s) { return s.observations->size(); })
      .method<&solve_once>("solve", {}, R"(Fits the orbit from the a-priori satellite.

Raises:
    ValueError: before any work, naming the observation's index and id, when a value the fit
        reads (a measured channel, an observer state) is not finite or when a channel the
        observation carries has a sensor noise that is not positive and finite (a noise of zero
        cannot be weighed; leave it None for unit weight); otherwise when the solve fails (the
        record keeps what it reached).)",
                           interruptible_call)
      .method<&iterate_once>("iterate", {}, R"(Runs one damped iteration, continuing a previous ``iterate``.

Raises:
    ValueError: when the iteration fails.)",
                             interruptible_call)
      .method<&BatchLeastSquares::invalidate_solution>("reset", {}, R"(Returns the solver to its unsolved state.

The current estimate becomes a copy of the a-priori satellite and every result and cache of the
last solve is dropped; the configuration and the observations stay.

Returns:
    None: The solver is changed in place.)")
      .getter(
          "observations", [](const BatchLeastSquares& s) { return *s.observations; },
          "The observations being fit (copies).")
      .setter(
          "observations",
          [](BatchLeastSquares& s, PyObject* observations) -> std::expected<void, PythonError> {
            // Loading comes before any change to the solver, so a list that is refused leaves the
            // old observations and the old solution as they were.
            auto list = load_observations(observations);
            if (!list) return std::unexpected(std::move(list.error()));
            // The solver gets a new shared list; the old vector is not edited in place, so whoever
            // still holds the former pointer keeps reading unchanged data.
            s.set_observations(share(std::move(*list)));
            // Residuals, rejected ids and covariance belong to the replaced list and would be
            // misleading beside the new one. This is the same call that Python knows as `reset`,
            // so assigning observations also takes the current estimate back to a copy of the
            // a-priori satellite, while the configuration stays.
            s.invalidate_solution();
            return {};
          },
          "observations")
      .getter(
          "observation_count", [](const BatchLeastSquares& s) { return std::uint64_t{s.observations->size()}; },
          "Number of observations.")
      .getter(
          "a_priori", [](const BatchLeastSquares& s) { return s.a_priori.clone(); }, "Initial guess (a copy).")
      .setter<&BatchLeastSquares::set_a_priori>("a_priori", "a_priori")
      .getter(
          "current_estimate", [](const BatchLeastSquares& s) { return s.current_estimate.clone(); },
          "Best estimate so far (a copy).")
      .getter<&BatchLeastSquares::output_type>("output_type", "Representation of the estimate.")
      .setter<&BatchLeastSquares::set_output_type>("output_type")
      .getter<&BatchLeastSquares::estimate_drag>("estimate_drag", "Fit the drag parameter.")
      .setter<&BatchLeastSquares::set_estimate_drag>("estimate_drag")
      .getter<&BatchLeastSquares::estimate_srp>("estimate_srp", "Fit the radiation-pressure parameter.")
      .setter<&BatchLeastSquares::set_estimate_srp>("estimate_srp")
      .getter<&BatchLeastSquares::estimate_maneuver>("estimate_maneuver", "Search one impulsive maneuver.")
      .setter<&BatchLeastSquares::set_estimate_maneuver>("estimate_maneuver")
      .field<&BatchLeastSquares::analytic_jacobian>("analytic_jacobian",
                                                    "Analytic Jacobian (False: finite differences).")
      .getter<&BatchLeastSquares::allow_radial_delta_v>("allow_radial_delta_v",
                                                        "Whether the maneuver may have a radial component.")
      .setter<&BatchLeastSquares::set_allow_radial_delta_v>("allow_radial_delta_v")
      .field<&BatchLeastSquares::reject_bad_observations>("reject_bad_observations", "Run robust rejection cycles.")
      .field<&BatchLeastSquares::max_iterations>("max_iterations", "Iterations per damped phase.", "max_iterations")
      .field<&BatchLeastSquares::minimum_maneuver_epoch>("minimum_maneuver_epoch",
                                                         "Lower bound of the maneuver-epoch window.")
      .field<&BatchLeastSquares::minimum_fit_span>("minimum_fit_span", "Required span of the active observations.")
      .getter<&BatchLeastSquares::converged>("converged", "Whether the last solve converged.")
      .getter<&BatchLeastSquares::termination_reason>("termination_reason",
                                                      "Why the last solve stopped; None before a completed solve.")
      .getter<&BatchLeastSquares::iteration_count>("iteration_count", "Iterations of the last solve.")
      .getter<&BatchLeastSquares::weighted_rms>("weighted_rms", "Weighted RMS of the last linearisation [sigmas].")
      .getter<&BatchLeastSquares::rms>("rms", "Unweighted post-fit RMS of range or cross-line-of-sight residuals [km].")
      .getter<&BatchLeastSquares::post_fit_residuals>("residuals", "Post-fit residuals in the caller's order.",
                                                      release_gil)
      .getter<&BatchLeastSquares::rejected_observation_ids>("rejected_observation_ids",
                                                            "Ids of the rejected observations.")
      .getter<&BatchLeastSquares::covariance>("covariance", R"(Post-fit 6x6 RIC covariance of the estimate.

Raises:
    ValueError: before a solve, or when the normal matrix is not positive definite.)")
      .getter<&BatchLeastSquares::report>("report", R"(Post-fit quality report.

Raises:
    ValueError: before a solve, or when a propagation fails.)",
                                          release_gil)
      .getter<&BatchLeastSquares::delta_v>("delta_v", "Estimated maneuver in the a-priori's RIC axes [km/s].")
      .getter<&BatchLeastSquares::maneuver_epoch>("maneuver_epoch", "Epoch of the estimated maneuver.");
}
