# Benchmarks run on demand: `.venv/bin/python -m pytest benchmarks --benchmark-only`.
# They are not part of the test suite (scripts/test.sh runs tests/ only).

import math
import os
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest
from scipy.interpolate import CubicHermiteSpline

ROOT = Path(__file__).resolve().parent.parent


def best_of(rounds, run):
    """The shortest of `rounds` timed runs, in seconds."""
    best = math.inf
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def orbit_knots(count=1441, step=60.0):
    """Times [s], positions [km] and velocities [km/s] of an inclined 5800 s circular-ish orbit."""
    t = np.arange(count) * step
    n = 2 * math.pi / 5800.0
    p = np.stack([7000 * np.cos(n * t), 7000 * np.sin(n * t), 700 * np.sin(n * t + 0.3)], axis=1)
    v = np.stack([-7000 * n * np.sin(n * t), 7000 * n * np.cos(n * t), 700 * n * np.cos(n * t + 0.3)], axis=1)
    return t, p, v


@pytest.fixture(scope="module")
def spline(grid):
    """scipy's cubic Hermite spline through the knots of the module's `grid` fixture."""
    t, p, v, _ = grid
    return CubicHermiteSpline(t, p, v, axis=0)


def build_native(target):
    """Builds one program of benchmarks/native (Release, without the Python module); its path."""
    build = ROOT / "build" / "benchmarks"
    env = dict(os.environ, CCACHE_BASEDIR=str(ROOT))
    subprocess.run(
        [
            "cmake",
            "-S",
            str(ROOT),
            "-B",
            str(build),
            "-G",
            "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DNORVANE_BUILD_MODULE=OFF",
            "-DNORVANE_BUILD_BENCHMARKS=ON",
        ],
        check=True,
        env=env,
        capture_output=True,
    )
    jobs = os.environ.get("NORVANE_JOBS", "3")
    subprocess.run(["ninja", "-C", str(build), "-j", jobs, target], check=True, env=env, capture_output=True)
    return build / target


def native_beside_scipy(label, program, directory, knots, queries, seconds, spline):
    """Runs a native lookup program (benchmarks/native) on the knots (t, p, v) and its queries,
    checks its positions against scipy's spline at the same instants (`seconds`), requires no
    allocation in its timed loop, and prints its time per lookup beside scipy's vectorised one."""
    t, p, v = knots
    knot_file, query_file, out_file = directory / "knots.f64", directory / "queries.f64", directory / "out.f64"
    np.column_stack([t, p, v]).astype("<f8").tofile(knot_file)
    np.asarray(queries).astype("<f8").tofile(query_file)
    report = subprocess.run(
        [str(program), str(knot_file), str(query_file), str(out_file)], check=True, capture_output=True, text=True
    ).stdout
    fields = dict(item.split("=") for item in report.split())
    native_ns = float(fields["ns_per_lookup"])
    scipy_ns = best_of(5, lambda: spline(seconds)) / len(seconds) * 1e9
    ours = np.fromfile(out_file, dtype="<f8").reshape(-1, 3)
    np.testing.assert_allclose(ours, spline(seconds), rtol=1e-12, atol=1e-9)
    assert int(fields["allocations"]) == 0
    print(
        f"\n{label}: {native_ns:.1f} ns per lookup, scipy vectorised: {scipy_ns:.1f} ns per lookup, "
        f"ratio {scipy_ns / native_ns:.1f}x, allocations in the loop: {fields['allocations']}"
    )


def python_beside_scipy(label, run_ours, count, seconds, spline, single_lookups=10_000):
    """Times `run_ours` (`count` lookups from Python) beside scipy's spline called once per instant
    (the first `single_lookups` of `seconds`) and vectorised over all of `seconds`; prints both ratios."""
    singles = seconds[:single_lookups].tolist()

    def scipy_single():
        for q in singles:
            spline(q)

    ours_ns = best_of(3, run_ours) / count * 1e9
    scipy_single_ns = best_of(3, scipy_single) / len(singles) * 1e9
    scipy_vector_ns = best_of(5, lambda: spline(seconds)) / len(seconds) * 1e9
    print(
        f"\n{label}: {ours_ns:.0f} ns per call; scipy per call {scipy_single_ns:.0f} ns "
        f"(ratio {scipy_single_ns / ours_ns:.1f}x); scipy vectorised {scipy_vector_ns:.1f} ns per lookup "
        f"(ratio {scipy_vector_ns / ours_ns:.2f}x)"
    )
