// The device half of the batch: the near-earth group and the non-resonant deep-space prefix
// offered to the GPU, their element values laid out as the kernels read them, and the states or
// failures of a group the device took placed at their input positions.
#include "propagation/sgp4_batch/batch_sgp4.hpp"

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/gpu_thresholds.hpp"
#include "gpu/sgp4_dispatch.hpp"
#include "log/log.hpp"
#include "parallel/pool.hpp"
#include "propagation/sgp4_batch/detail/batch_shared.hpp"

namespace nv::sgp4 {
namespace {

using detail::LOG_TARGET;

}  // namespace

std::uint64_t sgp4_work_threshold() { return config::sgp4_gpu_threshold(); }

std::vector<double> sgp4_device_constants(const Sgp4ElementArrays& a, std::size_t count, bool deep_space) {
  return sgp4_device_constants(a, 0, count, deep_space);
}

std::vector<double> sgp4_device_constants(const Sgp4ElementArrays& a, std::size_t first, std::size_t count,
                                          bool deep_space) {
  const std::vector<double>* near_fields[] = {
      &a.mo,      &a.argpo,  &a.inclo,  &a.nodeo, &a.ecco,  &a.no_unkozai, &a.bstar,  &a.mdot,  &a.argpdot,
      &a.nodedot, &a.nodecf, &a.cc1,    &a.cc4,   &a.cc5,   &a.d2,         &a.d3,     &a.d4,    &a.omgcof,
      &a.xmcof,   &a.delmo,  &a.sinmao, &a.eta,   &a.t2cof, &a.t3cof,      &a.t4cof,  &a.t5cof, &a.radiusearthkm,
      &a.xke,     &a.j2,     &a.j3oj2,  &a.aycof, &a.xlcof, &a.con41,      &a.x1mth2, &a.x7thm1};
  const std::vector<double>* deep_fields[] = {
      &a.dedt, &a.didt, &a.dmdt, &a.dnodt, &a.domdt, &a.zmos, &a.zmol, &a.se2, &a.se3,  &a.si2, &a.si3,   &a.sl2,
      &a.sl3,  &a.sl4,  &a.sgh2, &a.sgh3,  &a.sgh4,  &a.sh2,  &a.sh3,  &a.ee2, &a.e3,   &a.xi2, &a.xi3,   &a.xl2,
      &a.xl3,  &a.xl4,  &a.xgh2, &a.xgh3,  &a.xgh4,  &a.xh2,  &a.xh3,  &a.peo, &a.pgho, &a.pho, &a.pinco, &a.plo};
  std::vector<double> out;
  out.reserve(count * (deep_space ? gpu::SGP4_DEEP_SPACE_FIELDS : gpu::SGP4_NEAR_EARTH_FIELDS));
  const auto from = static_cast<std::ptrdiff_t>(first), to = static_cast<std::ptrdiff_t>(first + count);
  for (const std::vector<double>* field : near_fields)
    out.insert(out.end(), field->begin() + from, field->begin() + to);
  for (std::size_t s = first; s < first + count; ++s) out.push_back(static_cast<double>(a.isimp[s]));
  if (deep_space)
    for (const std::vector<double>* field : deep_fields)
      out.insert(out.end(), field->begin() + from, field->begin() + to);
  return out;
}

namespace {

// Kernel status of an item the device cannot compute faithfully (a deep-space orbit within a
// milliradian of 180 degrees inclination): its satellite is handed back for the CPU.
constexpr std::int32_t STATUS_HANDED_BACK = 8;

// What the device does not take runs on the CPU, whatever the preference: the device declining
// a satellite is no failure of the satellite.
void log_not_taken(const char* group, std::size_t count, std::string_view why) {
  NV_INFO(LOG_TARGET, "BatchSGP4 {} group: {} satellites left to the CPU: {}", group, count, why);
}

// One group on the device: the first `n` satellites of `arrays`, in slices that each fit one
// dispatch. False when the device path did not take the group at all; otherwise every satellite
// of a slice the device ran has its states or first error placed, and the satellites of a slice
// it did not take or failed are listed in `handed_back`, as are those the kernel handed back.
bool run_device_group(const BatchSGP4& batch, bool deep_space, std::size_t n, std::span<const ModifiedJulianDate> grid,
                      ReferenceFrame frame, std::vector<EphemerisKnots>& states,
                      std::vector<std::optional<PropagationError>>& errors, std::vector<std::size_t>& handed_back) {
  std::size_t near_180 = 0;
  const Sgp4ElementArrays& arrays = deep_space ? batch.deep_space : batch.near_earth;
  const std::vector<std::size_t>& indices = deep_space ? batch.deep_space_indices : batch.near_earth_indices;
  const char* group = deep_space ? "deep-space" : "near-earth";
  const std::string batch_error =
      deep_space ? "encountered a GPU deep-space batch error" : "encountered a GPU batch error";
  const std::size_t m = grid.size();

  const std::size_t per_dispatch = gpu::sgp4_satellites_per_dispatch(m, deep_space);
  if (per_dispatch == 0) {
    log_not_taken(group, n, "not one satellite's epochs fit the device");
    return false;
  }
  std::vector<ModifiedJulianDate> utc(m);
  for (std::size_t e = 0; e < m; ++e) {
    auto converted = grid[e].to_system(TimeSystem::UTC);
    if (!converted) return false;
    utc[e] = *converted;
  }
  std::optional<frames::FrameRotations> rotations;
  if (frame != ReferenceFrame::TEME) {
    rotations = frames::precompute_frame_rotations(utc, frame);
    if (!rotations) {
      log_not_taken(group, n, fmt::format("no device rotation to {}", reference_frame_name(frame)));
      return false;
    }
  }
  gpu::Sgp4FrameRotations device_rotations;
  if (rotations) device_rotations = {rotations->values, rotations->needs_velocity_correction};
  if (per_dispatch < n)
    NV_DEBUG(LOG_TARGET, "BatchSGP4 {} group: {} satellites in dispatches of {}", group, n, per_dispatch);

  for (std::size_t lo = 0; lo < n; lo += per_dispatch) {
    const std::size_t count = std::min(per_dispatch, n - lo);
    auto hand_back_slice = [&](std::string_view why) {
      log_not_taken(group, count, why);
      for (std::size_t j = lo; j < lo + count; ++j) handed_back.push_back(j);
    };
    if (parallel::stop_requested()) {
      // The CPU chunks of the handed-back satellites stop at once as well.
      hand_back_slice("stop requested");
      continue;
    }
    std::vector<double> tsince(count * m);
    for (std::size_t e = 0; e < m; ++e)
      for (std::size_t j = 0; j < count; ++j)
        tsince[e * count + j] = sgp4_tsince_minutes(utc[e], batch.element_epochs[indices[lo + j]]);
    auto run = gpu::run_sgp4_group(sgp4_device_constants(arrays, lo, count, deep_space), tsince, count, m, deep_space,
                                   device_rotations);
    if (!run) {
      if (run.error().kind == gpu::DeviceFailure::Kind::DeviceError)
        NV_WARN(LOG_TARGET, "BatchSGP4 GPU dispatch failed: {}", run.error().message);
      hand_back_slice(run.error().message);
      continue;
    }
    for (std::size_t j = 0; j < count; ++j) {
      bool back = false;
      for (std::size_t e = 0; e < m && !back; ++e) back = run->statuses[e * count + j] == STATUS_HANDED_BACK;
      if (back) {
        handed_back.push_back(lo + j);
        ++near_180;
        continue;
      }
      const std::size_t p = indices[lo + j];
      EphemerisKnots& out = states[p];
      out.reserve(m);
      for (std::size_t e = 0; e < m; ++e) {
        const std::size_t k = e * count + j;
        const std::int32_t status = run->statuses[k];
        if (status == 6) {
          // Inside the Earth: the same failure as the CPU path and the single step.
          errors[p] = PropagationError::decayed_below_earth_radius();
          break;
        }
        if (status != 0) {
          errors[p] = PropagationError::invalid_sgp4_state(batch_error);
          break;
        }
        const double* c = &run->states[6 * k];
        // Built whole, as on the CPU path, rather than cleared and then assigned field by field.
        out.push_back(CartesianState{grid[e], CartesianVector{c[0], c[1], c[2]}, CartesianVector{c[3], c[4], c[5]},
                                     std::nullopt, frame});
      }
    }
  }
  if (near_180 > 0)
    NV_INFO(LOG_TARGET, "BatchSGP4 {} group: {} satellites near 180 degrees inclination left to the CPU", group,
            near_180);
  return true;
}

}  // namespace

GpuGroupsTaken BatchSGP4::propagate_gpu(std::span<const ModifiedJulianDate> grid, DevicePreference device,
                                        ReferenceFrame frame, std::vector<EphemerisKnots>& states,
                                        std::vector<std::optional<PropagationError>>& errors) const {
  GpuGroupsTaken taken;
  if (device == DevicePreference::CPU) return taken;
  const std::uint64_t m = grid.size();
  // The threshold is read again per group: the configuration may change between them.
  auto offered = [&](std::size_t n) {
    return device != DevicePreference::Auto || static_cast<std::uint64_t>(n) * m >= sgp4_work_threshold();
  };
  const std::size_t n_near = near_earth.count;
  const std::size_t n_deep = deep_space_non_resonant;
  // Only a group offered to the device asks for it, so Auto below its threshold creates none.
  // An explicit request asks even when the device can take no group (a population of resonant
  // orbits only): a device that declines every satellite leaves them all to the CPU, and only a
  // process without one fails them.
  const bool any_offered = (n_near > 0 && offered(n_near)) || (n_deep > 0 && offered(n_deep));
  taken.device_present = (any_offered || device == DevicePreference::GPU) && gpu::gpu_context() != nullptr;
  taken.near_earth = n_near == 0 || (taken.device_present && offered(n_near) &&
                                     run_device_group(*this, false, n_near, grid, frame, states, errors,
                                                      taken.near_earth_handed_back));
  taken.deep_space = n_deep > 0 && taken.device_present && offered(n_deep) &&
                     run_device_group(*this, true, n_deep, grid, frame, states, errors, taken.deep_space_handed_back);
  return taken;
}

}  // namespace nv::sgp4
