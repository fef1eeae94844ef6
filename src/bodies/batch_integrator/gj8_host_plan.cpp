/*
 * Works out on the host what a batch Gauss-Jackson run needs before it starts. The signed step
 * comes first, and the span and step give the number of steps after start-up. That count fixes
 * both the epochs where forces are evaluated and the grid of nodes, and the grid and the wanted
 * output epochs then decide how results are sampled. Separate functions limit how many satellites
 * go in a chunk and choose how drag density is obtained. Most failures come back as an empty
 * optional.
 */
#include "bodies/batch_integrator/gj8_host_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bodies/batch_integrator/gj8_epoch_record.hpp"
#include "core/environment.hpp"
#include "gpu/gj8_gpu/gj8_propagation.hpp"
#include "gpu/gj8_gpu/gj8_sample_output.hpp"
#include "propagation/integrator/epoch_math.hpp"
#include "propagation/integrator/single_step.hpp"

namespace nv::bodies {

namespace {

// Stage fractions of the start-up steps, in the order the kernel reads their force epochs.
constexpr double STAGE_FRACTIONS[5] = {0.2, 0.3, 0.8, 8.0 / 9.0, 1.0};
// An output epoch on a grid node may miss it by this much (nanosecond rounding of both).
constexpr double DIRECT_TOLERANCE_S = 1e-6;
// A grid whose spacings agree to this is read by index instead of by search.
constexpr double UNIFORM_TOLERANCE_S = 1e-5;
// A remaining span shorter than this counts as finished, both when counting steps and when listing
// outputs.
constexpr double END_TOLERANCE_S = 1e-9;

// std::min would return a NaN first argument, so each side is tested. The result is NaN when both
// are.
double min_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

// Seconds from `earlier` to `later`, NaN when the systems cannot be related.
double seconds_or_nan(const ModifiedJulianDate& later, const ModifiedJulianDate& earlier) {
  auto s = seconds_between(later, earlier);
  return s ? *s : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

// One step serves the whole roster: the smallest default of its members, capped by the output step
// and the ceiling, with the sign of the span. With a cap of 30 s, members wanting 30 s and 12 s
// and a span of -3600 s, the step is -12 s.
double gj8_step_seconds(std::span<const RosterEntry> roster, double output_step_s, double step_ceiling_s,
                        double span_s) {
  const double cap = min_ignoring_nan(std::abs(output_step_s), std::abs(step_ceiling_s));
  double h = cap;
  for (const RosterEntry& entry : roster) {
    const CartesianState& state = entry.initial_state;
    const Eigen::Vector3d v = state.velocity ? state.velocity->to_eigen() : Eigen::Vector3d::Zero();
    h = min_ignoring_nan(h, default_integration_step_seconds(state.position.to_eigen(), v, cap));
  }
  return std::signbit(span_s) ? -h : h;
}

// Counts the steps left once the eight start-up steps are done, rounding up so the last node
// reaches or passes the end. With h = 10, a span of 95 leaves 15, hence 2 steps. A span the
// start-up already covers, such as 80, gives no count. Backward runs work too, as the ratio of two
// negatives is positive.
std::optional<std::uint64_t> gj8_steps_after_startup(double span_s, double h) {
  if (h == 0.0 || !std::isfinite(h) || !std::isfinite(span_s)) return std::nullopt;
  const double r = span_s - 8.0 * h;
  if (std::abs(r) < END_TOLERANCE_S) return std::nullopt;
  const double steps = std::ceil(r / h);
  // Past 2^53 steps the count is no longer a whole number the device could index anyway.
  if (!(steps > 0.0) || steps > 9.0e15) return std::nullopt;
  return static_cast<std::uint64_t>(steps);
}

ModifiedJulianDate gj8_epoch_at(const ModifiedJulianDate& start, double offset_s) {
  if (offset_s == 0.0) return start;
  return add_seconds(start, offset_s);
}

// Lists the start, then five stage epochs for each of the eight start-up steps, then one epoch per
// later node. Stage 1.0 of step i falls on node i + 1, so nodes 1 to 8 are already present and the
// last loop begins at 9. Node k from 9 on therefore sits at index k + 32, an order that must match
// the kernel's reads.
std::vector<ModifiedJulianDate> gj8_force_epochs(const ModifiedJulianDate& start, double h, std::uint64_t n_after) {
  std::vector<ModifiedJulianDate> epochs;
  epochs.reserve(GJ8_STARTUP_FORCE_EPOCHS + n_after);
  epochs.push_back(start);
  for (int i = 0; i < 8; ++i)
    for (double c : STAGE_FRACTIONS) epochs.push_back(gj8_epoch_at(start, i * h + c * h));
  for (std::uint64_t k = 9; k < 9 + n_after; ++k) epochs.push_back(gj8_epoch_at(start, static_cast<double>(k) * h));
  return epochs;
}

std::vector<ModifiedJulianDate> gj8_grid_epochs(const ModifiedJulianDate& start, double h, std::uint64_t n_after) {
  std::vector<ModifiedJulianDate> grid;
  grid.reserve(n_after + GJ8_STARTUP_NODES);
  // Each node is computed from the start rather than from the node before, so rounding does not
  // build up along the grid.
  for (std::uint64_t k = 0; k < n_after + GJ8_STARTUP_NODES; ++k)
    grid.push_back(gj8_epoch_at(start, static_cast<double>(k) * h));
  return grid;
}

// Steps from the start and closes with the exact end: a 100 s span with a 30 s step gives 0, 30,
// 60, 90 and 100. No result is given when the two systems cannot be related.
std::optional<std::vector<ModifiedJulianDate>> gj8_output_epochs(const ModifiedJulianDate& start,
                                                                 const ModifiedJulianDate& end, TimeSpan step) {
  std::vector<ModifiedJulianDate> outputs;
  ModifiedJulianDate t = start;
  while (true) {
    auto end_here = end.to_system(t.time_system());
    if (!end_here) return std::nullopt;
    auto before = seconds_between(*end_here, t);
    if (!before) return std::nullopt;
    // Stops before a step that lands on the end within tolerance, which would otherwise list the
    // end twice. A 90 s span thus gives 0, 30, 60 and 90.
    if (!(*before > END_TOLERANCE_S)) break;
    outputs.push_back(t);
    const ModifiedJulianDate next = t.add_span(step);
    if (!(t < next)) break;  // a step that does not move (saturated days): end comes next
    t = next;
  }
  outputs.push_back(end);
  return outputs;
}

// Maps each output to the grid node it falls on, or gives up entirely if one of them misses. With
// h = 10, an output at 30.0000005 s is taken as node 3, while one at 30.01 s rejects the whole
// list.
std::optional<std::vector<std::uint32_t>> gj8_direct_indices(std::span<const ModifiedJulianDate> outputs,
                                                             const ModifiedJulianDate& start, double h,
                                                             std::size_t n_grid) {
  if (h == 0.0) return std::nullopt;
  std::vector<std::uint32_t> rows;
  rows.reserve(outputs.size());
  for (const ModifiedJulianDate& e : outputs) {
    const double q = seconds_or_nan(e, start) / h;
    const double k = std::round(q);  // halves away from zero
    // The comparisons are negated so that a NaN offset, from systems that cannot be related, is
    // rejected as well.
    if (!(k >= 0.0) || !(k < static_cast<double>(n_grid)) || !(std::abs(h * (q - k)) <= DIRECT_TOLERANCE_S))
      return std::nullopt;
    rows.push_back(static_cast<std::uint32_t>(k));
  }
  return rows;
}

// Finds the two grid rows around each output and the smallest sorted list of rows to keep, with
// the first and last always in it. Pairs index that list, not the grid. For nodes 0, 10, 20, 30,
// 40 and outputs 0, 25, 40, the samples are rows 0, 2, 3, 4 and the pairs (0, 0), (1, 2), (3, 3).
std::optional<Gj8PairsPlan> gj8_pairs_plan(std::span<const ModifiedJulianDate> outputs,
                                           std::span<const ModifiedJulianDate> grid) {
  if (outputs.empty() || grid.size() < 2) return std::nullopt;
  const auto last = static_cast<std::uint32_t>(grid.size() - 1);
  // Offsets from the first node in seconds, so epochs kept in different time systems compare
  // by their instants.
  std::vector<double> node(grid.size());
  for (std::size_t k = 0; k < grid.size(); ++k) node[k] = seconds_or_nan(grid[k], grid[0]);
  const double d = node[1] - node[0];
  bool uniform = d > 0.0;
  for (std::size_t k = 1; uniform && k < grid.size(); ++k)
    uniform = std::abs((node[k] - node[k - 1]) - d) <= UNIFORM_TOLERANCE_S;

  // Holds grid rows for now, since positions in the sample list settle only after it is sorted and
  // stripped of duplicates.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
  rows.reserve(outputs.size());
  Gj8PairsPlan plan;
  plan.samples = {0, last};
  for (const ModifiedJulianDate& e : outputs) {
    const double t = seconds_or_nan(e, grid[0]);
    if (std::isnan(t)) return std::nullopt;
    std::pair<std::uint32_t, std::uint32_t> row;
    // Outputs at or beyond either end of the grid take the end row twice, so nothing is
    // extrapolated.
    if (t <= node[0]) {
      row = {0, 0};
    } else if (t >= node[last]) {
      row = {last, last};
    } else if (uniform) {
      // With nodes 10 s apart, t = 25 gives k = 2 and the row (2, 3). An output exactly on an
      // inner node still gets two rows here, unlike in the search below.
      double k = std::floor((t - node[0]) / d);
      // Seconds carry the rounding of 1e-9: an epoch on node k may divide to just below k.
      if (k >= 0.0 && k + 1.0 <= static_cast<double>(last) && node[static_cast<std::size_t>(k) + 1] <= t) k += 1.0;
      if (k < 0.0)
        row = {0, 0};
      else if (k >= static_cast<double>(last))
        row = {last, last};
      else
        row = {static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(k) + 1};
    } else {
      // The clamps above leave t strictly between the first and last nodes, so on an ascending
      // grid the search finds neither the beginning nor the end.
      const auto above = std::upper_bound(node.begin(), node.end(), t);
      const auto k = static_cast<std::uint32_t>(above - node.begin()) - 1;  // node[k] <= t < node[k + 1]
      row = node[k] == t ? std::pair{k, k} : std::pair{k, k + 1};
    }
    plan.samples.push_back(row.first);
    if (row.second != row.first) plan.samples.push_back(row.second);
    rows.push_back(row);
  }
  std::sort(plan.samples.begin(), plan.samples.end());
  plan.samples.erase(std::unique(plan.samples.begin(), plan.samples.end()), plan.samples.end());
  const auto position = [&](std::uint32_t row) -> std::optional<std::uint32_t> {
    const auto it = std::lower_bound(plan.samples.begin(), plan.samples.end(), row);
    if (it == plan.samples.end() || *it != row) return std::nullopt;
    return static_cast<std::uint32_t>(it - plan.samples.begin());
  };
  plan.pairs.reserve(rows.size());
  for (const auto& [a, b] : rows) {
    const auto pa = position(a), pb = position(b);
    if (!pa || !pb) return std::nullopt;
    plan.pairs.emplace_back(*pa, *pb);
  }
  if (plan.pairs.size() != outputs.size()) return std::nullopt;
  return plan;
}

// Reading nodes directly is tried just for drag runs, and needs every output on a node. Otherwise
// the pairs plan is used, and if that fails too the plan keeps its default kind.
Gj8SamplingPlan gj8_sampling_plan(std::span<const ModifiedJulianDate> outputs, std::span<const ModifiedJulianDate> grid,
                                  const ModifiedJulianDate& start, double h, bool drag) {
  Gj8SamplingPlan plan;
  if (drag) {
    if (auto direct = gj8_direct_indices(outputs, start, h, grid.size())) {
      plan.kind = Gj8SamplingPlan::Kind::Direct;
      plan.direct = std::move(*direct);
      return plan;
    }
  }
  if (auto pairs = gj8_pairs_plan(outputs, grid)) {
    plan.kind = Gj8SamplingPlan::Kind::Pairs;
    plan.pairs = std::move(*pairs);
  }
  return plan;
}

// Accepts decimal digits with an optional leading plus. Zero, empty text, other characters and
// overflow count as no setting: "+12" gives 12, while "-3" and "1k" give nothing.
std::optional<std::uint64_t> parse_gpu_count(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. At
    // 1844674407370955161 a further 5 just fits in 64 bits and a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

// Counts the satellites whose output fits in one binding after the trailer is set aside. The
// result is at least 1, even when a single satellite does not fit. The switch can lower the count
// but not raise it.
std::uint64_t gj8_chunk_size(std::uint64_t device_limit_bytes, std::uint64_t n_grid,
                             const std::optional<std::string>& max_sats_switch) {
  // The whole output buffer (rows, completion words and trailer) is bound at once.
  const std::uint64_t bytes_per_sat =
      n_grid > (std::numeric_limits<std::uint64_t>::max() - gpu::GJ8_COMPLETION_BYTES) / gpu::GJ8_OUTPUT_ROW_BYTES
          ? std::numeric_limits<std::uint64_t>::max()
          : gpu::GJ8_OUTPUT_ROW_BYTES * n_grid + gpu::GJ8_COMPLETION_BYTES;
  const std::uint64_t room =
      device_limit_bytes > gpu::GJ8_OUTPUT_TRAILER_BYTES ? device_limit_bytes - gpu::GJ8_OUTPUT_TRAILER_BYTES : 0;
  std::uint64_t chunk = std::max<std::uint64_t>(1, room / bytes_per_sat);
  if (auto cap = parse_gpu_count(max_sats_switch)) chunk = std::min(chunk, *cap);
  return chunk;
}

// Bounds the chunk so that satellites times sampled rows stays within the invocations of one
// dispatch. With 1000 workgroups of 64 and 100 rows, the cap would be 640. Zero rows impose no
// limit, and the cap does not fall below 1.
std::uint64_t gj8_sampled_chunk_cap(std::uint64_t sampled_rows, std::uint64_t max_workgroups) {
  if (sampled_rows == 0) return std::numeric_limits<std::uint64_t>::max();
  return std::max<std::uint64_t>(1, max_workgroups * gpu::GJ8_SAMPLE_WORKGROUP_SIZE / sampled_rows);
}

Gj8DragChoice gj8_drag_choice(bool drag, const std::optional<std::string>& fused,
                              const std::optional<std::string>& density_device,
                              const std::optional<std::string>& table_passes) {
  if (!drag) return {};
  Gj8DragChoice choice;
  // Any non-empty value but "0" selects the fused mode, which overrides the other two settings.
  if (fused && !fused->empty() && *fused != "0") {
    choice.mode = Gj8DragMode::Fused;
    return choice;
  }
  choice.mode = density_device && *density_device == "cpu" ? Gj8DragMode::CpuTable : Gj8DragMode::GpuTable;
  // Only 1 to 3 passes are accepted; other text leaves the default in place.
  if (auto passes = parse_gpu_count(table_passes); passes && *passes <= 3)
    choice.table_passes = static_cast<std::uint32_t>(*passes);
  return choice;
}

Gj8DragChoice gj8_drag_choice_from_environment(bool drag) {
  if (!drag) return {};
  const auto fused = env_get("NORVANE_GPU_FUSED_NRLMSISE");
  const auto device = env_get("NORVANE_GPU_NRLMSISE_DENSITY_DEVICE");
  return gj8_drag_choice(drag, fused, device, env_get("NORVANE_GPU_NRLMSISE_TABLE_PASSES"));
}

// Builds one context per epoch, in input order, reusing the NRLMSISE-00 inputs while the UTC day
// and three-hour slot stay the same. Hourly epochs over two days from midnight need 16 builds
// instead of 48. Only the last slot is remembered, so unordered epochs cost extra builds. The
// optional counter includes failed builds.
std::vector<DensityEpochContext> gj8_density_epoch_contexts(std::span<const ModifiedJulianDate> epochs,
                                                            std::size_t* builds) {
  std::vector<DensityEpochContext> contexts(epochs.size());
  std::optional<NrlmsiseInputs> current;
  // The day and slot of the last build tried, so a failed build is not repeated at every epoch
  // of its slot.
  std::optional<std::pair<std::int64_t, int>> tried;
  for (std::size_t k = 0; k < epochs.size(); ++k) {
    DensityEpochContext& context = contexts[k];
    auto utc = epochs[k].to_system(TimeSystem::UTC);
    // The rotation belongs to the UTC instant: an epoch kept in TT would otherwise be rotated by
    // the Earth's angle some seventy seconds off.
    context.teme_to_itrf = gj8_teme_to_itrf_rotation_at(epochs[k]);
    // Without UTC the context keeps its rotation and leaves the other fields at their defaults.
    if (!utc) continue;
    const double t = static_cast<double>(utc->days()) + static_cast<double>(utc->nanoseconds()) / 86400e9;
    context.utc_mjd = t;
    // The same day and slot the inputs are built for, so interpolation never leaves its slot.
    const std::pair<std::int64_t, int> key{static_cast<std::int64_t>(std::floor(t)), three_hour_bin(t)};
    if (tried != key) {
      tried = key;
      NrlmsiseInputs built = NrlmsiseInputs::build_for_epoch(t);
      if (builds != nullptr) ++*builds;
      // A failed build clears the inputs, so indices of the previous slot are not carried into
      // this one.
      if (built.valid)
        current = built;
      else
        current.reset();
    }
    if (current) context.nrlmsise = current->interpolate_at(t);
  }
  return contexts;
}

}  // namespace nv::bodies
