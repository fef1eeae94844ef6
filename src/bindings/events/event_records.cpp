// `norvane.events.CloseApproach`, `CloseApproachReport`, `ProximityEvent`, `ProximityReport`,
// `ManeuverEvent` and `ManeuverReport`: the records of the close-approach, proximity and
// maneuver searches. The probability-of-collision methods of `CloseApproachReport` are added in
// probability_of_collision.cpp.
#include "bindings/core/class.hpp"
#include "bindings/core/eigen.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/events/classes.hpp"
#include "bindings/time/classes.hpp"

namespace nv::py {
namespace {

// Binds the result records of the close-approach, proximity and maneuver searches to Python, each
// search having an event type and a report type that holds a list of events. Python can build a
// report only with its search settings and no events, while the event types have no constructor
// bound here. A report offers its events in two forms, as copies of the records and as columns
// that each carry one value per event in the same order. The column documentation is composed from
// a summary and the shared note below, and kept in function statics so that its pointers outlive
// registration.
constexpr const char* COLUMN_NOTE = R"(

The columnar analogue of the attribute over the record list: it crosses the binding once
instead of rebuilding the records, index-aligned with the record list and the sibling columns.)";

// Turning the summary into a std::string first is what makes the addition compile, as both
// operands are character pointers. The note opens with a blank line, so it becomes a paragraph of
// its own below the one-line summary. The result is a temporary, so callers store it before taking
// c_str.
std::string column_doc(const char* summary) { return std::string(summary) + COLUMN_NOTE; }

}  // namespace
}  // namespace nv::py

// A plain value with read-only fields. It names its two bodies by identifier and holds no
// reference to them, so it carries neither their states nor the covariances that a collision
// probability needs.
NV_PY_CLASS(nv::CloseApproach, "CloseApproach", "events") {
  return Class<CloseApproach>(R"(One time of closest approach (TCA) between two bodies.

Attributes:
    epoch (ModifiedJulianDate): Time of closest approach.
    primary_id (str): Identifier of the primary body.
    secondary_id (str): Identifier of the secondary body.
    distance (float): Minimum slant range at TCA [km].)")
      .readonly_field<&CloseApproach::epoch>("epoch", "Time of closest approach.")
      .readonly_field<&CloseApproach::primary_id>("primary_id", "Identifier of the primary body.")
      .readonly_field<&CloseApproach::secondary_id>("secondary_id", "Identifier of the secondary body.")
      .readonly_field<&CloseApproach::distance>("distance", "Minimum slant range at TCA [km].");
}

// Couples the search settings with the approaches that passed them. The length and the four
// columns derive from the one close_approaches list, so they agree with each other: entry i of
// distances belongs to entry i of epochs, primary_ids and secondary_ids.
NV_PY_CLASS(nv::CloseApproachReport, "CloseApproachReport", "events") {
  // These strings are static because c_str hands out a pointer into them, which must stay valid
  // after the function has returned. A local string would leave the class with a dangling pointer
  // if it keeps the address.
  static const std::string epochs_doc = column_doc("list[ModifiedJulianDate]: The epoch of each close approach.");
  static const std::string distances_doc = column_doc("list[float]: The distance of each close approach [km].");
  static const std::string primary_doc = column_doc("list[str]: The primary id of each close approach.");
  static const std::string secondary_doc = column_doc("list[str]: The secondary id of each close approach.");
  // The whole chain below is the argument of this call, so the constructor, fields and columns are
  // bound before the collision methods are added. The value returned here is the finished class,
  // which means that a member added to the chain must stay inside the parentheses.
  return add_probability_of_collision_methods(
      Class<CloseApproachReport>(R"(The close approaches found over the search window ``[start, end]``.

Only approaches with a distance at or below ``distance_threshold`` are retained, in the order
the search stored them. To evaluate one encounter, pass the two states and covariances at TCA
to ``get_probability_of_collision``. A report built from Python holds no record.

Args:
    start (ModifiedJulianDate): Start of the search range.
    end (ModifiedJulianDate): End of the search range.
    distance_threshold (float): Largest slant range retained [km].

Attributes:
    start (ModifiedJulianDate): Start of the search range.
    end (ModifiedJulianDate): End of the search range.
    distance_threshold (float): Largest slant range retained [km].
    close_approaches (list[CloseApproach]): Copies of the records, in stored order.)")
          .init({"start", "end", "distance_threshold"},
                [](ModifiedJulianDate start, ModifiedJulianDate end, double distance_threshold) {
                  // The empty braces initialise the list of approaches, so a report built from
                  // Python has length 0 and empty columns. The three settings are stored as given,
                  // in the order of the struct's fields.
                  return CloseApproachReport{start, end, distance_threshold, {}};
                })
          .len([](const CloseApproachReport& r) { return r.close_approaches.size(); })
          .readonly_field<&CloseApproachReport::start>("start", "Start of the search range.")
          .readonly_field<&CloseApproachReport::end>("end", "End of the search range.")
          .readonly_field<&CloseApproachReport::distance_threshold>("distance_threshold",
                                                                    "Largest slant range retained [km].")
          .readonly_field<&CloseApproachReport::close_approaches>("close_approaches",
                                                                  "Copies of the records, in stored order.")
          .column<&CloseApproachReport::close_approaches, &CloseApproach::epoch>("epochs", epochs_doc.c_str())
          .column<&CloseApproachReport::close_approaches, &CloseApproach::distance>("distances", distances_doc.c_str())
          .column<&CloseApproachReport::close_approaches, &CloseApproach::primary_id>("primary_ids",
                                                                                      primary_doc.c_str())
          .column<&CloseApproachReport::close_approaches, &CloseApproach::secondary_id>("secondary_ids",
                                                                                        secondary_doc.c_str()));
}

// Describes a span and not an instant: the two epochs bound it and the two distances are the
// extremes within it. With a gate of 5 km, a pair that closes to 4 km and opens again has a
// minimum of 4 and a maximum of at most 5, because the gate holds at or below the threshold.
NV_PY_CLASS(nv::ProximityEvent, "ProximityEvent", "events") {
  return Class<ProximityEvent>(R"(One contiguous interval during which two bodies stay within a distance gate.

Attributes:
    primary_id (str): Identifier of the primary body.
    secondary_id (str): Identifier of the secondary body.
    start_epoch (ModifiedJulianDate): Ingress epoch (the first epoch at which the gate holds).
    end_epoch (ModifiedJulianDate): Egress epoch (the last epoch at which the gate holds).
    minimum_distance (float): Minimum slant range observed within the interval [km].
    maximum_distance (float): Maximum slant range observed within the interval [km].)")
      .readonly_field<&ProximityEvent::primary_id>("primary_id", "Identifier of the primary body.")
      .readonly_field<&ProximityEvent::secondary_id>("secondary_id", "Identifier of the secondary body.")
      .readonly_field<&ProximityEvent::start_epoch>("start_epoch",
                                                    "Ingress epoch (the first epoch at which the gate holds).")
      .readonly_field<&ProximityEvent::end_epoch>("end_epoch", "Egress epoch (the last epoch at which the gate holds).")
      .readonly_field<&ProximityEvent::minimum_distance>("minimum_distance",
                                                         "Minimum slant range observed within the interval [km].")
      .readonly_field<&ProximityEvent::maximum_distance>("maximum_distance",
                                                         "Maximum slant range observed within the interval [km].");
}

// Same layout as CloseApproachReport, but each row is an interval, so there are two epoch columns
// and two distance columns. One pair of bodies can fill several rows, one for each separate stay
// within the gate, so the identifier columns may repeat.
NV_PY_CLASS(nv::ProximityReport, "ProximityReport", "events") {
  // One static per column, for the same lifetime reason as in CloseApproachReport. Each summary
  // starts with the Python type of the column, since the getter itself is documented by nothing
  // else.
  static const std::string start_doc = column_doc("list[ModifiedJulianDate]: The ingress epoch of each interval.");
  static const std::string end_doc = column_doc("list[ModifiedJulianDate]: The egress epoch of each interval.");
  static const std::string min_doc = column_doc("list[float]: The minimum distance of each interval [km].");
  static const std::string max_doc = column_doc("list[float]: The maximum distance of each interval [km].");
  static const std::string primary_doc = column_doc("list[str]: The primary id of each interval.");
  static const std::string secondary_doc = column_doc("list[str]: The secondary id of each interval.");
  // Nothing is wrapped around this chain, unlike the one of CloseApproachReport: the class is
  // complete once its last column is bound.
  return Class<ProximityReport>(R"(The proximity intervals found over the search window ``[start, end]``.

Each interval is a span during which two bodies stay at or below ``distance_threshold``; the
intervals keep the order the search stored them in. A report built from Python holds none.

Args:
    start (ModifiedJulianDate): Start of the search range.
    end (ModifiedJulianDate): End of the search range.
    distance_threshold (float): The slant-range gate [km].

Attributes:
    start (ModifiedJulianDate): Start of the search range.
    end (ModifiedJulianDate): End of the search range.
    distance_threshold (float): The slant-range gate [km].
    events (list[ProximityEvent]): Copies of the intervals, in stored order.)")
      .init({"start", "end", "distance_threshold"},
            [](ModifiedJulianDate start, ModifiedJulianDate end, double distance_threshold) {
              // Start and end have the same type, so swapping them here would still compile. The
              // last, empty braces leave the report without intervals.
              return ProximityReport{start, end, distance_threshold, {}};
            })
      .len([](const ProximityReport& r) { return r.events.size(); })
      .readonly_field<&ProximityReport::start>("start", "Start of the search range.")
      .readonly_field<&ProximityReport::end>("end", "End of the search range.")
      .readonly_field<&ProximityReport::distance_threshold>("distance_threshold", "The slant-range gate [km].")
      .readonly_field<&ProximityReport::events>("events", "Copies of the intervals, in stored order.")
      .column<&ProximityReport::events, &ProximityEvent::start_epoch>("start_epochs", start_doc.c_str())
      .column<&ProximityReport::events, &ProximityEvent::end_epoch>("end_epochs", end_doc.c_str())
      .column<&ProximityReport::events, &ProximityEvent::minimum_distance>("minimum_distances", min_doc.c_str())
      .column<&ProximityReport::events, &ProximityEvent::maximum_distance>("maximum_distances", max_doc.c_str())
      .column<&ProximityReport::events, &ProximityEvent::primary_id>("primary_ids", primary_doc.c_str())
      .column<&ProximityReport::events, &ProximityEvent::secondary_id>("secondary_ids", secondary_doc.c_str());
}

// The one record of this group that also converts to and from JSON. to_json works on an existing
// event, while from_json is a static method because it has to create one. The array form carries
// no keys, so its three elements are recognised by position alone.
NV_PY_CLASS(nv::ManeuverEvent, "ManeuverEvent", "events") {
  return Class<ManeuverEvent>(R"(One impulsive maneuver inferred from a velocity discontinuity.

Attributes:
    satellite_id (str): Identifier of the maneuvering satellite.
    epoch (ModifiedJulianDate): Epoch of the inferred maneuver.
    delta_v (CartesianVector): Post- minus pre-maneuver velocity [m/s; inertial frame].)")
      .readonly_field<&ManeuverEvent::satellite_id>("satellite_id", "Identifier of the maneuvering satellite.")
      .readonly_field<&ManeuverEvent::epoch>("epoch", "Epoch of the inferred maneuver.")
      .readonly_field<&ManeuverEvent::delta_v>("delta_v", "Post- minus pre-maneuver velocity [m/s; inertial frame].")
      .method<&ManeuverEvent::to_json>("to_json", {}, R"(Serializes this maneuver event to JSON.

Returns:
    str: One compact object with the keys "satellite_id", "epoch" and "delta_v", in this order.)")
      .staticmethod<&ManeuverEvent::from_json>("from_json", {"payload"}, R"(Deserializes a maneuver event from JSON.

Args:
    payload (str): The object ``to_json`` writes (keys in any order, unknown keys skipped) or a
        three-element array in the order satellite_id, epoch, delta_v.

Returns:
    ManeuverEvent: The event read.

Raises:
    ValueError: with the reader's description and " at line L column C" for a document that
        does not hold exactly one event.)");
}

// Holds two thresholds with different units and roles: distance_threshold in km decides where a
// candidate is seeded, and velocity_threshold in m/s decides whether it is admitted. With a
// velocity threshold of 0.5, a jump of exactly 0.5 m/s is kept, since the test is documented as at
// least.
NV_PY_CLASS(nv::ManeuverReport, "ManeuverReport", "events") {
  static const std::string ids_doc = column_doc("list[str]: The satellite id of each maneuver.");
  static const std::string epochs_doc = column_doc("list[ModifiedJulianDate]: The epoch of each maneuver.");
  // The layout paragraph is part of the summary, so column_doc places the shared note after it.
  // The stride means that component c of maneuver i sits at index 3 * i + c; the y component of
  // the second maneuver is therefore at 3 * 1 + 1 = 4.
  static const std::string delta_vs_doc = column_doc(R"(list[float]: The delta-v of each maneuver, flat [m/s].

Row-major with stride 3 (dvx0, dvy0, dvz0, dvx1, ...): reshape it to (number of events, 3) for
one row per maneuver, the same layout as ``Ephemeris.positions``.)");
  // The satellite ids and epochs use column, which projects one member per event. The delta-v
  // needs a getter of its own, because projecting delta_v would yield one vector per event and not
  // the flat list of numbers.
  return Class<ManeuverReport>(R"(The maneuvers detected over the search window ``[start, end]``.

A candidate is seeded where the two arcs come within ``distance_threshold`` and admitted when
the velocity discontinuity is at least ``velocity_threshold``; the events keep the order the
search stored them in. A report built from Python holds none.

Args:
    start (ModifiedJulianDate): Start of the search range.
    end (ModifiedJulianDate): End of the search range.
    distance_threshold (float): Slant-range gate seeding candidates [km].
    velocity_threshold (float): Smallest admitted delta-v magnitude [m/s].

Attributes:
    start (ModifiedJulianDate): Start of the search range.
    end (ModifiedJulianDate): End of the search range.
    distance_threshold (float): Slant-range gate seeding candidates [km].
    velocity_threshold (float): Smallest admitted delta-v magnitude [m/s].
    maneuvers (list[ManeuverEvent]): Copies of the events, in stored order.)")
      .init({"start", "end", "distance_threshold", "velocity_threshold"},
            [](ModifiedJulianDate start, ModifiedJulianDate end, double distance_threshold, double velocity_threshold) {
              // Both thresholds are doubles next to each other, so the compiler would not notice
              // if they were exchanged. Their order has to follow the fields of ManeuverReport.
              return ManeuverReport{start, end, distance_threshold, velocity_threshold, {}};
            })
      .len([](const ManeuverReport& r) { return r.maneuvers.size(); })
      .readonly_field<&ManeuverReport::start>("start", "Start of the search range.")
      .readonly_field<&ManeuverReport::end>("end", "End of the search range.")
      .readonly_field<&ManeuverReport::distance_threshold>("distance_threshold",
                                                           "Slant-range gate seeding candidates [km].")
      .readonly_field<&ManeuverReport::velocity_threshold>("velocity_threshold",
                                                           "Smallest admitted delta-v magnitude [m/s].")
      .readonly_field<&ManeuverReport::maneuvers>("maneuvers", "Copies of the events, in stored order.")
      .column<&ManeuverReport::maneuvers, &ManeuverEvent::satellite_id>("satellite_ids", ids_doc.c_str())
      .column<&ManeuverReport::maneuvers, &ManeuverEvent::epoch>("epochs", epochs_doc.c_str())
      .getter(
          "delta_vs",
          [](const ManeuverReport& r) {
            std::vector<Eigen::Vector3d> rows;
            // The final size is known, so one allocation is enough however many maneuvers there
            // are.
            rows.reserve(r.maneuvers.size());
            // Walks the events in stored order, which keeps the rows aligned with satellite_ids
            // and epochs.
            for (const auto& e : r.maneuvers) rows.push_back(e.delta_v.to_eigen());
            // The rows are moved into the Flat wrapper, which selects the flat form for Python.
            // Two maneuvers of (1, 2, 3) and (4, 5, 6) come out as 1, 2, 3, 4, 5, 6, and a report
            // without maneuvers gives an empty list.
            return Flat<Eigen::Vector3d>{std::move(rows)};
          },
          delta_vs_doc.c_str());
}
