// Tracklet coverage: whether a candidate satellite passed through the volume one tracklet's
// sensor was watching over the tracklet's span. The volume is one frame per distinct observation
// epoch (where the sensor was, where it pointed, how far it could see); between frames the
// candidate can cross the cone while outside it at both ends, so the gaps are searched too, by a
// breadth-first bisection that stops refining a sub-interval once the angle the candidate can
// still travel within it is small against the reach or its Lipschitz lower bound stays outside.
// All positions and directions are TEME.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bodies/satellite/satellite.hpp"
#include "core/error.hpp"
#include "elements/cartesian_state.hpp"
#include "elements/ephemeris.hpp"
#include "estimation/observation/observation.hpp"
#include "estimation/tracklets/tracklet.hpp"
#include "frames/cartesian_vector.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// State reads a swept search may spend on one gap between frames.
inline constexpr std::size_t COVERAGE_SEGMENT_READ_BUDGET = 512;
// A sub-interval is refined only while the candidate can still travel more than this fraction
// of the reach within it.
inline constexpr double COVERAGE_FLIP_FRACTION = 0.125;

struct TrackCoverageFrame {
  CartesianVector observer_position;  // km, mean of the contributing observer positions
  CartesianVector boresight;          // unit vector
  double coverage_half_angle = 0.0;   // rad
  double lane_half_angle = 0.0;       // rad, encloses every recorded line of sight
  std::uint64_t observation_count = 0;
  ModifiedJulianDate epoch;

  // Angle between the boresight and the line of sight to `target`; +inf when it is not finite
  // (the target at the observer included).
  double boresight_angle(const CartesianVector& target) const;
  bool covers(const CartesianVector& target) const { return coverage_half_angle >= boresight_angle(target); }
  std::string repr() const;
};

struct CoverageSegment {
  bool valid = false;
  double span = 0.0;                  // s
  double reach = 0.0;                 // rad
  double flip_window = 0.0;           // rad
  CartesianVector observer_velocity;  // km/s
  double slew_rate = 0.0;             // rad/s
};

struct TrackCoverageReport {
  std::string tracklet_id;
  std::string satellite_id;
  std::optional<ModifiedJulianDate> first_covered_epoch;
  std::optional<ModifiedJulianDate> last_covered_epoch;
  std::optional<ModifiedJulianDate> closest_epoch;
  double minimum_boresight_angle = 0.0;  // rad; +inf when no angle could be computed
  double coverage_half_angle_at_closest = 0.0;
  std::uint64_t observations_while_covered = 0;
  bool covered = false;

  double coverage_margin() const { return minimum_boresight_angle - coverage_half_angle_at_closest; }
  std::string repr() const;
};

// One frame per distinct epoch (as stored) of the observations with both angles, in ascending
// epoch order. Fails for no observation, no observation with pointing, or a failed TEME
// conversion (that conversion's text).
std::expected<std::vector<TrackCoverageFrame>, Error> coverage_frames(const Tracklet& tracklet);
std::expected<std::vector<TrackCoverageFrame>, Error> coverage_frames(std::string_view tracklet_id,
                                                                      std::span<const Observation> observations);
// Whether `error` is one of the two "defines no covered volume" refusals (not a conversion's).
bool defines_no_covered_volume(const Error& error);

// One per consecutive pair of frames. Fails only when a span across time systems cannot be
// converted.
std::expected<std::vector<CoverageSegment>, Error> coverage_segments(std::span<const TrackCoverageFrame> frames);

// Per frame, the boresight angle of the paired state's position; +inf for an absent state.
std::vector<double> boresight_angles(std::span<const TrackCoverageFrame> frames,
                                     std::span<const std::optional<CartesianState>> states);

// The candidate propagated at every frame epoch and at most COVERAGE_SEGMENT_READ_BUDGET more
// times per gap. A candidate that cannot be propagated somewhere is absent there, not an error.
std::expected<TrackCoverageReport, Error> coverage_report(const Tracklet& tracklet, const Satellite& satellite);

// The covered verdict of the report with states from a cached arc (absent outside its span);
// `states` and `angles` are the arc's states at the frame epochs and their boresight angles.
bool coverage_verdict_from_ephemeris(std::span<const TrackCoverageFrame> frames,
                                     std::span<const CoverageSegment> segments,
                                     std::span<const std::optional<CartesianState>> states,
                                     std::span<const double> angles, const Ephemeris& ephemeris);

// The arc's state at `epoch`, or nothing outside its span (the arc itself would clamp to its end
// knot, which is no state of the satellite there).
std::optional<CartesianState> cached_state_within(const Ephemeris& ephemeris, const ModifiedJulianDate& epoch);

}  // namespace nv
