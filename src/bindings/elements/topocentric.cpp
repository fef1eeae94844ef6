// `norvane.elements.TopocentricElements`, `TopocentricState` and `BoreToBodyAngles`: what an
// observer sees of a target in a reference frame.
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/elements/geometry.hpp"
#include "bindings/elements/observation_access.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/time/classes.hpp"

// Binds three value types to Python's `elements` module: angles from a boresight to three bodies,
// a set of optional measurements, and that set tied to an epoch, a frame and an observer. The
// first two are plain records whose constructors store what they are given. TopocentricState has a
// gate instead: its constructor compares epochs and converts the observer before an object exists,
// and a failure travels back as an Error in std::expected. A caller builds the elements first,
// completes them through setters or the `with_` methods, then hands them to the state.
NV_PY_CLASS(nv::BoreToBodyAngles, "BoreToBodyAngles", "elements") {
  return Class<BoreToBodyAngles>(R"(Angles from a boresight to the centres of the Earth, the Sun and the Moon.

Attributes:
    earth_angle (float): Angle to the Earth's centre [rad].
    sun_angle (float): Angle to the Sun [rad].
    moon_angle (float): Angle to the Moon [rad].)")
      .init({"earth_angle", "sun_angle", "moon_angle"},
            [](double earth, double sun, double moon) {
              // Initialisation is by position, so the keyword list, the lambda's parameters and
              // the struct's members must keep the order earth, sun, moon. The three are doubles,
              // so a swap would still compile. Nothing is wrapped or checked: 4.0 rad is stored as
              // 4.0.
              return BoreToBodyAngles{earth, sun, moon};
            })
      .getter<&BoreToBodyAngles::earth_angle>("earth_angle", "Angle to the Earth's centre [rad].")
      .getter<&BoreToBodyAngles::sun_angle>("sun_angle", "Angle to the Sun [rad].")
      .getter<&BoreToBodyAngles::moon_angle>("moon_angle", "Angle to the Moon [rad].")
      .repr([](const BoreToBodyAngles& b) {
        // The labels repeat the constructor's keywords, so a renamed keyword has to be changed
        // here as well.
        return fmt::format("BoreToBodyAngles(earth_angle={}, sun_angle={}, moon_angle={})",
                           format_display(b.earth_angle), format_display(b.sun_angle), format_display(b.moon_angle));
      });
}

// The constructor takes just the two angles; range, range rate and the angle rates are added
// afterwards, in place by a setter or on a copy by the matching `with_` method, as in
// `TopocentricElements(a, d).with_range(800.0)`. The direction has a getter and no setter because
// it follows from the angles: a right ascension of pi/2 with a declination of 0 gives (0, 1, 0).
NV_PY_CLASS(nv::TopocentricElements, "TopocentricElements", "elements") {
  return Class<TopocentricElements>(R"(Right ascension, declination, range and their rates, each optional.

One type for angles-only, range-only and full observations. Every field is settable; None
clears it, and no value is checked.

Attributes:
    range (float | None): Slant range [km].
    range_rate (float | None): Rate of the slant range [km/s].
    right_ascension (float | None): Angle in the frame's x-y plane from +x towards +y [rad].
    declination (float | None): Angle above the frame's x-y plane [rad].
    right_ascension_rate (float | None): Rate of the right ascension [rad/s].
    declination_rate (float | None): Rate of the declination [rad/s].
    observed_direction (CartesianVector | None): Unit line of sight, when both angles are present.)")
      .init({"right_ascension", "declination"},
            [](std::optional<double> right_ascension, std::optional<double> declination) {
              // The range and the rates are not assigned, so they keep the values of a
              // default-constructed object. Each angle may be None by itself, and one without the
              // other is accepted. A range-only measurement is made by passing None twice and then
              // setting the range.
              TopocentricElements e;
              e.right_ascension = right_ascension;
              e.declination = declination;
              return e;
            })
      .getter<&TopocentricElements::range>("range", "Slant range [km], or None.")
      .setter<&TopocentricElements::range>("range", "range")
      .getter<&TopocentricElements::range_rate>("range_rate", "Rate of the slant range [km/s], or None.")
      .setter<&TopocentricElements::range_rate>("range_rate", "range_rate")
      .getter<&TopocentricElements::right_ascension>("right_ascension", "Right ascension [rad], or None.")
      .setter<&TopocentricElements::right_ascension>("right_ascension", "right_ascension")
      .getter<&TopocentricElements::declination>("declination", "Declination [rad], or None.")
      .setter<&TopocentricElements::declination>("declination", "declination")
      .getter<&TopocentricElements::right_ascension_rate>("right_ascension_rate",
                                                          "Rate of the right ascension [rad/s], or None.")
      .setter<&TopocentricElements::right_ascension_rate>("right_ascension_rate", "right_ascension_rate")
      .getter<&TopocentricElements::declination_rate>("declination_rate", "Rate of the declination [rad/s], or None.")
      .setter<&TopocentricElements::declination_rate>("declination_rate", "declination_rate")
      .getter<&TopocentricElements::observed_direction>(
          "observed_direction", "Unit vector (cos d cos a, cos d sin a, sin d) of the two angles, or None.")
      .method<&with_optional<&TopocentricElements::range, TopocentricElements>>("with_range", {"range"},
                                                                                R"(A copy with another range.

Args:
    range (float | None): The slant range [km], or None to clear it.

Returns:
    TopocentricElements: The copy; these elements are unchanged.)")
      .method<&with_optional<&TopocentricElements::range_rate, TopocentricElements>>("with_range_rate", {"range_rate"},
                                                                                     R"(A copy with another range rate.

Args:
    range_rate (float | None): The range rate [km/s], or None to clear it.

Returns:
    TopocentricElements: The copy; these elements are unchanged.)")
      .method<&with_optional<&TopocentricElements::right_ascension_rate, TopocentricElements>>(
          "with_right_ascension_rate", {"right_ascension_rate"}, R"(A copy with another right-ascension rate.

Args:
    right_ascension_rate (float | None): The rate [rad/s], or None to clear it.

Returns:
    TopocentricElements: The copy; these elements are unchanged.)")
      .method<&with_optional<&TopocentricElements::declination_rate, TopocentricElements>>(
          "with_declination_rate", {"declination_rate"}, R"(A copy with another declination rate.

Args:
    declination_rate (float | None): The rate [rad/s], or None to clear it.

Returns:
    TopocentricElements: The copy; these elements are unchanged.)")
      .repr([](const TopocentricElements& e) {
        // The text carries the two angles alone, so elements that differ just in range or rates
        // print alike. Compare the fields, not the text.
        return fmt::format("TopocentricElements(right_ascension={}, declination={})", optional_text(e.right_ascension),
                           optional_text(e.declination));
      });
}

// No setter is bound, and `elements` hands out a copy, so `state.elements.range = 5.0` changes
// that copy and leaves the state as it was. To change a measurement, edit the copy and construct a
// new state from it. The whole builder chain is the argument of
// add_topocentric_state_access_members, so the getters and methods below are registered before
// that function receives the class.
NV_PY_CLASS(nv::TopocentricState, "TopocentricState", "elements") {
  return add_topocentric_state_access_members(
      Class<TopocentricState>(R"(A topocentric observation: elements at an epoch in a reference frame.

The observer's state is stored in the observation's frame (the constructor converts it) and its
epoch is the observation's epoch. The elements are stored as given: they are not recomputed
from the observer. Immutable; each read returns a new copy.

Attributes:
    epoch (ModifiedJulianDate): Epoch of the observation.
    elements (TopocentricElements): The measurement.
    reference_frame (ReferenceFrame): Frame of the angles and of the observer's state.
    origin_state (CartesianState): The observer's state in that frame.)")
          .init({"epoch", "elements", "reference_frame", "origin_state"},
                [](const ModifiedJulianDate& epoch, const TopocentricElements& elements, ReferenceFrame frame,
                   const CartesianState& origin_state) -> std::expected<TopocentricState, Error> {
                  // The state has one epoch for both measurement and observer, so the two must
                  // agree before anything is stored. An observer taken at another time would be in
                  // the wrong place: a site on the equator moves about 0.465 km/s in inertial
                  // space, so 10 s of difference shifts it by some 4.6 km.
                  if (epoch != origin_state.epoch) {
                    return std::unexpected(
                        Error::invalid_argument(epoch_mismatch_text("topocentric", epoch, origin_state.epoch)));
                  }
                  // Only the observer is converted. The angles go in untouched, so the caller must
                  // give them in `frame` already. Use `to_frame` on a finished state to turn both
                  // together. The conversion can fail, and its error is returned before
                  // `converted` is dereferenced.
                  auto converted = origin_state.to_reference_frame(frame, PerformancePriority::Balanced);
                  if (!converted) return std::unexpected(std::move(converted.error()));
                  // The C++ argument order (elements, observer, epoch, frame) differs from the
                  // Python keyword order (epoch, elements, frame, observer). The converted
                  // observer is passed here, not `origin_state`, which may still be in another
                  // frame.
                  return TopocentricState(elements, *converted, epoch, frame);
                })
          .getter<&TopocentricState::epoch>("epoch", "Epoch of the observation.")
          .getter<&TopocentricState::elements>("elements", "A copy of the measurement.")
          .getter<&TopocentricState::reference_frame>("reference_frame",
                                                      "Frame of the angles and of the observer's state.")
          .getter<&TopocentricState::origin_state>("origin_state",
                                                   "A copy of the observer's state, in the observation's frame.")
          .method<&TopocentricState::to_frame>("to_frame", {"reference_frame"}, R"(The observation in another frame.

The observer is converted, and the line of sight through a point at the range (1 km without
one); the right ascension comes out in [0, 2pi). The range rate and the angle rates are
copied as they are. The same frame gives an exact copy.

Args:
    reference_frame (ReferenceFrame): The new frame.

Returns:
    TopocentricState: The re-expressed observation.

Raises:
    ValueError: when a frame conversion fails.)")
          .staticmethod<&TopocentricState::from_horizon_state>("from_horizon_state", {"state", "reference_frame"},
                                                               R"(The topocentric form of a horizon observation.

The line of sight (at the range, or 1 km without one) is converted with the observer to the
frame; the range is then always present. The angle rates are formed when the horizon state
carries its range rate and both angle rates, its observer a velocity, and the line of sight is
not vertical.

Args:
    state (HorizonState): The observation.
    reference_frame (ReferenceFrame): Frame of the result.

Returns:
    TopocentricState: The same line of sight in that frame.

Raises:
    ValueError: when a frame conversion fails.)")
          .repr([](const TopocentricState& s) {
            // The measurement and the observer are left out, so two states at one epoch and frame
            // print the same text.
            return fmt::format("TopocentricState(epoch={}, reference_frame={})", s.epoch().to_iso(),
                               reference_frame_name(s.reference_frame()));
          }));
}
