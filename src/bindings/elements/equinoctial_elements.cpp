/*
 * Makes equinoctial elements available to Python as a bare six-number record and as a record that
 * also carries an epoch and a gravitational parameter. Both constructors store their arguments
 * without a check, and neither class registers a setter, so Python code changes a value by
 * building a new object. The way to a Cartesian state leads through Keplerian elements, after
 * which the same conversion that serves the Keplerian class takes over.
 */
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/time/classes.hpp"

namespace nv::py {
namespace {

// A free function whose first parameter takes the Python object itself; the other three must stay
// in the order of the names given at the binding: epoch, frame, mu. A failure travels back in the
// expected value instead of being thrown here.
std::expected<CartesianState, Error> equinoctial_to_cartesian(const EquinoctialElements& e,
                                                              const ModifiedJulianDate& epoch, ReferenceFrame frame,
                                                              double mu) {
  // The change of elements needs no mu, because it is pure geometry; mu first matters here, where
  // it scales the velocity.
  return keplerian_to_cartesian(e.to_keplerian(), epoch, frame, mu);
}

}  // namespace
}  // namespace nv::py

// For a circular orbit af and ag are both 0, so no periapsis direction is needed. With i = 90° and
// node = 0, chi is 0 and psi is tan(45°) = 1. As i nears 180°, tan(i/2) grows without bound, which
// is why retrograde equatorial orbits are excluded.
NV_PY_CLASS(nv::EquinoctialElements, "EquinoctialElements", "elements") {
  return Class<EquinoctialElements>(R"(Non-singular equinoctial elements.

Retrograde equatorial orbits cannot be represented.

Attributes:
    semi_major_axis (float): Semi-major axis [km].
    af (float): e cos(node + periapsis).
    ag (float): e sin(node + periapsis).
    chi (float): tan(i/2) sin(node).
    psi (float): tan(i/2) cos(node).
    mean_longitude (float): Mean longitude [rad].)")
      .init({"semi_major_axis", "af", "ag", "chi", "psi", "mean_longitude"},
            [](double a, double af, double ag, double chi, double psi, double mean_longitude) {
              // Six doubles are matched by position alone, so the name list, the lambda parameters
              // and the record's members must keep one order; a swap would still compile and
              // silently exchange values.
              return EquinoctialElements{a, af, ag, chi, psi, mean_longitude};
            })
      .getter<&EquinoctialElements::semi_major_axis>("semi_major_axis", "Semi-major axis [km].")
      .getter<&EquinoctialElements::af>("af", "e cos(node + periapsis).")
      .getter<&EquinoctialElements::ag>("ag", "e sin(node + periapsis).")
      .getter<&EquinoctialElements::chi>("chi", "tan(i/2) sin(node).")
      .getter<&EquinoctialElements::psi>("psi", "tan(i/2) cos(node).")
      .getter<&EquinoctialElements::mean_longitude>("mean_longitude", "Mean longitude [rad].")
      .method<&EquinoctialElements::to_keplerian>("to_keplerian", {}, R"(The Keplerian elements of the same orbit.

Returns:
    KeplerianElements: The elements, angles in [rad; 0..2pi).)")
      .method<&equinoctial_to_cartesian>("to_cartesian", {"epoch", "frame", "mu"},
                                         R"(The Cartesian state of the elements.

Args:
    epoch (ModifiedJulianDate): Epoch of the state.
    frame (ReferenceFrame): Frame of the state. In an inertial frame the state is labelled with
        it; in an Earth-fixed frame (ITRF, PEF) the elements are taken as TEME elements and
        their state converted to it.
    mu (float): Gravitational parameter [km³/s²].

Returns:
    CartesianState: The state [km, km/s].

Raises:
    ValueError: when the elements give no state, the frame is RIC, or the TEME state cannot be
        converted to the frame.)");
}

NV_PY_CLASS(nv::EquinoctialState, "EquinoctialState", "elements") {
  return Class<EquinoctialState>(R"(Equinoctial elements with their gravitational parameter and epoch.

Attributes:
    epoch (ModifiedJulianDate): The epoch of the elements.
    elements (EquinoctialElements): The six elements.
    mu (float): Gravitational parameter [km³/s²].
    mean_motion (float): Mean motion [rev/day].)")
      .init({"epoch", "elements", "mu"},
            [](const ModifiedJulianDate& epoch, const EquinoctialElements& elements, double mu) {
              // The record is ordered elements, mu, epoch, while Python passes epoch, elements,
              // mu, so the arguments are rearranged here.
              return EquinoctialState{elements, mu, epoch};
            })
      .getter<&EquinoctialState::epoch>("epoch", "The epoch of the elements.")
      .getter<&EquinoctialState::elements>("elements", "The six elements.")
      .getter<&EquinoctialState::mu>("mu", "Gravitational parameter [km³/s²].")
      .getter<&EquinoctialState::mean_motion_rev_per_day>("mean_motion", R"(Mean motion [rev/day].

Raises:
    ValueError: when the semi-major axis is not positive.)");
}
