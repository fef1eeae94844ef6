// A roster of satellites propagated with one Gauss-Jackson 8 configuration over one window:
// one ephemeris (or one error) per satellite, sampled at a fixed cadence in a chosen frame.
// The CPU path shares one force-epoch cache and one rotation per sample epoch among all
// satellites and runs one integrator per satellite on the process-wide pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "core/reference_frame.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/ephemeris.hpp"
#include "enums/core_options.hpp"
#include "propagation/integrator/settings.hpp"
#include "propagation/propagation_error.hpp"
#include "propagation/satellite_physical_properties.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// A satellite as it was when added; later changes to the satellite do not reach it.
struct RosterEntry {
  CartesianState initial_state;
  std::string satellite_id;
  SatellitePhysicalProperties physical_properties;
};

struct SatelliteEphemerisResult {
  std::string satellite_id;
  std::expected<Ephemeris, PropagationError> outcome;
};

class BatchIntegrator {
 public:
  // The priority's Gauss-Jackson 8 preset with the force model's drag switched by `drag`.
  BatchIntegrator(PerformancePriority priority, bool drag);
  // Exactly these settings, for a group of satellites that already agree on them.
  explicit BatchIntegrator(IntegratorSettings settings) : settings_(std::move(settings)) {}

  // Refuses a satellite without a Cartesian state.
  std::expected<void, std::string> add_satellite(const Satellite& satellite);
  // The same with the entry (and its result) identified by `roster_id` instead of the
  // satellite's own id, for callers that key satellites apart from their ids.
  std::expected<void, std::string> add_satellite(const Satellite& satellite, std::string roster_id);

  std::size_t size() const { return roster_.size(); }
  bool empty() const { return roster_.empty(); }
  const IntegratorSettings& settings() const { return settings_; }
  const std::vector<RosterEntry>& roster() const { return roster_; }
  // Whether some entry carries this id (repeats are allowed; callers keying results by id ask).
  bool holds_id(const std::string& id) const { return ids_.contains(id); }

  // The refusal text when the window's samples (ceil(span / step) + 2 per entry) pass the
  // bounds of work_limits.hpp, for callers that refuse the whole request; nothing otherwise.
  std::optional<std::string> window_refusal(const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                            TimeSpan step) const;

  // One result per roster entry, in roster order; never fails as a whole. Samples: the entry's
  // initial state, then start + step, start + 2 step, ... and end exactly. A window past the
  // bounds fails every entry with the refusal before anything is allocated.
  std::vector<SatelliteEphemerisResult> propagate_ephemeris(const ModifiedJulianDate& start,
                                                            const ModifiedJulianDate& end, TimeSpan step,
                                                            ReferenceFrame target_frame, DevicePreference device) const;

  // The device path, or why it does not take the request: GpuUnavailable when there is no GPU,
  // GpuUnsupportedSetting naming what it does not take (a backward window, an entry that does not
  // start at `start`, a device without 64-bit floats, ...), Generic when the device failed. The
  // CPU path takes each of these under Auto. `to_cpu`, when given, receives the roster positions
  // whose device results are no answer (a satellite that came down or left its numbers on the
  // device, or whose flight with drag kept apart from the path its densities were taken along):
  // the caller runs them on the CPU.
  std::expected<std::vector<SatelliteEphemerisResult>, PropagationError> propagate_gpu(
      const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step, ReferenceFrame target_frame,
      std::vector<std::size_t>* to_cpu = nullptr) const;

  // The CPU path alone, for a positive finite step; with `only`, just those roster positions
  // (results in that order), on the same force-epoch grid as the whole roster.
  std::vector<SatelliteEphemerisResult> propagate_cpu(const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                                      TimeSpan step, ReferenceFrame target_frame,
                                                      std::span<const std::size_t> only = {}) const;

 private:
  std::vector<RosterEntry> roster_;
  std::unordered_set<std::string> ids_;  // of the roster entries
  IntegratorSettings settings_;
};

}  // namespace nv
