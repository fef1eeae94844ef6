// A time-ordered table of states of one object (its knots), with the metadata lookups use:
// the uniform-grid description, the radius bounds and, for body vector tables, a time line
// that runs continuously through leap seconds. Lookups interpolate between the bracketing
// knots and answer the nearer end knot, unchanged, at or outside the span.
//
// Epochs are ordered as stored (days, nanoseconds, time-system value) without conversion;
// spans between knot epochs are taken in the later operand's system. A span that cannot be
// formed (mixed time systems without the conversion tables) never fails a lookup: the uniform
// path falls back to the search, and a bracket without a length answers its earlier knot; the
// grid builders treat such an interval as breaking the grid.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/ephemeris_knots.hpp"
#include "elements/ephemeris_error.hpp"
#include "frames/state_pair.hpp"
#include "json/reader.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// Intervals within this many seconds of the step still count as the step.
inline constexpr double UNIFORM_GRID_TOLERANCE_SECONDS = 1e-5;

struct UniformGrid {
  ModifiedJulianDate start_epoch;
  std::optional<double> step_seconds;
  bool is_uniform = true;

  // The constant-time index path needs a positive step that every interval keeps.
  bool usable() const { return is_uniform && step_seconds && *step_seconds > 0.0; }
};

// Continuous seconds: UTC seconds after the anchor plus the change of TAI-UTC since the
// anchor, so they run through leap seconds without a jump.
struct ContinuousTimeline {
  ModifiedJulianDate anchor_utc;
  // (threshold_seconds, offset_seconds), ascending: from the threshold (UTC seconds after the
  // anchor) on, the offset is added to UTC seconds.
  std::vector<std::pair<double, double>> leap_steps;
  std::vector<double> tags_seconds;  // one per knot
  double inverse_mean_step = 0.0;
};

// The knots of a uniform grid that cover a window, borrowed from the table: knots
// [first, first + count) of `knots`.
struct UniformWindow {
  const EphemerisKnots* knots;
  std::size_t first;
  std::size_t count;  // at least two
  double step_seconds;
};

// The same window copied into owned position (km) and velocity (km/s) arrays.
struct EphemerisWindow {
  std::vector<Eigen::Vector3d> positions;
  std::vector<Eigen::Vector3d> velocities;
  ModifiedJulianDate start_epoch;  // epoch of the window's first knot
  double step_seconds;
};

// The same window packed for the device screen: x, y, z (km), vx, vy, vz (km/s) per knot, each
// rounded to the nearest f32, 24 bytes per knot with no gaps, so it copies straight into the
// screening buffers.
struct ScreeningKnots {
  std::vector<float> knots;
  double step_seconds;
  std::uint32_t knot_count;
  ModifiedJulianDate start_epoch;  // epoch of the window's first knot
};

class Ephemeris {
 public:
  std::string satellite_id;
  EphemerisKnots knots;
  std::int32_t norad_id = 99999;
  UniformGrid uniform_grid;
  std::optional<std::pair<double, double>> cached_radius_bounds;
  std::optional<ContinuousTimeline> continuous_timeline;

  // One knot, room for `capacity`; grid starting at it with no step; radius bounds at its norm.
  static Ephemeris from_states(std::string satellite_id, std::optional<std::int32_t> norad_id, CartesianState first,
                               std::size_t capacity);
  // The states as given (order trusted), NORAD number 99999, grid and radius bounds computed;
  // nothing for an empty sequence.
  static std::optional<Ephemeris> from_states_placeholder_norad(std::string satellite_id,
                                                                std::vector<CartesianState> states);

  // The same with the grid metadata and radius bounds the caller already holds (a batch whose
  // arcs share one epoch grid and whose bounds were kept while the states were written); they
  // must be what the knots give, since nothing is recomputed.
  static Ephemeris from_states_with_metadata(std::string satellite_id, EphemerisKnots knots, UniformGrid grid,
                                             std::pair<double, double> radius_bounds);
  // from_states_placeholder_norad for knots already stored.
  static std::optional<Ephemeris> from_knots_placeholder_norad(std::string satellite_id, EphemerisKnots knots);

  // Appends without conversion or order check; drops the radius bounds and the time line. A
  // grid already computed stays in use only while the new knot keeps its cadence: a stale grid
  // would send lookups to the wrong bracket.
  void push_state(CartesianState state);
  // Ordered insertion; a knot with an equal epoch (all three parts) is replaced. Updates a
  // uniform grid around the written knot, widens cached radius bounds (a replaced knot's radius
  // stays inside them) and drops the time line.
  void insert_state(CartesianState state);

  // ---- queries: read-only, lock-free, allocation-free -----------------------------------
  // Nothing only for an empty table. An epoch at a knot, before the first or after the last
  // gives that knot unchanged; otherwise the interpolated state at `epoch` in the earlier
  // knot's frame, without acceleration.
  std::optional<CartesianState> state_at_epoch(const ModifiedJulianDate& epoch) const;
  // The position of the same lookup (km).
  std::optional<Eigen::Vector3d> position_at_epoch(const ModifiedJulianDate& epoch) const;
  // (r_min, r_max) km: the cached pair, else computed over the knots; nothing when empty.
  std::optional<std::pair<double, double>> radius_bounds() const;
  std::optional<std::pair<ModifiedJulianDate, ModifiedJulianDate>> get_epoch_range() const;
  bool covers_epoch(const ModifiedJulianDate& epoch) const;
  // Only start >= first and end <= last are required; start may lie after end.
  bool covers_range(const ModifiedJulianDate& start, const ModifiedJulianDate& end) const;

  // ---- windows over a uniform grid ------------------------------------------------------
  // The contiguous knots covering [start, end]: nothing unless the grid is usable, the table
  // covers both ends and at least two knots result. Two divisions, no search.
  std::optional<UniformWindow> uniform_window(const ModifiedJulianDate& start, const ModifiedJulianDate& end) const;
  // As uniform_window, copied; nothing when a knot of the window has no velocity.
  std::optional<EphemerisWindow> window_states(const ModifiedJulianDate& start, const ModifiedJulianDate& end) const;
  // As uniform_window, packed; nothing when a knot of the window has no velocity.
  std::optional<ScreeningKnots> pack_screening_knots(const ModifiedJulianDate& start,
                                                     const ModifiedJulianDate& end) const;

  // Joins two overlapping arcs of one object where they are closest: the earlier arc's knots up
  // to that epoch, then the later arc's knots after it. CannotStitch for an empty arc, arcs that
  // do not overlap, or no comparable separation.
  static std::expected<Ephemeris, EphemerisError> stitch_states(const Ephemeris& a, const Ephemeris& b);
  // Where stitch_states hands over from `early` (the arc that starts first) to `late`: the first
  // epoch of their overlap (its ends and every knot of either arc inside it) at which the two
  // interpolated positions are closest. Epochs up to it belong to `early`, later ones to `late`.
  // None for an empty arc, arcs that do not overlap, or no comparable separation.
  static std::optional<ModifiedJulianDate> stitch_crossover(const Ephemeris& early, const Ephemeris& late);

  // ---- JSON -------------------------------------------------------------------------------
  // The compact document {"satellite_id","norad_id","states","uniform_grid",
  // "cached_radius_bounds","continuous_timeline"}, every member written, absent values and
  // non-finite numbers of the record's own fields as null. Nothing is recomputed or checked.
  void write_json(std::string& out) const;
  std::string to_json() const;
  // The object (members in any order, unknown ones skipped, a repeated one refused) or the array
  // of member values in that order (the time line may be left off). The record is taken as
  // read: knots are not checked and grid, bounds and time line are not recomputed; only the
  // time line's inverse mean step is derived from its tags.
  static json::Result<Ephemeris> read_json(json::Reader& reader);
  static json::Result<Ephemeris> from_json(std::string_view text);
};

// Recomputes the grid and the radius bounds from the knots; the time line is left alone.
void ephemeris_grid_and_radius_bounds(Ephemeris& ephemeris);
// The grid metadata that ephemeris_grid_and_radius_bounds gives knots at these epochs.
UniformGrid uniform_grid_of(std::span<const ModifiedJulianDate> epochs);

// Interpolation between bracketing knots a (earlier) and b (later): quintic Hermite when both
// carry velocity and acceleration, cubic when both carry velocity, else linear in position
// without velocity. h is the interval in seconds, s the fraction (not clamped).
CartesianState interpolate_state_between(const CartesianState& a, const CartesianState& b,
                                         const ModifiedJulianDate& epoch);
CartesianState hermite_state(const CartesianState& a, const CartesianState& b, const ModifiedJulianDate& epoch,
                             double h, double s);
Eigen::Vector3d interpolate_position_between(const CartesianState& a, const CartesianState& b,
                                             const ModifiedJulianDate& epoch);
Eigen::Vector3d hermite_position(const CartesianState& a, const CartesianState& b, double h, double s);

// The first knot whose epoch does not follow the one before it in the stored ordering (an
// earlier or an equal epoch); nothing when the epochs strictly ascend. Lookups assume the
// order, and two states at one instant would make the interpolation around them follow
// neither, so tables built from outside input are checked with it.
std::optional<std::size_t> first_knot_out_of_order(std::span<const CartesianState> states);
// "state 3 at <epoch> precedes state 2 at <epoch>", or "state 3 at <epoch> repeats the epoch of
// state 2" for an equal epoch, for the knot `k` that check found.
std::string knot_order_error(std::span<const CartesianState> states, std::size_t k);
// The same check as instants: knots appended one by one may be tagged in different time
// systems, whose stored readings do not order them. Fails when a conversion between two
// neighbours' systems needs a table that cannot be loaded. Writers check with it, so that
// nothing they write is refused when it is read back.
std::expected<std::optional<std::size_t>, ReferenceDataError> first_knot_out_of_instant_order(
    const EphemerisKnots& knots);
std::string knot_order_error(const EphemerisKnots& knots, std::size_t k);

// (r_min, r_max) of the knot position norms: running minimum from +inf and maximum from 0,
// replaced only by a strictly smaller or larger value (a NaN norm is never selected).
std::optional<std::pair<double, double>> radius_bounds_of(const EphemerisKnots& states);

// Nothing when the leap-second table cannot be loaded or is empty, a knot's UTC day precedes
// every row, or a knot's epoch cannot be converted to UTC.
std::optional<ContinuousTimeline> build_continuous_timeline(const EphemerisKnots& states);

// A J2000 sample (km, km/s) as a TEME position and velocity at the epoch; the velocity also
// carries the rate of the rotation between the frames (central difference over +-3600 s).
std::expected<frames::StatePair, Error> teme_state_from_j2000_sample(const ModifiedJulianDate& epoch,
                                                                     const Eigen::Vector3d& position,
                                                                     const Eigen::Vector3d& velocity);

// A handle shared by the Python objects and the caches that hand out one record: reads go to
// the shared record, and the first change made through a handle that is not the only owner
// copies the record first, so a change is never seen through another handle.
class SharedEphemeris {
 public:
  // An empty record, so that lists and optional arguments of handles can be filled in place.
  SharedEphemeris() : SharedEphemeris(Ephemeris{}) {}
  explicit SharedEphemeris(Ephemeris record) : record_(std::make_shared<Ephemeris>(std::move(record))) {}

  const Ephemeris& get() const { return *record_; }
  const Ephemeris* operator->() const { return record_.get(); }
  // A handle with its own copy of the record.
  SharedEphemeris deep_copy() const { return SharedEphemeris(*record_); }
  // The record for a change, copied first when another handle shares it. The caller holds
  // this handle exclusively; a handle that is the only owner cannot gain a new sharer
  // meanwhile, so the count cannot rise behind the check.
  Ephemeris& make_mut() {
    if (record_.use_count() != 1) record_ = std::make_shared<Ephemeris>(*record_);
    return *record_;
  }
  bool shares_with(const SharedEphemeris& other) const { return record_ == other.record_; }
  // True when no other handle shares the record, so make_mut() changes it without a copy.
  bool sole_owner() const { return record_.use_count() == 1; }

 private:
  std::shared_ptr<Ephemeris> record_;
};

}  // namespace nv
