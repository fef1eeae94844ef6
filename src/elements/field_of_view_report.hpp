// The result of a field-of-view scan: the satellites whose line of sight from a sensor lies
// within a cone around its pointing direction at one epoch.
#pragma once

#include <string>
#include <vector>

#include "elements/cartesian_state.hpp"
#include "elements/topocentric_state.hpp"
#include "core/reference_frame.hpp"
#include "time/modified_julian_date.hpp"

namespace nv {

struct FieldOfViewCandidate {
  std::string satellite_id;
  TopocentricElements direction;  // from the sensor; the angle rates are absent
};

struct FieldOfViewReport {
  ModifiedJulianDate epoch;
  CartesianVector sensor_position;  // km, in reference_frame
  TopocentricElements sensor_direction;
  double fov_angle = 0.0;                        // cone half-angle [rad]
  std::vector<FieldOfViewCandidate> candidates;  // ascending byte order of their ids
  ReferenceFrame reference_frame = ReferenceFrame::TEME;
};

}  // namespace nv
