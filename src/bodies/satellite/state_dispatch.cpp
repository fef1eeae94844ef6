// Where a satellite is at one epoch: the first source that answers, in a fixed order (the
// cache before any propagator, the analytic propagators before integration), then the frame
// the caller asked for.
#include <fmt/format.h>

#include "bodies/satellite/satellite.hpp"

namespace nv {

namespace {

// The cached state at `epoch` when the cache brackets it in the stored ordering (days, then
// nanoseconds, then time system, without conversion).
std::optional<CartesianState> bracketed_cache_state(const std::optional<SharedEphemeris>& cache,
                                                    const ModifiedJulianDate& epoch) {
  if (!cache) return std::nullopt;
  const auto& states = cache->get().states;
  if (states.empty() || epoch < states.front().epoch || states.back().epoch < epoch) return std::nullopt;
  return cache->get().state_at_epoch(epoch);
}

std::expected<CartesianState, PropagationError> in_frame(CartesianState state, ReferenceFrame frame,
                                                         PerformancePriority priority) {
  if (state.reference_frame == frame) return state;
  auto converted = state.to_reference_frame(frame, priority);
  if (!converted) return std::unexpected(PropagationError{PropagationErrorKind::StateConversion, converted.error()});
  return std::move(*converted);
}

// The steps after the cache, shared by both forms: `sgp4` is the propagator the form may
// advance (the satellite's own or a copy made for the call).
std::expected<CartesianState, PropagationError> propagated_state(const Satellite& satellite, SGP4* sgp4,
                                                                 const ModifiedJulianDate& epoch) {
  if (sgp4) {
    auto state = sgp4->state_at_epoch(epoch);
    if (!state) return std::unexpected(wrap_propagation_error_with_satellite(state.error(), satellite.id, epoch));
    return state;
  }
  if (satellite.ppt3) {
    auto state = satellite.ppt3->state_at_epoch(epoch);
    if (!state) return std::unexpected(wrap_propagation_error_with_satellite(state.error(), satellite.id, epoch));
    return state;
  }
  // Numerical integration from the Cartesian state is not available yet, so a satellite whose
  // only source is that state has nothing to answer with.
  return std::unexpected(PropagationError{PropagationErrorKind::MissingSatelliteState, satellite.id});
}

}  // namespace

PropagationError wrap_propagation_error_with_satellite(PropagationError error, const std::string& satellite_id,
                                                       const ModifiedJulianDate& epoch) {
  const char* theory = nullptr;
  switch (error.kind) {
    case PropagationErrorKind::InvalidSGP4State:
    case PropagationErrorKind::SatelliteDecayed: theory = "SGP4"; break;
    case PropagationErrorKind::InvalidXPState: theory = "XP"; break;
    case PropagationErrorKind::InvalidPPT3State: theory = "PPT3"; break;
    default: return error;
  }
  error.detail =
      fmt::format("Satellite {} {} propagation {} when propagated to {}", satellite_id, theory, error.detail, epoch);
  return error;
}

std::expected<CartesianState, PropagationError> Satellite::state_at_epoch_mut(const ModifiedJulianDate& epoch,
                                                                              ReferenceFrame frame) {
  const PerformancePriority priority = integrator.performance_priority;
  if (auto cached = bracketed_cache_state(ephemeris, epoch)) return in_frame(std::move(*cached), frame, priority);
  auto state = propagated_state(*this, sgp4 ? &*sgp4 : nullptr, epoch);
  if (!state) return state;
  return in_frame(std::move(*state), frame, priority);
}

std::expected<CartesianState, PropagationError> Satellite::state_at_epoch(const ModifiedJulianDate& epoch,
                                                                          ReferenceFrame frame) const {
  const PerformancePriority priority = integrator.performance_priority;
  if (auto cached = bracketed_cache_state(ephemeris, epoch)) return in_frame(std::move(*cached), frame, priority);
  std::optional<SGP4> sgp4_copy = sgp4;
  auto state = propagated_state(*this, sgp4_copy ? &*sgp4_copy : nullptr, epoch);
  if (!state) return state;
  return in_frame(std::move(*state), frame, priority);
}

std::optional<CartesianState> ephemeris_cache_state_at(const std::optional<SharedEphemeris>& cache,
                                                       PerformancePriority priority, const ModifiedJulianDate& epoch) {
  auto cached = bracketed_cache_state(cache, epoch);
  if (!cached) return std::nullopt;
  auto teme = in_frame(std::move(*cached), ReferenceFrame::TEME, priority);
  return teme ? std::optional<CartesianState>(std::move(*teme)) : std::nullopt;
}

}  // namespace nv
