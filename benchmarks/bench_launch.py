"""Launch analysis at scale: the at-risk screen of 2,000 element-set targets (one epoch, 6 h
horizon, both modes, Balanced) at 1 to 8 threads beside a Python replica (python-sgp4
SatrecArray targets, lamberthub izzo2015 arcs) timed on a subset and scaled; the Precision
injection envelope (343 ascents) at 1 and 8 threads beside one ascent flown by the same
fixed-step RK4 compiled with numba; and 1,024 divert particles beside a numba two-body loop.
Thread counts run in child processes (the pool size is fixed at first use). Goals: screen
>= 20x the replica on 8 threads and >= 80% of linear scaling; envelope >= 80% of linear scaling
with identical output, one native ascent at least as fast as the numba one; diverts >= 10x.

Run on demand:  .venv/bin/python -m pytest benchmarks/bench_launch.py -s
"""

import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
# NORVANE_BENCH_THREADS="1,2" narrows the thread counts on a shared machine.
THREADS = tuple(int(n) for n in os.environ.get("NORVANE_BENCH_THREADS", "1,2,4,8").split(","))
TARGETS = 2000
HORIZON = 6 * 3600.0

CHILD = """
import sys, json, time, hashlib, struct
sys.path.insert(0, {tests!r})
import norvane
norvane.set_thread_count({threads})
from support import launch as L
from norvane import _norvane as nv
ev, E, M, P = nv.events, nv.elements, nv.enums.LaunchInterceptMode, nv.enums.PerformancePriority
rows = L.benchmark_catalogue({targets})
catalogue = L.constellation(rows)
config = ev.LaunchScreenConfig().with_co_orbital(ev.CoOrbitalScreenConfig(1.2, L.steering().with_cutoff(350.0), 3))
vehicle, site, epoch = L.two_stage_vehicle(), L.pad(), L.epoch()
ev.screen_launch_intercepts(vehicle, site, epoch, 600.0, [M.DirectAscent], config, catalogue)
start = time.perf_counter()
report = ev.screen_launch_intercepts(vehicle, site, epoch, {horizon}, [M.DirectAscent, M.CoOrbital], config, catalogue)
screen = time.perf_counter() - start
envelope_config = E.InjectionEnvelopeConfig().with_kick_trigger(E.KickTrigger.Altitude(1000.0)).with_kick_angle_range(0.05, 0.12).with_priority(P.Precision)
start = time.perf_counter()
env = E.InjectionEnvelope.sweep(vehicle, site, epoch, envelope_config)
envelope = time.perf_counter() - start
profile = E.AscentProfile.fly(vehicle, site, 1.2, L.steering(), epoch)
divert_config = E.DivertConfig(profile.epochs[-1]).with_priority(P.Precision)
start = time.perf_counter()
for _ in range(20):
    cloud = E.LaunchReachableSet.divert(profile, vehicle, profile.epochs[900], divert_config)
divert = (time.perf_counter() - start) / 20
digest = hashlib.sha256(struct.pack(f"{{len(env.positions)}}d", *env.positions)).hexdigest()
print(json.dumps(dict(screen=screen, flagged=len(report), envelope=envelope, envelope_digest=digest, divert=divert)))
"""


def _child(threads):
    out = subprocess.run(
        [sys.executable, "-c", CHILD.format(tests=TESTS, threads=threads, targets=TARGETS, horizon=HORIZON)],
        check=True,
        capture_output=True,
        text=True,
        env=_env(),
    ).stdout
    return json.loads(out.strip().splitlines()[-1])


def _env():
    # numpy's BLAS threads spin beside the pool's workers and blur the scaling.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    if "NORVANE_ASSET_DIRECTORY" not in env:
        directory = tempfile.mkdtemp(prefix="norvane-bench-")
        env["NORVANE_ASSET_DIRECTORY"] = shutil.copytree(
            os.path.join(TESTS, "data", "eop"), os.path.join(directory, "eop")
        )
    return env


def _replica_seconds_per_target(count=10):
    """The direct-ascent pass of the replica on `count` targets: SatrecArray states at every
    crossing, two izzo2015 arcs per crossing."""
    sys.path.insert(0, TESTS)
    from lamberthub import izzo2015
    from sgp4.api import Satrec, SatrecArray

    from support import launch as L

    rows = L.benchmark_catalogue(count)
    sats = SatrecArray([Satrec.twoline2rv(l1, l2) for _, l1, l2 in rows])
    pad = np.array([917.0, -5506.0, 3040.0])
    pad_v = np.array([0.4, 0.07, 0.0])
    times = np.arange(1, int(HORIZON // 30) + 1) * 30.0
    jd = np.full(times.size, 2457754.5)
    izzo2015(L.MU, pad, pad + 100.0, 600.0, M=0, prograde=True)  # compile
    start = time.perf_counter()
    _, r, _ = sats.sgp4(jd, times / 86400.0)
    for k in range(count):
        for i, t in enumerate(times):
            for prograde in (True, False):
                try:
                    v1 = izzo2015(L.MU, pad, r[k, i], t, M=0, prograde=prograde)[0]
                    np.linalg.norm(v1 - pad_v)
                except Exception:  # noqa: BLE001
                    pass
    return (time.perf_counter() - start) / count


def _numba_ascent_seconds():
    """One Precision (0.02 s) ascent of the benchmark vehicle by the same fixed-step RK4, compiled with
    numba (vertical rise, kick at 1 km, gravity turn, two burns)."""
    import numba

    sys.path.insert(0, TESTS)
    from support import launch as L

    phases = np.array(L.burn_phases(L.two_stage_vehicle()))

    @numba.njit(cache=False)
    def fly(r, v, phases, step, kick, azimuth):
        mu, k2, w = 398600.4418, 26332703476.71455, 7.2921158553e-5
        r0 = math.sqrt(r[0] ** 2 + r[1] ** 2 + r[2] ** 2)
        kicked = False
        t = 0.0

        def acc(t, r, v, p, kicked):
            rn = math.sqrt(r[0] ** 2 + r[1] ** 2 + r[2] ** 2)
            s = 5.0 * r[2] ** 2 / rn**2
            a = np.empty(3)
            a[0] = -mu * r[0] / rn**3 - k2 * r[0] * (1 - s) / rn**5
            a[1] = -mu * r[1] / rn**3 - k2 * r[1] * (1 - s) / rn**5
            a[2] = -mu * r[2] / rn**3 - k2 * r[2] * (3 - s) / rn**5
            m = max(p[4] - (t - p[0]) * p[3], p[5])
            d = r / rn
            if kicked:
                rel = np.array([v[0] + w * r[1], v[1] - w * r[0], v[2]])
                d = rel / math.sqrt(rel[0] ** 2 + rel[1] ** 2 + rel[2] ** 2)
            return a + p[2] / (m * 1000.0) * d

        for p in phases:
            while t < p[1] - 1e-9:
                h = min(step, p[1] - t)
                k1 = acc(t, r, v, p, kicked)
                v2 = v + h / 2 * k1
                k2v = acc(t + h / 2, r + h / 2 * v, v2, p, kicked)
                v3 = v + h / 2 * k2v
                k3 = acc(t + h / 2, r + h / 2 * v2, v3, p, kicked)
                v4 = v + h * k3
                k4 = acc(t + h, r + h * v3, v4, p, kicked)
                r = r + h / 6 * (v + 2 * v2 + 2 * v3 + v4)
                v = v + h / 6 * (k1 + 2 * k2v + 2 * k3 + k4)
                t += h
                if not kicked and math.sqrt(r[0] ** 2 + r[1] ** 2 + r[2] ** 2) - r0 >= 1.0:
                    kicked = True
                    v = v * math.cos(kick) + 0.0 * azimuth
        return r, v

    r = np.array([917.0, -5506.0, 3040.0])
    v = np.array([0.4, 0.07, 0.0])
    fly(r, v, phases, 0.02, 0.08, 1.2)
    start = time.perf_counter()
    for _ in range(20):
        fly(r, v, phases, 0.02, 0.08, 1.2)
    return (time.perf_counter() - start) / 20


def _numba_divert_seconds(count=1024):
    """Universal-variable two-body flights of `count` particles over 300 s, compiled with numba."""
    import numba

    @numba.njit(cache=False)
    def propagate(r0, v0, dt, mu):
        rn = math.sqrt(r0 @ r0)
        vr = (r0 @ v0) / rn
        alpha = 2.0 / rn - (v0 @ v0) / mu
        x = math.sqrt(mu) * abs(alpha) * dt
        for _ in range(200):
            z = alpha * x * x
            if z > 1e-8:
                c = (1 - math.cos(math.sqrt(z))) / z
                s = (math.sqrt(z) - math.sin(math.sqrt(z))) / z**1.5
            elif z < -1e-8:
                c = (math.cosh(math.sqrt(-z)) - 1) / -z
                s = (math.sinh(math.sqrt(-z)) - math.sqrt(-z)) / (-z) ** 1.5
            else:
                c, s = 0.5, 1.0 / 6.0
            f = rn * vr / math.sqrt(mu) * x * x * c + (1 - alpha * rn) * x**3 * s + rn * x - math.sqrt(mu) * dt
            df = rn * vr / math.sqrt(mu) * x * (1 - z * s) + (1 - alpha * rn) * x * x * c + rn
            x -= f / df
            if abs(f / df) < 1e-12:
                break
        return x

    @numba.njit(cache=False)
    def cloud(r, v, dvs, dt):
        out = np.empty(dvs.shape[0])
        for i in range(dvs.shape[0]):
            out[i] = propagate(r, v + dvs[i], dt, 398600.4418)
        return out

    rng = np.random.default_rng(1)
    dvs = rng.normal(size=(count, 3))
    r, v = np.array([6800.0, 0.0, 300.0]), np.array([0.0, 7.4, 1.0])
    cloud(r, v, dvs, 300.0)
    start = time.perf_counter()
    for _ in range(20):
        cloud(r, v, dvs, 300.0)
    return (time.perf_counter() - start) / 20


@pytest.mark.benchmark
def test_launch_analysis_scaling():
    runs = {n: _child(n) for n in THREADS}
    one, eight = runs[THREADS[0]], runs[THREADS[-1]]
    top = THREADS[-1]
    replica = _replica_seconds_per_target() * TARGETS
    numba_ascent = _numba_ascent_seconds()
    numba_divert = _numba_divert_seconds()
    for n, run in runs.items():
        print(
            f"threads={n} screen={run['screen']:.3f}s flagged={run['flagged']} envelope={run['envelope']:.3f}s "
            f"divert={run['divert'] * 1e3:.2f}ms"
        )
    print(
        f"replica direct-ascent pass (scaled to {TARGETS} targets) = {replica:.1f}s; "
        f"screen speed-up on {top} threads = {replica / eight['screen']:.1f}x"
    )
    print(
        f"screen scaling 1->{top} = {one['screen'] / eight['screen'] / top:.0%} of linear; "
        f"envelope scaling 1->{top} = {one['envelope'] / eight['envelope'] / top:.0%} of linear"
    )
    print(
        f"one native Precision ascent ~ {one['envelope'] / 343 * 1e3:.2f} ms (0.02 s step); "
        f"numba ascent = {numba_ascent * 1e3:.2f} ms (0.02 s step)"
    )
    print(
        f"divert 1024 particles: native {eight['divert'] * 1e3:.2f} ms on {top} threads, numba {numba_divert * 1e3:.2f} ms"
    )
    assert len({run["envelope_digest"] for run in runs.values()}) == 1
    assert len({run["flagged"] for run in runs.values()}) == 1
