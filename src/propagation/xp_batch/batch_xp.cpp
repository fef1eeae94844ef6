/*
 * Propagates a set of satellites over one shared grid of epochs and returns an ephemeris or an
 * error for each of them. `BatchXP::propagate` rejects a bad step or an oversized window, then
 * `propagate_grid` builds the grid and the per-epoch frame rotations and picks a route: the GPU,
 * `epoch_parallel` or `per_satellite`. The epoch-parallel route integrates clones to the far ends
 * of the grid and splits the evaluation into chunks; when it yields nothing, the per-satellite
 * route does the work from the entries themselves. Both CPU routes get their states from
 * `one_state` and write them with `place`.
 */
#include "propagation/xp_batch/batch_xp.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "frames/teme_transform.hpp"
#include "log/log.hpp"
#include "core/allocation_failure.hpp"
#include "parallel/pool.hpp"
#include "propagation/work_limits.hpp"
#include "propagation/xp/core.hpp"

namespace nv {

// Rewrites the detail text for the kinds listed here and returns the others, such as
// StateConversion, unchanged. A decay error does not say which theory raised it, so the caller's
// `decayed_by` supplies the name.
PropagationError wrap_propagation_error_with_satellite(PropagationError error, const std::string& satellite_id,
                                                       const ModifiedJulianDate& epoch, const char* decayed_by) {
  const char* theory = nullptr;
  switch (error.kind) {
    case PropagationErrorKind::InvalidSGP4State:
      theory = "SGP4";
      break;
    case PropagationErrorKind::SatelliteDecayed:
      theory = decayed_by;
      break;
    case PropagationErrorKind::InvalidXPState:
      theory = "XP";
      break;
    case PropagationErrorKind::InvalidPPT3State:
      theory = "PPT3";
      break;
    default:
      return error;
  }
  error.detail =
      fmt::format("Satellite {} {} propagation {} when propagated to {}", satellite_id, theory, error.detail, epoch);
  return error;
}

}  // namespace nv

namespace nv::xp {
namespace {

constexpr const char* LOG_TARGET = "norvane::propagation::xp_batch";

using StateOutcome = std::expected<CartesianState, PropagationError>;

PropagationError state_conversion(std::string reason) {
  return PropagationError{PropagationErrorKind::StateConversion, std::move(reason)};
}

std::vector<BatchXPResult> same_error_for_all(const std::vector<BatchXPEntry>& entries, const PropagationError& error) {
  std::vector<BatchXPResult> results;
  results.reserve(entries.size());
  for (const BatchXPEntry& e : entries) results.push_back({e.satellite_id, std::unexpected(error)});
  return results;
}

// The state of `p` at `t` in `frame`; `transform` is that epoch's rotation (null for TEME).
StateOutcome one_state(SGP4& p, const ModifiedJulianDate& t, ReferenceFrame frame,
                       const frames::TEMEFrameTransform* transform) {
  // Checked before each state, so a stop request takes effect at the next epoch and not after the
  // whole arc.
  if (parallel::stop_requested()) return std::unexpected(PropagationError::interrupted());
  auto state = p.state_at_epoch(t);
  if (!state || frame == ReferenceFrame::TEME) return state;
  // Only frames other than TEME get this far, so `transform` must not be null here. The rotation
  // below reads the velocity as well as the position.
  if (!state->velocity) return std::unexpected(state_conversion("XP propagator produced state without velocity"));
  frames::Vector3 r_out, v_out;
  frames::Vector3 r_in{state->position.x, state->position.y, state->position.z};
  frames::Vector3 v_in{state->velocity->x, state->velocity->y, state->velocity->z};
  transform->apply(r_in, &v_in, r_out, &v_out);
  CartesianState out;
  out.epoch = t;
  out.position = CartesianVector::from_eigen(r_out);
  out.velocity = CartesianVector::from_eigen(v_out);
  out.reference_frame = frame;
  return out;
}

std::expected<Ephemeris, PropagationError> ephemeris_of(const std::string& id, EphemerisKnots knots) {
  auto ephemeris = Ephemeris::from_knots_placeholder_norad(id, std::move(knots));
  if (!ephemeris) return std::unexpected(PropagationError{PropagationErrorKind::MissingSatelliteState, id});
  return std::move(*ephemeris);
}

// Back to the one-row tables of the epoch, so a finished batch holds no integration memory.
void cut_back_to_seeds(SGP4XP& xp) {
  xp.forward_rows = single_row_store(*xp.seed_row);
  xp.backward_rows = single_row_store(*xp.seed_row);
  xp.forward_aux_rows = single_row_store(*xp.seed_aux_row);
  xp.backward_aux_rows = single_row_store(*xp.seed_aux_row);
}

// Knot k of an arc made at the grid's epochs: its position and velocity written in place when
// the state is of the kind the table was made for (with velocity, in the arc's frame, no
// acceleration), else the whole state stored.
void place(EphemerisKnots& knots, std::size_t k, const CartesianState& state, ReferenceFrame frame) {
  // The in-place write carries neither epoch nor frame, so a state differing in either would take
  // on the table's values instead of its own.
  if (state.velocity && !state.acceleration && state.reference_frame == frame && state.epoch == knots.epoch(k)) {
    const CartesianVector& r = state.position;
    const CartesianVector& v = *state.velocity;
    knots.set_position_velocity(k, r.x, r.y, r.z, v.x, v.y, v.z);
  } else {
    knots.replace(k, state);
  }
}

using Transforms = std::vector<frames::TEMEFrameTransform>;

const frames::TEMEFrameTransform* transform_at(const Transforms& transforms, std::size_t k) {
  return transforms.empty() ? nullptr : &transforms[k];
}

BatchXPResult per_satellite_entry(BatchXPEntry& entry, std::span<const ModifiedJulianDate> grid, ReferenceFrame frame,
                                  const Transforms& transforms) {
  SGP4& p = entry.propagator;
  SGP4XP* xp = p.xp();
  std::vector<std::size_t> order;
  if (xp) {
    order = xp_epoch_order(grid, xp->epoch);
  } else {
    order.resize(grid.size());
    for (std::size_t k = 0; k < grid.size(); ++k) order[k] = k;
  }
  // Written once, in the order they are computed, at their grid positions in the arc's own
  // storage.
  EphemerisKnots knots = EphemerisKnots::at_epochs(grid, frame);
  for (std::size_t k : order) {
    auto state = one_state(p, grid[k], frame, transform_at(transforms, k));
    // The first failure ends this satellite and drops the knots already computed; the other
    // satellites go on.
    if (!state)
      return {entry.satellite_id, std::unexpected(wrap_propagation_error_with_satellite(std::move(state.error()),
                                                                                        entry.satellite_id, grid[k]))};
    place(knots, k, *state, frame);
  }
  auto outcome = ephemeris_of(entry.satellite_id, std::move(knots));
  if (outcome && xp) cut_back_to_seeds(*xp);
  return {entry.satellite_id, std::move(outcome)};
}

std::vector<BatchXPResult> per_satellite(std::vector<BatchXPEntry>& entries, std::span<const ModifiedJulianDate> grid,
                                         ReferenceFrame frame, const Transforms& transforms) {
  std::vector<BatchXPResult> results = parallel::map(
      entries.size(), [&](std::size_t i) { return per_satellite_entry(entries[i], grid, frame, transforms); });
  const std::size_t s = results.size();
  const std::size_t failed = static_cast<std::size_t>(
      std::count_if(results.begin(), results.end(), [](const BatchXPResult& r) { return !r.outcome; }));
  if (failed > 0)
    NV_WARN(LOG_TARGET, "BatchXP propagation complete: {}/{} satellites succeeded, {} skipped", s - failed, s, failed);
  else
    NV_INFO(LOG_TARGET, "BatchXP propagation complete: all {} satellites succeeded", s);
  return results;
}

// Few satellites, many threads: each satellite integrated once per direction to the far ends
// of the grid, then the (satellite, epoch) pairs evaluated on clones of the warmed propagators.
// Nothing when a precondition or a warm-up fails.
std::optional<std::vector<BatchXPResult>> epoch_parallel(const std::vector<BatchXPEntry>& entries,
                                                         std::span<const ModifiedJulianDate> grid, ReferenceFrame frame,
                                                         const Transforms& transforms, std::size_t threads) {
  for (const BatchXPEntry& e : entries)
    if (!e.propagator.xp()) return std::nullopt;

  struct WarmUp {
    std::size_t entry;
    bool forward;
    ModifiedJulianDate target;
  };
  std::vector<WarmUp> tasks;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ModifiedJulianDate& epoch = entries[i].propagator.xp()->epoch;
    std::optional<ModifiedJulianDate> forward, backward;
    // Scans for the extremes, so it does not rely on the grid's order. An epoch equal to the
    // element epoch counts as forward, as in `xp_epoch_order`. With the element epoch at day 10
    // and a grid from day 8 to 13, the targets are 13 forward and 8 backward.
    for (const ModifiedJulianDate& t : grid) {
      if (t < epoch) {
        if (!backward || t < *backward) backward = t;
      } else if (!forward || *forward < t) {
        forward = t;
      }
    }
    if (forward) tasks.push_back({i, true, *forward});
    if (backward) tasks.push_back({i, false, *backward});
  }
  std::vector<std::optional<SGP4>> warmed = parallel::map(tasks.size(), [&](std::size_t k) -> std::optional<SGP4> {
    // Works on a copy, so the entries can still serve `per_satellite` if this route gives up.
    SGP4 clone = entries[tasks[k].entry].propagator;
    // With the default of 16 just the trailing rows would be written back, and the table would not
    // reach from the element epoch to the target.
    clone.xp()->retained_rows = -1;
    if (!clone.state_at_epoch(tasks[k].target)) return std::nullopt;
    return clone;
  });
  // Gives up without an error text; `per_satellite` then runs the grid again and reports failures
  // satellite by satellite.
  for (const auto& w : warmed)
    if (!w) return std::nullopt;

  std::vector<std::optional<SGP4>> merged(entries.size());
  // Joins the clones of one satellite into a single propagator holding the forward rows of one and
  // the backward rows of the other. A non-empty grid gives each satellite at least one task, so no
  // element of `merged` stays empty.
  for (std::size_t k = 0; k < tasks.size(); ++k) {
    std::optional<SGP4>& m = merged[tasks[k].entry];
    if (!m) {
      m = std::move(*warmed[k]);
    } else if (tasks[k].forward) {
      // Keeps the forward clone as the base whatever order the tasks were listed in.
      SGP4 backward = std::move(*m);
      m = std::move(*warmed[k]);
      m->xp()->backward_rows = backward.xp()->backward_rows;
      m->xp()->backward_aux_rows = backward.xp()->backward_aux_rows;
    } else {
      m->xp()->backward_rows = warmed[k]->xp()->backward_rows;
      m->xp()->backward_aux_rows = warmed[k]->xp()->backward_aux_rows;
    }
  }

  const std::size_t s = entries.size(), e = grid.size(), pairs = s * e;
  // Aims at about four chunks per thread to even out the load; `threads` must not be zero. For 3
  // satellites, 1000 epochs and 8 threads, 3000 / 32 gives chunks of 93 pairs, 33 chunks in all,
  // the last with 24.
  const std::size_t chunk = std::max<std::size_t>(1, pairs / (4 * threads));
  const std::size_t chunks = (pairs + chunk - 1) / chunk;
  std::vector<std::vector<StateOutcome>> parts = parallel::map(chunks, [&](std::size_t c) {
    std::vector<StateOutcome> out;
    const std::size_t lo = c * chunk, hi = std::min(pairs, lo + chunk);
    out.reserve(hi - lo);
    std::optional<SGP4> work;
    std::size_t work_entry = 0;
    for (std::size_t k = lo; k < hi; ++k) {
      // Pairs run through all epochs of one satellite before the next. With 1000 epochs, pair 1860
      // is satellite 1, epoch 860.
      const std::size_t i = k / e, j = k % e;
      // A chunk can straddle two satellites, so its own clone is replaced when the index changes.
      // Workers do not evaluate on `merged` itself, since `one_state` takes a propagator it may
      // change.
      if (!work || work_entry != i) {
        work = *merged[i];
        work_entry = i;
      }
      auto state = one_state(*work, grid[j], frame, transform_at(transforms, j));
      if (!state)
        state = std::unexpected(
            wrap_propagation_error_with_satellite(std::move(state.error()), entries[i].satellite_id, grid[j]));
      out.push_back(std::move(state));
    }
    return out;
  });

  std::vector<BatchXPResult> results;
  results.reserve(s);
  std::size_t k = 0;
  // Each arc made at its full length at the grid's epochs and its knots written in place.
  EphemerisKnots knots = EphemerisKnots::at_epochs(grid, frame);
  std::optional<PropagationError> error;
  for (auto& part : parts) {
    for (StateOutcome& state : part) {
      // After a satellite's first error its remaining states are skipped, but k still advances so
      // that the end of its arc is found.
      if (!error) {
        if (state)
          place(knots, k % e, *state, frame);
        else
          error = std::move(state.error());
      }
      // k now counts the pairs consumed: with 1000 epochs, k = 2000 closes the arc of entries[1].
      if (++k % e == 0) {
        const std::string& id = entries[k / e - 1].satellite_id;
        if (error)
          results.push_back({id, std::unexpected(std::move(*error))});
        else
          results.push_back({id, ephemeris_of(id, std::move(knots))});
        // The knots have been moved out or are incomplete after an error, so the next satellite
        // starts on a new table; after the last one none is made.
        if (k < pairs) knots = EphemerisKnots::at_epochs(grid, frame);
        // Moving the error out leaves the optional engaged, and without the reset the next
        // satellite would be treated as failed.
        error.reset();
      }
    }
  }
  return results;
}

}  // namespace

BatchXP BatchXP::create(std::span<const std::pair<std::string, const SGP4*>> pairs) {
  NV_INFO(LOG_TARGET, "Building BatchXP from {} XP satellites", pairs.size());
  BatchXP batch;
  batch.entries.reserve(pairs.size());
  for (const auto& [id, propagator] : pairs) batch.entries.push_back({id, *propagator});
  return batch;
}

// Epochs at or after the element epoch come first in grid order, then the earlier ones in reverse.
// On an ascending grid both runs move away from the element epoch, so each direction can be
// extended step by step. Days 8, 9, 10, 11 with the element epoch at 10 give the order 2, 3, 1, 0.
std::vector<std::size_t> xp_epoch_order(std::span<const ModifiedJulianDate> grid,
                                        const ModifiedJulianDate& element_epoch) {
  std::vector<std::size_t> order;
  order.reserve(grid.size());
  for (std::size_t k = 0; k < grid.size(); ++k)
    if (!(grid[k] < element_epoch)) order.push_back(k);
  for (std::size_t k = grid.size(); k-- > 0;)
    if (grid[k] < element_epoch) order.push_back(k);
  return order;
}

std::vector<BatchXPResult> BatchXP::propagate(const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                              TimeSpan step, ReferenceFrame frame, DevicePreference device,
                                              XPSchedule schedule, std::size_t threads) {
  const double step_seconds = step.in_seconds();
  // The negated test also rejects a NaN step; the grid loop needs a positive one to reach `end`.
  if (!(step_seconds > 0.0))
    return same_error_for_all(entries,
                              PropagationError{PropagationErrorKind::InvalidStepSize, fmt::format("{}", step_seconds)});

  auto span = end.difference(start);
  const double span_seconds = span ? span->in_seconds() : std::numeric_limits<double>::quiet_NaN();
  const bool finite_span = span_seconds > 0.0 && std::isfinite(span_seconds);
  const double intervals = finite_span ? std::ceil(span_seconds / step_seconds) : 0.0;
  NV_INFO(LOG_TARGET, "BatchXP propagating {} satellites over {:.2f} days ({} epochs, frame={})", entries.size(),
          span_seconds / 86400.0, finite_span ? intervals + 1.0 : 0.0, reference_frame_name(frame));
  const std::uint64_t epochs = window_epoch_count(span_seconds, step_seconds);
  if (auto refusal = window_size_refusal(epochs, entries.size()))
    return same_error_for_all(entries, PropagationError{PropagationErrorKind::Generic, std::move(*refusal)});
  return allocating(
      [&] {
        return fmt::format("{} XP states ({} satellites x {} epochs)", epochs * entries.size(), entries.size(), epochs);
      },
      [&] { return propagate_grid(start, end, step, frame, device, schedule, threads); });
}

std::vector<BatchXPResult> BatchXP::propagate_grid(const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                                   TimeSpan step, ReferenceFrame frame, DevicePreference device,
                                                   XPSchedule schedule, std::size_t threads) {
  auto span = end.difference(start);
  const double span_seconds = span ? span->in_seconds() : std::numeric_limits<double>::quiet_NaN();
  const bool finite_span = span_seconds > 0.0 && std::isfinite(span_seconds);
  const double intervals = finite_span ? std::ceil(span_seconds / step.in_seconds()) : 0.0;

  std::vector<ModifiedJulianDate> grid;
  // A huge span only bounds the reservation; the loop below still stops at end.
  grid.reserve(finite_span ? static_cast<std::size_t>(std::min(intervals + 2.0, 1e6)) : 1);
  // `end` is left out of the loop and added after it, so it is hit exactly and the last interval
  // may be shorter. A 100 s span with a 30 s step gives 0, 30, 60, 90 and 100. When `start` is not
  // before `end` the grid holds `end` alone, so it is never empty.
  for (ModifiedJulianDate t = start; t < end; t = t + step) grid.push_back(t);
  grid.push_back(end);

  if (device == DevicePreference::GPU) {
    // A GPU request does not fall back to the CPU: another frame or a failed GPU run is reported
    // for all satellites.
    if (frame != ReferenceFrame::TEME)
      return same_error_for_all(entries, PropagationError{PropagationErrorKind::GpuUnsupportedSetting,
                                                          fmt::format("XP GPU output frame {}; only TEME is supported",
                                                                      reference_frame_name(frame))});
    auto fused = propagate_fused_gpu(grid);
    if (!fused) return same_error_for_all(entries, fused.error());
    return std::move(*fused);
  }

  Transforms transforms;
  if (frame != ReferenceFrame::TEME) {
    // Loads the Earth-orientation tables once before the workers need them.
    (void)frames::TEMEFrameTransform::create(grid.front(), frame);
    // One rotation per epoch, shared by all satellites at the same grid index, which is why a
    // single failure fails the batch.
    auto built = parallel::try_map(grid.size(),
                                   [&](std::size_t k) { return frames::TEMEFrameTransform::create(grid[k], frame); });
    if (!built) return same_error_for_all(entries, state_conversion(built.error().to_string()));
    transforms = std::move(*built);
  }

  if (threads == 0) threads = parallel::thread_count();
  // Splitting by epoch helps when there are fewer satellites than threads, since one task per
  // satellite would leave threads idle; 3 satellites on 8 threads qualify, 8 do not.
  const bool few = threads >= 2 && !entries.empty() && entries.size() < threads && grid.size() >= 2;
  // Even a schedule set to EpochParallel ends in `per_satellite` when that route returns nothing.
  if (schedule == XPSchedule::EpochParallel || (schedule == XPSchedule::Auto && few))
    if (auto results = epoch_parallel(entries, grid, frame, transforms, threads)) return std::move(*results);
  return per_satellite(entries, grid, frame, transforms);
}

}  // namespace nv::xp
