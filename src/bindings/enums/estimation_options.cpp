// Option enumerations of estimation, interpolation, launch, sensor tasking and CCSDS output.
#include "bindings/enums/classes.hpp"
#include "bindings/enums/enum_class.hpp"

// Registers the option enums of estimation, launch and sensor tasking, eleven as single macro
// blocks and four written out because they add a method of their own. Among the macro blocks only
// `ResamplingStrategy` exposes its integer code. In the written-out classes `get_value` has no
// single meaning: it is a reversed grade for the two quality scales, a string token for the
// observation type and the plain code for the orphan reason. That last class is also the only one
// here that departs from the default comparison and hash.
NV_PY_OPTION_ENUM(ResamplingStrategy,
                  R"(How a particle filter redraws an equally weighted cloud from its weighted cloud.

Members:
    Systematic: One uniform draw places N equally spaced pointers along the cumulative weights (the default).
    Multinomial: N independent uniform draws inverted through the cumulative distribution.)",
                  .get_value = true)

NV_PY_OPTION_ENUM(InterpolationMethod, R"(The value of the OEM ``INTERPOLATION`` keyword.

The texts are the upper-case keyword values.

Members:
    Linear: "LINEAR".
    Lagrange: "LAGRANGE".
    Hermite: "HERMITE" (what the system writes).)")

NV_PY_OPTION_ENUM(LaunchScenarioKind, R"(The family of a simulated launch-intercept truth scenario.

Members:
    CoOrbital: Inject into orbit, then close on the target by a Lambert chase (the default).
    HighVelocity: One boosted arc from the pad straight to a target crossing.
    NewLaunch: Guided ascent followed by insertion onto the full suspected element set.)")

NV_PY_OPTION_ENUM(CDMCovarianceMethod, R"(The ``COVARIANCE_METHOD`` keyword of a conjunction data message.

Members:
    Calculated: Covariance computed by the orbit determination ("CALCULATED").
    Default: A default covariance was substituted ("DEFAULT").)")

NV_PY_OPTION_ENUM(LaunchInterceptMode, R"(The intercept geometry an at-risk launch screen evaluates.

Members:
    DirectAscent: Suborbital ballistic arc from the pad to a target crossing (the default).
    CoOrbital: Inject, then close over N revolutions by a Lambert chase.)")

NV_PY_OPTION_ENUM(BLSTerminationReason, R"(Why a batch least-squares solve stopped.

Members:
    Converged: A stationary, statistically credible solution.
    DampingExhausted: Every damped trial step fell outside the valid model domain.
    IterationLimit: The iteration ceiling was reached while the fit was still improving.
    Stalled: Stationary with an implausible residual level or with a normal matrix that does not
        determine the orbit, or rejection found no fixed point.)")

NV_PY_OPTION_ENUM(EstimationFilterMode, R"(The adaptive estimator's operating mode.

Members:
    Nominal: Accepting observations and tracking.
    Recovering: Sustained rejection started recovery; candidate orbits are scored over the rejected span.
    Failing: No single candidate explains the rejected span; several hypotheses are carried.)")

NV_PY_OPTION_ENUM(SensorTaskProvenance, R"(Why a scheduled task is on the timeline.

Members:
    Goal: Placed to serve expanded demand (the default).
    Backfill: Placed by the backfill post-pass in otherwise idle sensor time.)")

NV_PY_OPTION_ENUM(SensorDowntimeStrategy,
                  R"(How a scheduling run fills sensor time left idle after all demand is placed.

Members:
    RedundantCollection: More looks at targets already committed, cycling through the targets.
    UntaskedObjectCoverage: One look for each demand target that received none, stalest first.
    Hybrid: One prioritised pass of RedundantCollection, then UntaskedObjectCoverage.)")

NV_PY_OPTION_ENUM(SensorSlotSelectionHeuristic,
                  R"(How the scheduler commits a task feasible in several access slots to one slot.

Members:
    EarliestFeasible: The earliest feasible slot (the default).
    MinimumSlew: The feasible slot that adds the least repointing cost on its sensor.)")

NV_PY_OPTION_ENUM(HBRShape, R"(The hard-body region over which the encounter-plane Gaussian is integrated.

Members:
    Circle: A disk of radius HBR (the default).
    Square: An axis-aligned square of half-side HBR.
    SquareEquivalentArea: An axis-aligned square with the disk's area.)")

NV_PY_CLASS(nv::AssociationConfidence, "AssociationConfidence", "enums") {
  using namespace enums;
  // The shared `get_value` stays off because it would give the declaration position, 0 for High
  // and 2 for Low, which is the reverse of the documented scale. Rank members through the number,
  // not the operators: `High.get_value() > Low.get_value()` is 2 > 0 and True, while `High > Low`
  // is False under the default comparison.
  return plain_enum<AssociationConfidence>(R"(Confidence of an observation-to-object association.

Declared best first; ``get_value`` reverses the scale so that larger means more confidence.

Members:
    High: Strong match across several metrics (value 2).
    Medium: Partial or ambiguous match, to be reviewed (value 1).
    Low: Weak or speculative match (value 0).)",
                                           Style{})
      .method<&grade_value<AssociationConfidence>>("get_value", {},
                                                   R"(The confidence as a number, larger meaning more confidence.

Returns:
    int: 2 for High, 1 for Medium, 0 for Low.)");
}

// Uses the same reversed grade as `AssociationConfidence`, but as a separate class. High here does
// not equal High there, because the comparison slot declines an operand of another type and Python
// then falls back to identity. Their `get_value` results, both 2, do compare equal, so comparing
// the numbers loses that distinction.
NV_PY_CLASS(nv::OrbitDeterminationQuality, "OrbitDeterminationQuality", "enums") {
  using namespace enums;
  // With the default style the members are unhashable. Code that counts or groups solutions by
  // quality needs `get_name()` or `get_value()` as its key, not the member itself.
  return plain_enum<OrbitDeterminationQuality>(R"(Quality class of an orbit-determination solution.

Declared best first; ``get_value`` reverses the scale so that larger means better quality.

Members:
    High: Well determined, low position uncertainty, many observations (value 2).
    Medium: Moderately constrained, acceptable for routine tasking (value 1).
    Low: Poorly constrained, large uncertainty (value 0).)",
                                               Style{})
      .method<&grade_value<OrbitDeterminationQuality>>("get_value", {},
                                                       R"(The quality as a number, larger meaning better quality.

Returns:
    int: 2 for High, 1 for Medium, 0 for Low.)");
}

// Here `get_value` returns a string, unlike the other classes in this group that have one. Generic
// code that reads `get_value` from several enums must not assume an integer.
NV_PY_CLASS(nv::VeldaObservationType, "VeldaObservationType", "enums") {
  using namespace enums;
  // The style must keep `get_value` off, since the token method below registers the same name and
  // the shared one would return an integer. `get_name`, `str` and the representation still use the
  // member table's text, so code that writes payloads should take the token from `get_value`.
  return plain_enum<VeldaObservationType>(R"(The sensor modality of a VELDA observation record.

``get_value`` gives the lower-case token that names the modality in JSON payloads and records.

Members:
    Optical: Passive optical right ascension and declination ("optical").
    Radar: Active range and/or range rate ("radar").
    Doa: Direction-of-arrival RF azimuth and elevation ("doa").
    Rf: Single-sensor passive RF line-of-sight range rate ("rf").)",
                                          Style{})
      .method<&velda_observation_token>("get_value", {},
                                        R"(The lower-case token of the modality.

Returns:
    str: "optical", "radar", "doa" or "rf".)");
}

// The members can be dictionary keys, for example to count orphans per reason. This holds together
// because equal members have equal codes and therefore equal hashes, as Python requires. Changing
// the comparison or the hash alone could break that.
NV_PY_CLASS(nv::TrackletOrphanReason, "TrackletOrphanReason", "enums") {
  using namespace enums;
  // Ordering two members raises TypeError instead of answering False, while an operand of another
  // type gets NotImplemented. The designated initialisers must follow the field order of `Style`.
  // The shared `get_value` fits here because the plain code is wanted: 0 for
  // `UnsupportedMeasurement` up to 3 for `Unsegmented`. Callers should ask `is_retryable` and not
  // test for a code of 2 or more, which would tie them to the declaration order.
  return plain_enum<TrackletOrphanReason>(
             R"(Which filter of tracklet formation left an observation out of every arc.

Compares for equality only and hashes as its code.

Members:
    UnsupportedMeasurement: No measurement axis formation can segment along; terminal.
    ConflictingDelivery: Two deliveries shared an observation id but disagreed; terminal.
    ArcBelowMinimum: The group never reached the minimum observation count; retryable.
    Unsegmented: The segmentation strategy admitted it to no group in its window; retryable.)",
             Style{.comparison = Comparison::EqualityRefusingOrder, .hash = Hashing::Code, .get_value = true})
      .method<&is_retryable>("is_retryable", {},
                             R"(Whether the orphan belongs in the next batch.

Returns:
    bool: True when the outcome depends on neighbouring observations (``ArcBelowMinimum``,
        ``Unsegmented``).)");
}
