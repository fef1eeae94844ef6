// `norvane.elements.Hypothesis` and `HypothesisCloud`: candidate orbits of one tracklet with their
// covariances and weights, and the weighted ensemble with its columnar views.
#include <vector>

#include "bindings/core/class.hpp"
#include "bindings/elements/classes.hpp"
#include "bindings/estimation/classes.hpp"
#include "bindings/time/classes.hpp"
#include "core/format.hpp"
#include "estimation/hypothesis/hypothesis.hpp"
#include "propagation/work_limits.hpp"

// Declared ahead of both bindings because the cloud below takes and returns lists of hypotheses
// and needs the conversion between the C++ type and its Python class.
NV_PY_DECLARE_CLASS(nv::Hypothesis)

NV_PY_CLASS(nv::Hypothesis, "Hypothesis", "elements") {
  // There are getters but no setters, so a new weight means a new hypothesis. State and covariance
  // are read as copies, and editing one of them does not reach the stored orbit.
  return Class<Hypothesis>(R"(One candidate orbit for one tracklet at a reference epoch.

What classical initial orbit determination produces (one per tracklet) and what an
admissible-region particle promotes to (many per tracklet). Nothing is validated: the weight is
meant to be non-negative.

Attributes:
    epoch (ModifiedJulianDate): Epoch at which state and covariance are valid.
    state (CartesianState): The candidate inertial state [km, km/s]; velocity may be absent.
    covariance (CovarianceMatrix): A deep copy of the state covariance, with its type.
    weight (float): Weight of the hypothesis.)")
      .init({"epoch", "state", "covariance", "weight"},
            [](const ModifiedJulianDate& epoch, const CartesianState& state, const CovarianceMatrix& covariance,
               double weight) {
              // Arguments fill the record by position. The state carries an epoch of its own, and
              // nothing here compares it with `epoch`, so keeping the two equal is up to the
              // caller.
              return Hypothesis{epoch, state, covariance, weight};
            })
      .getter<&Hypothesis::epoch>("epoch", "Epoch at which state and covariance are valid.")
      .getter<&Hypothesis::state>("state", "A copy of the candidate state [km, km/s].")
      .getter<&Hypothesis::covariance>("covariance", "A deep copy of the covariance, with its type.")
      .getter<&Hypothesis::weight>("weight", "Weight of the hypothesis.")
      .repr([](const Hypothesis& h) {
        // The weight is rounded to four decimals: 0.123456 prints as 0.1235, and a small weight
        // such as 0.00004 prints as 0.0000 although it is not zero.
        return "Hypothesis(epoch=" + h.epoch.debug_string() + ", weight=" + format_fixed(h.weight, 4) + ")";
      });
}

// In the flat lists member i occupies entries 3i to 3i + 2, so the y of member 2 is entry 7. A
// member without velocity still fills its three places with NaN; dropping them would shift the
// members after it. Because a length is defined, an empty cloud counts as false in a Python
// condition.
NV_PY_CLASS(nv::HypothesisCloud, "HypothesisCloud", "elements") {
  // The upper bound on the list belongs to the Python argument, so it does not limit a cloud built
  // directly in C++.
  return Class<HypothesisCloud>(R"(The weighted ensemble of orbit hypotheses for one tracklet.

One member on the classical path, many on the admissible-region path. Members are kept in the
order given; nothing checks that they lie at the cloud epoch or that weights are non-negative.
The columnar properties are index-aligned, so ``positions`` and ``velocities`` reshape to n
rows of 3.

Attributes:
    epoch (ModifiedJulianDate): The epoch common to the cloud.
    hypotheses (list[Hypothesis]): Deep copies of the members, in stored order.
    weights (list[float]): The members' weights.
    epochs (list[ModifiedJulianDate]): The members' own epochs.
    positions (list[float]): Positions as [x0, y0, z0, x1, ...] [km].
    velocities (list[float]): Velocities as [vx0, vy0, vz0, ...] [km/s]; NaN for a member
        without velocity.)")
      // Each member is flown on its own integration as an ensemble member is.
      .init({"epoch", bounded("hypotheses", MAX_ENSEMBLE_MEMBERS)},
            [](const ModifiedJulianDate& epoch, std::vector<Hypothesis> hypotheses) {
              // The list arrives by value and is moved into the cloud, which avoids a second copy
              // of the covariances. Weights are not normalised: 2 and 6 stay 2 and 6.
              return HypothesisCloud{epoch, std::move(hypotheses)};
            })
      .getter<&HypothesisCloud::epoch>("epoch", "The epoch common to the cloud.")
      .getter<&HypothesisCloud::hypotheses>("hypotheses", "Deep copies of the members, in stored order.")
      .getter<&HypothesisCloud::weights>("weights", "The members' weights, in stored order.")
      .getter<&HypothesisCloud::epochs>("epochs", "The members' own epochs, in stored order.")
      .getter<&HypothesisCloud::positions>("positions", "Positions as [x0, y0, z0, x1, ...] [km].")
      .getter<&HypothesisCloud::velocities>(
          "velocities", "Velocities as [vx0, vy0, vz0, ...] [km/s]; NaN for a member without velocity.")
      .method(
          "is_empty", {}, [](const HypothesisCloud& c) { return c.hypotheses.empty(); },
          R"(Whether the cloud has no hypotheses.

Returns:
    bool: True without members.)")
      .len([](const HypothesisCloud& c) { return c.hypotheses.size(); })
      .repr([](const HypothesisCloud& c) {
        // Prints the member count instead of the members, which keeps the text short for large
        // clouds.
        return "HypothesisCloud(epoch=" + c.epoch.debug_string() +
               ", n_hypotheses=" + std::to_string(c.hypotheses.size()) + ")";
      });
}
