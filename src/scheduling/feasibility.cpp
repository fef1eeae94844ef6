/*
 * Works out whether, when and on which sensor a task can be observed. A task and a sensor give a
 * look duration and a setup gap; the slot search then moves through the pair's access windows,
 * jumping past reservations until look and gap fit. Reservations are kept sorted by block start,
 * one gap ahead of the look, either as full lists or as compact bounds with the same ordering.
 * best_placement runs this search over the allowed sensors and returns the preferred slot, or the
 * most telling failure reason. Earth-sight clipping cuts access windows down to the spans where
 * the line of sight clears the ellipsoid.
 */
#include "scheduling/feasibility.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "access/sensor_access_grid.hpp"
#include "elements/ephemeris.hpp"
#include "elements/geodetic.hpp"

namespace nv {
namespace {

// Takes the place of an infinite duration or gap, which a TimeSpan cannot hold.
constexpr TimeSpan LARGEST_SPAN{MAX_EPOCH_DAYS, NANOSECONDS_PER_DAY - 1};
constexpr TimeSpan SAMPLE_LOOK{0, 10'000'000'000};
constexpr TimeSpan RESOLVE_LOOK{0, 5'000'000'000};

// The ordering by which the binary searches over a BusyList work; a list that is not sorted by
// block start gives wrong answers.
bool block_start_before(const BusyInterval& interval, const ModifiedJulianDate& epoch) {
  return interval.block_start < epoch;
}

}  // namespace

// reason_code finds a code again by comparing these texts, so each must stay distinct, and
// rewording one means stored texts are no longer recognised. Other yields an empty text because
// its wording lives in the Reason itself.
std::string_view reason_text(ReasonCode code) {
  switch (code) {
    case ReasonCode::NotInAllowlist:
      return "no sensor in the request allowlist is available in the network";
    case ReasonCode::NoAccessWindow:
      return "no feasible access window";
    case ReasonCode::NoSlot:
      return "no feasible slot within access windows (sensor occupied or insufficient room for duration plus slew "
             "gap)";
    case ReasonCode::GridNoCovariance:
      return "GridSearch requires a covariance on the target to size the angular raster";
    case ReasonCode::ResolveNoResolution:
      return "Resolve requires an angular_resolution on the sensor to test the resolution gate";
    case ReasonCode::ResolveTooFine:
      return "Resolve pair separation subtends less than the sensor's angular resolution at this range";
    case ReasonCode::DwellNegative:
      return "Dwell duration must be non-negative";
    case ReasonCode::TimeSearchNegative:
      return "TimeSearch window must be non-negative";
    case ReasonCode::GridBadCovariance:
      return "GridSearch requires a finite, non-negative position covariance to size the angular raster";
    case ReasonCode::CadenceRevisit:
      return "cadence revisit exceeds available sensor capacity";
    case ReasonCode::CoveredByCredits:
      return "demand already covered by credited looks";
    case ReasonCode::TargetPropagationFailed:
      return "target ephemeris propagation failed";
    case ReasonCode::HardBandSearchStopped:
      return "the exact hard-band search stopped at its work budget before showing whether this task fits; the "
             "most-urgent-first placement that followed left it out";
    case ReasonCode::Other:
      break;
  }
  return "";
}

std::string Reason::text() const { return code == ReasonCode::Other ? other : std::string(reason_text(code)); }

// Decides which failure is reported when several sensors refuse a task: the higher rank wins. A
// sensor that had windows but no room (3) thus says more than one without windows (2). Codes not
// listed rank 0.
int Reason::rank() const {
  switch (code) {
    case ReasonCode::ResolveTooFine:
      return 6;
    case ReasonCode::ResolveNoResolution:
      return 5;
    case ReasonCode::GridNoCovariance:
      return 4;
    case ReasonCode::NoSlot:
      return 3;
    case ReasonCode::NoAccessWindow:
      return 2;
    case ReasonCode::NotInAllowlist:
      return 1;
    default:
      return 0;
  }
}

// Tries each code between the two named ends, so a new code must lie within that range of the
// enumeration to be found. A text that matches none becomes Other.
ReasonCode reason_code(std::string_view text) {
  for (int c = static_cast<int>(ReasonCode::NotInAllowlist); c <= static_cast<int>(ReasonCode::HardBandSearchStopped);
       ++c) {
    if (reason_text(static_cast<ReasonCode>(c)) == text) return static_cast<ReasonCode>(c);
  }
  return ReasonCode::Other;
}

// An unrecognised text maps to Other and so ranks 0.
int reason_rank(std::string_view text) { return Reason{reason_code(text), {}}.rank(); }

// Lists the sensors of ground stations first, then those of satellites. This order breaks ties in
// the placement code, and the entries point into the network, which must outlive the table.
std::vector<NetworkSensor> collect_network_sensors(const SensorNetwork& network) {
  std::vector<NetworkSensor> table;
  std::map<std::string_view, std::size_t> first;
  const auto add = [&](NetworkSensor entry) {
    // Sensors with the same id share the timeline slot of the first one, so they cannot be booked
    // at the same time: ids A, B, A get slots 0, 1, 0.
    entry.slot = first.try_emplace(entry.sensor->id, table.size()).first->second;
    table.push_back(entry);
  };
  for (const GroundStation& station : network.ground_stations)
    for (const Sensor& sensor : station.sensors) add(NetworkSensor{&station, nullptr, &sensor, 0});
  for (const Satellite& satellite : network.observer_satellites)
    for (const Sensor& sensor : satellite.sensors) add(NetworkSensor{nullptr, &satellite, &sensor, 0});
  return table;
}

// A slot is the table index of some sensor, so the table size bounds every slot, even though
// shared ids leave some timelines unused.
std::size_t timeline_slot_count(std::span<const NetworkSensor> sensors) { return sensors.size(); }

// An entry carries either a station or a satellite; without a station the satellite pointer is
// dereferenced untested.
SensorPlatform copy_platform(const NetworkSensor& entry) {
  if (entry.station != nullptr) return SensorPlatform::ground_station(*entry.station);
  return SensorPlatform::observer_satellite_without_caches(*entry.satellite);
}

// The time a look of this type takes on this sensor, or the reason why it cannot be made. The
// slant range matters only for GridSearch and Resolve.
LookDuration look_duration(const SensorTaskType& type, const Satellite& target, const Sensor& sensor,
                           double slant_range) {
  using T = SensorTaskType;
  if (type.get_if<T::Sample>() != nullptr) return SAMPLE_LOOK;
  if (const auto* dwell = type.get_if<T::Dwell>()) {
    // A dwell of 0 s is accepted.
    if (span_seconds(dwell->duration) >= 0.0) return dwell->duration;
    return std::unexpected(Reason{ReasonCode::DwellNegative, {}});
  }
  if (const auto* search = type.get_if<T::TimeSearch>()) {
    const double w = span_seconds(search->window);
    if (w < 0.0) return std::unexpected(Reason{ReasonCode::TimeSearchNegative, {}});
    // The look covers the window twice: a window of 30 s takes 60 s.
    return TimeSpan::from_seconds(w + w);
  }
  if (type.get_if<T::GridSearch>() != nullptr) {
    if (!target.covariance) return std::unexpected(Reason{ReasonCode::GridNoCovariance, {}});
    const auto sigma = target.covariance->position_sigma();
    // The covariance's own error text is passed on, under a code that carries free wording.
    if (!sigma) return std::unexpected(Reason{ReasonCode::Other, sigma.error().to_string()});
    if (!std::isfinite(*sigma) || *sigma < 0.0) return std::unexpected(Reason{ReasonCode::GridBadCovariance, {}});
    // Angular size of six sigma seen at this range, by the small-angle ratio: sigma 1 km at 1000
    // km gives 0.006 rad. A range that is zero, negative or not finite counts as an infinite
    // extent.
    const double extent = slant_range > 0.0 && std::isfinite(slant_range) ? (*sigma * 6.0) / slant_range
                                                                          : std::numeric_limits<double>::infinity();
    // The constraint is the half-angle, so the full field is twice as wide.
    const double fov = sensor.constraints.maximum_target_angle + sensor.constraints.maximum_target_angle;
    // Written as a negation so that a NaN field also ends here, instead of reaching the division.
    if (!(fov > 0.0) || !std::isfinite(fov)) return LARGEST_SPAN;
    // Five seconds per field width, fractions included: an extent of 0.006 over a field of 0.02 is
    // 0.3 fields, or 1.5 s.
    const double seconds = (extent / fov) * 5.0;
    if (std::isinf(seconds)) return LARGEST_SPAN;
    return TimeSpan::from_seconds(seconds);
  }
  // Resolve is the last alternative and is read without a test, so a new task type must be handled
  // above.
  const double separation = type.get_if<T::Resolve>()->minimum_separation;
  const auto& resolution = sensor.angular_resolution;
  if (!resolution || !std::isfinite(*resolution) || !(*resolution > 0.0))
    return std::unexpected(Reason{ReasonCode::ResolveNoResolution, {}});
  // A separation of 0.01 km at 1000 km subtends 0.00001 rad: a sensor resolving 0.000005 rad
  // passes, one resolving 0.00002 rad does not. Without a usable range the angle is 0 and the look
  // is refused as too fine.
  const double subtended = slant_range > 0.0 ? separation / slant_range : 0.0;
  if (!(subtended >= *resolution) || !(separation > 0.0))
    return std::unexpected(Reason{ReasonCode::ResolveTooFine, {}});
  return RESOLVE_LOOK;
}

// Time to keep free before a look: slew, settling and setup added up. An angle of 0.5 at a slew
// rate of 0.1 takes 5 s, and with 2 s to settle and 1 s of setup the gap is 8 s. Without steering
// constraints there is no gap.
TimeSpan setup_gap(const std::optional<SensorSteeringConstraints>& steering, double angle) {
  if (!steering) return TimeSpan{};
  constexpr double INF = std::numeric_limits<double>::infinity();
  // A slew rate that is not positive counts as infinitely slow, even for an angle of 0; negative
  // settle or setup times are treated alike. The sum then becomes LARGEST_SPAN.
  const double slew = steering->slew_rate > 0.0 && std::isfinite(angle) ? angle / steering->slew_rate : INF;
  const double settle = steering->settle_time >= 0.0 ? steering->settle_time : INF;
  const double setup = steering->setup_time >= 0.0 ? steering->setup_time : INF;
  const double sum = slew + settle + setup;
  if (std::isnan(sum)) return TimeSpan{};
  if (std::isinf(sum)) return sum > 0.0 ? LARGEST_SPAN : TimeSpan{};
  return TimeSpan::from_seconds(sum);
}

// Expects unit vectors and returns 0 to pi radians. If either direction is unknown the angle is 0,
// so the slew adds nothing to the gap.
double angle_between(const std::optional<Eigen::Vector3d>& a, const std::optional<Eigen::Vector3d>& b) {
  if (!a || !b) return 0.0;
  // Rounding can push the dot product of two unit vectors slightly past 1, where acos would return
  // NaN.
  return std::acos(std::clamp(a->dot(*b), -1.0, 1.0));
}

// Keeps the list sorted by block start; an interval with an equal block start goes in front of
// those already there.
void insert_busy_interval(BusyList& list, BusyInterval interval) {
  const auto at = std::lower_bound(list.begin(), list.end(), interval.block_start, block_start_before);
  list.insert(at, std::move(interval));
}

const BusyInterval* latest_ending_interval(const BusyList& list) {
  const BusyInterval* latest = nullptr;
  for (const BusyInterval& interval : list) {
    // The negated comparison lets a later entry replace one with an equal end, a tie rule the
    // annealing decode repeats when it tracks positions. An empty list gives null.
    if (latest == nullptr || !(interval.end < latest->end)) latest = &interval;
  }
  return latest;
}

// Measures from the last entry of the list, the one with the latest block start, wherever the new
// look will fall. The annealing decode measures from the look that ends last instead.
double slew_angle_from_last(const BusyList& list, const std::optional<Eigen::Vector3d>& direction) {
  if (list.empty()) return 0.0;
  return angle_between(list.back().look_direction, direction);
}

// Returns the latest end of a reservation overlapping the probe, or nothing if it is free. The
// Indexed mode examines just the reservations sharing the last block start before the probe's end,
// and agrees with the full scan as long as no earlier reservation outlasts them. With [0, 10) and
// [20, 30) booked, probing [25, 40) gives 30.
std::optional<ModifiedJulianDate> find_conflict(const BusyList& list, const ModifiedJulianDate& probe_start,
                                                const ModifiedJulianDate& probe_end, ConflictProbe probe) {
  if (probe == ConflictProbe::Indexed) {
    const auto c = static_cast<std::size_t>(std::lower_bound(list.begin(), list.end(), probe_end, block_start_before) -
                                            list.begin());
    // No reservation starts before the probe ends, so none can overlap it.
    if (c == 0) return std::nullopt;
    const ModifiedJulianDate& run_start = list[c - 1].block_start;
    ModifiedJulianDate latest = list[c - 1].end;
    // Several reservations may share this block start and are not ordered by end, so the greatest
    // end among them is taken.
    for (std::size_t i = c - 1; i-- > 0 && list[i].block_start == run_start;) latest = std::max(latest, list[i].end);
    // A reservation that ends exactly where the probe starts is no conflict.
    if (latest > probe_start) return latest;
    return std::nullopt;
  }
  std::optional<ModifiedJulianDate> latest;
  for (const BusyInterval& interval : list) {
    // The list is sorted by block start, so the rest begins even later and cannot overlap.
    if (!(interval.block_start < probe_end)) break;
    if (interval.end > probe_start && (!latest || interval.end > *latest)) latest = interval.end;
  }
  return latest;
}

// Adds a reservation to two parallel arrays: index i of block_starts and of ends must describe the
// same one, so both are inserted at the same position.
void BusyBounds::insert(const ModifiedJulianDate& block_start, const ModifiedJulianDate& end,
                        const std::optional<Eigen::Vector3d>& direction) {
  const BusyKey key = BusyKey::of(block_start);
  const auto at = std::lower_bound(block_starts.begin(), block_starts.end(), key);
  // The direction follows the last entry, as list.back() does for a BusyList. A reservation with
  // an equal block start goes in front of the last one and leaves the direction alone.
  if (at == block_starts.end()) last_direction = direction;
  // The position is taken from the iterator first, because the insert into block_starts on the
  // next line invalidates it.
  ends.insert(ends.begin() + (at - block_starts.begin()), end);
  block_starts.insert(at, key);
}

double BusyBounds::slew_angle_from_last(const std::optional<Eigen::Vector3d>& direction) const {
  if (ends.empty()) return 0.0;
  return angle_between(last_direction, direction);
}

std::optional<ModifiedJulianDate> find_conflict(const BusyBounds& bounds, const ModifiedJulianDate& probe_start,
                                                const ModifiedJulianDate& probe_end) {
  std::size_t from = NO_BOUNDS_HINT;
  return find_conflict(bounds, probe_start, probe_end, from);
}

// Gives the same result as the Indexed probe on a list. `from` carries the number of block starts
// found below the last probe's end; it is read as a starting point and overwritten with the new
// count, so successive probes moving forward stay cheap.
std::optional<ModifiedJulianDate> find_conflict(const BusyBounds& bounds, const ModifiedJulianDate& probe_start,
                                                const ModifiedJulianDate& probe_end, std::size_t& from) {
  const std::vector<BusyKey>& starts = bounds.block_starts;
  const BusyKey key = BusyKey::of(probe_end);
  std::size_t c = 0;
  // The hint is used only if the entry just before it is still below the key. After a jump back in
  // time, or with no hint, the whole array is searched.
  if (from != NO_BOUNDS_HINT && from <= starts.size() && (from == 0 || starts[from - 1] < key)) {
    // Every start before `from` is below the key: gallop forward from there, as a slot search
    // moves a few reservations at a time.
    std::size_t lo = from;
    std::size_t step = 1;
    // Doubles the stride until it meets a start that is not below the key. From 2 with the answer
    // at 7, it tests indices 2, 4 and 8, which leaves the range from 5 up to 8 for the binary
    // search.
    while (lo + step - 1 < starts.size() && starts[lo + step - 1] < key) {
      lo += step;
      step += step;
    }
    // The entry at hi is already known not to be below the key, or hi is the end, so a search that
    // returns hi is also right.
    const std::size_t hi = std::min(lo + step - 1, starts.size());
    c = static_cast<std::size_t>(std::lower_bound(starts.begin() + static_cast<std::ptrdiff_t>(lo),
                                                  starts.begin() + static_cast<std::ptrdiff_t>(hi), key) -
                                 starts.begin());
  } else {
    c = static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), key) - starts.begin());
  }
  from = c;
  if (c == 0) return std::nullopt;
  const BusyKey& run_start = starts[c - 1];
  ModifiedJulianDate latest = bounds.ends[c - 1];
  // As on the lists, equal block starts are not ordered by end, so the whole run is read for its
  // greatest end.
  for (std::size_t i = c - 1; i-- > 0 && starts[i] == run_start;) latest = std::max(latest, bounds.ends[i]);
  if (latest > probe_start) return latest;
  return std::nullopt;
}

// The caller supplies the slew angle, and with it decides from which earlier look the sensor
// turns.
std::expected<Slot, Reason> find_slot(const TaskSensorCandidate& candidate, const BusyList& busy,
                                      const std::optional<SensorSteeringConstraints>& steering, double slew_angle,
                                      ConflictProbe probe) {
  if (!candidate.look_duration) return std::unexpected(candidate.look_duration.error());
  return find_slot_with_gap(candidate, busy, setup_gap(steering, slew_angle), probe);
}

namespace {

// The earliest slot of the candidate in its windows, `conflict(start, end)` the latest end of a
// reservation overlapping [start, end), if any. With `before`, the search fails as soon as no
// slot starting earlier remains (the failure's reason then tells nothing).
template <class Conflict>
std::expected<Slot, Reason> earliest_slot(const TaskSensorCandidate& candidate, TimeSpan gap, Conflict&& conflict_of,
                                          const ModifiedJulianDate* before = nullptr) {
  // A look that cannot be made has no slot; its own reason is passed on rather than a missing
  // window or slot.
  if (!candidate.look_duration) return std::unexpected(candidate.look_duration.error());
  const TimeSpan d = *candidate.look_duration;
  const auto& floor = candidate.earliest_start;
  bool window_after_floor = false;
  for (std::size_t w = 0; w < candidate.windows.size(); ++w) {
    const SensorAccess& window = candidate.windows[w];
    ModifiedJulianDate s = window.start_epoch;
    if (floor) {
      // A window that ends at or before the earliest start is of no use; one that spans it is
      // entered at the earliest start.
      if (!(window.end_epoch > *floor)) continue;
      window_after_floor = true;
      s = std::max(s, *floor);
    }
    // Tries a start and, on a conflict, jumps behind it. In a window from 0 to 100 with a look of
    // 10, a gap of 5 and [0, 20) booked, start 0 conflicts until 20; the next start is 25, whose
    // probe [20, 35) is free.
    for (;;) {
      if (before != nullptr && !(s < *before)) {
        // Only a later window opening earlier (windows out of order) could still hold a slot
        // before the bound: then the search runs in full.
        for (std::size_t later = w + 1; later < candidate.windows.size(); ++later) {
          const SensorAccess& next = candidate.windows[later];
          if (floor && !(next.end_epoch > *floor)) continue;
          if ((floor ? std::max(next.start_epoch, *floor) : next.start_epoch) < *before)
            return earliest_slot(candidate, gap, conflict_of);
        }
        return std::unexpected(Reason{ReasonCode::NoSlot, {}});
      }
      const ModifiedJulianDate e = s.add_span(d);
      // The look may end exactly at the window's end. Later starts in this window would end later
      // still, so the search goes to the next one.
      if (e > window.end_epoch) break;
      // The probe covers the gap before the look but none after it: a following reservation
      // already includes its own gap in its block start.
      const auto conflict = conflict_of(s.sub_span(gap), e);
      if (!conflict) return Slot{s, e};
      const ModifiedJulianDate next = conflict->add_span(gap);
      // Saturated arithmetic can stop moving forward; such a window holds no slot.
      if (!(next > s)) break;
      s = next;
    }
  }
  // With an earliest start, having no window left after it counts as no access; without one, only
  // an empty window list does. In the other cases there was access but no room.
  if (floor) return std::unexpected(Reason{window_after_floor ? ReasonCode::NoSlot : ReasonCode::NoAccessWindow, {}});
  return std::unexpected(Reason{candidate.windows.empty() ? ReasonCode::NoAccessWindow : ReasonCode::NoSlot, {}});
}

}  // namespace

// Searches against the full lists, with a gap the caller has already worked out.
std::expected<Slot, Reason> find_slot_with_gap(const TaskSensorCandidate& candidate, const BusyList& busy, TimeSpan gap,
                                               ConflictProbe probe) {
  return earliest_slot(candidate, gap, [&](const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
    return find_conflict(busy, start, end, probe);
  });
}

// Searches against the compact bounds. With `before` set, a failure only means that no slot starts
// earlier than that epoch.
std::expected<Slot, Reason> find_slot_with_gap(const TaskSensorCandidate& candidate, const BusyBounds& busy,
                                               TimeSpan gap, const ModifiedJulianDate* before) {
  // The hint lives for one search, in which the probes mostly move forward; a window that opens
  // earlier makes the conflict test fall back to a full search.
  std::size_t from = NO_BOUNDS_HINT;
  return earliest_slot(
      candidate, gap,
      [&](const ModifiedJulianDate& start, const ModifiedJulianDate& end) {
        return find_conflict(busy, start, end, from);
      },
      before);
}

// The gap passed here should be the one the slot was found with, or the block will not match the
// time that was tested free.
void reserve_busy_interval(BusyList& list, const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan gap,
                           const std::optional<Eigen::Vector3d>& direction) {
  insert_busy_interval(list, BusyInterval{direction, start.sub_span(gap), end});
}

// Expects the block start, that is the look's start less its gap, not the look's start itself.
// Removes one matching reservation, so a duplicate stays, and does nothing if none matches.
void release_busy_interval(BusyList& list, const ModifiedJulianDate& block_start, const ModifiedJulianDate& end) {
  auto it = std::lower_bound(list.begin(), list.end(), block_start, block_start_before);
  for (; it != list.end() && it->block_start == block_start; ++it) {
    if (it->end == end) {
      list.erase(it);
      return;
    }
  }
}

// No allowlist admits every sensor, whereas an empty allowlist admits none.
bool sensor_allowed(const SensorTask& task, std::string_view sensor_id) {
  if (!task.allowed_sensors) return true;
  return std::find(task.allowed_sensors->begin(), task.allowed_sensors->end(), sensor_id) !=
         task.allowed_sensors->end();
}

// The line of sight of the pair's first window supplies one direction and range for all its
// windows. Without access data the defaults of PairSight are returned.
PairSight pair_sight(const AccessFillEntry* access) {
  if (access == nullptr || !access->first_window_line_of_sight) return {};
  return PairSight{access->first_window_line_of_sight->direction, access->first_window_line_of_sight->range};
}

// How far the segment from site to target stays above the Earth, in the unit of the radius;
// negative means the Earth blocks it. The value is measured in scaled space, so its sign is exact
// while its size is only close to a true height.
double earth_sight_clearance(const Eigen::Vector3d& site, const Eigen::Vector3d& target) {
  // Scaled by the semi-axes the ellipsoid is the unit sphere, and a segment meets the ellipsoid
  // exactly when its image meets the sphere.
  constexpr double A = WGS84_EQUATORIAL_RADIUS;
  constexpr double B = WGS84_EQUATORIAL_RADIUS * (1.0 - WGS84_FLATTENING);
  const Eigen::Vector3d p(site.x() / A, site.y() / A, site.z() / B);
  const Eigen::Vector3d q(target.x() / A, target.y() / A, target.z() / B);
  const Eigen::Vector3d d = q - p;
  const double dd = d.squaredNorm();
  // The point of the segment nearest the centre, clamped to its ends. For a target straight above
  // the site the unclamped value is negative, so the site itself is nearest and sight is clear.
  // For a target on the far side the point falls inside the Earth. Two equal points use the site.
  const double s = dd > 0.0 ? std::clamp(-p.dot(d) / dd, 0.0, 1.0) : 0.0;
  // A site at the ellipsoid (or a little under it: mean sea level, a valley, the polar motion
  // TEME leaves out) is judged against the ellipsoid lowered some 6 m beneath it.
  const double ground = std::min(1.0, p.norm() * (1.0 - 1e-6));
  return ((p + s * d).norm() - ground) * A;
}

namespace {

struct SightSample {
  ModifiedJulianDate epoch;
  double clearance;
};

double sight_clearance_at(const Ephemeris& observer, const Ephemeris& target, const ModifiedJulianDate& epoch) {
  const auto site = observer.position_at_epoch(epoch);
  const auto object = target.position_at_epoch(epoch);
  // NaN fails the test for a clearance of 0 or more, so an epoch without a position counts as
  // blocked.
  if (!site || !object) return std::numeric_limits<double>::quiet_NaN();
  return earth_sight_clearance(*site, *object);
}

// The epoch on the clear side of a change of sight between two samples, to a microsecond.
ModifiedJulianDate sight_crossing(const Ephemeris& observer, const Ephemeris& target, SightSample clear,
                                  SightSample blocked) {
  // Bisects between a clear and a blocked sample, which may come in either order since the gap is
  // signed. Samples 60 s apart need 26 halvings to get within a microsecond, so 64 rounds are
  // ample.
  for (int i = 0; i < 64; ++i) {
    const double gap = (blocked.epoch - clear.epoch).in_seconds();
    if (!(std::abs(gap) > 1e-6)) break;
    const ModifiedJulianDate mid = clear.epoch + TimeSpan::from_seconds(gap / 2.0);
    // At the resolution of the epochs the midpoint can fall on one of the ends; halving further
    // would change nothing.
    if (mid == clear.epoch || mid == blocked.epoch) break;
    const double c = sight_clearance_at(observer, target, mid);
    if (c >= 0.0)
      clear = {mid, c};
    else
      blocked = {mid, c};
  }
  return clear.epoch;
}

}  // namespace

// Finds the spans of clear sight from the observer's grid samples, refines their edges by
// bisection, and cuts the windows to them. Sight is tested at the grid epochs, so the grid spacing
// sets how short an interruption can be noticed.
std::vector<SensorAccess> clip_to_earth_sight(std::vector<SensorAccess> windows, const Ephemeris& observer,
                                              const SensorAccessGrid& observer_samples, const Ephemeris& target,
                                              const std::vector<Eigen::Vector3d>* target_positions) {
  if (windows.empty()) return windows;
  const std::span<const ModifiedJulianDate> epochs = observer_samples.epochs();
  const std::size_t n = std::min(epochs.size(), observer_samples.observer_positions.size());
  // The spans of clear sight, [start, end], in time order.
  std::vector<std::pair<ModifiedJulianDate, ModifiedJulianDate>> clear;
  std::optional<SightSample> previous;
  std::optional<ModifiedJulianDate> open;
  for (std::size_t k = 0; k < n; ++k) {
    // Given positions are matched by index, so they must belong to the same epochs as the observer
    // samples. Past their end the ephemeris is asked, and a failure there becomes NaN, which
    // counts as blocked.
    const Eigen::Vector3d object = target_positions != nullptr && k < target_positions->size()
                                       ? (*target_positions)[k]
                                       : target.position_at_epoch(epochs[k]).value_or(
                                             Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN()));
    const SightSample here{epochs[k], earth_sight_clearance(observer_samples.observer_positions[k], object)};
    const bool seen = here.clearance >= 0.0;
    if (seen && !open) {
      // If the very first sample is clear there is no blocked one to bisect against, and the span
      // begins at that sample.
      open = previous ? sight_crossing(observer, target, here, *previous) : here.epoch;
    } else if (!seen && open) {
      // An open span implies an earlier sample, so `previous` is set here.
      clear.emplace_back(*open, sight_crossing(observer, target, *previous, here));
      open.reset();
    }
    previous = here;
  }
  // Sight still clear at the end is vouched for only up to the last sample, so windows are cut
  // there.
  if (open) clear.emplace_back(*open, previous->epoch);

  std::vector<SensorAccess> kept;
  kept.reserve(windows.size());
  for (SensorAccess& window : windows) {
    // One window can yield several parts: 0 to 100 against clear spans 10 to 40 and 60 to 200
    // becomes 10 to 40 and 60 to 100.
    for (const auto& [from, to] : clear) {
      // Mere contact at one instant is dropped, so no part of zero length arises from it.
      if (!(from < window.end_epoch) || !(window.start_epoch < to)) continue;
      // The part starts as a full copy, so apart from its two epochs it keeps the values of the
      // window it was cut from.
      SensorAccess part = window;
      part.start_epoch = std::max(window.start_epoch, from);
      part.end_epoch = std::min(window.end_epoch, to);
      kept.push_back(std::move(part));
    }
  }
  return kept;
}

// Answers for a single sensor, given by its index, whether a look fits beside the present
// reservations. It reserves nothing and drops the reason for a refusal.
bool is_placeable(const SolveInput& input, std::span<const NetworkSensor> sensors, const SensorTask& task,
                  std::size_t index, const SensorTimelines& timelines) {
  const NetworkSensor& entry = sensors[index];
  const Sensor& sensor = *entry.sensor;
  if (!sensor_allowed(task, sensor.id)) return false;
  const AccessFillEntry* access = input.access_entry(sensor.id, task.target->id);
  const PairSight sight = pair_sight(access);
  TaskSensorCandidate candidate;
  candidate.look_duration = look_duration(task.task_type, *task.target, sensor, sight.range);
  if (!candidate.look_duration || access == nullptr) return false;
  candidate.windows = access->windows;
  const BusyList& busy = timelines.of(entry.slot);
  const double angle = slew_angle_from_last(busy, sight.direction);
  return find_slot(candidate, busy, sensor.steering_constraints, angle, ConflictProbe::Indexed).has_value();
}

PlacementMemo::PlacementMemo(const SolveInput& input, std::span<const NetworkSensor> sensors)
    : input_(input), sensors_(sensors), version_(sensors.size(), 0), angles_(sensors.size()), bounds_(sensors.size()) {}

// Looks up the access and sight of a target for each sensor once and keeps the row in sensor
// order. The key is the target's address, so a target must stay at the same place in memory while
// the memo is in use.
const std::vector<PlacementMemo::Pair>& PlacementMemo::pairs_of(const Satellite& target) {
  auto found = pairs_.find(&target);
  if (found != pairs_.end()) return found->second;
  std::vector<Pair> row(sensors_.size());
  for (std::size_t j = 0; j < sensors_.size(); ++j) {
    row[j].access = input_.access_entry(sensors_[j].sensor->id, target.id);
    row[j].sight = pair_sight(row[j].access);
  }
  return pairs_.emplace(&target, std::move(row)).first->second;
}

// Keeps one angle and gap per sensor, for the last target asked. The direction is not compared, so
// it must be the one belonging to that target and sensor.
const PlacementMemo::Angle& PlacementMemo::angle(std::size_t j, const Satellite& target,
                                                 const std::optional<Eigen::Vector3d>& direction) {
  Angle& kept = angles_[j];
  const std::uint64_t version = version_[sensors_[j].slot];
  // The version is counted per timeline slot, so sensors that share a slot go stale together when
  // it changes, while each keeps a gap from its own steering limits.
  if (kept.version != version || kept.target != &target) {
    kept.version = version;
    kept.target = &target;
    kept.value = bounds_[sensors_[j].slot].slew_angle_from_last(direction);
    kept.gap = setup_gap(sensors_[j].sensor->steering_constraints, kept.value);
  }
  return kept;
}

namespace {

// best_placement on the lists (`timelines`) or on the memo's bounds (`memo`): exactly one is set.
std::expected<LookPlacement, Reason> placement(const SolveInput& input, std::span<const NetworkSensor> sensors,
                                               const SensorTask& task, const SensorTimelines* timelines,
                                               PlacementMemo* memo) {
  const bool minimum_slew = input.options.slot_selection_heuristic == SensorSlotSelectionHeuristic::MinimumSlew;
  std::optional<Reason> kept;
  // If none of the listed sensors is in the network, the loop below records no other reason and
  // this one is reported.
  if (task.allowed_sensors) kept = Reason{ReasonCode::NotInAllowlist, {}};
  std::optional<LookPlacement> best;
  // Rows and memo entries are read by the index j, so the memo must have been built on this same
  // sensor table.
  const std::vector<PlacementMemo::Pair>* pairs = memo != nullptr ? &memo->pairs_of(*task.target) : nullptr;
  for (std::size_t j = 0; j < sensors.size(); ++j) {
    const Sensor& sensor = *sensors[j].sensor;
    if (!sensor_allowed(task, sensor.id)) continue;
    const AccessFillEntry* access = nullptr;
    PairSight sight;
    if (pairs != nullptr) {
      const PlacementMemo::Pair& pair = (*pairs)[j];
      access = pair.access;
      sight = pair.sight;
    } else {
      access = input.access_entry(sensor.id, task.target->id);
      sight = pair_sight(access);
    }
    const auto& [direction, range] = sight;
    const BusyList* busy = timelines != nullptr ? &timelines->of(sensors[j].slot) : nullptr;
    const PlacementMemo::Angle* memo_angle = memo != nullptr ? &memo->angle(j, *task.target, direction) : nullptr;
    const double angle = memo_angle != nullptr ? memo_angle->value : slew_angle_from_last(*busy, direction);
    TaskSensorCandidate candidate;
    candidate.look_direction = direction;
    candidate.look_duration = look_duration(task.task_type, *task.target, sensor, range);
    candidate.earliest_start = task.earliest_start;
    if (access != nullptr) candidate.windows = access->windows;
    // Earliest-feasible keeps a later sensor only for a strictly earlier start, and a found slot
    // makes every failure's reason moot: the search may stop at the best start so far.
    const ModifiedJulianDate* before = best && !minimum_slew ? &best->start : nullptr;
    auto slot = memo_angle != nullptr
                    ? find_slot_with_gap(candidate, memo->bounds(sensors[j].slot), memo_angle->gap, before)
                    : find_slot(candidate, *busy, sensor.steering_constraints, angle, ConflictProbe::Indexed);
    // MinimumSlew prefers the smallest angle and uses the start to break ties; the other heuristic
    // looks at the start alone. A full tie stays with the sensor listed first.
    if (slot) {
      bool replace = !best.has_value();
      if (!replace) {
        if (minimum_slew)
          replace = angle < best->slew_angle || (angle == best->slew_angle && slot->start < best->start);
        else
          replace = slot->start < best->start;
      }
      if (replace) best = LookPlacement{slot->start, slot->end, j, angle, direction};
    } else if (!kept || slot.error().rank() > kept->rank()) {
      // Reached with no reason yet or with one of higher rank, so among equal ranks the first
      // sensor's reason stays.
      kept = std::move(slot.error());
    }
  }
  // One sensor with a slot is enough; the refusals of the others are dropped.
  if (best) return *best;
  if (kept && kept->code == ReasonCode::NotInAllowlist) return std::unexpected(std::move(*kept));
  // Names the missing covariance even when the network has no sensor whose look_duration could
  // have reported it.
  if (task.task_type.get_if<SensorTaskType::GridSearch>() != nullptr && !task.target->covariance)
    return std::unexpected(Reason{ReasonCode::GridNoCovariance, {}});
  // Without an allowlist each sensor either gives a slot or leaves a reason, so no reason at all
  // means that there were no sensors.
  if (!kept) return std::unexpected(Reason{ReasonCode::NoAccessWindow, {}});
  return std::unexpected(std::move(*kept));
}

}  // namespace

// Derives access, angle and gap afresh from the lists on each call.
std::expected<LookPlacement, Reason> best_placement(const SolveInput& input, std::span<const NetworkSensor> sensors,
                                                    const SensorTask& task, const SensorTimelines& timelines) {
  return placement(input, sensors, task, &timelines, nullptr);
}

// Uses the memo's kept pairs, angles and bounds, and can cut a sensor's search short once another
// offers an earlier start.
std::expected<LookPlacement, Reason> best_placement(const SolveInput& input, std::span<const NetworkSensor> sensors,
                                                    const SensorTask& task, PlacementMemo& memo) {
  return placement(input, sensors, task, nullptr, &memo);
}

}  // namespace nv
