// `norvane.elements.ARBounds` and `AdmissibleRegion`: the admissible-region bounds and a sampled
// region of (range, range rate, weight) particles.
#include <optional>
#include <vector>

#include "bindings/core/class.hpp"
#include "bindings/time/classes.hpp"
#include "core/format.hpp"
#include "elements/admissible_region.hpp"

// Placed before both class blocks because ARBounds is also converted as a constructor argument and
// a property of AdmissibleRegion below.
NV_PY_DECLARE_CLASS(nv::ARBounds)

NV_PY_CLASS(nv::ARBounds, "ARBounds", "elements") {
  // The default of curvature_k_sigma is read from a default-made ARBounds, so the Python signature
  // follows the C++ member when that changes. Leaving the argument out and passing None differ:
  // the first takes that default, the second stores an empty optional and disables the gate.
  return Class<ARBounds>(R"(Bounds of an admissible region in the topocentric range and range-rate plane.

A closed Earth orbit alone admits everything from impactors to escape; the bounds narrow it by
perigee altitude, apogee altitude and eccentricity, and optionally by a curvature-consistency
gate. Nothing is validated: producers keep the perigee altitude non-negative, the apogee
altitude above it and the eccentricity within [0, 1).

Attributes:
    perigee_altitude_min (float): Minimum perigee altitude above the equatorial radius [km].
    apogee_altitude_max (float): Maximum apogee altitude above the equatorial radius [km].
    eccentricity_max (float): Maximum eccentricity.
    curvature_k_sigma (float | None): k-sigma gate on the line-of-sight angular acceleration,
        or None when disabled.)")
      .init({"perigee_altitude_min", "apogee_altitude_max", "eccentricity_max",
             arg("curvature_k_sigma", std::optional<double>(ARBounds{}.curvature_k_sigma))},
            [](double perigee, double apogee, double eccentricity, std::optional<double> k_sigma) {
              // The values are matched by position, and the first three are all doubles, so
              // swapping two of them would still compile and silently exchange the limits.
              return ARBounds{perigee, apogee, eccentricity, k_sigma};
            })
      .staticmethod(
          "default", {}, [] { return ARBounds::defaults(); }, R"(The default bounds.

Perigee altitude at least 150 km, apogee altitude at most 50000 km, eccentricity at most 0.99
and a curvature gate of 5 sigma: low Earth orbit through geosynchronous orbit.

Returns:
    ARBounds: The defaults.)")
      .getter<&ARBounds::perigee_altitude_min>("perigee_altitude_min",
                                               "Minimum perigee altitude above the equatorial radius [km].")
      .getter<&ARBounds::apogee_altitude_max>("apogee_altitude_max",
                                              "Maximum apogee altitude above the equatorial radius [km].")
      .getter<&ARBounds::eccentricity_max>("eccentricity_max", "Maximum eccentricity.")
      .getter<&ARBounds::curvature_k_sigma>("curvature_k_sigma", "Curvature gate in sigmas, or None when disabled.")
      .repr([](const ARBounds& b) {
        // The curvature gate is not part of this text, so two bounds that differ only in
        // curvature_k_sigma print the same. Compare the property itself to tell them apart.
        return "ARBounds(perigee_altitude_min=" + format_display(b.perigee_altitude_min) +
               ", apogee_altitude_max=" + format_display(b.apogee_altitude_max) +
               ", eccentricity_max=" + format_display(b.eccentricity_max) + ")";
      });
}

NV_PY_CLASS(nv::AdmissibleRegion, "AdmissibleRegion", "elements") {
  // The length is the particle count, so under Python's usual truth rule an empty region is false
  // in a condition, in agreement with is_empty. An empty particle list is accepted by the
  // constructor.
  return Class<AdmissibleRegion>(R"(A sampled admissible region: weighted (range, range rate) particles.

Each particle, together with the parent tracklet fit's angles and angle rates at the fit epoch,
promotes to a full inertial state. Weights are non-negative and need not sum to 1; nothing is
validated.

Attributes:
    fit_epoch (ModifiedJulianDate): Epoch of the parent tracklet fit.
    bounds (ARBounds): The bounds that decided which particles were kept.
    particles (list[tuple[float, float, float]]): (range [km], range rate [km/s], weight).)")
      .init(
          {"fit_epoch", "bounds", "particles"},
          [](const ModifiedJulianDate& epoch, const ARBounds& bounds, std::vector<AdmissibleRegionParticle> particles) {
            // The particles arrive by value as a vector built from the Python argument, so they
            // can be moved into the region without a second copy, and later changes to the
            // caller's list do not reach it. Epoch and bounds are copied.
            return AdmissibleRegion{epoch, bounds, std::move(particles)};
          })
      .getter<&AdmissibleRegion::fit_epoch>("fit_epoch", "Epoch of the parent tracklet fit.")
      .getter<&AdmissibleRegion::bounds>("bounds", "A copy of the bounds.")
      .getter<&AdmissibleRegion::particles>(
          "particles", "The particles as (range [km], range rate [km/s], weight), in stored order.")
      .method(
          "is_empty", {}, [](const AdmissibleRegion& r) { return r.particles.empty(); },
          R"(Whether there are no particles.

Returns:
    bool: True without particles.)")
      .len([](const AdmissibleRegion& r) { return r.particles.size(); })
      .repr([](const AdmissibleRegion& r) {
        // Prints the number of particles and not the particles, which keeps the text short for
        // large samples: a region of 2500 ends in "n_particles=2500)".
        return "AdmissibleRegion(fit_epoch=" + r.fit_epoch.debug_string() +
               ", n_particles=" + std::to_string(r.particles.size()) + ")";
      });
}
