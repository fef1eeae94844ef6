// The truth-object record as `norvane.elements.TruthObject`.
#include "bindings/bodies/classes.hpp"
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/time/classes.hpp"
#include "bodies/satellite/truth_replay.hpp"
#include "elements/truth_object.hpp"

// Builds the Python class for the truth-object record as one chain of registrations. Two static
// factories bring a record in, from a live satellite or from JSON text, and two instance methods
// take it out again, as JSON or as a replaying satellite. The getters only read, and no
// constructor or setter is registered, so Python code gets its instances through the factories.
// The trajectory and the provenance do not go out as stored: the first is wrapped in a new object
// at each read, the second is reduced to the parent's identifier.
NV_PY_CLASS(nv::TruthObject, "TruthObject", "elements") {
  // Members bound by pointer, such as `to_json` and `id`, take their signature from the native
  // type. Lambdas stand where the Python view differs from the native one. The docstrings are what
  // Python users read as the contract, so a change to a default or a failure case has to be made
  // there too.
  return Class<TruthObject>(
             R"(Where one object actually flew: its id, where it separated from, its recorded trajectory and the physical properties that replay it.

Instances come from [`from_satellite`][norvane.elements.TruthObject.from_satellite] and
[`from_json`][norvane.elements.TruthObject.from_json]; they are immutable and compare by
identity. The separation epoch and the replay properties are reachable through ``to_json`` and
``to_satellite``.

Attributes:
    schema_version (int): Version of the record layout; 1 for captured objects.
    id (str): Identifier of the object.
    ephemeris (Ephemeris): A new copy of the recorded trajectory on every read.
    parent_id (str | None): Identifier of the parent object, None without a provenance.)")
      .staticmethod(
          "from_satellite", {"satellite", arg("parent_id", none), arg("separation_epoch", none)},
          [](const Satellite& satellite, std::optional<std::string> parent_id,
             std::optional<ModifiedJulianDate> separation_epoch) {
            // Neither optional is checked here. A call with only `parent_id="A"` passes on one
            // filled and one empty optional, and the rule that the two go together is left to the
            // native function. The string arrives by value, so it can be moved on without another
            // copy.
            return truth_object_from_satellite(satellite, std::move(parent_id), separation_epoch);
          },
          R"(Captures a truth object from a satellite's cached ephemeris.

Only the satellite's id, a copy of its cached ephemeris and its five physical properties are
taken; later changes to the satellite do not reach the truth object.

Args:
    satellite (Satellite): The source; it must hold a cached ephemeris.
    parent_id (str | None): Identifier of the object it separated from.
    separation_epoch (ModifiedJulianDate | None): The separation instant; given together with
        ``parent_id`` or not at all.

Returns:
    TruthObject: The captured record, schema version 1.

Raises:
    ValueError: when only one of ``parent_id`` and ``separation_epoch`` is given, or the
        satellite holds no cached ephemeris.)")
      .staticmethod(
          "from_json", {"payload"},
          [](std::string_view payload) -> std::expected<TruthObject, json::Error> {
            // The parse failure travels as a value: the lambda returns either the record or the
            // `json::Error`, without inspecting it. The payload is a view that does not own its
            // characters.
            return TruthObject::from_json(payload);
          },
          R"(Reads one truth-object document.

Args:
    payload (str): The document; white space may follow it, nothing else.

Returns:
    TruthObject: The record as written.

Raises:
    ValueError: for malformed or incomplete JSON, with the line and column of the failure.)")
      .method<&TruthObject::to_json>("to_json", {}, R"(The compact JSON document of the record.

Returns:
    str: The document; non-finite numbers are written as null.)")
      .method(
          "to_satellite", {}, [](const TruthObject& self) { return satellite_from_truth_object(self); },
          R"(A new satellite that replays the recording.

Its id is the truth object's, its Cartesian state the last recorded state, its cached
ephemeris a copy of the recording and its physical properties the replay properties; inside
the recorded span it answers from the cache, beyond it it integrates onward.

Returns:
    Satellite: The replaying satellite.

Raises:
    ValueError: when the recording holds no state, or its mass is not finite and positive
        (drag and radiation pressure divide by it).)")
      .getter<&TruthObject::schema_version>("schema_version", "Version of the record layout.")
      .getter<&TruthObject::id>("id", "Identifier of the object.")
      .getter(
          "ephemeris", [](const TruthObject& self) { return SharedEphemeris(self.ephemeris); },
          "A new copy of the recorded trajectory.")
      .getter(
          "parent_id",
          [](const TruthObject& self) {
            // The provenance must be tested before it is dereferenced. The explicit optional gives
            // both branches a common type, since a bare string and `nullopt` have none. A
            // provenance whose parent id is empty still gives an empty string, not None.
            return self.provenance ? std::optional<std::string>(self.provenance->parent_id) : std::nullopt;
          },
          "Identifier of the parent object, None without a provenance.");
}
