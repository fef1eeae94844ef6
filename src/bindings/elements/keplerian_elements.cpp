/*
 * Makes classical orbital elements available to Python, alone or joined with epoch, gravitational
 * parameter and theory. The bare elements need the caller to supply epoch, frame and mu for a
 * Cartesian state, while the joined record uses what it holds and answers in TEME. Neither class
 * has setters, and only the bare elements can be constructed from Python here.
 */
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/time/classes.hpp"

// Periapsis and apoapsis follow from the first two elements: a = 7000 km with e = 0.1 gives 6300
// and 7700 km. `to_equinoctial` binds a function of the equinoctial class that takes Keplerian
// elements, so the Python object becomes its argument.
NV_PY_CLASS(nv::KeplerianElements, "KeplerianElements", "elements") {
  return Class<KeplerianElements>(R"(Classical Keplerian elements.

Attributes:
    semi_major_axis (float): Semi-major axis [km].
    eccentricity (float): Eccentricity.
    inclination (float): Inclination [rad].
    ascending_node (float): Right ascension of the ascending node [rad].
    argument_of_periapsis (float): Argument of periapsis [rad].
    mean_anomaly (float): Mean anomaly [rad].
    periapsis (float): Periapsis radius a(1 - e) [km].
    apoapsis (float): Apoapsis radius a(1 + e) [km].)")
      .init(
          {"semi_major_axis", "eccentricity", "inclination", "ascending_node", "argument_of_periapsis", "mean_anomaly"},
          [](double a, double e, double i, double node, double periapsis, double mean_anomaly) {
            // Six doubles go in by position, so the order must match the name list and the record.
            // Angles are in radians and the last one is the mean anomaly, not the true anomaly.
            return KeplerianElements{a, e, i, node, periapsis, mean_anomaly};
          })
      .getter<&KeplerianElements::semi_major_axis>("semi_major_axis", "Semi-major axis [km].")
      .getter<&KeplerianElements::eccentricity>("eccentricity", "Eccentricity.")
      .getter<&KeplerianElements::inclination>("inclination", "Inclination [rad].")
      .getter<&KeplerianElements::ascending_node>("ascending_node", "Right ascension of the ascending node [rad].")
      .getter<&KeplerianElements::argument_of_periapsis>("argument_of_periapsis", "Argument of periapsis [rad].")
      .getter<&KeplerianElements::mean_anomaly>("mean_anomaly", "Mean anomaly [rad].")
      .getter<&KeplerianElements::periapsis>("periapsis", "Periapsis radius a(1 - e) [km].")
      .getter<&KeplerianElements::apoapsis>("apoapsis", "Apoapsis radius a(1 + e) [km].")
      .method<&EquinoctialElements::from_keplerian>("to_equinoctial", {}, R"(The equinoctial elements of the same orbit.

Returns:
    EquinoctialElements: The elements.)")
      .method<&keplerian_to_cartesian>("to_cartesian", {"epoch", "frame", "mu"},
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

// For a = 7000 km and mu = 398600.4418 km³/s² the period is about 5828.5 s and the mean motion
// 86400 / 5828.5, about 14.82 rev/day.
NV_PY_CLASS(nv::KeplerianState, "KeplerianState", "elements") {
  // A semi-major axis of zero or below yields NaN here, whereas the equinoctial state raises for
  // its mean motion. Callers have to test for NaN explicitly, since comparisons such as `period >
  // 0` are merely false.
  return Class<KeplerianState>(R"(Keplerian elements with their epoch, gravitational parameter and theory.

Attributes:
    epoch (ModifiedJulianDate): The epoch of the elements.
    keplerian_elements (KeplerianElements): The six elements.
    keplerian_type (KeplerianType): The theory the elements belong to.
    mu (float): Gravitational parameter [km³/s²].
    period (float): Period [s]; NaN when a <= 0.
    mean_motion (float): Mean motion [rev/day]; NaN when a <= 0.)")
      .getter<&KeplerianState::epoch>("epoch", "The epoch of the elements.")
      .getter<&KeplerianState::elements>("keplerian_elements", "The six elements.")
      .getter<&KeplerianState::keplerian_type>("keplerian_type", "The theory the elements belong to.")
      .getter<&KeplerianState::mu>("mu", "Gravitational parameter [km³/s²].")
      .getter<&KeplerianState::period>("period", "Period [s]; NaN when a <= 0.")
      .getter<&KeplerianState::mean_motion_rev_per_day>("mean_motion", "Mean motion [rev/day]; NaN when a <= 0.")
      .method<&KeplerianState::to_cartesian>("to_cartesian", {},
                                             R"(The TEME state of the elements taken as osculating elements.

Returns:
    CartesianState: The state [km, km/s].

Raises:
    ValueError: when the elements give no state.)");
}
