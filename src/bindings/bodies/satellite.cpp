// The satellite record as `norvane.bodies.Satellite`: constructors, identity and physical
// properties, the derived views, the copy builders and the state query.
#include <cmath>

#include "bindings/bodies/cached_arc.hpp"
#include "bindings/bodies/classes.hpp"
#include "bindings/bodies/satellite_members.hpp"
#include "bindings/bodies/state_query.hpp"
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/elements/geometry.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/time/classes.hpp"
#include "bodies/satellite/satellite.hpp"
#include "covariance/covariance_matrix.hpp"
#include "propagation/integrator/mass_check.hpp"

// The covariance record is bound with the estimation classes; the copy builder only converts it.
NV_PY_DECLARE_CLASS(nv::CovarianceMatrix)

namespace nv::py {
namespace {

using Physical = SatellitePhysicalProperties;

}  // namespace
}  // namespace nv::py

namespace nv::py {

// Starts the description with its documentation alone; the members are added afterwards by
// functions that each take this description and extend it. The text also lists attributes
// registered elsewhere, such as the tanks and thrusters from the propulsion members, so a change
// there has to be repeated here.
Class<Satellite> satellite_class() {
  // The order of the sources explains why several members below clear some of them: an earlier
  // source hides a later one. If the cache covers days 10 to 11 and an element set is present, day
  // 10.5 is answered from the cache and day 12 from the element set's propagator, and the
  // Cartesian state is not consulted for either.
  return Class<Satellite>(R"(One spacecraft: its identity, orbit sources, and area and mass properties.

A satellite answers state queries from the first of its sources that applies: an ephemeris cache
that brackets the epoch, the analytic propagator built from its two-line element set (SGP4/SDP4
or PPT3, chosen by the element set's ephemeris type), then its Cartesian state. Records
returned by the properties are copies; the ephemeris cache alone is shared by reference and
copied on first write by whoever changes it. The copy builders (``with_id`` and the like)
return a new satellite and leave this one unchanged.

Attributes:
    id (str): Unique identifier.
    name (str | None): Human-readable name.
    norad_id (int | None): Catalogue number set directly, else the element set's number.
    tle (TLE | None): The element set the analytic sources were derived from.
    cartesian_state (CartesianState | None): Start state of numerical integration.
    keplerian_state (KeplerianState | None): The element set's elements, else the osculating
        elements of the Cartesian state.
    geodetic_position (GeodeticPosition | None): The point under the Cartesian state, else
        under the element set's epoch state.
    ephemeris (Ephemeris | None): The shared ephemeris cache.
    ephemeris_positions (list[float] | None): Cached positions, flattened [km].
    ephemeris_velocities (list[float] | None): Cached velocities, flattened [km/s].
    ephemeris_epochs (list[ModifiedJulianDate] | None): Epochs of the cached states.
    dry_mass (float): Structural mass without propellant [kg]; finite and non-negative.
    wet_mass (float): Dry mass plus propellant, or ``mass`` without tanks [kg].
    mass (float): Mass used by drag and radiation pressure [kg]; finite and positive.
    drag_area (float): Drag cross-section [m^2]; finite and non-negative (0: no drag).
    drag_coefficient (float): Drag coefficient Cd; finite and non-negative.
    srp_area (float): Radiation-pressure cross-section [m^2]; finite and non-negative.
    srp_coefficient (float): Radiation-pressure coefficient Cr; finite and non-negative.
    period (float | None): Orbital period [s].
    apoapsis (float | None): Apoapsis radius of the element set [km].
    periapsis (float | None): Periapsis radius of the element set [km].
    sensors (list[Sensor]): The hosted sensors, in insertion order.
    tanks (list[Tank]): The propellant tanks, in the order added.
    thrusters (list[Thruster]): The thrusters, in the order added.
    maneuver_limits (ManeuverLimits | None): The propulsion budgets plans are judged against.)");
}

// Registers the record's own members in three styles. Plain values such as the name are read and
// written directly. Masses, areas and coefficients are read directly but written through a set_
// method, because that is where the range check sits; binding them as plain fields would lose it.
// Derived values such as the period have a getter and no setter.
Class<Satellite>& add_satellite_record_members(Class<Satellite>& c) {
  // A satellite made without arguments has no orbit source yet. Reading and writing norad_id are
  // not symmetric: the getter falls back to the element set's number, the setter touches only the
  // direct one. With an element set numbered 12345, setting 99 reads back 99, and clearing it
  // reads 12345 again. The apsides follow from the element set: a = 7000 km and e = 0.01 give 7070
  // km and 6930 km.
  return c.init({}, [] { return Satellite{}; })
      .staticmethod(
          "from_tle", {"tle"}, [](TLE tle) { return Satellite::from_tle(std::move(tle)); },
          R"(Satellite flying on one two-line element set.

The id is the element set's name unless that is blank, else its satellite number in decimal;
the name is the element set's name as stored. A type-3 set propagates with PPT3, an
osculating (type 6) set from its two-body state, any other with SGP4.

Args:
    tle (TLE): The element set; the satellite keeps a copy.

Returns:
    Satellite: The new satellite.)")
      .field<&Satellite::id>("id", "Unique identifier.", "id")
      .field<&Satellite::name>("name", "Human-readable name, or None.", "name")
      .getter<&Satellite::catalogue_number>(
          "norad_id", "Catalogue number set directly, else the element set's satellite number, else None.")
      .setter<&Satellite::norad_id>("norad_id", "norad_id")
      .readonly_field<&Satellite::tle>("tle", "A copy of the element set, or None.")
      .setter(
          "tle",
          [](Satellite& s, std::optional<TLE> tle) {
            // A new element set and None need different handling: the first replaces the sources,
            // the second removes them.
            if (tle) {
              // The replacement is built completely on a clone before it is assigned, so an
              // exception on the way leaves this satellite untouched. Using with_tle here makes
              // the property and the copy builder follow the same rules.
              s = s.clone().with_tle(std::move(*tle));
              // Leaving here matters, since the lines below would wipe the sources that were just
              // installed.
              return;
            }
            // From here on everything that can answer a state query goes with the element set,
            // while the identity, masses, sensors and tanks stay.
            s.tle.reset();
            // Both propagators were built from the element set; one left behind would go on
            // answering for an orbit the satellite no longer shows.
            s.sgp4.reset();
            s.ppt3.reset();
            // The Cartesian state is dropped as well, even one that was set separately, so a
            // caller who wants to keep it has to assign it again afterwards.
            s.cartesian_state.reset();
            // This gives up only the satellite's own share of the table; an Ephemeris object that
            // also holds it keeps its data. With the cache gone, a state query raises ValueError
            // until a new source is set.
            s.ephemeris.reset();
          },
          "tle")
      .field<&Satellite::cartesian_state>("cartesian_state", "A copy of the Cartesian start state, or None.", "state")
      .getter<&Satellite::keplerian_view>(
          "keplerian_state",
          R"(The element set's stored elements, else the Cartesian state's osculating elements, or None.

Raises:
    ValueError: when the Cartesian state cannot be converted to elements.)")
      .getter<&Satellite::geodetic_view>(
          "geodetic_position",
          R"(The point under the Cartesian state, else under the element set's epoch state, or None.

Raises:
    ValueError: when the state cannot be computed or placed on the Earth.)")
      .readonly_field<&Satellite::ephemeris>("ephemeris", "A new Ephemeris object sharing the cached table, or None.")
      .setter(
          "ephemeris",
          [](Satellite& s, PyObject* value) -> std::expected<void, PythonError> {
            // The setter takes the raw Python object because it has to tell None, an Ephemeris and
            // anything else apart. None is a single object, so comparing pointers is enough.
            if (value == Py_None) {
              // Only the cache is removed here; the element set and the Cartesian state stay and
              // answer later queries.
              s.ephemeris.reset();
              // An empty expected value means success.
              return {};
            }
            // The result points into the Python object and is null for any other type, so it may
            // be used only while that object is alive, as it is during this call.
            const SharedEphemeris* ephemeris = value_if<SharedEphemeris>(value);
            // The error is returned as a value, not raised on the spot, and nothing has been
            // written yet, so a wrong type leaves the old cache in place.
            if (ephemeris == nullptr)
              return std::unexpected(PythonError{PyExc_TypeError, "argument 'ephemeris': expected Ephemeris or None"});
            // The table handle must not be read while other code is changing the same Ephemeris,
            // so this test has to come before the assignment.
            if (refuse_if_mutably_borrowed<SharedEphemeris>(value)) {
              // The failure is reported through the return value, so an exception left pending by
              // the test is cleared first; otherwise two reports of the same failure would meet.
              PyErr_Clear();
              return std::unexpected(PythonError{PyExc_RuntimeError, "Already mutably borrowed"});
            }
            // This copies the handle, not the table, so the satellite and the Ephemeris object
            // share the same states until one of them writes and takes its own copy.
            s.ephemeris = *ephemeris;
            return {};
          },
          "ephemeris")
      .getter<&cached_arc_positions>("ephemeris_positions",
                                     "Cached positions as [x0, y0, z0, x1, ...] [km], or None without a cache.")
      .getter<&cached_arc_velocities>(
          "ephemeris_velocities",
          "Cached velocities as [vx0, vy0, vz0, ...] [km/s]; a state without velocity gives three NaN.")
      .getter<&cached_arc_epochs>("ephemeris_epochs", "Epochs of the cached states, or None without a cache.")
      .readonly_field<&Satellite::dry_mass>(
          "dry_mass",
          "Structural mass without propellant [kg]; a value that is not finite and non-negative raises "
          "ValueError.")
      .setter<&Satellite::set_dry_mass>("dry_mass", "mass")
      .getter<&Satellite::wet_mass>("wet_mass", "Dry mass plus propellant, or the physical mass without tanks [kg].")
      .readonly_field<&Satellite::physical_properties, &Physical::mass>(
          "mass",
          "Mass used by drag and radiation pressure [kg]; a value that is not finite and positive raises ValueError "
          "(naming drag and radiation pressure while either is on, as in every satellite's integrator settings).")
      .setter<&Satellite::set_mass>("mass", "mass")
      .readonly_field<&Satellite::physical_properties, &Physical::drag_area>(
          "drag_area",
          "Drag cross-section [m^2]; 0 flies without drag, and a value that is not finite and "
          "non-negative raises ValueError.")
      .setter<&Satellite::set_drag_area>("drag_area", "area")
      .readonly_field<&Satellite::physical_properties, &Physical::drag_coefficient>(
          "drag_coefficient", "Drag coefficient Cd; a value that is not finite and non-negative raises ValueError.")
      .setter<&Satellite::set_drag_coefficient>("drag_coefficient", "coefficient")
      .readonly_field<&Satellite::physical_properties, &Physical::srp_area>(
          "srp_area",
          "Radiation-pressure cross-section [m^2]; 0 flies without radiation pressure, and a value "
          "that is not finite and non-negative raises ValueError.")
      .setter<&Satellite::set_srp_area>("srp_area", "area")
      .readonly_field<&Satellite::physical_properties, &Physical::srp_coefficient>(
          "srp_coefficient",
          "Radiation-pressure coefficient Cr; a value that is not finite and non-negative raises ValueError.")
      .setter<&Satellite::set_srp_coefficient>("srp_coefficient", "coefficient")
      .readonly_field<&Satellite::covariance>("covariance", "A copy of the state covariance, or None.")
      .getter<&Satellite::period>("period",
                                  "Orbital period from the element set, else from the Cartesian state, or None [s].")
      .getter<&Satellite::apoapsis>("apoapsis", "Apoapsis radius a(1+e) of the element set, or None [km].")
      .getter<&Satellite::periapsis>("periapsis", "Periapsis radius a(1-e) of the element set, or None [km].")
      .readonly_field<&Satellite::sensors>("sensors", "Copies of the hosted sensors, in insertion order.")
      .method(
          "add_sensor", {"sensor"}, [](Satellite& s, Sensor sensor) { s.sensors.push_back(std::move(sensor)); },
          R"(Host one more sensor, appended after the others.

Sensors accumulate in insertion order, any number and any kinds; the satellite keeps a copy.

Args:
    sensor (Sensor): The sensor to host.)")
      .with_field<&Satellite::id>("with_id", "id", R"(Copy with another identifier.

Args:
    id (str): The new identifier.

Returns:
    Satellite: The copy; this satellite is unchanged.)")
      .with_field<&Satellite::name>("with_name", "name", R"(Copy with another name.

Args:
    name (str | None): The new name, or None for none.

Returns:
    Satellite: The copy; this satellite is unchanged.)")
      .method(
          "with_tle", {"tle"}, [](const Satellite& s, TLE tle) { return s.clone().with_tle(std::move(tle)); },
          R"(Copy flying on another element set.

The element set replaces the analytic sources and drops the ephemeris cache; an osculating set
replaces the Cartesian state and the physical properties as ``from_tle`` does.

Args:
    tle (TLE): The element set.

Returns:
    Satellite: The copy; this satellite is unchanged.)")
      .method(
          "with_cartesian_state", {"cartesian_state"},
          [](const Satellite& s, CartesianState state) { return s.clone().with_cartesian_state(std::move(state)); },
          R"(Copy whose only source is a Cartesian state.

The element set, its propagators, the ephemeris cache and the last integrated state are cleared.

Args:
    cartesian_state (CartesianState): The start state.

Returns:
    Satellite: The copy; this satellite is unchanged.)")
      .with_field<&Satellite::ephemeris, const SharedEphemeris&>(
          "with_ephemeris", "ephemeris", R"(Copy whose ephemeris cache is the given ephemeris's table, shared.

Args:
    ephemeris (Ephemeris): The table to share.

Returns:
    Satellite: The copy; this satellite is unchanged.)")
      .method(
          "clear_ephemeris_cache", {},
          [](const Satellite& s) {
            // Unlike setting the ephemeris property to None, which changes the satellite in place,
            // this method works on a clone, so a caller who ignores the result sees no effect.
            Satellite copy = s.clone();
            // The original still holds its share of the table, so resetting the clone's handle
            // does not destroy the cached states.
            copy.ephemeris.reset();
            return copy;
          },
          R"(Copy without the ephemeris cache.

Returns:
    Satellite: The copy; this satellite is unchanged.)")
      .method<&Satellite::with_dry_mass>("with_dry_mass", {"kg"}, R"(Copy with another dry mass.

Args:
    kg (float): Structural mass without propellant [kg].

Returns:
    Satellite: The copy; this satellite is unchanged.

Raises:
    ValueError: when ``kg`` is not finite and non-negative.)")
      .with_field<&Satellite::covariance, const CovarianceMatrix&>("with_covariance", "covariance",
                                                                   R"(Copy carrying a state covariance.

Args:
    covariance (CovarianceMatrix): The covariance; a copy is kept.

Returns:
    Satellite: The copy; this satellite is unchanged.)")
      .method(
          "get_state_at_epoch", {"epoch", arg("reference_frame", none)},
          [](Satellite& s, ModifiedJulianDate epoch, std::optional<ReferenceFrame> frame) {
            // The satellite is taken by non-const reference because the query may change it.
            // Whether it may integrate is decided before the query starts and passed along with
            // it. The lambda captures the satellite, epoch and frame by reference, so it has to
            // finish before this function returns. A missing frame becomes TEME here, which means
            // the native query is always given a definite frame.
            return run_state_query(may_integrate(s),
                                   [&] { return s.state_at_epoch_mut(epoch, frame.value_or(ReferenceFrame::TEME)); });
          },
          R"(State at one epoch from the first source that applies.

The ephemeris cache when it brackets the epoch (compared as the same instant, whatever time
system the epoch is given in), else the element set's propagator (SGP4/SDP4 or PPT3), else the
Cartesian state; the result is converted to the requested frame. An integration stops on Ctrl-C
and leaves this satellite as it was.

Args:
    epoch (ModifiedJulianDate): The epoch of the state.
    reference_frame (ReferenceFrame | None): Frame of the result; None means TEME.

Returns:
    CartesianState: The state at ``epoch``: position [km], velocity [km/s].

Raises:
    ValueError: when no source answers or the propagation or frame conversion fails, with the
        error's message.
    KeyboardInterrupt: on Ctrl-C.)");
}

}  // namespace nv::py
