// The host-side plan of a batch Gauss-Jackson 8 run on the GPU, everything that needs no device:
// the fixed step, the force-epoch and output grids, how the output epochs are read from the grid
// (DIRECT rows, PAIRS of bracketing rows, or the FULL grid), the chunk size, the drag switches of
// the environment and the per-epoch contexts of a density table built on the CPU.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "forces/atmosphere/nrlmsise/inputs.hpp"
#include "bodies/batch_integrator/batch_integrator.hpp"
#include "bodies/batch_integrator/gpu_density_table.hpp"
#include "time/modified_julian_date.hpp"

namespace nv::bodies {

// Force epochs before the first Gauss-Jackson step: the start, then five stages of each of the
// eight start-up steps.
inline constexpr std::uint32_t GJ8_STARTUP_FORCE_EPOCHS = 41;
// Grid nodes of the start-up (the start and the eight start-up steps).
inline constexpr std::uint32_t GJ8_STARTUP_NODES = 9;

// The fixed step of a run, signed with the window: the smallest default step of the roster
// (velocity-less entries taken at rest), capped by |output step| and the settings' ceiling; NaN
// candidates are ignored.
double gj8_step_seconds(std::span<const RosterEntry> roster, double output_step_s, double step_ceiling_s,
                        double span_s);

// Gauss-Jackson steps after the start-up for a window of span_s at step h; nothing when the
// window is not longer than the eight start-up steps (or h is zero), which the caller answers by
// falling back to the CPU.
std::optional<std::uint64_t> gj8_steps_after_startup(double span_s, double h);

// start + offset in start's own system, the offset rounded to whole nanoseconds (halves away
// from zero); an offset of 0 gives start itself.
ModifiedJulianDate gj8_epoch_at(const ModifiedJulianDate& start, double offset_s);

// The 41 + n_after force epochs: the start, the five stages (0.2, 0.3, 0.8, 8/9, 1) of each
// start-up step, then start + k h for k = 9 .. 8 + n_after.
std::vector<ModifiedJulianDate> gj8_force_epochs(const ModifiedJulianDate& start, double h, std::uint64_t n_after);
// The n_after + 9 grid nodes start + k h (output row k of the kernel).
std::vector<ModifiedJulianDate> gj8_grid_epochs(const ModifiedJulianDate& start, double h, std::uint64_t n_after);

// start, start + step, ... while more than a nanosecond before end, then end itself. Nothing when
// end cannot be brought into an epoch's time system.
std::optional<std::vector<ModifiedJulianDate>> gj8_output_epochs(const ModifiedJulianDate& start,
                                                                 const ModifiedJulianDate& end, TimeSpan step);

// One grid row per output epoch, when every output epoch lies within a microsecond of a node.
std::optional<std::vector<std::uint32_t>> gj8_direct_indices(std::span<const ModifiedJulianDate> outputs,
                                                             const ModifiedJulianDate& start, double h,
                                                             std::size_t n_grid);

// The grid rows read back (sorted, distinct) and, per output epoch, the positions in that list of
// the two rows that bracket it (the same position twice for an epoch read from one row).
struct Gj8PairsPlan {
  std::vector<std::uint32_t> samples;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
};

// Always lists the first and last nodes. Nothing when there is no output epoch or the grid has
// fewer than two nodes.
std::optional<Gj8PairsPlan> gj8_pairs_plan(std::span<const ModifiedJulianDate> outputs,
                                           std::span<const ModifiedJulianDate> grid);

struct Gj8SamplingPlan {
  enum class Kind { Direct, Pairs, Full };
  Kind kind = Kind::Full;
  std::vector<std::uint32_t> direct;  // Direct: one row per output epoch
  Gj8PairsPlan pairs;                 // Pairs
};

// DIRECT with drag when every output epoch sits on a node; otherwise PAIRS when possible; else FULL.
Gj8SamplingPlan gj8_sampling_plan(std::span<const ModifiedJulianDate> outputs, std::span<const ModifiedJulianDate> grid,
                                  const ModifiedJulianDate& start, double h, bool drag);

// An environment count: an optional "+", then digits only, fitting 64 bits, above zero.
std::optional<std::uint64_t> parse_gpu_count(const std::optional<std::string>& text);

// Satellites per chunk: as many as the output buffer (48-byte rows of n_grid nodes and a completion
// word per satellite, and a trailing word) the device's largest buffer and binding hold (at least
// one), lowered by an accepted NORVANE_GPU_MAX_SATS_PER_CHUNK.
std::uint64_t gj8_chunk_size(std::uint64_t device_limit_bytes, std::uint64_t n_grid,
                             const std::optional<std::string>& max_sats_switch);

// Satellites per chunk the sampling pass takes in its one row of at most `max_workgroups`
// workgroups, an invocation per satellite and sampled row; no bound without sampled rows (the
// FULL read-back).
std::uint64_t gj8_sampled_chunk_cap(std::uint64_t sampled_rows, std::uint64_t max_workgroups);

enum class Gj8DragMode { None, Fused, CpuTable, GpuTable };

struct Gj8DragChoice {
  Gj8DragMode mode = Gj8DragMode::None;
  std::uint32_t table_passes = 1;
};

// The drag mode of a chunk from the three NORVANE_GPU_* switches (values as read; nothing when
// absent): NORVANE_GPU_FUSED_NRLMSISE any non-empty value but "0"; else the density table on the
// CPU for NORVANE_GPU_NRLMSISE_DENSITY_DEVICE exactly "cpu", on the GPU otherwise; table passes
// from NORVANE_GPU_NRLMSISE_TABLE_PASSES when it is a count of 1, 2 or 3, else 1.
Gj8DragChoice gj8_drag_choice(bool drag, const std::optional<std::string>& fused,
                              const std::optional<std::string>& density_device,
                              const std::optional<std::string>& table_passes);
// The same with the process environment.
Gj8DragChoice gj8_drag_choice_from_environment(bool drag);

// The density context of every force epoch: the TEME-to-ITRF rotation and the NRLMSISE-00 indices
// at the epoch's UTC instant (inputs built again only when the UTC day or 3-hour slot changes);
// an epoch without a UTC instant has no time and no indices. `builds` counts the input builds.
std::vector<DensityEpochContext> gj8_density_epoch_contexts(std::span<const ModifiedJulianDate> epochs,
                                                            std::size_t* builds = nullptr);

}  // namespace nv::bodies
