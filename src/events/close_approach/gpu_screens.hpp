// The device branches of the close-approach screens of a constellation: members' cached knots
// packed onto one grid, screened on the GPU in 32-bit floats with a 1 km margin, and every
// candidate refined on the CPU from the 64-bit caches, which restores full precision and applies
// the exact threshold. A branch that cannot serve the request (no device, no common grid, too
// little work under Auto, a device that fails) answers nothing, and the screen runs on the CPU.
#pragma once

#include <optional>
#include <string>
#include <span>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "elements/ephemeris.hpp"
#include "enums/core_options.hpp"
#include "events/close_approach/event_records.hpp"
#include "gpu/conjunction_screen/conjunction_screen.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// What a GPU candidate refers to: the members in screening order (the device's indices), the
// other satellite of a one-against-members screen, the epoch of knot 0 of the packed grid, its
// step, the screening window and the threshold (km).
struct GpuCandidateContext {
  std::span<const Satellite* const> members;
  std::span<const std::string* const> keys;  // the members' keys, which name them in the results
  const Satellite* other = nullptr;
  ModifiedJulianDate knot0;
  double step_seconds = 0;
  ModifiedJulianDate start;
  ModifiedJulianDate end;
  double threshold_km = 0;
  // Interpolation error bounds (km) of the members' arcs (by index) and of the other's: the
  // gate is widened by a pair's two bounds, and the pairs within it are located on the
  // satellites' own propagators. Absent entries count as zero.
  std::span<const double> member_errors;
  double other_error = 0;
};

// The approach near a candidate's offset, by Newton steps of the straight-line closing time on
// the two caches within one knot step of it; nothing when it lies beyond the threshold, a cache
// does not serve the epochs, or the candidate names a member the screen does not hold (dropped
// with a warning: the indices come from device memory).
std::optional<CloseApproach> refine_gpu_candidate_vs_one(const gpu::GPUCloseApproach& candidate,
                                                         const GpuCandidateContext& context);
std::optional<CloseApproach> refine_gpu_candidate_pair(const gpu::GPUCloseApproach& candidate,
                                                       const GpuCandidateContext& context);

// The satellites' packed knots (each count x 6 floats) scattered knot-major: component c of knot
// k of satellite s at (k n + s) 6 + c. Every satellite must hold `count` knots.
std::vector<float> scatter_knots_knot_major(std::span<const ScreeningKnots> satellites, std::uint32_t count);

// The device branch of every member against `other` (members in screening order, `other`
// carrying a TEME cache over the window). Nothing when the screen is to run on the CPU.
std::optional<std::vector<CloseApproach>> gpu_close_approaches_vs_one(
    std::span<const Satellite* const> members, std::span<const std::string* const> keys, const Satellite& other,
    const ModifiedJulianDate& start, const ModifiedJulianDate& end, DevicePreference device, double threshold_km);

// The device branch of every pair of members (in screening order). Nothing when the screen is
// to run on the CPU.
std::optional<std::vector<CloseApproach>> gpu_close_approaches_within(std::span<const Satellite* const> members,
                                                                      std::span<const std::string* const> keys,
                                                                      const ModifiedJulianDate& start,
                                                                      const ModifiedJulianDate& end,
                                                                      DevicePreference device, double threshold_km);

}  // namespace nv
