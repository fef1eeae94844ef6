// `ParticleFilter` and `EnsembleKalmanFilter`: clouds of Cartesian states on seeded streams. The
// cloud sizes are bounded when they are set, so no pool worker is ever asked to allocate an
// absurd cloud.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/errors.hpp"
#include "bindings/core/interruptible.hpp"
#include "bindings/core/python.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/estimation/filters.hpp"
#include "bindings/estimation/list_bounds.hpp"
#include "bindings/time/classes.hpp"
#include "estimation/filters/ensemble_kalman_filter.hpp"
#include "estimation/filters/member_batches.hpp"
#include "estimation/filters/particle_filter.hpp"

namespace nv::py {
namespace {

// Binds two ensemble filters, one weighted by particles and one using Kalman updates, to Python
// classes. Shared template helpers register the stepping methods, the tuning setters and the id
// lists, while each class block adds what its own filter holds. Much of the state lives in an
// `EnsembleFilterCore` reached through the filter's `core` member, so one binding of a core setter
// serves both classes. Python builds a filter from observations and an a-priori satellite, tunes
// it through attributes, then either runs `solve` or steps it with `process_observation` and
// `advance_to_epoch`.
std::expected<ResamplingStrategy, PythonError> strategy_of(PyObject* value) {
  // The enum is tried before the string, so an enum object is returned as it is and never reaches
  // the text parsing below.
  if (const ResamplingStrategy* strategy = value_if<ResamplingStrategy>(value)) return *strategy;
  // A null `text` covers two cases with one test: the value is not a str, or it is a str that has
  // no UTF-8 form, such as one holding a lone surrogate. The pointer belongs to the Python object,
  // so it is copied into `lowered` before any change is made.
  const char* text = PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, nullptr) : nullptr;
  if (text == nullptr) {
    // A failed UTF-8 conversion leaves a Python exception pending. It is cleared here so that the
    // TypeError returned below is the only error the caller reports; for a value that is not a str
    // there is nothing pending and the call does nothing.
    PyErr_Clear();
    return std::unexpected(
        PythonError{PyExc_TypeError,
                    "resampling strategy must be a ResamplingStrategy or one of the strings \"Systematic\" / "
                    "\"Multinomial\""});
  }
  std::string lowered(text);
  // Only ASCII capitals are folded, independent of the locale: 'S' is 83, and 83 - 65 + 97 gives
  // 115, which is 's'. The bytes of a multi-byte UTF-8 character lie outside 'A' to 'Z' and pass
  // unchanged, so "SYSTEMATIC" matches and an accented variant does not.
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "systematic") return ResamplingStrategy::Systematic;
  if (lowered == "multinomial") return ResamplingStrategy::Multinomial;
  // A str with an unknown name is a ValueError, whereas a value of the wrong type was a TypeError
  // above. The message quotes the folded text, so "Residual" is reported as 'residual'.
  return std::unexpected(
      PythonError{PyExc_ValueError,
                  fmt::format("unknown resampling strategy '{}'; expected 'Systematic' or 'Multinomial'", lowered)});
}

// The forecast's text; `advance_summary`, its first line, names what is forecast.
#define NV_ADVANCE_TO_EPOCH_DOC(advance_summary)                                  \
  advance_summary                                                                 \
      "\n\n"                                                                      \
      "Args:\n"                                                                   \
      "    epoch (ModifiedJulianDate): The target epoch, at most 366 days from\n" \
      "        the filter's epoch (refused before any member is flown).\n\n"      \
      "Raises:\n"                                                                 \
      "    ValueError: when the epoch is too far or the forecast fails."

// The two stepping methods both ensemble filters take.
template <class F>
Class<F>& add_ensemble_steps(Class<F>& c, const char* advance_doc) {
  // `F` makes `c` a dependent type, so each chained call needs the `template` keyword, or the `<`
  // would be read as a comparison. Both filters must offer members named `process_observation` and
  // `forecast`; Python sees the second as `advance_to_epoch`. Both methods fly the whole cloud, so
  // they carry the same `interruptible_call` marker as `solve`.
  return c
      .template method<&F::process_observation>("process_observation", {"observation"},
                                                R"(Forecast to one more observation and assimilate it.

Args:
    observation (Observation): The observation (copied; not added to the stored batch).

Returns:
    bool: True when assimilated, False when the innovation gate rejected it.

Raises:
    ValueError: when an update of this run already accepted the observation, or the forecast or
        the update fails.)",
                                                interruptible_call)
      .template method<&F::forecast>("advance_to_epoch", {"epoch"}, advance_doc, interruptible_call);
}

// The three tuning methods both ensemble filters take, each bound to the core's own setter; the
// gate's text names what each filter gates.
template <class F>
Class<F>& add_ensemble_setters(Class<F>& c, const char* gate_doc) {
  // The two template arguments form a path: first the filter's `core`, then the setter inside it.
  // Renaming `core` in either filter breaks this helper. As an example of the scale, a factor of 2
  // doubles every sigma and so multiplies R by 4. The reference returned lets each class block
  // continue its chain from here.
  return c
      .template method<&F::core, &EnsembleFilterCore::set_process_noise>(
          "set_process_noise", {"process_noise"},
          R"(Replace the process-noise model (copied; its dimension is tested at the next forecast).

Args:
    process_noise (ProcessNoise): A six-dimensional model.)")
      .template method<&F::core, &EnsembleFilterCore::set_measurement_noise_scale>(
          "set_measurement_noise_scale", {"scale"},
          R"(Multiply every measurement sigma by a factor (R by its square).

Args:
    scale (float): The factor, stored as given.)")
      .template method<&F::core, &EnsembleFilterCore::set_innovation_gate_chi_squared>(
          "set_innovation_gate_chi_squared", {"gate"}, gate_doc);
}

// The id lists of the observations the updates accepted and rejected.
template <class F>
Class<F>& add_ensemble_records(Class<F>& c) {
  // Each id is filed by the outcome of its update: an observation for which `process_observation`
  // returns True is found in the first list, and one for which it returns False in the second.
  // Only getters are bound, so Python cannot assign either list.
  return c
      .template getter<&F::core, &EnsembleFilterCore::accepted_observation_ids>(
          "accepted_observation_ids", "Ids of the assimilated observations, in processing order.")
      .template getter<&F::core, &EnsembleFilterCore::rejected_observation_ids>(
          "rejected_observation_ids", "Ids of the observations the gate rejected, in processing order.");
}

// The attribute reads as a str even when it was set from the enum. The name is copied into an
// owned string for the conversion to Python.
std::string resampling_strategy_name(const ParticleFilter& f) { return std::string(enum_name(f.resampling_strategy)); }

// Takes the raw object because two Python types are accepted, which `strategy_of` tells apart.
std::expected<void, PythonError> set_resampling_strategy(ParticleFilter& f, PyObject* value) {
  auto strategy = strategy_of(value);
  // Returning before the assignment leaves the filter on its previous strategy when the value is
  // refused.
  if (!strategy) return std::unexpected(strategy.error());
  f.resampling_strategy = *strategy;
  return {};
}

}  // namespace
}  // namespace nv::py

// The class is built in a named local because the shared helpers take it by reference and add to
// it in turn. `seed` is bound as a plain field, while `num_particles` and `resampling_strategy`
// pair a getter with a setter function of the same name, since their new values have to be
// checked.
NV_PY_CLASS(nv::ParticleFilter, "ParticleFilter", "estimation") {
  Class<ParticleFilter> c(R"(A bootstrap particle filter on a weighted cloud of TEME Cartesian states.

Each step forecasts every particle to the observation epoch through the a-priori satellite's
integrator and adds a draw of the discrete process noise, re-weights the cloud by the tempered
Gaussian likelihood of its residuals (with progressive resampling while the cloud is wider than
the measurement noise) and resamples with a regularised kernel when the effective sample size
falls below half the cloud. Every random draw comes from streams of ``seed``, so equal inputs
give identical results whatever the number of threads.

Attributes:
    seed (int): Base of every random stream.
    num_particles (int): Size of a newly drawn prior cloud (at least 2, at most 1000000).
    resampling_strategy (str): "Systematic" or "Multinomial".
    effective_sample_size (float | None): 1 / sum(w**2), or None before the first forecast.
    covariance (CovarianceMatrix): The weighted sample covariance in Inertial(TEME).
    current_estimate (Satellite): The weighted-mean state with that covariance.
    epoch (ModifiedJulianDate | None): The epoch of the cloud.
    accepted_observation_ids (list[str]): Ids of assimilated observations.
    rejected_observation_ids (list[str]): Ids rejected by the innovation gate.)");
  // Only the observations and the a-priori satellite are constructor arguments; seed, cloud size,
  // noise and gate are set afterwards. The `bounded` wrapper ties the length of the observation
  // list to `MAX_OBSERVATIONS_PER_CALL`.
  c.init<&ParticleFilter::create>({bounded("observations", MAX_OBSERVATIONS_PER_CALL), "a_priori"})
      .method<&ParticleFilter::solve>("solve", {},
                                      R"(Process every stored observation in epoch order from a fresh prior cloud.

Returns:
    Satellite: The final weighted-mean estimate with its covariance.

Raises:
    ValueError: when there is no observation or a step fails.)",
                                      interruptible_call);
  // The macro joins its argument to the shared text by adjacent string literals, so the argument
  // must itself be a literal; a `const char*` variable would not compile.
  add_ensemble_steps(
      c, NV_ADVANCE_TO_EPOCH_DOC("Forecast the cloud to an epoch (drawing the prior cloud on the first call)."));
  // The gate text is passed in because this filter gates the weighted-mean residual. For the
  // effective sample size, weights of 0.7, 0.1, 0.1 and 0.1 give 1 / 0.52, about 1.92, which is
  // below half of four particles and so calls for resampling. The size is None until a cloud
  // exists. `covariance` and `current_estimate` reduce the whole cloud and are the getters marked
  // `release_gil`.
  add_ensemble_setters(c, R"(Set the chi-square threshold on the weighted-mean residual.

Args:
    gate (float | None): The threshold; None disables the gate.)")
      .field<&ParticleFilter::core, &EnsembleFilterCore::seed>("seed", "Base of every random stream.")
      .getter<&ParticleFilter::core, &EnsembleFilterCore::member_count>(
          "num_particles", "Size of a newly drawn prior cloud (at least 2, at most 1000000).")
      .setter<&ParticleFilter::set_num_particles>("num_particles")
      .getter<&resampling_strategy_name>("resampling_strategy",
                                         "The index-draw rule of every resampling: \"Systematic\" or \"Multinomial\".")
      .setter<&set_resampling_strategy>("resampling_strategy")
      .getter<&ParticleFilter::effective_sample_size>(
          "effective_sample_size", "1 / sum(w**2) of the weights, or None before the first forecast.")
      .getter<&ParticleFilter::covariance>(
          "covariance", "The weighted sample covariance of the cloud in Inertial(TEME) [km, km/s].", release_gil)
      .getter<&ParticleFilter::estimate>(
          "current_estimate", "The weighted-mean state at the cloud epoch with the weighted covariance.", release_gil)
      .getter<&ParticleFilter::core, &EnsembleFilterCore::epoch>("epoch", "The epoch of the cloud, or None.");
  return add_ensemble_records(c);
}

// Follows the same pattern as the particle filter, but its members carry no weights, so there is
// no sample size or resampling rule to bind. In their place come the inflation factor and three
// diagnostics of the latest update.
NV_PY_CLASS(nv::EnsembleKalmanFilter, "EnsembleKalmanFilter", "estimation") {
  Class<EnsembleKalmanFilter> c(R"(A stochastic ensemble Kalman filter on TEME Cartesian members.

Each step forecasts every member to the observation epoch through the a-priori satellite's
integrator, adds sampled process noise and optional multiplicative inflation, then applies a
perturbed-observation Kalman update (in equinoctial elements when every member converts). Every
random draw comes from streams of ``seed``, so equal inputs give identical results whatever the
number of threads.

Attributes:
    ensemble_size (int): Members of a newly drawn prior (at least 2, at most 1000000).
    seed (int): Base of every random stream.
    inflation (float): Multiplier of the anomalies at every forecast (at least 1).
    current_estimate (Satellite): The ensemble mean with the sample covariance.
    covariance (CovarianceMatrix): The sample covariance in Inertial(TEME).
    epoch (ModifiedJulianDate | None): The epoch of the ensemble.
    last_update_accepted (bool | None): Whether the last update passed the gate.
    last_innovation_chi_squared (float | None): The NIS of the last update.
    last_measurement_dimension (int | None): Channels of the last observation.
    accepted_observation_ids (list[str]): Ids of assimilated observations.
    rejected_observation_ids (list[str]): Ids rejected by the innovation gate.)");
  c.init<&EnsembleKalmanFilter::create>({bounded("observations", MAX_OBSERVATIONS_PER_CALL), "a_priori"})
      .method<&EnsembleKalmanFilter::solve>(
          "solve", {},
          R"(Process every stored observation in epoch order from a fresh prior ensemble.

Returns:
    Satellite: The ensemble mean with the sample covariance.

Raises:
    ValueError: when there is no observation or a step fails.)",
          interruptible_call);
  add_ensemble_steps(
      c, NV_ADVANCE_TO_EPOCH_DOC("Forecast the ensemble to an epoch (drawing the prior on the first call)."));
  // `ensemble_size` and `inflation` have lower limits and go through setter functions of the
  // filter. The size applies to a newly drawn prior, so changing it between steps does not resize
  // the ensemble already in flight. The `last_` getters read the filter itself rather than `core`,
  // and give None while there is no update to describe.
  add_ensemble_setters(c, R"(Set the chi-square threshold on the mean innovation.

Args:
    gate (float | None): The threshold; None accepts every observation.)")
      .getter<&EnsembleKalmanFilter::core, &EnsembleFilterCore::member_count>(
          "ensemble_size", "Members of a newly drawn prior (at least 2, at most 1000000).")
      .setter<&EnsembleKalmanFilter::set_ensemble_size>("ensemble_size")
      .field<&EnsembleKalmanFilter::core, &EnsembleFilterCore::seed>("seed", "Base of every random stream.")
      .getter<&EnsembleKalmanFilter::inflation>("inflation",
                                                "Multiplier of the anomalies at every forecast (at least 1).")
      .setter<&EnsembleKalmanFilter::set_inflation>("inflation")
      .getter<&EnsembleKalmanFilter::estimate>(
          "current_estimate", "The ensemble mean at the ensemble epoch with the sample covariance.", release_gil)
      .getter<&EnsembleKalmanFilter::covariance>(
          "covariance", "The ensemble sample covariance in Inertial(TEME) [km, km/s].", release_gil)
      .getter<&EnsembleKalmanFilter::core, &EnsembleFilterCore::epoch>("epoch", "The epoch of the ensemble, or None.")
      .getter<&EnsembleKalmanFilter::last_update_accepted>("last_update_accepted",
                                                           "Whether the last update passed the gate, or None.")
      .getter<&EnsembleKalmanFilter::last_innovation_chi_squared>(
          "last_innovation_chi_squared", "The normalised innovation squared of the last update, or None.")
      .getter<&EnsembleKalmanFilter::last_measurement_dimension>(
          "last_measurement_dimension", "Channels of the last processed observation, or None.");
  return add_ensemble_records(c);
}

#undef NV_ADVANCE_TO_EPOCH_DOC
