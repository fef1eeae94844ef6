"""RPO planner scenarios on satellites flown by the default force model: a 500 km circular target
and a chaser placed relative to it (RIC, static convention). Run in a fresh interpreter whose asset
directory holds the fixture tables (tests/rpo/test_rpo_planner.py)."""

import math

import numpy as np

from norvane.bodies import Satellite
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import ManeuverObjective, ReferenceFrame, RelativeOrbitFamily, TimeSystem
from norvane.propagation import RPOConstraints, RPOPlanner, RPOProfile
from norvane.time import ModifiedJulianDate, TimeSpan

MU = 398600.4418
RADIUS = 6378.137 + 500.0
SPEED = math.sqrt(MU / RADIUS)
N = math.sqrt(MU / RADIUS**3)
PERIOD = 2 * math.pi / N
T0 = ModifiedJulianDate(58700, 0, TimeSystem.UTC)  # inside the fixture Earth-orientation table
DAY = T0 + TimeSpan.from_seconds(86400.0)


def satellites(lag_km):
    """The target on a circular 500 km orbit (inclination 0.9 rad) and the chaser on the same
    circle `lag_km` behind it along the orbit."""

    def on_circle(u):
        i = 0.9
        r = RADIUS * np.array([math.cos(u), math.sin(u) * math.cos(i), math.sin(u) * math.sin(i)])
        v = SPEED * np.array([-math.sin(u), math.cos(u) * math.cos(i), math.cos(u) * math.sin(i)])
        return CartesianState(T0, ReferenceFrame.TEME, CartesianVector(*r), CartesianVector(*v))

    target = Satellite().with_id("target").with_cartesian_state(on_circle(0.0)).with_dry_mass(500.0)
    chaser = Satellite().with_id("chaser").with_cartesian_state(on_circle(-lag_km / RADIUS)).with_dry_mass(500.0)
    return chaser, target


def planner(lag_km=2.0, deadline=DAY, objective=ManeuverObjective.MINIMUM_DELTA_V, profile=None):
    chaser, target = satellites(lag_km)
    return RPOPlanner(chaser, target, profile or RPOProfile(5.0, deadline), objective)


def no_r_bar():
    gates = RPOConstraints()
    gates.allow_r_bar_crossing = False
    return RPOProfile(5.0, DAY).with_rendezvous_constraints(gates).with_proximity_operations_constraints(gates)


def no_crossings():
    gates = RPOConstraints()
    gates.allow_r_bar_crossing = False
    gates.allow_v_bar_crossing = False
    return RPOProfile(5.0, DAY).with_rendezvous_constraints(gates).with_proximity_operations_constraints(gates)


def raised(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the test compares the class and the text
        return type(error).__name__, str(error)
    return None


def check_near_field():

    verified = planner()
    first, second = verified.solve(), verified.solve()
    best = first.best
    report = best.report
    assert repr(verified) == "RPOPlanner(objective=minimum Δv, range_boundary=5)", repr(verified)
    assert repr(first) == "RPOPlanSet(plans=4, rejections=0)", repr(first)
    assert best.family == RelativeOrbitFamily.PERCH and best.handoff is None and best.far_field_burns == []
    assert report.windows and report.success_probability == 1.0 and report.is_satisfied
    assert str(report).endswith("\u2014 effect achieved"), str(report)
    assert report.correction is not None and report.truth_agreement.in_seconds() == 0.0
    # The objective order: ascending total Δv, and two solves of one planner give equal reports.
    totals = [plan.total_delta_v for plan in first.plans]
    assert totals == sorted(totals), totals
    assert [plan.report for plan in first.plans] == [plan.report for plan in second.plans]
    assert [plan.family for plan in first.plans] == [plan.family for plan in second.plans]

    # The report's derived properties, and plans that compare by identity and do not hash.
    assert report.governing_phase == "proximity operations" and report.is_proximity_operations
    assert report.longest_window == report.windows[-1] and report.visits == [] and report.visit_order == []
    assert report.gate_margins == [] and report.binding_gate is None
    assert best.burn_count == len(best.transfer.burn_epochs) and best.family_delta_vs == []
    assert first.best is not first.best and first.best != first.best
    assert raised(lambda: hash(best))[0] == "TypeError"

    seeds = planner().with_truth_verification(False).solve()
    assert all(plan.report.correction is None and plan.report.truth_agreement is None for plan in seeds.plans)
    print("best", best, report, "agreement", report.truth_agreement)

    # Minimum time: every family best's insertion bisected down from its grid epoch (at least a
    # quarter period in) towards a tenth of a period, to within a second of where it stops fitting.
    fastest = planner(objective=ManeuverObjective.MINIMUM_TIME).with_truth_verification(False).solve()
    for plan in fastest.plans:
        offset = (plan.insertion_state.epoch - T0).in_seconds()
        assert 0.1 * PERIOD <= offset < 0.25 * PERIOD, (plan, offset)
        assert plan.effect_completion is not None
    completions = [(p.effect_completion - T0).in_seconds() for p in fastest.plans]
    assert completions == sorted(completions), completions

    pruned = planner(profile=no_r_bar()).solve()
    excluded = "excluded by the crossing permissions of both the rendezvous and the proximity-operations gate sets"
    assert [str(r) for r in pruned.rejections] == [f"FMC: {excluded}", f"Drift: {excluded}"], pruned.rejections
    assert sorted(str(plan.family) for plan in pruned.plans) == ["NMC", "Perch"], [p.family for p in pruned.plans]
    print("ok")


def check_refusals():
    from norvane.time import TimeSpan as Span

    fit = "no parameterization in the search grid fits inside the deadline"
    short = planner(deadline=T0 + Span.from_seconds(0.2 * PERIOD))
    assert raised(short.solve) == (
        "RuntimeError",
        "no feasible plan: " + "; ".join(f"{family}: {fit}" for family in ("NMC", "FMC", "Perch", "Drift")),
    ), raised(short.solve)
    assert raised(planner(deadline=T0).solve) == (
        "ValueError",
        "the deadline leaves no horizon: 0 s from the earliest start; a profile's deadline must be after the epoch "
        "planning may begin",
    )
    assert raised(planner(profile=no_crossings()).solve) == (
        "ValueError",
        "no relative-orbit family is reachable: both crossing permissions are withdrawn, and every natural geometry "
        "crosses or occupies one axis or the other",
    )
    chaser, target = satellites(2.0)
    blank = RPOPlanner(Satellite(), target, RPOProfile(5.0, DAY), ManeuverObjective.MINIMUM_DELTA_V)
    assert raised(blank.solve) == ("ValueError", "the chaser carries no Cartesian state to plan from")
    # A chaser far beyond the Hill radius is in no orbit about the Earth: refused before anything
    # flies (it once gave plans of millions of km/s).
    far_state = CartesianState(T0, ReferenceFrame.TEME, CartesianVector(1e12, 0.0, 0.0), CartesianVector(0.0, 7.5, 0.0))
    wanderer = Satellite().with_id("wanderer").with_cartesian_state(far_state).with_dry_mass(500.0)
    lost = RPOPlanner(wanderer, target, RPOProfile(5.0, DAY), ManeuverObjective.MINIMUM_DELTA_V)
    assert raised(lost.solve) == (
        "ValueError",
        "the chaser lies 1000000000000 km from the Earth's centre, beyond its Hill radius (1496558.5 km): it is in "
        "no orbit about the Earth to plan from",
    ), raised(lost.solve)
    # A scan step that would walk the day in more than 10^7 samples is refused before anything
    # flies; a zero step empties every scan, so every family falls at the range boundary.
    fine = planner().with_scan_step(Span.from_seconds(1e-3))
    kind, text = raised(fine.solve)
    assert kind == "ValueError" and "a scan step of 0.001 s needs more than 10000000 samples" in text, text
    kind, text = raised(planner().with_scan_step(Span.from_seconds(0.0)).solve)
    assert kind == "RuntimeError" and text.count("never comes inside the 5.0 km range boundary") == 4, text
    # A step longer than the horizon it samples (an infinite one saturates to some 292 billion
    # years) would sample only the ends of every scan or arc: refused, naming the step.
    longer = "s is longer than the 86400 s horizon it samples; choose a step shorter than the horizon"
    for name, step, shown in [
        ("scan", math.inf, "9223372036854807000"),
        ("scan", 1e9, "1000000000"),
        ("arc", math.inf, "9223372036854807000"),
        ("arc", 1e9, "1000000000"),
        ("arc", 86400.001, "86400.001"),
    ]:
        chosen = getattr(planner(), f"with_{name}_step")(Span.from_seconds(step))
        assert raised(chosen.solve) == ("ValueError", f"the {name} step of {shown} {longer}"), raised(chosen.solve)
    assert raised(planner().with_arc_step(Span.from_seconds(0.0)).solve) == (
        "ValueError",
        "the arc step of 0 s is not a positive span; every arc of the plan is sampled at it",
    )
    # The relative-motion models are linear about the target: a range boundary past 2% of its
    # orbital radius (137.6 km at 500 km) is refused before anything flies.
    kind, text = raised(planner(profile=RPOProfile(1e6, DAY)).solve)
    assert kind == "ValueError" and text.startswith("a range boundary of 1000000 km lies beyond 137.56"), text
    assert text.endswith(
        " km, 2% of the target's orbital radius: the relative-motion models are linear about the target and do "
        "not hold farther from it"
    ), text
    # A horizon across time systems the tables cannot convert (an earliest start far beyond the
    # Earth-orientation table, a UT1 deadline) is a refused request with the subtraction's text.
    far = RPOProfile(5.0, ModifiedJulianDate(200001, 0, TimeSystem.UT1)).with_earliest_start(
        ModifiedJulianDate(200000, 0, TimeSystem.UTC)
    )
    kind, text = raised(planner(profile=far).solve)
    assert kind == "ValueError" and text.startswith("ModifiedJulianDate subtraction across time systems"), text
    print("ok")


def check_far_field():
    seeded = planner(lag_km=300.0).with_truth_verification(False).solve().best
    assert len(seeded.far_field_burns) == 2 and seeded.handoff is not None
    assert seeded.handoff.separation_ratio < 0.001, seeded.handoff
    verified = planner(lag_km=300.0).solve().best
    assert len(verified.far_field_burns) == 2
    print("far", seeded, seeded.handoff, "truth", verified.handoff)
    print("ok")


def check_verification_stops_with_a_record():
    """A 1.01 km range gate about a 1 km perch: truth moves the FMC's four windows apart into a
    different count, so its agreement stays unset, a debug record says where verification stopped,
    and the ranking is still the seeds'."""
    import logging

    import norvane

    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record.name, record.levelno, record.getMessage()))

    logger = logging.getLogger("norvane.propagation.rpo")
    logger.addHandler(Keep())
    logger.setLevel(logging.DEBUG)
    norvane.set_native_log_level("debug")
    gates = RPOConstraints()
    gates.maximum_range = 1.01
    profile = RPOProfile(5.0, DAY).with_rendezvous_constraints(gates).with_proximity_operations_constraints(gates)
    verified = planner(profile=profile).solve()
    seeds = planner(profile=profile).with_truth_verification(False).solve()
    assert [p.family for p in verified.plans] == [p.family for p in seeds.plans]
    fmc = [p for p in verified.plans if p.family == RelativeOrbitFamily.FMC][0]
    assert fmc.report.truth_agreement is None and fmc.report.correction is not None
    assert (
        "norvane.propagation.rpo",
        logging.DEBUG,
        "truth verification of the FMC plan stopped at window counts that differ",
    ) in records, records
    print("ok")


def check_waypoint_tours():
    """Two waypoints no grid geometry passes through: every family best reaches them by a hop tour
    (two burns per hop, the first at the insertion itself), and truth verification flies the hops."""
    from norvane.propagation import InspectionWaypoint

    waypoints = [
        InspectionWaypoint(CartesianVector(0.0, -3.0, 0.2)),
        InspectionWaypoint(CartesianVector(0.0, 2.0, 0.0)),
    ]
    result = planner(profile=RPOProfile(5.0, DAY).with_waypoints(waypoints)).solve()
    assert len(result.plans) == 4 and result.rejections == []
    for plan in result.plans:
        report = plan.report
        assert len(report.visits) == 2 and sorted(report.visit_order) == [0, 1], plan
        assert len(plan.hop_burn_epochs) == 4 and plan.family_burn_epochs == []
        assert plan.hop_burn_epochs[0] == plan.insertion_state.epoch
        assert report.is_satisfied and report.truth_agreement is not None, plan
        for visit, index in zip(report.visits, report.visit_order):
            assert visit.waypoint == waypoints[index]
    print("ok")


def check_hop_tours_across_a_forbidden_bar():
    """Waypoints only a hop tour reaches, on both sides of the one bar the gates forbid crossing:
    the families whose own geometry keeps to its side are refused for the tour's crossing, each
    text naming that bar (the radial sign for the v-bar, the in-track sign for the r-bar)."""
    from norvane.propagation import InspectionWaypoint

    excluded = "excluded by the crossing permissions of both the rendezvous and the proximity-operations gate sets"
    cases = [
        (
            "allow_r_bar_crossing",
            [(0.0, -3.0, 0.2), (0.0, 2.0, 0.0)],
            f"no feasible plan: FMC: {excluded}; Drift: {excluded}; "
            "NMC: the hop tour crosses the r-bar, which the proximity-operations gate set forbids; "
            "Perch: the hop tour crosses the r-bar, which the proximity-operations gate set forbids",
        ),
        (
            "allow_v_bar_crossing",
            [(-1.0, -3.0, 0.2), (1.0, -2.0, 0.0)],
            f"no feasible plan: NMC: {excluded}; FMC: {excluded}; Perch: {excluded}; "
            "Drift: the hop tour crosses the v-bar, which the rendezvous gate set forbids",
        ),
    ]
    for forbidden, viewpoints, text in cases:
        gates = RPOConstraints()
        setattr(gates, forbidden, False)
        profile = (
            RPOProfile(5.0, DAY)
            .with_waypoints([InspectionWaypoint(CartesianVector(*v)) for v in viewpoints])
            .with_rendezvous_constraints(gates)
            .with_proximity_operations_constraints(gates)
        )
        got = raised(lambda profile=profile: planner(profile=profile).solve())
        assert got == ("RuntimeError", text), (forbidden, got)
    print("ok")
