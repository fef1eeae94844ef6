"""Cubic Hermite lookups on a uniform grid of 1,441 knots (one day at 60 s), beside scipy's
CubicHermiteSpline on the same knots, in the same run.

Run on demand:  .venv/bin/python -m pytest benchmarks/bench_math.py -s
Natively, 10^6 lookups go through the program in benchmarks/native (built here with CMake), which
finds the interval in O(1) and calls the shared Hermite routine; it also counts allocations in
the timed loop. From Python, each lookup is one call of norvane.math.cubic_hermite, so the
figure there is mostly the cost of the call; scipy is timed per call and vectorised beside it.
"""

import numpy as np
import pytest
from conftest import build_native, native_beside_scipy, orbit_knots, python_beside_scipy

import norvane.math as nm

KNOTS = 1441
STEP = 60.0
LOOKUPS = 1_000_000
PYTHON_LOOKUPS = 100_000
SCIPY_SINGLE_LOOKUPS = 10_000


@pytest.fixture(scope="module")
def grid():
    t, p, v = orbit_knots(KNOTS, STEP)
    queries = np.random.default_rng(3).uniform(t[0], t[-1], LOOKUPS)
    return t, p, v, queries


@pytest.fixture(scope="module")
def native_program():
    return build_native("bench_hermite")


def test_native_lookups_beside_scipy(grid, spline, native_program, tmp_path):
    t, p, v, queries = grid
    native_beside_scipy("native", native_program, tmp_path, (t, p, v), queries, queries, spline)


def test_python_lookups_beside_scipy(grid, spline):
    t, p, v, queries = grid
    queries = queries[:PYTHON_LOOKUPS]
    pt, vt = [tuple(row) for row in p.tolist()], [tuple(row) for row in v.tolist()]
    last = KNOTS - 2
    cubic = nm.cubic_hermite

    def ours():
        for q in queries.tolist():
            offset = q / STEP
            i = min(int(offset), last)
            cubic(pt[i], vt[i], pt[i + 1], vt[i + 1], STEP, offset - i)

    python_beside_scipy("from Python", ours, len(queries), queries, spline, SCIPY_SINGLE_LOOKUPS)
