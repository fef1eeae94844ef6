// Option enumerations of scheduling, targeting, launch, tracklets, data refresh and gravity.
#include "bindings/bodies/classes.hpp"
#include "bindings/enums/classes.hpp"
#include "bindings/enums/enum_class.hpp"

// Binds the options of scheduling, targeting, launch, tracklets, data refresh and gravity, where a
// choice is a bare member without parameters. The declarations differ mainly in the Style
// designators after the docstring: some add integer codes, some restrict comparison to equality
// and hash by code, and two switch off both str and get_name. Those switches are part of the
// Python interface, so changing one adds or removes behaviour that scripts can see. The gravity
// model is the one class here written in the long form, because it also leads from the member to
// the Earth model it selects.
NV_PY_OPTION_ENUM(SensorOptimizer, R"(Which optimizer fills the soft band of a sensor schedule.

Every feasible task of the hard band is placed under every member.

Members:
    Greedy: Greedy priority insertion refined by the bounded local-search pass (the default).
    EffectWeighted: Deterministic simulated annealing over the soft-band insertion order, maximising the scheduled effect weight.
    ConstraintProgramming: Exact branch-and-bound with constraint propagation over the soft-band placements.)")

NV_PY_OPTION_ENUM(TargetDirection,
                  R"(The component of relative position or velocity (chief RIC axes) that a target constrains.

Compares for equality only and hashes as its code; the label is reached through ``str``.

Members:
    RADIAL: Position along the radial axis ("radial position").
    IN_TRACK: Position along the in-track axis ("in-track position").
    CROSS_TRACK: Position out of the chief's orbit plane ("cross-track position").
    RADIAL_RATE: Velocity along the radial axis ("radial velocity").
    IN_TRACK_RATE: Velocity along the in-track axis ("in-track velocity").
    CROSS_TRACK_RATE: Velocity along the cross-track axis ("cross-track velocity").)",
                  .comparison = Comparison::EqualityDerived, .hash = Hashing::Code, .get_name = false)

NV_PY_OPTION_ENUM(DataRefreshMode, R"(When a stale managed data file is refreshed relative to the caller's return.

Members:
    Background: The refresh runs on a detached thread; the call returns at once with the stale copy.
    Blocking: The refresh runs before the call returns; a failed refresh keeps the stale copy.)")

NV_PY_OPTION_ENUM(InterceptEndgame, R"(The terminal behaviour of a generated intercept.

Members:
    KineticHit: The intercept ends in a kinetic hit on the target.
    Rendezvous: The intercept ends in a rendezvous with the target (co-orbital intercepts only).)",
                  .str = false, .get_name = false)

NV_PY_OPTION_ENUM(TrackletModality, R"(The measurement modality common to every observation of a tracklet.

Members:
    OpticalAngles: Right ascension and declination only.
    Radar: Range, range rate and angles.
    Bistatic: Passive RF between two sensors (time and frequency difference of arrival).
    AngleRates: Optical angles with reported angular rates.
    RangeOnly: Range without pointing.
    DopplerOnly: Range rate without pointing or range.)",
                  .get_value = true)

NV_PY_OPTION_ENUM(UCTObservability, R"(Observability of an uncorrelated track against a sensor pass.

Members:
    Confirmed: Geometrically inside the sensor's field of view.
    Possible: May be observable depending on attitude, obscuration or sensitivity.
    Unavailable: Not observable (geometry, Earth shadow or out of range).)",
                  .get_value = true)

NV_PY_OPTION_ENUM(ManeuverObjective, R"(What a burn-schedule search makes small.

Compares for equality only and hashes as its code; the label is reached through ``str``.

Members:
    MINIMUM_BURN_COUNT: Enumerates burn counts upward and takes the first feasible one.
    MINIMUM_DELTA_V: The least total delta-v (a sum-of-squares surrogate for minimum fuel).
    MINIMUM_TIME: The earliest feasible arrival, by bisection on the arrival epoch.
    MAXIMUM_SUCCESS: The highest probability that the committed effect survives dispersion.)",
                  .comparison = Comparison::EqualityDerived, .hash = Hashing::Code, .get_name = false)

NV_PY_OPTION_ENUM(BurnExecutionMode, R"(The physical model used to execute a scenario maneuver.

Members:
    Finite: A burn of finite duration.
    Impulsive: An instantaneous velocity change.)",
                  .str = false, .get_name = false)

NV_PY_CLASS(nv::EarthGravityModel, "EarthGravityModel", "enums") {
  using namespace enums;
  // The earth_model method passes the member to earth_model_accessor and wraps the result in an
  // EarthModelRef, the handle type that comes from the bodies bindings. Only the handle is new on
  // each call, so two results for EGM96 are different Python objects over one shared model, and
  // comparing them with "is" says nothing about the model. Building on first use makes the first
  // call for a member dearer than later ones. When comparing results between members, note that
  // WGS84 and EGM96 use the same harmonic table, so a difference between them does not come from
  // the coefficients of that table.
  return plain_enum<EarthGravityModel>(
             R"(Which set of spherical-harmonic coefficients and constants of the Earth is used.

Members:
    EGM96: Earth Gravitational Model 1996, the reference of SGP4-XP and of osculating elements.
    EGM2008: Earth Gravitational Model 2008.
    WGS84: The World Geodetic System 1984 gravity model, a four-coefficient ellipsoidal approximation.)",
             Style{.get_value = true})
      .method(
          "earth_model", {},
          [](const EarthGravityModel& model) { return EarthModelRef{nv::bodies::earth_model_accessor(model)}; },
          R"(The process-wide Earth model of this member.

Each call returns a new object over the same model (its constants and coefficient table),
which is built once, on first use, and never copied.

Returns:
    EarthModel: The model; ``WGS84`` evaluates harmonics with the EGM96 table.)");
}

// The text of a member can differ from its Python name: SGP4XP has the text "SGP4-XP", whose
// hyphen cannot stand in an identifier. Code that writes or reads messages must use the text, not
// the attribute name. A TLE of ephemeris type 0 or 2 belongs to SGP4 and one of type 4 to SGP4XP;
// the drag terms differ as well, so relabelling elements does not convert them. The declaration
// stops after the docstring, so the default style applies unchanged.
NV_PY_OPTION_ENUM(MeanElementTheory, R"(The theory of the mean elements of a CCSDS orbit mean-elements message.

The texts are the ``MEAN_ELEMENT_THEORY`` tokens.

Members:
    SGP4: Classical SGP4 (TLE ephemeris types 0 and 2; the drag term is BSTAR).
    SGP4XP: The extended SGP4-XP theory, "SGP4-XP" (TLE ephemeris type 4; BTERM and AGOM).)")
