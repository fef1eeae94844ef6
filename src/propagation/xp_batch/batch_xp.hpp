// Many SGP4 propagators (extended-theory or classic) over one common time grid on the
// process-wide pool: one result per satellite in input order, the same for any pool size.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/reference_frame.hpp"
#include "elements/ephemeris.hpp"
#include "enums/core_options.hpp"
#include "propagation/propagation_error.hpp"
#include "propagation/sgp4/sgp4.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// An analytic propagator's state error with the satellite and epoch it concerns; other kinds
// pass unchanged. A decay names `decayed_by`, the theory of the caller's propagator: SGP4 and
// PPT3 report decays with the same kind.
PropagationError wrap_propagation_error_with_satellite(PropagationError error, const std::string& satellite_id,
                                                       const ModifiedJulianDate& epoch,
                                                       const char* decayed_by = "SGP4");

}  // namespace nv

namespace nv::xp {

struct BatchXPEntry {
  std::string satellite_id;
  SGP4 propagator;  // the batch's own copy; the caller's propagator is never touched
};

struct BatchXPResult {
  std::string satellite_id;
  std::expected<Ephemeris, PropagationError> outcome;
};

// Which CPU schedule a call runs.
enum class XPSchedule { Auto, PerSatellite, EpochParallel };

class BatchXP {
 public:
  std::vector<BatchXPEntry> entries;

  static BatchXP create(std::span<const std::pair<std::string, const SGP4*>> pairs);

  // One result per entry in entry order; never fails as a whole. A grid past the bounds of
  // work_limits.hpp fails every entry with its refusal before anything is allocated; a stop
  // request fails the entries still running. `schedule` forces a CPU
  // schedule (an epoch-parallel run still falls back when its preconditions or warm-up fail);
  // `threads` is the worker count the schedule choice and the chunking assume (0: the pool's).
  std::vector<BatchXPResult> propagate(const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step,
                                       ReferenceFrame frame, DevicePreference device,
                                       XPSchedule schedule = XPSchedule::Auto, std::size_t threads = 0);

 private:
  // The fused device path (TEME only): one result per entry, or one error for the whole call.
  std::expected<std::vector<BatchXPResult>, PropagationError> propagate_fused_gpu(
      std::span<const ModifiedJulianDate> grid);

  std::vector<BatchXPResult> propagate_grid(const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                            TimeSpan step, ReferenceFrame frame, DevicePreference device,
                                            XPSchedule schedule, std::size_t threads);
};

// The grid indices in the order that extends an integration in one direction at a time: those
// not before `element_epoch` increasing, then those before it decreasing.
std::vector<std::size_t> xp_epoch_order(std::span<const ModifiedJulianDate> grid,
                                        const ModifiedJulianDate& element_epoch);

}  // namespace nv::xp
