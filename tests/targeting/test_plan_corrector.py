"""The plan corrector for point-mass chief and chaser satellites (through the test-only module)
against a scipy root (hybr) shooting over solve_ivp DOP853 two-body flights of the same schedule;
the finite stage's fuel against the rocket equation; the stop rules."""

import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.optimize import root

from support.relative_motion import minimum_norm_impulses

MU = 398600.4415
RADIUS = 6378.137 + 500.0
SPEED = math.sqrt(MU / RADIUS)
CHIEF = np.array([RADIUS, 0.0, 0.0, 0.0, SPEED * math.cos(0.9), SPEED * math.sin(0.9)])
N = math.sqrt(MU / RADIUS**3)
PERIOD = 2 * math.pi / N
RELATIVE = np.array([0.3, -1.0, 0.2, 0.0001, 0.0002, -0.0001])  # RIC, static convention
CENTER = [0.0, -0.2, 0.0]
VELOCITY = [0.0, 0.0, 0.0]
OFFSETS = [0.0, 0.3 * PERIOD]
ARRIVAL = 0.7 * PERIOD


def ric_axes(state):
    r, v = state[:3], state[3:]
    radial = r / np.linalg.norm(r)
    cross = np.cross(r, v) / np.linalg.norm(np.cross(r, v))
    return np.array([radial, np.cross(cross, radial), cross])


def two_body(t, y):
    return np.concatenate([y[3:], -MU * y[:3] / np.linalg.norm(y[:3]) ** 3])


def fly(state, t0, t1):
    if t1 == t0:
        return state.copy()
    return solve_ivp(two_body, (t0, t1), state, method="DOP853", rtol=1e-12, atol=1e-12).y[:, -1]


AXES0 = ric_axes(CHIEF)
CHASER = CHIEF + np.concatenate([AXES0.T @ RELATIVE[:3], AXES0.T @ RELATIVE[3:]])


def shooting_reference():
    chief_at = {t: fly(CHIEF, 0.0, t) for t in OFFSETS + [ARRIVAL]}

    def miss(x):
        state, now = CHASER.copy(), 0.0
        for i, t in enumerate(OFFSETS):
            state = fly(state, now, t)
            state[3:] += ric_axes(chief_at[t]).T @ x[3 * i : 3 * i + 3]
            now = t
        state = fly(state, now, ARRIVAL)
        chief = chief_at[ARRIVAL]
        axes = ric_axes(chief)
        relative = np.concatenate([axes @ (state[:3] - chief[:3]), axes @ (state[3:] - chief[3:])])
        return np.concatenate([(relative[:3] - CENTER) * N, relative[3:] - VELOCITY])

    seed = minimum_norm_impulses(N, RELATIVE[:3], RELATIVE[3:], OFFSETS, ARRIVAL, CENTER, VELOCITY).ravel()
    solved = root(miss, seed, method="hybr", options={"xtol": 1e-13})
    # Judged by what the shooting reached, not by its flag: near an xtol at the edge of double
    # precision hybr may report "not making good progress" at a root its flights cannot improve,
    # and where it gives up depends on the processor. DOP853 at 1e-12 resolves the scaled miss
    # (km/s) to about 1e-13; a wrong root misses by far more.
    reached = np.abs(miss(solved.x)).max()
    assert reached < 1e-11, (solved.message, reached)
    return solved.x.reshape(-1, 3)


def correct(t, **changes):
    arguments = dict(
        chief=CHIEF.tolist(),
        chaser=CHASER.tolist(),
        relative_state=RELATIVE.tolist(),
        burn_offsets=OFFSETS,
        arrival_offset=ARRIVAL,
        center=CENTER,
        velocity=VELOCITY,
        tolerances=[1e-6, 1e-9],
        finite=False,
        maximum_iterations=12,
    )
    arguments.update(changes)
    return t.corrector_point_mass(**arguments)


def test_corrected_impulses_equal_a_shooting_solution(testing_module):
    impulses, stage, iterations, truth, ratio, fuel, chief_propagations = correct(testing_module)
    reference = shooting_reference()
    assert np.abs(np.array(impulses) - reference).max() < 1e-7
    assert stage == "impulsive" and iterations == truth and 2 <= iterations <= 12 and ratio <= 1.0 and fuel == 0.0
    # Built once, over the two burns and the arrival, and never again for either correction.
    assert chief_propagations == 3


def test_finite_stage_fuel_follows_the_rocket_equation(testing_module):
    impulses, stage, iterations, truth, ratio, fuel, _ = correct(testing_module, finite=True)
    assert stage == "finite-burn" and truth > iterations >= 1 and ratio <= 1.0
    mass, expected = 600.0, 0.0
    ve = 300.0 * 9.80665 / 1000.0
    for dv in impulses:
        propellant = mass - mass * math.exp(-np.linalg.norm(dv) / ve)
        expected += propellant
        mass -= propellant
    assert fuel == pytest.approx(expected, rel=1e-9)


def test_stop_rules(testing_module):
    with pytest.raises(RuntimeError) as raised:
        correct(testing_module, maximum_iterations=0)
    assert str(raised.value) == (
        "the corrector was still converging at inf× the target's tolerance when it reached its 0-iteration limit; "
        "raise the limit"
    )
    # Far outside the relative model (thousands of km, several revolutions): a plan that hits, or a
    # stall, an iteration limit or a failed trial flight, never a plan that misses.
    try:
        result = correct(
            testing_module,
            relative_state=[800.0, -3000.0, 400.0, 0.1, 0.2, -0.1],
            chaser=(CHIEF + np.concatenate([AXES0.T @ [800.0, -3000.0, 400.0], AXES0.T @ [0.1, 0.2, -0.1]])).tolist(),
            burn_offsets=[0.0, 1.3 * PERIOD],
            arrival_offset=3.2 * PERIOD,
        )
    except RuntimeError as error:
        assert str(error).startswith(
            (
                "the corrector stalled after ",
                "the corrector was still converging at ",
                "a trial propagation of the candidate plan failed: ",
            )
        )
    else:
        assert result[4] <= 1.0
