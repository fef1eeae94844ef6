"""The native measurement model (predicted channels and their partials) on python-sgp4 states seen
from pyerfa site positions, against numpy geometry: light time by fixed-point iteration, angle
rates and partials by central differences."""

import math

import erfa
import numpy as np
import pytest

from support import sgp4_cases
from support.observation_geometry import C, angle_rates, angles, retarded

OMEGA = 7.292115e-5
FREQUENCY = 2.2e9
ALL = (True,) * 6


@pytest.fixture(scope="module")
def hooks(testing_module):
    return testing_module


def site(longitude, latitude, height_m):
    r = np.array(erfa.gd2gc(1, longitude, latitude, height_m)) / 1000.0
    return np.concatenate([r, np.cross([0.0, 0.0, OMEGA], r)])


def target(minutes):
    _, r, v = sgp4_cases.oracle(*sgp4_cases.NEAR).sgp4_tsince(minutes)
    return np.array(r + v)


CASES = [
    (site(-1.9, 0.6, 120.0), target(30.0)),
    (site(2.4, -0.3, 2500.0), target(95.0)),
]
SECOND = site(-1.5, 0.8, 40.0)


def expected(observer, x, correct, second=None):
    rho, rho_dot, v = x[:3] - observer[:3], x[3:] - observer[3:], x[3:]
    r = np.linalg.norm(rho)
    rdot = rho @ rho_dot / r
    alpha, delta = angles(retarded(rho, v) if correct else rho)
    alpha_rate, delta_rate = angle_rates(rho, rho_dot, v, correct)
    if second is None:
        return [alpha, delta, r, rdot, alpha_rate, delta_rate]
    d2, dv2 = x[:3] - second[:3], v - second[3:]
    r2 = np.linalg.norm(d2)
    rdot2 = d2 @ dv2 / r2
    return [alpha, delta, r + r2, rdot + rdot2, alpha_rate, delta_rate, (r2 - r) / C, FREQUENCY / C * (rdot2 - rdot)]


@pytest.mark.parametrize("correct", [True, False])
@pytest.mark.parametrize("bistatic", [False, True])
@pytest.mark.parametrize("observer, x", CASES)
def test_predictions_match_numpy_geometry(hooks, observer, x, correct, bistatic):
    second = SECOND if bistatic else None
    values, rows = hooks.measurement_prediction(
        tuple(observer), tuple(x), ALL, correct, None if second is None else tuple(second), FREQUENCY
    )
    want = expected(observer, x, correct, second)
    assert len(values) == len(want) == len(rows)
    assert values[:2] == pytest.approx(want[:2], abs=1e-12)  # rad
    assert values[2] == pytest.approx(want[2], abs=1e-9)  # km
    assert values[3] == pytest.approx(want[3], abs=1e-12)  # km/s
    assert values[4:6] == pytest.approx(want[4:6], abs=1e-11)  # rad/s, by differences
    if bistatic:
        assert values[6] == pytest.approx(want[6], abs=1e-15)  # s
        assert values[7] == pytest.approx(want[7], rel=1e-10)  # Hz


@pytest.mark.parametrize("correct", [True, False])
@pytest.mark.parametrize("observer, x", CASES)
def test_partials_match_central_differences(hooks, observer, x, correct):
    second = tuple(SECOND)

    def predict(state):
        return np.array(hooks.measurement_prediction(tuple(observer), tuple(state), ALL, correct, second, FREQUENCY)[0])

    _, rows = hooks.measurement_prediction(tuple(observer), tuple(x), ALL, correct, second, FREQUENCY)
    rows = np.array(rows)
    # Velocity steps large enough that the light-time part of the angle rows stands above rounding.
    for j, h in enumerate([1e-3] * 3 + [1e-2] * 3):
        plus, minus = x.copy(), x.copy()
        plus[j] += h
        minus[j] -= h
        numeric = (predict(plus) - predict(minus)) / (2 * h)
        scale = np.maximum(np.abs(rows).max(axis=1), 1e-300)
        assert np.all(np.abs(rows[:, j] - numeric) <= 1e-6 * scale), (j, rows[:, j], numeric)


def test_errors_and_singular_rows(hooks):
    observer = np.array([7000.0, 0.0, 0.0, 0.0, 7.5, 0.0])
    overhead = observer + np.array([0.0, 0.0, 800.0, 0.0, 0.0, 1.0])
    values, rows = hooks.measurement_prediction(
        tuple(observer), tuple(overhead), (True, True, False, False, False, False), False, None, None
    )
    assert values[0] == 0.0 and rows == [[0.0] * 6, [0.0] * 6]
    with pytest.raises(ValueError, match="^RA rate singularity: satellite near observer zenith/nadir$"):
        hooks.measurement_prediction(tuple(observer), tuple(overhead), ALL, False, None, None)
    with pytest.raises(ValueError, match="^satellite too close to observer or state not finite$"):
        hooks.measurement_prediction(tuple(observer), tuple(observer), ALL, False, None, None)
    # A target at the speed of light has no retarded solution: reception-epoch angles, no error.
    fast = observer + np.array([7000.0, 0.0, 0.0, 0.0, C, 0.0])
    with_light_time = hooks.measurement_prediction(
        tuple(observer), tuple(fast), (True, True, False, False, False, False), True, None, None
    )
    without = hooks.measurement_prediction(
        tuple(observer), tuple(fast), (True, True, False, False, False, False), False, None, None
    )
    assert with_light_time == without
    # Light time 42164 km out at geostationary speed.
    geo = np.array([42164.0, 0.0, 0.0, 0.0, 3.0747, 0.0])
    (alpha,), _ = hooks.measurement_prediction(
        (0.0,) * 6, tuple(geo), (True, False, False, False, False, False), True, None, None
    )
    tau = 0.1406439651067
    assert alpha == pytest.approx(math.atan2(-3.0747 * tau, 42164.0), abs=1e-15)
