"""Satellite.covariance_at_epoch: the two-body map against differences of an independent Kepler
propagator, and the integrated methods in a child process that loads the Sun and Moon tables."""

import json
import math
import os

import numpy as np
import pytest

from norvane.bodies import Satellite
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import CovarianceType, PerformancePriority, ReferenceFrame, TimeSystem
from norvane.estimation import CovarianceMatrix
from norvane.time import ModifiedJulianDate, TimeSpan
from support.equinoctial import EGM96_MU, random_covariance
from support.paths import DATA
from support.processes import run_python

TEME = ReferenceFrame.TEME
EPOCH = ModifiedJulianDate(57750, 0, TimeSystem.UTC)
STATES = {
    "leo": ([7000.0, 0.0, 100.0], [0.0, 5.8, 4.9]),
    "eccentric": ([8000.0, 0.0, 0.0], [0.0, 8.5, 4.0]),
    # Exactly circular and equatorial: no equinoctial transition, the map falls back to differences.
    "circular-equatorial": ([7000.0, 0.0, 0.0], [0.0, math.sqrt(EGM96_MU / 7000.0), 0.0]),
}


def kepler(r0, v0, dt, mu=EGM96_MU):
    """Two-body flight by Kepler's equation in the orbit's own elements (numpy, textbook)."""
    r0, v0 = np.asarray(r0, float), np.asarray(v0, float)
    r = np.linalg.norm(r0)
    a = 1.0 / (2.0 / r - v0 @ v0 / mu)
    n = math.sqrt(mu / a**3)
    sigma0 = (r0 @ v0) / math.sqrt(mu * a)
    # Universal form with the eccentric-anomaly difference solved by Newton.
    de = n * dt
    for _ in range(100):
        f_val = de + sigma0 * (1 - math.cos(de)) - (1 - r / a) * math.sin(de) - n * dt
        f_der = 1 + sigma0 * math.sin(de) - (1 - r / a) * math.cos(de)
        step = f_val / f_der
        de -= step
        if abs(step) < 1e-15:
            break
    rr = a + (r - a) * math.cos(de) + sigma0 * math.sqrt(a) * math.sin(de) * math.sqrt(a)
    f = 1 - a / r * (1 - math.cos(de))
    g = dt + math.sqrt(a**3 / mu) * (math.sin(de) - de)
    fd = -math.sqrt(mu * a) / (rr * r) * math.sin(de)
    gd = 1 - a / rr * (1 - math.cos(de))

    return np.concatenate([f * r0 + g * v0, fd * r0 + gd * v0])


def stm_by_differences(r0, v0, dt):
    x0 = np.concatenate([r0, v0])
    phi = np.zeros((6, 6))
    for j in range(6):
        h = 1e-3 if j < 3 else 1e-6
        up, down = x0.copy(), x0.copy()
        up[j] += h
        down[j] -= h
        phi[:, j] = (kepler(up[:3], up[3:], dt) - kepler(down[:3], down[3:], dt)) / (2 * h)
    return phi


def satellite(name, covariance):
    r, v = STATES[name]
    state = CartesianState(EPOCH, TEME, CartesianVector(*r), CartesianVector(*v))
    return Satellite().with_cartesian_state(state).with_covariance(covariance)


@pytest.mark.parametrize("name", sorted(STATES))
@pytest.mark.parametrize("dt", [1800.0, -2700.0, 5400.0])
def test_speed_is_the_two_body_transition_of_the_covariance(name, dt):
    rng = np.random.default_rng(11)
    p = random_covariance(rng, [0.5, 0.4, 0.3, 5e-4, 4e-4, 3e-4])
    sat = satellite(name, CovarianceMatrix.from_matrix(p.tolist(), CovarianceType.Inertial(TEME)))
    got = np.array(sat.covariance_at_epoch(EPOCH + TimeSpan.from_seconds(dt), PerformancePriority.Speed).matrix)
    r, v = STATES[name]
    phi = stm_by_differences(np.array(r), np.array(v), dt)
    want = phi @ p @ phi.T
    scale = np.sqrt(np.outer(np.diag(want), np.diag(want)))
    # The circular equatorial orbit has no element transition: its one-sided differences of 1 m
    # and 1 mm/s carry an error of their own size.
    assert np.max(np.abs(got - want) / scale) < (2e-5 if name == "circular-equatorial" else 1e-8)


def test_speed_keeps_appended_parameters_and_a_zero_span_returns_the_input():
    rng = np.random.default_rng(3)
    p = random_covariance(rng, [0.5, 0.4, 0.3, 5e-4, 4e-4, 3e-4, 0.1, 0.2])
    sat = satellite("leo", CovarianceMatrix.from_matrix(p.tolist(), CovarianceType.Inertial(TEME)))
    same = np.array(sat.covariance_at_epoch(EPOCH, PerformancePriority.Speed).matrix)
    np.testing.assert_array_equal(same, (p + p.T) / 2)
    # Eight axes always take the linearised map, whatever the priority.
    for priority in PerformancePriority.Balanced, PerformancePriority.Precision:
        later = np.array(sat.covariance_at_epoch(EPOCH + TimeSpan.from_seconds(600.0), priority).matrix)
        np.testing.assert_array_equal(later[6:, 6:], p[6:, 6:])


def test_refusals_and_an_unchanged_satellite():
    target = EPOCH + TimeSpan.from_seconds(60.0)
    bare = Satellite().with_id("sat-9")
    with pytest.raises(
        ValueError, match="^Satellite sat-9 has no covariance attached; use with_covariance\\(\\) to set one$"
    ):
        bare.covariance_at_epoch(target)
    tle_only = bare.with_covariance(CovarianceMatrix([1.0] * 6, CovarianceType.Relative))
    with pytest.raises(ValueError, match="^Satellite sat-9 has no cartesian_state; covariance propagation needs"):
        tle_only.covariance_at_epoch(target)
    small = satellite("leo", CovarianceMatrix([1.0] * 5, CovarianceType.Inertial(TEME)))
    for priority in PerformancePriority.Speed, PerformancePriority.Balanced, PerformancePriority.Precision:
        with pytest.raises(ValueError, match="^covariance propagation requires at least a 6x6 matrix, got 5x5$"):
            small.covariance_at_epoch(target, priority)
    nan = np.diag([1.0] * 6)
    nan[0, 1] = nan[1, 0] = float("nan")
    sat = satellite("leo", CovarianceMatrix.from_matrix(nan.tolist(), CovarianceType.Inertial(TEME)))
    for priority in PerformancePriority.Balanced, PerformancePriority.Precision:
        with pytest.raises(ValueError, match="^Cholesky decomposition of input covariance failed"):
            sat.covariance_at_epoch(target, priority)
    assert np.isnan(np.array(sat.covariance_at_epoch(target, PerformancePriority.Speed).matrix)).any()
    assert np.isnan(sat.covariance.matrix[0][1]) and sat.cartesian_state.position.x == 7000.0


INTEGRATED = """
import json
import numpy as np
from norvane.bodies import Satellite
from norvane.elements import TLE, CartesianState, CartesianVector
from norvane.enums import CovarianceType, PerformancePriority as PP, ReferenceFrame
from norvane.estimation import CovarianceMatrix
from norvane.time import ModifiedJulianDate, TimeSpan
from norvane.enums import TimeSystem

TEME = ReferenceFrame.TEME
epoch = ModifiedJulianDate(58700, 0, TimeSystem.UTC)
state = CartesianState(epoch, TEME, CartesianVector(7000.0, 0.0, 100.0), CartesianVector(0.0, 5.8, 4.9))
cov = CovarianceMatrix([0.1, 0.2, 0.3, 1e-4, 2e-4, 3e-4], CovarianceType.Inertial(TEME))
sat = Satellite().with_cartesian_state(state).with_covariance(cov)
target = epoch + TimeSpan.from_seconds(2700.0)
out = {p: np.array(sat.covariance_at_epoch(target, getattr(PP, p)).matrix).tolist()
       for p in ("Speed", "Balanced", "Precision")}
out["Precision2"] = np.array(sat.covariance_at_epoch(target, PP.Precision).matrix).tolist()
out["Default"] = np.array(sat.covariance_at_epoch(target).matrix).tolist()
# An element set on the satellite answers its state queries, but the unscented points and
# their centre must all be integrated from the Cartesian state.
tle = TLE("1 25544U 98067A   19216.50000000  .00000000  00000-0  00000-0 0  9990",
          "2 25544  51.6400 200.0000 0005000  90.0000 270.0000 15.50000000    04")
backed = Satellite.from_tle(tle).with_covariance(cov)
backed.cartesian_state = state
out["TleBacked"] = np.array(backed.covariance_at_epoch(target, PP.Balanced).matrix).tolist()
relative = sat.with_covariance(CovarianceMatrix([0.1, 0.5, 0.1, 1e-4, 1e-4, 1e-4], CovarianceType.Relative))
moved = relative.covariance_at_epoch(target, PP.Speed)
out["RelativeType"] = moved.covariance_type.get_name()
out["RelativeSigmas"] = moved.sigmas
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def integrated():
    result = run_python(INTEGRATED, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")})
    return {k: v if isinstance(v, str) else np.array(v) for k, v in json.loads(result.stdout.splitlines()[-1]).items()}


def test_integrated_methods_agree_with_the_two_body_map_and_repeat(integrated):
    speed, balanced, precision = integrated["Speed"], integrated["Balanced"], integrated["Precision"]
    # Under the full force model the integrated covariance departs from two-body motion by a
    # few percent over half an orbit; the sampled one agrees with the unscented one to its noise.
    sigma = lambda m: np.sqrt(np.diag(m))  # noqa: E731
    assert np.all(np.abs(sigma(balanced) / sigma(speed) - 1.0) < 0.05)
    assert np.all(np.abs(sigma(precision) / sigma(balanced) - 1.0) < 0.15)
    np.testing.assert_array_equal(integrated["Precision2"], precision)
    # No priority: the integrator's own, Balanced by default.
    np.testing.assert_array_equal(integrated["Default"], balanced)


def test_balanced_of_an_element_set_satellite_flies_its_cartesian_state(integrated):
    np.testing.assert_array_equal(integrated["TleBacked"], integrated["Balanced"])


def test_relative_covariance_comes_back_relative(integrated):
    assert integrated["RelativeType"] == "Relative"
    # Half an orbit on, the in-track uncertainty has grown from the velocity uncertainty.
    assert integrated["RelativeSigmas"][1] > 0.5
