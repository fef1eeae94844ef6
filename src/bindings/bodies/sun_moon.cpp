// The namespace classes `Sun` and `Moon`: positions, tabulated states and radiation pressure.
#include <string>

#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/time/classes.hpp"
#include "forces/perturbations/radiation_pressure.hpp"
#include "forces/perturbations/sun_moon.hpp"

namespace nv::py {
namespace {

// Neither class has instances; every method is static.
struct SunNamespace {};
// Two empty types are needed because the class builder is keyed by a C++ type: with a single
// shared tag, Sun and Moon could not be separate Python classes.
struct MoonNamespace {};

// Carries a missing position through unchanged, so that Python gets None instead of a zero vector,
// which would read as a body at the Earth's centre.
std::optional<CartesianVector> as_vector(const std::optional<Eigen::Vector3d>& v) {
  if (!v) return std::nullopt;
  return CartesianVector::from_eigen(*v);
}

// Common body of the two radiation-pressure methods of Sun, which differ only in whether the
// shadow flag is fixed to true or chosen by the caller. The result is a plain vector, not an
// optional: this path reads no table and converts no epoch, so it has no None case.
CartesianVector srp(const CartesianVector& position_sat, const CartesianVector& position_sun, double cr,
                    double area_mass_ratio, bool use_shadow) {
  // The argument order changes here: the native function takes use_shadow before cr and
  // area_mass_ratio, while the Python order puts it last. A bool and a double convert into each
  // other silently, so a mix-up would compile and give wrong accelerations. Worked example at 1 AU
  // in full light: 4.5e-6 N/m^2 with cr 1.5 and 0.02 m^2/kg gives 1.35e-7 m/s^2, returned as
  // 1.35e-10 km/s^2.
  return CartesianVector::from_eigen(
      nv::bodies::srp_acceleration(position_sat.to_eigen(), position_sun.to_eigen(), use_shadow, cr, area_mass_ratio));
}

// The state and position methods, which the Sun and the Moon share but for their table, their
// series and its accuracy.
template <class Body, class Namespace>
Class<Namespace> body_class(const char* doc, const char* body, const char* series_accuracy) {
  // The body's name fills each {0}, so one template serves both classes. Because fmt parses the
  // text, a literal brace added to it would have to be doubled. The string is local, so the
  // pointer taken from it with c_str() is valid only until this function returns.
  const std::string state_doc = fmt::format(R"(The {0}'s geocentric state from the tabulated {0} ephemeris.

The table is loaded from the data directory on first use and interpolated at the epoch
converted to UTC.

Args:
    epoch (ModifiedJulianDate): The epoch, in any time system.

Returns:
    CartesianState | None: The TEME state [km, km/s]; None when the epoch cannot be converted
    to UTC, the table cannot be loaded or the epoch lies outside it.)",
                                            body);
  // Here {1} takes the accuracy phrase, which ends a sentence: the template supplies the comma
  // before it and the full stop after it, so the phrase passed in must have neither. The phrase
  // carries its own line breaks, since nothing rewraps the text after formatting.
  const std::string position_doc = fmt::format(R"(The {0}'s geocentric position.

``Precision`` interpolates the tabulated {0} ephemeris (TEME) within its span.
``Balanced`` and ``Speed`` evaluate a short analytic series in TT,
{1}.

Args:
    epoch (ModifiedJulianDate): The epoch, in any time system.
    priority (PerformancePriority): Which model evaluates the position.

Returns:
    CartesianVector | None: The position [km]; None when the epoch cannot be converted or,
    for ``Precision``, the table cannot be loaded or the epoch lies outside it.)",
                                               body, series_accuracy);
  // Body supplies the two static native functions and Namespace the Python class they are attached
  // to. The builder is returned by value, still open for more members, which is how Sun adds its
  // radiation-pressure methods after these two.
  return Class<Namespace>(doc)
      .staticmethod(
          "get_state_at_epoch", {"epoch"}, [](const ModifiedJulianDate& epoch) { return Body::state_at_epoch(epoch); },
          state_doc.c_str())
      .staticmethod(
          "get_position_at_epoch", {"epoch", "priority"},
          [](const ModifiedJulianDate& epoch, PerformancePriority priority) {
            // Only the position needs converting, because the native call returns an optional
            // Eigen vector. The state method above passes its native result straight on.
            return as_vector(Body::position_at_epoch(epoch, priority));
          },
          position_doc.c_str());
}

}  // namespace
}  // namespace nv::py

// Starts from the members shared with Moon, then adds the radiation-pressure pair. Both of those
// take the Sun's position as an argument instead of an epoch, so a caller can look the position up
// once and reuse it for many satellites. Neither this binding nor srp checks that the two
// positions share a frame or are in kilometres.
NV_PY_CLASS(nv::py::SunNamespace, "Sun", "bodies") {
  // The accuracy phrase is two adjacent literals that the compiler joins. The \n inside the first
  // one is the line break seen in the finished help text.
  return body_class<nv::bodies::Sun, SunNamespace>(
             R"(The Sun's geocentric position and state, and solar radiation pressure.

The class has no instances; every method is static.)",
             "Sun",
             "referred to the mean equator and equinox of date and good to about 0.015 degrees in\n"
             "direction and 15000 km in distance from 1975 to 2035")
      .staticmethod(
          "get_srp_acceleration", {"position_sat", "position_sun", "cr", "area_mass_ratio"},
          [](const CartesianVector& position_sat, const CartesianVector& position_sun, double cr,
             double area_mass_ratio) { return srp(position_sat, position_sun, cr, area_mass_ratio, true); },
          R"(Solar radiation pressure on a cannonball satellite, dimmed by the Earth's shadow.

The pressure is 4.5e-6 N/m^2 at 1 AU, scaled by the inverse square of the distance from the
Sun. The shadow is conical: in penumbra the acceleration is scaled by the part of the solar
disc that the Earth's disc (radius 6378.136 km) leaves uncovered; in umbra, and for a
satellite inside the Earth or the Sun, it is zero.

Args:
    position_sat (CartesianVector): Geocentric satellite position [km].
    position_sun (CartesianVector): Geocentric Sun position, same inertial frame [km].
    cr (float): Radiation-pressure coefficient (reflectivity).
    area_mass_ratio (float): Area-to-mass ratio [m^2/kg].

Returns:
    CartesianVector: The acceleration, pointing away from the Sun [km/s^2].)")
      .staticmethod(
          "get_srp_acceleration_with_shadow", {"position_sat", "position_sun", "cr", "area_mass_ratio", "use_shadow"},
          [](const CartesianVector& position_sat, const CartesianVector& position_sun, double cr,
             double area_mass_ratio,
             bool use_shadow) { return srp(position_sat, position_sun, cr, area_mass_ratio, use_shadow); },
          R"(Solar radiation pressure on a cannonball satellite, with or without the Earth's shadow.

As ``get_srp_acceleration``; without the shadow the satellite is always lit, even inside the
Earth.

Args:
    position_sat (CartesianVector): Geocentric satellite position [km].
    position_sun (CartesianVector): Geocentric Sun position, same inertial frame [km].
    cr (float): Radiation-pressure coefficient (reflectivity).
    area_mass_ratio (float): Area-to-mass ratio [m^2/kg].
    use_shadow (bool): Whether the Earth's shadow dims the pressure.

Returns:
    CartesianVector: The acceleration, pointing away from the Sun [km/s^2].)");
}

// Has no members beyond the shared ones, so the builder from body_class is returned as it is. The
// accuracy phrase differs from the Sun's because the Moon's short series is much coarser: about 3
// degrees against 0.015. Callers who need a precise Moon direction have to ask for Precision and
// handle None outside the table.
NV_PY_CLASS(nv::py::MoonNamespace, "Moon", "bodies") {
  return body_class<nv::bodies::Moon, MoonNamespace>(
      R"(The Moon's geocentric position and state.

The class has no instances; every method is static.)",
      "Moon",
      "the main term of each argument only, referred to the mean equator\n"
      "and equinox of date and good to about 3 degrees in direction and\n"
      "8000 km in distance from 1975 to 2035");
}
