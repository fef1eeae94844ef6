// `norvane.elements.GeodeticPosition`: a place on or above the Earth in WGS-84 coordinates.
#include "bindings/events/horizon_access.hpp"
#include "bindings/bodies/classes.hpp"
#include "bindings/core/args.hpp"
#include "bindings/core/class.hpp"
#include "bindings/core/python.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/elements/geometry.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/elements/observation_access.hpp"
#include "bindings/time/classes.hpp"
#include "bodies/satellite/site_direction.hpp"

// The coordinates have getters only, while `id` and `name` also have setters, so a site can be
// relabelled but not moved. Angles are in radians throughout. For `get_theta`, a sidereal time of
// 6.0 rad and a longitude of 1.0 rad add up to 7.0, which wraps to about 0.717.
NV_PY_CLASS(nv::GeodeticPosition, "GeodeticPosition", "elements") {
  // The builder chain is an argument of two nested helpers: the finished chain goes first to the
  // horizon-access one, whose result goes to the field-of-view one, and that result is returned.
  // Members the two add are defined with the helpers, so a Python method that is absent from this
  // chain may still belong to the class.
  return add_geodetic_field_of_view_members(add_geodetic_horizon_access_members(
      Class<GeodeticPosition>(R"(A fixed place on or above the Earth on the WGS-84 ellipsoid.

A ground site, a sensor location or a launch pad. The coordinates are fixed at construction and
not checked; the identifier and the name can be changed.

Attributes:
    latitude (float): Geodetic latitude [rad; nominally -pi/2..pi/2].
    longitude (float): East longitude [rad; nominally -pi..pi].
    altitude (float): Height above the ellipsoid, not above mean sea level [km].
    id (str): A random version-4 UUID unless set.
    name (str | None): A name, absent unless set.)")
          .init({"latitude", "longitude", "altitude"},
                [](double latitude, double longitude, double altitude) {
                  // Construction goes through `at` instead of filling the record directly, because
                  // a site also needs an identifier. Two sites built from equal coordinates
                  // therefore get different ids. The units are not checked either: 45° north has
                  // to be passed as about 0.7854, and a plain 45 is stored as 45 rad.
                  return GeodeticPosition::at(latitude, longitude, altitude);
                })
          .getter<&GeodeticPosition::latitude>("latitude", "Geodetic latitude [rad].")
          .getter<&GeodeticPosition::longitude>("longitude", "East longitude [rad].")
          .getter<&GeodeticPosition::altitude>("altitude", "Height above the WGS-84 ellipsoid [km].")
          .getter<&GeodeticPosition::id>("id", "Identifier: a random version-4 UUID unless set.")
          .setter<&GeodeticPosition::id>("id")
          .getter<&GeodeticPosition::name>("name", "Name, or None.")
          .setter<&GeodeticPosition::name>("name")
          .method<&GeodeticPosition::theta>("get_theta", {"epoch"}, R"(Local mean sidereal angle of the site.

The IAU 1982 Greenwich mean sidereal time of the epoch in UT1 plus the longitude.

Args:
    epoch (ModifiedJulianDate): The epoch, converted to UT1 first.

Returns:
    float: The angle [rad; 0..2pi).

Raises:
    ValueError: when the UT1 conversion fails (missing or non-covering tables).)")
          .method(
              "get_state_at_epoch", {"epoch", arg("reference_frame", none)},
              [](const GeodeticPosition& site, const ModifiedJulianDate& epoch, std::optional<ReferenceFrame> frame) {
                // None is turned into TEME here, so the C++ function always receives a definite
                // frame. The choice shows in the velocity: a site on the equator is at rest in
                // ITRF but moves at about 6378.137 km × 7.292e-5 rad/s = 0.465 km/s in TEME. The
                // call runs without the interpreter lock, so the body must not touch Python
                // objects.
                return site.state_at_epoch(epoch, frame.value_or(ReferenceFrame::TEME));
              },
              R"(The site as an observer state.

Its WGS-84 position at rest in ITRF, converted to the frame with Balanced priority; in an
inertial frame it thus carries the velocity of the Earth's rotation. Runs without the
interpreter lock.

Args:
    epoch (ModifiedJulianDate): Epoch of the state.
    reference_frame (ReferenceFrame | None): Frame of the result; None means TEME.

Returns:
    CartesianState: Position [km] and velocity [km/s] of the site.

Raises:
    ValueError: when the conversion fails (RIC, missing Earth-orientation data).)",
              release_gil)
          .staticmethod<&GeodeticPosition::from_cartesian_state>("from_cartesian_state", {"state"},
                                                                 R"(The geodetic coordinates under a state.

The state is converted to ITRF (Balanced priority) and its position inverted on the WGS-84
ellipsoid; the velocity plays no part. The result has a new identifier and no name.

Args:
    state (CartesianState): The state, in any frame that converts to ITRF.

Returns:
    GeodeticPosition: The position.

Raises:
    ValueError: when the conversion to ITRF fails.)")
          .method<&topocentric_to_satellite>("get_topocentric_to_satellite", {"epoch", "sat", "reference_frame"},
                                             R"(The direction from this site to a satellite.

The satellite's state at the epoch in the frame (computed on a copy, so the satellite is not
changed) less the site's state in that frame: range, right ascension in (-pi, pi] and
declination, with the range rate when the satellite's state has a velocity; no angle rates.

Args:
    epoch (ModifiedJulianDate): Epoch of the direction.
    sat (Satellite): The satellite.
    reference_frame (ReferenceFrame): Frame of the angles.

Returns:
    TopocentricElements: Range [km], range rate [km/s], right ascension and declination [rad].

Raises:
    ValueError: when the satellite cannot be propagated to the epoch or the site state cannot be
        converted to the frame.)")
          .repr([](const GeodeticPosition& g) {
            // Shows the angles in radians and leaves out the id and the name, so two different
            // sites at the same place print alike.
            return fmt::format("GeodeticPosition(latitude={}, longitude={}, altitude={})", format_display(g.latitude),
                               format_display(g.longitude), format_display(g.altitude));
          })));
}
