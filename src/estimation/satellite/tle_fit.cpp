#include "estimation/satellite/tle_fit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>

#include <Eigen/Core>

#include "core/constants.hpp"
#include "core/format.hpp"
#include "covariance/element_set_builder.hpp"
#include "data/atomic_file.hpp"
#include "enums/enum_traits.hpp"
#include "estimation/batch/batch_least_squares.hpp"
#include "estimation/observation/simulated_observation.hpp"
#include "log/log.hpp"
#include "parallel/cancel.hpp"
#include "propagation/sgp4/sgp4.hpp"

namespace nv {
namespace {

// The number an element set carries when nothing names the object.
constexpr std::uint32_t UNKNOWN_SATELLITE_NUMBER = 99999;

// 0.0005° in radians.
constexpr double FIT_ANGULAR_NOISE = 8.726646259971648e-06;

// The satellite's Cartesian state, else its element set's own epoch state.
std::expected<CartesianState, Error> source_state(const Satellite& satellite, std::string_view missing) {
  if (satellite.cartesian_state) return *satellite.cartesian_state;
  if (!satellite.tle) return std::unexpected(Error::invalid_argument(std::string(missing)));
  auto state = tle_cartesian_state(*satellite.tle);
  if (!state) return std::unexpected(Error::from(state.error()));
  return std::move(*state);
}

std::uint32_t satellite_number(const Satellite& satellite) {
  if (satellite.norad_id) return *satellite.norad_id;
  return satellite.tle ? satellite.tle->satellite_number : UNKNOWN_SATELLITE_NUMBER;
}

std::string vector_text(const CartesianVector& v) {
  return "[" + format_debug(v.x) + ", " + format_debug(v.y) + ", " + format_debug(v.z) + "]";
}

std::expected<TLE, Error> osculating_tle(const Satellite& satellite, const CartesianState& state) {
  // The two-body conversion reads a NaN component as an orbit of NaN elements.
  const auto finite = [](const CartesianVector& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
  };
  if (!finite(state.position) || (state.velocity && !finite(*state.velocity)))
    return std::unexpected(Error::invalid_argument(
        fmt::format("cannot make an element set of a state that is not finite: position {} km, velocity {} km/s",
                    vector_text(state.position), state.velocity ? vector_text(*state.velocity) : "absent")));
  const double mu = egm96_constants().mu;
  auto elements = state.to_keplerian(mu);
  if (!elements) return std::unexpected(Error::from(elements.error()));
  TLE tle;
  tle.mean_elements = KeplerianState{state.epoch, *elements, mu, KeplerianType::Osculating};
  tle.ephemeris_type = static_cast<std::uint8_t>(keplerian_type_value(KeplerianType::Osculating));
  const SatellitePhysicalProperties& p = satellite.physical_properties;
  if (p.mass > 0.0) {
    tle.force_terms.b_term = p.drag_coefficient * p.drag_area / p.mass;
    tle.force_terms.agom = p.srp_coefficient * p.srp_area / p.mass;
  }
  tle.id = data::random_uuid_v4();
  tle.name = satellite.name;
  tle.satellite_number = satellite_number(satellite);
  if (satellite.tle) {
    tle.classification = satellite.tle->classification;
    tle.international_designator = satellite.tle->international_designator;
    tle.revolution_number = satellite.tle->revolution_number;
  }
  tle.element_set_number = 0;
  return tle;
}

// The samples a fit follows: the satellite's TEME states over the window, in epoch order, and
// the geocentric observations made of them; and the two-body period [min] of the state at the
// epoch (infinite when it is not bound).
struct FitSamples {
  std::vector<ModifiedJulianDate> epochs;
  std::vector<Eigen::Vector3d> positions;
  std::vector<Observation> observations;
  double period_minutes = std::numeric_limits<double>::infinity();
};

// How far a fitted set flies from the samples: the largest and the root-mean-square distance, or
// why it cannot be flown over the window at all.
struct Misfit {
  double worst = std::numeric_limits<double>::infinity();
  double rms = std::numeric_limits<double>::infinity();
  std::optional<std::string> unflyable;
  // The distance [km] at each sample, in epoch order (empty when the set cannot be flown).
  std::vector<double> distances;
};

// One solve's set, how the solver ended and how far the set lies from the samples; with the
// solver's estimate that carries it (none for a set no solve made), and whether the solve already
// ran on the footing a solve that stopped short is taken on with.
struct FitAttempt {
  TLE tle;
  BLSTerminationReason reason = BLSTerminationReason::IterationLimit;
  std::uint64_t iterations = 0;
  std::optional<double> weighted_rms;
  Misfit misfit;
  std::optional<Satellite> estimate;
  bool fine = false;
};

Misfit misfit_of(const TLE& tle, const FitSamples& samples) {
  // Flown as the caller will fly it: a satellite of the set alone.
  Satellite fitted = Satellite::from_tle(tle);
  Misfit out;
  double worst = 0.0;
  double sum = 0.0;
  std::vector<double> distances;
  distances.reserve(samples.epochs.size());
  for (std::size_t k = 0; k < samples.epochs.size(); ++k) {
    auto state = fitted.state_at_epoch_mut(samples.epochs[k], ReferenceFrame::TEME);
    if (!state) {
      out.unflyable = state.error().to_string();
      return out;
    }
    const double d = (state->position.to_eigen() - samples.positions[k]).norm();
    if (!std::isfinite(d)) {
      out.unflyable = "its position is not finite inside the window";
      return out;
    }
    worst = std::max(worst, d);
    sum += d * d;
    distances.push_back(d);
  }
  out.distances = std::move(distances);
  out.worst = worst;
  out.rms = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(samples.epochs.size(), 1)));
  return out;
}

// The last `count` observations: those nearest the state epoch, where every solve fits its elements.
ObservationList latest_observations(const FitSamples& samples, std::size_t count) {
  count = std::min(count, samples.observations.size());
  auto list = std::make_shared<std::vector<Observation>>();
  list->reserve(count);
  for (std::size_t k = samples.observations.size() - count; k < samples.observations.size(); ++k)
    list->push_back(samples.observations[k].clone());
  return list;
}

// Orbits of shorter period [min] are near the Earth: drag and the zonal harmonics move their
// elements far over the week a fit spans.
constexpr double NEAR_EARTH_PERIOD_MINUTES = 225.0;

// The least relative fall of the weighted RMS a step on the extended theory's own partials must
// make for its solve to go on. Its costs carry the theory's own small jumps, so a solve that has
// settled creeps on by parts in a million until every trial fails or the iterations run out, each
// iteration costing up to nine flights of the set.
constexpr double XP_LEAST_STEP_GAIN = 1e-3;

// A solver of the theory over the last `count` samples, set up as every fit's solver is.
BatchLeastSquares fit_solver(const Satellite& satellite, KeplerianType type, const FitSamples& samples,
                             std::size_t count, bool theory_partials) {
  BatchLeastSquares solver = BatchLeastSquares::create(latest_observations(samples, count), satellite.clone());
  solver.output_type = type;
  solver.invalidate_solution();
  solver.estimate_drag = true;
  solver.invalidate_solution();
  solver.estimate_srp = type == KeplerianType::MeanBrouwerXP;
  solver.invalidate_solution();
  solver.max_iterations = TLE_FIT_MAX_ITERATIONS;
  // The two-body partials of the elements at each sample leave out how the extended theory moves
  // them in between. Near the Earth that is most of the motion: drag, whose rate hangs on the
  // perigee height, carries a low orbit along its track by many times what the eccentricity
  // vector moves it directly, and the zonal rates turn the node with the inclination and the
  // semi-major axis. The solve then stalls on steps its linear model promised. Such orbits take
  // the partials of the theory itself, by differences of its flights (`theory_partials`), once the
  // two-body partials, which cost a third as many flights, have not settled them. Differences of
  // all eight parameters cost eight flights, so each accepted step carries the partials on by its
  // secant, and the solve ends once a step gains little.
  solver.analytic_jacobian = !theory_partials;
  if (theory_partials) {
    solver.secant_updates = true;
    solver.least_step_gain = XP_LEAST_STEP_GAIN;
  }
  return solver;
}

// Runs the solver: from its own seed (the source's state at the epoch read as mean elements),
// or on from its current estimate.
std::expected<void, Error> run_solver(BatchLeastSquares& solver, bool resume, std::uint64_t iterations) {
  solver.max_iterations = iterations;
  // The fit's callers are documented to get ValueError for every failure of the solver.
  if (auto solved = solver.solve(resume); !solved)
    return std::unexpected(solved.error().with_kind(Error::Kind::InvalidArgument));
  if (!solver.current_estimate.tle) return std::unexpected(Error::invalid_argument("BLS did not produce a fitted TLE"));
  return {};
}

FitAttempt attempt_of(const BatchLeastSquares& solver, const FitSamples& samples) {
  FitAttempt attempt;
  attempt.tle = *solver.current_estimate.tle;
  attempt.reason = solver.termination_reason.value_or(BLSTerminationReason::IterationLimit);
  attempt.iterations = solver.iteration_count;
  attempt.weighted_rms = solver.weighted_rms;
  attempt.misfit = misfit_of(attempt.tle, samples);
  attempt.estimate = solver.current_estimate.clone_without_caches();
  attempt.fine = solver.fine_drag_differences || !solver.analytic_jacobian;
  return attempt;
}

// The sample counts of the widening arcs a continued fit takes before the whole window (about
// one and three days ending at the state epoch), and the iterations each arc may take: an arc
// need only bring the set near enough for the next one to start from.
constexpr std::array<std::size_t, 2> CONTINUED_ARCS = {52, 155};
constexpr std::uint64_t ARC_ITERATIONS = 10;
// Iterations of the continued whole-window solve before its set is first compared with the
// samples: started this near, the classic theories settle within them, while the extended
// theory, whose costs carry its integrator's noise, can creep on through its whole allowance.
constexpr std::uint64_t FIRST_WINDOW_ITERATIONS = 12;

// A refinement of a whole-window set on the extended theory's own partials that passes closer to
// the samples it misses most. A least-squares set of a drag-heavy source passes farthest from it
// where the theory cannot follow (the last hours of a decay that quickens towards the epoch); one
// step with each sample's weights scaled by its own distance trades a little of the RMS for the
// worst. Kept only when the worst distance falls and the RMS distance grows by at most
// `REFINED_RMS_GROWTH`. A set already within `REFINED_ABOVE_KM` of every sample is left as it is:
// it holds them as near as a set of the theory is asked to (within that much of the best one),
// and the step costs as many flights again as the solve that settled it.
constexpr double REFINED_RMS_GROWTH = 1.1;
constexpr double REFINED_ABOVE_KM = 10.0;

// A failure of the step leaves the set as it was; only a stop the caller asked for is passed on.
std::expected<void, Error> refine_towards_the_worst(BatchLeastSquares& window, FitAttempt& attempt,
                                                    const FitSamples& samples) {
  const std::vector<double>& distances = attempt.misfit.distances;
  if (!window.measurements || distances.empty() || !(attempt.misfit.worst > REFINED_ABOVE_KM)) return {};
  BlsMeasurements& m = *window.measurements;
  if (m.observations.size() != distances.size()) return {};
  double mean = 0.0;
  for (double d : distances) mean += d;
  mean /= static_cast<double>(distances.size());
  if (!(mean > 0.0)) return {};
  for (std::size_t j = 0; j < distances.size(); ++j)
    for (std::size_t k = 0; k < m.sizes[j]; ++k)
      m.weights[static_cast<Eigen::Index>(m.offsets[j] + k)] *= distances[j] / mean;
  // The weighted RMS of the last solve is on other weights: the step is judged on its own.
  window.weighted_rms.reset();
  if (auto ok = run_solver(window, true, 1); !ok) {
    if (parallel::stop_requested()) return ok;
    return {};
  }
  FitAttempt refined = attempt_of(window, samples);
  NV_DEBUG(SATELLITE_LOG_TARGET,
           "Weighting the samples by their distance moved the set from {:.3f} to {:.3f} km at worst ({:.3f} to {:.3f} "
           "km RMS)",
           attempt.misfit.worst, refined.misfit.worst, attempt.misfit.rms, refined.misfit.rms);
  if (refined.misfit.unflyable || !(refined.misfit.worst < attempt.misfit.worst) ||
      !(refined.misfit.rms <= REFINED_RMS_GROWTH * attempt.misfit.rms))
    return {};
  // The solve that settled the set speaks for it; the refinement only moved it.
  attempt.tle = std::move(refined.tle);
  attempt.misfit = std::move(refined.misfit);
  return {};
}

// A fit that reaches the whole window through shorter arcs. Over seven days a mean motion read
// from the osculating state puts the along-track phase a large fraction of a turn off, where the
// linearised problem no longer points at the solution; over a day the same error is small, and
// each arc's set predicts the next arc well enough to start from. `extend` lets a whole-window
// solve still far from the samples take the rest of the iteration allowance. The arcs, a day or
// three of flight, stay on the two-body partials; `theory_partials` puts the whole-window solve on
// the theory's own partials, where the week's drift the two-body ones leave out shows.
std::expected<FitAttempt, Error> continued_fit(const Satellite& satellite, KeplerianType type,
                                               const FitSamples& samples, bool extend, bool theory_partials) {
  std::optional<Satellite> estimate;
  for (std::size_t count : CONTINUED_ARCS) {
    BatchLeastSquares arc = fit_solver(satellite, type, samples, count, false);
    if (estimate) arc.current_estimate = std::move(*estimate);
    if (auto ok = run_solver(arc, estimate.has_value(), ARC_ITERATIONS); !ok) return std::unexpected(ok.error());
    estimate = std::move(arc.current_estimate);
  }
  BatchLeastSquares window = fit_solver(satellite, type, samples, samples.observations.size(), theory_partials);
  window.current_estimate = std::move(*estimate);
  if (auto ok = run_solver(window, true, FIRST_WINDOW_ITERATIONS); !ok) return std::unexpected(ok.error());
  FitAttempt attempt = attempt_of(window, samples);
  if (extend && attempt.misfit.worst > TLE_FIT_MAX_MISFIT_KM &&
      attempt.reason == BLSTerminationReason::IterationLimit) {
    if (auto ok = run_solver(window, true, TLE_FIT_MAX_ITERATIONS - FIRST_WINDOW_ITERATIONS); !ok)
      return std::unexpected(ok.error());
    attempt = attempt_of(window, samples);
  }
  if (theory_partials)
    if (auto ok = refine_towards_the_worst(window, attempt, samples); !ok) return std::unexpected(ok.error());
  return attempt;
}

// A solve that ended neither converged nor within this distance [km] of every sample may have
// stopped short of its minimum, and is taken on. A set this near the samples is left as it is:
// no set of the theory is asked to come nearer than this much above the best one. The extended
// theory's bound is wider: its solve is taken on with a linearisation on its own partials, eight
// flights of its integrator and a fifth or more of a whole fit, which most sets within 2.5 km of
// every sample pay for nothing (where its independent fits of eccentric low orbits reach 0.6-2 km,
// those sets already hold the samples that near).
constexpr double TAKEN_ON_ABOVE_KM = 1.0;
constexpr double XP_TAKEN_ON_ABOVE_KM = 2.5;
// Iterations a solve taken on may run; started near its minimum, it needs few.
constexpr std::uint64_t TAKEN_ON_ITERATIONS = 20;
// The least part of its worst distance a solve taken on must take off for its set to replace the
// one it started from. A solve that had settled moves its set by far less, and its set is kept
// exactly as it was.
constexpr double TAKEN_ON_LEAST_GAIN = 0.05;

bool stopped_short(const FitAttempt& attempt, KeplerianType type) {
  const double above = type == KeplerianType::MeanBrouwerXP ? XP_TAKEN_ON_ABOVE_KM : TAKEN_ON_ABOVE_KM;
  return attempt.estimate && !attempt.fine && attempt.reason != BLSTerminationReason::Converged &&
         !attempt.misfit.unflyable && attempt.misfit.worst > above;
}

// A whole-window solve from the set of a solve that stopped short, on partials that follow the
// theory where the solve's own did not. The classic theories' solves difference the drag term by
// half of it: over a week of a drag-heavy orbit that misjudges its slope so far that the solve
// creeps or stalls well short of its minimum (most of all near the poles, where the classic
// theory's drag moves the set along its track alone). They go on with fine drag differences. The
// extended theory's solve from the seed runs on two-body partials; near the Earth it goes on with
// the theory's own (as `continued_fit` does), which reach what the theory can where an eccentric
// low orbit's two-body solve stalls far out. The result replaces `attempt` when it passes at least
// TAKEN_ON_LEAST_GAIN nearer the samples at worst; a failure of the solve leaves `attempt` as it
// was, and only a stop the caller asked for is passed on.
std::expected<void, Error> take_on(const Satellite& satellite, KeplerianType type, const FitSamples& samples,
                                   bool theory_partials, FitAttempt& attempt) {
  // The third-order theory's drag term, the mean-motion rate, moves its set linearly: its
  // differences follow it at any step, and a solve taken on would only stop where it stopped.
  if (type == KeplerianType::MeanKozaiPPT3 || !stopped_short(attempt, type)) return {};
  const bool extended = type == KeplerianType::MeanBrouwerXP;
  if (extended && !theory_partials) return {};
  BatchLeastSquares window = fit_solver(satellite, type, samples, samples.observations.size(), extended);
  window.fine_drag_differences = !extended;
  // Most solves taken on had settled already: the first step shows it, and ends the solve before
  // it pays for more.
  window.least_step_gain = XP_LEAST_STEP_GAIN;
  window.current_estimate = std::move(*attempt.estimate);
  attempt.estimate.reset();
  if (auto ok = run_solver(window, true, TAKEN_ON_ITERATIONS); !ok) {
    if (parallel::stop_requested()) return ok;
    return {};
  }
  FitAttempt taken = attempt_of(window, samples);
  if (extended)
    if (auto ok = refine_towards_the_worst(window, taken, samples); !ok) return std::unexpected(ok.error());
  NV_DEBUG(SATELLITE_LOG_TARGET, "Taking on a solve that ended {} moved the set from {:.3f} to {:.3f} km at worst",
           enum_name(attempt.reason), attempt.misfit.worst, taken.misfit.worst);
  if (taken.misfit.unflyable || !(taken.misfit.worst < (1.0 - TAKEN_ON_LEAST_GAIN) * attempt.misfit.worst)) return {};
  attempt = std::move(taken);
  return {};
}

std::string misfit_text(const FitAttempt& attempt, std::size_t samples) {
  const std::string ended =
      fmt::format("the fit ended {} after {} iteration{}{}", enum_name(attempt.reason), attempt.iterations,
                  attempt.iterations == 1 ? "" : "s",
                  attempt.weighted_rms ? fmt::format(" (weighted RMS {:.3f})", *attempt.weighted_rms) : "");
  if (attempt.misfit.unflyable)
    return fmt::format("{} and the set cannot be flown over the window: {}", ended, *attempt.misfit.unflyable);
  return fmt::format(
      "{} and the set passes {:.1f} km from the samples at worst ({:.1f} km RMS over {} samples; at "
      "most {:.0f} km is accepted)",
      ended, attempt.misfit.worst, attempt.misfit.rms, samples, TLE_FIT_MAX_MISFIT_KM);
}

std::expected<TLE, Error> fitted_tle(Satellite& satellite, KeplerianType type, const ModifiedJulianDate& t0) {
  const ModifiedJulianDate start(t0.days() - 7, t0.nanoseconds(), t0.time_system());
  const TimeSpan step = TimeSpan::from_seconds(TLE_FIT_STEP_SECONDS);
  auto window = satellite.propagate_window(start, t0, step, ReferenceFrame::TEME);
  if (!window) return std::unexpected(Error::from(window.error()));

  const Sensor sensor = tle_fit_sensor("tle-fit-sensor");
  FitSamples samples;
  samples.epochs.reserve(TLE_FIT_SAMPLES);
  samples.positions.reserve(TLE_FIT_SAMPLES);
  samples.observations.reserve(TLE_FIT_SAMPLES);
  for (std::size_t k = 0; k < TLE_FIT_SAMPLES; ++k) {
    const ModifiedJulianDate epoch = start + TimeSpan::from_seconds(static_cast<double>(k) * TLE_FIT_STEP_SECONDS);
    auto state = satellite.state_at_epoch_mut(epoch, ReferenceFrame::TEME);
    if (!state) return std::unexpected(Error::from(state.error()));
    auto observation = synthetic_observation_from_states(sensor, *state);
    if (!observation) return std::unexpected(std::move(observation.error()));
    samples.epochs.push_back(epoch);
    samples.positions.push_back(state->position.to_eigen());
    samples.observations.push_back(std::move(*observation));
    if (k + 1 == TLE_FIT_SAMPLES && state->velocity) {
      const double mu = egm96_constants().mu;
      const double inverse_a = 2.0 / state->position.to_eigen().norm() - state->velocity->to_eigen().squaredNorm() / mu;
      if (inverse_a > 0.0)
        samples.period_minutes = 2.0 * std::numbers::pi / std::sqrt(mu * inverse_a * inverse_a * inverse_a) / 60.0;
    }
  }

  // The whole window from the seed settles most orbits; a solve that ends far from the samples
  // (stalled on the phase, or failed on the way) is tried again over widening arcs, and the
  // closer of the two sets is kept. So is a classic theory's solve that ran out of iterations:
  // those settle well within them, so it was still on its way in and may have crossed the bound
  // well short of the set the samples hold (the extended theory's solves end there as a rule).
  // The solve from the seed runs on the two-body partials for every theory: they settle most
  // orbits at a third of the flights. A near-Earth extended-theory set they leave far off is
  // fitted again over the arcs on the theory's own partials, where the two-body ones stall short
  // of what the theory can reach (an eccentric low orbit several times farther out) or refuse.
  const bool theory_partials =
      type == KeplerianType::MeanBrouwerXP && samples.period_minutes < NEAR_EARTH_PERIOD_MINUTES;
  BatchLeastSquares solver = fit_solver(satellite, type, samples, TLE_FIT_SAMPLES, false);
  auto solved = run_solver(solver, false, TLE_FIT_MAX_ITERATIONS);
  auto direct = solved ? std::expected<FitAttempt, Error>(attempt_of(solver, samples))
                       : std::expected<FitAttempt, Error>(std::unexpected(std::move(solved.error())));
  // A satellite flying a set of the other classic mean form has that set's exact equivalent, which
  // holds the samples to rounding. The solve starts from it, and it is kept when the solve failed on
  // the way (a difference of the drag term can fly a fast-decaying set off) or moved off it.
  if (!satellite.cartesian_state && satellite.tle && satellite.tle->mean_elements.epoch == t0)
    if (auto same = classic_equivalent_set(*satellite.tle, type, satellite.norad_id)) {
      FitAttempt exact;
      exact.reason = BLSTerminationReason::Converged;
      exact.misfit = misfit_of(*same, samples);
      exact.tle = std::move(*same);
      if (!exact.misfit.unflyable && (!direct || exact.misfit.worst < direct->misfit.worst)) {
        if (!direct && parallel::stop_requested()) return std::unexpected(std::move(direct.error()));
        direct = std::move(exact);
      }
    }
  const bool direct_within = direct && direct->misfit.worst <= TLE_FIT_MAX_MISFIT_KM;
  const bool unsettled =
      type != KeplerianType::MeanBrouwerXP && direct && direct->reason == BLSTerminationReason::IterationLimit;
  if (direct_within && !unsettled) {
    if (auto ok = take_on(satellite, type, samples, theory_partials, *direct); !ok) return std::unexpected(ok.error());
    NV_DEBUG(SATELLITE_LOG_TARGET, "TLE fit complete for satellite {}", satellite.id);
    return std::move(direct->tle);
  }
  if (!direct && parallel::stop_requested()) return std::unexpected(std::move(direct.error()));
  NV_DEBUG(SATELLITE_LOG_TARGET, "Fitting {} TLE for satellite {} again over widening arcs: {}", enum_text(type),
           satellite.id, direct ? misfit_text(*direct, TLE_FIT_SAMPLES) : direct.error().message());
  auto continued = continued_fit(satellite, type, samples, !direct_within, theory_partials);
  if (!continued && (!direct || parallel::stop_requested()))
    return std::unexpected(std::move(direct ? continued.error() : direct.error()));
  FitAttempt& best = !continued || (direct && direct->misfit.worst <= continued->misfit.worst) ? *direct : *continued;
  if (auto ok = take_on(satellite, type, samples, theory_partials, best); !ok) return std::unexpected(ok.error());
  if (!(best.misfit.worst <= TLE_FIT_MAX_MISFIT_KM))
    return std::unexpected(
        Error::invalid_argument(fmt::format("{} element set does not follow the orbit it was fitted to: {}",
                                            enum_text(type), misfit_text(best, TLE_FIT_SAMPLES))));
  NV_DEBUG(SATELLITE_LOG_TARGET, "TLE fit complete for satellite {}", satellite.id);
  return std::move(best.tle);
}

// The inclinations [deg] at which a theory's elements are singular: PPT3's long-period terms
// divide by sin i and its node-inclination pair by cos(i/2), and the extended theory carries
// tan(i/2), so that no set of these theories can be flown at, or some way towards, these
// inclinations.
std::span<const double> singular_inclinations(KeplerianType type) {
  static constexpr std::array<double, 2> PPT3_SINGULAR = {0.0, 180.0};
  static constexpr std::array<double, 1> XP_SINGULAR = {180.0};
  if (type == KeplerianType::MeanKozaiPPT3) return PPT3_SINGULAR;
  if (type == KeplerianType::MeanBrouwerXP) return XP_SINGULAR;
  return {};
}

// How near [deg] a singular inclination an orbit lies for a failed fit to name it: PPT3's
// node-inclination pair fails for a low orbit a tenth of a degree from retrograde equatorial.
constexpr double SINGULAR_INCLINATION_REACH_DEG = 1.0;

// A fit that failed for an orbit at or near an inclination where the theory is singular says so:
// the propagation texts it carries ("non-finite state", "degenerate mean motion; orbit may be
// decayed") would otherwise read as a fault of the orbit.
Error near_singular_inclination(Error error, KeplerianType type, const CartesianState& state) {
  if (parallel::stop_requested()) return error;
  const auto elements = state.to_keplerian(egm96_constants().mu);
  if (!elements) return error;
  const double inclination = elements->inclination * constants::RAD_TO_DEG;
  for (const double singular : singular_inclinations(type))
    if (std::abs(inclination - singular) <= SINGULAR_INCLINATION_REACH_DEG)
      return error.prefixed(fmt::format(
          "{} elements are singular at inclination {:.0f} deg, and this orbit's is {:.6f} deg: ", enum_text(type),
          singular, inclination));
  return error;
}

}  // namespace

Sensor tle_fit_sensor(std::string id) {
  Sensor sensor;
  sensor.id = std::move(id);
  sensor.angular_noise = FIT_ANGULAR_NOISE;
  sensor.range_noise = 0.1;
  sensor.range_rate_noise = 0.001;
  return sensor;
}

std::expected<TLE, Error> satellite_to_tle(Satellite& satellite, KeplerianType type) {
  if (satellite.tle && satellite.tle->mean_elements.keplerian_type == type) {
    NV_DEBUG(SATELLITE_LOG_TARGET, "TLE fast path: satellite {} already has {}", satellite.id, enum_text(type));
    TLE copy = *satellite.tle;
    copy.satellite_number = satellite_number(satellite);
    return copy;
  }
  NV_DEBUG(SATELLITE_LOG_TARGET, "Fitting {} TLE for satellite {}", enum_text(type), satellite.id);
  auto state = source_state(satellite, "satellite has no state to fit TLE from");
  if (!state) return std::unexpected(std::move(state.error()));
  auto tle =
      type == KeplerianType::Osculating ? osculating_tle(satellite, *state) : fitted_tle(satellite, type, state->epoch);
  if (!tle) return std::unexpected(near_singular_inclination(std::move(tle.error()), type, *state));
  // Element sets hold their epochs in UTC; a state given in another system keeps its instant.
  auto epoch = tle_epoch_of(tle->mean_elements.epoch);
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  tle->mean_elements.epoch = *epoch;
  // A set whose lines cannot be written is no element set: the first `line2` of it would fail
  // far from here. The writers hold the one range check of every field the reader takes back.
  for (const auto& line : {tle->format_line1(), tle->format_line2()})
    if (!line) return std::unexpected(line.error());
  return tle;
}

std::expected<AdvancedStateBundle, Error> satellite_advanced_state_bundle(Satellite& satellite) {
  auto state = source_state(satellite, "satellite has no state to build advanced state bundle from");
  if (!state) return std::unexpected(std::move(state.error()));
  const double mu = egm96_constants().mu;
  auto elements = state->to_keplerian(mu);
  if (!elements) return std::unexpected(Error::from(elements.error()));
  auto kozai = satellite_to_tle(satellite, KeplerianType::MeanKozaiGP);
  if (!kozai) return std::unexpected(std::move(kozai.error()));
  auto brouwer = satellite_to_tle(satellite, KeplerianType::MeanBrouwerXP);
  if (!brouwer) return std::unexpected(std::move(brouwer.error()));
  AdvancedStateBundle bundle;
  bundle.epoch = state->epoch;
  bundle.reference_frame = state->reference_frame;
  bundle.osculating_keplerian = KeplerianState{state->epoch, *elements, mu, KeplerianType::Osculating};
  bundle.cartesian_state = std::move(*state);
  bundle.mean_kozai_gp = std::move(*kozai);
  bundle.mean_brouwer_xp = std::move(*brouwer);
  bundle.drag_coefficient = satellite.physical_properties.drag_coefficient;
  bundle.srp_coefficient = satellite.physical_properties.srp_coefficient;
  return bundle;
}

}  // namespace nv
