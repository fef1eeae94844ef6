// The fused device path of BatchXP: every extended-theory entry prepared on the CPU, the batch run
// by the fused kernel (one device thread per satellite), the states decoded into ephemerides.
// Problems of one satellite fail that satellite; problems of the call come back as one error.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "gpu/xp_fused_gpu/xp_fused_dispatch.hpp"
#include "log/log.hpp"
#include "parallel/pool.hpp"
#include "propagation/xp/constants.hpp"
#include "propagation/xp/drag.hpp"
#include "propagation/xp/ls_rp.hpp"
#include "propagation/xp/tesseral.hpp"
#include "propagation/xp_batch/batch_xp.hpp"

namespace nv::xp {

namespace {

constexpr const char* LOG_TARGET = "norvane::propagation::xp_batch";
// Equals 2^32 - 2, so a step count that passes the limit check fits the unsigned 32-bit field it
// is stored in.
constexpr std::uint64_t MAX_FUSED_STEPS = 4294967294ULL;

PropagationError invalid_xp(std::string text) {
  return PropagationError{PropagationErrorKind::InvalidXPState, std::move(text)};
}

// One satellite that passed the CPU checks, held until the batch is flattened. The entry index
// must travel with it because the list is sorted by kernel settings afterwards, so a position in
// that list no longer tells which input it came from.
struct FusedSatellite {
  std::size_t entry = 0;
  std::array<double, gpu::XP_SEED_VALUES> seed{};
  gpu::XpSatParams params;
  ModifiedJulianDate epoch_utc;
  // Used only as the last sort key; the kernel gets the step length through the parameters, not
  // this count.
  std::uint32_t steps = 0;
};

}  // namespace

// Works in three stages: prepare each entry on the CPU, flatten the survivors into arrays indexed
// by sorted position, then scatter the decoded results back to entry order. No entries gives an
// empty success even when the grid is empty too, because that check comes first.
std::expected<std::vector<BatchXPResult>, PropagationError> BatchXP::propagate_fused_gpu(
    std::span<const ModifiedJulianDate> grid) {
  if (entries.empty()) return std::vector<BatchXPResult>{};
  if (grid.empty()) return std::unexpected(PropagationError{PropagationErrorKind::InsufficientData, ""});
  std::vector<ModifiedJulianDate> grid_utc;
  grid_utc.reserve(grid.size());
  for (std::size_t k = 0; k < grid.size(); ++k) {
    // The grid is shared by the whole batch, so one epoch that cannot be converted ends the call
    // instead of failing a single satellite.
    auto utc = grid[k].to_system(TimeSystem::UTC);
    if (!utc)
      return std::unexpected(invalid_xp(k + 1 == grid.size() ? "failed to convert the target epoch to UTC"
                                                             : "failed to convert an output epoch to UTC"));
    grid_utc.push_back(*utc);
  }
  const ModifiedJulianDate& target = grid_utc.back();

  // Each entry must end up with a filled slot: the loop below either calls fail and continues, or
  // adds the entry to the active list, whose slots are filled after decoding.
  std::vector<std::optional<BatchXPResult>> slots(entries.size());
  std::vector<FusedSatellite> active;
  std::vector<double> tesseral_values;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& id = entries[i].satellite_id;
    auto fail = [&](PropagationError error) { slots[i] = BatchXPResult{id, std::unexpected(std::move(error))}; };
    const SGP4XP* xp = entries[i].propagator.xp();
    if (xp == nullptr) {
      fail(invalid_xp("satellite " + id + " is not initialized for XP"));
      continue;
    }
    auto epoch_utc = xp->epoch.to_system(TimeSystem::UTC);
    if (!epoch_utc) {
      fail(invalid_xp("failed to convert the element-set epoch of satellite " + id + " to UTC"));
      continue;
    }
    const double start_minutes = minutes_between(*epoch_utc, grid_utc.front());
    const double end_minutes = minutes_between(*epoch_utc, target);
    if (!xp->seed_row) {
      fail(invalid_xp("failed to extract XP initial state"));
      continue;
    }
    const XpForceContext& ctx = xp->force_context;
    if (xp->sidereal_angle == nullptr) {
      fail(invalid_xp("failed to extract XP runtime"));
      continue;
    }
    const std::vector<double>& seed_row = *xp->seed_row;
    const double n = seed_row.empty() ? 0.0 : seed_row[0];
    // Written as a negated comparison so that NaN is refused along with zero and negative values;
    // infinity needs the separate test. An empty seed row arrives here as 0 and fails the same
    // way.
    if (!(n > 0.0) || !std::isfinite(n)) {
      fail(invalid_xp("failed to compute XP Mode 1 step size"));
      continue;
    }
    // The numerator is 4π, so outside mode 3 a step covers two revolutions at n radians per
    // minute. With n = 0.05 a step is about 251.3 minutes.
    const double step_minutes = ctx.ls_mode == 3 ? 95.0 : 12.566370614359172 / n;
    // The grid may lie before, after or around the element epoch, so the farther end counts: ends
    // at -100 and 1440 minutes give a span of 1440. Only the first and last grid epochs are looked
    // at.
    const double span_minutes = std::max(std::abs(start_minutes), std::abs(end_minutes));
    if (!std::isfinite(span_minutes) || !std::isfinite(step_minutes) || step_minutes == 0.0) {
      fail(invalid_xp("failed to compute a finite XP propagation span"));
      continue;
    }
    // Rounded up so that the last partial step is counted: 1440 minutes at 95 per step is 15.16,
    // hence 16. The floor of 1 covers a grid that sits exactly on the element epoch.
    const double steps = std::max(std::ceil(span_minutes / step_minutes), 1.0);
    if (steps > static_cast<double>(MAX_FUSED_STEPS)) {
      fail(PropagationError{PropagationErrorKind::GpuUnsupportedSetting,
                            fmt::format("XP fused integration for satellite {} requires more than {} steps", id,
                                        std::numeric_limits<std::uint32_t>::max())});
      continue;
    }
    FusedSatellite sat;
    sat.entry = i;
    sat.epoch_utc = *epoch_utc;
    sat.steps = static_cast<std::uint32_t>(steps);
    // A seed row shorter than the array leaves the remaining values at zero, and a longer one is
    // cut off.
    std::copy_n(seed_row.begin(), std::min(seed_row.size(), sat.seed.size()), sat.seed.begin());
    // The element set's resonance table; one built from the seed when the context has none.
    std::vector<double> table = ctx.tesseral_table;
    if (ctx.resonance_on && table.empty()) {
      const Kep kep = eqnx2kep({sat.seed[0], sat.seed[1], sat.seed[2], sat.seed[3], sat.seed[4], sat.seed[5]}, KE);
      table = build_tesseral_table(ctx.resonance_type, kep[1]);
      fill_inclination_functions(table, table.size(), kep[2]);
    }
    gpu::XpSatParams& p = sat.params;
    p.ls_mode = static_cast<std::uint32_t>(ctx.ls_mode);
    p.include_drag = ctx.drag_on ? 1 : 0;
    p.include_tesral = ctx.resonance_on ? 1 : 0;
    p.include_rp = ctx.rp_on ? 1 : 0;
    p.resonance_type = ctx.resonance_type;
    // The offset must be read before this satellite's table is appended. Tables of length 5, 0 and
    // 3 get offsets 0, 5 and 5; the empty one is told apart by its length.
    p.tesseral_offset = static_cast<std::uint32_t>(tesseral_values.size());
    p.tesseral_len = static_cast<std::uint32_t>(table.size());
    tesseral_values.insert(tesseral_values.end(), table.begin(), table.end());
    p.epoch_ds50 = ctx.epoch_ds50;
    p.drag_coeff = ctx.drag_coeff;
    p.rp_coeff = xp->agom;
    p.initial_step = step_minutes;
    p.tesral_epoch_phase = ctx.theta_base;
    active.push_back(std::move(sat));
  }

  // Satellites taking the same force branches and similar step counts share workgroups.
  std::stable_sort(active.begin(), active.end(), [](const FusedSatellite& a, const FusedSatellite& b) {
    // Sorting has to finish before the arrays below are built, since they all use the sorted
    // position as satellite index. Table offsets stay valid because they travel inside the
    // parameters.
    const auto key = [](const FusedSatellite& s) {
      return std::make_tuple(s.params.ls_mode, s.params.include_drag, s.params.include_tesral, s.params.include_rp,
                             s.params.resonance_type, s.steps);
    };
    return key(a) < key(b);
  });

  // Dereferences every slot without a check, so it may run only once no active satellite is still
  // waiting for its result.
  auto finish = [&]() {
    std::vector<BatchXPResult> results;
    results.reserve(slots.size());
    for (auto& slot : slots) results.push_back(std::move(*slot));
    return results;
  };
  if (active.empty()) return finish();
  // Asked only after preparation, so a batch whose entries all failed on the CPU still returns
  // their individual errors on a machine without a usable device.
  if (!gpu::xp_fused_available(drag_density_table))
    return std::unexpected(PropagationError{PropagationErrorKind::GpuUnavailable, ""});

  // The per-epoch arrays are satellite-major: with 10 epochs, satellite 2 at epoch 4 is element
  // 24. Decoding relies on the same layout.
  const std::size_t s_a = active.size(), e = grid.size();
  std::vector<double> seeds(s_a * gpu::XP_SEED_VALUES), minutes(s_a * e);
  std::vector<gpu::XpSatParams> params(s_a);
  // One lunar-solar row per distinct time (equal bit patterns): satellites with equal element
  // epochs share them.
  std::unordered_map<std::uint64_t, std::uint32_t> row_of;
  std::vector<double> distinct;
  std::vector<std::uint32_t> row_index(s_a * e);
  for (std::size_t k = 0; k < s_a; ++k) {
    std::copy(active[k].seed.begin(), active[k].seed.end(), seeds.begin() + k * gpu::XP_SEED_VALUES);
    params[k] = active[k].params;
    for (std::size_t j = 0; j < e; ++j) {
      const double m = minutes_between(active[k].epoch_utc, grid_utc[j]);
      const double ds50 = active[k].params.epoch_ds50 + m / 1440.0;
      minutes[k * e + j] = m;
      // The candidate index is the list's size before the push, so it matches the position the new
      // time takes. Two satellites with the same element epoch on a 100-point grid need 100 rows,
      // not 200.
      auto [it, inserted] =
          row_of.try_emplace(std::bit_cast<std::uint64_t>(ds50), static_cast<std::uint32_t>(distinct.size()));
      if (inserted) distinct.push_back(ds50);
      row_index[k * e + j] = it->second;
    }
  }
  // Row k must belong to distinct time k, because the row indices were already assigned above.
  const std::vector<LsData> rows =
      parallel::map(distinct.size(), [&](std::size_t k) { return getlsdata(distinct[k], EARTH_RADIUS_KM); });
  std::vector<double> ls_rows(rows.size() * gpu::XP_LS_VALUES);
  for (std::size_t k = 0; k < rows.size(); ++k)
    std::copy(rows[k].begin(), rows[k].end(), ls_rows.begin() + k * gpu::XP_LS_VALUES);
  NV_INFO(LOG_TARGET, "BatchXP GPU fused dispatch: {} active satellites, {} epochs", s_a, e);
  // Last chance to stop before the device run; nothing later in this function checks for a stop
  // request.
  if (parallel::stop_requested()) return std::unexpected(PropagationError::interrupted());

  const gpu::XpFusedBatch batch{seeds, params, tesseral_values, minutes, ls_rows, row_index, s_a, e};
  auto device = gpu::run_xp_fused(batch, drag_density_table);
  if (!device) {
    // The device exists and has the kernel; what it did not take is beyond its limits.
    if (device.error().kind == gpu::DeviceFailure::Kind::NotTaken)
      return std::unexpected(PropagationError{PropagationErrorKind::GpuUnsupportedSetting, device.error().message});
    return std::unexpected(invalid_xp("GPU XP fused dispatch failed: " + device.error().message));
  }
  // Decoding reads the states through a raw pointer, so both sizes must be confirmed first.
  if (device->codes.size() != s_a || device->states.size() != s_a * e * 6)
    return std::unexpected(invalid_xp("GPU XP fused dispatch returned an unexpected satellite count"));

  const std::vector<std::expected<Ephemeris, PropagationError>> decoded =
      parallel::map(s_a, [&](std::size_t k) -> std::expected<Ephemeris, PropagationError> {
        const std::string& id = entries[active[k].entry].satellite_id;
        if (const std::int32_t code = device->codes[k]; code != 0)
          return std::unexpected(invalid_xp(fmt::format("GPU XP fused propagation returned error code {}", code)));
        std::vector<CartesianState> states;
        states.reserve(e);
        for (std::size_t j = 0; j < e; ++j) {
          const double* v = device->states.data() + (k * e + j) * 6;
          // One non-finite component drops the satellite's whole ephemeris; no shortened one is
          // returned.
          if (!std::all_of(v, v + 6, [](double x) { return std::isfinite(x); }))
            return std::unexpected(invalid_xp("GPU XP propagation produced a non-finite state for satellite " + id));
          CartesianState state;
          // Takes the caller's epoch, not the UTC copy, so the output keeps the grid's own time
          // system.
          state.epoch = grid[j];
          state.position = CartesianVector{v[0], v[1], v[2]};
          state.velocity = CartesianVector{v[3], v[4], v[5]};
          state.reference_frame = ReferenceFrame::TEME;
          states.push_back(state);
        }
        auto ephemeris = Ephemeris::from_states_placeholder_norad(id, std::move(states));
        if (!ephemeris) return std::unexpected(PropagationError{PropagationErrorKind::MissingSatelliteState, id});
        return std::move(*ephemeris);
      });
  for (std::size_t k = 0; k < s_a; ++k) {
    // Undoes the sort by writing each result to the slot of its original entry.
    const std::size_t i = active[k].entry;
    slots[i] = BatchXPResult{entries[i].satellite_id, decoded[k]};
  }
  return finish();
}

}  // namespace nv::xp
