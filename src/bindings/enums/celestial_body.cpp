// The bodies of force-model and ephemeris work: radii, positions and third-body accelerations.
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/enums/enum_class.hpp"
#include "bindings/time/classes.hpp"
#include "forces/perturbations/third_body.hpp"

// Exposes the celestial bodies as a Python enum class and adds three methods that forward to the
// native body functions. Vectors are converted to Eigen on the way in and back to
// `CartesianVector` on the way out, and nothing is kept between calls. A position may be missing
// for an epoch, so a caller has to rule out None before passing it on to the acceleration method.
NV_PY_CLASS(nv::CelestialBody, "CelestialBody", "enums") {
  using namespace enums;
  // The default style compares by value, answers False to every ordering and leaves the class
  // unhashable. So `Earth < Sun` is False, as is `Sun < Earth`, and a member cannot serve as a
  // dictionary key.
  return plain_enum<CelestialBody>(R"(A body whose position and gravity the force models know.

The Earth is the inertial origin: its position is always the zero vector.

Members:
    Earth: Equatorial radius 6378.136 km, GM 398600.4415 km^3/s^2.
    Sun: Equatorial radius 695700 km, GM 132712440041.27942 km^3/s^2.
    Moon: Equatorial radius 1737.4 km, GM 4902.80011845755 km^3/s^2.)",
                                   Style{})
      .method(
          "equatorial_radius", {}, [](const CelestialBody& body) { return nv::bodies::equatorial_radius(body); },
          R"(The body's equatorial radius.

Returns:
    float: The radius [km].)")
      .method(
          "get_position_at_epoch", {"epoch", "priority"},
          [](const CelestialBody& body, const ModifiedJulianDate& epoch,
             PerformancePriority priority) -> std::optional<CartesianVector> {
            const auto position = nv::bodies::body_position_at_epoch(body, epoch, priority);
            // This test has to come before the dereference below. The lambda's declared optional
            // return type lets this empty result and the vector share one signature.
            if (!position) return std::nullopt;
            return CartesianVector::from_eigen(*position);
          },
          R"(The body's geocentric position.

The Earth gives the zero vector. For the Sun and the Moon, ``Precision`` interpolates the
tabulated ephemeris and the other priorities evaluate the short analytic series, as
``Sun.get_position_at_epoch`` and ``Moon.get_position_at_epoch`` do.

Args:
    epoch (ModifiedJulianDate): The epoch, in any time system.
    priority (PerformancePriority): Which model evaluates the position.

Returns:
    CartesianVector | None: The position [km]; None when the body's model gives no value
    for the epoch.)")
      .method(
          "get_third_body_acceleration", {"position_sat", "position_third_body"},
          [](const CelestialBody& body, const CartesianVector& position_sat,
             const CartesianVector& position_third_body) {
            // Both positions have the same type, so swapping them would compile and silently give
            // another acceleration: the satellite comes first, the third body second. The GM is
            // not an argument; it follows from `body`.
            return CartesianVector::from_eigen(
                nv::bodies::third_body_acceleration(body, position_sat.to_eigen(), position_third_body.to_eigen()));
          },
          R"(The perturbing acceleration of this body on a satellite, with the body's GM.

The direct minus the indirect term, in Battin's cancellation-free form.

Args:
    position_sat (CartesianVector): Satellite position relative to the central body [km].
    position_third_body (CartesianVector): This body's position, same inertial frame [km].

Returns:
    CartesianVector: The acceleration [km/s^2]; zero when the two positions coincide.)");
}
