/*
 * Adds the `from_velda_elset` static method to the Python `Satellite`. A call checks that the
 * payload is a dict, reads it into a C++ element set, converts that set to a satellite and wraps
 * the result in a new Python object. Each stage runs only if the one before it succeeded, and a
 * failure at any stage reaches the caller as a Python exception.
 */
#include "bindings/schemas/satellite_members.hpp"

#include <utility>

#include "bindings/bodies/classes.hpp"
#include "bindings/schemas/velda_records.hpp"
#include "ingestion/velda_elset.hpp"

namespace nv::py {
namespace {

// A new satellite, or nullptr with the Python error set. Runs with the lock held: one element
// set converts in microseconds.
PyObject* satellite_from_velda_elset_dict(PyObject* payload) {
  if (!require_dict_argument(payload, "payload")) return nullptr;
  VeldaElset elset;
  // With false, the user keys are not looked at, so a payload with an ill-typed `user_id` still
  // converts.
  if (!read_velda_elset(payload, elset, false)) return nullptr;
  auto satellite = satellite_from_velda_elset(std::move(elset));
  // The dict reader sets the Python error itself, but the conversion returns a C++ error value,
  // which has to be raised here before nullptr may be returned.
  if (!satellite) return raise_error(satellite.error());
  return into_python<Satellite>(std::move(*satellite));
}

}  // namespace

// Hands back the class it was given members for, so the call can sit in a longer chain of member
// definitions.
Class<Satellite>& add_satellite_ingestion_members(Class<Satellite>& c) {
  return c.staticmethod<&satellite_from_velda_elset_dict>("from_velda_elset", {"payload"},
                                                          R"(Satellite from an element-set dictionary.

The satellite's id is ``satellite_id``; mean-theory sets ("SGP4 with Kozai mean motion",
"SGP4 with Brouwer mean motion", "SGP4-XP with Brouwer mean motion", compared exactly) become
an element set numbered 99999 propagated by its theory; any other type is osculating and
becomes a TEME Cartesian state. Mass, drag and radiation areas are 1, so the drag and
radiation coefficients carry the whole area-to-mass terms.

Args:
    payload (dict): Keys ``id``, ``satellite_id``, ``epoch``, ``type`` (str), optional
        ``satellite_name``, and the floats ``semi_major_axis`` [km], ``inclination``,
        ``raan``, ``eccentricity``, ``argument_of_perigee``, ``mean_anomaly`` [deg],
        ``mean_motion_dot``, ``mean_motion_dot_dot``, ``b_star``, ``ballistic_coefficient``,
        ``srp_coefficient``.

Returns:
    Satellite: The new satellite.

Raises:
    KeyError: when a required key is missing (the first in reading order).
    TypeError: when ``payload`` is not a dict or a value has the wrong type.
    ValueError: when the epoch cannot be parsed, a value the type uses is not finite, the
        inclination is outside 0 to 180 degrees, or osculating elements cannot be converted.)");
}

}  // namespace nv::py
