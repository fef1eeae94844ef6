// `norvane.events.SensorAccess`, `SensorAccessReport`, `FieldOfViewCandidate` and
// `FieldOfViewReport`: the plain records of access and field-of-view queries.
#include <cmath>
#include <limits>

#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/elements/geometry.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/events/classes.hpp"
#include "bindings/time/classes.hpp"

namespace nv::py {
namespace {

// Builds one plain float column from an optional angle held in each candidate's direction. The
// member pointer selects the angle, so right_ascensions and declinations of FieldOfViewReport
// share this loop. The result has one entry per candidate in the stored order, so index i means
// the same satellite here and in satellite_ids; no candidates gives an empty list.
std::vector<double> angle_column(const std::vector<FieldOfViewCandidate>& candidates,
                                 std::optional<double> TopocentricElements::*angle) {
  std::vector<double> out;
  out.reserve(candidates.size());
  // An absent angle is written as NaN and not skipped, because a shorter column would shift the
  // later entries against satellite_ids. Angles 0.5, absent, 1.2 give [0.5, NaN, 1.2]. NaN
  // compares unequal to itself, so readers must test with isnan. The parentheses around the member
  // access are required: without them value_or would be applied to the pointer and not to the
  // optional.
  for (const auto& c : candidates)
    out.push_back((c.direction.*angle).value_or(std::numeric_limits<double>::quiet_NaN()));
  return out;
}

}  // namespace
}  // namespace nv::py

// A record of two ids and two epochs, filled by the constructor and read through getters. The
// epochs are stored as given: the constructor does not compare them, so start before end is a
// property of whoever builds the record.
NV_PY_CLASS(nv::SensorAccess, "SensorAccess", "events") {
  return Class<SensorAccess>(R"(One interval during which a target satisfies every gate of a sensor's constraints.

Attributes:
    observer_id (str): Identifier of the sensor host (its ephemeris's satellite id).
    target_id (str): Identifier of the observed body (its ephemeris's satellite id).
    start_epoch (ModifiedJulianDate): Ingress epoch.
    end_epoch (ModifiedJulianDate): Egress epoch.)")
      .init({"observer_id", "target_id", "start_epoch", "end_epoch"},
            [](std::string observer_id, std::string target_id, ModifiedJulianDate start_epoch,
               ModifiedJulianDate end_epoch) {
              // The braces fill the fields by position. The two ids share a type, as do the two
              // epochs, so exchanging either pair would still compile and silently swap observer
              // with target or ingress with egress.
              return SensorAccess{std::move(observer_id), std::move(target_id), start_epoch, end_epoch};
            })
      .getter<&SensorAccess::observer_id>("observer_id", "Identifier of the sensor host.")
      .getter<&SensorAccess::target_id>("target_id", "Identifier of the observed body.")
      .getter<&SensorAccess::start_epoch>("start_epoch", "Ingress epoch.")
      .getter<&SensorAccess::end_epoch>("end_epoch", "Egress epoch.");
}

// The four column getters each take one field out of every entry of accesses, so they have the
// length of len(report) and share its indices. Reading accesses copies all the windows, so a loop
// should fetch it once, or use a column when one field is enough.
NV_PY_CLASS(nv::SensorAccessReport, "SensorAccessReport", "events") {
  return Class<SensorAccessReport>(R"(The access windows of one query, with the searched range and the constraints used.

Attributes:
    start (ModifiedJulianDate): Start of the searched range.
    end (ModifiedJulianDate): End of the searched range.
    constraints (SensorConstraints): The constraints the scan evaluated.
    accesses (list[SensorAccess]): The windows, in the order the query produced them.)")
      .init({"start", "end", "constraints"},
            [](ModifiedJulianDate start, ModifiedJulianDate end, SensorConstraints constraints) {
              // The trailing empty braces are the access list. It is not a constructor argument,
              // so a report built from Python starts with no windows and a length of 0.
              return SensorAccessReport{start, end, std::move(constraints), {}};
            })
      .len([](const SensorAccessReport& r) { return r.accesses.size(); })
      .getter<&SensorAccessReport::start>("start", "Start of the searched range.")
      .getter<&SensorAccessReport::end>("end", "End of the searched range.")
      .getter<&SensorAccessReport::constraints>("constraints", "A copy of the constraints the scan evaluated.")
      .getter<&SensorAccessReport::accesses>("accesses", "New copies of the windows, in order.")
      .column<&SensorAccessReport::accesses, &SensorAccess::observer_id>("observer_ids",
                                                                         "The observer id of each window.")
      .column<&SensorAccessReport::accesses, &SensorAccess::target_id>("target_ids", "The target id of each window.")
      .column<&SensorAccessReport::accesses, &SensorAccess::start_epoch>("start_epochs",
                                                                         "The ingress epoch of each window.")
      .column<&SensorAccessReport::accesses, &SensorAccess::end_epoch>("end_epochs",
                                                                       "The egress epoch of each window.");
}

NV_PY_CLASS(nv::FieldOfViewCandidate, "FieldOfViewCandidate", "events") {
  return Class<FieldOfViewCandidate>(R"(One satellite inside a sensor's field-of-view cone.

Attributes:
    satellite_id (str): Identifier of the satellite.
    direction (TopocentricElements): Direction from the sensor: right ascension and declination
        [rad], range [km] and, when both states carry a velocity, range rate [km/s].)")
      .init({"satellite_id", "direction"},
            [](std::string satellite_id, TopocentricElements direction) {
              // The id is a by-value parameter and is moved into the record. The direction is
              // stored unchanged, including angles that are absent, which angle_column later turns
              // into NaN.
              return FieldOfViewCandidate{std::move(satellite_id), direction};
            })
      .getter<&FieldOfViewCandidate::satellite_id>("satellite_id", "Identifier of the satellite.")
      .getter<&FieldOfViewCandidate::direction>("direction", "A copy of the direction from the sensor.");
}

// The ids can use column because they are direct fields of a candidate. The two angles sit one
// level deeper, inside direction, and are optional, so they go through angle_column instead. The
// constructor does not check fov_angle against its documented range.
NV_PY_CLASS(nv::FieldOfViewReport, "FieldOfViewReport", "events") {
  return Class<FieldOfViewReport>(R"(The satellites inside a sensor's field-of-view cone at one epoch.

Attributes:
    epoch (ModifiedJulianDate): Epoch of the scan.
    sensor_position (CartesianVector): Sensor position in ``reference_frame`` [km].
    sensor_direction (TopocentricElements): The pointing direction of the query.
    fov_angle (float): Cone half-angle, 0..π/2 [rad].
    candidates (list[FieldOfViewCandidate]): The satellites inside the cone, by ascending id.
    reference_frame (ReferenceFrame): Inertial frame of the scan.)")
      .init({"epoch", "sensor_position", "sensor_direction", "fov_angle", "reference_frame"},
            [](ModifiedJulianDate epoch, CartesianVector sensor_position, TopocentricElements sensor_direction,
               double fov_angle, ReferenceFrame reference_frame) {
              // The empty braces stand for candidates, which lies between fov_angle and
              // reference_frame in the field order. The constructor takes five arguments for six
              // fields, so the braces must stay in that place for the frame to reach its own
              // field.
              return FieldOfViewReport{epoch, sensor_position, sensor_direction, fov_angle, {}, reference_frame};
            })
      .len([](const FieldOfViewReport& r) { return r.candidates.size(); })
      .getter<&FieldOfViewReport::epoch>("epoch", "Epoch of the scan.")
      .getter<&FieldOfViewReport::sensor_position>("sensor_position", "Sensor position in reference_frame [km].")
      .getter<&FieldOfViewReport::sensor_direction>("sensor_direction", "The pointing direction of the query.")
      .getter<&FieldOfViewReport::fov_angle>("fov_angle", "Cone half-angle [rad].")
      .getter<&FieldOfViewReport::reference_frame>("reference_frame", "Inertial frame of the scan.")
      .getter<&FieldOfViewReport::candidates>("candidates", "New copies of the candidates, in order.")
      .column<&FieldOfViewReport::candidates, &FieldOfViewCandidate::satellite_id>(
          "satellite_ids", "The satellite id of each candidate.")
      .getter(
          "right_ascensions",
          [](const FieldOfViewReport& r) { return angle_column(r.candidates, &TopocentricElements::right_ascension); },
          "The right ascension of each candidate's direction, NaN where absent [rad].")
      .getter(
          "declinations",
          [](const FieldOfViewReport& r) { return angle_column(r.candidates, &TopocentricElements::declination); },
          "The declination of each candidate's direction, NaN where absent [rad].");
}
