// Pair-scoring, pair-blocking and span-assembly options of the UCT grouping stage.
#include "bindings/enums/classes.hpp"
#include "bindings/enums/enum_class.hpp"
#include "bindings/time/classes.hpp"

NV_PY_CLASS(nv::UCTPairScoring, "UCTPairScoring", "enums", 530) {
  using namespace enums;
  using S = UCTPairScoring;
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
      .classmethod<&S::measurement_space>("measurement_space", {"max_angular_residual", "max_rate_residual", "max_gap", "cross_night_tolerance"},
                   "``MeasurementSpace`` with the residual envelopes [rad, rad/s] and the continuation gates.")
      .classmethod("element_range_overlap",
                   {"semi_major_axis_tolerance", "eccentricity_tolerance", "inclination_tolerance",
                    "min_overlap_fraction"},
                   [](double semi_major_axis_tolerance, double eccentricity_tolerance, double inclination_tolerance,
                      double min_overlap_fraction) {
                     return S::element_range_overlap(semi_major_axis_tolerance, eccentricity_tolerance,
                                                     inclination_tolerance, min_overlap_fraction);
                   },
                   "``ElementRangeOverlap`` with the interval paddings [km, -, rad] and the overlap fraction.")
      .classmethod<&S::boundary_value_iod>("boundary_value_iod", {"max_velocity_residual", "max_pairs"},
                   "``BoundaryValueIOD`` with the RMS velocity gate [km/s] and the hypothesis-pair cap.")
      .classmethod<&S::particle_mahalanobis>("particle_mahalanobis", {"gate_chi2"},
                   "``ParticleMahalanobis`` with the chi-squared acceptance gate.")
      .classmethod<&S::weighted_particle_mahalanobis>("weighted_particle_mahalanobis", {"gate_chi2"},
                   "``WeightedParticleMahalanobis`` with the effective chi-squared gate.")
      .classmethod<&S::gmm>("gmm", {"n_components", "gate_distance"},
                   "``GMM`` with the components per cloud and the Bhattacharyya-distance gate.")
      .classmethod<&S::joint_fit_chi_squared>("joint_fit_chi_squared", {"gate_chi2", "max_pairs"},
                   "``JointFitChiSquared`` with the post-fit gate and the hypothesis-pair seed cap.")
      .classmethod("measurement_then_particle",
                   {"max_angular_residual", "max_rate_residual", "max_gap", "cross_night_tolerance", "gate_chi2"},
                   [](double max_angular_residual, double max_rate_residual, TimeSpan max_gap,
                      TimeSpan cross_night_tolerance, double gate_chi2) {
                     return S::measurement_then_particle(max_angular_residual, max_rate_residual, max_gap,
                                                         cross_night_tolerance, gate_chi2);
                   },
                   "``MeasurementThenParticle``: the measurement-stage parameters, then the particle gate.")
      .classmethod<&S::default_scoring>("default", {}, "``ParticleMahalanobis`` with ``gate_chi2`` 16.0.")
      .getter("continuation_gap", [](const S& scoring) { return scoring.continuation_gap(); },
              "continuation_gap (TimeSpan | None): The largest direct continuation gap the strategy declares.")
      .getter("cross_night_tolerance", [](const S& scoring) { return scoring.cross_night_tolerance(); },
              "cross_night_tolerance (TimeSpan | None): The tolerance around the sidereal-day fold.")
      .getter("angular_model_floor", [](const S& scoring) { return scoring.angular_model_floor(); },
              "angular_model_floor (float | None): The angular residual envelope [rad], unscaled.");
}

NV_PY_CLASS(nv::UCTPairBlocking, "UCTPairBlocking", "enums", 520) {
  using namespace enums;
  using B = UCTPairBlocking;
  return option_class<B>(R"(The conservative pair-space scope that decides which tracklet pairs are eligible for scoring.

Members:
    None: Every tracklet pair is eligible (``none``, the default).
    SameSensor: Only pairs of tracklets from one sensor are eligible (``same_sensor``).
    SkyRateTime: Eligible only when sky separation, apparent-rate band and epoch separation are jointly reachable.
    SkyRateTimeOrOrbitPole: The sky/rate/time index for short gaps, or an orbit-pole key up to ``long_gap``.)",
                         Style{})
      .class_attribute("none", [] { return B::none(); })
      .class_attribute("same_sensor", [] { return B::same_sensor(); })
      .classmethod<&B::default_blocking>("default", {}, "The ``None`` scope: every pair is eligible.")
      .classmethod<&B::sky_rate_time>("sky_rate_time", {},
                   "``SkyRateTime`` with the calibrated gates: 1800 s gap and tolerance, reach 2, 0.003 rad, 20000 km.")
      .classmethod<&B::sky_rate_time_or_orbit_pole>("sky_rate_time_or_orbit_pole", {},
                   "``SkyRateTimeOrOrbitPole`` with the calibrated short-gap stage, a 3-day long gap, 0.02 rad and 2e-06 rad/s.")
      .classmethod<&B::sky_rate_time_with>("sky_rate_time_with", {"max_gap", "cross_night_tolerance", "reach_factor", "angular_slack", "min_range"},
                   R"(``SkyRateTime`` with validated parameters.

``max_gap`` must be positive, ``cross_night_tolerance`` non-negative, ``reach_factor`` at least 1,
``angular_slack`` [rad] non-negative and ``min_range`` [km] positive, all finite; the first
violation raises ValueError.)")
      .classmethod<&B::sky_rate_time_or_orbit_pole_with>("sky_rate_time_or_orbit_pole_with", {"sky", "long_gap", "pole_slack", "pole_drift_rate"},
                   R"(``SkyRateTimeOrOrbitPole`` over the short-gap stage ``sky``.

``sky`` must be a SkyRateTime scope; ``long_gap`` must be positive, ``pole_slack`` [rad] and
``pole_drift_rate`` [rad/s] non-negative, all finite; the first violation raises ValueError.)");
}

NV_PY_CLASS(nv::UCTSpanAssembly, "UCTSpanAssembly", "enums", 540) {
  using namespace enums;
  using A = UCTSpanAssembly;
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
      .classmethod<&A::default_assembly>("default", {}, "The ``ContradictionSplit`` assembly.")
      .classmethod<&A::fit_check_split>("fit_check_split", {"k_sigma"},
                   "``FitCheckSplit`` refusing unions whose studentized residual exceeds ``k_sigma``.")
      .classmethod<&A::joint_fit_verify>("joint_fit_verify", {"gate_chi2", "max_pairs"},
                   "``JointFitVerify`` with the fit gate and the per-merge hypothesis-pair seed cap.")
      .classmethod<&A::time_ordered_verify>("time_ordered_verify", {"score_decay", "max_same_sensor_degree", "gate_chi2", "max_pairs"},
                   "``TimeOrderedVerify`` with the merge-priority decay, the same-sensor degree cap, the gate and the cap.");
}
