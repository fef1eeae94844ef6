// The single-satellite numerical propagator: an owned copy of the settings, the force model's
// scratch workspace (reused across calls, memos cleared per call), the Gauss-Jackson 8
// warm-start history and the corrector form. States come in and go out in any supported frame;
// integration runs in TEME.
//
// An Integrator is used by one thread at a time; different integrators share nothing mutable,
// so many of them can run on many threads at once.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "elements/cartesian_state.hpp"
#include "propagation/integrator/gauss_jackson8.hpp"

namespace nv {

class Integrator {
 public:
  Integrator(IntegratorSettings settings, ForceModelFactory force_model);

  const IntegratorSettings& settings() const { return settings_; }
  // Replaces the force-model builder (for example one sharing a new per-epoch cache) and drops
  // the current workspace, so the next call builds one from it.
  void set_force_model(ForceModelFactory force_model) {
    force_model_ = std::move(force_model);
    workspace_.reset();
  }
  // Shares a precomputed per-epoch cache (or none) with this integrator's force model. The
  // workspace is dropped, so the next call starts with clean memos that consult the new cache.
  void set_shared_context(std::shared_ptr<const ForceEpochCache> cache) {
    shared_cache_ = std::move(cache);
    workspace_.reset();
  }
  const std::shared_ptr<const ForceEpochCache>& shared_cache() const { return shared_cache_; }
  CorrectorForm corrector_form() const { return corrector_form_; }
  void set_corrector_form(CorrectorForm form) { corrector_form_ = form; }
  bool has_gj8_cache() const { return gj8_cache_.has_value(); }
  void invalidate_gj8_cache() { gj8_cache_.reset(); }

  // The state at `target` in the initial state's frame.
  std::expected<CartesianState, PropagationError> propagate_to_epoch(const ModifiedJulianDate& target,
                                                                     const CartesianState& initial,
                                                                     const SatellitePhysicalProperties& properties);

  // The same through one finite burn: a coast to the burn start, the burn arc with thrust and
  // mass depletion, a coast after it. Backward propagation is refused.
  std::expected<CartesianState, PropagationError> propagate_with_finite_burn(
      const ModifiedJulianDate& target, const CartesianState& initial, const SatellitePhysicalProperties& properties,
      const FiniteBurn& burn);

  // Dense output: Gauss-Jackson 8 steps of `step_magnitude` from `start` (TEME) to `edge`, one
  // TEME state per accepted step (and, `with_startup`, the start-up nodes before them); the
  // warm-start history is neither read nor written.
  std::expected<void, PropagationError> state_at_signed_offset(
      const ModifiedJulianDate& edge, const IntegrationState& start, double step_magnitude, bool backward,
      const SatellitePhysicalProperties& properties, std::vector<CartesianState>& out, bool with_startup = false);
  // The same into the caller's own table.
  std::expected<void, PropagationError> state_at_signed_offset(const ModifiedJulianDate& edge,
                                                               const IntegrationState& start, double step_magnitude,
                                                               bool backward,
                                                               const SatellitePhysicalProperties& properties,
                                                               WalkOutput& out, bool with_startup = false);

 private:
  // A ready workspace (memos cleared), taken out of the integrator for one call.
  std::unique_ptr<ForceModel> take_workspace();
  // Tolerances and force-model settings this integration cannot use, refused before any step.
  std::expected<void, PropagationError> check_before_first_step(const ForceModel& workspace) const;
  std::expected<IntegrationState, PropagationError> integrate(const IntegrationState& state,
                                                              const SatellitePhysicalProperties& properties,
                                                              const FiniteBurn* burn, double span);

  IntegratorSettings settings_;
  ForceModelFactory force_model_;
  std::unique_ptr<ForceModel> workspace_;
  std::optional<Gj8WarmStart> gj8_cache_;
  std::shared_ptr<const ForceEpochCache> shared_cache_;
  CorrectorForm corrector_form_ = CorrectorForm::Pec;
};

}  // namespace nv
