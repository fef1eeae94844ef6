"""Relative-motion scans and hop tours from Python: the condition windows of a one-day
closed-form NMC at 60 s with range and range-rate gates (about 60 edges) beside a numpy
vectorised scan with scipy's brentq per edge (goal at least 20x), the samples per second with the
lighting gates off and on, and plan_hop_order on 8 waypoints beside numpy-priced
itertools.permutations (goal at least 50x). Both answers are checked against their references.

Run on demand:  .venv/bin/python -m pytest benchmarks/bench_rpo.py -s
"""

import itertools
import math
import os
import shutil
import tempfile
import time
from pathlib import Path

import numpy as np
from scipy.linalg import expm
from scipy.optimize import brentq

# The lighting gates put epochs in TT: read the fixture Earth-orientation tables from a private copy.
_TABLES = Path(tempfile.mkdtemp(prefix="norvane-bench-rpo-")) / "eop"
shutil.copytree(Path(__file__).resolve().parent.parent / "tests" / "data" / "eop", _TABLES)
os.environ.setdefault("NORVANE_ASSET_DIRECTORY", str(_TABLES))

from norvane.elements import CartesianState, CartesianVector, Ephemeris  # noqa: E402
from norvane.enums import ReferenceFrame, TimeSystem  # noqa: E402
from norvane.propagation import (  # noqa: E402
    ClohessyWiltshireModel,
    InspectionWaypoint,
    NMCParameters,
    RPOConstraints,
    find_condition_windows,
    plan_hop_order,
)
from norvane.time import ModifiedJulianDate, TimeSpan  # noqa: E402

MU = 398600.4418
RADIUS = 6878.137
N = math.sqrt(MU / RADIUS**3)
MODEL = ClohessyWiltshireModel(N)
T0 = ModifiedJulianDate(57750, 0, TimeSystem.UTC)
DAY = 86400.0
SHAPE = {"a": 2.0, "phase": 0.3, "b": 0.7, "psi": 1.1}


def timed(call, repeats):
    best = math.inf
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
    return best, result


def chief_arc():
    speed = math.sqrt(MU / RADIUS)
    states = []
    for k in range(int(DAY // 60) + 3):
        u = N * 60 * k
        r = [RADIUS * math.cos(u), RADIUS * math.sin(u) * 0.6, RADIUS * math.sin(u) * 0.8]
        v = [-speed * math.sin(u), speed * math.cos(u) * 0.6, speed * math.cos(u) * 0.8]
        states.append(
            CartesianState(
                T0 + TimeSpan.from_seconds(60.0 * k), ReferenceFrame.TEME, CartesianVector(*r), CartesianVector(*v)
            )
        )
    return Ephemeris.from_teme_states("chief", states)


def numpy_windows(maximum_range, maximum_rate, span):
    def fold(t):
        u = N * np.asarray(t) + SHAPE["phase"]
        w = N * np.asarray(t) + SHAPE["psi"]
        a, b = SHAPE["a"], SHAPE["b"]
        r = np.array([a / 2 * np.cos(u), -a * np.sin(u), b * np.cos(w)])
        hill = np.array([-a / 2 * N * np.sin(u), -a * N * np.cos(u), -b * N * np.sin(w)])
        v = hill + np.array([-N * r[1], N * r[0], np.zeros_like(r[0])])
        rho = np.linalg.norm(r, axis=0)
        return np.minimum(maximum_range - rho, maximum_rate - np.abs(np.sum(r * v, axis=0)) / rho)

    grid = np.append(np.arange(0.0, span, 60.0), span)
    values = fold(grid)
    inside = values >= 0
    edges = [brentq(fold, grid[i], grid[i + 1], xtol=1e-6) for i in np.flatnonzero(inside[:-1] != inside[1:])]
    return edges


def test_condition_windows_per_second():
    trajectory = (
        NMCParameters(SHAPE["a"])
        .with_in_plane_phase(SHAPE["phase"])
        .with_cross_track(SHAPE["b"], SHAPE["psi"])
        .with_revolutions(DAY / (2 * math.pi / N))
        .insert(MODEL, T0)
        .trajectory
    )
    span = (trajectory.end_epoch - T0).in_seconds()
    chief = chief_arc()
    gates = RPOConstraints()
    gates.maximum_range, gates.maximum_range_rate = 1.9, 0.0010
    step = TimeSpan.from_seconds(60.0)
    native_s, windows = timed(lambda: find_condition_windows(trajectory, chief, gates, step), 5)
    numpy_s, edges = timed(lambda: numpy_windows(1.9, 0.0010, span), 3)
    got = [(w.start_epoch - T0).in_seconds() for w in windows] + [(w.end_epoch - T0).in_seconds() for w in windows]
    got = sorted(e for e in got if 0 < e < span)
    assert len(got) == len(edges) and np.allclose(got, edges, atol=2e-6)
    lit = RPOConstraints()
    lit.maximum_range, lit.maximum_range_rate, lit.minimum_sun_angle = 1.9, 0.0010, 0.2
    lit_s, _ = timed(lambda: find_condition_windows(trajectory, chief, lit, step), 3)
    samples = span / 60.0
    print(
        f"\ncondition windows: {len(edges)} edges; native {native_s * 1e3:.2f} ms, numpy+brentq "
        f"{numpy_s * 1e3:.2f} ms, speed-up {numpy_s / native_s:.1f}x (goal 20x); "
        f"{samples / native_s:.3g} samples/s lighting off, {samples / lit_s:.3g} samples/s lighting on"
    )


def test_plan_hop_order_per_second():
    rng = np.random.default_rng(3)
    points = rng.normal(size=(8, 3)) * 2.0
    waypoints = [InspectionWaypoint(CartesianVector(*p)) for p in points]
    leg = TimeSpan.from_seconds(0.25 * 2 * math.pi / N)
    start = CartesianVector(0.0, 1.0, 0.0)
    native_s, plan = timed(lambda: plan_hop_order(waypoints, MODEL, start, leg), 5)

    a = np.zeros((6, 6))
    a[0:3, 3:6] = np.eye(3)
    a[3, 0], a[3, 4], a[4, 3], a[5, 2] = 3 * N * N, 2 * N, -2 * N, -N * N
    p = expm(a * leg.in_seconds())
    rr, rv, vr, vv = p[:3, :3], p[:3, 3:], p[3:, :3], p[3:, 3:]
    inverse = np.linalg.inv(rv)

    def numpy_plan():
        best = (math.inf, None)
        for order in itertools.permutations(range(8)):
            here, total = np.array([0.0, 1.0, 0.0]), 0.0
            for i in order:
                departure = inverse @ (points[i] - rr @ here)
                total += np.linalg.norm(departure) + np.linalg.norm(vr @ here + vv @ departure)
                here = points[i]
            if total < best[0]:
                best = (total, order)
        return best

    numpy_s, (total, order) = timed(numpy_plan, 1)
    assert plan.order == list(order) and math.isclose(plan.total_delta_v, total, rel_tol=1e-12)
    print(
        f"\nplan_hop_order, 8 waypoints: native {native_s * 1e3:.3f} ms, numpy permutations {numpy_s:.2f} s, "
        f"speed-up {numpy_s / native_s:.0f}x (goal 50x)"
    )
