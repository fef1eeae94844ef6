// The device path of BatchIntegrator: every roster entry integrated by the Gauss-Jackson 8 kernel
// on one fixed-step grid shared by the batch, with NRLMSISE-00 drag (density evaluated inline, or
// tabulated along a preview trajectory on the CPU or the device) or without drag, read back at the
// output epochs and decoded into the same outcomes as the CPU path, in roster order.
//
// Anything the path cannot do as the CPU path would (no 64-bit device, a window too short for the
// start-up, a backward window, entries that do not start at `start`, sizes past the device, a
// failure of the device itself) is a fall-back: the caller runs the CPU path under Auto, and under
// an explicit GPU request reports why: the GPU unavailable only when there is no adapter.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "forces/atmosphere/nrlmsise/density.hpp"
#include "bodies/batch_integrator/batch_integrator.hpp"
#include "bodies/batch_integrator/gj8_epoch_record.hpp"
#include "bodies/batch_integrator/gj8_gpu_sources.hpp"
#include "bodies/batch_integrator/gj8_host_plan.hpp"
#include "bodies/batch_integrator/gpu_density_table.hpp"
#include "bodies/batch_integrator/gpu_output_assembly.hpp"
#include "forces/gravity/earth_model.hpp"
#include "core/environment.hpp"
#include "gpu/detail/read_back.hpp"
#include "gpu/gj8_gpu/gj8_nrlmsise_pieces.hpp"
#include "gpu/gj8_gpu/gj8_propagation.hpp"
#include "gpu/gj8_gpu/gj8_sample_output.hpp"
#include "log/log.hpp"
#include "parallel/pool.hpp"
#include "propagation/integrator/epoch_math.hpp"
#include "propagation/integrator/single_step.hpp"
#include "propagation/work_limits.hpp"

namespace nv {

namespace {

using bodies::Gj8DragMode;
using bodies::Gj8SamplingPlan;

constexpr const char* GPU_LOG_TARGET = "norvane::propagation::batch_integrator::gpu";
constexpr double SUN_MU = 132712440018.0;     // km^3/s^2
constexpr double MOON_MU = 4902.800066;       // km^3/s^2
constexpr double SRP_PRESSURE_1AU = 4.5e-06;  // N/m^2
constexpr double AU_KM = 149597870.7;
constexpr float EARTH_ROTATION_RATE = 7.2921158553e-5f;  // rad/s
constexpr float SHADOW_SUN_RADIUS_KM = 696000.0f;
constexpr std::size_t EPOCH_RECORD_BLOCK = 256;
// An entry starting this close to `start` starts at it.
constexpr double SAME_EPOCH_S = 1e-9;

using Results = std::vector<SatelliteEphemerisResult>;
using Answer = std::expected<Results, PropagationError>;

// A request the device path does not take although a device is there: the reason, for a caller
// that asked for the GPU explicitly.
std::unexpected<PropagationError> not_taken(std::string_view why) {
  return std::unexpected(
      PropagationError{PropagationErrorKind::GpuUnsupportedSetting, fmt::format("this request: {}", why)});
}

Results every_entry_fails(const std::vector<RosterEntry>& roster, const PropagationError& error) {
  Results results;
  results.reserve(roster.size());
  for (const RosterEntry& entry : roster) results.push_back({entry.satellite_id, std::unexpected(error)});
  return results;
}

// Times one GPU step when NORVANE_GPU_PROFILE is present and debug records are on; the device is
// drained first so the figure is the step's own.
class StepTimer {
 public:
  explicit StepTimer(const gpu::GpuContext& context) : context_(context) {
    if (!log::enabled(log::Level::Debug) || !env_get("NORVANE_GPU_PROFILE")) return;
    drain();
    started_ = std::chrono::steady_clock::now();
  }
  void log(std::string_view label) {
    if (!started_) return;
    drain();
    NV_DEBUG(GPU_LOG_TARGET, "[norvane::gpu_profile] {}: {:.3f}s", label,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - *started_).count());
    started_ = std::chrono::steady_clock::now();
  }

 private:
  // Waits for the queue to empty, within the read-back deadline so a device that never answers
  // cannot hang a profiled call (the read-back that follows then reports it).
  void drain() const {
    const auto until = std::chrono::steady_clock::now() + gpu::detail::read_back_deadline.load();
    while (!context_.api->DevicePoll(context_.device, 0, nullptr) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const gpu::GpuContext& context_;
  std::optional<std::chrono::steady_clock::time_point> started_;
};

std::uint32_t force_flags(const ForceModelSettings& forces) {
  const auto has = [&](CelestialBody body) {
    return std::find(forces.third_bodies.begin(), forces.third_bodies.end(), body) != forces.third_bodies.end();
  };
  std::uint32_t flags = gpu::GJ8_FLAG_GRAVITY;
  if (forces.use_srp) flags |= gpu::GJ8_FLAG_SRP;
  if (forces.use_srp && forces.use_shadow) flags |= gpu::GJ8_FLAG_SHADOW;
  if (has(CelestialBody::Sun)) flags |= gpu::GJ8_FLAG_SUN_THIRD;
  if (has(CelestialBody::Moon)) flags |= gpu::GJ8_FLAG_MOON_THIRD;
  if (forces.include_tides) flags |= gpu::GJ8_FLAG_TIDES;
  if (forces.include_drag) flags |= gpu::GJ8_FLAG_DRAG | gpu::GJ8_FLAG_DRAG_NRLMSISE;
  return flags;
}

bodies::Gj8EpochOptions epoch_options(const ForceModelSettings& forces) {
  const auto has = [&](CelestialBody body) {
    return std::find(forces.third_bodies.begin(), forces.third_bodies.end(), body) != forces.third_bodies.end();
  };
  return bodies::Gj8EpochOptions{
      .sun = has(CelestialBody::Sun) || forces.use_srp || forces.include_tides,
      .moon = has(CelestialBody::Moon) || forces.include_tides,
      .tabulated = forces.ephemeris_source == EphemerisSource::Horizons,
      .nrlmsise = forces.include_drag && forces.drag_model == DragModel::NRLMSISE00,
  };
}

// The 48-float records of every force epoch, built in blocks of 256 on the pool (each block with
// its own NRLMSISE-00 input cache) and joined in epoch order.
std::vector<float> epoch_records(std::span<const ModifiedJulianDate> epochs, const bodies::Gj8EpochOptions& options) {
  if (!epochs.empty()) {
    // Once on this thread first, so the tables it loads are in place before the workers need them.
    std::vector<float> scratch;
    bodies::NrlmsiseInputs cache;
    bodies::append_gj8_epoch_record(scratch, epochs.front(), options, cache);
  }
  const std::size_t blocks = (epochs.size() + EPOCH_RECORD_BLOCK - 1) / EPOCH_RECORD_BLOCK;
  const auto pieces = parallel::map(blocks, [&](std::size_t b) {
    std::vector<float> floats;
    const std::size_t first = b * EPOCH_RECORD_BLOCK, last = std::min(epochs.size(), first + EPOCH_RECORD_BLOCK);
    floats.reserve((last - first) * bodies::GJ8_EPOCH_RECORD_FLOATS);
    bodies::NrlmsiseInputs cache;
    for (std::size_t k = first; k < last; ++k) bodies::append_gj8_epoch_record(floats, epochs[k], options, cache);
    return floats;
  });
  std::vector<float> records;
  records.reserve(epochs.size() * bodies::GJ8_EPOCH_RECORD_FLOATS);
  for (const std::vector<float>& piece : pieces) records.insert(records.end(), piece.begin(), piece.end());
  return records;
}

// The CPU model of the force model, with its space weather, one satellite's row at a time on the
// vector units.
void nrlmsise_table_density(std::span<const bodies::DensityQuery> queries, std::span<double> densities) {
  std::vector<bodies::DensityQuery> full(queries.begin(), queries.end());
  for (bodies::DensityQuery& query : full) query.fidelity = true;
  bodies::nrlmsise_density_batch(full, densities);
}

// Why the device path stopped: a fall-back (nothing done that the CPU path cannot redo) or a stop
// request (every satellite interrupted).
struct Stop {
  bool interrupted = false;
  std::string why;
  bool device_error = false;  // the device failed after work was submitted
};

// What every chunk of one call shares.
struct CallPlan {
  const gpu::GpuContext& context;
  const gpu::Gj8DeviceResources& resources;
  const gpu::Buffer& epoch_data;
  gpu::Gj8PassInputs inputs;  // without buffers and satellite count
  std::span<const ModifiedJulianDate> force_epochs;
  std::span<const ModifiedJulianDate> grid;
  std::span<const ModifiedJulianDate> outputs;
  const Gj8SamplingPlan& sampling;
  std::uint32_t n_after = 0;
  ReferenceFrame target = ReferenceFrame::TEME;
  PerformancePriority priority = PerformancePriority::Speed;
  // Built on first use by the CPU-table mode, then kept for every chunk.
  std::optional<std::vector<bodies::DensityEpochContext>> density_contexts;
};

std::unexpected<Stop> device_stop(const gpu::DeviceFailure& failure) {
  return std::unexpected(Stop{false, failure.message, failure.kind == gpu::DeviceFailure::Kind::DeviceError});
}

std::expected<void, Stop> check_stop() {
  if (parallel::stop_requested()) return std::unexpected(Stop{true, ""});
  return {};
}

// The trajectory the densities of a drag pass were looked up along is a guess at the one the pass
// flies. Passes are repeated, each table built along the previous flight, until every satellite
// flies within this radial distance of the path its densities came from (a few thousandths of a
// scale height: the densities then differ from the flown path's by well under a percent), or
// until the bound on passes; a satellite still apart, or one that came down, is handed to the CPU.
constexpr double FLOWN_PATH_TOLERANCE_KM = 0.1;
constexpr std::uint32_t MAX_DRAG_PASSES = 6;

// Rows of a satellite that the kernel wrote as zeros (from its decay on).
bool zero_row(const double* row) { return row[0] == 0.0 && row[1] == 0.0 && row[2] == 0.0; }

// Per satellite of the chunk: whether it came down in `flown` (zero rows), and the largest
// difference of radius between `flown` and `path` over the rows (infinite when either is not
// finite or only one of them came down).
struct PathAgreement {
  std::vector<char> came_down;
  std::vector<double> radial_gap;
};

PathAgreement compare_paths(std::span<const double> flown, std::span<const double> path, std::uint32_t n_sats,
                            std::uint32_t rows) {
  PathAgreement agreement{std::vector<char>(n_sats, 0), std::vector<double>(n_sats, 0.0)};
  parallel::for_each(n_sats, [&](std::size_t s) {
    double gap = 0.0;
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t at = (s * rows + r) * 6;
      if (at + 6 > flown.size() || at + 6 > path.size()) {
        gap = std::numeric_limits<double>::infinity();
        break;
      }
      const double* f = flown.data() + at;
      const double* p = path.data() + at;
      const bool f_down = zero_row(f), p_down = zero_row(p);
      if (f_down) agreement.came_down[s] = 1;
      if (f_down && p_down) continue;
      const double rf = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
      const double rp = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
      const double d = std::abs(rf - rp);
      if (f_down || p_down || !std::isfinite(d)) {
        gap = std::numeric_limits<double>::infinity();
        if (f_down) break;
        continue;
      }
      gap = std::max(gap, d);
    }
    agreement.radial_gap[s] = gap;
  });
  return agreement;
}

// The last propagation pass of the chunk's drag mode, still on the device, and (with drag) which
// satellites of the chunk are handed to the CPU: those whose flight does not follow the path its
// densities were taken along, and those that came down.
struct PassesOutcome {
  gpu::Gj8Output output;
  std::vector<char> to_cpu;  // per chunk satellite; empty without drag
};

std::expected<PassesOutcome, Stop> run_passes(CallPlan& call, const gpu::Gj8PassInputs& inputs) {
  const bool drag = (inputs.force_flags & gpu::GJ8_FLAG_DRAG_NRLMSISE) != 0;
  const bodies::Gj8DragChoice choice = bodies::gj8_drag_choice_from_environment(drag);
  StepTimer timer(call.context);
  if (choice.mode == Gj8DragMode::None) {
    auto out = gpu::submit_gj8_propagation(inputs, gpu::DensityTableNone{}, false);
    if (!out) return device_stop(out.error());
    timer.log("batch.no_drag_pass");
    return PassesOutcome{std::move(*out), {}};
  }

  // The first flight: with the densities evaluated inline in 32 bits (fused), or drag-free (both
  // table modes). Its path is where the first table is taken.
  const bool fused = choice.mode == Gj8DragMode::Fused;
  gpu::Gj8PassInputs preview_inputs = inputs;
  if (!fused) preview_inputs.force_flags &= ~(gpu::GJ8_FLAG_DRAG | gpu::GJ8_FLAG_DRAG_NRLMSISE);
  auto current = gpu::submit_gj8_propagation(preview_inputs, gpu::DensityTableNone{}, fused);
  if (!current) return device_stop(current.error());
  auto path = gpu::read_back_gj8_output(call.context, *current);
  if (!path) return device_stop(path.error());
  timer.log(fused ? "batch.nrlmsise.fused_pass" : "batch.nrlmsise.no_drag_preview");
  const auto density_epochs = static_cast<std::uint32_t>(call.force_epochs.size());
  const std::uint32_t rows = call.n_after + bodies::GJ8_STARTUP_NODES;
  // Tables on the CPU where asked for; the fused mode has none of its own and takes the device's.
  const bool cpu_table = choice.mode == Gj8DragMode::CpuTable;
  const std::uint32_t least_passes = fused ? 1 : choice.table_passes;

  for (std::uint32_t pass = 1;; ++pass) {
    if (auto stop = check_stop(); !stop) return std::unexpected(stop.error());
    std::expected<gpu::Gj8Output, gpu::DeviceFailure> out = std::unexpected(gpu::DeviceFailure{});
    if (cpu_table) {
      // The table pass: the epoch contexts (built once per call, in the first pass) and the table.
      StepTimer table_timer(call.context);
      if (!call.density_contexts) {
        call.density_contexts = bodies::gj8_density_epoch_contexts(call.force_epochs);
        timer.log("batch.nrlmsise.density_epoch_contexts");
      }
      auto table =
          bodies::build_density_table_cpu(*path, *call.density_contexts, rows, inputs.r_eq, nrlmsise_table_density);
      if (!table) {
        if (table.error().kind == PropagationErrorKind::Interrupted) return std::unexpected(Stop{true, ""});
        return std::unexpected(Stop{false, table.error().to_string()});
      }
      timer.log("batch.nrlmsise.density_eval");
      table_timer.log(fmt::format("batch.nrlmsise.density_table_pass{}", pass));
      out = gpu::submit_gj8_propagation(inputs, gpu::DensityTableCpu{*table}, false);
    } else {
      auto table = gpu::run_gj8_density_table_pass(call.context, call.resources, current->buffer, call.epoch_data,
                                                   inputs.n_sats, rows, density_epochs, inputs.r_eq);
      if (!table) return device_stop(table.error());
      timer.log(fmt::format("batch.nrlmsise.density_table_gpu_pass{}", pass));
      out = gpu::submit_gj8_propagation(inputs, gpu::DensityTableGpu{&*table}, false);
    }
    if (!out) return device_stop(out.error());
    timer.log(fmt::format("batch.nrlmsise.drag_pass{}", pass));
    auto flown = gpu::read_back_gj8_output(call.context, *out);
    if (!flown) return device_stop(flown.error());
    if (pass < least_passes) {
      path = std::move(flown);
      current = std::move(out);
      continue;
    }
    const PathAgreement agreement = compare_paths(*flown, *path, inputs.n_sats, rows);
    bool another = false;
    for (std::uint32_t s = 0; s < inputs.n_sats; ++s)
      another = another || (!agreement.came_down[s] && !(agreement.radial_gap[s] <= FLOWN_PATH_TOLERANCE_KM));
    if (another && pass < std::max(MAX_DRAG_PASSES, least_passes)) {
      path = std::move(flown);
      current = std::move(out);
      continue;
    }
    std::vector<char> to_cpu(inputs.n_sats, 0);
    std::size_t handed = 0;
    for (std::uint32_t s = 0; s < inputs.n_sats; ++s) {
      to_cpu[s] = agreement.came_down[s] || !(agreement.radial_gap[s] <= FLOWN_PATH_TOLERANCE_KM);
      handed += to_cpu[s] ? 1 : 0;
    }
    if (handed > 0)
      NV_DEBUG(GPU_LOG_TARGET,
               "BatchIntegrator GPU: {} of {} satellites left to the CPU (came down, or flew apart from the path of "
               "their densities after {} passes)",
               handed, inputs.n_sats, pass);
    return PassesOutcome{std::move(*out), std::move(to_cpu)};
  }
}

// One chunk of consecutive roster entries: buffers, passes, read-back, decoding.
std::expected<Results, Stop> run_chunk(CallPlan& call, std::span<const RosterEntry> entries, std::size_t first,
                                       std::span<const std::optional<PropagationError>> errors,
                                       std::span<const gpu::Gj8SatProps> props, std::span<const double> states,
                                       std::vector<std::size_t>& to_cpu) {
  StepTimer upload_timer(call.context);
  auto buffers = gpu::create_gj8_buffer_set(call.context, props, states);
  if (!buffers) return device_stop(buffers.error());
  upload_timer.log("batch.satellite_upload");
  gpu::Gj8PassInputs inputs = call.inputs;
  inputs.buffers = &*buffers;
  inputs.n_sats = static_cast<std::uint32_t>(entries.size());
  auto passes = run_passes(call, inputs);
  if (!passes) return std::unexpected(passes.error());
  // An entry that failed before the flight keeps its own error.
  for (std::size_t k = 0; k < passes->to_cpu.size(); ++k)
    if (passes->to_cpu[k] && !(first + k < errors.size() && errors[first + k])) to_cpu.push_back(first + k);
  const gpu::Gj8Output* output = &passes->output;

  StepTimer timer(call.context);
  const std::uint32_t rows = call.n_after + bodies::GJ8_STARTUP_NODES;
  std::vector<double> values;
  if (call.sampling.kind == Gj8SamplingPlan::Kind::Full) {
    auto full = gpu::read_back_gj8_output(call.context, *output);
    if (!full) return device_stop(full.error());
    values = std::move(*full);
  } else {
    // The sampled rows come from a copy on the device; the run's completion is checked apart.
    if (auto complete = gpu::verify_gj8_completion(call.context, *output); !complete)
      return device_stop(complete.error());
    const std::vector<std::uint32_t>& rows_wanted =
        call.sampling.kind == Gj8SamplingPlan::Kind::Direct ? call.sampling.direct : call.sampling.pairs.samples;
    auto sampled =
        gpu::run_gj8_sample_output(call.context, call.resources, output->buffer, inputs.n_sats, rows, rows_wanted);
    if (!sampled) return device_stop(sampled.error());
    values = std::move(*sampled);
  }
  timer.log("batch.nrlmsise.final_readback");

  const bodies::GpuChunkDecode decode{entries,   first,        errors,      values,
                                      call.grid, call.outputs, call.target, call.priority};
  Results results;
  switch (call.sampling.kind) {
    case Gj8SamplingPlan::Kind::Full:
      results = bodies::assemble_gpu_ephemeris(decode);
      break;
    case Gj8SamplingPlan::Kind::Direct:
      results = bodies::collect_gpu_ephemerides(decode);
      break;
    case Gj8SamplingPlan::Kind::Pairs:
      results = bodies::collect_interpolated_gpu_ephemerides(decode, call.sampling.pairs);
      break;
  }
  timer.log("batch.output_assembly");
  return results;
}

}  // namespace

std::expected<std::vector<SatelliteEphemerisResult>, PropagationError> BatchIntegrator::propagate_gpu(
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step, ReferenceFrame target_frame,
    std::vector<std::size_t>* to_cpu) const {
  std::vector<std::size_t> handed_back;
  const auto decline = [&](std::string_view why) -> Answer {
    NV_DEBUG(GPU_LOG_TARGET, "BatchIntegrator GPU path declined: {}", why);
    return not_taken(why);
  };

  // 1. A device with 64-bit shader floats and the constant objects of the kernels.
  auto device = gpu::device_for_path(false);
  if (!device) return std::unexpected(PropagationError{PropagationErrorKind::GpuUnavailable, ""});
  if (!(*device)->shader_f64) return decline("the GPU has no 64-bit shader floats");
  const gpu::GpuContext& context = **device;
  const gpu::Gj8DeviceResources* resources = gpu::gj8_device_resources(context, bodies::gj8_gpu_sources());
  if (resources == nullptr) return decline("the GPU did not build the integration kernels");

  // 2. The fixed step. The grid, the sampling and the decoders run forward in time, and every
  // entry is integrated from `start`: a backward window, or an entry that starts elsewhere, is
  // left to the CPU path, which handles both.
  auto span = seconds_between(end, start);
  if (!span || !std::isfinite(*span)) return decline("the window cannot be measured");
  if (std::signbit(*span)) return decline("the window runs backward");
  for (const RosterEntry& entry : roster_) {
    auto offset = seconds_between(entry.initial_state.epoch, start);
    if (!offset || std::abs(*offset) > SAME_EPOCH_S)
      return decline(fmt::format("satellite '{}' does not start at the window's start", entry.satellite_id));
  }
  const double h = bodies::gj8_step_seconds(roster_, step.in_seconds(), settings_.step_size, *span);

  // 3. The window must outlast the eight start-up steps.
  const auto n_after = bodies::gj8_steps_after_startup(*span, h);
  if (!n_after) {
    NV_WARN(GPU_LOG_TARGET,
            "BatchIntegrator GPU path: window <= 8 startup steps ({:.3f}s vs h={:.3f}s); falling back to CPU", *span,
            h);
    return not_taken(
        fmt::format("the window of {:.3f} s is no longer than the 8 start-up steps of {:.3f} s", *span, h));
  }
  if (*n_after + bodies::GJ8_STARTUP_FORCE_EPOCHS > MAX_WINDOW_EPOCHS)
    return decline(fmt::format("{} steps pass the bound of one window", *n_after));
  if (parallel::stop_requested()) return every_entry_fails(roster_, PropagationError::interrupted());

  // 4. The per-epoch records of every force epoch, one buffer for the whole call.
  const ForceModelSettings& forces = settings_.force_model;
  const std::uint64_t record_bytes[] = {(*n_after + bodies::GJ8_STARTUP_FORCE_EPOCHS) *
                                        bodies::GJ8_EPOCH_RECORD_FLOATS * sizeof(float)};
  if (!gpu::fits_device_limits(context, record_bytes, 0)) return decline("the epoch records pass the device's limits");
  StepTimer upload_timer(context);
  const std::vector<ModifiedJulianDate> force_epochs = bodies::gj8_force_epochs(start, h, *n_after);
  const std::vector<float> records = epoch_records(force_epochs, epoch_options(forces));
  const gpu::Buffer epoch_data = gpu::create_input_buffer(context, "gj8_epoch_data", std::as_bytes(std::span(records)));
  upload_timer.log("batch.epoch_data");
  if (parallel::stop_requested()) return every_entry_fails(roster_, PropagationError::interrupted());

  // 5. The satellites in TEME; one that cannot be integrated keeps its place with zeros.
  const PerformancePriority priority = forces.frame_transform_priority;
  std::vector<std::optional<PropagationError>> errors(roster_.size());
  std::vector<gpu::Gj8SatProps> props(roster_.size());
  std::vector<double> states(roster_.size() * 6, 0.0);
  for (std::size_t i = 0; i < roster_.size(); ++i) {
    const RosterEntry& entry = roster_[i];
    auto teme = entry.initial_state.to_reference_frame(ReferenceFrame::TEME, priority);
    if (!teme) {
      errors[i] = PropagationError{PropagationErrorKind::StateConversion, teme.error().message()};
      continue;
    }
    if (!teme->velocity) {
      errors[i] = PropagationError{PropagationErrorKind::VelocityRequired, ""};
      continue;
    }
    // A start the CPU path could not fly from (below the surface, not finite) is not flown here
    // either: its zeros keep the row of the batch.
    if (auto unusable = flight_state_error(teme->epoch, teme->position.to_eigen(), teme->velocity->to_eigen())) {
      errors[i] = std::move(*unusable);
      continue;
    }
    const double p[6] = {teme->position.x,  teme->position.y,  teme->position.z,
                         teme->velocity->x, teme->velocity->y, teme->velocity->z};
    std::copy(p, p + 6, states.begin() + static_cast<std::ptrdiff_t>(i * 6));
    const SatellitePhysicalProperties& physical = entry.physical_properties;
    const bool massive = physical.mass > 0.0;
    props[i] = gpu::Gj8SatProps{static_cast<float>(physical.drag_coefficient),
                                massive ? static_cast<float>(physical.drag_area / physical.mass) : 0.0f,
                                static_cast<float>(physical.srp_coefficient),
                                massive ? static_cast<float>(physical.srp_area / physical.mass) : 0.0f};
  }

  // 6. Constants: mu and the radius of the selected model, the device's coefficient table.
  const bodies::EarthModel& earth = bodies::earth_model(forces.gravity_model);
  gpu::Gj8PassInputs inputs;
  inputs.context = &context;
  inputs.resources = resources;
  inputs.epoch_data = &epoch_data;
  inputs.mu = earth.mu;
  inputs.r_eq = earth.equatorial_radius;
  inputs.mu_sun = SUN_MU;
  inputs.mu_moon = MOON_MU;
  inputs.srp_pressure = SRP_PRESSURE_1AU;
  inputs.au_km = AU_KM;
  inputs.omega_earth = EARTH_ROTATION_RATE;
  inputs.shadow_earth_radius = static_cast<float>(earth.equatorial_radius);
  inputs.shadow_sun_radius = SHADOW_SUN_RADIUS_KM;
  inputs.h = h;
  inputs.gravity_degree =
      forces.gravity_order ? std::min(*forces.gravity_order, resources->field_degree) : resources->field_degree;
  inputs.force_flags = force_flags(forces);
  inputs.startup_epoch_count = bodies::GJ8_STARTUP_FORCE_EPOCHS;
  inputs.n_steps = static_cast<std::uint32_t>(*n_after);

  // 7-10. Output epochs, grid, and how the output epochs are read from the grid.
  auto outputs = bodies::gj8_output_epochs(start, end, step);
  if (!outputs) return decline("the output epochs cannot be placed");
  const std::vector<ModifiedJulianDate> grid = bodies::gj8_grid_epochs(start, h, *n_after);
  const Gj8SamplingPlan sampling =
      bodies::gj8_sampling_plan(*outputs, grid, start, h, (inputs.force_flags & gpu::GJ8_FLAG_DRAG_NRLMSISE) != 0);

  // 11. Chunks within the device's largest buffer and binding.
  const std::uint64_t limit =
      std::min<std::uint64_t>(context.limits.maxStorageBufferBindingSize, context.limits.maxBufferSize);
  // A sampled read-back also dispatches one invocation per satellite and sampled row.
  const std::size_t sampled_rows = sampling.kind == Gj8SamplingPlan::Kind::Direct  ? sampling.direct.size()
                                   : sampling.kind == Gj8SamplingPlan::Kind::Pairs ? sampling.pairs.samples.size()
                                                                                   : 0;
  const std::uint64_t chunk =
      std::min(bodies::gj8_chunk_size(limit, grid.size(), env_get("NORVANE_GPU_MAX_SATS_PER_CHUNK")),
               bodies::gj8_sampled_chunk_cap(sampled_rows, context.limits.maxComputeWorkgroupsPerDimension));
  if (chunk < roster_.size())
    NV_DEBUG(GPU_LOG_TARGET,
             "BatchIntegrator GPU: chunking {} sats into groups of {} ({} B/sat output vs {} B device buffer limit)",
             roster_.size(), chunk, 48 * grid.size(), limit);

  // 12. The chunks in order.
  CallPlan call{context,      *resources,   epoch_data,
                inputs,       force_epochs, grid,
                *outputs,     sampling,     static_cast<std::uint32_t>(*n_after),
                target_frame, priority,     std::nullopt};
  Results results;
  results.reserve(roster_.size());
  for (std::size_t a = 0; a < roster_.size(); a += chunk) {
    const std::size_t b = std::min<std::size_t>(roster_.size(), a + chunk);
    if (parallel::stop_requested()) return every_entry_fails(roster_, PropagationError::interrupted());
    auto done = run_chunk(call, std::span(roster_).subspan(a, b - a), a, errors, std::span(props).subspan(a, b - a),
                          std::span(states).subspan(a * 6, (b - a) * 6), handed_back);
    if (!done) {
      // A wait for the device cut short by a stop request is the stop, not a failing device.
      if (done.error().interrupted || parallel::stop_requested())
        return every_entry_fails(roster_, PropagationError::interrupted());
      if (done.error().device_error) {
        NV_WARN(GPU_LOG_TARGET, "BatchIntegrator GPU path failed ({}); the GPU results of this call are dropped",
                done.error().why);
        return std::unexpected(PropagationError{PropagationErrorKind::Generic,
                                                fmt::format("GPU batch integration failed: {}", done.error().why)});
      }
      return decline(done.error().why);
    }
    for (SatelliteEphemerisResult& result : *done) results.push_back(std::move(result));
  }
  // A state the CPU would not have flown to is no result: whatever came down or left its numbers
  // on the device (each the CPU path's own failure there, with its own text) goes to the CPU too.
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].outcome || errors[i]) continue;
    const PropagationErrorKind kind = results[i].outcome.error().kind;
    if (kind == PropagationErrorKind::SatelliteDecayed || kind == PropagationErrorKind::SatelliteEscaped)
      handed_back.push_back(i);
  }
  std::sort(handed_back.begin(), handed_back.end());
  handed_back.erase(std::unique(handed_back.begin(), handed_back.end()), handed_back.end());
  if (to_cpu) *to_cpu = std::move(handed_back);
  return results;
}

}  // namespace nv
