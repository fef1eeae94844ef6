"""Rich comparison of the relative-motion, targeting and propulsion records, ModifiedJulianDate and
five enumerations: one table of the 46 classes, each with two equal objects, one that differs and,
where a float field can hold it, one with a NaN. Records compare field by field, != is the
negation of ==, orderings are refused; ModifiedJulianDate is totally ordered by its stored fields."""

import math
import operator
import os

import pytest

from norvane import enums, propagation
from norvane.bodies import ManeuverLimits
from norvane.elements import CartesianState, CartesianVector, Ephemeris, RelativeWaypointTarget
from norvane.enums import ManeuverObjective, ReferenceFrame, RelativeOrbitFamily, TimeSystem
from norvane.propagation import (
    AchievableErrorFloor,
    BurnSchedule,
    BurnScheduleSearch,
    BurnScheduleTemplate,
    ClohessyWiltshireModel,
    ClosedFormTrajectory,
    DriftOrbit,
    DriftParameters,
    FMCParameters,
    Handoff,
    InspectionWaypoint,
    ManeuverPlan,
    ManeuverPlanFeasibility,
    NMCParameters,
    PerchParameters,
    RPOConstraints,
    RPODispersion,
    RPOEffectVerdict,
    RPOIllumination,
    RPONavigationSigmas,
    RPOProfile,
    RPORequirement,
    RPOStay,
    RPOSuccessModel,
    RPOWindow,
    TrialBurn,
    dwell_coast,
    find_visits,
    judge_insertion,
    plan_hop_order,
    sweep_lambert_legs,
)
from norvane.time import ModifiedJulianDate, TimeSpan
from support.paths import DATA, TESTS
from support.processes import run_python
from support.rpo import MODEL, PERIOD, T0, N, at, circular_chief, ric_state, vec

V = CartesianVector
NAN, INF = math.nan, math.inf
STEP = TimeSpan.from_seconds(60.0)
CHIEF = circular_chief(duration=PERIOD)
ORDERINGS = (operator.lt, operator.le, operator.gt, operator.ge)


def gates(**fields):
    constraints = RPOConstraints()
    for name, value in fields.items():
        setattr(constraints, name, value)
    return constraints


def success(minimum_range, chief=CHIEF):
    trajectory = ClosedFormTrajectory.coast(MODEL, ric_state(T0, [0.0, -2.0, 0.0], [2 * N, 0.0, 0.0]), at(3000.0))
    model = RPOSuccessModel(MODEL, chief, RPODispersion(RPONavigationSigmas.isotropic(0.05), 0.0), T0, STEP)
    requirement = RPORequirement.condition_window(RPOWindow(T0, at(600.0)), RPOConstraints(), "condition window")
    return model.evaluate(trajectory, gates(minimum_range=minimum_range), [requirement])


def unsampled():
    """A success whose only gate margin is NaN: the lighting gate's chief arc ends too early."""
    trajectory = ClosedFormTrajectory.coast(MODEL, ric_state(T0, [0.0, -2.0, 0.0], [2 * N, 0.0, 0.0]), at(3000.0))
    model = RPOSuccessModel(MODEL, circular_chief(duration=300.0), RPODispersion(None, 0.0), T0, STEP)
    requirement = RPORequirement.condition_window(RPOWindow(T0, at(600.0)), RPOConstraints(), "condition window")
    return model.evaluate(trajectory, gates(allow_target_eclipse=False), [requirement])


def visit(viewpoint):
    waypoint = InspectionWaypoint(vec(viewpoint))
    held = dwell_coast(MODEL, vec(viewpoint), T0, TimeSpan.from_seconds(1200.0))
    return find_visits(waypoint, held, CHIEF, RPOConstraints(), STEP)[0]


def search(arrival_fraction):
    state = CartesianState(T0, ReferenceFrame.RIC, V(0.2, -3.0, 0.1), V(0.0001, 0.0, -0.0002))
    target = RelativeWaypointTarget(V(0.0, -0.5, 0.0)).with_velocity(V(0.0, 0.0, 0.0))
    arrival = at(arrival_fraction * 2 * math.pi / N)
    return BurnScheduleSearch(MODEL, state, target, ManeuverObjective.MINIMUM_BURN_COUNT, arrival).solve()


def infeasible_reason():
    """The reason of the latest infeasible arrival of a minimum-time search under a Δv cap."""
    state = CartesianState(T0, ReferenceFrame.RIC, V(0.2, -3.0, 0.1), V(0.0001, 0.0, -0.0002))
    period = 2 * math.pi / N
    search = (
        BurnScheduleSearch(
            MODEL, state, RelativeWaypointTarget(V(0.0, -0.5, 0.0)), ManeuverObjective.MINIMUM_TIME, at(0.45 * period)
        )
        .with_earliest_arrival(at(0.05 * period))
        .with_burn_count_range(1, 1)
        .with_limits(ManeuverLimits.unlimited().with_max_delta_v_per_burn(0.004))
    )
    return search.solve().rejections[0].reason


def handoff(separation):
    speed = math.sqrt(398600.4418 / 42164.0)
    target = CartesianState(T0, ReferenceFrame.TEME, V(42164.0, 0.0, 0.0), V(0.0, speed, 0.0))
    chaser = CartesianState(T0, ReferenceFrame.TEME, V(42164.0, -separation, 0.0), V(0.0, speed, 0.0))
    return Handoff(target, chaser)


def lambert_leg(gap):
    """The cheapest leg of a coarse sweep from a ring 20 km below the target's, three degrees behind."""
    chaser, target = ring(0.0, 0.0), ring(20.0, math.radians(3.0))
    n = math.sqrt(398600.4418 / (6878.137 + 20.0) ** 3)
    step = TimeSpan.from_seconds(2 * math.pi / n / 8.0)
    return sweep_lambert_legs(chaser, target, DriftOrbit(1.0, gap), T0, at(6 * 3600.0), step, step, n, 398600.4418)


def ring(raise_km, phase):
    radius = 6878.137 + raise_km
    n, speed = math.sqrt(398600.4418 / radius**3), math.sqrt(398600.4418 / radius)
    states = []
    for k in range(6 * 60 + 1):
        u = phase + n * 60.0 * k
        r = [radius * math.cos(u), radius * math.sin(u) * math.cos(0.9), radius * math.sin(u) * math.sin(0.9)]
        v = [-speed * math.sin(u), speed * math.cos(u) * math.cos(0.9), speed * math.cos(u) * math.sin(0.9)]
        states.append(CartesianState(at(60.0 * k), ReferenceFrame.TEME, V(*r), V(*v)))
    return Ephemeris.from_teme_states("ring", states)


PLAN = ManeuverPlan([at(0.0), at(100.0)], [V(0.003, 0.004, 0.0), V(0.0, 0.0, -0.002)], "Clohessy-Wiltshire", True)


def violation(limit):
    return ManeuverPlanFeasibility.evaluate(PLAN, ManeuverLimits(limit, INF, 0.0)).violations[0]


def hop_plan(start):
    waypoints = [InspectionWaypoint(vec(p)) for p in ([0.0, 2.0, 0.5], [1.0, -1.0, 0.0], [-0.5, 3.0, -1.0])]
    return plan_hop_order(waypoints, MODEL, vec(start), TimeSpan.from_seconds(0.25 * PERIOD))


def perch(offset):
    return PerchParameters(offset, TimeSpan.from_seconds(3600.0))


def family_rejection(v_bar, r_bar):
    centred = NMCParameters(2.0).with_in_plane_phase(0.3).insert(MODEL, T0)
    return judge_insertion(centred, gates(allow_v_bar_crossing=v_bar, allow_r_bar_crossing=r_bar), STEP)


# Each case: (class name, make, make a different one, make one holding a NaN or None). `make`
# is called twice and must give equal objects. The makers take the test-only module.
CASES = {
    # Records of the RPO planner.
    "Handoff": (lambda t: handoff(10.0), lambda t: handoff(100.0), None),
    "RPOStay": (lambda t: RPOStay(T0, at(60.0), True), lambda t: RPOStay(T0, at(60.0), False), None),
    "RPOReport": "child",
    "RPOWindow": (
        lambda t: RPOWindow(T0, at(60.0)),
        lambda t: RPOWindow(T0, ModifiedJulianDate(at(60.0).days, at(60.0).nanoseconds, TimeSystem.TAI)),
        None,
    ),
    "VisitPlan": (lambda t: hop_plan([0.0, 1.0, 0.0]), lambda t: hop_plan([0.0, 1.5, 0.0]), None),
    "DriftOrbit": (lambda t: DriftOrbit(1.0, 20.0), lambda t: DriftOrbit(1.0, -20.0), None),
    "LambertLeg": (lambda t: lambert_leg(20.0), lambda t: lambert_leg(25.0), None),
    "RPOProfile": (
        lambda t: RPOProfile(2.0, at(86400.0)),
        lambda t: RPOProfile(2.0, at(86400.0)).with_dwell_ratio(0.25),
        None,
    ),
    "RPOSuccess": (lambda t: success(1.5), lambda t: success(1.0), lambda t: unsampled()),
    "ReAimedLeg": "child",
    "FMCParameters": (
        lambda t: FMCParameters(2.0, 1.0, 0.2, 3),
        lambda t: FMCParameters(2.0, 1.0, 0.2, 3).with_duration(TimeSpan.from_seconds(600.0)),
        None,
    ),
    "NMCParameters": (lambda t: NMCParameters(2.0), lambda t: NMCParameters(2.0).with_in_plane_phase(0.3), None),
    "RPODispersion": (lambda t: RPODispersion(None, 0.01), lambda t: RPODispersion(None, 0.02), None),
    "RPOGateMargin": (lambda t: success(1.5).gates[0], lambda t: success(1.0).gates[0], lambda t: unsampled().gates[0]),
    "WaypointVisit": (lambda t: visit([0.0, 3.0, 0.0]), lambda t: visit([0.0, 3.5, 0.0]), None),
    "RPOConstraints": (
        lambda t: RPOConstraints(),
        lambda t: gates(minimum_range=1.0),
        lambda t: gates(maximum_range=NAN),
    ),
    "RPORequirement": (
        lambda t: RPORequirement.condition_window(RPOWindow(T0, at(60.0)), RPOConstraints(), "a"),
        lambda t: RPORequirement.condition_window(RPOWindow(T0, at(60.0)), RPOConstraints(), "b"),
        None,
    ),
    "DriftParameters": (lambda t: DriftParameters(0.5, 0.2, 0.3), lambda t: DriftParameters(0.5, 0.2, 0.4), None),
    "FamilyRejection": (lambda t: family_rejection(True, False), lambda t: family_rejection(False, False), None),
    "PerchParameters": (lambda t: perch(5.0), lambda t: perch(-5.0), None),
    "RPOIllumination": (
        lambda t: RPOIllumination.from_geometry(V(7000.0, 1.0, 0.0), V(7000.0, 0.0, 0.0), V(1.5e8, 0.0, 0.0)),
        lambda t: RPOIllumination.from_geometry(V(7000.0, 2.0, 0.0), V(7000.0, 0.0, 0.0), V(1.5e8, 0.0, 0.0)),
        lambda t: RPOIllumination.from_geometry(V(7000.0, 0.0, 0.0), V(7000.0, 0.0, 0.0), V(1.5e8, 0.0, 0.0)),
    ),
    "RPOEffectVerdict": (
        lambda t: RPOEffectVerdict(True, True, True, True),
        lambda t: RPOEffectVerdict(True, True, True, False),
        None,
    ),
    "InspectionWaypoint": (
        lambda t: InspectionWaypoint(vec([0.0, 2.0, 0.0])),
        lambda t: InspectionWaypoint(vec([0.0, 2.0, 0.0])).with_tolerance(0.5),
        None,
    ),
    "RPOFamilyRejection": "child",
    "RPONavigationSigmas": (
        lambda t: RPONavigationSigmas(0.1, 0.2, 0.3),
        lambda t: RPONavigationSigmas(0.1, 0.2, 0.4),
        None,
    ),
    # Records of maneuver targeting.
    "TrialBurn": (
        lambda t: TrialBurn.impulsive(T0, V(0.0, 0.001, 0.0)),
        lambda t: TrialBurn.finite(T0, V(0.0, 0.001, 0.0), "main"),
        lambda t: TrialBurn.impulsive(T0, V(0.0, NAN, 0.0)),
    ),
    "BurnSchedule": (
        lambda t: BurnSchedule([T0, at(60.0)], at(600.0)),
        lambda t: BurnSchedule([T0, at(60.0)], at(601.0)),
        None,
    ),
    "ManeuverPlan": (
        lambda t: ManeuverPlan([T0], [V(0.001, 0.0, 0.0)], "x", True),
        lambda t: ManeuverPlan([T0], [V(0.001, 0.0, 0.0)], "y", True),
        lambda t: ManeuverPlan([T0], [V(NAN, 0.0, 0.0)], "x", True),
    ),
    "ManeuverPlanCorrection": "child",
    "ManeuverPlanFeasibility": (
        lambda t: ManeuverPlanFeasibility.evaluate(PLAN, ManeuverLimits.unlimited()),
        lambda t: ManeuverPlanFeasibility.evaluate(PLAN, ManeuverLimits(0.001, INF, 0.0)),
        None,
    ),
    "ManeuverLimitViolation": (lambda t: violation(0.001), lambda t: violation(0.0011), None),
    "AchievableErrorFloor": (
        lambda t: AchievableErrorFloor.estimate(PLAN, MODEL, at(600.0), 0.01),
        lambda t: AchievableErrorFloor.estimate(PLAN, MODEL, at(600.0), 0.02),
        lambda t: AchievableErrorFloor.estimate(PLAN, MODEL, at(600.0), NAN),
    ),
    "ClohessyWiltshireModel": (lambda t: ClohessyWiltshireModel(N), lambda t: ClohessyWiltshireModel(2 * N), None),
    "BurnScheduleTemplate": (
        lambda t: BurnScheduleTemplate.node_to_node(TimeSpan.from_seconds(60.0)),
        lambda t: BurnScheduleTemplate.node_to_node(TimeSpan.from_seconds(120.0)),
        None,
    ),
    "BurnScheduleRejection": (lambda t: search(0.7).rejections[0], lambda t: search(0.6).rejections[0], None),
    "BurnScheduleRejectionReason": (
        lambda t: search(0.7).rejections[0].reason,
        lambda t: infeasible_reason(),
        None,
    ),
    "BurnScheduleSearchResult": (lambda t: search(0.7), lambda t: search(0.6), None),
    # Other records.
    "RelativeWaypointTarget": (
        lambda t: RelativeWaypointTarget(V(0.0, -0.5, 0.0)),
        lambda t: RelativeWaypointTarget(V(0.0, -0.5, 0.0)).with_velocity(V(0.0, 0.0, 0.0)),
        lambda t: RelativeWaypointTarget(V(0.0, NAN, 0.0)),
    ),
    "RelativeVelocityConstraint": (
        lambda t: RelativeWaypointTarget(V(0.0, -0.5, 0.0)).with_velocity(V(0.0, 0.0, 0.0)).velocity,
        lambda t: RelativeWaypointTarget(V(0.0, -0.5, 0.0)).with_velocity(V(0.0, 1e-5, 0.0)).velocity,
        None,
    ),
    "ManeuverLimits": (
        lambda t: ManeuverLimits(0.001, INF, 0.0),
        lambda t: ManeuverLimits(0.002, INF, 0.0),
        lambda t: ManeuverLimits(NAN, INF, 0.0),
    ),
    "ModifiedJulianDate": (
        lambda t: ModifiedJulianDate(60000, 5, TimeSystem.UTC),
        lambda t: ModifiedJulianDate(60000, 5, TimeSystem.TAI),
        None,
    ),
    # Enumerations, by value.
    "RelativeEvent": (lambda t: enums.RelativeEvent.TANGENT, lambda t: enums.RelativeEvent.NODE, None),
    "RelativeOrbitFamily": (lambda t: RelativeOrbitFamily.NMC, lambda t: RelativeOrbitFamily.FMC, None),
    "ManeuverObjective": (
        lambda t: ManeuverObjective.MINIMUM_DELTA_V,
        lambda t: ManeuverObjective.MINIMUM_TIME,
        None,
    ),
    "CorrectionStage": (lambda t: enums.CorrectionStage.IMPULSIVE, lambda t: enums.CorrectionStage.FINITE, None),
    "TargetDirection": (lambda t: enums.TargetDirection.RADIAL, lambda t: enums.TargetDirection.IN_TRACK, None),
}


def test_the_table_holds_the_46_classes():
    assert len(CASES) == 46


@pytest.mark.parametrize("name", list(CASES))
def test_records_compare_by_their_fields_and_refuse_orderings(name, testing_module):
    case = CASES[name]
    if case == "child":
        pytest.skip(f"{name} needs flown satellites: see test_flown_records_compare_by_their_fields")
    make, differ, with_nan = case
    a, b, c = make(testing_module), make(testing_module), differ(testing_module)
    assert type(a).__name__ == name
    # Equal copies and a differing object; != is the negation of ==.
    assert a == b and not (a != b) and b == a
    assert a != c and not (a == c) and c != a
    # Foreign objects: both sides refuse, and the interpreter falls back to identity.
    for foreign in (None, 1.5, "a", object(), RPODispersion(None, 0.5) if name != "RPODispersion" else 0):
        assert not (a == foreign) and a != foreign and foreign != a
    if name == "ModifiedJulianDate":
        assert a < c and a <= c and not (a > c) and c >= a and a <= b and a >= b and not (a < b)
        with pytest.raises(TypeError):
            a < TimeSpan(0, 1)  # noqa: B015
        with pytest.raises(TypeError):
            a < 60000  # noqa: B015
    else:
        for order in ORDERINGS:
            with pytest.raises(TypeError):
                order(a, b)
    if with_nan is not None:
        x = with_nan(testing_module)
        assert not (x == x) and x != x and x != with_nan(testing_module)


def test_epochs_order_by_days_then_nanoseconds_then_time_system():
    systems = [TimeSystem.UTC, TimeSystem.TAI, TimeSystem.TT, TimeSystem.UT1, TimeSystem.TDB, TimeSystem.GPS]
    epochs = [ModifiedJulianDate(d, ns, s) for d in (59999, 60000) for ns in (0, 7) for s in systems]
    assert sorted(reversed(epochs)) == epochs
    # Across time systems the order is not chronological: TAI sorts after the same numbers in UTC
    # although it is the earlier instant.
    assert ModifiedJulianDate(60000, 0, TimeSystem.UTC) < ModifiedJulianDate(60000, 0, TimeSystem.TAI)


def test_a_gate_set_held_by_a_writer_compares_by_identity(testing_module):
    held, twin = RPOConstraints(), RPOConstraints()
    assert held == twin
    # Both sides answer NotImplemented while the exclusive borrow lasts; nothing is raised.
    assert testing_module.rpo_compare_while_held(held, twin) == (False, True)
    assert testing_module.rpo_compare_while_held(held, held) == (True, False)
    assert held == twin


def test_inequality_takes_the_other_operands_equality_into_account():
    class Agreeable:
        def __eq__(self, other):
            return True

        __hash__ = None

    sigmas = RPONavigationSigmas(0.1, 0.2, 0.3)
    assert sigmas == Agreeable() and not (sigmas != Agreeable())

    class Raising:
        def __eq__(self, other):
            raise ArithmeticError("no comparison")

    with pytest.raises(ArithmeticError, match="no comparison"):
        sigmas != Raising()  # noqa: B015
    assert propagation.RPOConstraints() != RPOConstraints().__class__  # a class is a foreign object


def test_flown_records_compare_by_their_fields():
    # Corrections, re-aimed legs, reports and family rejections come only from flying satellites,
    # which reads the force model's tables: a fresh interpreter with the fixture asset directory.
    code = f"""
import sys; sys.path.insert(0, {TESTS!r})
import math
import operator
from norvane.bodies import Satellite
from norvane.elements import CartesianState, CartesianVector, RelativeWaypointTarget
from norvane.enums import ReferenceFrame
from norvane.propagation import (ClohessyWiltshireModel, DriftOrbit, ManeuverPlanAssembler, ManeuverPlanCorrector,
                                 reaim_leg, sweep_lambert_legs)
from norvane.time import TimeSpan
from support import far_field_checks as far
from support.targeting_checks import MU, T0, satellites

def judge(a, b, c):
    refused = 0
    for order in (operator.lt, operator.le, operator.gt, operator.ge):
        try:
            order(a, b)
        except TypeError:
            refused += 1
    print(a == b, a != b, a == c, a != c, a == None, a != 1.5, refused)

relative = [0.5, -5.0, 0.3, 0.0, 0.001, 0.0]
chief, chaser = satellites(relative)
model = ClohessyWiltshireModel.from_chief_state(chief.cartesian_state, MU)
start = CartesianState(T0, ReferenceFrame.RIC, CartesianVector(*relative[:3]), CartesianVector(*relative[3:]))
target = RelativeWaypointTarget(CartesianVector(0.0, -0.5, 0.0))

def correction(fraction):
    burns = [T0, T0 + TimeSpan.from_seconds(0.3 * model.relative_period)]
    arrival = T0 + TimeSpan.from_seconds(fraction * model.relative_period)
    return ManeuverPlanCorrector(ManeuverPlanAssembler(model, start, burns, target, arrival), chaser, chief).correct().correction

judge(correction(0.7), correction(0.7), correction(0.75))

chaser_arc = far.ring(far.RADIUS, 0.0, 6.0)
target_arc = far.ring(far.RADIUS + 20.0, math.radians(3.0), 6.0)
flyer = Satellite().with_id("chaser").with_cartesian_state(chaser_arc.get_state_at_epoch(far.T0)).with_dry_mass(500.0)
n = math.sqrt(far.MU / (far.RADIUS + 20.0) ** 3)
step = TimeSpan.from_seconds(2 * math.pi / n / 8.0)
leg = sweep_lambert_legs(chaser_arc, target_arc, DriftOrbit(1.0, 20.0), far.T0, far.T0 + TimeSpan.from_hours(6.0),
                         step, step, n, far.MU)
aimed = lambda tolerance: reaim_leg(flyer, leg, leg.aim_point, far.MU, 6, tolerance)
judge(aimed(0.001), aimed(0.001), aimed(0.5))

# Reports and family rejections: two unverified solves of one pruned planner give equal ones.
from support import rpo_planner_checks as rpo
first, second = (rpo.planner(profile=rpo.no_r_bar()).with_truth_verification(False).solve() for _ in range(2))
judge(first.best.report, second.best.report, first.plans[-1].report)
judge(first.rejections[0], second.rejections[0], first.rejections[1])
"""
    out = run_python(code, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")})
    assert out.stdout.split() == ["True", "False", "False", "True", "False", "True", "4"] * 4
