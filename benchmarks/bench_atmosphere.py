"""NRLMSISE-00 mass density beside pymsis (version 0) in the same run.

Run on demand:  python3 -m pytest benchmarks/bench_atmosphere.py -s
The native timings come from benchmarks/native/bench_nrlmsise.cpp (target
norvane_bench_atmosphere of the build/cpp-tests tree, built here when missing): per call on one
thread, the same points evaluated together by the vector kernel on one thread (random points,
and points sharing one epoch), and 10^6 random points on the process-wide pool (one thread per
logical CPU). pymsis runs single-threaded over the same number of points given as arrays, which
is its fastest form.
"""

import json
import subprocess
import time
from pathlib import Path

import numpy as np
import pymsis

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "cpp-tests"
N = 1_000_000


def native_timings():
    subprocess.run(["ninja", "-C", str(BUILD), "norvane_bench_atmosphere"], check=True, capture_output=True)
    out = subprocess.run([str(BUILD / "norvane_bench_atmosphere"), str(N)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def pymsis_seconds(n):
    rng = np.random.default_rng(11)
    dates = np.datetime64("2003-01-01") + rng.integers(0, 365 * 86400, n).astype("timedelta64[s]")
    args = (
        dates,
        rng.uniform(-180, 180, n),
        rng.uniform(-90, 90, n),
        rng.uniform(100, 1000, n),
        rng.uniform(70, 250, n),
        rng.uniform(70, 250, n),
        rng.uniform(0, 100, (n, 7)),
    )
    pymsis.calculate(*(a[:1000] for a in args), version=0, geomagnetic_activity=-1)  # warm-up
    t0 = time.perf_counter()
    pymsis.calculate(*args, version=0, geomagnetic_activity=-1)
    return time.perf_counter() - t0


def test_nrlmsise00_density_against_pymsis():
    ours = native_timings()
    peer_s = pymsis_seconds(N)
    peer_ns = peer_s / N * 1e9
    print(f"\nNRLMSISE-00 density, {N} points")
    print(f"  pymsis (1 thread):            {peer_ns:8.1f} ns/point  {peer_s:7.3f} s")
    print(
        f"  norvane per call (1 thread):  {ours['per_call_ns']:8.1f} ns/call   ratio {peer_ns / ours['per_call_ns']:5.1f}x"
    )
    print(
        f"  norvane one epoch (1 thread): {ours['one_epoch_per_call_ns']:8.1f} ns/call   "
        f"ratio {peer_ns / ours['one_epoch_per_call_ns']:5.1f}x (points sharing the epoch and indices)"
    )
    print(
        f"  norvane batch (1 thread):     {ours['batch_per_point_ns']:8.1f} ns/point  "
        f"ratio {peer_ns / ours['batch_per_point_ns']:5.1f}x, {ours['per_call_ns'] / ours['batch_per_point_ns']:4.1f}x "
        f"the per-call path ({ours['batch_kernel']} kernel; goal 3x pymsis)"
    )
    print(
        f"  norvane batch, one epoch:     {ours['batch_one_epoch_per_point_ns']:8.1f} ns/point  "
        f"ratio {peer_ns / ours['batch_one_epoch_per_point_ns']:5.1f}x, "
        f"{ours['one_epoch_per_call_ns'] / ours['batch_one_epoch_per_point_ns']:4.1f}x the per-call path"
    )
    print(
        f"  norvane {ours['threads']} threads:            {ours['all_cores_s'] / N * 1e9:8.1f} ns/point  "
        f"{ours['all_cores_s']:7.3f} s  ratio {peer_s / ours['all_cores_s']:5.1f}x"
    )
    assert ours["per_call_ns"] > 0
    assert ours["batch_per_point_ns"] > 0
