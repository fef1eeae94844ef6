"""Ephemeris lookups on a uniform grid of 1,441 knots (one day at 60 s), natively and from Python,
beside scipy's CubicHermiteSpline on the same knots, in the same run.

Run on demand:  .venv/bin/python -m pytest benchmarks/bench_ephemeris.py -s
Natively, 10^6 calls of Ephemeris::state_at_epoch run in the program benchmarks/native/
bench_ephemeris (built here with CMake), which also counts allocations in the timed loop. From
Python, each lookup is one call of Ephemeris.get_state_at_epoch (a new CartesianState each); scipy
is timed per call and vectorised beside it. Positions are checked against scipy's in both.
"""

import math
import os
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest
from scipy.interpolate import CubicHermiteSpline

from norvane.elements import CartesianState, CartesianVector, Ephemeris
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

ROOT = Path(__file__).resolve().parent.parent
KNOTS = 1441
STEP = 60.0
LOOKUPS = 1_000_000
PYTHON_LOOKUPS = 100_000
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
    subprocess.run(["ninja", "-C", str(build), "-j", jobs, "bench_ephemeris"], check=True, env=env,
                   capture_output=True)
    return build / "bench_ephemeris"


def test_native_lookups_beside_scipy(grid, spline, native_program, tmp_path):
    t, p, v, ns = grid
    knots, times, out = tmp_path / "knots.f64", tmp_path / "queries.f64", tmp_path / "out.f64"
    np.column_stack([t, p, v]).astype("<f8").tofile(knots)
    ns.astype("<f8").tofile(times)
    report = subprocess.run([str(native_program), str(knots), str(times), str(out)], check=True,
                            capture_output=True, text=True).stdout
    fields = dict(item.split("=") for item in report.split())
    native_ns = float(fields["ns_per_lookup"])
    seconds = ns * 1e-9
    scipy_ns = best_of(5, lambda: spline(seconds)) / LOOKUPS * 1e9
    ours = np.fromfile(out, dtype="<f8").reshape(-1, 3)
    np.testing.assert_allclose(ours, spline(seconds), rtol=1e-12, atol=1e-9)
    assert int(fields["allocations"]) == 0
    print(f"\nnative Ephemeris::state_at_epoch: {native_ns:.1f} ns per lookup, scipy vectorised: {scipy_ns:.1f} ns "
          f"per lookup, ratio {scipy_ns / native_ns:.1f}x, allocations in the loop: {fields['allocations']}")


def test_python_lookups_beside_scipy(grid, spline):
    t, p, v, ns = grid
    ns = ns[:PYTHON_LOOKUPS]
    states = [CartesianState(T0 + TimeSpan.from_seconds(float(ti)), ReferenceFrame.TEME, CartesianVector(*pi),
                             CartesianVector(*vi)) for ti, pi, vi in zip(t, p.tolist(), v.tolist())]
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
