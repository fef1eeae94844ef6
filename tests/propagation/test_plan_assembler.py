"""The closed-form plan assembler against numpy solves of the same system built from scipy's matrix
exponential of the Hill equations, plans flown through that exponential, the singular schedules it
refuses, and the order of its checks."""

import math

import numpy as np
import pytest
from scipy.linalg import expm

from norvane.elements import CartesianState, CartesianVector, RelativeWaypointTarget
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.propagation import BurnSchedule, ClohessyWiltshireModel, ManeuverPlanAssembler
from norvane.time import ModifiedJulianDate, TimeSpan

N = 0.00113
MODEL = ClohessyWiltshireModel(N)
PERIOD = MODEL.relative_period
T0 = ModifiedJulianDate(60200, 0, TimeSystem.TT)
R0 = np.array([0.3, -1.2, 0.15])
V0 = np.array([0.0002, 0.0001, -0.0003])
OMEGA = np.array([0.0, 0.0, N])


def at(seconds):
    return T0 + TimeSpan.from_seconds(seconds)


def relative_state(r=R0, v=V0, frame=ReferenceFrame.RIC, epoch=T0):
    return CartesianState(epoch, frame, CartesianVector(*r), None if v is None else CartesianVector(*v))


def hill_matrix():
    a = np.zeros((6, 6))
    a[0:3, 3:6] = np.eye(3)
    a[3, 0], a[3, 4], a[4, 3], a[5, 2] = 3 * N * N, 2 * N, -2 * N, -N * N
    return a


def phi(t):
    return expm(hill_matrix() * t)


def reference_system(burn_offsets, arrival, center, velocity=None):
    """The assembler's system transcribed from the exponential: position rows times n, then the
    Hill velocity rows; the right-hand side cancels the free drift."""
    m = 3 if velocity is None else 6
    blocks = []
    for offset in burn_offsets:
        p = phi(arrival - offset)
        blocks.append(np.vstack([N * p[0:3, 3:6], p[3:6, 3:6]])[:m])
    a = np.hstack(blocks)
    drift = phi(arrival) @ np.concatenate([R0, V0 - np.cross(OMEGA, R0)])
    b = N * (np.asarray(center) - drift[:3])
    if velocity is not None:
        b = np.concatenate([b, np.asarray(velocity) - np.cross(OMEGA, center) - drift[3:]])
    return a, b


def fly(burn_offsets, impulses, arrival):
    """Flies the relative state through the exponential, adding each impulse at its burn."""
    events = sorted(zip(burn_offsets, impulses), key=lambda e: e[0])
    state = np.concatenate([R0, V0 - np.cross(OMEGA, R0)])
    now = 0.0
    for offset, dv in events:
        state = phi(offset - now) @ state
        state[3:] += dv
        now = offset
    state = phi(arrival - now) @ state
    return state[:3], state[3:] + np.cross(OMEGA, state[:3])


CASES = [
    ("one burn, position", [0.0], 0.4 * PERIOD, None),
    ("two burns, position and velocity", [0.0, 0.25 * PERIOD], 0.7 * PERIOD, [0.0001, -0.0002, 0.00005]),
    ("three burns, position", [0.0, 0.2 * PERIOD, 0.45 * PERIOD], 0.8 * PERIOD, None),
    ("three burns, position and velocity", [0.0, 0.3 * PERIOD, 0.6 * PERIOD], 1.3 * PERIOD, [0.0, 0.0, 0.0]),
]


@pytest.mark.parametrize(("name", "offsets", "arrival", "velocity"), CASES, ids=[c[0] for c in CASES])
def test_solution_matches_numpy_and_reaches_the_target(name, offsets, arrival, velocity):
    center = np.array([-0.5, 2.0, 0.1])
    target = RelativeWaypointTarget(CartesianVector(*center))
    if velocity is not None:
        target = target.with_velocity(CartesianVector(*velocity))
    plan = ManeuverPlanAssembler(MODEL, relative_state(), [at(t) for t in offsets], target, at(arrival)).solve()
    impulses = np.array([tuple(dv) for dv in plan.delta_vs])
    a, b = reference_system(offsets, arrival, center, velocity)
    square = a.shape[0] == a.shape[1]
    expected = np.linalg.solve(a, b) if square else np.linalg.lstsq(a, b, rcond=None)[0]
    assert plan.is_determined == square and plan.dynamics_model == "Clohessy-Wiltshire"
    assert np.allclose(impulses.ravel(), expected, rtol=1e-10, atol=1e-10 * np.abs(expected).max())
    position, final_velocity = fly(offsets, impulses, arrival)
    assert np.abs(position - center).max() < 1e-9
    if velocity is not None:
        assert np.abs(final_velocity - velocity).max() < 1e-12
    assert plan.feasibility is None and plan.correction is None


def test_schedule_and_supplied_order_are_kept():
    target = RelativeWaypointTarget(CartesianVector(1.0, 0.0, 0.0)).with_velocity(CartesianVector(0, 0, 0))
    epochs = [at(0.3 * PERIOD), at(0.0)]
    assembler = ManeuverPlanAssembler(MODEL, relative_state(), epochs, target, at(0.6 * PERIOD))
    plan = assembler.solve()
    assert plan.burn_epochs == epochs
    reordered = ManeuverPlanAssembler(MODEL, relative_state(), epochs[::-1], target, at(0.6 * PERIOD)).solve()
    assert np.allclose([tuple(v) for v in plan.delta_vs], [tuple(v) for v in reordered.delta_vs[::-1]], rtol=1e-12)
    schedule = BurnSchedule.evenly_spaced(T0, at(0.6 * PERIOD), 2)
    from_schedule = ManeuverPlanAssembler.from_schedule(MODEL, relative_state(), schedule, target)
    assert from_schedule.burn_epochs == schedule.burn_epochs and from_schedule.arrival_epoch == schedule.arrival_epoch
    assert repr(from_schedule) == "ManeuverPlanAssembler(burn_count=2, constraint_count=6)"
    assert from_schedule.model == MODEL and from_schedule.target == target


UNREACHABLE = "no burn at these epochs can reach this target's {}: a Δv applied at any epoch"


@pytest.mark.parametrize(
    ("offsets", "arrival", "named"),
    [
        ([0.0], PERIOD, "radial position and cross-track position"),
        ([0.0], 0.5 * PERIOD, None),  # in-plane fine, cross-track node: sin θ = 0
        ([0.5 * PERIOD], 0.5 * PERIOD, "radial position, in-track position and cross-track position"),
        ([0.0, 0.5 * PERIOD], PERIOD, "cross-track position"),
    ],
)
def test_singular_schedules_name_their_unreachable_directions(offsets, arrival, named):
    target = RelativeWaypointTarget(CartesianVector(0.0, 1.0, 0.0))
    assembler = ManeuverPlanAssembler(MODEL, relative_state(), [at(t) for t in offsets], target, at(arrival))
    with pytest.raises(ValueError) as raised:
        assembler.solve()
    text = str(raised.value)
    if named is None:
        assert text.startswith(UNREACHABLE.format("cross-track position"))
    else:
        assert text.startswith(UNREACHABLE.format(named))
        assert ("them by arrival" in text) == (" and " in named)


def test_checks_come_in_their_order():
    position = RelativeWaypointTarget(CartesianVector(1.0, 0.0, 0.0))
    full = position.with_velocity(CartesianVector(0.0, 0.0, 0.0))
    cases = [
        (
            [],
            T0,
            full,
            relative_state(v=None, frame=ReferenceFrame.ITRF),
            "the arrival epoch must be strictly after the initial epoch; span is 0.000000e0 s",
        ),
        ([], at(100.0), full, relative_state(), "the burn schedule is empty; at least one burn epoch is required"),
        (
            [at(0.0)],
            at(100.0),
            full,
            relative_state(v=None, frame=ReferenceFrame.ITRF),
            "6 constraints against 3 unknowns is overdetermined; add a burn or drop the velocity constraint",
        ),
        (
            [at(0.0)],
            at(100.0),
            position,
            relative_state(v=None, frame=ReferenceFrame.ITRF),
            "targeting requires a chief-relative state tagged RIC, got ITRF",
        ),
        (
            [at(0.0)],
            at(100.0),
            position,
            relative_state(v=None),
            "the relative-dynamics layer requires a state carrying a velocity",
        ),
        (
            [at(0.0), at(110.0)],
            at(100.0),
            position,
            relative_state(),
            "burn 1 falls 1.000000e1 s outside the transfer span [initial, arrival]",
        ),
        (
            [at(-90.0), at(50.0)],
            at(100.0),
            position,
            relative_state(),
            "burn 0 falls 9.000000e1 s outside the transfer span [initial, arrival]",
        ),
    ]
    for epochs, arrival, target, state, text in cases:
        with pytest.raises(ValueError) as raised:
            ManeuverPlanAssembler(MODEL, state, epochs, target, arrival).solve()
        assert str(raised.value) == text
    # Burns exactly at the initial epoch and at arrival are inside the span.
    plan = ManeuverPlanAssembler(
        MODEL, relative_state(), [at(0.0), at(0.3 * PERIOD), at(0.6 * PERIOD)], position, at(0.6 * PERIOD)
    ).solve()
    assert plan.burn_count == 3 and all(math.isfinite(c) for dv in plan.delta_vs for c in dv)
