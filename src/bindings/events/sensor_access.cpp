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

template <class Record, class Field>
std::vector<Field> column(const std::vector<Record>& records, Field Record::*field) {
  std::vector<Field> out;
  out.reserve(records.size());
  for (const auto& record : records) out.push_back(record.*field);
  return out;
}

std::vector<double> angle_column(const std::vector<FieldOfViewCandidate>& candidates,
                                 std::optional<double> TopocentricElements::*angle) {
  std::vector<double> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates)
    out.push_back((c.direction.*angle).value_or(std::numeric_limits<double>::quiet_NaN()));
  return out;
}

}  // namespace
}  // namespace nv::py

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
              return SensorAccess{std::move(observer_id), std::move(target_id), start_epoch, end_epoch};
            })
      .getter(
          "observer_id", [](const SensorAccess& a) { return a.observer_id; }, "Identifier of the sensor host.")
      .getter(
          "target_id", [](const SensorAccess& a) { return a.target_id; }, "Identifier of the observed body.")
      .getter(
          "start_epoch", [](const SensorAccess& a) { return a.start_epoch; }, "Ingress epoch.")
      .getter(
          "end_epoch", [](const SensorAccess& a) { return a.end_epoch; }, "Egress epoch.");
}

NV_PY_CLASS(nv::SensorAccessReport, "SensorAccessReport", "events") {
  return Class<SensorAccessReport>(R"(The access windows of one query, with the searched range and the constraints used.

Attributes:
    start (ModifiedJulianDate): Start of the searched range.
    end (ModifiedJulianDate): End of the searched range.
    constraints (SensorConstraints): The constraints the scan evaluated.
    accesses (list[SensorAccess]): The windows, in the order the query produced them.)")
      .init({"start", "end", "constraints"},
            [](ModifiedJulianDate start, ModifiedJulianDate end, SensorConstraints constraints) {
              return SensorAccessReport{start, end, std::move(constraints), {}};
            })
      .len([](const SensorAccessReport& r) { return r.accesses.size(); })
      .getter(
          "start", [](const SensorAccessReport& r) { return r.start; }, "Start of the searched range.")
      .getter(
          "end", [](const SensorAccessReport& r) { return r.end; }, "End of the searched range.")
      .getter(
          "constraints", [](const SensorAccessReport& r) { return r.constraints; },
          "A copy of the constraints the scan evaluated.")
      .getter(
          "accesses", [](const SensorAccessReport& r) { return r.accesses; }, "New copies of the windows, in order.")
      .getter(
          "observer_ids", [](const SensorAccessReport& r) { return column(r.accesses, &SensorAccess::observer_id); },
          "The observer id of each window.")
      .getter(
          "target_ids", [](const SensorAccessReport& r) { return column(r.accesses, &SensorAccess::target_id); },
          "The target id of each window.")
      .getter(
          "start_epochs", [](const SensorAccessReport& r) { return column(r.accesses, &SensorAccess::start_epoch); },
          "The ingress epoch of each window.")
      .getter(
          "end_epochs", [](const SensorAccessReport& r) { return column(r.accesses, &SensorAccess::end_epoch); },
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
              return FieldOfViewCandidate{std::move(satellite_id), direction};
            })
      .getter(
          "satellite_id", [](const FieldOfViewCandidate& c) { return c.satellite_id; }, "Identifier of the satellite.")
      .getter(
          "direction", [](const FieldOfViewCandidate& c) { return c.direction; },
          "A copy of the direction from the sensor.");
}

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
              return FieldOfViewReport{epoch, sensor_position, sensor_direction, fov_angle, {}, reference_frame};
            })
      .len([](const FieldOfViewReport& r) { return r.candidates.size(); })
      .getter(
          "epoch", [](const FieldOfViewReport& r) { return r.epoch; }, "Epoch of the scan.")
      .getter(
          "sensor_position", [](const FieldOfViewReport& r) { return r.sensor_position; },
          "Sensor position in reference_frame [km].")
      .getter(
          "sensor_direction", [](const FieldOfViewReport& r) { return r.sensor_direction; },
          "The pointing direction of the query.")
      .getter(
          "fov_angle", [](const FieldOfViewReport& r) { return r.fov_angle; }, "Cone half-angle [rad].")
      .getter(
          "reference_frame", [](const FieldOfViewReport& r) { return r.reference_frame; },
          "Inertial frame of the scan.")
      .getter(
          "candidates", [](const FieldOfViewReport& r) { return r.candidates; },
          "New copies of the candidates, in order.")
      .getter(
          "satellite_ids",
          [](const FieldOfViewReport& r) { return column(r.candidates, &FieldOfViewCandidate::satellite_id); },
          "The satellite id of each candidate.")
      .getter(
          "right_ascensions",
          [](const FieldOfViewReport& r) { return angle_column(r.candidates, &TopocentricElements::right_ascension); },
          "The right ascension of each candidate's direction, NaN where absent [rad].")
      .getter(
          "declinations",
          [](const FieldOfViewReport& r) { return angle_column(r.candidates, &TopocentricElements::declination); },
          "The declination of each candidate's direction, NaN where absent [rad].");
}
