"""Inspection: hop tours against numpy-priced itertools permutations, the singular leg durations,
visits through a tolerance sphere against brentq chords, burns splitting a stay, natural coverage,
dwell coasts, the waypoint record, and the phase classifier's threshold."""

import itertools
import math

import numpy as np
import pytest
from scipy.optimize import brentq

from norvane.propagation import (
    ClohessyWiltshireModel,
    ClosedFormTrajectory,
    InspectionWaypoint,
    NMCParameters,
    RPOConstraints,
    RPOPhaseClassifier,
    RPOStay,
    covers_naturally,
    default_hop_duration,
    dwell_coast,
    find_visits,
    plan_hop_order,
    tour_delta_v,
)
from norvane.time import TimeSpan
from support.relative_motion import phi
from support.rpo import MODEL, PERIOD, T0, N, at, circular_chief, ric_state, seconds, vec, xyz

STEP = TimeSpan.from_seconds(60.0)
CHIEF = circular_chief(duration=2 * PERIOD)
ORIGIN = vec([0.0, 0.0, 0.0])
VIEWPOINTS = [[0.0, 2.0, 0.5], [1.0, -1.0, 0.0], [-0.5, 3.0, -1.0], [0.2, 0.0, 2.0], [0.0, -4.0, 0.0], [1.5, 1.5, 1.5]]


def numpy_tour(points, order, start, leg):
    p = phi(N, leg)
    return priced_tour(points, order, start, (p[:3, :3], p[:3, 3:], p[3:, :3], p[3:, 3:]))


def priced_tour(points, order, start, blocks):
    rr, rv, vr, vv = blocks
    costs, here = [], np.asarray(start, float)
    for i in order:
        there = np.asarray(points[i], float)
        departure = np.linalg.solve(rv, there - rr @ here)
        costs.append(np.linalg.norm(departure) + np.linalg.norm(vr @ here + vv @ departure))
        here = there
    return costs


def test_plan_hop_order_is_the_cheapest_permutation():
    waypoints = [InspectionWaypoint(vec(p)) for p in VIEWPOINTS]
    leg = default_hop_duration(MODEL)
    start = [0.0, 1.0, 0.0]
    p = phi(N, leg.in_seconds())
    blocks = (p[:3, :3], p[:3, 3:], p[3:, :3], p[3:, 3:])
    priced = [(sum(priced_tour(VIEWPOINTS, o, start, blocks)), o) for o in itertools.permutations(range(6))]
    best_total, best_order = min(priced, key=lambda item: item[0])
    plan = plan_hop_order(waypoints, MODEL, vec(start), leg)
    assert plan.order == list(best_order)
    assert plan.total_delta_v == pytest.approx(best_total, rel=1e-12)
    np.testing.assert_allclose(plan.hop_costs, numpy_tour(VIEWPOINTS, best_order, start, leg.in_seconds()), rtol=1e-12)
    assert tour_delta_v(waypoints, plan.order, MODEL, vec(start), leg) == plan.total_delta_v
    # Mirror images across the orbit plane cost the same in either order: the earlier order wins.
    mirrored = [InspectionWaypoint(vec([0.0, 0.0, 1.0])), InspectionWaypoint(vec([0.0, 0.0, -1.0]))]
    assert plan_hop_order(mirrored, MODEL, ORIGIN, leg).order == [0, 1]
    empty = plan_hop_order([], MODEL, ORIGIN, leg)
    assert (empty.order, empty.hop_costs, empty.total_delta_v) == ([], [], 0.0)
    assert repr(empty) == "VisitPlan(order=[], total_delta_v=0)"


def test_tour_pricing_edge_cases():
    waypoints = [InspectionWaypoint(vec(p)) for p in VIEWPOINTS[:3]]
    leg = default_hop_duration(MODEL)
    assert tour_delta_v(waypoints, [], MODEL, ORIGIN, leg) == 0.0
    assert tour_delta_v([], [], MODEL, ORIGIN, leg) == 0.0
    perch = [InspectionWaypoint(vec([0.0, 5.0, 0.0]))]
    one, twice = (tour_delta_v(perch, order, MODEL, ORIGIN, leg) for order in ([0], [0, 0]))
    assert twice == pytest.approx(one, abs=1e-15)  # a hop from an equilibrium to itself is free
    off_axis = [InspectionWaypoint(vec([0.5, 5.0, 0.0]))]
    assert tour_delta_v(off_axis, [0, 0], MODEL, ORIGIN, leg) > tour_delta_v(off_axis, [0], MODEL, ORIGIN, leg)
    hop = default_hop_duration(ClohessyWiltshireModel(6.283185307179586 / 86400))
    assert hop.in_seconds() == 21600.0


@pytest.mark.parametrize(
    ("call", "text"),
    [
        (
            lambda w, leg: tour_delta_v(w[:3], [0, 3, 1], MODEL, ORIGIN, leg),
            "3 constraints against 3 unknowns is overdetermined; add a burn or drop the velocity constraint",
        ),
        (
            lambda w, leg: plan_hop_order(w + w[:3], MODEL, ORIGIN, leg),
            "9 constraints against 8 unknowns is overdetermined; add a burn or drop the velocity constraint",
        ),
        (
            lambda w, leg: tour_delta_v(w, [99], MODEL, ORIGIN, TimeSpan(0, 0)),
            "the arrival epoch must be strictly after the initial epoch; span is 0.000000e0 s",
        ),
        (
            lambda w, leg: plan_hop_order(w, MODEL, ORIGIN, TimeSpan.from_seconds(PERIOD / 2)),
            "no burn at these epochs can reach this target",
        ),
        (
            lambda w, leg: tour_delta_v(w, [0], MODEL, ORIGIN, TimeSpan.from_seconds(PERIOD)),
            "no burn at these epochs can reach this target",
        ),
    ],
    ids=["index", "nine", "zero-leg", "half-period", "whole-period"],
)
def test_tour_refusals(call, text):
    waypoints = [InspectionWaypoint(vec(p)) for p in VIEWPOINTS]
    with pytest.raises(ValueError) as raised:
        call(waypoints, default_hop_duration(MODEL))
    assert str(raised.value).startswith(text)
    with pytest.raises(TypeError):
        tour_delta_v(waypoints, "01", MODEL, ORIGIN, default_hop_duration(MODEL))


def test_the_waypoint_record():
    ten = InspectionWaypoint(vec([0.0, 10.0, 0.0]))
    assert (ten.range, ten.tolerance, ten.dwell.in_seconds()) == (10.0, 1.0, 300.0)
    assert repr(ten) == "InspectionWaypoint(range=10, tolerance=1, dwell=300 s)"
    assert InspectionWaypoint(vec([0.0, 18.0, 0.0])).tolerance == 1.8000000000000003
    assert ten.contains(vec([0.0, 11.0, 0.0])) and ten.margin(vec([0.0, 11.0, 0.0])) == 0.0
    for ignored in (0.0, -1.0, math.nan, math.inf):
        assert ten.with_tolerance(ignored) == ten
    assert ten.with_dwell(TimeSpan(0, 0)) == ten == ten.with_dwell(TimeSpan.from_seconds(-5))
    assert ten.with_tolerance(2.0) != ten
    for bad in ([0.0, 0.0, 0.0], [math.nan, 1.0, 0.0], [math.inf, 0.0, 0.0]):
        with pytest.raises(ValueError, match="^a viewpoint must have a finite, non-zero range from the target$"):
            InspectionWaypoint(vec(bad))


def nmc_position(t, a=2.0, phase=0.0):
    u = N * t + phase
    return np.array([a / 2 * math.cos(u), -a * math.sin(u), 0.0])


def test_visits_through_a_sphere_against_brentq_chords():
    trajectory = NMCParameters(2.0).insert(MODEL, T0).trajectory
    centre = nmc_position(PERIOD / 4)
    for tolerance, visited in ((0.13, False), (0.19, True)):
        waypoint = InspectionWaypoint(vec(centre)).with_tolerance(tolerance)

        def margin(t, tolerance=tolerance):
            return tolerance - np.linalg.norm(nmc_position(t) - centre)

        entry = brentq(margin, PERIOD / 4 - 600, PERIOD / 4, xtol=1e-12)
        exit_ = brentq(margin, PERIOD / 4, PERIOD / 4 + 600, xtol=1e-12)
        assert (exit_ - entry > 300.0) == visited and 180.0 < exit_ - entry < 420.0
        visits = find_visits(waypoint, trajectory, CHIEF, RPOConstraints(), STEP)
        if visited:
            assert len(visits) == 1
            assert seconds(visits[0].start_epoch) == pytest.approx(entry, abs=1e-6)
            assert seconds(visits[0].end_epoch) == pytest.approx(exit_, abs=1e-6)
            assert visits[0].waypoint == waypoint
        else:
            assert visits == []


def perch_trajectory(burns=(), span=1200.0, y=5.0):
    start = ric_state(T0, [0.0, y, 0.0], [-N * y, 0.0, 0.0])
    return ClosedFormTrajectory.polygonal(
        MODEL, start, [at(t) for t in burns], [vec([0.0, 0.0, 0.0]) for _ in burns], at(span)
    )


def test_a_burn_splits_a_stay_and_the_gate_minimum_duration_does_not_veto():
    waypoint = InspectionWaypoint(vec([0.0, 5.0, 0.0])).with_dwell(TimeSpan.from_seconds(900.0))
    gates = RPOConstraints()
    assert find_visits(waypoint, perch_trajectory([600.0]), CHIEF, gates, STEP) == []
    for burns in ((), (0.0,), (1200.0,)):
        visits = find_visits(waypoint, perch_trajectory(burns), CHIEF, gates, STEP)
        assert [(v.start_epoch, v.end_epoch) for v in visits] == [(T0, at(1200.0))]
    gates.minimum_duration = TimeSpan.from_seconds(3600.0)
    short = InspectionWaypoint(vec([0.0, 5.0, 0.0]))
    visit = find_visits(short, perch_trajectory(span=600.0), CHIEF, gates, STEP)
    assert len(visit) == 1 and visit[0].dwell.in_seconds() == 600.0
    assert repr(visit[0]) == "WaypointVisit(dwell=600 s)"
    # A withheld permission the trajectory violates leaves no visit anywhere.
    gates.allow_v_bar_crossing = False
    assert find_visits(short, perch_trajectory(span=600.0), CHIEF, gates, STEP) == []


def test_natural_coverage():
    trajectory = perch_trajectory(span=900.0)
    first = InspectionWaypoint(vec([0.0, 5.0, 0.0]))
    second = InspectionWaypoint(vec([0.0, 5.2, 0.0])).with_tolerance(0.5)
    never = InspectionWaypoint(vec([3.0, 0.0, 0.0]))
    gates = RPOConstraints()
    assert covers_naturally([], trajectory, CHIEF, gates, STEP) == []
    assert covers_naturally([first, never], trajectory, CHIEF, gates, STEP) is None
    # Both visits start at the trajectory's start: the input order decides.
    forward = covers_naturally([first, second], trajectory, CHIEF, gates, STEP)
    backward = covers_naturally([second, first], trajectory, CHIEF, gates, STEP)
    assert [v.waypoint for v in forward] == [first, second]
    assert [v.waypoint for v in backward] == [second, first]
    assert covers_naturally([first], trajectory, CHIEF, gates, TimeSpan(0, 0)) is None


def test_dwell_coasts():
    held = dwell_coast(MODEL, vec([0.0, 3.0, 0.0]), T0, TimeSpan.from_seconds(1200.0))
    np.testing.assert_allclose(xyz(held.get_relative_state(0, at(1200.0)).position), [0.0, 3.0, 0.0], atol=1e-12)
    drifting = dwell_coast(MODEL, vec([0.5, 3.0, 0.0]), T0, TimeSpan.from_seconds(1200.0))
    assert np.linalg.norm(xyz(drifting.get_relative_state(0, at(1200.0)).position) - [0.5, 3.0, 0.0]) > 0.01
    with pytest.raises(ValueError, match="span is 0.000000e0 s"):
        dwell_coast(MODEL, vec([0.0, 3.0, 0.0]), T0, TimeSpan(0, 0))


def test_phase_classifier_threshold_is_inclusive():
    classifier = RPOPhaseClassifier(10.0, 86164.0)
    threshold = classifier.dwell_threshold
    assert classifier.dwell_ratio == 0.5 and threshold.in_seconds() == 43082.0
    assert repr(classifier) == "RPOPhaseClassifier(range_boundary=10, dwell_ratio=0.5)"
    exact = RPOPhaseClassifier(10.0, 1200.0)  # threshold 600 s, the stay lasts 600 s
    stays = exact.classify(perch_trajectory(span=600.0), CHIEF, STEP)
    assert [(s.start_epoch, s.end_epoch, s.is_proximity_operations) for s in stays] == [(T0, at(600.0), True)]
    assert (
        not exact.with_dwell_ratio(0.51).classify(perch_trajectory(span=600.0), CHIEF, STEP)[0].is_proximity_operations
    )
    for promoting in (0.0, -1.0, math.nan):
        assert (
            exact.with_dwell_ratio(promoting)
            .classify(perch_trajectory(span=600.0), CHIEF, STEP)[0]
            .is_proximity_operations
        )
    assert exact.with_dwell_ratio(math.inf).classify(perch_trajectory(span=600.0), CHIEF, STEP)[0].is_rendezvous
    assert RPOPhaseClassifier(0.0, 1200.0).classify(perch_trajectory(), CHIEF, STEP) == []
    assert RPOPhaseClassifier(1.0, 1200.0).classify(perch_trajectory(), CHIEF, STEP) == []
    backwards = RPOStay(at(60.0), T0, False)
    assert backwards.dwell.in_seconds() == -60.0 and backwards.is_rendezvous
    assert repr(backwards) == "RPOStay(dwell=-60 s, proximity_operations=False)"
    assert backwards == RPOStay(at(60.0), T0, False) != RPOStay(at(60.0), T0, True)
