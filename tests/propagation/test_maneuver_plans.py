"""Burn schedules, maneuver plans, the feasibility verdict against propulsion limits (durations by
the rocket equation, carried chronologically, against a numpy transcription), the achievable error
floor, their texts, equality and SipHash hashes."""

import math

import numpy as np
import pytest

from norvane.bodies import ManeuverLimits, Thruster
from norvane.elements import CartesianVector, RelativeWaypointTarget
from norvane.enums import TargetDirection, TimeSystem
from norvane.propagation import (
    AchievableErrorFloor,
    BurnSchedule,
    ClohessyWiltshireModel,
    ManeuverPlan,
    ManeuverPlanFeasibility,
)
from norvane.time import ModifiedJulianDate, TimeSpan
from support.processes import run_python

T0 = ModifiedJulianDate(60000, 0, TimeSystem.UTC)
V = CartesianVector
INF, NAN = float("inf"), float("nan")
G0 = 9.80665


def at(seconds, base=T0):
    return base + TimeSpan.from_seconds(seconds)


def test_evenly_spaced_schedules():
    schedule = BurnSchedule.evenly_spaced(T0, at(3600.0), 4)
    assert schedule.burn_epochs == [at(0.0), at(900.0), at(1800.0), at(2700.0)]
    assert schedule.arrival_epoch == at(3600.0) and schedule.burn_count == 4
    assert repr(schedule) == "BurnSchedule(burn_count=4, arrival_epoch='2023-02-25T01:00:00.000000000Z')"
    assert BurnSchedule.evenly_spaced(T0, at(3600.0), 1).burn_epochs == [T0]
    # The burns keep the initial epoch's time system; the span is measured in the arrival's.
    tt = ModifiedJulianDate(60000, 0, TimeSystem.TT)
    mixed = BurnSchedule.evenly_spaced(tt, at(3600.0, tt).to_system(TimeSystem.TAI), 2)
    assert [e.time_system for e in mixed.burn_epochs] == [TimeSystem.TT] * 2
    assert mixed.burn_epochs[1] == at(1800.0, tt)
    span = "the arrival epoch must be strictly after the initial epoch; span is {} s"
    for arrival, count, text in [
        (T0, 3, span.format("0.000000e0")),
        (at(-90.0), 0, span.format("-9.000000e1")),
        (at(60.0), 0, "the burn schedule is empty; at least one burn epoch is required"),
        # A count a caller could mistype is refused before anything is allocated for it.
        (at(60.0), 2**40, "a schedule of 1099511627776 burns is above the bound of 10000 burns; ask for fewer burns"),
    ]:
        with pytest.raises(ValueError) as raised:
            BurnSchedule.evenly_spaced(T0, arrival, count)
        assert str(raised.value) == text
    assert len(BurnSchedule.evenly_spaced(T0, at(86400.0), 10000).burn_epochs) == 10000
    # Stored unvalidated: unordered epochs and an arrival before them.
    odd = BurnSchedule([at(50.0), at(10.0)], at(0.0))
    assert odd.burn_epochs == [at(50.0), at(10.0)] and odd == BurnSchedule([at(50.0), at(10.0)], at(0.0))


def test_plans_and_their_annotations():
    plan = ManeuverPlan([at(0.0), at(100.0)], [V(0.003, 0.004, 0.0), V(0.0, 0.0, -0.002)], "Clohessy-Wiltshire", True)
    assert plan.burn_count == 2 and plan.total_delta_v == 0.007 and plan.is_determined
    assert repr(plan) == "ManeuverPlan(burn_count=2, total_delta_v=0.007, dynamics_model='Clohessy-Wiltshire')"
    empty = ManeuverPlan([], [], "x", False)
    assert math.copysign(1.0, empty.total_delta_v) == -1.0 and "total_delta_v=-0" in repr(empty)
    with pytest.raises(
        ValueError, match="^burn_epochs and delta_vs must be index-aligned: 2 epochs against 3 impulses$"
    ):
        ManeuverPlan([T0, T0], [V(0, 0, 0)] * 3, "x", True)
    first = ManeuverPlanFeasibility.evaluate(plan, ManeuverLimits.unlimited())
    second = ManeuverPlanFeasibility.evaluate(plan, ManeuverLimits(0.001, INF, 0.0))
    judged = plan.with_feasibility(first).with_feasibility(second)
    assert plan.feasibility is None and judged.feasibility == second
    assert judged != plan and hash(judged) == hash(plan)


def durations_reference(impulses, order, thrust, isp, mass):
    """The rocket equation burn by burn in time order, the vehicle getting lighter."""
    flow, ve = thrust / (isp * G0), isp * G0 / 1000.0
    out = [0.0] * len(impulses)
    for i in order:
        if not mass > 0:
            out[i] = INF
            continue
        propellant = mass - mass * math.exp(-np.linalg.norm(impulses[i]) / ve)
        out[i] = propellant / flow
        mass -= flow * out[i]
    return out


def test_finite_durations_follow_the_mass_chronologically():
    impulses = [(0.01, 0.0, 0.0), (0.0, 0.01, 0.0), (0.0, 0.0, 0.02)]
    epochs = [at(3000.0), at(0.0), at(1000.0)]  # listed out of time order
    plan = ManeuverPlan(epochs, [V(*dv) for dv in impulses], "x", False)
    engine = Thruster("main", 400.0, 300.0)
    verdict = ManeuverPlanFeasibility.evaluate(plan, ManeuverLimits.unlimited(), engine, 1000.0)
    expected = durations_reference(impulses, [1, 2, 0], 400.0, 300.0, 1000.0)
    assert verdict.burn_durations == pytest.approx(expected, rel=1e-13)
    # The same impulse later in the schedule runs shorter: the vehicle is lighter by then.
    assert verdict.burn_durations[0] < verdict.burn_durations[1]
    assert verdict.is_feasible and str(verdict) == "feasible" and verdict.violations == []
    limits = ManeuverLimits(0.015, 40.0, 1500.0)
    judged = ManeuverPlanFeasibility.evaluate(plan, limits, engine, 1000.0)
    kinds = [(v.kind, v.index, v.earlier_index, v.later_index) for v in judged.violations]
    # Per-burn Δv first, then durations, then spacing of time-adjacent burns (1 → 2 → 0).
    assert kinds == [
        ("DeltaVPerBurn", 2, None, None),
        ("BurnDuration", 2, None, None),
        ("BurnSpacing", None, 1, 2),
    ]
    spacing = judged.violations[2]
    gap = 1000.0 - (expected[1] + expected[2]) / 2
    assert spacing.spacing == pytest.approx(gap, rel=1e-13) and spacing.overage == pytest.approx(1500.0 - gap)
    assert judged.delta_v_overage == pytest.approx(0.005, rel=1e-12)
    assert str(judged).startswith(
        "infeasible: burn 2 commands 20.000 m/s, 5.000 m/s over the 15.000 m/s per-burn limit"
    )
    assert str(judged) == "infeasible: " + "; ".join(str(v) for v in judged.violations)
    assert repr(judged) == "ManeuverPlanFeasibility(is_feasible=False, violations=3)"
    assert (
        repr(judged.violations[0])
        == f"ManeuverLimitViolation('DeltaVPerBurn', overage={judged.violations[0].overage!r})"
    )


@pytest.mark.parametrize("mass", [0.0, -5.0, NAN])
def test_a_mass_that_is_not_positive_sizes_no_burn(mass):
    plan = ManeuverPlan([at(0.0), at(600.0)], [V(0.001, 0, 0), V(0.001, 0, 0)], "x", False)
    verdict = ManeuverPlanFeasibility.evaluate(plan, ManeuverLimits(INF, 3600.0, 0.0), Thruster("m", 1.0, 200.0), mass)
    assert verdict.burn_durations == [INF, INF]
    assert [v.kind for v in verdict.violations] == ["BurnDuration", "BurnDuration", "BurnSpacing"]
    assert verdict.violations[2].spacing == -INF


def test_impulsive_verdicts_and_argument_rules():
    same_epoch = ManeuverPlan([at(0.0), at(0.0)], [V(0.001, 0, 0), V(NAN, 0, 0)], "x", False)
    verdict = ManeuverPlanFeasibility.evaluate(same_epoch, ManeuverLimits.unlimited(), None, 123.0)
    assert verdict.burn_durations == [0.0, 0.0]
    assert [v.kind for v in verdict.violations] == ["DeltaVPerBurn"] and math.isnan(verdict.delta_v_overage)
    empty = ManeuverPlanFeasibility.evaluate(ManeuverPlan([], [], "x", False), ManeuverLimits(0.0, 0.0, 10.0))
    assert empty.is_feasible and math.copysign(1.0, empty.delta_v_overage) == -1.0
    with pytest.raises(ValueError) as raised:
        ManeuverPlanFeasibility.evaluate(same_epoch, ManeuverLimits.unlimited(), Thruster("m", 1.0, 1.0))
    assert str(raised.value) == (
        "initial_mass is required when thruster is given: pass the vehicle's total mass at the first burn [kg]"
    )
    with pytest.raises(TypeError, match="initial_mass"):
        ManeuverPlanFeasibility.evaluate(same_epoch, ManeuverLimits.unlimited(), None, "heavy")


def test_error_floor():
    n = 0.0011
    model = ClohessyWiltshireModel(n)
    half = model.relative_period / 2
    plan = ManeuverPlan([at(0.0)], [V(0.0, 0.004, 0.0)], "x", True)
    floor = AchievableErrorFloor.estimate(plan, model, at(half), 0.01)
    position = math.sqrt(32 + 9 * math.pi**2) / n * 4e-5
    assert floor.position == pytest.approx(position, rel=1e-13)
    assert floor.velocity == pytest.approx(math.sqrt(51) * 4e-5 + n * position, rel=1e-13)
    negative = AchievableErrorFloor.estimate(plan, model, at(half), -0.01)
    assert negative == floor and negative.execution_fraction == 0.01 and hash(negative) == hash(floor)
    at_arrival = AchievableErrorFloor.estimate(plan, model, at(0.0), 0.01)
    assert at_arrival.position == 0.0 and at_arrival.velocity == pytest.approx(math.sqrt(3) * 4e-5, rel=1e-15)
    target = RelativeWaypointTarget(V(0, 0, 0)).with_position_tolerance(V(1.0, floor.position / 2, 1.0))
    assert floor.find_unachievable_axis(target) == TargetDirection.IN_TRACK
    loose = RelativeWaypointTarget(V(0, 0, 0)).with_position_tolerance(V(1.0, 1.0, 1.0))
    assert floor.find_unachievable_axis(loose) is None
    assert floor.find_unachievable_axis(loose.with_velocity(V(0, 0, 0))) == TargetDirection.RADIAL_RATE
    nan_floor = AchievableErrorFloor.estimate(plan, model, at(half), NAN)
    assert nan_floor.find_unachievable_axis(loose) == TargetDirection.RADIAL
    assert repr(at_arrival).startswith("AchievableErrorFloor(position=0, velocity=")


def test_record_hashes_are_siphash13_over_their_fields():
    out = run_python(
        """
        import struct, sys
        from norvane.bodies import ManeuverLimits
        from norvane.elements import CartesianVector as V
        from norvane.enums import TimeSystem
        from norvane.propagation import (
            AchievableErrorFloor, BurnSchedule, BurnScheduleTemplate, ClohessyWiltshireModel, ManeuverPlan,
            ManeuverPlanFeasibility,
        )
        from norvane.time import ModifiedJulianDate as M, TimeSpan
        print(sys.hash_info.algorithm)
        a, b = M(60000, 5, TimeSystem.TT), M(60001, 7, TimeSystem.UTC)
        plan = ManeuverPlan([a], [V(0.001, -0.0, 2.0)], "CW", True)
        verdict = ManeuverPlanFeasibility.evaluate(plan, ManeuverLimits(0.0005, 1.0, 0.0))
        print(
            hash(BurnSchedule([a], b)) == hash(struct.pack("<5q", 1, 60000, 5, 60001, 7)),
            hash(plan) == hash(struct.pack("<3q3d", 1, 60000, 5, 0.001, 0.0, 2.0) + b"CW\\xff\\x01"),
            hash(verdict) == hash(b"\\x00" + struct.pack("<qdq", 1, 0.0, 1)),
            hash(verdict.violations[0]) == hash(struct.pack("<qqdd", 0, 0, verdict.violations[0].delta_v, 0.0005)),
        )
        floor = AchievableErrorFloor.estimate(plan, ClohessyWiltshireModel(0.001), b, -0.01)
        node = BurnScheduleTemplate.node_to_node(TimeSpan.from_seconds(90.5))
        print(
            hash(floor) == hash(struct.pack("<3d", floor.position, floor.velocity, 0.01)),
            hash(BurnScheduleTemplate.PHASE_RECIRCULARIZE_INGRESS_MATCH) == hash(struct.pack("<q", 1)),
            hash(node) == hash(struct.pack("<qd", 2, 90.5)),
        )
        """,
        env={"PYTHONHASHSEED": "0"},
    ).stdout.split()
    if out[0] != "siphash13":
        pytest.skip("this interpreter does not hash bytes with SipHash-1-3")
    assert out[1:] == ["True"] * 7


def test_epochs_the_tables_cannot_convert_are_refused():
    """Every entry point that differences epochs of two time systems reports an epoch the tables
    cannot convert as a refused request, with the subtraction text, instead of a made-up span."""
    from norvane.elements import CartesianState
    from norvane.enums import ManeuverObjective, ReferenceFrame
    from norvane.propagation import BurnScheduleSearch, BurnScheduleTemplate, ManeuverPlanAssembler

    far = ModifiedJulianDate(200000, 0, TimeSystem.UT1)  # beyond any Earth-orientation table
    model = ClohessyWiltshireModel(0.0011)
    state = CartesianState(T0, ReferenceFrame.RIC, V(0.1, 0.2, 0.3), V(0.0, 0.0001, 0.0))
    target = RelativeWaypointTarget(V(0.0, 0.0, 0.0))
    plan = ManeuverPlan([T0, far], [V(0.001, 0, 0), V(0.001, 0, 0)], "x", False)
    calls = [
        lambda: BurnSchedule.evenly_spaced(T0, far, 2),
        lambda: ManeuverPlanAssembler(model, state, [T0], target, far).solve(),
        lambda: ManeuverPlanFeasibility.evaluate(plan, ManeuverLimits.unlimited()),
        lambda: AchievableErrorFloor.estimate(plan, model, at(600.0), 0.01),
        lambda: BurnScheduleTemplate.PHASE_RECIRCULARIZE_MATCH.build(model, state, far),
        lambda: (
            BurnScheduleSearch(model, state, target, ManeuverObjective.MINIMUM_TIME, at(600.0))
            .with_earliest_arrival(far)
            .solve()
        ),
    ]
    for call in calls:
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value).startswith(
            "ModifiedJulianDate subtraction across time systems requires the EOP / leap-second tables to be loaded"
        )
