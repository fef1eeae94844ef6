#include "propagation/integrator/integrator.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/format.hpp"
#include "propagation/integrator/epoch_math.hpp"
#include "propagation/integrator/mass_check.hpp"
#include "propagation/work_limits.hpp"

namespace nv {

namespace {

constexpr double SPAN_SLACK = 1e-9;

PropagationError state_conversion(std::string text) { return {PropagationErrorKind::StateConversion, std::move(text)}; }

std::expected<IntegrationState, PropagationError> to_teme(const CartesianState& s, PerformancePriority priority) {
  auto teme = s.to_reference_frame(ReferenceFrame::TEME, priority);
  if (!teme) return std::unexpected(state_conversion(teme.error().message()));
  if (!teme->velocity) return std::unexpected(PropagationError{PropagationErrorKind::VelocityRequired, {}});
  return IntegrationState{teme->position.to_eigen(), teme->velocity->to_eigen(), teme->epoch};
}

std::expected<CartesianState, PropagationError> from_teme(const IntegrationState& y, ReferenceFrame frame,
                                                          PerformancePriority priority) {
  CartesianState teme{y.epoch, CartesianVector::from_eigen(y.position), CartesianVector::from_eigen(y.velocity),
                      std::nullopt, ReferenceFrame::TEME};
  auto out = teme.to_reference_frame(frame, priority);
  if (!out) return std::unexpected(state_conversion(out.error().message()));
  return *out;
}

bool step_usable(double step) { return std::isfinite(step) && step != 0.0; }

// A mass the force model cannot divide by, refused before any step on every entry.
std::expected<void, PropagationError> check_mass(const IntegratorSettings& settings,
                                                 const SatellitePhysicalProperties& properties) {
  auto usable = check_mass_for_forces(settings.force_model, properties.mass);
  if (!usable) return std::unexpected(PropagationError{PropagationErrorKind::Generic, usable.error().message()});
  return {};
}

}  // namespace

Integrator::Integrator(IntegratorSettings settings, ForceModelFactory force_model)
    : settings_(std::move(settings)), force_model_(std::move(force_model)) {}

std::unique_ptr<ForceModel> Integrator::take_workspace() {
  std::unique_ptr<ForceModel> workspace = std::move(workspace_);
  if (workspace) {
    workspace->reset();
  } else {
    workspace = force_model_();
  }
  workspace->set_shared_cache(shared_cache_);
  return workspace;
}

std::expected<void, PropagationError> Integrator::check_before_first_step(const ForceModel& workspace) const {
  if (auto usable = check_tolerances(settings_); !usable) return usable;
  return workspace.check_settings(settings_);
}

std::expected<IntegrationState, PropagationError> Integrator::integrate(const IntegrationState& state,
                                                                        const SatellitePhysicalProperties& properties,
                                                                        const FiniteBurn* burn, double span) {
  if (auto refusal = integration_steps_refusal(span, settings_.step_size))
    return std::unexpected(PropagationError{PropagationErrorKind::Generic, std::move(*refusal)});
  if (auto usable = check_mass(settings_, properties); !usable) return std::unexpected(std::move(usable.error()));
  std::unique_ptr<ForceModel> workspace = take_workspace();
  if (auto usable = check_before_first_step(*workspace); !usable) return std::unexpected(std::move(usable.error()));
  const ForceContext ctx{settings_, properties, *workspace};
  auto result = settings_.integrator_type == IntegratorType::GaussJackson8
                    ? gauss_jackson8_propagate(ctx, corrector_form_, gj8_cache_, state, burn, span)
                    : walk_fixed_step(ctx, state, burn, span, std::abs(settings_.step_size));
  // A failed call may have left memos half written: the next call builds a fresh workspace.
  if (result) workspace_ = std::move(workspace);
  return result;
}

std::expected<CartesianState, PropagationError> Integrator::propagate_to_epoch(
    const ModifiedJulianDate& target, const CartesianState& initial, const SatellitePhysicalProperties& properties) {
  const PerformancePriority priority = settings_.force_model.frame_transform_priority;
  auto y0 = to_teme(initial, priority);
  if (!y0) return std::unexpected(std::move(y0.error()));
  auto span = seconds_between(target, y0->epoch);
  if (!span) return std::unexpected(std::move(span.error()));
  if (std::abs(*span) <= SPAN_SLACK) return from_teme(*y0, initial.reference_frame, priority);
  if (!step_usable(settings_.step_size)) return std::unexpected(invalid_step_size(settings_.step_size));

  auto y = integrate(*y0, properties, nullptr, *span);
  if (!y) return std::unexpected(std::move(y.error()));
  // The last step's corrected state was never evaluated: it may already lie below the surface.
  if (auto unusable = flight_state_error(target, y->position, y->velocity))
    return std::unexpected(std::move(*unusable));
  y->epoch = target;
  return from_teme(*y, initial.reference_frame, priority);
}

std::expected<CartesianState, PropagationError> Integrator::propagate_with_finite_burn(
    const ModifiedJulianDate& target, const CartesianState& initial, const SatellitePhysicalProperties& properties,
    const FiniteBurn& burn) {
  const PerformancePriority priority = settings_.force_model.frame_transform_priority;
  auto y0 = to_teme(initial, priority);
  if (!y0) return std::unexpected(std::move(y0.error()));
  if (!(burn.duration >= 0.0)) {
    return std::unexpected(PropagationError{PropagationErrorKind::InvalidManeuver,
                                            "the burn duration " + format_display(burn.duration) + " is not valid"});
  }
  if (auto usable = check_burn_direction(burn.direction); !usable) return std::unexpected(std::move(usable.error()));
  const ModifiedJulianDate burn_end = burn.end();
  auto v = seconds_between(target, y0->epoch);
  auto r = seconds_between(burn.start, y0->epoch);
  auto x = seconds_between(burn_end, y0->epoch);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!r) return std::unexpected(std::move(r.error()));
  if (!x) return std::unexpected(std::move(x.error()));
  if (*v <= 0.0) {
    return std::unexpected(PropagationError{PropagationErrorKind::InvalidManeuver,
                                            "backward propagation through a finite burn is not supported"});
  }

  // Arc ends as offsets from the state's epoch, in the state's time system.
  struct Arc {
    double end;
    bool burning;
  };
  // The burning arc lasts the burn's own duration, not its ends' nanoseconds: flown between rounded
  // epochs the impulse would move in steps of a nanosecond's thrust (micrometres per second for a
  // high-flow engine near its end), so that a correction of the burn could not come closer than
  // that. Only the epoch its state carries is rounded.
  const double thrust_end = *r + burn.duration;
  const bool ends_inside = thrust_end <= *v + SPAN_SLACK;
  Arc arcs[3];
  int count = 0;
  if (*r > SPAN_SLACK) arcs[count++] = {*r <= *v ? *r : *v, false};
  if (*r < *v) {
    const double from = std::max(0.0, *r);
    const double to = ends_inside ? thrust_end : *v;
    if (to - from > SPAN_SLACK) arcs[count++] = {to, true};
  }
  if (ends_inside && *v - thrust_end > SPAN_SLACK) arcs[count++] = {*v, false};
  if (count == 0 || *v <= SPAN_SLACK) return initial;
  if (!step_usable(settings_.step_size)) return std::unexpected(invalid_step_size(settings_.step_size));

  // Inside the burning arc the thrust runs on past the burn's end: a multi-step method places its
  // start-up and history nodes beyond the arc's end and interpolates back to it, and a thrust cut
  // off between those nodes would bend that interpolation (by several percent of the impulse at
  // the default step). The arc itself still ends at the burn's end. The mass stops falling at the
  // end: a high-flow engine would otherwise empty the vehicle within the start-up span and drive
  // the acceleration to infinity, collapsing every step.
  FiniteBurn thrusting = burn;
  thrusting.runs_on = true;
  IntegrationState y = *y0;
  double flown = 0.0;  // seconds from y0 that y stands for, exact through the burning arc
  for (int i = 0; i < count; ++i) {
    const double delta =
        arcs[i].burning ? arcs[i].end - flown : (add_seconds(y0->epoch, arcs[i].end) - y.epoch).in_seconds();
    flown = arcs[i].end;
    if (std::abs(delta) <= SPAN_SLACK) continue;
    // The acceleration jumps at the arc boundary: no history may cross it.
    if (settings_.integrator_type == IntegratorType::GaussJackson8) gj8_cache_.reset();
    // A burn shorter than one Gauss-Jackson step is flown by adaptive Dormand-Prince steps that
    // end with the thrust: the multi-step start-up would place its nodes up to eight steps past
    // the burn with the engine still running, and a high-thrust engine flies those nodes into
    // the ground before the interpolation comes back to the burn's end.
    const bool short_burn = arcs[i].burning && settings_.integrator_type == IntegratorType::GaussJackson8 &&
                            std::abs(delta) < std::abs(settings_.step_size);
    if (short_burn) settings_.integrator_type = IntegratorType::DormandPrince54;
    auto next = integrate(y, properties, arcs[i].burning ? (short_burn ? &burn : &thrusting) : nullptr, delta);
    if (short_burn) settings_.integrator_type = IntegratorType::GaussJackson8;
    if (!next) return std::unexpected(std::move(next.error()));
    if (auto unusable = flight_state_error(next->epoch, next->position, next->velocity))
      return std::unexpected(std::move(*unusable));
    y = *next;
  }
  // A burn ending within the slack of the target ends there.
  y.epoch = add_seconds(y0->epoch, *v);
  return from_teme(y, initial.reference_frame, priority);
}

std::expected<void, PropagationError> Integrator::state_at_signed_offset(
    const ModifiedJulianDate& edge, const IntegrationState& start, double step_magnitude, bool backward,
    const SatellitePhysicalProperties& properties, std::vector<CartesianState>& out, bool with_startup) {
  StateListOutput to_list(out);
  return state_at_signed_offset(edge, start, step_magnitude, backward, properties, to_list, with_startup);
}

std::expected<void, PropagationError> Integrator::state_at_signed_offset(const ModifiedJulianDate& edge,
                                                                         const IntegrationState& start,
                                                                         double step_magnitude, bool backward,
                                                                         const SatellitePhysicalProperties& properties,
                                                                         WalkOutput& out, bool with_startup) {
  if (auto usable = check_mass(settings_, properties); !usable) return usable;
  std::unique_ptr<ForceModel> workspace = take_workspace();
  if (auto usable = check_before_first_step(*workspace); !usable) return usable;
  const ForceContext ctx{settings_, properties, *workspace};
  auto result = gauss_jackson8_walk(ctx, corrector_form_, edge, start, step_magnitude, backward, out, with_startup);
  if (result) workspace_ = std::move(workspace);
  return result;
}

}  // namespace nv
