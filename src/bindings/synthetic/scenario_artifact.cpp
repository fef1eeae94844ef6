// `norvane.elements.ScenarioArtifact`: truth objects and time-ordered scenario events, as JSON.
#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/events/classes.hpp"
#include "bindings/launch/classes.hpp"
#include "synthetic/scenario_artifact.hpp"

// Makes the truth object known as a Python class to this file, which takes lists of them in the
// constructor and returns them from `truth_objects`. The declaration must come before the class
// definition below, whose conversions depend on it.
NV_PY_DECLARE_CLASS(nv::TruthObject)

NV_PY_CLASS(nv::ScenarioArtifact, "ScenarioArtifact", "elements") {
  // An artifact comes about in two ways that differ in what they guarantee. The constructor goes
  // through `build`, which orders the events, while `from_json` keeps the order it finds, so code
  // reading `events` can't rely on epoch order for a loaded document. All members below only read.
  // Each of the four constructor lists defaults to empty, so an artifact with no arguments is
  // valid and has zero objects and events.
  return Class<ScenarioArtifact>(
             R"(Serializable container of truth objects and time-ordered scenario events.

The constructor copies what it is given and orders the events by epoch as stored (days,
nanoseconds, then the time system; epochs of different systems are not converted), maneuvers
before separations before launches at equal epochs. An artifact read with ``from_json`` keeps
the document's order and version. Immutable.

Args:
    truth_objects (list[TruthObject]): The truth objects, in order.
    maneuver_events (list[ManeuverEvent]): Inferred maneuvers.
    separation_events (list[SeparationEvent]): Separations; their child satellites are not kept.
    launch_reports (list[LaunchScenarioReport]): Launches, ordered by their launch epoch.)")
      .init({arg("truth_objects", std::vector<TruthObject>{}), arg("maneuver_events", std::vector<ManeuverEvent>{}),
             arg("separation_events", std::vector<SeparationEvent>{}),
             arg("launch_reports", std::vector<LaunchScenarioReport>{})},
            [](std::vector<TruthObject> truths, std::vector<ManeuverEvent> maneuvers,
               std::vector<SeparationEvent> separations, std::vector<LaunchScenarioReport> launches) {
              // Separations need a step the other lists don't: the artifact stores
              // `SeparationRecord`, a reduced form without the child satellites, and not the event
              // that Python passes in.
              std::vector<SeparationRecord> records;
              records.reserve(separations.size());
              // Records are made in the caller's order. Sorting by epoch is left to `build`, which
              // sees all three kinds of events together and so can also settle ties: a maneuver, a
              // separation and a launch at the same epoch come out in that order.
              for (const SeparationEvent& event : separations) records.push_back(SeparationRecord::from_event(event));
              // The parameters were taken by value, so moving them on empties only this call's
              // copies and leaves the Python lists as they were. Argument order matters: truths,
              // maneuvers, separations, launches.
              return ScenarioArtifact::build(std::move(truths), std::move(maneuvers), std::move(records),
                                             std::move(launches));
            })
      .staticmethod(
          "from_json", {"payload"}, [](std::string_view payload) { return ScenarioArtifact::from_json(payload); },
          R"(Reads an artifact document.

Strict JSON in one pass: keys in any order, unknown keys skipped, at most 127 arrays and objects
open at once. Events keep the document's order and the version is taken as written.

Args:
    payload (str): The document (object or three-element array), white space around it only.

Returns:
    ScenarioArtifact: The artifact as written.

Raises:
    ValueError: for malformed or incomplete JSON, with the line and column where reading stopped.)")
      .method<&ScenarioArtifact::to_json>("to_json", {}, R"(The artifact as one compact JSON document.

Returns:
    str: ``{"schema_version":..,"truth_objects":[..],"events":[..]}``; non-finite numbers are the
    strings "NaN", "inf" and "-inf", which ``from_json`` reads back.)")
      .getter<&ScenarioArtifact::schema_version>("schema_version", "Layout version: 1 when constructed, else as read.")
      .getter(
          "truth_object_count", [](const ScenarioArtifact& self) { return self.truth_objects.size(); },
          "Number of truth objects.")
      .getter(
          "event_count", [](const ScenarioArtifact& self) { return self.events.size(); }, "Number of events.")
      .getter<&ScenarioArtifact::truth_objects>("truth_objects", "Returns the persisted truth objects.")
      .method<&ScenarioArtifact::playback_satellites>("playback_satellites", {},
                                                      R"(Rebuilds all persisted objects as playback satellites.

Each satellite carries its truth object's id and replay properties, stands at the last truth
state and answers queries inside the truth span from the truth states.

Returns:
    list[Satellite]: One satellite per truth object, in order.

Raises:
    ValueError: naming the first truth object that holds no state.)")
      .getter<&ScenarioArtifact::event_json>("event_json", "Returns each tagged scenario event as stable JSON.");
}
