/*
 * Binds the OMM message and its three parts. A message comes from the shared text and file readers
 * or from a TLE with a header, and leaves as KVN, XML or a TLE. Python can read the parts through
 * the message's properties but cannot build or change them. The conversions are called directly,
 * without `interruptible`, unlike those of the OEM.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/core/args.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/eigen.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/schemas/classes.hpp"
#include "bindings/schemas/message_readers.hpp"
#include "bindings/time/classes.hpp"
#include "schemas/ccsds/omm.hpp"

// The OMM block hands out these three types through its getters before their own NV_PY_CLASS
// blocks appear further down, so the declarations stay above it. A new part class bound below OMM
// belongs in this list too.
NV_PY_DECLARE_CLASS(nv::OMMMetadata)
NV_PY_DECLARE_CLASS(nv::OMMMeanElements)
NV_PY_DECLARE_CLASS(nv::OMMTLEParameters)

NV_PY_CLASS(nv::OMM, "OMM", "schemas") {
  // The class is a named local because `add_message_readers` takes a non-const lvalue reference,
  // which cannot bind to a temporary. Folding it into the return expression, as the other blocks
  // here do, would not compile.
  Class<OMM> c(R"(A CCSDS Orbit Mean-Elements Message.

One object's mean orbital elements at one epoch, read from or written to KVN or XML text,
and converted to and from a ``TLE``. The message cannot be built directly: use the readers
or ``from_tle``. Every property returns a new object holding a copy.

Attributes:
    header (NDMHeader): Common ODM header.
    metadata (OMMMetadata): Object identity, frame, time system, theory.
    mean_elements (OMMMeanElements): Mean orbital elements at epoch.
    tle_parameters (OMMTLEParameters | None): SGP4/SGP4-XP catalog and force-model parameters.
    covariance (CovarianceMatrix | None): Optional ODM covariance block, 6x6 with its type.
    user_defined (list[tuple[str, str]]): ``USER_DEFINED_*`` keys preserved verbatim.)");
  // The helper adds the four readers and returns the same `c`, so the chain carries on with the
  // OMM's own methods. The three strings fill MessageReaderDocs by position: the XML summary, the
  // file summary and the path text, which comes out as "path (str): The file." in the docstring of
  // `from_file`. Since `from_tle` does not validate, a non-finite number taken from a TLE shows up
  // only later, when `to_kvn` or `to_xml` refuses it.
  return add_message_readers(
             c, {"Reads an NDM/XML message (only its first segment).", "Reads a KVN or XML file.", "The file."})
      .staticmethod(
          "from_tle", {"tle", "header"},
          [](const TLE& tle, const NDMHeader& header) { return OMM::from_tle(tle, header); },
          R"(The message of a two-line element set under the given header.

Earth-centred, TEME, UTC; SGP4-XP for ephemeris type 4, else SGP4. Not validated.

Args:
    tle (TLE): The element set.
    header (NDMHeader): The message header.

Returns:
    OMM: The message.)")
      .method(
          "to_kvn", {}, [](const OMM& omm) { return omm.to_kvn(); }, R"(The KVN text, ending with one line feed.

Raises:
    ValueError: for a frame without a message name or a non-finite number, or a text field (name,
        comment, originator...) holding a line break or a control character.)")
      .method(
          "to_xml", {}, [](const OMM& omm) { return omm.to_xml(); }, R"(The NDM/XML text, the prolog line first.

Raises:
    ValueError: for a frame without a message name or a non-finite number, or a text field (name,
        comment, originator...) holding a line break or a control character.)")
      .method(
          "to_tle", {}, [](const OMM& omm) { return omm.to_tle(); }, R"(The two-line element set of the message.

Raises:
    ValueError: without TLE parameters or mean motion, outside Earth / TEME / UTC, for an
        ephemeris type other than 0, 2 and 4, or for a mean motion outside the element-set
        lines' 0.00000001 to 99.99999999 rev/day.)")
      .getter<&OMM::header>("header", "Common ODM header.")
      .getter<&OMM::metadata>("metadata", "Object identity, frame, time system, theory.")
      .getter<&OMM::mean_elements>("mean_elements", "Mean orbital elements at epoch.")
      .getter<&OMM::tle_parameters>("tle_parameters", "SGP4/SGP4-XP catalog and force-model parameters, when present.")
      .getter<&OMM::covariance>("covariance", "Optional ODM covariance block.")
      .getter<&OMM::user_defined>("user_defined", "``USER_DEFINED_*`` keys preserved verbatim.");
}

// These fields decide whether `to_tle` can work: it accepts Earth as the center, TEME as the frame
// and UTC as the time system, and raises ValueError for others. A message can therefore be read
// without trouble and still have no two-line form.
NV_PY_CLASS(nv::OMMMetadata, "OMMMetadata", "schemas") {
  // The first string of each getter is the attribute name Python sees, and the Attributes list
  // repeats it by hand. A renamed or added field needs both, since nothing here ties one to the
  // other.
  return Class<OMMMetadata>(R"(The metadata of an OMM: object identity, frame, time system and theory.

Attributes:
    comments (list[str]): ``COMMENT`` lines in the metadata block.
    object_name (str): ``OBJECT_NAME``.
    object_id (str): ``OBJECT_ID`` (COSPAR international designator).
    center_name (str): ``CENTER_NAME``.
    reference_frame (ReferenceFrame): ``REF_FRAME``.
    time_system (TimeSystem): ``TIME_SYSTEM``.
    mean_element_theory (MeanElementTheory): ``MEAN_ELEMENT_THEORY``.)")
      .getter<&OMMMetadata::comments>("comments", "``COMMENT`` lines in the metadata block.")
      .getter<&OMMMetadata::object_name>("object_name", "``OBJECT_NAME``.")
      .getter<&OMMMetadata::object_id>("object_id", "``OBJECT_ID`` (COSPAR international designator).")
      .getter<&OMMMetadata::center_name>("center_name", "``CENTER_NAME``.")
      .getter<&OMMMetadata::reference_frame>("reference_frame",
                                             "``REF_FRAME`` as a [`ReferenceFrame`][norvane.enums.ReferenceFrame].")
      .getter<&OMMMetadata::time_system>("time_system",
                                         "``TIME_SYSTEM`` as a [`TimeSystem`][norvane.enums.TimeSystem].")
      .getter<&OMMMetadata::mean_element_theory>(
          "mean_element_theory",
          "``MEAN_ELEMENT_THEORY`` as a\n[`MeanElementTheory`][norvane.enums.MeanElementTheory].");
}

// Units are mixed, so values cannot be combined without care. An inclination written as 90 degrees
// reads as about 1.5708 rad, while a mean motion written as 15.5 stays 15.5 rev/day. To use that
// with the angles, multiply by 2π/86400, which gives about 0.001127 rad/s.
NV_PY_CLASS(nv::OMMMeanElements, "OMMMeanElements", "schemas") {
  // Mean motion, semi-major axis and GM are optional and read as None when absent, so test them
  // before doing arithmetic. The eccentricity and the angles are plain floats. A missing mean
  // motion makes `to_tle` raise, whether or not a semi-major axis is there, because the
  // element-set lines carry the mean motion.
  return Class<OMMMeanElements>(R"(The mean elements of an OMM at its epoch.

Angles are radians although the text carries degrees; the mean motion stays in rev/day. GM
and ECCENTRICITY are written with explicit units (GM "km**3/s**2", ECCENTRICITY without) but
read without unit validation.

Attributes:
    epoch (ModifiedJulianDate): ``EPOCH`` in the metadata time system.
    mean_motion (float | None): ``MEAN_MOTION`` [rev/day].
    semi_major_axis (float | None): ``SEMI_MAJOR_AXIS`` [km].
    eccentricity (float): ``ECCENTRICITY``.
    inclination (float): ``INCLINATION`` [rad]; read from 0 to 180 degrees only.
    ascending_node (float): ``RA_OF_ASC_NODE`` [rad].
    argument_of_periapsis (float): ``ARG_OF_PERICENTER`` [rad].
    mean_anomaly (float): ``MEAN_ANOMALY`` [rad].
    gm (float | None): ``GM`` [km³/s²].)")
      .getter<&OMMMeanElements::epoch>("epoch", "``EPOCH`` in the metadata time system.")
      .getter<&OMMMeanElements::mean_motion>("mean_motion", "``MEAN_MOTION`` [rev/day], or ``None``.")
      .getter<&OMMMeanElements::semi_major_axis>("semi_major_axis", "``SEMI_MAJOR_AXIS`` [km], or ``None``.")
      .getter<&OMMMeanElements::eccentricity>("eccentricity", "``ECCENTRICITY`` [dimensionless; 0..1).")
      .getter<&OMMMeanElements::inclination>("inclination", "``INCLINATION`` [rad; 0..π].")
      .getter<&OMMMeanElements::ascending_node>("ascending_node", "``RA_OF_ASC_NODE`` [rad].")
      .getter<&OMMMeanElements::argument_of_periapsis>("argument_of_periapsis", "``ARG_OF_PERICENTER`` [rad].")
      .getter<&OMMMeanElements::mean_anomaly>("mean_anomaly", "``MEAN_ANOMALY`` [rad].")
      .getter<&OMMMeanElements::gm>("gm", "``GM`` [km³/s²], or ``None``.");
}

// The whole block is optional on the message: `tle_parameters` is None without it, and `to_tle`
// then raises. Which drag fields matter depends on the ephemeris type: `bstar` belongs to SGP4,
// types 0 and 2, while `bterm` and `agom` belong to SGP4-XP, type 4.
NV_PY_CLASS(nv::OMMTLEParameters, "OMMTLEParameters", "schemas") {
  // The ephemeris type is cast to int, so Python gets a plain number such as 4 and the numeric
  // values of the C++ member become part of the Python interface; renumbering them would change
  // what callers see. The optional floats keep None apart from 0.0, so a truth test on `bstar`
  // would mix up an absent term with a zero one.
  return Class<OMMTLEParameters>(R"(The SGP4 / SGP4-XP catalogue and force-model parameters of an OMM.

The force-model fields are written with explicit units (BSTAR "1/ER", BTERM and AGOM
"m**2/kg", MEAN_MOTION_DOT "rev/day**2", MEAN_MOTION_DDOT "rev/day**3") but read without unit
validation. ``mean_motion_dot`` and ``mean_motion_ddot`` are carried for round trips and not
read by propagation.

Attributes:
    ephemeris_type (int): ``EPHEMERIS_TYPE`` (0/2 SGP4, 4 SGP4-XP).
    classification (Classification): ``CLASSIFICATION_TYPE``.
    norad_cat_id (int): ``NORAD_CAT_ID``.
    element_set_no (int): ``ELEMENT_SET_NO``.
    rev_at_epoch (int): ``REV_AT_EPOCH``.
    bstar (float | None): ``BSTAR`` [1/Earth-radii].
    bterm (float | None): ``BTERM`` [m²/kg].
    mean_motion_dot (float): ``MEAN_MOTION_DOT`` [rev/day²].
    mean_motion_ddot (float | None): ``MEAN_MOTION_DDOT`` [rev/day³].
    agom (float | None): ``AGOM`` [m²/kg].)")
      .getter(
          "ephemeris_type", [](const OMMTLEParameters& p) { return static_cast<int>(p.ephemeris_type); },
          "``EPHEMERIS_TYPE`` (0/2 SGP4, 4 SGP4-XP).")
      .getter<&OMMTLEParameters::classification>(
          "classification", "``CLASSIFICATION_TYPE`` as a\n[`Classification`][norvane.enums.Classification].")
      .getter<&OMMTLEParameters::norad_cat_id>("norad_cat_id", "``NORAD_CAT_ID``.")
      .getter<&OMMTLEParameters::element_set_no>("element_set_no", "``ELEMENT_SET_NO``.")
      .getter<&OMMTLEParameters::rev_at_epoch>("rev_at_epoch", "``REV_AT_EPOCH``.")
      .getter<&OMMTLEParameters::bstar>("bstar", "``BSTAR`` [1/Earth-radii] — SGP4 drag term, or ``None``.")
      .getter<&OMMTLEParameters::bterm>("bterm", "``BTERM`` [m²/kg] — SGP4-XP drag term, or ``None``.")
      .getter<&OMMTLEParameters::mean_motion_dot>("mean_motion_dot", "``MEAN_MOTION_DOT`` [rev/day²]; round-trip only.")
      .getter<&OMMTLEParameters::mean_motion_ddot>("mean_motion_ddot",
                                                   "``MEAN_MOTION_DDOT`` [rev/day³] — SGP4 only, or ``None``.")
      .getter<&OMMTLEParameters::agom>("agom", "``AGOM`` [m²/kg] — SGP4-XP only, or ``None``.");
}
