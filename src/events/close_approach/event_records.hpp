// The records in which the close-approach, proximity and maneuver searches hand back their
// results, and the reports that gather them over one search range. Nothing here checks its
// values, filters or sorts: a report keeps its records in the order its producer stored them,
// and every epoch stays as the producer gave it, time system included.
#pragma once

#include <string>
#include <vector>

#include "frames/cartesian_vector.hpp"
#include "json/reader.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

// One time of closest approach between two bodies.
struct CloseApproach {
  std::string primary_id;
  std::string secondary_id;
  ModifiedJulianDate epoch;
  double distance = 0.0;  // km, slant range at `epoch`
};

struct CloseApproachReport {
  ModifiedJulianDate start;
  ModifiedJulianDate end;
  double distance_threshold = 0.0;  // km
  std::vector<CloseApproach> close_approaches;

  // Replaces the record list; the range and the gate stay.
  CloseApproachReport set_close_approaches(std::vector<CloseApproach> records) && {
    close_approaches = std::move(records);
    return std::move(*this);
  }
};

// One contiguous interval during which two bodies stay within the gate.
struct ProximityEvent {
  std::string primary_id;
  std::string secondary_id;
  ModifiedJulianDate start_epoch;
  ModifiedJulianDate end_epoch;
  double minimum_distance = 0.0;  // km
  double maximum_distance = 0.0;  // km
};

struct ProximityReport {
  ModifiedJulianDate start;
  ModifiedJulianDate end;
  double distance_threshold = 0.0;  // km
  std::vector<ProximityEvent> events;
};

// One impulsive maneuver inferred from a velocity discontinuity.
struct ManeuverEvent {
  std::string satellite_id;
  ModifiedJulianDate epoch;
  CartesianVector delta_v;  // m/s, post minus pre, inertial frame of the ephemeris

  // {"satellite_id":"...","epoch":{...},"delta_v":{"inner":[x,y,z]}}, compact; cannot fail.
  void write_json(std::string& out) const;
  std::string to_json() const;
  // The object above (keys in any order, unknown keys skipped, a repeated key refused) or a
  // [satellite_id, epoch, delta_v] array.
  static json::Result<ManeuverEvent> read_json(json::Reader& reader);
  // One event and then only whitespace.
  static json::Result<ManeuverEvent> from_json(std::string_view text);
};

struct ManeuverReport {
  ModifiedJulianDate start;
  ModifiedJulianDate end;
  double distance_threshold = 0.0;  // km
  double velocity_threshold = 0.0;  // m/s
  std::vector<ManeuverEvent> maneuvers;
};

}  // namespace nv
