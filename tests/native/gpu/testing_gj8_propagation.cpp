// Test-only entry points to the batch Gauss-Jackson 8 propagation pass: whole runs from plain
// arrays (hand-made epoch records included), the chunk plan and the hooks that force chunk sizes
// and device failures. A run of no PEC steps leaves the force at the initial state in its history,
// which is how the tests reach single force evaluations.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/core/callable.hpp"
#include "bindings/core/module.hpp"
#include "bodies/batch_integrator/gj8_gpu_sources.hpp"
#include "gpu/force_model_gpu/gj8_resources.hpp"
#include "gpu/gj8_gpu/gj8_propagation.hpp"
#include "gpu/gj8_gpu/gj8_sources.hpp"
#include "gpu/gpu_context.hpp"
#include "gpu/submission.hpp"
#include "test_hooks.hpp"

namespace nv::py {
namespace {

using namespace nv::gpu;

// (values, failure kind "" / "not_taken" / "device_error", message)
using Outcome = std::tuple<std::vector<double>, std::string, std::string>;

Outcome failed(const DeviceFailure& f) {
  return {{}, f.kind == DeviceFailure::Kind::NotTaken ? "not_taken" : "device_error", f.message};
}

struct Run {
  const GpuContext* context = nullptr;
  const Gj8DeviceResources* resources = nullptr;
  Gj8BufferSet buffers;
  Buffer epochs;
  Buffer gpu_table;
  Gj8PassInputs inputs;
  DensityTableSource density;
};

// constants: mu, r_eq, mu_sun, mu_moon, srp_pressure, au_km, omega_earth, shadow Earth radius,
// shadow Sun radius. density_mode: 0 none, 1 the table from the host, 2 the table already on the
// device.
// The inputs point into `run`, which therefore stays where it is.
std::optional<Outcome> prepare(Run& run, const std::vector<double>& states, const std::vector<double>& props,
                               const std::vector<double>& epoch_floats, std::uint32_t n_steps, double h,
                               std::uint32_t flags, std::uint32_t degree, const std::vector<double>& constants,
                               int density_mode, const std::vector<double>& table) {
  run.context = gpu_context();
  if (run.context == nullptr || !run.context->shader_f64)
    return Outcome{{}, "not_taken", "no device with 64-bit floats"};
  run.resources = gj8_device_resources(*run.context, bodies::gj8_gpu_sources());
  if (run.resources == nullptr) return Outcome{{}, "not_taken", "no GJ8 resources"};
  if (constants.size() != 9) return Outcome{{}, "not_taken", "nine constants expected"};
  std::vector<Gj8SatProps> sat(props.size() / 4);
  for (std::size_t s = 0; s < sat.size(); ++s)
    sat[s] = {static_cast<float>(props[4 * s]), static_cast<float>(props[4 * s + 1]),
              static_cast<float>(props[4 * s + 2]), static_cast<float>(props[4 * s + 3])};
  auto set = create_gj8_buffer_set(*run.context, sat, states);
  if (!set) return failed(set.error());
  run.buffers = std::move(*set);
  const std::vector<float> floats(epoch_floats.begin(), epoch_floats.end());
  run.epochs = create_input_buffer(*run.context, "gj8_epoch_data", std::as_bytes(std::span(floats)));
  if (density_mode == 1) run.density = DensityTableCpu{table};
  if (density_mode == 2) {
    run.gpu_table =
        create_input_buffer(*run.context, "gj8_nrlmsise_density_table_gpu", std::as_bytes(std::span(table)));
    run.density = DensityTableGpu{&run.gpu_table};
  }
  Gj8PassInputs& in = run.inputs;
  in.context = run.context;
  in.resources = run.resources;
  in.buffers = &run.buffers;
  in.epoch_data = &run.epochs;
  in.mu = constants[0];
  in.r_eq = constants[1];
  in.mu_sun = constants[2];
  in.mu_moon = constants[3];
  in.srp_pressure = constants[4];
  in.au_km = constants[5];
  in.omega_earth = static_cast<float>(constants[6]);
  in.shadow_earth_radius = static_cast<float>(constants[7]);
  in.shadow_sun_radius = static_cast<float>(constants[8]);
  in.h = h;
  in.gravity_degree = degree;
  in.force_flags = flags;
  in.n_steps = n_steps;
  in.n_sats = static_cast<std::uint32_t>(sat.size());
  return std::nullopt;
}

// A whole propagation: (rows, failure kind, message, history of the last chunk).
std::tuple<std::vector<double>, std::string, std::string, std::vector<double>> propagate(
    std::vector<double> states, std::vector<double> props, std::vector<double> epoch_floats, std::uint32_t n_steps,
    double h, std::uint32_t flags, std::uint32_t degree, std::vector<double> constants, int density_mode,
    std::vector<double> table, bool fused) {
  auto run = std::make_unique<Run>();
  if (auto failure =
          prepare(*run, states, props, epoch_floats, n_steps, h, flags, degree, constants, density_mode, table)) {
    auto [v, kind, message] = *failure;
    return {v, kind, message, {}};
  }
  auto output = submit_gj8_propagation(run->inputs, run->density, fused);
  if (!output) {
    auto [v, kind, message] = failed(output.error());
    return {v, kind, message, {}};
  }
  auto rows = read_back_gj8_output(*run->context, *output);
  // The completion check alone (what callers of sampled rows use) must agree with the read-back
  // whenever the read-back itself worked or found the run cut short.
  auto complete = verify_gj8_completion(*run->context, *output);
  const bool cut = !rows && rows.error().message.find("before its last step") != std::string::npos;
  if ((rows.has_value() || cut) && complete.has_value() != rows.has_value())
    return {{}, "mismatch", "the completion check disagrees with the read-back", {}};
  if (!rows) {
    auto [v, kind, message] = failed(rows.error());
    return {v, kind, message, {}};
  }
  // The last chunk wrote history A when the chunk count is odd.
  const std::size_t chunks = plan_gj8_chunks(n_steps, gj8_chunk_steps(*run->context, degree, flags, fused)).size();
  const Buffer& history = chunks % 2 == 1 ? run->buffers.history_a : run->buffers.history_b;
  Buffer staging = create_staging_buffer(*run->context, "gj8_history_staging", history.size());
  const ReadBack reads[] = {{&history, &staging}};
  auto words = run_passes(*run->context, "gj8_history_encoder", {}, reads);
  std::vector<double> points;
  if (words && !words->empty()) {
    points.resize(static_cast<std::size_t>(run->inputs.n_sats) * GJ8_HISTORY_VALUES);
    std::memcpy(points.data(), (*words)[0].data(), points.size() * 8);
  }
  return {std::move(*rows), "", "", std::move(points)};
}

std::vector<std::tuple<std::uint32_t, std::uint32_t>> chunk_plan(std::uint32_t n, std::uint32_t first,
                                                                 std::uint32_t rest) {
  std::vector<std::tuple<std::uint32_t, std::uint32_t>> out;
  for (const Gj8Chunk& c : plan_gj8_chunks(n, {first, rest})) out.emplace_back(c.start_step, c.n_steps);
  return out;
}

// The device's (first, rest) steps per chunk for a run, and whether the adapter caps loops.
std::tuple<std::uint32_t, std::uint32_t, bool> chunk_steps(std::uint32_t degree, std::uint32_t flags, bool fused) {
  const GpuContext* context = gpu_context();
  if (context == nullptr) return {0, 0, false};
  const Gj8ChunkSteps steps = gj8_chunk_steps(*context, degree, flags, fused);
  return {steps.first, steps.rest, context->adapter.device_type == DeviceType::Cpu};
}

std::tuple<std::string, std::string> sources(bool split) {
  const TwoProduct product = split ? TwoProduct::Split : TwoProduct::Fma;
  return {gj8_no_drag_source(product), gj8_nrlmsise_source(product)};
}

// Whether the in-kernel density variant can be assembled in this build.
bool fused_available() { return build_gj8_fused_drag_piece().has_value(); }

void chunk_steps_override(std::uint32_t first, std::uint32_t rest) {
  testing::set_gj8_chunk_steps_for_testing(first, rest);
}
void break_binding() { testing::break_next_gj8_binding_for_testing(); }

}  // namespace

bool fill_gj8_propagation(PyObject* m) {
  static PyMethodDef* defs[] = {
      function<&propagate>("gpu_gj8_propagate",
                           {"states", "props", "epochs", "n_steps", "h", "flags", "degree", "constants", "density_mode",
                            "table", "fused"},
                           ""),
      function<&chunk_plan>("gpu_gj8_chunk_plan", {"n_steps", "first", "rest"}, ""),
      function<&chunk_steps>("gpu_gj8_chunk_steps", {"degree", "flags", "fused"}, ""),
      function<&sources>("gpu_gj8_sources", {"split"}, ""),
      function<&chunk_steps_override>("gpu_gj8_set_chunk_steps", {"first", "rest"}, ""),
      function<&break_binding>("gpu_gj8_break_next_binding", {}, ""),
      function<&fused_available>("gpu_gj8_fused_available", {}, ""),
  };
  for (PyMethodDef* def : defs)
    if (def == nullptr || !add_function(m, def)) return false;
  return true;
}

}  // namespace nv::py
