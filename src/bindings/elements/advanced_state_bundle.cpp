// The four-view state snapshot as `norvane.elements.AdvancedStateBundle`.
#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/time/classes.hpp"
#include "elements/advanced_state_bundle.hpp"

// Registers getters only: no init, comparison, hash or repr is set, so Python's defaults apply.
// Two bundles made from the same satellite at the same epoch are therefore unequal, and code that
// needs to compare snapshots has to compare their members. Adding an equality here would also call
// for a matching hash, or bundles used as dictionary keys would misbehave.
NV_PY_CLASS(nv::AdvancedStateBundle, "AdvancedStateBundle", "elements") {
  // The views do not all share a frame: the Cartesian state and the osculating elements follow
  // reference_frame, while both mean element sets are in TEME. Comparing across them needs a
  // conversion first unless reference_frame is TEME as well. Because each read gives a new object,
  // bundle.epoch is bundle.epoch is false in Python; keep a reference when the same object is
  // needed twice. The member types are converted through the element, enum and time class headers
  // included above.
  return Class<AdvancedStateBundle>(
             R"(One satellite state at one epoch in four representations, with the satellite's coefficients.

There is no constructor: bundles are made by ``Satellite.to_advanced_state_bundle``. Every property
returns a new object holding a copy of the member, so changing it leaves the bundle unchanged.
The bundle compares, hashes and prints by identity.

Attributes:
    epoch (ModifiedJulianDate): The common epoch of the snapshot.
    reference_frame (ReferenceFrame): The frame of ``cartesian_state`` and ``osculating_keplerian``.
    cartesian_state (CartesianState): Osculating position and velocity at the epoch [km, km/s].
    osculating_keplerian (KeplerianState): Classical osculating Keplerian elements at the epoch.
    mean_kozai_gp (TLE): The MeanKozaiGP element set (SGP4), always TEME, with its B* and
        mean-motion derivatives.
    mean_brouwer_xp (TLE): The MeanBrouwerXP element set (SGP4-XP), always TEME, with its
        ballistic term and agom.
    drag_coefficient (float): The source satellite's drag coefficient as stored there: a
        dimensionless Cd or an element set's drag term, depending on how it was built.
    srp_coefficient (float): The source satellite's radiation-pressure coefficient as stored there.)")
      .getter<&AdvancedStateBundle::epoch>("epoch", "The common epoch of the snapshot.")
      .getter<&AdvancedStateBundle::reference_frame>("reference_frame",
                                                     "The frame of the Cartesian state and the osculating elements.")
      .getter<&AdvancedStateBundle::cartesian_state>("cartesian_state",
                                                     "A copy of the osculating position and velocity [km, km/s].")
      .getter<&AdvancedStateBundle::osculating_keplerian>("osculating_keplerian",
                                                          "A copy of the classical osculating Keplerian elements.")
      .getter<&AdvancedStateBundle::mean_kozai_gp>("mean_kozai_gp",
                                                   "A copy of the MeanKozaiGP element set (SGP4), in TEME.")
      .getter<&AdvancedStateBundle::mean_brouwer_xp>("mean_brouwer_xp",
                                                     "A copy of the MeanBrouwerXP element set (SGP4-XP), in TEME.")
      .getter<&AdvancedStateBundle::drag_coefficient>("drag_coefficient",
                                                      "The source satellite's drag coefficient, as stored there.")
      .getter<&AdvancedStateBundle::srp_coefficient>(
          "srp_coefficient", "The source satellite's radiation-pressure coefficient, as stored there.");
}
