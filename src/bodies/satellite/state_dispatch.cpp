// Where a satellite is at one epoch: the first source that answers, in a fixed order (the
// cache before any propagator, the analytic propagators before integration), then the frame
// the caller asked for.
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "bodies/satellite/detail/in_frame.hpp"
#include "bodies/satellite/satellite.hpp"
#include "elements/ephemeris_span.hpp"
#include "elements/surface_height.hpp"

namespace nv {

namespace {

// The cached state at `epoch` when the cache spans it as the same instant: an epoch given in
// another time system than the knots is converted before the span is asked, so that one just
// outside goes on to the next source instead of taking an end knot.
std::optional<CartesianState> bracketed_cache_state(const std::optional<SharedEphemeris>& cache,
                                                    const ModifiedJulianDate& epoch) {
  if (!cache) return std::nullopt;
  return state_within_span(cache->get(), epoch);
}

using detail::in_frame;

// |t − from| in seconds: whole days × 86 400 (saturating) plus the nanoseconds, with `from`
// converted to t's time system.
std::expected<double, PropagationError> seconds_apart(const ModifiedJulianDate& t, const ModifiedJulianDate& from) {
  auto span = t.difference(from);
  if (!span) return std::unexpected(PropagationError{PropagationErrorKind::Generic, span.error().to_string()});
  std::int64_t whole_seconds = 0;
  if (__builtin_mul_overflow(span->days, std::int64_t{86400}, &whole_seconds))
    whole_seconds =
        span->days < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return std::abs(static_cast<double>(whole_seconds) + static_cast<double>(span->nanoseconds) * 1e-9);
}

// The analytic sources, shared by both forms: `sgp4` is the propagator the form may advance
// (the satellite's own or a copy made for the call). Nothing when neither is present.
std::optional<std::expected<CartesianState, PropagationError>> analytic_state(const Satellite& satellite, SGP4* sgp4,
                                                                              const ModifiedJulianDate& epoch) {
  if (sgp4) {
    auto state = sgp4->state_at_epoch(epoch);
    if (!state) return std::unexpected(wrap_propagation_error_with_satellite(state.error(), satellite.id, epoch));
    return state;
  }
  if (satellite.ppt3) {
    auto state = satellite.ppt3->state_at_epoch(epoch);
    if (!state)
      return std::unexpected(wrap_propagation_error_with_satellite(state.error(), satellite.id, epoch, "PPT3"));
    return state;
  }
  return std::nullopt;
}

// Below this height drag reshapes an orbit within hours.
constexpr double DENSE_AIR_HEIGHT_KM = 200.0;

bool in_dense_air(const CartesianState& state, const IntegratorSettings& settings) {
  if (!settings.force_model.include_drag) return false;
  const CartesianVector& r = state.position;
  return !(height_above_ellipsoid(r.x, r.y, r.z) >= DENSE_AIR_HEIGHT_KM);
}

}  // namespace

PropagationError Satellite::missing_source_error() const {
  // An element set whose propagator could not start is the reason no source answers: starting
  // it again (only on this failure path) gives its own error instead of a missing source.
  if (tle && !sgp4 && !ppt3 && !cartesian_state) {
    const bool ppt3_set = tle->mean_elements.keplerian_type == KeplerianType::MeanKozaiPPT3;
    const bool osculating = tle->mean_elements.keplerian_type == KeplerianType::Osculating;
    std::optional<PropagationError> failure;
    if (ppt3_set) {
      if (auto started = PPT3::from_tle(*tle); !started) failure = std::move(started.error());
    } else if (!osculating) {
      if (auto started = SGP4::from_tle(*tle); !started) failure = std::move(started.error());
    }
    if (failure) {
      const char* theory = ppt3_set ? "PPT3" : tle->ephemeris_type == 0 || tle->ephemeris_type == 2 ? "SGP4" : "XP";
      failure->detail =
          fmt::format("Satellite {} could not initialise its {} propagator: {}", id, theory, failure->to_string());
      if (failure->kind != PropagationErrorKind::InvalidSGP4State &&
          failure->kind != PropagationErrorKind::InvalidXPState &&
          failure->kind != PropagationErrorKind::InvalidPPT3State)
        failure->kind = PropagationErrorKind::Generic;
      return std::move(*failure);
    }
  }
  return {PropagationErrorKind::MissingSatelliteState, id};
}

std::expected<CartesianState, PropagationError> Satellite::state_at_epoch_mut(const ModifiedJulianDate& epoch,
                                                                              ReferenceFrame frame) {
  const PerformancePriority priority = integrator.settings().performance_priority;
  if (auto cached = bracketed_cache_state(ephemeris, epoch)) return in_frame(std::move(*cached), frame, priority);
  if (auto state = analytic_state(*this, sgp4 ? &*sgp4 : nullptr, epoch)) {
    if (!*state) return std::move(*state);
    return in_frame(std::move(**state), frame, priority);
  }
  if (!cartesian_state) return std::unexpected(missing_source_error());
  // Start from the last integrated state when it is strictly nearer; a tie keeps the
  // Cartesian state.
  const CartesianState* start = &*cartesian_state;
  if (integration_checkpoint) {
    auto from_checkpoint = seconds_apart(epoch, integration_checkpoint->epoch);
    if (!from_checkpoint) return std::unexpected(std::move(from_checkpoint.error()));
    auto from_state = seconds_apart(epoch, cartesian_state->epoch);
    if (!from_state) return std::unexpected(std::move(from_state.error()));
    auto between = seconds_apart(integration_checkpoint->epoch, cartesian_state->epoch);
    if (!between) return std::unexpected(std::move(between.error()));
    // In dense air a flight retracing the way the checkpoint was reached (an epoch between the
    // two) runs drag backwards and refuses instants the satellite flew, and a multi-step flight
    // is so sensitive to its history that one restarted from the checkpoint ends kilometres
    // from the flight that reached it, re-entering a minute earlier or later. There the
    // checkpoint is only carried on: onwards, and for the multi-step method only while the
    // integrator still holds the steps that reached it (a single-step method holds none). Any
    // other query flies from the Cartesian state, as for a satellite asked nothing before.
    const bool retraced = *from_checkpoint < *between && *from_state < *between;
    const bool multi_step = integrator.settings().integrator_type == IntegratorType::GaussJackson8;
    const bool carried_on = !retraced && (!multi_step || integrator.get().has_gj8_cache());
    if (*from_checkpoint < *from_state && (carried_on || !in_dense_air(*integration_checkpoint, integrator.settings())))
      start = &*integration_checkpoint;
  }
  auto state = integrator.get().propagate_to_epoch(epoch, *start, physical_properties);
  if (!state) return state;
  integration_checkpoint = *state;
  return in_frame(std::move(*state), frame, priority);
}

std::expected<CartesianState, PropagationError> Satellite::state_at_epoch(const ModifiedJulianDate& epoch,
                                                                          ReferenceFrame frame) const {
  const PerformancePriority priority = integrator.settings().performance_priority;
  if (auto cached = bracketed_cache_state(ephemeris, epoch)) return in_frame(std::move(*cached), frame, priority);
  std::optional<SGP4> sgp4_copy = sgp4;
  if (auto state = analytic_state(*this, sgp4_copy ? &*sgp4_copy : nullptr, epoch)) {
    if (!*state) return std::move(*state);
    return in_frame(std::move(**state), frame, priority);
  }
  if (!cartesian_state) return std::unexpected(missing_source_error());
  Integrator fresh = integrator.fresh();
  auto state = fresh.propagate_to_epoch(epoch, *cartesian_state, physical_properties);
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
