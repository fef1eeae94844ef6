// What a satellite's release of one child leaves behind: who separated from whom, when, with
// which velocity change, both states at that instant and the child as a satellite of its own.
// The stable JSON form keeps the child only by its state and mass and rebuilds it on reading.
#pragma once

#include <string>
#include <string_view>

#include "bodies/satellite/satellite.hpp"
#include "core/reference_frame.hpp"
#include "elements/cartesian_state.hpp"
#include "frames/cartesian_vector.hpp"
#include "json/reader.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

struct SeparationEvent {
  std::string parent_id;
  std::string child_id;
  ModifiedJulianDate epoch;
  CartesianVector delta_v;  // km/s, added to the parent's velocity
  ReferenceFrame delta_v_frame = ReferenceFrame::TEME;
  CartesianState parent_state_at_separation;
  CartesianState child_state_at_separation;
  Satellite child;

  // Eight members in a fixed order, the child written as its mass ("child_mass") only.
  void write_json(std::string& out) const;
  std::string to_json() const;
  // The object (keys in any order, unknown keys skipped, a repeated key refused, all eight
  // required) or an eight-element array. The child is a default satellite with the child id,
  // the child state, no drag or radiation area or coefficient, and the persisted mass.
  static json::Result<SeparationEvent> read_json(json::Reader& reader);
  static json::Result<SeparationEvent> from_json(std::string_view text);
};

}  // namespace nv
