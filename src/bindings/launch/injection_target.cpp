// `norvane.elements.InjectionTarget`: what an ascent must meet to inject onto a suspected orbit.
#include <fmt/format.h>

#include "bindings/core/class.hpp"
#include "core/format.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/launch/classes.hpp"

NV_PY_CLASS(nv::InjectionTarget, "InjectionTarget", "elements") {
  return Class<InjectionTarget>(R"(The plane and injection conditions of a suspected orbit.

The injection point is the point the elements describe (the true anomaly of their mean
anomaly). Made only by ``from_suspected``; targets compare by identity.

Attributes:
    inclination (float): The elements' inclination [rad].
    raan (float): The elements' ascending node [rad].
    injection_radius (float): Geocentric radius at the injection point [km].
    injection_speed (float): Inertial speed at the injection point [km/s].
    flight_path_angle (float): Velocity above the local horizontal [rad].)")
      .staticmethod(
          "from_suspected", {"elements", "mu"},
          [](const KeplerianElements& elements, double mu) { return InjectionTarget::from_suspected(elements, mu); },
          R"(The injection target of suspected elements.

Nothing is validated: elements outside a > 0, 0 <= e < 1 give what the formulas give.

Args:
    elements (KeplerianElements): The suspected elements.
    mu (float): The central body's gravitational parameter [km^3/s^2].

Returns:
    InjectionTarget: The target.)")
      .readonly_field<&InjectionTarget::inclination>("inclination", "The elements' inclination [rad].")
      .readonly_field<&InjectionTarget::raan>("raan", "The elements' ascending node [rad].")
      .readonly_field<&InjectionTarget::injection_radius>("injection_radius", "Radius at the injection point [km].")
      .readonly_field<&InjectionTarget::injection_speed>("injection_speed", "Speed at the injection point [km/s].")
      .readonly_field<&InjectionTarget::flight_path_angle>("flight_path_angle",
                                                           "Velocity above the local horizontal [rad].")
      .repr([](const InjectionTarget& t) {
        // Speed and flight-path angle are left out, so two targets that differ only in those print
        // the same text.
        return fmt::format("InjectionTarget(inclination={}, raan={}, injection_radius={})",
                           format_display(t.inclination), format_display(t.raan), format_display(t.injection_radius));
      });
}
