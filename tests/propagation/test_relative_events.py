"""Relative tangents and nodes against the matrix exponential of the Hill equations and scipy's
brentq on the closed form, and the three burn-schedule templates with their failures."""

import math

import numpy as np
import pytest
from scipy.optimize import brentq

from norvane.elements import CartesianState, CartesianVector
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.propagation import (
    BurnScheduleTemplate,
    ClohessyWiltshireModel,
    next_relative_node_epoch,
    next_relative_tangent_epoch,
)
from norvane.time import ModifiedJulianDate, TimeSpan
from support.relative_motion import phi, to_hill

N = 0.00113
MODEL = ClohessyWiltshireModel(N)
PERIOD = MODEL.relative_period
HALF = PERIOD / 2
T0 = ModifiedJulianDate(60200, 0, TimeSystem.TT)


def state(r, v, frame=ReferenceFrame.RIC):
    return CartesianState(T0, frame, CartesianVector(*r), None if v is None else CartesianVector(*v))


def seconds(epoch):
    return (epoch - T0).in_seconds()


def at(s):
    return T0 + TimeSpan.from_seconds(s)


STATES = [
    ((0.5, -1.0, 0.3), (0.0002, -0.0004, 0.0001)),
    ((-0.2, 2.0, -0.4), (-0.0003, 0.0001, 0.0002)),
    ((1.0, 0.0, 0.0), (0.0, -2 * N * 1.0, 0.0005)),
]


@pytest.mark.parametrize(("r", "v"), STATES)
def test_events_against_the_exponential_and_brentq(r, v):
    x0 = to_hill(N, np.array(r), v)
    radial_rate = lambda t: (phi(N, t) @ x0)[3]  # noqa: E731
    cross_track = lambda t: (phi(N, t) @ x0)[2]  # noqa: E731
    tangent = seconds(next_relative_tangent_epoch(MODEL, state(r, v)))
    node = seconds(next_relative_node_epoch(MODEL, state(r, v)))
    assert 0.0 < tangent <= HALF and 0.0 < node <= HALF
    amplitude = np.abs([(phi(N, t) @ x0)[3] for t in np.linspace(0, PERIOD, 64)]).max()
    assert abs(radial_rate(tangent)) < 1e-9 * amplitude
    z_amplitude = np.abs([(phi(N, t) @ x0)[2] for t in np.linspace(0, PERIOD, 64)]).max()
    assert abs(cross_track(node)) < 1e-9 * z_amplitude
    # The first sign change on a fine grid, refined by brentq, is the same epoch.
    for f, found in ((radial_rate, tangent), (cross_track, node)):
        grid = np.linspace(1e-3, HALF + 1.0, 400)
        values = [f(t) for t in grid]
        i = next(k for k in range(len(grid) - 1) if values[k] * values[k + 1] <= 0)
        assert abs(brentq(f, grid[i], grid[i + 1], xtol=1e-9) - found) < 1e-6


def test_event_edge_cases():
    # At a tangent already: the next one, half a relative period later.
    at_tangent = state((0.5, 0.0, 0.0), (0.0, 0.001, 0.0001))
    assert seconds(next_relative_tangent_epoch(MODEL, at_tangent)) == pytest.approx(HALF, abs=1e-6)
    # No cross-track motion at rest: the next node is a quarter period away.
    assert seconds(next_relative_node_epoch(MODEL, state((0, 0, 0.3), (0, 0, 0.0)))) == pytest.approx(
        HALF / 2, abs=1e-6
    )
    tail = ": the condition holds at every epoch, so there is nothing for a schedule to anchor to."
    with pytest.raises(ValueError) as raised:
        next_relative_node_epoch(MODEL, state((0.5, 1.0, 0.0), (0.001, 0.0, 0.0)))
    assert str(raised.value).startswith("this relative motion has no next relative node" + tail)
    # Constant radial offset drifting in-track: radial rate zero at every epoch.
    drifting = state((0.5, 1.0, 0.0), (-N * 1.0, -1.5 * N * 0.5 + N * 0.5, 0.0))
    with pytest.raises(ValueError) as raised:
        next_relative_tangent_epoch(MODEL, drifting)
    assert str(raised.value).startswith("this relative motion has no next relative tangent" + tail)
    with pytest.raises(ValueError, match="^targeting requires a chief-relative state tagged RIC, got TEME$"):
        next_relative_tangent_epoch(MODEL, state((1, 0, 0), (0, 0, 0), ReferenceFrame.TEME))
    with pytest.raises(ValueError, match="^the relative-dynamics layer requires a state carrying a velocity$"):
        next_relative_node_epoch(MODEL, state((1, 0, 0), None))


R, V = (0.5, -1.0, 0.3), (0.0002, -0.0004, 0.0001)


def test_phasing_templates():
    t1 = seconds(next_relative_tangent_epoch(MODEL, state(R, V)))
    arrival = t1 + 2.5 * HALF
    three = BurnScheduleTemplate.PHASE_RECIRCULARIZE_MATCH.build(MODEL, state(R, V), at(arrival))
    assert [seconds(e) for e in three.burn_epochs] == pytest.approx([t1, t1 + HALF, arrival], abs=1e-9)
    four = BurnScheduleTemplate.PHASE_RECIRCULARIZE_INGRESS_MATCH.build(MODEL, state(R, V), at(arrival))
    assert [seconds(e) for e in four.burn_epochs] == pytest.approx([t1, t1 + HALF, arrival - HALF, arrival], abs=1e-9)
    assert four.arrival_epoch == at(arrival)
    with pytest.raises(ValueError) as raised:
        BurnScheduleTemplate.PHASE_RECIRCULARIZE_MATCH.build(MODEL, state(R, V), at(t1 + 0.5 * HALF))
    assert str(raised.value).startswith("burn 1 falls ") and "outside the transfer span" in str(raised.value)
    distance = float(str(raised.value).split()[3])
    assert distance == pytest.approx(0.5 * HALF, rel=1e-6)
    with pytest.raises(ValueError) as raised:
        BurnScheduleTemplate.PHASE_RECIRCULARIZE_INGRESS_MATCH.build(MODEL, state(R, V), at(t1 + 1.5 * HALF))
    assert str(raised.value).startswith("burn 2 would fall ")
    assert float(str(raised.value).split()[4]) == pytest.approx(0.5 * HALF, rel=1e-6)
    # The frame is checked before any event, the span before the frame.
    with pytest.raises(ValueError, match="got TEME$"):
        BurnScheduleTemplate.PHASE_RECIRCULARIZE_MATCH.build(MODEL, state(R, V, ReferenceFrame.TEME), at(arrival))
    with pytest.raises(ValueError, match="span is 0.000000e0 s$"):
        BurnScheduleTemplate.PHASE_RECIRCULARIZE_MATCH.build(MODEL, state(R, V, ReferenceFrame.TEME), T0)


def test_node_to_node_template():
    tn = seconds(next_relative_node_epoch(MODEL, state(R, V)))
    zero = BurnScheduleTemplate.node_to_node(TimeSpan.from_seconds(0.0))
    with pytest.raises(ValueError) as raised:
        zero.build(MODEL, state(R, V), at(tn + 3 * HALF))
    assert str(raised.value).startswith("no burn at these epochs can reach this target's cross-track position: ")
    shifted = BurnScheduleTemplate.node_to_node(TimeSpan.from_seconds(240.0))
    between = shifted.build(MODEL, state(R, V), at(tn + 2.3 * HALF))
    assert seconds(between.arrival_epoch) == pytest.approx(tn + 3 * HALF, abs=1e-6)
    assert [seconds(e) for e in between.burn_epochs] == pytest.approx([tn + 240.0], abs=1e-6)
    early = shifted.build(MODEL, state(R, V), at(tn * 0.5))
    assert seconds(early.arrival_epoch) == pytest.approx(tn + HALF, abs=1e-6)


def test_template_records():
    prm = BurnScheduleTemplate.PHASE_RECIRCULARIZE_MATCH
    assert (prm.kind, prm.burn_count, prm.offset) == ("PhaseRecircularizeMatch", 3, None)
    assert repr(BurnScheduleTemplate.PHASE_RECIRCULARIZE_INGRESS_MATCH) == (
        "BurnScheduleTemplate('PhaseRecircularizeIngressMatch')"
    )
    node = BurnScheduleTemplate.node_to_node(TimeSpan.from_seconds(90.5))
    assert repr(node) == "BurnScheduleTemplate('NodeToNode', offset=90.5 s)" and node.burn_count == 1
    assert node == BurnScheduleTemplate.node_to_node(TimeSpan.from_seconds(90.5)) != prm
    assert node != BurnScheduleTemplate.node_to_node(TimeSpan.from_seconds(90.0))
    assert hash(node) == hash(BurnScheduleTemplate.node_to_node(TimeSpan.from_seconds(90.5)))
    assert math.isfinite(HALF)
