// Pair-scoring, pair-blocking and span-assembly options of the UCT grouping stage.
#include "bindings/enums/classes.hpp"
#include "bindings/enums/enum_class.hpp"
#include "bindings/time/classes.hpp"

// Exposes to Python three option types that configure the grouping of tracklets: which pairs are
// considered, how a considered pair is judged, and how the verdicts are merged into spans. Each
// NV_PY_CLASS body starts an option_class binding, chains factories onto it and returns the chain,
// so the bodies share no state and can be edited apart. The bodies describe and build option
// values and run no scoring themselves. A blocking value can be the input of another blocking
// factory, and there the order of calls matters: the inner scope has to be built first.
NV_PY_CLASS(nv::UCTPairScoring, "UCTPairScoring", "enums") {
  using namespace enums;
  using S = UCTPairScoring;
  // The strings in braces are the Python argument names and pair by position with the parameters
  // of the C++ factory. Parameter names are not part of a C++ function's type, so reordering a
  // factory's parameters without editing its list could still compile and hand values to the wrong
  // slot. Chi-squared gates act on a squared distance: the default 16.0 reaches a distance of 4,
  // and 32.0 reaches about 5.66, not 8. The three getters have no setter beside them, so a
  // different setting means building another strategy.
  return option_class<S>(R"(The strategy that judges each eligible tracklet pair of the UCT grouping stage.

A strategy answers compatible, incompatible or cannot judge; missing evidence is an abstention.
The builders store their values unchanged; the grouping configuration enforces the domains.

Members:
    MeasurementSpace: Same-sensor pairs by continuing one tracklet's angular motion fit to the other.
    ElementRangeOverlap: Overlap of the admissible-region clouds in osculating element-range space.
    BoundaryValueIOD: Lambert boundary-value transfers gated by their endpoint velocity residual.
    ParticleMahalanobis: Propagated particles gated by Mahalanobis distance (the default, gate 16).
    WeightedParticleMahalanobis: Weight-marginalised particle-pair Mahalanobis likelihoods.
    GMM: Gaussian-mixture clouds gated by Bhattacharyya distance.
    JointFitChiSquared: A joint batch fit of both tracklets against a post-fit chi-squared gate.
    MeasurementThenParticle: The measurement stage first; its abstentions fall through to particles.

Attributes:
    continuation_gap (TimeSpan | None): ``max_gap`` of the measurement-first members, else None.
    cross_night_tolerance (TimeSpan | None): ``cross_night_tolerance`` of those members, else None.
    angular_model_floor (float | None): ``max_angular_residual`` of those members [rad], else None.)",
                         Style{})
      .classmethod<&S::measurement_space>(
          "measurement_space", {"max_angular_residual", "max_rate_residual", "max_gap", "cross_night_tolerance"},
          R"(Same-sensor pairs judged by continuing one tracklet's angular fit to the other.

Args:
    max_angular_residual (float): Angular residual envelope [rad].
    max_rate_residual (float): Angular-rate residual envelope [rad/s].
    max_gap (TimeSpan): Largest direct continuation gap.
    cross_night_tolerance (TimeSpan): Tolerance around the sidereal-day fold.

Returns:
    UCTPairScoring: The ``MeasurementSpace`` strategy.)")
      .classmethod(
          "element_range_overlap",
          {"semi_major_axis_tolerance", "eccentricity_tolerance", "inclination_tolerance", "min_overlap_fraction"},
          [](double semi_major_axis_tolerance, double eccentricity_tolerance, double inclination_tolerance,
             double min_overlap_fraction) {
            // All four arguments are doubles, so the compiler cannot notice two of them trading
            // places; the name list, the lambda parameters and this call must keep one order. For
            // example, element_range_overlap(50.0, 0.01, 0.02, 0.3) pads the semi-major axis by 50
            // km, the eccentricity by 0.01 and the inclination by 0.02 rad, and asks for an
            // overlap fraction of at least 0.3. A percentage such as 30 would be forwarded
            // unchanged from here.
            return S::element_range_overlap(semi_major_axis_tolerance, eccentricity_tolerance, inclination_tolerance,
                                            min_overlap_fraction);
          },
          R"(Overlap of the admissible-region clouds in element-range space.

Args:
    semi_major_axis_tolerance (float): Semi-major axis padding [km].
    eccentricity_tolerance (float): Eccentricity padding.
    inclination_tolerance (float): Inclination padding [rad].
    min_overlap_fraction (float): Smallest accepted overlap fraction.

Returns:
    UCTPairScoring: The ``ElementRangeOverlap`` strategy.)")
      .classmethod<&S::boundary_value_iod>("boundary_value_iod", {"max_velocity_residual", "max_pairs"},
                                           R"(Lambert transfers gated by their endpoint velocity residual.

Args:
    max_velocity_residual (float): RMS velocity gate [km/s].
    max_pairs (int): Hypothesis-pair cap.

Returns:
    UCTPairScoring: The ``BoundaryValueIOD`` strategy.)")
      .classmethod<&S::particle_mahalanobis>("particle_mahalanobis", {"gate_chi2"},
                                             R"(Propagated particles gated by Mahalanobis distance.

Args:
    gate_chi2 (float): Chi-squared acceptance gate.

Returns:
    UCTPairScoring: The ``ParticleMahalanobis`` strategy.)")
      .classmethod<&S::weighted_particle_mahalanobis>("weighted_particle_mahalanobis", {"gate_chi2"},
                                                      R"(Weight-marginalised particle-pair Mahalanobis likelihoods.

Args:
    gate_chi2 (float): Effective chi-squared gate.

Returns:
    UCTPairScoring: The ``WeightedParticleMahalanobis`` strategy.)")
      .classmethod<&S::gmm>("gmm", {"n_components", "gate_distance"},
                            R"(Gaussian-mixture clouds gated by Bhattacharyya distance.

Args:
    n_components (int): Components per cloud.
    gate_distance (float): Bhattacharyya-distance gate.

Returns:
    UCTPairScoring: The ``GMM`` strategy.)")
      .classmethod<&S::joint_fit_chi_squared>("joint_fit_chi_squared", {"gate_chi2", "max_pairs"},
                                              R"(A joint batch fit of both tracklets against a post-fit gate.

Args:
    gate_chi2 (float): Post-fit chi-squared gate.
    max_pairs (int): Hypothesis-pair seed cap.

Returns:
    UCTPairScoring: The ``JointFitChiSquared`` strategy.)")
      .classmethod(
          "measurement_then_particle",
          {"max_angular_residual", "max_rate_residual", "max_gap", "cross_night_tolerance", "gate_chi2"},
          [](double max_angular_residual, double max_rate_residual, TimeSpan max_gap, TimeSpan cross_night_tolerance,
             double gate_chi2) {
            // The first four arguments repeat measurement_space in the same order and the particle
            // gate is appended. Types catch a span passed as an angle, but not a swap inside a
            // pair: both residuals are double although one is in rad and the other in rad/s, and
            // max_gap and cross_night_tolerance are both TimeSpan. Since abstentions are what
            // falls through, gate_chi2 matters for pairs the measurement stage cannot judge;
            // widening it does not rescue a pair that stage found incompatible.
            return S::measurement_then_particle(max_angular_residual, max_rate_residual, max_gap, cross_night_tolerance,
                                                gate_chi2);
          },
          R"(The measurement stage first; its abstentions fall through to particles.

Args:
    max_angular_residual (float): Angular residual envelope [rad].
    max_rate_residual (float): Angular-rate residual envelope [rad/s].
    max_gap (TimeSpan): Largest direct continuation gap.
    cross_night_tolerance (TimeSpan): Tolerance around the sidereal-day fold.
    gate_chi2 (float): Chi-squared gate of the particle stage.

Returns:
    UCTPairScoring: The ``MeasurementThenParticle`` strategy.)")
      .classmethod<&S::default_scoring>("default", {}, R"(The default strategy.

Returns:
    UCTPairScoring: ``ParticleMahalanobis`` with ``gate_chi2`` 16.0.)")
      .getter(
          "continuation_gap", [](const S& scoring) { return scoring.continuation_gap(); },
          R"(The largest direct continuation gap the strategy declares, or None.)")
      .getter(
          "cross_night_tolerance", [](const S& scoring) { return scoring.cross_night_tolerance(); },
          R"(The tolerance around the sidereal-day fold, or None.)")
      .getter(
          "angular_model_floor", [](const S& scoring) { return scoring.angular_model_floor(); },
          R"(The angular residual envelope, unscaled, or None [rad].)");
}

// Binds the eligibility filter that comes ahead of scoring. A pair left out here gets no verdict,
// so a scope that is too narrow loses true matches that no scoring gate can bring back, while a
// wide one costs time: with 1,000 tracklets the none scope leaves 1,000 * 999 / 2 = 499,500 pairs
// to judge.
NV_PY_CLASS(nv::UCTPairBlocking, "UCTPairBlocking", "enums") {
  using namespace enums;
  using B = UCTPairBlocking;
  // None is a reserved word in Python, so writing UCTPairBlocking.None is a syntax error and
  // scripts use the lowercase none attribute. That and same_sensor are read without parentheses,
  // whereas default and the calibrated scopes are classmethods and must be called. To build the
  // two-stage scope by hand, first make a SkyRateTime value with sky_rate_time or
  // sky_rate_time_with, then pass it as sky. With the calibrated values the long stage reaches 3
  // days, or 259,200 s, which is 144 times the 1,800 s of the short one.
  return option_class<B>(
             R"(The conservative pair-space scope that decides which tracklet pairs are eligible for scoring.

Members:
    None: Every tracklet pair is eligible (``none``, the default).
    SameSensor: Only pairs of tracklets from one sensor are eligible (``same_sensor``).
    SkyRateTime: Eligible only when sky separation, apparent-rate band and epoch separation are jointly reachable.
    SkyRateTimeOrOrbitPole: The sky/rate/time index for short gaps, or an orbit-pole key up to ``long_gap``.)",
             Style{})
      .class_attribute("none", [] { return B::none(); })
      .class_attribute("same_sensor", [] { return B::same_sensor(); })
      .classmethod<&B::default_blocking>("default", {}, R"(The default scope.

Returns:
    UCTPairBlocking: The ``None`` scope: every pair is eligible.)")
      .classmethod<&B::sky_rate_time>("sky_rate_time", {},
                                      R"(The sky/rate/time scope with the calibrated gates.

Returns:
    UCTPairBlocking: ``SkyRateTime`` with 1800 s gap and tolerance, reach 2, 0.003 rad and
        20000 km.)")
      .classmethod<&B::sky_rate_time_or_orbit_pole>("sky_rate_time_or_orbit_pole", {},
                                                    R"(The two-stage scope with the calibrated gates.

Returns:
    UCTPairBlocking: ``SkyRateTimeOrOrbitPole`` with the calibrated short-gap stage, a 3-day long
        gap, 0.02 rad and 2e-06 rad/s.)")
      .classmethod<&B::sky_rate_time_with>(
          "sky_rate_time_with", {"max_gap", "cross_night_tolerance", "reach_factor", "angular_slack", "min_range"},
          R"(``SkyRateTime`` with validated parameters.

Args:
    max_gap (TimeSpan): Largest epoch separation; positive.
    cross_night_tolerance (TimeSpan): Tolerance around the sidereal-day fold; non-negative.
    reach_factor (float): Reach multiplier; at least 1.
    angular_slack (float): Sky-separation slack [rad]; non-negative.
    min_range (float): Smallest range [km]; positive.

Returns:
    UCTPairBlocking: The ``SkyRateTime`` scope.

Raises:
    ValueError: At the first value outside its domain or not finite.)")
      .classmethod<&B::sky_rate_time_or_orbit_pole_with>("sky_rate_time_or_orbit_pole_with",
                                                         {"sky", "long_gap", "pole_slack", "pole_drift_rate"},
                                                         R"(``SkyRateTimeOrOrbitPole`` over a short-gap stage.

Args:
    sky (UCTPairBlocking): The short-gap stage; a SkyRateTime scope.
    long_gap (TimeSpan): Longest gap of the orbit-pole stage; positive.
    pole_slack (float): Orbit-pole slack [rad]; non-negative.
    pole_drift_rate (float): Orbit-pole drift rate [rad/s]; non-negative.

Returns:
    UCTPairBlocking: The ``SkyRateTimeOrOrbitPole`` scope.

Raises:
    ValueError: At the first value outside its domain or not finite.)");
}

// Binds the choice that takes effect once pairs have been judged. Spans are disjoint, so a
// tracklet ends up in at most one of them, and accepting one merge limits where its tracklets can
// still go. That is why the members differ mainly in what a merge must pass and in which order
// merges are tried.
NV_PY_CLASS(nv::UCTSpanAssembly, "UCTSpanAssembly", "enums") {
  using namespace enums;
  using A = UCTSpanAssembly;
  // Chaining works from compatible verdicts, so A-B and B-C can bring A and C into one span
  // without a compatible A-C verdict; the contradiction-aware members also take an incompatible
  // A-C into account. The max_pairs cap applies per merge, so the work grows with the merges
  // tried: a cap of 8 over 50 merges allows up to 400 seeds. time_ordered_verify puts its own two
  // parameters first and the two it shares with joint_fit_verify last, so positional arguments
  // cannot be carried over from one to the other.
  return option_class<A>(R"(The strategy that assembles the pair verdicts into disjoint candidate spans.

The builders store their values unchanged; the grouping configuration enforces the domains.

Members:
    Chaining: Chains the compatible pair verdicts into spans (``chaining``).
    ContradictionSplit: Contradiction-aware chaining (``contradiction_split``, the default).
    FitCheckSplit: Contradiction-aware chaining with refreshed angular fits gated at ``k_sigma``.
    JointFitVerify: Every accepted merge must survive a joint batch orbit fit.
    TimeOrderedVerify: JointFitVerify with temporally coherent merge order and same-sensor paths.)",
                         Style{})
      .class_attribute("chaining", [] { return A::chaining(); })
      .class_attribute("contradiction_split", [] { return A::contradiction_split(); })
      .classmethod<&A::default_assembly>("default", {}, R"(The default assembly.

Returns:
    UCTSpanAssembly: The ``ContradictionSplit`` assembly.)")
      .classmethod<&A::fit_check_split>("fit_check_split", {"k_sigma"},
                                        R"(Contradiction-aware chaining with refreshed angular fits.

Args:
    k_sigma (float): Largest studentized residual of a union.

Returns:
    UCTSpanAssembly: The ``FitCheckSplit`` assembly.)")
      .classmethod<&A::joint_fit_verify>("joint_fit_verify", {"gate_chi2", "max_pairs"},
                                         R"(Every accepted merge must survive a joint batch orbit fit.

Args:
    gate_chi2 (float): Fit gate.
    max_pairs (int): Per-merge hypothesis-pair seed cap.

Returns:
    UCTSpanAssembly: The ``JointFitVerify`` assembly.)")
      .classmethod<&A::time_ordered_verify>("time_ordered_verify",
                                            {"score_decay", "max_same_sensor_degree", "gate_chi2", "max_pairs"},
                                            R"(``JointFitVerify`` with temporally coherent merges and same-sensor paths.

Args:
    score_decay (TimeSpan): Merge-priority decay.
    max_same_sensor_degree (int): Same-sensor degree cap.
    gate_chi2 (float): Fit gate.
    max_pairs (int): Per-merge hypothesis-pair seed cap.

Returns:
    UCTSpanAssembly: The ``TimeOrderedVerify`` assembly.)");
}
