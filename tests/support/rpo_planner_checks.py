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
from support.equinoctial import coe_to_rv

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
    # A deadline two years out is refused before anything flies, naming the deadline (it once failed
    # with a text about the integrator's step).
    assert raised(planner(deadline=T0 + Span.from_seconds(2 * 365 * 86400.0)).solve) == (
        "ValueError",
        "the deadline lies 63072000 s after the earliest start, beyond the 15552000 s (180 days) a plan may span: "
        "every arc of the plan is flown across the whole horizon; choose an earlier deadline",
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


def on_orbit(name, a, e, inclination, anomaly, raan=0.3, perigee=0.5):
    """A satellite on the Keplerian orbit (a, e, i, RAAN, argument of perigee) at mean anomaly
    `anomaly`, as a TEME state at T0."""
    r, v = coe_to_rv(a, e, inclination, raan, perigee, anomaly, MU)
    state = CartesianState(T0, ReferenceFrame.TEME, CartesianVector(*r), CartesianVector(*v))
    return Satellite().with_id(name).with_cartesian_state(state).with_dry_mass(500.0)


def pair_on_orbit(a, e, inclination, behind_km, below_km=0.0):
    return (
        on_orbit("chaser", a - below_km, e, inclination, 0.2 - behind_km / a),
        on_orbit("target", a, e, inclination, 0.2),
    )


def check_retrograde_targets_cost_what_their_mirrors_cost():
    """A 700 km circular target with the chaser 20 km behind: at 98 and 120 degrees (angular
    momentum towards -Z) the far-field legs once ran against the orbit's motion and cost km/s; each
    now costs what its prograde mirror (82, 60 degrees) costs."""
    a = 6378.137 + 700.0
    for retrograde in (98.0, 120.0):
        costs = []
        for inclination in (retrograde, 180.0 - retrograde):
            chaser, target = pair_on_orbit(a, 0.0, math.radians(inclination), 20.0)
            profile = RPOProfile(5.0, DAY)
            solved = RPOPlanner(chaser, target, profile, ManeuverObjective.MINIMUM_DELTA_V)
            best = solved.with_truth_verification(False).solve().best
            far = sum(math.sqrt(b.delta_v.x**2 + b.delta_v.y**2 + b.delta_v.z**2) for b in best.far_field_burns)
            costs.append((best.total_delta_v, far))
        (total, far), (mirror_total, mirror_far) = costs
        assert total < 0.05 and far < 0.03, (retrograde, costs)  # tens of m/s, not km/s
        assert abs(far - mirror_far) < 0.25 * mirror_far and abs(total - mirror_total) < 0.25 * mirror_total, costs
    print("ok")


def check_truth_verification_of_an_eccentric_target():
    """A chaser 30 km behind and 1 km below a 52.3 degree, e = 0.0079 target (14.01 rev/day):
    the drift orbit once was a circle, which an eccentric target leaves by some 100 km within an
    orbit, so truth handed the near field over 300 km from the target and the NMC's transfer went
    from 41 to 713 m/s, still reported as an achieved effect. The drift orbit is now the target's
    own orbit raised (and the re-aimed leg arrives with its velocity): truth hands over within a
    kilometre of the seed's handoff, and a plan reported as achieved costs in truth no more than
    twice its seed (or 5 m/s more)."""
    n = 14.01 * 2 * math.pi / 86400.0
    a = (MU / n**2) ** (1.0 / 3.0)
    chaser, target = pair_on_orbit(a, 0.0079, math.radians(52.3), 30.0, 1.0)
    profile = RPOProfile(5.0, T0 + TimeSpan.from_seconds(2 * 86400.0))
    planner_ = RPOPlanner(chaser, target, profile, ManeuverObjective.MINIMUM_DELTA_V)
    seeds = {plan.family: plan for plan in planner_.with_truth_verification(False).solve().plans}
    verified = planner_.solve()
    seed_handoff = seeds[verified.best.family].handoff.relative_state.position
    truth_handoff = verified.best.handoff.relative_state.position
    moved = math.dist(tuple(seed_handoff), tuple(truth_handoff))
    assert moved < 1.0, (seed_handoff, truth_handoff)
    assert verified.best.total_delta_v < 0.04, verified.best
    judge_truth_against_seeds(verified, seeds)
    # 5 km behind an e = 0.1 target the circular relative-motion model is poor: the drift's
    # plan, 3.9 m/s as a seed, costs 10.7 m/s against truth and is reported as not achieved.
    chaser, target = pair_on_orbit(8000.0, 0.1, 0.9, 5.0)
    planner_ = RPOPlanner(chaser, target, RPOProfile(5.0, DAY), ManeuverObjective.MINIMUM_DELTA_V)
    seeds = {plan.family: plan for plan in planner_.with_truth_verification(False).solve().plans}
    assert judge_truth_against_seeds(planner_.solve(), seeds) > 0
    print("ok")


def judge_truth_against_seeds(verified, seeds):
    """Every verified plan is achieved only when truth held its total within twice the seed's (or
    5 m/s more); one that did not says so. Returns how many did not."""
    failed = 0
    for plan in verified.plans:
        seed = seeds[plan.family]
        assert plan.report.correction is not None, plan
        held = plan.total_delta_v <= max(2 * seed.total_delta_v, seed.total_delta_v + 0.005)
        assert plan.report.verdict.is_truth_satisfied == held, (plan, seed)
        assert plan.report.is_satisfied == held
        if not held:
            failed += 1
            assert str(plan.report).endswith("effect not achieved: the transfer does not hold against truth")
    return failed


def lowest_height_of_leg(chaser, departure, arrival):
    """The lowest height above the WGS-84 ellipsoid [km] of the two-body arc flown from the
    chaser's state at the departure burn plus its impulse until the arrival burn (scipy)."""
    import erfa
    from scipy.integrate import solve_ivp

    state = chaser.get_state_at_epoch(departure.epoch, ReferenceFrame.TEME)
    r0 = np.array([state.position.x, state.position.y, state.position.z])
    v0 = np.array([state.velocity.x, state.velocity.y, state.velocity.z])
    v0 = v0 + np.array([departure.delta_v.x, departure.delta_v.y, departure.delta_v.z])
    seconds = (arrival.epoch - departure.epoch).in_seconds()

    def two_body(t, x):
        return np.concatenate([x[3:], -MU * x[:3] / np.linalg.norm(x[:3]) ** 3])

    times = np.linspace(0.0, seconds, 4001)
    flown = solve_ivp(two_body, (0.0, seconds), np.concatenate([r0, v0]), t_eval=times, rtol=1e-11, atol=1e-9)
    _, _, heights = erfa.gc2gd(1, flown.y[:3].T * 1000.0)
    return float(np.min(heights)) / 1000.0


def check_far_field_legs_stay_above_the_ground():
    """A chaser 10,000 km behind a 500 km target, and 3,000 km behind a 400 km one: the cheapest
    far-field legs once cut through the Earth (1,565 km and 94 km below the surface); the plan now
    flies a leg above the ground or there is none."""
    for altitude, behind in ((500.0, 10000.0), (400.0, 3000.0)):
        chaser, target = pair_on_orbit(6378.137 + altitude, 0.0, 0.9, behind)
        profile = RPOProfile(5.0, DAY)
        solving = RPOPlanner(chaser, target, profile, ManeuverObjective.MINIMUM_DELTA_V).with_truth_verification(False)
        try:
            best = solving.solve().best
        except (ValueError, RuntimeError) as refused:
            print("no plan", altitude, behind, refused)
            continue
        departure, arrival = best.far_field_burns
        lowest = lowest_height_of_leg(chaser, departure, arrival)
        print("plan", altitude, behind, best.total_delta_v, "lowest", lowest)
        assert lowest >= -0.2, (altitude, behind, lowest)
    print("ok")


J2 = 1.08262668e-3


def lowest_heights_flown(chaser, plan, j2):
    """The lowest heights above the WGS-84 ellipsoid [km] of the plan's far field flown with scipy
    from the chaser's state at the departure burn, two-body or with J2: over the Lambert leg, and
    over the drift coast from the arrival burn to the handoff (ERFA heights, a sample each 5 s)."""
    import erfa
    from scipy.integrate import solve_ivp

    def gravity(t, x):
        r = x[:3]
        rn = np.linalg.norm(r)
        a = -MU / rn**3 * r
        if j2:
            k = 1.5 * J2 * MU * 6378.137**2 / rn**5
            zz = 5 * r[2] ** 2 / rn**2
            a = a - k * np.array([r[0] * (1 - zz), r[1] * (1 - zz), r[2] * (3 - zz)])
        return np.concatenate([x[3:], a])

    def fly(x0, seconds):
        times = np.linspace(0.0, seconds, int(seconds / 5.0) + 2)
        flown = solve_ivp(gravity, (0.0, seconds), x0, t_eval=times, method="DOP853", rtol=1e-11, atol=1e-9)
        _, _, heights = erfa.gc2gd(1, flown.y[:3].T * 1000.0)
        return float(np.min(heights)) / 1000.0, flown.y[:, -1]

    def xyz(v):
        return np.array([v.x, v.y, v.z])

    departure, arrival = plan.far_field_burns
    state = chaser.get_state_at_epoch(departure.epoch, ReferenceFrame.TEME)
    x0 = np.concatenate([xyz(state.position), xyz(state.velocity) + xyz(departure.delta_v)])
    leg, end = fly(x0, (arrival.epoch - departure.epoch).in_seconds())
    x1 = np.concatenate([end[:3], end[3:] + xyz(arrival.delta_v)])
    coast, _ = fly(x1, (plan.handoff.epoch - arrival.epoch).in_seconds())
    return leg, coast


# Perigee height [km], eccentricity, inclination [deg], and how far behind the chaser starts [km].
ATMOSPHERE_CASES = [
    (300.0, 0.05, 28.0, 3000.0),
    (300.0, 0.05, 28.0, 1500.0),
    (300.0, 0.1, 63.0, 2000.0),
    (400.0, 0.0, 51.6, 3000.0),
    (350.0, 0.02, 28.0, 6000.0),
    (300.0, 0.0, 120.0, 2500.0),
]


def check_far_field_coasts_stay_above_the_atmosphere():
    """A chaser 3,000 km behind a 300 km perigee, e = 0.05, 28 degree target (default profile): the
    far-field leg once dipped to some 35 km, 10 km on other geometries, yet the seed plan read
    "effect achieved" with P(success) 1.000, and with truth every plan was "not achieved" but a
    best plan was still returned. On that target and a family of others (circular and eccentric,
    prograde and retrograde, 1,500 to 6,000 km behind), every plan's leg and drift coast, flown
    here two-body and with J2, stays above the 100 km top of the sensible atmosphere, with truth
    verification off and on; a target the far field cannot reach above it gives no plan."""
    for perigee, e, inclination, behind in ATMOSPHERE_CASES:
        chaser, target = pair_on_orbit((6378.137 + perigee) / (1 - e), e, math.radians(inclination), behind)
        solving = RPOPlanner(chaser, target, RPOProfile(5.0, DAY), ManeuverObjective.MINIMUM_DELTA_V)
        for verify in (False, True):
            try:
                plans = solving.with_truth_verification(verify).solve().plans
            except (ValueError, RuntimeError) as refused:
                print("no plan", perigee, e, inclination, behind, verify, refused)
                continue
            flown = {}
            for plan in plans:
                burns = tuple(tuple(b.delta_v) for b in plan.far_field_burns)
                if burns not in flown:
                    flown[burns] = [lowest_heights_flown(chaser, plan, j2) for j2 in (False, True)]
                print(perigee, e, inclination, behind, verify, plan.family, plan.report.is_satisfied, flown[burns])
                for leg, coast in flown[burns]:
                    assert min(leg, coast) >= 100.0, (perigee, e, inclination, behind, verify, flown[burns])
    print("ok")
