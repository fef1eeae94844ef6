// Display texts of the error values that reach Python as ValueError messages: every variant
// once, plus the number renderings that are easy to get wrong (zero, NaN, infinities, huge
// values without exponent, the fixed-decimal m/s scaling).
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/reference_data_error.hpp"
#include "elements/ephemeris_error.hpp"
#include "launch/launch_errors.hpp"
#include "rpo/rpo_planner_error.hpp"
#include "propagation/targeting/maneuver_limits.hpp"
#include "schemas/ccsds/ccsds_error.hpp"

namespace nv {
namespace {

// Gives the number rendering a NaN to print; the expected texts spell it NaN, with no sign.
constexpr double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();
// Negated where a minus sign is wanted; the expected texts spell the two values inf and -inf.
constexpr double INF = std::numeric_limits<double>::infinity();

// Both texts are stored as plain strings, so one list can hold errors of unrelated types.
struct Case {
  // Rendered when the list is built, before any comparison runs.
  std::string actual;
  std::string expected;
};

// Accepts any type with a to_string member, including nested errors, rejections and feasibility
// results, so a new error type needs no helper of its own.
template <class E>
Case text(const E& error, std::string expected) {
  return {error.to_string(), std::move(expected)};
}

// Uses EXPECT rather than ASSERT, so one wrong text does not hide those after it. The reported
// number is the position in the caller's list, counted from zero: in the CCSDS list, case 2 is the
// unsupported version.
void expect_texts(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].actual, cases[i].expected) << "case " << i;
  }
}

// The string is carried as data and must come back unchanged in the message.
const ReferenceDataError bad_epoch = ReferenceDataError::InvalidISOFormat{"2024-13-45T00:00:00"};

// Many variants hold several strings in a row, so swapped arguments would still compile; the
// expected text is what pins their order. InvalidValue takes the value before the field name,
// whereas UnitMismatch takes the field first, then the expected unit and the one found.
TEST(ErrorTexts, CcsdsError) {
  using E = CcsdsError;
  // Fixed words belong to the renderer and not to the arguments: MissingField is given "oem
  // metadata" and the text adds "block". A caller passing that word too would print it twice.
  expect_texts({
      text(E{E::KvnSyntax{12, "state row must have 7 or 10 fields, got 8", "2024-01-01T00:00:00 1 2 3 4 5 6 7"}},
           "KVN syntax error on line 12: state row must have 7 or 10 fields, got 8 (line: 2024-01-01T00:00:00 1 2 3 "
           "4 5 6 7)"),
      text(E{E::XmlSyntax{0, "<oem> missing version attribute"}},
           "XML syntax error at offset 0: <oem> missing version attribute"),
      text(E{E::UnsupportedVersion{"OEM", "1.0"}}, "unsupported OEM version 1.0"),
      text(E{E::MissingField{"OBJECT_NAME", "oem metadata"}},
           "missing required field OBJECT_NAME in oem metadata block"),
      text(E{E::InvalidValue{"abc", "MEAN_MOTION", "expected a floating-point number"}},
           "invalid value abc for MEAN_MOTION: expected a floating-point number"),
      text(E{E::UnitMismatch{"SEMI_MAJOR_AXIS", "km", "m"}}, "unit mismatch for SEMI_MAJOR_AXIS: expected km, found m"),
      text(E{E::UnsupportedFrame{"ICRF"}}, "unsupported reference frame ICRF"),
      text(E{E::UnsupportedTimeSystem{"MET"}}, "unsupported time system MET"),
      text(E{E::UnsupportedCenter{"MARS"}}, "unsupported center of motion MARS (only EARTH is supported)"),
      text(E{E::UnsupportedTheory{"DSST"}}, "unsupported mean-element theory DSST (expected SGP4 or SGP4-XP)"),
      text(E{E::InconsistentCovariance{"matrix is not symmetric"}}, "inconsistent covariance: matrix is not symmetric"),
      text(E{E::FrameTransform{"no EOP"}}, "frame transform failed: no EOP"),
      text(E{E::FileRead{"/data/missing.cdm", "No such file or directory (os error 2)"}},
           "cannot read message file /data/missing.cdm: No such file or directory (os error 2)"),
      // The epoch reader's text alone, no prefix.
      text(E{E::Time{bad_epoch}}, "Invalid ISO 8601 format: 2024-13-45T00:00:00"),
  });
}

// Each rejected number is shown in plain decimal with no padding: 0.0 prints as 0, -1200.25 keeps
// its two decimals, and -1e-7 becomes -0.0000001. A switch to stream or printf defaults would
// change these texts, for example to exponent form at -1e21.
TEST(ErrorTexts, LaunchVehicleErrorNumbers) {
  using E = LaunchVehicleError;
  // The closing words differ with the rule that was broken: dry mass, thrust and specific impulse
  // must be strictly positive, whereas propellant and payload mass may be zero.
  expect_texts({
      text(E{E::StageDryMass{0.0}}, "stage dry mass 0 kg is not finite and strictly positive"),
      text(E{E::StageDryMass{QUIET_NAN}}, "stage dry mass NaN kg is not finite and strictly positive"),
      text(E{E::StageDryMass{-INF}}, "stage dry mass -inf kg is not finite and strictly positive"),
      text(E{E::TankPropellantMass{-0.5}}, "tank propellant mass -0.5 kg is not finite and non-negative"),
      text(E{E::ThrusterSpecificImpulse{INF}}, "thruster specific impulse inf s is not finite and strictly positive"),
      text(E{E::ThrusterThrust{-1200.25}}, "thruster thrust -1200.25 N is not finite and strictly positive"),
      text(E{E::NoStage{}}, "launch vehicle must have at least one stage"),
      text(E{E::PayloadMass{-1e21}}, "payload mass -1000000000000000000000 kg is not finite and non-negative"),
      text(E{E::PayloadMass{-1e-7}}, "payload mass -0.0000001 kg is not finite and non-negative"),
  });
}

// These errors wrap one another, and each layer puts its own prefix before the inner text.
// Changing the wording of an inner error therefore changes the expected text of the layers above
// it too.
TEST(ErrorTexts, LaunchScenarioSweepAndSolveErrors) {
  // One ascent error goes through the solve, scenario and sweep wrappers. Its tail is the same in
  // all three, from "liftoff thrust-to-weight ratio 0.9 <= 1" on, so a mismatch in just one row
  // points to that wrapper's prefix.
  const AscentError ascent{AscentError::LiftoffThrustToWeight{0.9}};
  using S = AscentSolveError;
  using L = LaunchScenarioError;
  using W = InjectionSweepError;
  // CorrectionNotConverged, NoAlignedEpoch and StagedNotConverged take an optional detail: given
  // one, the text ends with a colon and the detail, otherwise it stops without a colon.
  // SpanBeyondLimit is the exception, printing its detail alone. Inclination 3.0 is above the
  // ceiling for latitude 0.5, since π − 0.5 is about 2.64.
  expect_texts({
      text(S{S::InclinationBelowLatitude{0.1, 0.5}},
           "target inclination 0.1 rad is below the site latitude 0.5 rad; the plane is unreachable from a direct "
           "launch"),
      text(S{S::InclinationAboveCeiling{3.0, 0.5}},
           "target inclination 3 rad is above the retrograde ceiling for site latitude 0.5 rad (maximum reachable "
           "π − latitude); the plane is unreachable from a direct launch"),
      text(S{S::AzimuthOutsideCorridor{1.25, 0.5, 1}},
           "the launch azimuth 1.25 rad needed to reach the target inclination is outside the site corridor [0.5, 1] "
           "rad"),
      text(S{S::InjectionSpeedOverBudget{7.8, 7.25}},
           "target injection speed 7.8 km/s exceeds the vehicle's best achievable 7.25 km/s (over budget)"),
      text(S{S::CorrectorNotConverged{25, 0.001}},
           "shooting corrector did not converge in 25 iterations (residual norm 0.001)"),
      text(S{S::Ascent{ascent}},
           "ascent evaluation failed during the shooting solve: liftoff thrust-to-weight ratio 0.9 <= 1; vehicle "
           "cannot lift off"),

      text(L{L::NoCrossing{}}, "the reused intercept screen found no crossing within bounds"),
      text(L{L::CoOrbitalAscent{ascent}},
           "the co-orbital injection ascent failed: liftoff thrust-to-weight ratio 0.9 <= 1; vehicle cannot lift off"),
      text(L{L::NoLambertSeed{}}, "could not recover a Lambert departure-velocity seed for the intercept"),
      text(L{L::CorrectionNotConverged{}}, "the full-force departure-velocity correction did not converge"),
      text(L{L::TruthArcPropagation{"departure state has no velocity"}},
           "truth-arc propagation failed: departure state has no velocity"),
      text(L{L::NoAlignedEpoch{}},
           "the launch window contains no epoch that aligns the site with the suspected orbit plane"),
      // Two levels of wrapping keep both prefixes.
      text(L{L::GuidedAscent{S{S::CorrectorNotConverged{3, QUIET_NAN}}}},
           "the guided ascent onto the suspected orbit failed: shooting corrector did not converge in 3 iterations "
           "(residual norm NaN)"),
      text(L{L::Insertion{InsertionError{InsertionError::StagedNotConverged{}}}},
           "the on-orbit insertion onto the suspected orbit failed: the staged transfer differential correction did "
           "not converge"),
      text(L{L::EndgameUnsupported{}}, "rendezvous endgame is only supported for co-orbital intercepts"),
      text(L{L::CorrectionNotConverged{"a trial flight failed: x"}},
           "the full-force departure-velocity correction did not converge: a trial flight failed: x"),
      text(L{L::NoAlignedEpoch{"why"}},
           "the launch window contains no epoch that aligns the site with the suspected orbit plane: why"),
      text(L{L::SpanBeyondLimit{"tail 1 s is too long"}}, "tail 1 s is too long"),
      text(L{L::ArcsThroughEarth{7}},
           "the intercept screen found crossings, but every arc to them passes below the Earth's surface (7 arcs "
           "left out)"),
      text(L{L::ArcBelowSurface{"interceptor's departure burn", -0.0435, 7.2}},
           "the interceptor's departure burn passes below the Earth's surface: its lowest point, 7.2 s into it, lies "
           "at a height of -0.0435 km above the WGS-84 ellipsoid"),
      text(L{L::Insertion{InsertionError{InsertionError::ArcBelowSurface{"settled tail", -0.05, 267.5}}}},
           "the on-orbit insertion onto the suspected orbit failed: the settled tail passes below the Earth's surface: "
           "its lowest point, 267.5 s into it, lies at a height of -0.05 km above the WGS-84 ellipsoid"),

      text(InsertionError{InsertionError::IllFormedElements{"injection state has no velocity"}},
           "ill-formed injection or target elements: injection state has no velocity"),
      text(InsertionError{InsertionError::PerigeeBelowMinimum{6400.5, 6478.137}},
           "the corrected staged transfer's osculating perigee (6400.5 km) is below the safe minimum (6478.137 km); "
           "the departure geometry has no physical arc"),
      text(InsertionError{InsertionError::InsertionPropagation{"no settled ephemeris"}},
           "insertion propagation failed: no settled ephemeris"),
      text(InsertionError{InsertionError::StagedNotConverged{}},
           "the staged transfer differential correction did not converge"),
      text(InsertionError{InsertionError::StagedNotConverged{"a trial flight failed: x"}},
           "the staged transfer differential correction did not converge: a trial flight failed: x"),

      text(W{W::InvalidConfig{"kick angle range is empty"}},
           "invalid injection-envelope configuration: kick angle range is empty"),
      text(W{W::Ascent{ascent}},
           "ascent failed during the injection sweep: liftoff thrust-to-weight ratio 0.9 <= 1; vehicle cannot lift "
           "off"),
      text(W{W::NoAdmissibleOrbit{343}},
           "no admissible injection orbit over 343 grid points (all suborbital or non-elliptic)"),
  });
}

// Time and EarthOrientationUnavailable hold the same leap-second error here and differ only in the
// prefix, which tells a reader which step needed the data. The CCSDS Time variant, by contrast,
// adds no prefix.
TEST(ErrorTexts, EphemerisError) {
  using E = EphemerisError;
  // Two number styles meet in this list. EpochOutOfRange prints only the digits needed, so 60000
  // has no decimals and 60099.999 keeps three. OutsideEarthOrientation fixes the record epochs at
  // three decimals, 51544.0 becoming 51544.000, but prints the table limits as whole days.
  expect_texts({
      text(E{E::Io{"No such file or directory (os error 2)"}},
           "I/O error while reading ephemeris: No such file or directory (os error 2)"),
      text(E{E::Time{ReferenceDataError::LeapSecondsNotLoaded{}}},
           "Ephemeris time error: Leap seconds data not loaded"),
      text(E{E::MissingSection{}}, "Ephemeris file missing $$SOE/$$EOE section"),
      text(E{E::InvalidRecord{}}, "Ephemeris record is invalid"),
      text(E{E::EpochOutOfRange{60100.5, 60000, 60099.999}}, "Epoch out of range: 60100.5 not in [60000, 60099.999]"),
      text(E{E::FrameTransform{"no EOP"}}, "Ephemeris frame transform failed: no EOP"),
      text(E{E::CannotStitch{}}, "Cannot stitch ephemerides: arcs are empty or do not overlap in time"),
      text(E{E::EarthOrientationUnavailable{ReferenceDataError::LeapSecondsNotLoaded{}}},
           "Earth-orientation data for the ephemeris records is unavailable: Leap seconds data not loaded"),
      text(E{E::OutsideEarthOrientation{51544.0, 51573.0, 58484, 58848}},
           "Ephemeris records from MJD 51544.000 to 51573.000 (TDB) all lie outside the Earth-orientation table "
           "(finals.1980, MJD 58484 to 58848)"),
  });
}

// A rejection prints the family's display name, a colon and the reason. The display name is not
// always the enumerator's spelling: PERCH gives Perch and DRIFT gives Drift, while FMC and NMC
// stay in capitals.
TEST(ErrorTexts, RPOPlannerErrorAndFamilyRejection) {
  using E = RPOPlannerError;
  // An apostrophe in a reason is printed as given.
  const RPOFamilyRejection perch{RelativeOrbitFamily::PERCH, "the hold point is in the target's sunlight"};
  // NoFeasiblePlan reuses the rejection text for each family it holds, in the order given, joined
  // by a semicolon and a space. The list with one rejection checks that no separator is left at
  // the end.
  expect_texts({
      text(perch, "Perch: the hold point is in the target's sunlight"),
      text(RPOFamilyRejection{RelativeOrbitFamily::FMC, "over budget"}, "FMC: over budget"),
      text(E{E::NoCartesianState{"chaser"}}, "chaser carries no Cartesian state to plan from"),
      text(E{E::DeadlineLeavesNoHorizon{-3600.5}},
           "the deadline leaves no horizon: -3600.5 s from the earliest start; a profile's deadline must be after the "
           "epoch planning may begin"),
      text(E{E::NoReachableFamily{}},
           "no relative-orbit family is reachable: both crossing permissions are withdrawn, and every natural geometry "
           "crosses or occupies one axis or the other"),
      text(E{E::NoFarFieldComposition{}},
           "no far-field composition satisfies the phasing constraints continuously from Lambert departure through "
           "the drift-coast handoff"),
      text(E{E::NoFeasiblePlan{{{RelativeOrbitFamily::NMC, "ellipse crosses V-bar"},
                                {RelativeOrbitFamily::DRIFT, "drift rate too slow"}}}},
           "no feasible plan: NMC: ellipse crosses V-bar; Drift: drift rate too slow"),
      text(E{E::NoFeasiblePlan{{perch}}}, "no feasible plan: Perch: the hold point is in the target's sunlight"),
      text(E{E::PropagationFailed{"no ephemeris cached"}}, "propagation failed: no ephemeris cached"),
      text(E{E::Targeting{TargetingError::NotRelativeState{"TEME"}}},
           "targeting requires a chief-relative state tagged RIC, got TEME"),
  });
}

// Stored values and printed units differ for Δv only: speeds are held in km/s and shown in m/s
// with three decimals, while times stay in seconds with one decimal.
TEST(ErrorTexts, ManeuverLimitViolationScalesAndRounds) {
  using V = ManeuverLimitViolation;
  // 0.0123456 km/s is 12.3456 m/s, printed as 12.346. The excess over 0.010 is 2.3456 m/s, printed
  // as 2.346.
  const V delta_v = V::DeltaVPerBurn{0, 0.0123456, 0.010};
  // 125.04 s prints as 125.0, and the 5.04 s over the limit as 5.0.
  const V duration = V::BurnDuration{2, 125.04, 120.0};
  // Overlapping burns: a negative spacing, the shortfall larger than the minimum.
  const V spacing = V::BurnSpacing{1, 3, -12.34, 30.0};
  // The last two rows put values that are not finite through the same formatting. A NaN speed
  // makes the excess NaN as well, and an infinite duration less 60 is still infinite, so both
  // numbers in each text show it while the limit prints normally.
  expect_texts({
      text(delta_v,
           "burn 0 commands 12.346 m/s, 2.346 m/s over the 10.000 m/s per-burn limit; add a burn so the solve can "
           "spread the Δv"),
      text(duration,
           "burn 2 runs 125.0 s, 5.0 s over the 120.0 s duration limit; add a burn, or fly this Δv on a "
           "higher-thrust engine"),
      text(spacing,
           "burns 1 and 3 are -12.3 s apart end-to-start, 42.3 s short of the 30.0 s minimum; move one of them"),
      text(V{V::DeltaVPerBurn{4, QUIET_NAN, 0.01}},
           "burn 4 commands NaN m/s, NaN m/s over the 10.000 m/s per-burn limit; add a burn so the solve can spread "
           "the Δv"),
      text(V{V::BurnDuration{0, INF, 60.0}},
           "burn 0 runs inf s, inf s over the 60.0 s duration limit; add a burn, or fly this Δv on a higher-thrust "
           "engine"),
  });
  // The kind name is the bare variant name. Renaming a variant's string breaks these checks even
  // when the display texts still match.
  EXPECT_EQ(delta_v.kind_name(), "DeltaVPerBurn");
  EXPECT_EQ(duration.kind_name(), "BurnDuration");
  EXPECT_EQ(spacing.kind_name(), "BurnSpacing");
  // For spacing the overage is the minimum less the actual gap: 30.0 − (−12.34) = 42.34. It is
  // returned unrounded, although the text shows 42.3, and the comparison allows for floating-point
  // error in the subtraction.
  EXPECT_DOUBLE_EQ(spacing.overage(), 42.34);
  // A NaN minimum has to carry through to the overage. NaN never equals itself, so an equality
  // check could not pass here.
  EXPECT_TRUE(std::isnan(V{V::BurnSpacing{0, 1, 10.0, QUIET_NAN}}.overage()));
}

// A plan's text is built from the violation texts above, and a rejection reason passes on the text
// of what it holds, so a change of wording in a violation shows up here as well.
TEST(ErrorTexts, FeasibilityAndRejectionReason) {
  using V = ManeuverLimitViolation;
  using R = BurnScheduleRejectionReason;
  // With no violations listed, the text is the single word, with no colon after it.
  const ManeuverPlanFeasibility feasible{};
  // The violations print in list order, not by burn number: burn 1's Δv comes before the spacing
  // of burns 0 and 1. The numbers are 0.02 − 0.01 km/s, shown as 10.000 m/s over, and 10.0 − 5.0,
  // shown as 5.0 s short.
  const ManeuverPlanFeasibility infeasible{{0.0, 0.0},
                                           {V::DeltaVPerBurn{1, 0.02, 0.01}, V::BurnSpacing{0, 1, 5.0, 10.0}}};
  // The Infeasible row compares against the plan's own to_string, which the row before it has
  // already checked literally, so it shows just that the reason adds nothing. Unreachable likewise
  // prints the targeting error without a prefix.
  expect_texts({
      text(feasible, "feasible"),
      text(infeasible,
           "infeasible: burn 1 commands 20.000 m/s, 10.000 m/s over the 10.000 m/s per-burn limit; add a burn so the "
           "solve can spread the Δv; burns 0 and 1 are 5.0 s apart end-to-start, 5.0 s short of the 10.0 s minimum; "
           "move one of them"),
      text(R{R::Infeasible{infeasible}}, infeasible.to_string()),
      text(R{R::Unreachable{TargetingError::EmptySchedule{}}},
           "the burn schedule is empty; at least one burn epoch is required"),
  });
}

}  // namespace
}  // namespace nv
