// Observations scored against one satellite's orbit: the residual list, the per-observation
// variant that keeps going past failures, and the two RMS figures built on them.
//
// The work is split so that one observation set can be scored against many satellites:
// `prepare_residual_inputs` sorts the observations by epoch and brings them into TEME once (in
// parallel); `residuals_for_prepared` evaluates the prepared set against one satellite and hands
// the residuals back in the caller's order. A prepared set is read-only and may be evaluated
// from several threads at once. None of these operations changes the satellite.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "core/error.hpp"
#include "estimation/observation/observation.hpp"
#include "estimation/observation/observation_residual.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

struct PreparedResidualInputs {
  std::vector<Observation> observations;  // TEME copies, in epoch order
  std::vector<std::size_t> order;         // entry k: the caller's index of observations[k]
  std::optional<ModifiedJulianDate> first_epoch;
  std::optional<ModifiedJulianDate> last_epoch;
  std::size_t count = 0;
  bool already_ordered = true;  // `order` is the identity
};

// Epoch order is the stored order (days, nanoseconds, time system) without conversion; equal
// epochs keep their input order. Fails with the first TEME conversion error met.
std::expected<PreparedResidualInputs, Error> prepare_residual_inputs(std::span<const Observation> observations);

// The residuals of a prepared set in the caller's order. States come from the satellite itself
// when it can answer without changing (a covering cache, a classic SGP4/SDP4 or PPT3 source),
// else from one copy walked forward in epoch order, or from one window propagation of a copy
// when the satellite integrates and a natural step exists. The first state failure is returned
// as it is met; a residual failure is returned at the end unless a state failure follows it.
std::expected<std::vector<ObservationResidual>, Error> residuals_for_prepared(const Satellite& satellite,
                                                                              const PreparedResidualInputs& prepared);

// `prepare_residual_inputs` followed by `residuals_for_prepared`.
std::expected<std::vector<ObservationResidual>, Error> satellite_residuals(const Satellite& satellite,
                                                                           std::span<const Observation> observations);

// One entry per observation in input order, each the residual or its own failure, on one copy
// of the satellite (its integration checkpoint carried from one observation to the next).
std::vector<std::expected<ObservationResidual, Error>> residuals_per_observation(
    const Satellite& satellite, std::span<const Observation> observations);

// sqrt(mean cross-line-of-sight closure²) over the residuals that constrain a position [km].
std::expected<double, Error> residual_rms(const Satellite& satellite, std::span<const Observation> observations);

// sqrt(Σ weight·component² / count) over the residual components weighted by the measurement
// weights of each observation as given, paired by position: the number of sigma.
std::expected<double, Error> weighted_residual_rms(const Satellite& satellite,
                                                   std::span<const Observation> observations);

}  // namespace nv
