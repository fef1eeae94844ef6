// Strategy options of the UCT candidate pipeline.
#include "bindings/enums/classes.hpp"
#include "bindings/enums/enum_class.hpp"
#include "core/format.hpp"

// Publishes to Python three choices of the candidate pipeline: the refining estimator, the loop
// that gathers further observations, and the sampling of admissible regions. The estimator is a
// bare enum without parameters, while the other two are option classes whose values carry numbers
// and come from factories. Those two also install a repr that finds the held alternative and
// prints the matching factory call. The three bindings do not depend on one another.
NV_PY_CLASS(nv::UCTRefinementMethod, "UCTRefinementMethod", "enums") {
  using namespace enums;
  // The default classmethod returns by value, so Python receives a separate object. Compare with
  // ==, since an identity test with "is" against UCTRefinementMethod.BLS can be false for an equal
  // value.
  return plain_enum<UCTRefinementMethod>(
             R"(The estimator that refines each UCT candidate after initial orbit determination.

Compares for equality only.

Members:
    BLS: Iterated Gauss-Newton batch least squares; for archived processing (the default).
    UKF: The unscented Kalman filter; for strongly nonlinear measurement models or real-time processing.
    EKF: The extended Kalman filter; the cheapest sequential estimator.)",
             Style{.comparison = Comparison::EqualityDirect, .repr = Representation::Dotted})
      .classmethod(
          "default", {}, [] { return UCTRefinementMethod::BLS; }, R"(The default estimator.

Returns:
    UCTRefinementMethod: A new instance holding ``BLS``.)");
}

NV_PY_CLASS(nv::UCTExpansionMethod, "UCTExpansionMethod", "enums") {
  using namespace enums;
  // The default gate of 9.0 is a squared distance, so it reaches a distance of 3. ar_respawn takes
  // three floats in a fixed order with different units: ar_respawn(9.0, 10.0, 0.01) means a spread
  // of 10 km in position and 0.01 km/s, or 10 m/s, in velocity.
  return option_class<UCTExpansionMethod>(
             R"(The loop that gates unassigned observations against each refined UCT candidate.

Built by its factories; no value is range-checked here.

Members:
    MahalanobisGate(gate_chi2): Propagate, gate by chi-squared against ``gate_chi2``, fold in, refine, iterate.
    ARRespawn(gate_chi2, position_sigma, velocity_sigma): Regenerate an admissible-region cloud around the
        candidate (sigmas in km and km/s) and correlate against orphan tracklets again.)",
             Style{})
      .classmethod<&UCTExpansionMethod::mahalanobis_gate>("mahalanobis_gate", {"gate_chi2"},
                                                          R"(Gating by chi-squared distance, folding in and refining.

Args:
    gate_chi2 (float): Chi-squared gate.

Returns:
    UCTExpansionMethod: The ``MahalanobisGate`` loop.)")
      .classmethod<&UCTExpansionMethod::ar_respawn>("ar_respawn", {"gate_chi2", "position_sigma", "velocity_sigma"},
                                                    R"(An admissible-region cloud regenerated around the candidate.

Args:
    gate_chi2 (float): Chi-squared gate.
    position_sigma (float): Position spread of the cloud [km].
    velocity_sigma (float): Velocity spread of the cloud [km/s].

Returns:
    UCTExpansionMethod: The ``ARRespawn`` loop.)")
      .classmethod<&UCTExpansionMethod::default_method>("default", {},
                                                        R"(The default loop.

Returns:
    UCTExpansionMethod: ``MahalanobisGate`` with ``gate_chi2`` 9.0.)")
      .repr([](const UCTExpansionMethod& method) {
        // get_if gives a pointer into method when that alternative is held and null otherwise, so
        // one step both picks the branch and gives access to the parameters.
        if (const auto* gate = method.get_if<UCTExpansionMethod::MahalanobisGate>()) {
          return fmt::format("UCTExpansionMethod.mahalanobis_gate(gate_chi2={})", format_display(gate->gate_chi2));
        }
        // Reached when the gate alternative is absent, so the value is taken to be an ARRespawn
        // and the pointer is dereferenced without a test. A further alternative would need its own
        // branch above this line, or get_if would return null here.
        const auto& respawn = *method.get_if<UCTExpansionMethod::ARRespawn>();
        return fmt::format("UCTExpansionMethod.ar_respawn(gate_chi2={}, position_sigma={}, velocity_sigma={})",
                           format_display(respawn.gate_chi2), format_display(respawn.position_sigma),
                           format_display(respawn.velocity_sigma));
      });
}

NV_PY_CLASS(nv::AdmissibleRegionSampling, "AdmissibleRegionSampling", "enums") {
  using namespace enums;
  // The counts combine differently per member: grid(20, 10) lays out 20 * 10 = 200 nodes before
  // those outside the region are dropped, while adaptive(200, 56) asks for 200 + 56 = 256 points
  // in two passes.
  return option_class<AdmissibleRegionSampling>(
             R"(How admissible-region particles are drawn in the (range, range-rate) plane.

Built by its factories; no count is range-checked here.

Members:
    QuasiMonteCarlo(n_particles): A Halton quasi-Monte-Carlo sample kept after rejection on the region's bounds.
    Grid(n_rho, n_rho_dot): A rectangular grid restricted to the admissible region.
    Adaptive(coarse_particles, refinement_particles): A coarse Halton sample, then points near the boundary.)",
             Style{})
      .classmethod<&AdmissibleRegionSampling::quasi_monte_carlo>("quasi_monte_carlo", {"n_particles"},
                                                                 R"(A Halton quasi-Monte-Carlo sample.

Args:
    n_particles (int): Particle count.

Returns:
    AdmissibleRegionSampling: The ``QuasiMonteCarlo`` sampling.)")
      .classmethod<&AdmissibleRegionSampling::grid>("grid", {"n_rho", "n_rho_dot"},
                                                    R"(A rectangular grid restricted to the admissible region.

Args:
    n_rho (int): Range point count.
    n_rho_dot (int): Range-rate point count.

Returns:
    AdmissibleRegionSampling: The ``Grid`` sampling.)")
      .classmethod<&AdmissibleRegionSampling::adaptive>("adaptive", {"coarse_particles", "refinement_particles"},
                                                        R"(A coarse Halton sample, then points near the boundary.

Args:
    coarse_particles (int): Coarse particle count.
    refinement_particles (int): Refinement particle count.

Returns:
    AdmissibleRegionSampling: The ``Adaptive`` sampling.)")
      .classmethod<&AdmissibleRegionSampling::default_sampling>("default", {},
                                                                R"(The default sampling.

Returns:
    AdmissibleRegionSampling: ``QuasiMonteCarlo`` with 256 particles.)")
      .repr([](const AdmissibleRegionSampling& sampling) {
        using S = AdmissibleRegionSampling;
        // The default sampling takes this branch and prints
        // AdmissibleRegionSampling.quasi_monte_carlo(n_particles=256). Counts are integers and go
        // straight to fmt, without the format_display step used for the floating-point gates and
        // sigmas.
        if (const auto* qmc = sampling.get_if<S::QuasiMonteCarlo>()) {
          return fmt::format("AdmissibleRegionSampling.quasi_monte_carlo(n_particles={})", qmc->n_particles);
        }
        if (const auto* grid = sampling.get_if<S::Grid>()) {
          return fmt::format("AdmissibleRegionSampling.grid(n_rho={}, n_rho_dot={})", grid->n_rho, grid->n_rho_dot);
        }
        // With the other two members ruled out the value is an Adaptive, which is why no null test
        // precedes the dereference; a new alternative must be handled before this point.
        const auto& adaptive = *sampling.get_if<S::Adaptive>();
        return fmt::format("AdmissibleRegionSampling.adaptive(coarse_particles={}, refinement_particles={})",
                           adaptive.coarse_particles, adaptive.refinement_particles);
      });
}
