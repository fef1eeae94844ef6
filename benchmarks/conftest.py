# Benchmarks run on demand: `.venv/bin/python -m pytest benchmarks --benchmark-only`.
# They are not part of the test suite (scripts/test.sh runs tests/ only).

import math
import os
import subprocess
import time
from pathlib import Path

import numpy as np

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


def build_native(target):
    """Builds one program of benchmarks/native (Release, without the Python module); its path."""
    build = ROOT / "build" / "benchmarks"
    env = dict(os.environ, CCACHE_BASEDIR=str(ROOT))
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DNORVANE_BUILD_MODULE=OFF", "-DNORVANE_BUILD_BENCHMARKS=ON"], check=True, env=env,
                   capture_output=True)
    jobs = os.environ.get("NORVANE_JOBS", "3")
    subprocess.run(["ninja", "-C", str(build), "-j", jobs, target], check=True, env=env, capture_output=True)
    return build / target


def run_native(program, directory, t, p, v, queries):
    """Runs a native lookup program on the knots and queries (float64 files in `directory`): its
    report as a dict ("ns_per_lookup", "allocations") and the positions it wrote, one row per query."""
    knots, times, out = directory / "knots.f64", directory / "queries.f64", directory / "out.f64"
    np.column_stack([t, p, v]).astype("<f8").tofile(knots)
    np.asarray(queries).astype("<f8").tofile(times)
    report = subprocess.run([str(program), str(knots), str(times), str(out)], check=True, capture_output=True,
                            text=True).stdout
    fields = dict(item.split("=") for item in report.split())
    return fields, np.fromfile(out, dtype="<f8").reshape(-1, 3)
