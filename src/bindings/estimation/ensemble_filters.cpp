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
#include "bindings/time/classes.hpp"
#include "estimation/filters/ensemble_kalman_filter.hpp"
#include "estimation/filters/member_batches.hpp"
#include "estimation/filters/particle_filter.hpp"

namespace nv::py {
namespace {

// Values below 2 become 2; values past the cloud bound are refused before anything is drawn.
FilterExpected<std::uint64_t> cloud_size(std::string_view what, std::uint64_t value) {
  if (auto bounded = check_member_count(what, value); !bounded) return std::unexpected(bounded.error());
  return std::max<std::uint64_t>(value, 2);
}

std::expected<ResamplingStrategy, PythonError> strategy_of(PyObject* value) {
  if (const ResamplingStrategy* strategy = value_if<ResamplingStrategy>(value)) return *strategy;
  const char* text = PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, nullptr) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return std::unexpected(
        PythonError{PyExc_TypeError,
                    "resampling strategy must be a ResamplingStrategy or one of the strings \"Systematic\" / "
                    "\"Multinomial\""});
  }
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "systematic") return ResamplingStrategy::Systematic;
  if (lowered == "multinomial") return ResamplingStrategy::Multinomial;
  return std::unexpected(
      PythonError{PyExc_ValueError,
                  fmt::format("unknown resampling strategy '{}'; expected 'Systematic' or 'Multinomial'", lowered)});
}

}  // namespace
}  // namespace nv::py

NV_PY_CLASS(nv::ParticleFilter, "ParticleFilter", "estimation") {
  return Class<ParticleFilter>(R"(A bootstrap particle filter on a weighted cloud of TEME Cartesian states.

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
    rejected_observation_ids (list[str]): Ids rejected by the innovation gate.)")
      .init({"observations", "a_priori"},
            [](std::vector<Observation> observations, const Satellite& a_priori) {
              return ParticleFilter::create(std::move(observations), a_priori);
            })
      .method(
          "solve", {}, [](ParticleFilter& f) { return f.solve(); },
          R"(Process every stored observation in epoch order from a fresh prior cloud.

Returns:
    Satellite: The final weighted-mean estimate with its covariance.

Raises:
    ValueError: when there is no observation or a step fails.)",
          interruptible_call)
      .method(
          "process_observation", {"observation"},
          [](ParticleFilter& f, const Observation& observation) { return f.process_observation(observation); },
          R"(Forecast to one more observation and assimilate it.

Args:
    observation (Observation): The observation (copied; not added to the stored batch).

Returns:
    bool: True when assimilated, False when the innovation gate rejected it.

Raises:
    ValueError: when the forecast or the update fails.)",
          interruptible_call)
      .method(
          "advance_to_epoch", {"epoch"},
          [](ParticleFilter& f, const ModifiedJulianDate& epoch) { return f.forecast(epoch); },
          R"(Forecast the cloud to an epoch (drawing the prior cloud on the first call).

Args:
    epoch (ModifiedJulianDate): The target epoch.

Raises:
    ValueError: when the forecast fails.)",
          interruptible_call)
      .method(
          "set_process_noise", {"process_noise"},
          [](ParticleFilter& f, const ProcessNoise& noise) { f.process_noise = noise; },
          R"(Replace the process-noise model (copied; its dimension is tested at the next forecast).

Args:
    process_noise (ProcessNoise): A six-dimensional model.)")
      .method(
          "set_measurement_noise_scale", {"scale"},
          [](ParticleFilter& f, double scale) { f.measurement_noise_scale = scale; },
          R"(Multiply every measurement sigma by a factor (R by its square).

Args:
    scale (float): The factor, stored as given.)")
      .method(
          "set_innovation_gate_chi_squared", {"gate"},
          [](ParticleFilter& f, std::optional<double> gate) { f.innovation_gate_chi_squared = gate; },
          R"(Set the chi-square threshold on the weighted-mean residual.

Args:
    gate (float | None): The threshold; None disables the gate.)")
      .getter(
          "seed", [](const ParticleFilter& f) { return f.seed; }, "Base of every random stream.")
      .setter("seed", [](ParticleFilter& f, std::uint64_t v) { f.seed = v; })
      .getter(
          "num_particles", [](const ParticleFilter& f) { return f.num_particles; },
          "Size of a newly drawn prior cloud (at least 2, at most 1000000).")
      .setter("num_particles",
              [](ParticleFilter& f, std::uint64_t v) -> FilterExpected<void> {
                auto size = cloud_size("num_particles", v);
                if (!size) return std::unexpected(size.error());
                f.num_particles = *size;
                return {};
              })
      .getter(
          "resampling_strategy", [](const ParticleFilter& f) { return std::string(enum_name(f.resampling_strategy)); },
          "The index-draw rule of every resampling: \"Systematic\" or \"Multinomial\".")
      .setter("resampling_strategy",
              [](ParticleFilter& f, PyObject* value) -> std::expected<void, PythonError> {
                auto strategy = strategy_of(value);
                if (!strategy) return std::unexpected(strategy.error());
                f.resampling_strategy = *strategy;
                return {};
              })
      .getter(
          "effective_sample_size", [](const ParticleFilter& f) { return f.effective_sample_size(); },
          "1 / sum(w**2) of the weights, or None before the first forecast.")
      .getter(
          "covariance", [](const ParticleFilter& f) { return without_gil([&] { return f.covariance(); }); },
          "The weighted sample covariance of the cloud in Inertial(TEME) [km, km/s].")
      .getter(
          "current_estimate", [](const ParticleFilter& f) { return without_gil([&] { return f.estimate(); }); },
          "The weighted-mean state at the cloud epoch with the weighted covariance.")
      .getter(
          "epoch", [](const ParticleFilter& f) { return f.cloud_epoch; }, "The epoch of the cloud, or None.")
      .getter(
          "accepted_observation_ids", [](const ParticleFilter& f) { return f.accepted_observation_ids; },
          "Ids of the assimilated observations, in processing order.")
      .getter(
          "rejected_observation_ids", [](const ParticleFilter& f) { return f.rejected_observation_ids; },
          "Ids of the observations the gate rejected, in processing order.");
}

NV_PY_CLASS(nv::EnsembleKalmanFilter, "EnsembleKalmanFilter", "estimation") {
  return Class<EnsembleKalmanFilter>(R"(A stochastic ensemble Kalman filter on TEME Cartesian members.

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
    rejected_observation_ids (list[str]): Ids rejected by the innovation gate.)")
      .init({"observations", "a_priori"},
            [](std::vector<Observation> observations, const Satellite& a_priori) {
              return EnsembleKalmanFilter::create(std::move(observations), a_priori);
            })
      .method(
          "solve", {}, [](EnsembleKalmanFilter& f) { return f.solve(); },
          R"(Process every stored observation in epoch order from a fresh prior ensemble.

Returns:
    Satellite: The ensemble mean with the sample covariance.

Raises:
    ValueError: when there is no observation or a step fails.)",
          interruptible_call)
      .method(
          "process_observation", {"observation"},
          [](EnsembleKalmanFilter& f, const Observation& observation) { return f.process_observation(observation); },
          R"(Forecast to one more observation and assimilate it.

Args:
    observation (Observation): The observation (copied; not added to the stored batch).

Returns:
    bool: True when assimilated, False when the innovation gate rejected it.

Raises:
    ValueError: when the forecast or the update fails.)",
          interruptible_call)
      .method(
          "advance_to_epoch", {"epoch"},
          [](EnsembleKalmanFilter& f, const ModifiedJulianDate& epoch) { return f.forecast(epoch); },
          R"(Forecast the ensemble to an epoch (drawing the prior on the first call).

Args:
    epoch (ModifiedJulianDate): The target epoch.

Raises:
    ValueError: when the forecast fails.)",
          interruptible_call)
      .method(
          "set_process_noise", {"process_noise"},
          [](EnsembleKalmanFilter& f, const ProcessNoise& noise) { f.process_noise = noise; },
          R"(Replace the process-noise model (copied; its dimension is tested at the next forecast).

Args:
    process_noise (ProcessNoise): A six-dimensional model.)")
      .method(
          "set_measurement_noise_scale", {"scale"},
          [](EnsembleKalmanFilter& f, double scale) { f.measurement_noise_scale = scale; },
          R"(Multiply every measurement sigma by a factor (R by its square).

Args:
    scale (float): The factor, stored as given.)")
      .method(
          "set_innovation_gate_chi_squared", {"gate"},
          [](EnsembleKalmanFilter& f, std::optional<double> gate) { f.innovation_gate_chi_squared = gate; },
          R"(Set the chi-square threshold on the mean innovation.

Args:
    gate (float | None): The threshold; None accepts every observation.)")
      .getter(
          "ensemble_size", [](const EnsembleKalmanFilter& f) { return f.ensemble_size; },
          "Members of a newly drawn prior (at least 2, at most 1000000).")
      .setter("ensemble_size",
              [](EnsembleKalmanFilter& f, std::uint64_t v) -> FilterExpected<void> {
                auto size = cloud_size("ensemble_size", v);
                if (!size) return std::unexpected(size.error());
                f.ensemble_size = *size;
                return {};
              })
      .getter(
          "seed", [](const EnsembleKalmanFilter& f) { return f.seed; }, "Base of every random stream.")
      .setter("seed", [](EnsembleKalmanFilter& f, std::uint64_t v) { f.seed = v; })
      .getter(
          "inflation", [](const EnsembleKalmanFilter& f) { return f.inflation; },
          "Multiplier of the anomalies at every forecast (at least 1).")
      .setter("inflation",
              [](EnsembleKalmanFilter& f, double v) { f.inflation = std::isnan(v) ? 1.0 : std::max(v, 1.0); })
      .getter(
          "current_estimate", [](const EnsembleKalmanFilter& f) { return without_gil([&] { return f.estimate(); }); },
          "The ensemble mean at the ensemble epoch with the sample covariance.")
      .getter(
          "covariance", [](const EnsembleKalmanFilter& f) { return without_gil([&] { return f.covariance(); }); },
          "The ensemble sample covariance in Inertial(TEME) [km, km/s].")
      .getter(
          "epoch", [](const EnsembleKalmanFilter& f) { return f.ensemble_epoch; },
          "The epoch of the ensemble, or None.")
      .getter(
          "last_update_accepted", [](const EnsembleKalmanFilter& f) { return f.last_update_accepted; },
          "Whether the last update passed the gate, or None.")
      .getter(
          "last_innovation_chi_squared", [](const EnsembleKalmanFilter& f) { return f.last_innovation_chi_squared; },
          "The normalised innovation squared of the last update, or None.")
      .getter(
          "last_measurement_dimension",
          [](const EnsembleKalmanFilter& f) {
            return f.last_measurement_dimension ? std::optional<std::uint64_t>(*f.last_measurement_dimension)
                                                : std::nullopt;
          },
          "Channels of the last processed observation, or None.")
      .getter(
          "accepted_observation_ids", [](const EnsembleKalmanFilter& f) { return f.accepted_observation_ids; },
          "Ids of the assimilated observations, in processing order.")
      .getter(
          "rejected_observation_ids", [](const EnsembleKalmanFilter& f) { return f.rejected_observation_ids; },
          "Ids of the observations the gate rejected, in processing order.");
}
