// Option enumerations of models, messages, reports and plans.
#include "bindings/enums/classes.hpp"
#include "bindings/enums/enum_class.hpp"

// Binds the option enumerations of models, messages, reports and plans to Python, one declaration
// per C++ type. A declaration gives the type, its docstring and, where the class departs from the
// default behaviour, trailing designators for the Style fields, such as get_value for integer
// codes. C++ requires designators in the order the fields are declared, so a new one cannot be put
// just anywhere. The docstring is one raw string token, so its commas do not split the macro
// arguments, but a closing parenthesis directly followed by a double quote would end it early. The
// last enumeration adds a method of its own and therefore uses the longer NV_PY_CLASS form.
NV_PY_OPTION_ENUM(DragModel, R"(The atmospheric density model of the drag acceleration.

Members:
    Ballistic: Constant ballistic-coefficient (B*) drag, the density absorbed into the coefficient.
    Exponential: Exponential density with tabulated scale-height and base-density layers.
    HarrisPriester: The Harris-Priester tabulated model with the diurnal bulge; not available:
        its density table is not supplied, so drag with it fails.
    NRLMSISE00: The NRLMSISE-00 empirical model driven by F10.7 and Ap.
    JacchiaRoberts71: The Jacchia-Roberts 1971 model driven by the exospheric temperature.
    JacchiaBowman2008: The JB2008 model with the additional indices S10, M10 and Y10.)",
                  .get_value = true)

NV_PY_OPTION_ENUM(OEMFormat, R"(The encoding in which a CCSDS Orbit Ephemeris Message is written.

It selects the writer only; readers detect the encoding from the file contents.

Members:
    KVN: Keyword-Value Notation, the plain-text dialect.
    XML: The NDM/XML encoding.)",
                  .get_value = true)

NV_PY_OPTION_ENUM(CreditKind, R"(Why one committed observation counted toward one mission effect.

Ordered by how directly the look served the effect; one observation may credit several effects.

Members:
    Dedicated: The look was tasked for this effect.
    Contributing: Tasked for another effect on the same target, substituting for this effect's demand.
    Collateral: Tasked for another target; this effect's target was caught in the field of view.
    Opportunistic: Placed by the backfill pass over idle sensor time.)",
                  .hash = Hashing::Code)

NV_PY_OPTION_ENUM(UCTValidity, R"(The physical-validity verdict on an uncorrelated track.

Members:
    LikelyReal: Residuals consistent with a real, stable object.
    PossibleCrossTag: May come from a misassociation between two objects.
    PossibleManeuver: Dynamics consistent with a maneuver or an unusual perturbation.
    Inconclusive: Not decidable from the available data.)",
                  .get_value = true)

NV_PY_OPTION_ENUM(Classification,
                  R"(The classification level of observation and orbit products; the code grows with sensitivity.

Members:
    Unclassified: Publicly releasable.
    Confidential: Restricted to authorised personnel.
    Secret: Highly sensitive, strict access controls.)",
                  .get_value = true)

NV_PY_OPTION_ENUM(CorrectorForm, R"(How the Gauss-Jackson corrector feeds its nine-point acceleration history.

Members:
    Pec: Reuses the acceleration of the predicted state (one force evaluation per step).
    Pece: Re-evaluates the force model at the corrected state (two evaluations per step).)",
                  .get_value = true)

NV_PY_OPTION_ENUM(RelativeEvent, R"(A closed-form event of chief-relative motion.

Compares for equality only; the text is reached through ``str``.

Members:
    TANGENT: An extremum of the relative-motion ellipse, a zero of the relative radial rate.
    NODE: A crossing of the chief's orbit plane, a zero of the relative cross-track component.)",
                  .comparison = Comparison::EqualityDerived, .hash = Hashing::Code, .get_name = false)

NV_PY_OPTION_ENUM(RelativeFrame, R"(The frame of a relative state in proximity and close-approach reports.

Members:
    Rotating: The RIC frame co-rotating with the reference orbit.
    Inertial: Position and velocity differences in the inertial frame.)")

NV_PY_OPTION_ENUM(CoverageMetric, R"(The number scored at each candidate location of a coverage grid.

Members:
    UniqueSatellitesCovered: Distinct satellites with at least the required number of access windows.
    PassCount: Total access windows over all satellites.
    TotalAccessTime: Summed access-window duration over all satellites [s].
    MultiSensorCoverage: Co-detection score for placing several sensors.
    UniqueThenAccessTime: Distinct covered satellites first, ties broken by the summed covered dwell [s].
    TotalVisibilitiesThenAccessTime: Sum of each sensor's covered-satellite count, ties broken by covered dwell.)")

NV_PY_OPTION_ENUM(IntegratorType, R"(The integrator of the numerical propagator.

Members:
    RungeKutta4: Classic fixed-step fourth-order Runge-Kutta.
    DormandPrince54: The embedded Dormand-Prince 5(4) pair with adaptive step size.
    GaussJackson8: Eighth-order Gauss-Jackson predictor-corrector, one force evaluation per step.)",
                  .get_value = true)

NV_PY_OPTION_ENUM(CDMManeuverable, R"(The ``MANEUVERABLE`` keyword of a CCSDS Conjunction Data Message.

The texts are the keyword values ("YES", "NO", "N/A").

Members:
    Yes: The object can maneuver.
    No: It cannot.
    NotApplicable: Unknown or not applicable.)")

NV_PY_OPTION_ENUM(CorrectionStage, R"(Which of the two correction stages produced a maneuver plan.

Compares for equality only; the text is reached through ``str``.

Members:
    IMPULSIVE: Stage 1, the velocity changes corrected against truth as instantaneous impulses.
    FINITE: Stage 2, the impulsive plan converted to finite burns on the named thruster and corrected again.)",
                  .comparison = Comparison::EqualityDerived, .hash = Hashing::Code, .get_name = false)

NV_PY_OPTION_ENUM(EphemerisSource, R"(How Sun and Moon positions are evaluated.

Members:
    Analytical: The internal low-precision analytic series (fast, no allocation).
    Horizons: The tabulated ephemeris read from the locally cached data file.)",
                  .get_value = true)

NV_PY_OPTION_ENUM(PcSampleMotion, R"(How the Monte Carlo collision-probability estimator carries each sampled pair.

Members:
    LinearRelative: Rectilinear relative motion at the mean relative velocity; samples the relative position only.
    TwoBody: Two-body propagation of each sampled six-component state; also samples the velocity covariance.)")

NV_PY_CLASS(nv::UCTIODMethod, "UCTIODMethod", "enums") {
  using namespace enums;
  // The chain starts from plain_enum, and the members are not registered by hand here, so the
  // docstring list has to be edited together with the C++ enumeration. The classmethod is bound to
  // a lambda without parameters: the Python class is not passed on, and the result is the constant
  // Auto written in this body. Changing the default for Python callers therefore means changing
  // this lambda and its docstring. Callers get a new instance, so they must compare with ==, not
  // with "is". Auto is itself a choice deferred to the pipeline, so default() does not tell which
  // method will run.
  return plain_enum<UCTIODMethod>(R"(The initial-orbit-determination dispatch of the UCT pipeline.

Compares for equality only.

Members:
    Auto: Chooses by observation modality and available data.
    Gauss: Angles-only over three tracklets.
    Lambert: Two-point boundary-value solution.
    HerrickGibbs: Velocity from three positions.
    Laplace: Single-epoch angles-only with angle rates.
    DoubleR: Double-R iteration over three angles-only observations.
    Gooding: Robust three-observation angles-only method.
    MultiRevGauss: Multi-revolution Gauss.
    KarimiMortari: Unified method for mixed-modality three-observation inputs.
    ARSeed: Refinement seeded by the best admissible-region particle.)",
                                  Style{.comparison = Comparison::EqualityDirect, .repr = Representation::Dotted})
      .classmethod(
          "default", {}, [] { return UCTIODMethod::Auto; }, R"(The default method.

Returns:
    UCTIODMethod: A new instance holding ``Auto``.)");
}
