// The placement primitives every optimizer of the scheduler shares: the candidate sensor table,
// the host copy a look carries, the time a look takes, the setup gap before it, the busy lists
// with their conflict probes, the slot search inside access windows, the feasibility test and
// the best sensor for one task with the reason that explains a failure. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "scheduling/solve_records.hpp"

namespace nv {

// Why a task was not placed. The codes with a fixed text carry none; `Other` carries the text
// of an error it passes on (a covariance's).
enum class ReasonCode : std::uint8_t {
  Other,
  NotInAllowlist,
  NoAccessWindow,
  NoSlot,
  GridNoCovariance,
  ResolveNoResolution,
  ResolveTooFine,
  DwellNegative,
  TimeSearchNegative,
  GridBadCovariance,
  CadenceRevisit,
  CoveredByCredits,
  TargetPropagationFailed,
  // A hard task the exact search stopped before judging: its fit was never shown either way.
  HardBandSearchStopped,
};

struct Reason {
  ReasonCode code = ReasonCode::NoAccessWindow;
  std::string other;

  std::string text() const;
  // 6 the resolution gate ... 1 the allowlist, 0 input errors.
  int rank() const;
};

std::string_view reason_text(ReasonCode code);
// The rank of a reason text (exact text equality; any other text ranks 0).
int reason_rank(std::string_view text);
// The code of a reason text; Other for any text without one.
ReasonCode reason_code(std::string_view text);

struct NetworkSensor {
  const GroundStation* station = nullptr;  // exactly one of the two hosts is set
  const Satellite* satellite = nullptr;
  const Sensor* sensor = nullptr;
  // The first table index holding this sensor's id: sensors sharing an id share one timeline.
  std::size_t slot = 0;
};

// Every sensor of every ground station, then of every observer satellite, in network order.
std::vector<NetworkSensor> collect_network_sensors(const SensorNetwork& network);
// The host a placed look carries: a copy of the station, or the satellite without its caches.
SensorPlatform copy_platform(const NetworkSensor& entry);

using LookDuration = std::expected<TimeSpan, Reason>;
LookDuration look_duration(const SensorTaskType& type, const Satellite& target, const Sensor& sensor,
                           double slant_range);

// Zero without steering constraints; else slew + settle + setup seconds as a span (an infinite
// part gives the largest span).
TimeSpan setup_gap(const std::optional<SensorSteeringConstraints>& steering, double angle);
// Arc cosine of the clamped dot product; zero when either direction is missing.
double angle_between(const std::optional<Eigen::Vector3d>& a, const std::optional<Eigen::Vector3d>& b);

struct BusyInterval {
  std::optional<Eigen::Vector3d> look_direction;
  ModifiedJulianDate block_start;  // look start minus its setup gap
  ModifiedJulianDate end;
};
using BusyList = std::vector<BusyInterval>;  // ascending block start

// One busy list per timeline slot of the candidate table.
struct SensorTimelines {
  std::vector<BusyList> lists;

  explicit SensorTimelines(std::size_t slots = 0) : lists(slots) {}
  BusyList& of(std::size_t slot) { return lists[slot]; }
  const BusyList& of(std::size_t slot) const { return lists[slot]; }
};

// Inserted before any interval with an equal block start.
void insert_busy_interval(BusyList& list, BusyInterval interval);
// The interval with the greatest end, the later one among equal ends; null for an empty list.
const BusyInterval* latest_ending_interval(const BusyList& list);
// The angle from the last interval (greatest block start) to `direction`.
double slew_angle_from_last(const BusyList& list, const std::optional<Eigen::Vector3d>& direction);

struct TaskSensorCandidate {
  bool eligible = true;
  std::optional<Eigen::Vector3d> look_direction;
  LookDuration look_duration = TimeSpan{};
  std::optional<ModifiedJulianDate> earliest_start;
  std::span<const SensorAccess> windows;
};

enum class ConflictProbe : std::uint8_t { Indexed, Scanning };

std::optional<ModifiedJulianDate> find_conflict(const BusyList& list, const ModifiedJulianDate& probe_start,
                                                const ModifiedJulianDate& probe_end, ConflictProbe probe);

// An epoch packed into 16 bytes that orders exactly as the epoch does (days, then nanoseconds,
// then time system; an epoch's nanoseconds stay below a day's, so the shift loses nothing): the
// key the indexed probes bisect.
struct BusyKey {
  std::int64_t days = 0;
  std::int64_t rest = 0;  // nanoseconds << 8 | time system

  static BusyKey of(const ModifiedJulianDate& epoch) {
    return BusyKey{epoch.days(), (epoch.nanoseconds() << 8) | static_cast<std::int64_t>(epoch.time_system())};
  }
  friend bool operator==(const BusyKey&, const BusyKey&) = default;
  friend auto operator<=>(const BusyKey&, const BusyKey&) = default;
};

// The block starts and ends of one busy list in arrays of their own, position for position, and
// the look direction of its last interval (greatest block start): all the greedy reads of a list,
// without the interval records.
struct BusyBounds {
  std::vector<BusyKey> block_starts;
  std::vector<ModifiedJulianDate> ends;
  std::optional<Eigen::Vector3d> last_direction;

  // At the position insert_busy_interval gives the interval in the list.
  void insert(const ModifiedJulianDate& block_start, const ModifiedJulianDate& end,
              const std::optional<Eigen::Vector3d>& direction);
  // slew_angle_from_last of the list.
  double slew_angle_from_last(const std::optional<Eigen::Vector3d>& direction) const;
};

// find_conflict's indexed probe over the bounds of a list.
std::optional<ModifiedJulianDate> find_conflict(const BusyBounds& bounds, const ModifiedJulianDate& probe_start,
                                                const ModifiedJulianDate& probe_end);
// The same, `from` the position the previous probe of a search ended at (NO_BOUNDS_HINT for
// none), set to this probe's; a stale position only costs a full bisection.
inline constexpr std::size_t NO_BOUNDS_HINT = static_cast<std::size_t>(-1);
std::optional<ModifiedJulianDate> find_conflict(const BusyBounds& bounds, const ModifiedJulianDate& probe_start,
                                                const ModifiedJulianDate& probe_end, std::size_t& from);

struct Slot {
  ModifiedJulianDate start;
  ModifiedJulianDate end;
};

// The earliest slot of the candidate on the sensor inside its windows, or why there is none.
std::expected<Slot, Reason> find_slot(const TaskSensorCandidate& candidate, const BusyList& busy,
                                      const std::optional<SensorSteeringConstraints>& steering, double slew_angle,
                                      ConflictProbe probe);

// find_slot with the setup gap already computed.
std::expected<Slot, Reason> find_slot_with_gap(const TaskSensorCandidate& candidate, const BusyList& busy, TimeSpan gap,
                                               ConflictProbe probe);
// The same over the bounds of the busy list, with the indexed probe. With `before`, only a slot
// starting earlier counts, and a failure's reason then tells nothing.
std::expected<Slot, Reason> find_slot_with_gap(const TaskSensorCandidate& candidate, const BusyBounds& busy,
                                               TimeSpan gap, const ModifiedJulianDate* before = nullptr);

void reserve_busy_interval(BusyList& list, const ModifiedJulianDate& start, const ModifiedJulianDate& end, TimeSpan gap,
                           const std::optional<Eigen::Vector3d>& direction);
// Removes the first interval with this block start and end; nothing when there is none.
void release_busy_interval(BusyList& list, const ModifiedJulianDate& block_start, const ModifiedJulianDate& end);

// The task's allowed-sensor list admits the sensor (absent: every sensor; empty: none).
bool sensor_allowed(const SensorTask& task, std::string_view sensor_id);

// The line of sight of a sensor-target pair's first access window: the look direction the slew
// rules measure from, and the range a look's duration depends on (none and 0 without a window).
struct PairSight {
  std::optional<Eigen::Vector3d> direction;
  double range = 0.0;
};
PairSight pair_sight(const AccessFillEntry* access);

// How far the straight line from a ground site to a target [km, TEME] passes above the WGS-84
// ellipsoid (TEME's pole standing in for the Earth's), measured in the frame that turns the
// ellipsoid into a sphere of the equatorial radius: negative when the Earth stands between them,
// NaN when either position is. A site on or under the ellipsoid is judged against the ellipsoid
// lowered just beneath it, so that it sees what lies above its own horizon.
double earth_sight_clearance(const Eigen::Vector3d& site, const Eigen::Vector3d& target);

// `windows` cut to the spans in which the site of `observer` sees the target past the Earth: no
// sensor on the ground looks through it, whatever its constraints let through. The clearance is
// taken at the samples of `observer_samples` (the target's positions there from
// `target_positions` when given, else from `target`) and every change of sign is refined between
// two samples; an edge stays on the clear side of the crossing. A sight lost and regained between
// two samples is not seen; the shortest such gap is far longer than a sample on any orbit.
std::vector<SensorAccess> clip_to_earth_sight(std::vector<SensorAccess> windows, const Ephemeris& observer,
                                              const SensorAccessGrid& observer_samples, const Ephemeris& target,
                                              const std::vector<Eigen::Vector3d>* target_positions);

// A task on sensor `index` with the greedy slew rule and from the window starts.
bool is_placeable(const SolveInput& input, std::span<const NetworkSensor> sensors, const SensorTask& task,
                  std::size_t index, const SensorTimelines& timelines);

struct LookPlacement {
  ModifiedJulianDate start;
  ModifiedJulianDate end;
  std::size_t sensor_index = 0;
  double slew_angle = 0.0;
  std::optional<Eigen::Vector3d> look_direction;
};

// What best_placement may keep between calls of one run: each target's pair lookups by sensor,
// each sensor's last slew angle with the target and list version it was measured for, and the
// bounds of every slot's busy list, which stand for the lists: the caller reserves through
// `reserved` and keeps no list of its own.
class PlacementMemo {
 public:
  struct Pair {
    const AccessFillEntry* access = nullptr;
    PairSight sight;
  };
  PlacementMemo(const SolveInput& input, std::span<const NetworkSensor> sensors);
  const std::vector<Pair>& pairs_of(const Satellite& target);
  struct Angle {
    std::uint64_t version = ~std::uint64_t{0};
    const Satellite* target = nullptr;
    double value = 0.0;
    TimeSpan gap;
  };
  // The slew angle of sensor j from the last interval of its list to the target's direction,
  // with the setup gap it gives.
  const Angle& angle(std::size_t j, const Satellite& target, const std::optional<Eigen::Vector3d>& direction);
  void reserved(std::size_t slot, const ModifiedJulianDate& block_start, const ModifiedJulianDate& end,
                const std::optional<Eigen::Vector3d>& direction) {
    ++version_[slot];
    bounds_[slot].insert(block_start, end, direction);
  }
  const BusyBounds& bounds(std::size_t slot) const { return bounds_[slot]; }

 private:
  const SolveInput& input_;
  std::span<const NetworkSensor> sensors_;
  std::unordered_map<const Satellite*, std::vector<Pair>> pairs_;
  std::vector<std::uint64_t> version_;
  std::vector<Angle> angles_;
  std::vector<BusyBounds> bounds_;
};

std::expected<LookPlacement, Reason> best_placement(const SolveInput& input, std::span<const NetworkSensor> sensors,
                                                    const SensorTask& task, const SensorTimelines& timelines);
// The same on the busy lists the memo's bounds stand for.
std::expected<LookPlacement, Reason> best_placement(const SolveInput& input, std::span<const NetworkSensor> sensors,
                                                    const SensorTask& task, PlacementMemo& memo);

// The timeline slots of a table: one per distinct sensor id.
std::size_t timeline_slot_count(std::span<const NetworkSensor> sensors);

}  // namespace nv
