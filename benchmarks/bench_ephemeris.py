"""Ephemeris lookups on a uniform grid of 1,441 knots (one day at 60 s), natively and from Python,
beside scipy's CubicHermiteSpline on the same knots, in the same run.

Run on demand:  .venv/bin/python -m pytest benchmarks/bench_ephemeris.py -s
Natively, 10^6 calls of Ephemeris::state_at_epoch run in the program benchmarks/native/
bench_ephemeris (built here with CMake), which also counts allocations in the timed loop. From
Python, each lookup is one call of Ephemeris.get_state_at_epoch (a new CartesianState each); scipy
is timed per call and vectorised beside it. Positions are checked against scipy's in both.
"""

import numpy as np
import pytest
from conftest import build_native, native_beside_scipy, orbit_knots, python_beside_scipy

from norvane.elements import CartesianState, CartesianVector, Ephemeris
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

KNOTS = 1441
STEP = 60.0
LOOKUPS = 1_000_000
PYTHON_LOOKUPS = 100_000
SCIPY_SINGLE_LOOKUPS = 10_000
T0 = ModifiedJulianDate(60000, 0, TimeSystem.UTC)


@pytest.fixture(scope="module")
def grid():
    t, p, v = orbit_knots(KNOTS, STEP)
    # Whole nanoseconds, so both sides see the same instants.
    ns = np.random.default_rng(3).integers(0, int(t[-1] * 1e9), LOOKUPS)
    return t, p, v, ns


@pytest.fixture(scope="module")
def native_program():
    return build_native("bench_ephemeris")


def test_native_lookups_beside_scipy(grid, spline, native_program, tmp_path):
    t, p, v, ns = grid
    native_beside_scipy("native Ephemeris::state_at_epoch", native_program, tmp_path, (t, p, v), ns, ns * 1e-9, spline)


def test_python_lookups_beside_scipy(grid, spline):
    t, p, v, ns = grid
    ns = ns[:PYTHON_LOOKUPS]
    states = [
        CartesianState(
            T0 + TimeSpan.from_seconds(float(ti)), ReferenceFrame.TEME, CartesianVector(*pi), CartesianVector(*vi)
        )
        for ti, pi, vi in zip(t, p.tolist(), v.tolist())
    ]
    ephemeris = Ephemeris.from_teme_states("bench", states)
    epochs = [ModifiedJulianDate(60000, int(k), TimeSystem.UTC) for k in ns.tolist()]
    seconds = ns * 1e-9

    sample = [ephemeris.get_state_at_epoch(e).position for e in epochs[:1000]]
    ours = np.array([[q.x, q.y, q.z] for q in sample])
    np.testing.assert_allclose(ours, spline(seconds[:1000]), rtol=1e-12, atol=1e-9)

    lookup = ephemeris.get_state_at_epoch

    def run_ours():
        for e in epochs:
            lookup(e)

    python_beside_scipy("Ephemeris.get_state_at_epoch", run_ours, len(epochs), seconds, spline, SCIPY_SINGLE_LOOKUPS)
