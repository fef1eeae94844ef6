"""GCRS -> ITRF and the per-epoch TEME transform at 10^6 vectors, beside pyerfa in the same run.

Run on demand:  PYTHONPATH=python python3 -m pytest benchmarks/bench_frames_cio.py --benchmark-only
The peer builds the same-fidelity matrix with pyerfa's c2t06a (full IAU 2006/2000A) once and
rotates the vectors with numpy; ours converts flat float64 buffers (read through the buffer
protocol) and returns flat lists of Python floats, as the API requires: building and freeing
those floats costs far more than the rotation itself (about 2 ms for 10^6 positions and 8 ms for
10^6 states on 8 threads natively), so the Python-level figures here measure mostly the list
forms. The last test reports per-vector times by thread count; only the native part scales.
"""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parent.parent / "tests" / "data"
os.environ.setdefault("NORVANE_ASSET_DIRECTORY", str(DATA / "eop"))

import erfa  # noqa: E402

import norvane  # noqa: E402
from norvane import frames  # noqa: E402

N = 1_000_000
MJD0 = 2400000.5
EPOCH_DAY, EPOCH_SECONDS = 57750, 37815.25
TT = EPOCH_DAY + (EPOCH_SECONDS + 36.0 + 32.184) / 86400.0
UT1 = EPOCH_DAY + (EPOCH_SECONDS + 0.5226) / 86400.0  # close to the fixture's UT1-UTC


@pytest.fixture(scope="module")
def vectors():
    rng = np.random.default_rng(7)
    return rng.normal(scale=7000.0, size=(N, 3)), rng.normal(scale=7.0, size=(N, 3))


@pytest.fixture(scope="module")
def epoch():
    return norvane.time.ModifiedJulianDate(EPOCH_DAY, int(EPOCH_SECONDS * 1e9), norvane.enums.TimeSystem.UTC)


def test_pyerfa_c2t06a_numpy_positions(benchmark, vectors):
    positions, _ = vectors

    def run():
        m = erfa.c2t06a(MJD0, TT, MJD0, UT1, 1e-6, 2e-6)
        return (positions @ m.T).ravel()

    benchmark(run)


def test_gcrs_to_itrf_batch_flat_positions(benchmark, vectors, epoch):
    flat = vectors[0].ravel()
    precision = norvane.enums.PerformancePriority.Precision
    benchmark(frames.GCRS.to_itrf_batch_flat, epoch, flat, None, precision)


def test_pyerfa_c2t06a_numpy_states(benchmark, vectors):
    positions, velocities = vectors
    omega = np.array([0.0, 0.0, 7.292115146706979e-5])

    def run():
        m = erfa.c2t06a(MJD0, TT, MJD0, UT1, 1e-6, 2e-6)
        r = positions @ m.T
        v = velocities @ m.T - np.cross(omega, r)
        return r.ravel(), v.ravel()

    benchmark(run)


def test_gcrs_to_itrf_batch_flat_states(benchmark, vectors, epoch):
    flat_p, flat_v = vectors[0].ravel(), vectors[1].ravel()
    precision = norvane.enums.PerformancePriority.Precision
    benchmark(frames.GCRS.to_itrf_batch_flat, epoch, flat_p, flat_v, precision)


def test_teme_frame_transform_apply(benchmark, vectors, epoch):
    """10^6 single-vector calls of TEMEFrameTransform.apply (per-call cost of the Python boundary)."""
    transform = frames.TEMEFrameTransform(epoch, norvane.enums.ReferenceFrame.GCRS)
    pairs = [(tuple(p), tuple(v)) for p, v in zip(vectors[0][:N].tolist(), vectors[1][:N].tolist())]
    apply = transform.apply

    def run():
        for p, v in pairs:
            apply(p, v)

    benchmark.pedantic(run, rounds=3, iterations=1)


def test_teme_frame_transform_apply_batch_flat(benchmark, vectors, epoch):
    transform = frames.TEMEFrameTransform(epoch, norvane.enums.ReferenceFrame.GCRS)
    benchmark(transform.apply_batch_flat, vectors[0].ravel(), vectors[1].ravel())


SCALING = textwrap.dedent(
    """
    import os, sys, time
    import numpy as np
    import norvane
    norvane.set_thread_count(int(sys.argv[1]))
    epoch = norvane.time.ModifiedJulianDate(57750, 0, norvane.enums.TimeSystem.UTC)
    p = np.random.default_rng(1).normal(scale=7000.0, size=3_000_000)
    f = norvane.frames.GCRS.to_itrf_batch_flat
    prio = norvane.enums.PerformancePriority.Precision
    f(epoch, p, p, prio)
    best = min((lambda t0: (f(epoch, p, p, prio), time.perf_counter() - t0)[1])(time.perf_counter()) for _ in range(5))
    print(best)
    """
)


def test_thread_scaling_report():
    """Per-vector time of GCRS.to_itrf_batch_flat by pool size (printed with -s)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for threads in (1, 2, 4, os.cpu_count() or 1):
        out = subprocess.run(
            [sys.executable, "-c", SCALING, str(threads)], env=env, capture_output=True, text=True, check=True
        )
        seconds = float(out.stdout.strip())
        print(f"threads={threads}: {seconds / 1e6 * 1e9:.1f} ns per vector")
