"""Ephemeris lookups from Python on a uniform grid of 1,441 knots (one day at 60 s), beside scipy's
CubicHermiteSpline on the same knots, in the same run.

Run on demand:  .venv/bin/python -m pytest benchmarks/bench_ephemeris.py -s
Each lookup is one call of Ephemeris.get_state_at_epoch (constant-time bracket, cubic Hermite,
a new CartesianState); scipy is timed per call and vectorised beside it, and the positions are
checked against scipy's before timing.
"""

import math
import time

import numpy as np
import pytest
from scipy.interpolate import CubicHermiteSpline

from norvane.elements import CartesianState, CartesianVector, Ephemeris
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

KNOTS = 1441
STEP = 60.0
LOOKUPS = 100_000
SCIPY_SINGLE_LOOKUPS = 10_000
T0 = ModifiedJulianDate(60000, 0, TimeSystem.UTC)


def best_of(rounds, run):
    best = math.inf
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


@pytest.fixture(scope="module")
def grid():
    t = np.arange(KNOTS) * STEP
    n = 2 * math.pi / 5800.0
    p = np.stack([7000 * np.cos(n * t), 7000 * np.sin(n * t), 700 * np.sin(n * t + 0.3)], axis=1)
    v = np.stack([-7000 * n * np.sin(n * t), 7000 * n * np.cos(n * t), 700 * n * np.cos(n * t + 0.3)], axis=1)
    # Whole nanoseconds, so both sides see the same instants.
    ns = np.random.default_rng(3).integers(0, int(t[-1] * 1e9), LOOKUPS)
    return t, p, v, ns


def test_python_lookups_beside_scipy(grid):
    t, p, v, ns = grid
    states = [CartesianState(T0 + TimeSpan.from_seconds(float(ti)), ReferenceFrame.TEME, CartesianVector(*pi),
                             CartesianVector(*vi)) for ti, pi, vi in zip(t, p.tolist(), v.tolist())]
    ephemeris = Ephemeris.from_teme_states("bench", states)
    spline = CubicHermiteSpline(t, p, v, axis=0)
    epochs = [ModifiedJulianDate(60000, int(k), TimeSystem.UTC) for k in ns.tolist()]
    seconds = ns * 1e-9

    sample = [ephemeris.get_state_at_epoch(e).position for e in epochs[:1000]]
    ours = np.array([[q.x, q.y, q.z] for q in sample])
    np.testing.assert_allclose(ours, spline(seconds[:1000]), rtol=1e-12, atol=1e-9)

    lookup = ephemeris.get_state_at_epoch

    def run_ours():
        for e in epochs:
            lookup(e)

    singles = seconds[:SCIPY_SINGLE_LOOKUPS].tolist()

    def scipy_single():
        for q in singles:
            spline(q)

    ours_ns = best_of(3, run_ours) / len(epochs) * 1e9
    scipy_single_ns = best_of(3, scipy_single) / len(singles) * 1e9
    scipy_vector_ns = best_of(5, lambda: spline(seconds)) / len(seconds) * 1e9
    print(f"\nEphemeris.get_state_at_epoch: {ours_ns:.0f} ns per call; scipy per call {scipy_single_ns:.0f} ns "
          f"(ratio {scipy_single_ns / ours_ns:.1f}x); scipy vectorised {scipy_vector_ns:.1f} ns per lookup "
          f"(ratio {scipy_vector_ns / ours_ns:.2f}x)")
