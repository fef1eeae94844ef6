#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/time/classes.hpp"

namespace nv::py {
namespace {

ClassDef* describe_elements() {
  return Class<KeplerianElements>("KeplerianElements", "norvane.elements",
                                  "Classical Keplerian elements: semi-major axis (km), eccentricity, inclination,\n"
                                  "ascending node, argument of periapsis and mean anomaly (rad).")
      .init({"semi_major_axis", "eccentricity", "inclination", "ascending_node", "argument_of_periapsis",
             "mean_anomaly"},
            [](double a, double e, double i, double node, double periapsis, double mean_anomaly) {
              return KeplerianElements{a, e, i, node, periapsis, mean_anomaly};
            })
      .getter("semi_major_axis", [](const KeplerianElements& k) { return k.semi_major_axis; }, "Semi-major axis (km).")
      .getter("eccentricity", [](const KeplerianElements& k) { return k.eccentricity; }, "Eccentricity.")
      .getter("inclination", [](const KeplerianElements& k) { return k.inclination; }, "Inclination (rad).")
      .getter("ascending_node", [](const KeplerianElements& k) { return k.ascending_node; },
              "Right ascension of the ascending node (rad).")
      .getter("argument_of_periapsis", [](const KeplerianElements& k) { return k.argument_of_periapsis; },
              "Argument of periapsis (rad).")
      .getter("mean_anomaly", [](const KeplerianElements& k) { return k.mean_anomaly; }, "Mean anomaly (rad).")
      .getter("periapsis", [](const KeplerianElements& k) { return k.periapsis(); }, "Periapsis radius a(1 - e) (km).")
      .getter("apoapsis", [](const KeplerianElements& k) { return k.apoapsis(); }, "Apoapsis radius a(1 + e) (km).")
      .method("to_equinoctial", {}, [](const KeplerianElements& k) { return EquinoctialElements::from_keplerian(k); },
              "The equinoctial elements of the same orbit.")
      .method("to_cartesian", {"epoch", "frame", "mu"},
              [](const KeplerianElements& k, const ModifiedJulianDate& epoch, ReferenceFrame frame, double mu) {
                return keplerian_to_cartesian(k, epoch, frame, mu);
              },
              "The Cartesian state of the elements at epoch, labelled frame, with the gravitational\n"
              "parameter mu (km³/s²).")
      .build();
}

ClassDef* describe_state() {
  return Class<KeplerianState>("KeplerianState", "norvane.elements",
                               "Keplerian elements with their epoch, gravitational parameter (km³/s²) and theory.")
      .getter("epoch", [](const KeplerianState& s) { return s.epoch; }, "The epoch of the elements.")
      .getter("keplerian_elements", [](const KeplerianState& s) { return s.elements; }, "The six elements.")
      .getter("keplerian_type", [](const KeplerianState& s) { return s.keplerian_type; },
              "The theory the elements belong to.")
      .getter("mu", [](const KeplerianState& s) { return s.mu; }, "Gravitational parameter (km³/s²).")
      .getter("period", [](const KeplerianState& s) { return s.period(); }, "Period in seconds; NaN when a <= 0.")
      .getter("mean_motion", [](const KeplerianState& s) { return s.mean_motion_rev_per_day(); },
              "Mean motion in revolutions per day; NaN when a <= 0.")
      .method("to_cartesian", {}, [](const KeplerianState& s) { return s.to_cartesian(); },
              "The TEME state of the elements taken as osculating elements.")
      .build();
}

}  // namespace
}  // namespace nv::py

NV_PY_DEFINE_CLASS(nv::KeplerianElements, "KeplerianElements", nv::py::describe_elements)
NV_PY_DEFINE_CLASS(nv::KeplerianState, "KeplerianState", nv::py::describe_state)
