"""Cubic Hermite lookups on a uniform grid of 1,441 knots (one day at 60 s), beside scipy's
CubicHermiteSpline on the same knots, in the same run.

Run on demand:  .venv/bin/python -m pytest benchmarks/bench_math.py -s
Natively, 10^6 lookups go through the program in benchmarks/native (built here with CMake), which
finds the interval in O(1) and calls the shared Hermite routine; it also counts allocations in
the timed loop. From Python, each lookup is one call of norvane.math.cubic_hermite, so the
figure there is mostly the cost of the call; scipy is timed per call and vectorised beside it.
"""

import math
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from scipy.interpolate import CubicHermiteSpline

import norvane.math as nm

ROOT = Path(__file__).resolve().parent.parent
KNOTS = 1441
STEP = 60.0
LOOKUPS = 1_000_000
PYTHON_LOOKUPS = 100_000
SCIPY_SINGLE_LOOKUPS = 10_000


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
    queries = np.random.default_rng(3).uniform(t[0], t[-1], LOOKUPS)
    return t, p, v, queries


@pytest.fixture(scope="module")
def spline(grid):
    t, p, v, _ = grid
    return CubicHermiteSpline(t, p, v, axis=0)


@pytest.fixture(scope="module")
def native_program():
    build = ROOT / "build" / "benchmarks"
    env = dict(os.environ, CCACHE_BASEDIR=str(ROOT))
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DNORVANE_BUILD_MODULE=OFF", "-DNORVANE_BUILD_BENCHMARKS=ON"], check=True, env=env,
                   capture_output=True)
    jobs = os.environ.get("NORVANE_JOBS", "3")
    subprocess.run(["ninja", "-C", str(build), "-j", jobs, "bench_hermite"], check=True, env=env, capture_output=True)
    return build / "bench_hermite"


def test_native_lookups_beside_scipy(grid, spline, native_program, tmp_path):
    t, p, v, queries = grid
    knots, times, out = tmp_path / "knots.f64", tmp_path / "queries.f64", tmp_path / "out.f64"
    np.column_stack([t, p, v]).astype("<f8").tofile(knots)
    queries.astype("<f8").tofile(times)
    report = subprocess.run([str(native_program), str(knots), str(times), str(out)], check=True,
                            capture_output=True, text=True).stdout
    fields = dict(item.split("=") for item in report.split())
    native_ns = float(fields["ns_per_lookup"])
    scipy_ns = best_of(5, lambda: spline(queries)) / LOOKUPS * 1e9
    ours = np.fromfile(out, dtype="<f8").reshape(-1, 3)
    np.testing.assert_allclose(ours, spline(queries), rtol=1e-12, atol=1e-9)
    assert int(fields["allocations"]) == 0
    print(f"\nnative: {native_ns:.1f} ns per lookup, scipy vectorised: {scipy_ns:.1f} ns per lookup, "
          f"ratio {scipy_ns / native_ns:.1f}x, allocations in the loop: {fields['allocations']}")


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

    singles = queries[:SCIPY_SINGLE_LOOKUPS].tolist()

    def scipy_single():
        for q in singles:
            spline(q)

    ours_ns = best_of(3, ours) / len(queries) * 1e9
    scipy_single_ns = best_of(3, scipy_single) / len(singles) * 1e9
    scipy_vector_ns = best_of(5, lambda: spline(queries)) / len(queries) * 1e9
    print(f"\nfrom Python: {ours_ns:.0f} ns per call; scipy per call {scipy_single_ns:.0f} ns "
          f"(ratio {scipy_single_ns / ours_ns:.1f}x); scipy vectorised {scipy_vector_ns:.1f} ns per lookup "
          f"(ratio {scipy_vector_ns / ours_ns:.2f}x)")
