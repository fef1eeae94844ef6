// `norvane.elements.HorizonElements` and `HorizonState`: what an observer sees of a target in
// its local horizon.
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/elements/geometry.hpp"
#include "bindings/elements/observation_access.hpp"
#include "bindings/time/classes.hpp"

// A mutable record, with two ways to change an optional field: the setter alters the object in
// place, while the `with_` methods return an altered copy. Those methods are one template
// instantiated per field through a member pointer, and passing None empties the field. Azimuth and
// elevation have no such method, since the template assigns an optional value and would not
// compile for a plain double.
NV_PY_CLASS(nv::HorizonElements, "HorizonElements", "elements") {
  // Due east is an azimuth of pi/2, about 1.571. An azimuth of 7.0 is kept and read back as 7.0,
  // not as 0.717, so code that compares azimuths has to wrap them itself.
  return Class<HorizonElements>(R"(Azimuth and elevation of a target with optional range and rates.

The bare measurement set of a horizon observation. Every property is settable and stored as
given: the azimuth is not wrapped and the elevation not clamped.

Attributes:
    azimuth (float): Azimuth, clockwise from North [rad; nominally 0..2pi).
    elevation (float): Elevation above the horizon [rad; nominally -pi/2..pi/2].
    range (float | None): Slant range [km].
    range_rate (float | None): Rate of the slant range [km/s].
    azimuth_rate (float | None): Rate of the azimuth [rad/s].
    elevation_rate (float | None): Rate of the elevation [rad/s].)")
      .init({"azimuth", "elevation"},
            [](double azimuth, double elevation) {
              // Starts from a default record and sets just the two required angles. Range and
              // rates are not constructor arguments, so they read None until assigned or filled by
              // a chain such as `HorizonElements(1.0, 0.5).with_range(1200.0)`.
              HorizonElements e;
              e.azimuth = azimuth;
              e.elevation = elevation;
              return e;
            })
      .getter<&HorizonElements::azimuth>("azimuth", "Azimuth, clockwise from North [rad].")
      .setter<&HorizonElements::azimuth>("azimuth")
      .getter<&HorizonElements::elevation>("elevation", "Elevation above the horizon [rad].")
      .setter<&HorizonElements::elevation>("elevation")
      .getter<&HorizonElements::range>("range", "Slant range [km], or None.")
      .setter<&HorizonElements::range>("range")
      .getter<&HorizonElements::range_rate>("range_rate", "Rate of the slant range [km/s], or None.")
      .setter<&HorizonElements::range_rate>("range_rate")
      .getter<&HorizonElements::azimuth_rate>("azimuth_rate", "Rate of the azimuth [rad/s], or None.")
      .setter<&HorizonElements::azimuth_rate>("azimuth_rate")
      .getter<&HorizonElements::elevation_rate>("elevation_rate", "Rate of the elevation [rad/s], or None.")
      .setter<&HorizonElements::elevation_rate>("elevation_rate")
      .method<&with_optional<&HorizonElements::range, HorizonElements>>("with_range", {"range"},
                                                                        R"(A copy with another range.

Args:
    range (float | None): The slant range [km], or None to clear it.

Returns:
    HorizonElements: The copy; these elements are unchanged.)")
      .method<&with_optional<&HorizonElements::range_rate, HorizonElements>>("with_range_rate", {"range_rate"},
                                                                             R"(A copy with another range rate.

Args:
    range_rate (float | None): The range rate [km/s], or None to clear it.

Returns:
    HorizonElements: The copy; these elements are unchanged.)")
      .method<&with_optional<&HorizonElements::azimuth_rate, HorizonElements>>("with_azimuth_rate", {"azimuth_rate"},
                                                                               R"(A copy with another azimuth rate.

Args:
    azimuth_rate (float | None): The azimuth rate [rad/s], or None to clear it.

Returns:
    HorizonElements: The copy; these elements are unchanged.)")
      .method<&with_optional<&HorizonElements::elevation_rate, HorizonElements>>(
          "with_elevation_rate", {"elevation_rate"}, R"(A copy with another elevation rate.

Args:
    elevation_rate (float | None): The elevation rate [rad/s], or None to clear it.

Returns:
    HorizonElements: The copy; these elements are unchanged.)")
      .repr([](const HorizonElements& e) {
        // Range and rates are left out, so records that differ only in those print the same text;
        // compare the properties when telling them apart.
        return fmt::format("HorizonElements(azimuth={}, elevation={})", format_display(e.azimuth),
                           format_display(e.elevation));
      });
}

// Ties a measurement to its observer. An object comes from the constructor, from two Cartesian
// states or from a topocentric observation. Since `elements` hands out a copy,
// `state.elements.azimuth = 1.0` changes that temporary copy and leaves the observation as it was;
// a changed observation has to be constructed anew from the edited elements.
NV_PY_CLASS(nv::HorizonState, "HorizonState", "elements") {
  // The whole chain is passed to a helper that adds further members, and its result is what gets
  // registered. As an example for `from_cartesian`, a target 300 km east and 400 km up on the
  // observer's axes has range 500 km, azimuth pi/2 and elevation atan(400/300), about 0.927 rad.
  // Straight overhead the horizontal part is zero, which leaves the azimuth without a defined
  // rate.
  return add_horizon_state_access_members(
      Class<HorizonState>(R"(A horizon observation: elements at an epoch with the observer's state.

The observer's state is always held in ITRF (the constructor re-expresses it) and its epoch is
the observation's epoch. Immutable; each read returns a new copy.

Attributes:
    epoch (ModifiedJulianDate): Epoch of the observation.
    elements (HorizonElements): The measurement.
    origin_state (CartesianState): The observer's state in ITRF.)")
          .init({"epoch", "elements", "origin_state"},
                [](const ModifiedJulianDate& epoch, const HorizonElements& elements,
                   const CartesianState& origin_state) -> std::expected<HorizonState, Error> {
                  // Checked before anything is built, because the observation and its observer
                  // share one epoch. A UTC epoch and the TAI epoch for the same moment do not
                  // match here, so convert one of them to the other's time system before
                  // constructing.
                  if (epoch != origin_state.epoch) {
                    // The failure is returned as a value, not thrown. Its text names both epochs
                    // with their time systems, so a mismatch that lies in the system alone can
                    // still be recognised.
                    return std::unexpected(
                        Error::invalid_argument(epoch_mismatch_text("horizon", epoch, origin_state.epoch)));
                  }
                  // The order here is elements, observer, epoch, unlike the Python order. The
                  // observer is re-expressed on the way, so an `origin_state` given in TEME reads
                  // back with ITRF coordinates and will not equal the state passed in.
                  return HorizonState::with_observer(elements, origin_state, epoch);
                })
          .getter<&HorizonState::epoch>("epoch", "Epoch of the observation.")
          .getter<&HorizonState::elements>("elements", "A copy of the measurement.")
          .getter<&HorizonState::origin_state>("origin_state", "A copy of the observer's state, in ITRF.")
          .staticmethod<&HorizonState::from_cartesian>("from_cartesian", {"observer_state", "target_state"},
                                                       R"(The horizon observation of a target from an observer.

Both states are converted to ITRF (Balanced priority); the horizon axes are those of the
observer's WGS-84 geodetic latitude and longitude, with up along the ellipsoid normal. The
range is always present; the range rate and the angle rates only when both states carry a
velocity, and each angle rate only where the geometry defines it (not straight overhead).

Args:
    observer_state (CartesianState): The observer, in any frame that converts to ITRF.
    target_state (CartesianState): The target, at the observer's epoch.

Returns:
    HorizonState: The observation, with the observer in ITRF.

Raises:
    ValueError: when the epochs differ ("observer and target must share the same epoch"), the
        positions coincide ("observer and target positions coincide") or a conversion fails.)")
          .staticmethod<&HorizonState::from_topocentric_state>("from_topocentric_state", {"state"},
                                                               R"(The horizon form of a topocentric observation.

The line of sight is re-expressed in ITRF and resolved on the observer's horizon axes; without a
range the direction alone is converted and the range stays absent. The angle rates, when the
observation carries both and its range rate, are turned into Earth-fixed rates first, so an
observation in an inertial frame of a target that keeps station over the Earth shows near-zero
azimuth and elevation rates.

Args:
    state (TopocentricState): The observation.

Returns:
    HorizonState: The same line of sight in the observer's horizon.

Raises:
    ValueError: when the state has no right ascension or declination ("right_ascension and
        declination are required") or a frame conversion fails.)")
          .repr([](const HorizonState& s) { return fmt::format("HorizonState(epoch={})", s.epoch().to_iso()); }));
}
