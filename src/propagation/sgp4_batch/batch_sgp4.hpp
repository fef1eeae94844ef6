// Many classic SGP4/SDP4 element sets over one common time grid: the records laid out as
// arrays, near-earth and deep-space satellites in separate groups, the per-epoch setups and the
// chunks run on the process-wide pool, and one result per satellite in input order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/bulk_region.hpp"
#include "core/reference_frame.hpp"
#include "elements/ephemeris.hpp"
#include "enums/core_options.hpp"
#include "frames/teme_transform.hpp"
#include "propagation/propagation_error.hpp"
#include "propagation/sgp4/satrec.hpp"
#include "propagation/sgp4/sgp4.hpp"
#include "propagation/sgp4_batch/element_arrays.hpp"
#include "time/modified_julian_date.hpp"

namespace nv::sgp4 {

// One satellite handed to the batch: its id, its initialised record and the element epoch (UTC).
struct BatchSGP4Member {
  std::string satellite_id;
  const satrec* record = nullptr;
  ModifiedJulianDate element_epoch;
};

// A satellite's result: its ephemeris, or the first failure recorded for it.
struct BatchSGP4Result {
  std::string satellite_id;
  std::expected<Ephemeris, PropagationError> outcome;
};

// The per-epoch work shared by all satellites: the epoch in UTC and its frame rotation.
struct EpochSetup {
  ModifiedJulianDate utc;
  std::optional<frames::TEMEFrameTransform> transform;
  std::optional<std::string> failure;
};

// The setups of every grid epoch. A grid wholly in UTC bound for TEME needs neither a
// conversion nor a rotation, so nothing is stored per epoch: the grid itself answers. Any other
// grid or target keeps one EpochSetup per epoch.
class EpochSetups {
 public:
  // The grid must outlive the setups.
  EpochSetups(std::span<const ModifiedJulianDate> grid, ReferenceFrame frame);

  // The failure text of epoch k, or null when its setup succeeded.
  const std::string* failure(std::size_t k) const {
    return per_epoch_.empty() || !per_epoch_[k].failure ? nullptr : &*per_epoch_[k].failure;
  }
  // The first epoch whose setup failed, or the grid size when none did.
  std::size_t first_failure() const { return first_failure_; }
  const ModifiedJulianDate& utc(std::size_t k) const { return per_epoch_.empty() ? grid_[k] : per_epoch_[k].utc; }
  // The rotation to the target of a successful epoch; null when the target is TEME and the grid
  // needed no setup.
  const frames::TEMEFrameTransform* transform(std::size_t k) const {
    return per_epoch_.empty() ? nullptr : &*per_epoch_[k].transform;
  }

 private:
  std::span<const ModifiedJulianDate> grid_;
  std::vector<EpochSetup> per_epoch_;
  std::size_t first_failure_ = 0;
};

// States buffers passed between the satellites of one batch. New arcs are carved from regions
// of several megabytes (see BulkRegion) rather than taken one by one from the heap: the workers
// that write an arc fault its pages in as they write, and the regions of a replaced generation,
// once its last arcs are dropped, serve the next generation's arcs without new faults. The caller
// may also name, per input position, the states of an arc that the satellite's new arc will
// replace; once that new arc is complete the old buffer is taken over and handed to a satellite
// whose arc is still to be written, so its states land in memory already in use.
class ArcBuffers {
 public:
  // `previous` is empty or holds one entry per input position (null: nothing to take over);
  // `arcs` is how many arcs the batch will take at most, so the last region is no larger than
  // they need.
  ArcBuffers(std::span<EphemerisKnots* const> previous, std::size_t states_per_arc, std::size_t arcs = 0)
      : previous_(previous), states_per_arc_(states_per_arc), arcs_left_(arcs) {}

  // An empty buffer with room for an arc.
  EphemerisKnots take();
  // Satellite `index` has its new arc: the buffer of the arc it replaces is free.
  void retire(std::size_t index);
  // A buffer no longer needed. Kept for another arc only when it has room for one and not
  // much more, so an arc never holds far more memory than its states need.
  void give(EphemerisKnots buffer);

  // The bytes of the regions arcs are carved from: few enough regions that mapping them costs
  // nothing beside the states, small enough that one arc kept alive elsewhere holds little
  // memory besides its own.
  static constexpr std::size_t REGION_BYTES = std::size_t{8} << 20;

 private:
  std::span<EphemerisKnots* const> previous_;
  std::size_t states_per_arc_;
  std::size_t arcs_left_;
  std::mutex mutex_;
  std::vector<EphemerisKnots> free_;
  std::shared_ptr<const BulkRegion> region_;
  std::size_t region_next_ = 0;  // the next arc's offset in bytes
  std::size_t region_arcs_ = 0;  // arcs still to be carved from region_
};

// A unit of parallel CPU work: its own copy of a slice of one group.
struct Sgp4BatchChunk {
  Sgp4ElementArrays arrays;
  std::vector<std::size_t> indices;
  bool deep_space = false;
};

struct Sgp4ChunkFailure {
  std::size_t index;
  PropagationError error;
};

struct Sgp4ChunkResult {
  std::vector<EphemerisKnots> states;  // per chunk satellite
  // Per chunk satellite: the least and greatest squared position norm of its states, kept while
  // they are written so that assembling its ephemeris needs no second pass over them.
  std::vector<std::pair<double, double>> squared_radius_bounds;
  std::vector<std::size_t> indices;
  std::vector<Sgp4ChunkFailure> failures;  // in the order they occurred
};

// Which groups the device path took.
struct GpuGroupsTaken {
  bool near_earth = false;
  bool deep_space = false;
  // Positions in the group's arrays of satellites of a taken group that the device handed back:
  // a slice of the group whose dispatch the device did not take or failed, and deep-space orbits
  // whose perturbed inclination came close to 180 degrees. They run on the CPU.
  std::vector<std::size_t> near_earth_handed_back;
  std::vector<std::size_t> deep_space_handed_back;
  // Whether the process has a GPU at all (asked only when the preference is not CPU). Without
  // one an explicit GPU request fails its satellites; a device that declines some leaves them to
  // the CPU under either preference.
  bool device_present = false;
};

class BatchSGP4 {
 public:
  std::vector<std::string> satellite_ids;
  Sgp4ElementArrays near_earth;
  std::vector<std::size_t> near_earth_indices;
  Sgp4ElementArrays deep_space;  // non-resonant satellites first
  std::vector<std::size_t> deep_space_indices;
  std::vector<ModifiedJulianDate> element_epochs;
  std::size_t deep_space_non_resonant = 0;

  static BatchSGP4 create(std::span<const BatchSGP4Member> members);
  // The (satellite id, propagator) pairs of the callers; each propagator holds a classic record.
  static BatchSGP4 create(std::span<const std::pair<std::string, const SGP4*>> pairs);

  // One entry per satellite in input order; never fails as a whole. A grid past the bounds of
  // work_limits.hpp fails every satellite with its refusal before anything is allocated; a stop
  // request fails the satellites whose arcs it cut short. `previous_arcs` (empty, or
  // one entry per input position) names states the caller will replace with a satellite's new
  // arc once it succeeds: their buffers may be taken over (left empty) for the new arcs, but only
  // after that satellite's new arc is complete, so a satellite that fails keeps its old states.
  std::vector<BatchSGP4Result> propagate(const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan step,
                                         DevicePreference device, ReferenceFrame frame,
                                         std::span<EphemerisKnots* const> previous_arcs = {}) const;
  // The same over a grid already built.
  std::vector<BatchSGP4Result> propagate_grid(std::vector<ModifiedJulianDate> grid, DevicePreference device,
                                              ReferenceFrame frame,
                                              std::span<EphemerisKnots* const> previous_arcs = {}) const;

  // Offers the near-earth group and the non-resonant deep-space prefix to the GPU, in that order.
  // For a group the device path took, its satellites' states or first errors are placed at their
  // input positions in `states` and `errors`.
  GpuGroupsTaken propagate_gpu(std::span<const ModifiedJulianDate> grid, DevicePreference device, ReferenceFrame frame,
                               std::vector<EphemerisKnots>& states,
                               std::vector<std::optional<PropagationError>>& errors) const;

  // The grid of propagate: start, start + step, ... before end, then end; only end when start is
  // not before end. `step` must be positive.
  static std::vector<ModifiedJulianDate> epoch_grid(const ModifiedJulianDate& start, const ModifiedJulianDate& end,
                                                    TimeSpan step);
};

// The work size (satellites x epochs) from which Auto offers a group to the GPU.
std::uint64_t sgp4_work_threshold();

// Minutes from an element epoch to a UTC grid epoch, from whole days and nanoseconds.
double sgp4_tsince_minutes(const ModifiedJulianDate& utc, const ModifiedJulianDate& element_epoch);

// The element values of the first `count` satellites as the GPU kernels read them: field-major,
// isimp last of the near-earth fields, then (deep space) the deep-space fields.
std::vector<double> sgp4_device_constants(const Sgp4ElementArrays& arrays, std::size_t count, bool deep_space);
// The same for satellites [first, first + count).
std::vector<double> sgp4_device_constants(const Sgp4ElementArrays& arrays, std::size_t first, std::size_t count,
                                          bool deep_space);

// One grid epoch in UTC with its transform to `frame`, or the failure text.
EpochSetup sgp4_batch_epoch_setup(const ModifiedJulianDate& epoch, ReferenceFrame frame);

// One chunk over all grid epochs, epochs in grid order; its arcs' buffers come from `buffers`
// (when given), which takes over the replaced arcs of the satellites the chunk completes.
Sgp4ChunkResult sgp4_batch_chunk(Sgp4BatchChunk chunk, std::span<const ModifiedJulianDate> grid,
                                 const EpochSetups& setups, std::span<const ModifiedJulianDate> element_epochs,
                                 ReferenceFrame frame, ArcBuffers* buffers = nullptr);

// The CPU path without the states: the same chunks over the same grid (TEME), with each
// epoch's positions summed into a checksum instead of kept. For measurements of the kernel.
double sgp4_batch_kernel_checksum(const BatchSGP4& batch, const ModifiedJulianDate& start,
                                  const ModifiedJulianDate& end, TimeSpan step);

}  // namespace nv::sgp4
