/*
 * Propagates a roster of satellites over one time window and returns a result per satellite.
 * propagate_ephemeris checks step, window and force settings, then chooses the device; satellites
 * the GPU hands back are redone by propagate_cpu and put in place by index. On the CPU the sample
 * epochs, the force cache and, where usable, the frame rotations are built once and shared through
 * a CallContext, while integrate_roster_entry runs in parallel with an integrator per satellite.
 * An error that concerns the whole call is repeated for the entries asked for; others stay with
 * their satellite.
 */
#include "bodies/batch_integrator/batch_integrator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "bodies/force_model/force_epoch_cache.hpp"
#include "bodies/force_model/force_model.hpp"
#include "config/gpu_thresholds.hpp"
#include "frames/teme_transform.hpp"
#include "log/log.hpp"
#include "core/allocation_failure.hpp"
#include "parallel/pool.hpp"
#include "propagation/integrator/epoch_math.hpp"
#include "propagation/integrator/integrator.hpp"
#include "propagation/work_limits.hpp"

namespace nv {
namespace {

constexpr const char* LOG_TARGET = "norvane::propagation::batch_integrator";
// Samples closer than this to the window's end are the end.
constexpr double END_TOLERANCE_S = 1e-9;

// Puts one call-wide error into the usual result shape, a copy per satellite in roster order, so
// callers need no separate error path. An empty roster gives an empty vector.
std::vector<SatelliteEphemerisResult> every_entry_fails(const std::vector<RosterEntry>& roster,
                                                        const PropagationError& error) {
  std::vector<SatelliteEphemerisResult> results;
  results.reserve(roster.size());
  for (const RosterEntry& entry : roster) results.push_back({entry.satellite_id, std::unexpected(error)});
  return results;
}

// ceil(span / step) + 2 for a positive finite span, else 1 (saturating).
std::uint64_t sample_capacity(double span_s, double step_s) {
  // Written as a negation so that a NaN span is caught along with zero and negative ones.
  if (!(span_s > 0.0) || !std::isfinite(span_s)) return 1;
  const std::uint64_t grid = window_epoch_count(span_s, step_s);
  // A span of 100 s at a 30 s step gives 4 + 2 = 6: the start state, samples at 30, 60, 90 and 100
  // s, and one to spare. The saturated maximum is returned as it is, since adding 1 would wrap it
  // to 0 and let a huge window look empty to the size check.
  return grid == std::numeric_limits<std::uint64_t>::max() ? grid : grid + 1;
}

// start + step, start + 2 step, ... while not after end, then end itself; the last sample is the
// first one within a nanosecond of end. Time-system conversions that fail are errors, so no
// sample is ever skipped.
std::expected<std::vector<ModifiedJulianDate>, PropagationError> sample_epochs(const ModifiedJulianDate& start,
                                                                               const ModifiedJulianDate& end,
                                                                               TimeSpan step, std::size_t capacity) {
  std::vector<ModifiedJulianDate> samples;
  // The reservation stops at 2^20 epochs; a longer list grows as it is filled.
  samples.reserve(std::min<std::size_t>(capacity, std::size_t{1} << 20));
  ModifiedJulianDate t = start;
  while (true) {
    // The step is added before the first sample is stored, so start itself is not in the list. The
    // sums are whole nanoseconds and no rounding builds up. Only a positive step reaches the end,
    // which propagate_ephemeris checks beforehand.
    t = t.add_span(step);
    // Epochs compare field by field without conversion, so end must be in t's time system before
    // the two are compared.
    auto end_here = end.to_system(t.time_system());
    if (!end_here)
      return std::unexpected(PropagationError{PropagationErrorKind::EOPUnavailable, end_here.error().to_string()});
    // Past the end the caller's own end epoch is stored, not its converted copy. With a 100 s
    // window and a 30 s step, t runs 30, 60, 90, 120, and the last one is replaced by end.
    ModifiedJulianDate s = t <= *end_here ? t : end;
    samples.push_back(s);
    auto left = seconds_between(end, s);
    if (!left) return std::unexpected(left.error());
    // Once t has passed the end, s is end itself and the distance is 0, so the loop is sure to
    // stop. The tolerance matters for a t just short of the end, which would otherwise be followed
    // by a nearly identical sample.
    if (std::abs(*left) <= END_TOLERANCE_S) return samples;
  }
}

PropagationError state_conversion(std::string message) {
  return {PropagationErrorKind::StateConversion, std::move(message)};
}

// The roster's smallest usable default step, so the cache grid is as fine as the finest
// integration needs; never below a second.
// Every entry counts; one without velocity is taken at rest.
double cache_step_seconds(const std::vector<RosterEntry>& roster, double step_ceiling) {
  std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> states;
  states.reserve(roster.size());
  for (const RosterEntry& entry : roster)
    states.emplace_back(entry.initial_state.position.to_eigen(), entry.initial_state.velocity
                                                                     ? entry.initial_state.velocity->to_eigen()
                                                                     : Eigen::Vector3d::Zero());
  return shared_force_cache_step_seconds(states, step_ceiling);
}

// What the workers of one propagate_cpu call share. They only read it. Several members are
// references to that call's locals, so a context must not outlive the call.
struct CallContext {
  const IntegratorSettings& settings;
  std::shared_ptr<const ForceEpochCache> cache;
  const std::vector<ModifiedJulianDate>& samples;
  // Holds one rotation per sample, at the same index as in samples. It is empty for TEME, for
  // Precision GCRS and when building the rotations failed.
  const std::optional<std::vector<frames::TEMEFrameTransform>>& transforms;
  ReferenceFrame target;
  // Expected number of knots with the first state included; it only sizes the reservation.
  std::size_t capacity;
};

// Integrates one satellite through the samples and returns its arc, or the first error, in which
// case the knots gathered so far are dropped. The working state stays in TEME throughout and only
// copies of it are converted to the target frame, so conversion rounding does not feed back into
// the integration.
std::expected<Ephemeris, PropagationError> integrate_roster_entry(const RosterEntry& entry, const CallContext& call) {
  // An integrator per satellite keeps its workspace out of reach of the other threads; only the
  // cache is shared.
  Integrator integrator(call.settings, force_workspace_factory());
  integrator.set_shared_context(call.cache);
  const PerformancePriority priority = call.settings.force_model.frame_transform_priority;

  // The first knot is the initial state at its own epoch, converted straight from the frame it was
  // given in and not by way of TEME.
  auto first = entry.initial_state.to_reference_frame(call.target, priority);
  if (!first) return std::unexpected(state_conversion(first.error().message()));
  auto teme = entry.initial_state.to_reference_frame(ReferenceFrame::TEME, priority);
  if (!teme) return std::unexpected(state_conversion(teme.error().message()));

  // Stored straight into the arc's knots, room for all of them made once.
  EphemerisKnots states;
  states.reserve(call.capacity);
  states.push_back(*first);
  CartesianState working = std::move(*teme);
  for (std::size_t k = 0; k < call.samples.size(); ++k) {
    // Asked before each leg, so an interrupt waits for one sample interval at the longest and not
    // for the whole arc.
    if (parallel::stop_requested()) return std::unexpected(PropagationError::interrupted());
    const ModifiedJulianDate& epoch = call.samples[k];
    // A leg starts from the state the previous one ended in, so the samples of one satellite have
    // to be taken in order; only satellites can run in parallel.
    auto next = integrator.propagate_to_epoch(epoch, working, entry.physical_properties);
    if (!next) return std::unexpected(std::move(next.error()));
    working = std::move(*next);
    if (call.transforms) {
      // An integrated state always carries a velocity.
      frames::StatePair pair = (*call.transforms)[k].apply(working.state_pair());
      states.push_back(CartesianState::from_state_pair(epoch, call.target, pair));
    } else if (call.target == ReferenceFrame::TEME) {
      states.push_back(working);
    } else {
      // Reached for Precision GCRS, and also when the shared rotations could not be built. In that
      // case the conversion fails here again and the satellite reports its message.
      auto out = working.to_reference_frame(call.target, priority);
      if (!out) return std::unexpected(state_conversion(out.error().message()));
      states.push_back(*out);
    }
  }
  auto ephemeris = Ephemeris::from_knots_placeholder_norad(entry.satellite_id, std::move(states));
  return std::move(*ephemeris);  // never empty: the first state is always there
}

}  // namespace

BatchIntegrator::BatchIntegrator(PerformancePriority priority, bool drag)
    : settings_(IntegratorSettings::preset(priority)) {
  // Set after the preset is loaded, so the argument overrides whatever drag choice the preset
  // makes.
  settings_.force_model.include_drag = drag;
}

std::expected<void, std::string> BatchIntegrator::add_satellite(const Satellite& satellite) {
  return add_satellite(satellite, satellite.id);
}

std::expected<void, std::string> BatchIntegrator::add_satellite(const Satellite& satellite, std::string roster_id) {
  // Refused before the roster or the id set is touched, so a failed call leaves both as they were.
  if (!satellite.cartesian_state)
    return std::unexpected("Satellite '" + satellite.id +
                           "' has no Cartesian state; BatchIntegrator requires one per satellite");
  // The id has to be inserted first, because the next line moves roster_id away. A roster entry is
  // added even when the id is already present.
  ids_.insert(roster_id);
  roster_.push_back({*satellite.cartesian_state, std::move(roster_id), satellite.physical_properties});
  return {};
}

// Lets a caller ask beforehand whether a window is too large. It uses the same sample count and
// roster size as propagate_ephemeris, so the two give the same answer; nullopt means no objection.
std::optional<std::string> BatchIntegrator::window_refusal(const ModifiedJulianDate& start,
                                                           const ModifiedJulianDate& end, TimeSpan step) const {
  auto span = seconds_between(end, start);
  if (!span) return std::nullopt;  // reported per entry by the propagation
  return window_size_refusal(sample_capacity(*span, step.in_seconds()), roster_.size());
}

std::vector<SatelliteEphemerisResult> BatchIntegrator::propagate_ephemeris(const ModifiedJulianDate& start,
                                                                           const ModifiedJulianDate& end, TimeSpan step,
                                                                           ReferenceFrame target_frame,
                                                                           DevicePreference device) const {
  const double step_s = step.in_seconds();
  // The negated test catches NaN as well. A zero or negative step has to stop here, since stepping
  // by it would never reach the end of the window.
  if (!(step_s > 0.0) || !std::isfinite(step_s)) return every_entry_fails(roster_, invalid_step_size(step_s));

  auto span = seconds_between(end, start);
  if (!span) return every_entry_fails(roster_, span.error());
  const double span_s = *span;
  const std::uint64_t n_samples = sample_capacity(span_s, step_s);
  if (auto refusal = window_size_refusal(n_samples, roster_.size()))
    return every_entry_fails(roster_, {PropagationErrorKind::Generic, std::move(*refusal)});
  NV_INFO(LOG_TARGET, "BatchIntegrator propagating {} satellites over {:.2f} days ({} epochs, frame={})",
          roster_.size(), span_s / 86400.0, n_samples - 1, reference_frame_name(target_frame));

  const ForceModelSettings& forces = settings_.force_model;
  // A drag model this build cannot evaluate fails every member with its own text, on any device.
  if (auto usable = check_force_model_settings(settings_); !usable) return every_entry_fails(roster_, usable.error());
  // The drag model counts only while drag is on; with drag off it does not keep work from the
  // device.
  const bool drag_unsupported = forces.include_drag && forces.drag_model != DragModel::NRLMSISE00;
  // The device's results, with what it handed back finished on the CPU: a device state is one
  // the CPU would accept, and a satellite the CPU fails fails the same way.
  const auto on_device = [&]() -> std::expected<std::vector<SatelliteEphemerisResult>, PropagationError> {
    std::vector<std::size_t> to_cpu;
    auto gpu = propagate_gpu(start, end, step, target_frame, &to_cpu);
    // The test for an empty list is needed: propagate_cpu reads an empty list as the whole roster
    // and would integrate all of it again.
    if (!gpu || to_cpu.empty()) return gpu;
    NV_INFO(LOG_TARGET, "BatchIntegrator: {} of {} satellites finished on the CPU", to_cpu.size(), roster_.size());
    std::vector<SatelliteEphemerisResult> redone = propagate_cpu(start, end, step, target_frame, to_cpu);
    // The redone results follow the order of to_cpu. With to_cpu holding 2 and 5, redone[0]
    // replaces result 2 and redone[1] replaces result 5.
    for (std::size_t k = 0; k < to_cpu.size() && k < redone.size(); ++k) (*gpu)[to_cpu[k]] = std::move(redone[k]);
    return gpu;
  };
  // An explicit GPU request reports a device failure for the whole roster. Auto drops that error
  // and goes on to the CPU run below the switch.
  switch (device) {
    case DevicePreference::CPU:
      break;
    case DevicePreference::GPU: {
      if (drag_unsupported)
        return every_entry_fails(roster_, {PropagationErrorKind::GpuUnsupportedSetting,
                                           fmt::format("drag model {} (GPU supports NRLMSISE-00 only in Phase 2)",
                                                       enum_text(forces.drag_model))});
      auto gpu = on_device();
      if (!gpu) return every_entry_fails(roster_, gpu.error());
      return std::move(*gpu);
    }
    case DevicePreference::Auto: {
      // Unsigned: work equal to the threshold goes to the device.
      const std::uint64_t work = static_cast<std::uint64_t>(roster_.size()) * n_samples;
      // Work is satellites times samples: 100 satellites over one day at a 60 s step count as 100
      // x 1442 = 144200.
      if (!drag_unsupported && work >= config::integrator_gpu_threshold()) {
        if (auto gpu = on_device()) return std::move(*gpu);
      }
      break;
    }
  }
  return allocating(
      [&] {
        return fmt::format("{} integrated states ({} satellites x {} samples)", n_samples * roster_.size(),
                           roster_.size(), n_samples);
      },
      [&] { return propagate_cpu(start, end, step, target_frame); });
}

// Integrates the roster entries listed in only, or the whole roster when the list is empty, and
// returns the results in that order.
std::vector<SatelliteEphemerisResult> BatchIntegrator::propagate_cpu(const ModifiedJulianDate& start,
                                                                     const ModifiedJulianDate& end, TimeSpan step,
                                                                     ReferenceFrame target_frame,
                                                                     std::span<const std::size_t> only) const {
  if (roster_.empty()) return {};
  const auto fail_all = [&](const PropagationError& error) {
    // Failures keep the length and order of the entries asked for, which the write-back by index
    // in propagate_ephemeris relies on.
    if (only.empty()) return every_entry_fails(roster_, error);
    std::vector<SatelliteEphemerisResult> results;
    results.reserve(only.size());
    for (std::size_t i : only) results.push_back({roster_[i].satellite_id, std::unexpected(error)});
    return results;
  };
  auto span = seconds_between(end, start);
  if (!span) return fail_all(span.error());
  const std::uint64_t count = sample_capacity(*span, step.in_seconds());
  // Measured against the whole roster even for a subset, so the answer matches the check in
  // propagate_ephemeris.
  if (auto refusal = window_size_refusal(count, roster_.size()))
    return fail_all({PropagationErrorKind::Generic, std::move(*refusal)});
  const auto capacity = static_cast<std::size_t>(count);
  auto samples = sample_epochs(start, end, step, capacity);
  if (!samples) return fail_all(samples.error());

  // The cache step also comes from the whole roster, so a satellite redone after the device run
  // gets the same force grid as in a full CPU run.
  auto cache = build_force_epoch_cache(start, end, cache_step_seconds(roster_, settings_.step_size));

  // One rotation per sample epoch serves every satellite. Precision GCRS is converted state by
  // state with the full chain, which the shared rotation does not reproduce.
  std::optional<std::vector<frames::TEMEFrameTransform>> transforms;
  const bool per_state = target_frame == ReferenceFrame::TEME ||
                         (target_frame == ReferenceFrame::GCRS &&
                          settings_.force_model.frame_transform_priority == PerformancePriority::Precision);
  if (!per_state) {
    // Built once on this thread first, so the tables it loads are in place before the workers
    // need them.
    (void)frames::TEMEFrameTransform::create(samples->front(), target_frame);
    auto built = parallel::try_map(samples->size(), [&](std::size_t k) {
      return frames::TEMEFrameTransform::create((*samples)[k], target_frame);
    });
    // A failure does not end the call: transforms stays empty and the entries convert state by
    // state.
    if (built) transforms = std::move(*built);
  }

  const CallContext call{settings_, std::move(cache), *samples, transforms, target_frame, capacity};
  const std::size_t entries = only.empty() ? roster_.size() : only.size();
  return parallel::map(entries, [&](std::size_t k) {
    // With only holding 2 and 5, k = 1 works on roster entry 5.
    const RosterEntry& entry = roster_[only.empty() ? k : only[k]];
    return SatelliteEphemerisResult{entry.satellite_id, integrate_roster_entry(entry, call)};
  });
}

}  // namespace nv
