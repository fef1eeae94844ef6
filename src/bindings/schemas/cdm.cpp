// `norvane.schemas.CDM` and its five blocks: the conjunction data message from text, files or a
// computed conjunction, written as KVN or XML, its blocks read and edited as copies.
#include "bindings/core/args.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/convert.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/schemas/classes.hpp"
#include "bindings/schemas/message_readers.hpp"
#include "bindings/time/classes.hpp"

// Registers six Python classes over the C++ conjunction message types, each block returning one
// chain that binds a docstring, fields and, where present, a constructor or methods. A message
// enters through the readers or from_conjunction, and leaves through to_kvn or to_xml. In between,
// a caller takes a block out as a copy, changes it and assigns it back; a change to the copy alone
// does not reach the message. A member bound with field can be assigned from Python, one bound
// with readonly_field cannot. The three classes with an init are those a caller has to supply: the
// header and the two optional parameter blocks of an object.
NV_PY_CLASS(nv::CDMHeader, "CDMHeader", "schemas") {
  return Class<CDMHeader>(R"(The header of a conjunction data message.

Values are stored as given: no version check and no time-system conversion.

Attributes:
    comments (list[str]): Header COMMENT lines.
    message_version (str): CCSDS_CDM_VERS (read only).
    creation_date (ModifiedJulianDate): CREATION_DATE, UTC (read only).
    originator (str): ORIGINATOR.
    message_for (str | None): MESSAGE_FOR.
    message_id (str): MESSAGE_ID.)")
      .init({"message_version", "creation_date", "originator", "message_id",
             arg("comments", std::vector<std::string>{}), arg("message_for", none)},
            [](std::string version, ModifiedJulianDate created, std::string originator, std::string message_id,
               std::vector<std::string> comments, std::optional<std::string> message_for) {
              // The braces follow the order of the struct, not that of the Python arguments, where
              // the two arguments with defaults, comments and message_for, have to come last. Keep
              // the two lists apart when adding a field: version, originator and message_id are
              // all plain strings, so swapping two of them still compiles and puts, say, the
              // originator into the message id. The parameters are taken by value and moved, so
              // the strings and the comment list are not copied a second time. Leaving out
              // comments gives an empty list, leaving out message_for gives None.
              return CDMHeader{std::move(comments),   std::move(version),     created,
                               std::move(originator), std::move(message_for), std::move(message_id)};
            })
      .field<&CDMHeader::comments>("comments", "list[str]: Header COMMENT lines.", "comments")
      .readonly_field<&CDMHeader::message_version>("message_version", "str: CCSDS_CDM_VERS.")
      .readonly_field<&CDMHeader::creation_date>("creation_date", "ModifiedJulianDate: CREATION_DATE (UTC).")
      .field<&CDMHeader::originator>("originator", "str: ORIGINATOR.", "originator")
      .field<&CDMHeader::message_for>("message_for", "str | None: MESSAGE_FOR; may be None.", "message_for")
      .field<&CDMHeader::message_id>("message_id", "str: MESSAGE_ID.", "message_id");
}

// No init is bound, so a caller gets this block from the relative_metadata property of a message
// instead of building one. The time, miss distance and relative speed are read only because they
// describe the same geometry as the two object states: editing one alone would make the message
// contradict itself. The comments, the probability and its method can be changed, as they may come
// from a separate calculation. The binding names the range 0 to 1 for the probability but passes
// no check with it; the docstrings of to_kvn and to_xml list a value outside it, such as 1.5, as a
// ValueError raised on writing.
NV_PY_CLASS(nv::CDMRelativeMetadata, "CDMRelativeMetadata", "schemas") {
  return Class<CDMRelativeMetadata>(R"(The conjunction geometry of a CDM and its probability of collision.

Attributes:
    comments (list[str]): COMMENT lines after TCA.
    tca (ModifiedJulianDate): TCA, the time of closest approach (UTC).
    miss_distance (float): MISS_DISTANCE [km].
    relative_speed (float | None): RELATIVE_SPEED [km/s].
    collision_probability (float | None): COLLISION_PROBABILITY.
    collision_probability_method (str | None): COLLISION_PROBABILITY_METHOD.)")
      .field<&CDMRelativeMetadata::comments>("comments", "list[str]: COMMENT lines after TCA.", "comments")
      .readonly_field<&CDMRelativeMetadata::tca>("tca", "ModifiedJulianDate: TCA (UTC).")
      .readonly_field<&CDMRelativeMetadata::miss_distance>("miss_distance", "float: MISS_DISTANCE [km].")
      .readonly_field<&CDMRelativeMetadata::relative_speed>("relative_speed",
                                                            "float | None: RELATIVE_SPEED [km/s]; may be None.")
      .field<&CDMRelativeMetadata::collision_probability>(
          "collision_probability", "float | None: COLLISION_PROBABILITY [0..1]; may be None.", "value")
      .field<&CDMRelativeMetadata::collision_probability_method>(
          "collision_probability_method", "str | None: COLLISION_PROBABILITY_METHOD; may be None.", "value");
}

// The constructor takes no arguments and value-initialises the struct; fields are then set one at
// a time, so a caller names just the ones that are known. Because properties hand out copies, an
// edit has to be written back through both levels. To set obs_used to 40 on object 1: read
// cdm.object1 into a variable, create a CDMODParameters or take the existing one, set obs_used,
// assign it to od_parameters of that variable, then assign the variable to cdm.object1. Skipping
// either assignment leaves the message as it was.
NV_PY_CLASS(nv::CDMODParameters, "CDMODParameters", "schemas") {
  return Class<CDMODParameters>(R"(The orbit-determination parameters of one CDM object; every field may be None.

Attributes:
    time_lastob_start (ModifiedJulianDate | None): TIME_LASTOB_START (UTC).
    time_lastob_end (ModifiedJulianDate | None): TIME_LASTOB_END (UTC).
    recommended_od_span (float | None): RECOMMENDED_OD_SPAN [d].
    actual_od_span (float | None): ACTUAL_OD_SPAN [d].
    obs_available (int | None): OBS_AVAILABLE.
    obs_used (int | None): OBS_USED.
    tracks_available (int | None): TRACKS_AVAILABLE.
    tracks_used (int | None): TRACKS_USED.
    residuals_accepted (float | None): RESIDUALS_ACCEPTED [%].
    weighted_rms (float | None): WEIGHTED_RMS.)")
      .init({}, [] { return CDMODParameters{}; })
      .field<&CDMODParameters::time_lastob_start>("time_lastob_start",
                                                  "ModifiedJulianDate | None: TIME_LASTOB_START (UTC).", "value")
      .field<&CDMODParameters::time_lastob_end>("time_lastob_end", "ModifiedJulianDate | None: TIME_LASTOB_END (UTC).",
                                                "value")
      .field<&CDMODParameters::recommended_od_span>("recommended_od_span", "float | None: RECOMMENDED_OD_SPAN [d].",
                                                    "value")
      .field<&CDMODParameters::actual_od_span>("actual_od_span", "float | None: ACTUAL_OD_SPAN [d].", "value")
      .field<&CDMODParameters::obs_available>("obs_available", "int | None: OBS_AVAILABLE.", "value")
      .field<&CDMODParameters::obs_used>("obs_used", "int | None: OBS_USED.", "value")
      .field<&CDMODParameters::tracks_available>("tracks_available", "int | None: TRACKS_AVAILABLE.", "value")
      .field<&CDMODParameters::tracks_used>("tracks_used", "int | None: TRACKS_USED.", "value")
      .field<&CDMODParameters::residuals_accepted>("residuals_accepted", "float | None: RESIDUALS_ACCEPTED [%].",
                                                   "value")
      .field<&CDMODParameters::weighted_rms>("weighted_rms", "float | None: WEIGHTED_RMS.", "value");
}

// Built empty and filled field by field like the orbit-determination block, and written back
// through the object in the same two steps. The lengths here are in metres, while the state and
// covariance of the same object are in kilometres, so values must not be carried between them
// without conversion. For example, a drag coefficient of 2.2, an area of 10 m**2 and a mass of 500
// kg give a cd_area_over_mass of 2.2 * 10 / 500 = 0.044 m**2/kg; with the area in km**2 the figure
// would be a million times too small.
NV_PY_CLASS(nv::CDMAdditionalParameters, "CDMAdditionalParameters", "schemas") {
  return Class<CDMAdditionalParameters>(
             R"(The additional parameters of one CDM object, in message units; every field may be None.

Attributes:
    area_pc (float | None): AREA_PC [m**2].
    cd_area_over_mass (float | None): CD_AREA_OVER_MASS [m**2/kg].
    cr_area_over_mass (float | None): CR_AREA_OVER_MASS [m**2/kg].
    thrust_acceleration (float | None): THRUST_ACCELERATION [m/s**2].
    sedr (float | None): SEDR [W/kg].)")
      .init({}, [] { return CDMAdditionalParameters{}; })
      .field<&CDMAdditionalParameters::area_pc>("area_pc", "float | None: AREA_PC [m**2].", "value")
      .field<&CDMAdditionalParameters::cd_area_over_mass>("cd_area_over_mass",
                                                          "float | None: CD_AREA_OVER_MASS [m**2/kg].", "value")
      .field<&CDMAdditionalParameters::cr_area_over_mass>("cr_area_over_mass",
                                                          "float | None: CR_AREA_OVER_MASS [m**2/kg].", "value")
      .field<&CDMAdditionalParameters::thrust_acceleration>("thrust_acceleration",
                                                            "float | None: THRUST_ACCELERATION [m/s**2].", "value")
      .field<&CDMAdditionalParameters::sedr>("sedr", "float | None: SEDR [W/kg].", "value");
}

// There is no init, so an object comes out of a message through object1 or object2. State,
// covariance and reference frame are read only as a group: the covariance is expressed in RTN
// axes, which are themselves defined by the position and velocity, so replacing the state alone
// would leave the covariance in the axes of the old orbit. The identity and descriptive fields
// carry no such tie and can be assigned freely. The two parameter blocks are optional, and
// assigning None to one removes it. A changed object takes effect once it is assigned back to the
// message.
NV_PY_CLASS(nv::CDMObjectData, "CDMObjectData", "schemas") {
  return Class<CDMObjectData>(R"(One object of a CDM: its identity, its state at TCA and its RTN covariance.

The state, covariance and frame are fixed by the message; the metadata is for the caller.

Attributes:
    comments (list[str]): COMMENT lines of the object block.
    object_designator (str): OBJECT_DESIGNATOR.
    catalog_name (str): CATALOG_NAME.
    object_name (str): OBJECT_NAME.
    international_designator (str): INTERNATIONAL_DESIGNATOR.
    object_type (str | None): OBJECT_TYPE.
    operator_organization (str | None): OPERATOR_ORGANIZATION.
    ephemeris_name (str): EPHEMERIS_NAME.
    covariance_method (CDMCovarianceMethod): COVARIANCE_METHOD.
    maneuverable (CDMManeuverable): MANEUVERABLE.
    reference_frame (ReferenceFrame): REF_FRAME (read only).
    od_parameters (CDMODParameters | None): The OD parameter block.
    additional_parameters (CDMAdditionalParameters | None): The additional parameter block.
    state (CartesianState): X .. Z_DOT at TCA [km, km/s] (read only).
    covariance (CovarianceMatrix): The RTN covariance [km**2 ...] (read only).)")
      .field<&CDMObjectData::comments>("comments", "list[str]: COMMENT lines of the object block.", "value")
      .field<&CDMObjectData::object_designator>("object_designator", "str: OBJECT_DESIGNATOR.", "value")
      .field<&CDMObjectData::catalog_name>("catalog_name", "str: CATALOG_NAME.", "value")
      .field<&CDMObjectData::object_name>("object_name", "str: OBJECT_NAME.", "value")
      .field<&CDMObjectData::international_designator>("international_designator", "str: INTERNATIONAL_DESIGNATOR.",
                                                       "value")
      .field<&CDMObjectData::object_type>("object_type", "str | None: OBJECT_TYPE; may be None.", "value")
      .field<&CDMObjectData::operator_organization>("operator_organization",
                                                    "str | None: OPERATOR_ORGANIZATION; may be None.", "value")
      .field<&CDMObjectData::ephemeris_name>("ephemeris_name", "str: EPHEMERIS_NAME.", "value")
      .field<&CDMObjectData::covariance_method>("covariance_method", "CDMCovarianceMethod: COVARIANCE_METHOD.", "value")
      .field<&CDMObjectData::maneuverable>("maneuverable", "CDMManeuverable: MANEUVERABLE.", "value")
      .readonly_field<&CDMObjectData::reference_frame>("reference_frame", "ReferenceFrame: REF_FRAME.")
      .field<&CDMObjectData::od_parameters>("od_parameters", "CDMODParameters | None: The OD parameter block.", "value")
      .field<&CDMObjectData::additional_parameters>(
          "additional_parameters", "CDMAdditionalParameters | None: The additional parameter block.", "value")
      .readonly_field<&CDMObjectData::state>("state", "CartesianState: X .. Z_DOT at TCA [km, km/s].")
      .readonly_field<&CDMObjectData::covariance>("covariance",
                                                  "CovarianceMatrix: The RTN covariance [km**2, km**2/s, km**2/s**2].");
}

// The builder is a named local, unlike in the other blocks, because it is first handed to
// add_message_readers and the chain goes on from what that call returns. No init is bound, so from
// Python a message comes from a reader or from from_conjunction. The header is bound read only
// while the other three blocks can be replaced, so header values should be final before the
// message is made.
NV_PY_CLASS(nv::CDM, "CDM", "schemas") {
  Class<CDM> c(R"(A Conjunction Data Message: one predicted close approach between two objects.

Made from KVN or XML text, a file, or a computed conjunction; written as KVN or XML. Every
property returns a new object holding a copy: change the copy and assign it back.

Attributes:
    header (CDMHeader): CDM header.
    relative_metadata (CDMRelativeMetadata): Conjunction geometry and Pc.
    object1 (CDMObjectData): Object 1 data.
    object2 (CDMObjectData): Object 2 data.)");
  // The result of this call has to be the class builder again, since the static method, the
  // writers and the fields are chained onto it. The three strings are the wording for this message
  // type: the XML reader, the file reader and the file argument.
  return add_message_readers(
             c, {"Reads an NDM/XML message.", "Reads a message file in either notation.", "The file, UTF-8."})
      .staticmethod(
          "from_conjunction",
          {"header", "tca", "state1", "state2", "covariance1", "covariance2", arg("collision_probability", none)},
          [](CDMHeader header, ModifiedJulianDate tca, const CartesianState& state1, const CartesianState& state2,
             const CovarianceMatrix& covariance1, const CovarianceMatrix& covariance2,
             std::optional<double> collision_probability) {
            // The two states and the two covariances have the same types, so a swapped pair
            // compiles; covariance1 must belong to state1, as each is rotated with the axes of its
            // own object. Those axes need a velocity as well as a position, which is why a state
            // without one is refused. With object 1 at (7000, 0, 0) km moving along +y and object
            // 2 at (7000.3, 0.4, 0) km, the relative position is 0.3 radial, 0.4 transverse and 0
            // normal, and the miss distance is 0.5 km. The header is the lambda's own copy and can
            // be moved on.
            return CDM::from_conjunction(std::move(header), tca, state1, state2, covariance1, covariance2,
                                         collision_probability);
          },
          R"(A CDM from a computed conjunction.

The miss distance, relative speed and the relative position and velocity of object 2 in object
1's RTN axes are computed; each covariance is rotated into its own object's RTN axes. The
object metadata is left at neutral values for the caller to fill.

Args:
    header (CDMHeader): The header, copied.
    tca (ModifiedJulianDate): Time of closest approach (UTC), kept as given.
    state1 (CartesianState): Object 1 at TCA, with velocity.
    state2 (CartesianState): Object 2 at TCA, same frame, with velocity.
    covariance1 (CovarianceMatrix): Covariance of object 1 (6x6 or larger).
    covariance2 (CovarianceMatrix): Covariance of object 2.
    collision_probability (float | None): COLLISION_PROBABILITY, between 0 and 1.

Returns:
    CDM: The message.

Raises:
    ValueError: when the frames differ or are PEF or RIC, a state lacks a velocity, a
        covariance cannot be rotated, or ``collision_probability`` is outside [0, 1].)")
      .method<&CDM::to_kvn>("to_kvn", {}, R"(The message as KVN text.

Returns:
    str: The text, one line feed after the last line.

Raises:
    ValueError: for a PEF or RIC object frame, a covariance below 6x6, a non-finite number, a
        negative miss distance, relative speed or variance, a collision probability outside
        [0, 1], or a text with line breaks or control characters.)")
      .method<&CDM::to_xml>("to_xml", {}, R"(The message as NDM/XML text.

Returns:
    str: The document.

Raises:
    ValueError: for a PEF or RIC object frame, a covariance below 6x6, a non-finite number, a
        negative miss distance, relative speed or variance, a collision probability outside
        [0, 1], or a text with line breaks or control characters.)")
      .readonly_field<&CDM::header>("header", "CDM header.")
      .field<&CDM::relative_metadata>("relative_metadata", "Conjunction geometry and Pc.", "value")
      .field<&CDM::object1>("object1", "Object 1 data.", "value")
      .field<&CDM::object2>("object2", "Object 2 data.", "value");
}
