#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/time/classes.hpp"

namespace nv::py {
namespace {

ClassDef* describe_elements() {
  return Class<EquinoctialElements>(
             "EquinoctialElements", "norvane.elements",
             "Non-singular equinoctial elements: semi-major axis (km), af = e cos(node + periapsis),\n"
             "ag = e sin(node + periapsis), chi = tan(i/2) sin(node), psi = tan(i/2) cos(node) and the mean\n"
             "longitude (rad). Retrograde equatorial orbits cannot be represented.")
      .init({"semi_major_axis", "af", "ag", "chi", "psi", "mean_longitude"},
            [](double a, double af, double ag, double chi, double psi, double mean_longitude) {
              return EquinoctialElements{a, af, ag, chi, psi, mean_longitude};
            })
      .getter("semi_major_axis", [](const EquinoctialElements& e) { return e.semi_major_axis; },
              "Semi-major axis (km).")
      .getter("af", [](const EquinoctialElements& e) { return e.af; }, "e cos(node + periapsis).")
      .getter("ag", [](const EquinoctialElements& e) { return e.ag; }, "e sin(node + periapsis).")
      .getter("chi", [](const EquinoctialElements& e) { return e.chi; }, "tan(i/2) sin(node).")
      .getter("psi", [](const EquinoctialElements& e) { return e.psi; }, "tan(i/2) cos(node).")
      .getter("mean_longitude", [](const EquinoctialElements& e) { return e.mean_longitude; },
              "Mean longitude (rad).")
      .method("to_keplerian", {}, [](const EquinoctialElements& e) { return e.to_keplerian(); },
              "The Keplerian elements of the same orbit, angles in [0, 2pi).")
      .method("to_cartesian", {"epoch", "frame", "mu"},
              [](const EquinoctialElements& e, const ModifiedJulianDate& epoch, ReferenceFrame frame, double mu) {
                return keplerian_to_cartesian(e.to_keplerian(), epoch, frame, mu);
              },
              "The Cartesian state of the elements at epoch, labelled frame, with the gravitational\n"
              "parameter mu (km³/s²).")
      .build();
}

ClassDef* describe_state() {
  return Class<EquinoctialState>("EquinoctialState", "norvane.elements",
                                 "Equinoctial elements with their gravitational parameter (km³/s²) and epoch.")
      .init({"epoch", "elements", "mu"},
            [](const ModifiedJulianDate& epoch, const EquinoctialElements& elements, double mu) {
              return EquinoctialState{elements, mu, epoch};
            })
      .getter("epoch", [](const EquinoctialState& s) { return s.epoch; }, "The epoch of the elements.")
      .getter("elements", [](const EquinoctialState& s) { return s.elements; }, "The six elements.")
      .getter("mu", [](const EquinoctialState& s) { return s.mu; }, "Gravitational parameter (km³/s²).")
      .getter("mean_motion", [](const EquinoctialState& s) { return s.mean_motion_rev_per_day(); },
              "Mean motion in revolutions per day.")
      .build();
}

}  // namespace
}  // namespace nv::py

NV_PY_DEFINE_CLASS(nv::EquinoctialElements, "EquinoctialElements", nv::py::describe_elements)
NV_PY_DEFINE_CLASS(nv::EquinoctialState, "EquinoctialState", nv::py::describe_state)
