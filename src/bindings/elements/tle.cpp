// The two-line element set and its drag terms as `norvane.elements.TLE` and `TLEForceTerms`,
// and the mean-motion conversions of `norvane.elements`.
#include <fmt/format.h>

#include "bindings/core/args.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/module.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/elements/tle.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/time/classes.hpp"
#include "elements/tle/mean_elements.hpp"
#include "elements/tle/tle.hpp"
#include "propagation/sgp4/sgp4.hpp"

namespace nv::py {

namespace {

// Shows the record through its written lines, the same text as the `line1` and `line2` properties.
// Those raise when a value does not fit its columns; this one puts the message into the text, so a
// set that cannot be written can still be printed while debugging. Both lines are formatted anew
// on each call.
std::string tle_repr(const TLE& tle) {
  // The name is printed without quotes, so a set without a name looks the same as one named
  // "None".
  const std::string name = tle.name.value_or("None");
  const auto line1 = tle.format_line1();
  const auto line2 = tle.format_line2();
  // Both lines must succeed, as one line alone is not a usable element set.
  if (line1 && line2) return fmt::format("TLE(name={}, line1='{}', line2='{}')", name, *line1, *line2);
  return fmt::format("TLE(name={}, line_error='{}')", name, (line1 ? line2.error() : line1.error()).message());
}

// Adds a whole table of functions to the module, in table order. Taking the array by reference
// lets the compiler deduce `N`, so the tables need neither a count nor a null entry at the end.
template <std::size_t N>
bool add_each(PyObject* m, PyMethodDef* (&defs)[N]) {
  for (PyMethodDef* def : defs) {
    // Stops at the first failure, and the false travels up to the caller of the table's function.
    // Entries added before it stay in the module.
    if (!add_function(m, def)) return false;
  }
  return true;
}

// Backs the Python method `with_id`. It changes a copy, whereas the `id` setter of the class
// changes the object in place, for everyone who holds it. Use this one when the same set is needed
// under two identifiers. The new text is not checked for form or uniqueness.
TLE with_id(const TLE& tle, std::string id) {
  TLE copy = tle;
  copy.id = std::move(id);
  return copy;
}

}  // namespace

// The four functions form two inverse pairs with different handling of bad input. The semi-major
// axis pair takes `mu` from the caller and raises on a non-positive argument. With 7000 km and
// 398600.4418 km³/s², the first gives about 14.82 rev/day, and the second returns to 7000 km only
// with the same `mu`. The Kozai pair has no `mu` argument because it works with WGS-72 constants,
// and it answers an eccentricity of 1 or more with NaN, so callers have to test for that
// themselves.
bool add_mean_motion_functions(PyObject* m) {
  // Static, so the table is built on the first call and later calls reuse the same definitions.
  // The definitions have to live as long as the functions made from them, since CPython keeps a
  // pointer to the `PyMethodDef` and does not copy it.
  static PyMethodDef* defs[] = {
      function<&mean_motion_from_semi_major_axis>("mean_motion_from_semi_major_axis", {"sma_km", "mu"},
                                                  R"(Mean motion of a semi-major axis.

Args:
    sma_km (float): Semi-major axis [km].
    mu (float): Gravitational parameter [km³/s²]; not checked.

Returns:
    float: Mean motion [rev/day].

Raises:
    ValueError: when ``sma_km`` is not positive ("Semi-major axis must be positive").)"),
      function<&semi_major_axis_from_mean_motion>(
          "semi_major_axis_from_mean_motion", {"mean_motion_rev_day", "mu"},
          R"(Semi-major axis of a mean motion, as the element-set reader computes it.

Args:
    mean_motion_rev_day (float): Mean motion [rev/day].
    mu (float): Gravitational parameter [km³/s²].

Returns:
    float: Semi-major axis [km].

Raises:
    ValueError: when the mean motion is not positive ("Mean motion must be positive").)"),
      function<&kozai_to_brouwer>("kozai_to_brouwer", {"eccentricity", "inclination", "mean_motion_kozai"},
                                  R"(Brouwer mean motion of a Kozai mean motion (WGS-72).

The un-Kozai step of the classic element-set initialisation. An eccentricity of 1 or more
gives NaN.

Args:
    eccentricity (float): Eccentricity.
    inclination (float): Inclination [rad].
    mean_motion_kozai (float): Kozai mean motion [rev/day].

Returns:
    float: Brouwer mean motion [rev/day].)"),
      function<&brouwer_to_kozai>("brouwer_to_kozai", {"eccentricity", "inclination", "mean_motion_brouwer"},
                                  R"(Kozai mean motion of a Brouwer mean motion (WGS-72).

The inverse of [`kozai_to_brouwer`][norvane.elements.kozai_to_brouwer] by seven Newton steps
with a central-difference slope.

Args:
    eccentricity (float): Eccentricity.
    inclination (float): Inclination [rad].
    mean_motion_brouwer (float): Brouwer mean motion [rev/day].

Returns:
    float: Kozai mean motion [rev/day].)"),
  };
  return add_each(m, defs);
}

// Kept apart from the mean-motion functions so that a module can take either set alone;
// `fill_elements_module` adds just the other one. The two functions undo each other, one
// multiplying by the constant that the other divides by, so zero stays zero.
bool add_drag_term_functions(PyObject* m) {
  static PyMethodDef* defs[] = {
      function<&b_star_to_drag_coefficient>("b_star_to_drag_coefficient", {"b_star"},
                                            R"(Ballistic coefficient of a drag term B*.

Args:
    b_star (float): B* [1/Earth radii].

Returns:
    float: Ballistic coefficient [km²/kg], B* x 12.741621.)"),
      function<&drag_coefficient_to_b_star>("drag_coefficient_to_b_star", {"drag_coefficient"},
                                            R"(Drag term B* of a ballistic coefficient.

Args:
    drag_coefficient (float): Ballistic coefficient [km²/kg].

Returns:
    float: B* [1/Earth radii], the coefficient / 12.741621.)"),
  };
  return add_each(m, defs);
}

}  // namespace nv::py

// There is no constructor: Python gets these terms from a `TLE`, as a copy that stays readable on
// its own. What a number means depends on the ephemeris type of the set it came from, and this
// record does not carry the type. Keep the `TLE`, or its `ephemeris_type`, where that matters, and
// test `agom` for None before using it.
NV_PY_CLASS(nv::TLEForceTerms, "TLEForceTerms", "elements") {
  return Class<TLEForceTerms>(R"(The drag terms of a two-line element set.

Obtained from [`TLE.force_terms`][norvane.elements.TLE.force_terms]; not constructed from Python.

Attributes:
    mean_motion_dot (float): First derivative of the mean motion as written [rev/day²]; 0 for ephemeris type 6.
    mean_motion_dot_dot (float): Second derivative of the mean motion [rev/day³]; 0 for type 4, the outgassing term for type 6.
    b_term (float): Drag term [1/Earth radii]: B* of the classic types, the ballistic term otherwise.
    agom (float | None): Area-to-mass ratio [m²/kg]; only ephemeris types 4 and 6 carry it.)")
      .getter<&TLEForceTerms::mean_motion_dot>("mean_motion_dot", "First derivative of the mean motion [rev/day²].")
      .getter<&TLEForceTerms::mean_motion_dot_dot>(
          "mean_motion_dot_dot", "Second derivative of the mean motion or outgassing term [rev/day³].")
      .getter<&TLEForceTerms::b_term>("b_term", "Drag term [1/Earth radii].")
      .getter<&TLEForceTerms::agom>("agom", "Area-to-mass ratio [m²/kg], or None.");
}

// Most properties read one stored state, `mean_elements`, through chains of member pointers, so
// `keplerian_state`, `epoch`, `inclination` and the rest agree with one another. Others are
// computed on each read: `line1` and `line2` are formatted again and can raise, and
// `cartesian_state` calls `tle_cartesian_state`, so keep its result when it is needed repeatedly.
// Only `id` can be set. The names `b_star` and `norad_id` are aliases by name; `b_star` is
// declared before the `b_term` it refers to.
NV_PY_CLASS(nv::TLE, "TLE", "elements") {
  // Because the axis is stored and not the mean motion, derived values follow from it: with a =
  // 7000 km and e = 0.01, periapsis is 6930 km and apoapsis 7070 km, and 15 rev/day means a period
  // of 5760 s. The limits of the written lines come from their columns. In Alpha-5 a leading
  // letter stands for 10 to 33, so Z9999 is 339999, the largest number. Two-digit years from 57
  // mean 19xx and those up to 56 mean 20xx, hence 1957 to 2056.
  return Class<TLE>(R"(A two-line element set: one object's mean orbit at one epoch.

Read from the two 69-column lines (68 are enough; trailing white space is ignored) with
Alpha-5 catalogue numbers and the layouts of ephemeris types 4 and 6. The record keeps the
semi-major axis computed from the line's mean motion with the gravitational parameter of the
set's theory; the mean motion, the period and the written lines are recomputed from it. A
mean motion outside what its field holds (0.00000001 to 99.99999999 rev/day) is refused, as is
an inclination outside 0 to 180 degrees. A wrong checksum digit is logged as a warning and the
line is still read.

The epoch is held in UTC by sets read from lines or messages and sets made by
``Satellite.to_tle`` (in TAI for an instant inside a leap second, which UTC cannot hold); an
estimate fitted to observations keeps their time system, and a set ingested from a record
(``Satellite.from_velda_elset``) the record's. The lines count it in UTC either way.
An epoch inside an inserted leap second (23:59:60 UTC), which a day of year cannot name, is
written as the same fraction of the second after it, cut to the eight decimals, so never more
than one second late: SGP4 propagates the record from that instant too.

Attributes:
    id (str): A random version-4 UUID unless set.
    name (str | None): The name line given at creation.
    line1 (str): Line 1 written back with its checksum.
    line2 (str): Line 2 written back with its checksum.
    epoch (ModifiedJulianDate): Epoch (UTC; see above).
    keplerian_state (KeplerianState): The mean elements with μ and theory.
    cartesian_state (CartesianState): The TEME state at the epoch by the set's theory.
    mean_motion (float): Mean motion [rev/day].
    period (float): Period [s].
    semi_major_axis (float): Semi-major axis [km].
    periapsis (float): Periapsis radius [km].
    apoapsis (float): Apoapsis radius [km].
    inclination (float): Inclination [rad].
    raan (float): Right ascension of the ascending node [rad].
    eccentricity (float): Eccentricity.
    argument_of_perigee (float): Argument of perigee [rad].
    mean_anomaly (float): Mean anomaly [rad].
    force_terms (TLEForceTerms): A copy of the drag terms.
    b_star (float): Drag term [1/Earth radii], the same value as ``b_term``.
    b_term (float): Drag term [1/Earth radii].
    mean_motion_dot (float): First derivative of the mean motion [rev/day²].
    mean_motion_dot_dot (float): Second derivative of the mean motion [rev/day³].
    agom (float | None): Area-to-mass ratio [m²/kg].
    satellite_number (int): Catalogue number.
    norad_id (int): Catalogue number, the same value as ``satellite_number``.
    classification (Classification): Classification.
    international_designator (str): The eight designator columns as read.
    ephemeris_type (int): Ephemeris type of column 63.
    element_set_number (int): Element set number.
    revolution_number (int): Revolution number at epoch.
    keplerian_type (KeplerianType): The theory of the ephemeris type.)")
      .init({"line1", "line2", arg("name", none)},
            [](std::string line1, std::string line2, std::optional<std::string> name) {
              // The name comes first in `parse_entry` but last in Python, where it may be left out
              // and then arrives as an empty optional. The lines are parsed here, at construction,
              // so text that cannot be read gives no object. The input text itself is not what
              // `line1` and `line2` return later; those are written from the parsed values and can
              // differ from it, for example in a corrected checksum digit.
              return TLE::parse_entry(name, line1, line2);
            })
      .getter<&TLE::id>("id", "A random version-4 UUID unless set.")
      .setter<&TLE::id>("id")
      .method<&with_id>("with_id", {"id"}, R"(A full copy of the element set with another ``id``.

Args:
    id (str): The new identifier.

Returns:
    TLE: The copy; this one is unchanged.)")
      .getter<&TLE::name>("name", "The name line given at creation, or None.")
      .getter<&TLE::format_line1>("line1", R"(Line 1 written back (69 characters with the checksum).

Raises:
    ValueError: when the satellite number is outside 1..339999, the epoch falls outside
        1957..2056 UTC (the years a two-digit year names) or has no UTC, or a drag term, derivative or the
        ephemeris type does not fit its columns (the message names the field).)")
      .getter<&TLE::format_line2>("line2", R"(Line 2 written back (69 characters with the checksum).

Raises:
    ValueError: when the satellite number is outside 1..339999, or an element does not fit
        its columns or would not read back (the message names it): a mean motion that does
        not round to 0.00000001..99.99999999 rev/day, an inclination outside 0..180 degrees,
        an eccentricity outside 0..0.9999999, or a value that is not finite.)")
      .readonly_field<&TLE::mean_elements, &KeplerianState::epoch>(
          "epoch",
          "Epoch: in UTC for sets read from text or made by ``Satellite.to_tle`` (in TAI inside a leap second, "
          "which UTC cannot hold), in their own time system for estimates and ingested sets.")
      .getter<&TLE::mean_elements>("keplerian_state", "The mean elements with μ and theory.")
      .getter(
          "cartesian_state", [](const TLE& t) { return tle_cartesian_state(t); },
          R"(The TEME state at the epoch by the set's theory.

Osculating sets (type 6) are converted directly (two-body, EGM-96 μ); classic sets are
propagated by SGP4 to their own epoch.

Raises:
    ValueError: when the propagator cannot be built or fails at the epoch (for example a
        decayed set), with the propagator's message.)")
      .getter<&TLE::mean_motion>("mean_motion", "Mean motion [rev/day], recomputed from a and μ; NaN when a <= 0.")
      .getter<&TLE::period>("period", "Period [s]; NaN when a <= 0.")
      .readonly_field<&TLE::mean_elements, &KeplerianState::elements, &KeplerianElements::semi_major_axis>(
          "semi_major_axis", "Semi-major axis [km].")
      .getter<&TLE::periapsis>("periapsis", "Periapsis radius a(1 - e) [km].")
      .getter<&TLE::apoapsis>("apoapsis", "Apoapsis radius a(1 + e) [km].")
      .readonly_field<&TLE::mean_elements, &KeplerianState::elements, &KeplerianElements::inclination>(
          "inclination", "Inclination [rad].")
      .readonly_field<&TLE::mean_elements, &KeplerianState::elements, &KeplerianElements::ascending_node>(
          "raan", "Right ascension of the ascending node [rad].")
      .readonly_field<&TLE::mean_elements, &KeplerianState::elements, &KeplerianElements::eccentricity>("eccentricity",
                                                                                                        "Eccentricity.")
      .readonly_field<&TLE::mean_elements, &KeplerianState::elements, &KeplerianElements::argument_of_periapsis>(
          "argument_of_perigee", "Argument of perigee [rad].")
      .readonly_field<&TLE::mean_elements, &KeplerianState::elements, &KeplerianElements::mean_anomaly>(
          "mean_anomaly", "Mean anomaly [rad].")
      .getter<&TLE::force_terms>("force_terms", "A copy of the drag terms.")
      .alias("b_star", "b_term", "Drag term [1/Earth radii], the same value as ``b_term``.")
      .readonly_field<&TLE::force_terms, &TLEForceTerms::b_term>("b_term", "Drag term [1/Earth radii].")
      .readonly_field<&TLE::force_terms, &TLEForceTerms::mean_motion_dot>(
          "mean_motion_dot", "First derivative of the mean motion [rev/day²].")
      .readonly_field<&TLE::force_terms, &TLEForceTerms::mean_motion_dot_dot>(
          "mean_motion_dot_dot", "Second derivative of the mean motion or outgassing term [rev/day³].")
      .readonly_field<&TLE::force_terms, &TLEForceTerms::agom>("agom", "Area-to-mass ratio [m²/kg], or None.")
      .getter<&TLE::satellite_number>("satellite_number", "Catalogue number.")
      .alias("norad_id", "satellite_number", "Catalogue number, the same value as ``satellite_number``.")
      .getter<&TLE::classification>("classification", "Classification.")
      .getter<&TLE::international_designator>("international_designator", "The eight designator columns as read.")
      .getter(
          "ephemeris_type", [](const TLE& t) { return static_cast<int>(t.ephemeris_type); },
          "Ephemeris type of column 63.")
      .getter<&TLE::element_set_number>("element_set_number", "Element set number.")
      .getter<&TLE::revolution_number>("revolution_number", "Revolution number at epoch.")
      .readonly_field<&TLE::mean_elements, &KeplerianState::keplerian_type>("keplerian_type",
                                                                            "The theory of the ephemeris type.")
      .repr<&tle_repr>();
}
