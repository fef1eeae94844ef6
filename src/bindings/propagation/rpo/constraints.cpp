// `norvane.propagation.RPOConstraints`, `RPOIllumination`, `RPOWindow` and the gate fold.
#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/core/module.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/propagation/rpo/classes.hpp"
#include "bindings/propagation/rpo/functions.hpp"
#include "bindings/time/classes.hpp"

// The fields are readable and writable from Python, and a new set takes the defaults of the C++
// struct through T{}, so a default changed there changes the Python one as well. Equality comes
// without a hash, which suits a mutable record: a dictionary key whose fields change later could
// no longer be found.
NV_PY_CLASS(nv::RPOConstraints, "RPOConstraints", "propagation") {
  using T = RPOConstraints;
  // The value that switches a gate off depends on its direction. A lower bound such as
  // minimum_range is off at 0, an upper bound such as maximum_range is off at +inf. Setting
  // maximum_range to 0 therefore does not disable it.
  return Class<T>(R"(The gate set of one RPO phase.

A fresh set gates nothing. Setters store what they are given without checks: a NaN makes its gate
fail closed. Compares equal field by field.

Attributes:
    minimum_range (float): Keep-out radius [km]; not above 0 disables.
    maximum_range (float): Stay-inside range [km]; +inf disables.
    maximum_range_rate (float): Cap on the magnitude of the range rate [km/s]; +inf disables.
    minimum_sun_angle (float): Minimum angle at the chaser between target and Sun [rad]; not above 0 disables.
    allow_target_eclipse (bool): Whether the target may be in Earth's shadow.
    allow_sensor_eclipse (bool): Whether the chaser may be in Earth's shadow.
    allow_v_bar_crossing (bool): Whether the radial component may change sign or be zero.
    allow_r_bar_crossing (bool): Whether the in-track component may change sign or be zero.
    minimum_duration (TimeSpan): Shortest reportable condition window; zero disables.)")
      .init({}, [] { return T{}; })
      .field<&T::minimum_range>("minimum_range", "Keep-out radius [km].")
      .field<&T::maximum_range>("maximum_range", "Stay-inside range [km].")
      .field<&T::maximum_range_rate>("maximum_range_rate", "Cap on the range-rate magnitude [km/s].")
      .field<&T::minimum_sun_angle>("minimum_sun_angle", "Minimum Sun angle [rad].")
      .field<&T::allow_target_eclipse>("allow_target_eclipse", "Whether the target may be shadowed.")
      .field<&T::allow_sensor_eclipse>("allow_sensor_eclipse", "Whether the chaser may be shadowed.")
      .field<&T::allow_v_bar_crossing>("allow_v_bar_crossing", "Whether the v-bar may be crossed or occupied.")
      .field<&T::allow_r_bar_crossing>("allow_r_bar_crossing", "Whether the r-bar may be crossed or occupied.")
      .field<&T::minimum_duration>("minimum_duration", "Shortest reportable window.")
      .repr<&T::repr>()
      .record_equality();
}

// There is no init, so Python obtains a lighting through one of the two static methods, and the
// getters leave it read-only. The two differ in failure: from_geometry works on three given
// positions and returns a value even for degenerate ones, while at_epoch first has to find the Sun
// and the chief's axes and can raise.
NV_PY_CLASS(nv::RPOIllumination, "RPOIllumination", "propagation") {
  using T = RPOIllumination;
  // The lit flags follow from the margins and include the boundary: a margin of 0 km reads as lit,
  // one of -0.5 km as shadowed.
  return Class<T>(R"(The lighting of one chaser/target pair: the Sun angle and two shadow margins.

The shadow is a cylinder of Earth's equatorial radius with no penumbra; a body on its wall reads
as lit. Instances come from ``from_geometry`` and ``at_epoch``; compares equal field by field.

Attributes:
    sun_angle (float): Angle at the chaser between target and Sun [rad; 0..pi, NaN if degenerate].
    target_eclipse_margin (float): Signed shadow clearance of the target [km; > 0 sunlit].
    sensor_eclipse_margin (float): Signed shadow clearance of the chaser [km].
    is_target_lit (bool): Whether the target margin is at least 0.
    is_sensor_lit (bool): Whether the chaser margin is at least 0.)")
      .staticmethod<&illumination_from_geometry>("from_geometry",
                                                 {"chaser_position", "target_position", "sun_position"},
                                                 R"(The lighting of three inertial positions.

Args:
    chaser_position (CartesianVector): The chaser [km, inertial].
    target_position (CartesianVector): The target [km, inertial].
    sun_position (CartesianVector): The Sun, geocentric [km].

Returns:
    RPOIllumination: The three quantities; never fails on values.)")
      .staticmethod(
          "at_epoch", {"epoch", "chief_state", "relative_position"},
          [](const ModifiedJulianDate& epoch, const CartesianState& chief_state,
             const CartesianVector& relative_position) -> std::expected<T, PythonError> {
            // The result is tested before it is dereferenced, because it is empty when the
            // geometry cannot be resolved.
            if (auto light = illumination_at_epoch(epoch, chief_state, relative_position)) return *light;
            // No cause is read from the empty result, so the message lists the possible ones
            // together. They all stem from the arguments, which is why the type is ValueError.
            return std::unexpected(PythonError{
                PyExc_ValueError,
                "illumination could not be resolved: the chief state has no velocity or is degenerate, or the Sun "
                "position is unavailable at this epoch"});
          },
          R"(The lighting at an epoch from the chief's state and the chaser's RIC offset.

The Sun comes from the analytic low-precision series at the epoch (converted to TT).

Args:
    epoch (ModifiedJulianDate): The epoch.
    chief_state (CartesianState): The chief's inertial state, with velocity.
    relative_position (CartesianVector): The chaser's offset in the chief's RIC axes [km].

Returns:
    RPOIllumination: The lighting.

Raises:
    ValueError: when the chief state has no velocity or is degenerate, or the epoch cannot be put in TT.)")
      .getter<&T::sun_angle>("sun_angle", "Sun angle [rad].")
      .getter<&T::target_eclipse_margin>("target_eclipse_margin", "Target shadow clearance [km].")
      .getter<&T::sensor_eclipse_margin>("sensor_eclipse_margin", "Chaser shadow clearance [km].")
      .getter<&T::is_target_lit>("is_target_lit", "Whether the target is lit.")
      .getter<&T::is_sensor_lit>("is_sensor_lit", "Whether the chaser is lit.")
      .repr<&T::repr>()
      .record_equality();
}

// A window is read-only after construction, so its hash stays valid while it is a dictionary key.
// Because epochs are compared as stored, two windows over the same instants, one written in UTC
// and one in TAI, are unequal. The duration is worked out at each access, which is why reading
// that attribute can raise.
NV_PY_CLASS(nv::RPOWindow, "RPOWindow", "propagation") {
  using T = RPOWindow;
  return Class<T>(R"(A condition window: every gate of one set holds from start to end, both inclusive.

Compares and hashes by the two epochs as stored (no time-system conversion).

Attributes:
    start_epoch (ModifiedJulianDate): Ingress.
    end_epoch (ModifiedJulianDate): Egress.
    duration (TimeSpan): End minus start.)")
      .init({"start_epoch", "end_epoch"},
            [](const ModifiedJulianDate& start_epoch, const ModifiedJulianDate& end_epoch) {
              // Both epochs have the same type, so swapping them would still compile; the start
              // must stay first. The lambda does not compare them.
              return T{start_epoch, end_epoch};
            })
      .getter<&T::start_epoch>("start_epoch", "Ingress.")
      .getter<&T::end_epoch>("end_epoch", "Egress.")
      .getter(
          "duration",
          [](const T& w) -> std::expected<TimeSpan, PythonError> {
            // Subtracting two epochs can throw, and a C++ exception must not escape into the
            // Python interpreter's C code, so it is turned into an error value here.
            try {
              return w.duration();
            } catch (const EpochSubtractionError& error) {
              // The exception is first mapped to a native error by epoch_conversion_error, and
              // PythonError::from then makes the Python one from it.
              return std::unexpected(PythonError::from(epoch_conversion_error(error)));
            }
          },
          "End minus start.")
      .repr([](const T& w) -> std::expected<std::string, PythonError> {
        // The text form can throw the same subtraction error, so even repr() of a window can raise
        // in Python.
        try {
          return w.repr();
        } catch (const EpochSubtractionError& error) {
          // Uses the same mapping as the duration getter, so one bad pair of epochs is reported in
          // the same way by both.
          return std::unexpected(PythonError::from(epoch_conversion_error(error)));
        }
      })
      .record_equality()
      .hash<&T::hash>();
}

namespace nv::py {

// Illumination is taken as a raw object because it may be None or an RPOIllumination, and the
// lambda sorts out the two cases itself.
PyMethodDef* evaluate_rpo_margin_def() {
  // The entry is built on the first call and kept in a static, since a Python function object
  // refers to its PyMethodDef by pointer and needs it to stay alive.
  static PyMethodDef* def = function(
      "evaluate_rpo_margin", {"relative_state", "illumination", "constraints"},
      [](const CartesianState& relative_state, PyObject* illumination,
         const RPOConstraints& constraints) -> std::expected<double, PythonError> {
        // None becomes a null pointer, meaning unknown lighting. With only range gates enabled
        // that does no harm, but a set that forbids target eclipse then yields -inf.
        if (illumination == Py_None) return evaluate_rpo_margin(relative_state, nullptr, constraints);
        const RPOIllumination* light = value_if<RPOIllumination>(illumination);
        // Without this test an object of a wrong type would go on as a null pointer and be treated
        // just like None, hiding the caller's mistake.
        if (light == nullptr)
          return std::unexpected(
              PythonError{PyExc_TypeError, "argument 'illumination': expected an RPOIllumination or None"});
        // The pointer refers into the argument object and is meant for this call alone. Since the
        // Sun-angle term now joins the minimum, the same state can score lower than with None,
        // even when no lighting gate is enabled.
        return evaluate_rpo_margin(relative_state, light, constraints);
      },
      R"(The signed margin of a relative state against a gate set.

The minimum over the enabled gates, each signed so that at least 0 holds; only the sign is
meaningful. A gate that cannot be evaluated (zero range, no velocity under a rate cap, no
illumination under a lighting gate, a NaN anywhere) gives -inf. Given illumination, the Sun-angle
term always enters.

Args:
    relative_state (CartesianState): RIC, static velocity convention [km, km/s].
    illumination (RPOIllumination | None): The lighting, if known.
    constraints (RPOConstraints): The gate set.

Returns:
    float: The margin.)");
  return def;
}

}  // namespace nv::py
