"""The far-field Lambert sweep: `sweep_lambert_legs` over one day at T/8 departure and
time-of-flight steps (a 500 km target, a chaser 30 km lower and 2 degrees behind, a drift orbit
2 km up closing a 50 km gap), beside a Python loop over the same grid that looks the two arcs up
with scipy's CubicHermiteSpline and solves each pair with hapsira's numba izzo where it imports,
else lamberthub's izzo2015. Both must pick the same pair; the goal is at least 20x per pair.

Run on demand:  .venv/bin/python benchmarks/bench_lambert_sweep.py [--repeat 5]
"""

import argparse
import math
import sys
import time
from pathlib import Path

import numpy as np
from scipy.interpolate import CubicHermiteSpline

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from norvane.elements import CartesianState, Ephemeris  # noqa: E402
from norvane.enums import ReferenceFrame  # noqa: E402
from norvane.propagation import DriftOrbit, sweep_lambert_legs  # noqa: E402
from norvane.time import TimeSpan  # noqa: E402
from support.rpo import MU, PERIOD, RADIUS, T0, N, at, vec  # noqa: E402

DAY = 86400.0
ARC_STEP = 60.0
INCLINATION = 0.9
OFFSET, GAP = 2.0, 50.0


def izzo_solver():
    try:
        from hapsira.core.iod import izzo  # noqa: PLC0415

        def solve(r1, r2, tof):
            return izzo(MU, r1, r2, tof, 0, True, True, 35, 1e-5, 1e-7)

        return "hapsira core.iod.izzo (numba)", solve
    except ImportError:
        from lamberthub import izzo2015  # noqa: PLC0415

        def solve(r1, r2, tof):
            return izzo2015(MU, r1, r2, tof, M=0, prograde=True)

        return "lamberthub izzo2015 (hapsira not installed)", solve


def ring(radius, phase):
    n = math.sqrt(MU / radius**3)
    speed = math.sqrt(MU / radius)
    c, s = math.cos(INCLINATION), math.sin(INCLINATION)
    times = np.arange(0.0, DAY + ARC_STEP, ARC_STEP)
    u = phase + n * times
    r = radius * np.stack([np.cos(u), np.sin(u) * c, np.sin(u) * s], axis=1)
    v = speed * np.stack([-np.sin(u), np.cos(u) * c, np.cos(u) * s], axis=1)
    states = [CartesianState(at(t), ReferenceFrame.TEME, vec(ri), vec(vi)) for t, ri, vi in zip(times, r, v)]
    return Ephemeris.from_teme_states("ring", states), times, r, v


def python_sweep(solve, chaser, target, step, horizon):
    _, times, rc, vc = chaser
    _, _, rt, vt = target
    # Cubic Hermite lookups of position from the knots' positions and velocities, the velocity
    # being the spline's derivative, as the native arcs interpolate.
    pc, pt = CubicHermiteSpline(times, rc, vc), CubicHermiteSpline(times, rt, vt)
    vcs, vts = pc.derivative(), pt.derivative()
    best, pairs = None, 0
    for p in range(int(horizon // step) + 1):
        d = p * step
        r1, v1 = pc(d), vcs(d)
        for k in range(1, int((horizon - d) // step) + 1):
            a = d + k * step
            r, v = pt(a), vts(a)
            h = np.cross(r, v)
            h_hat, r_hat = h / np.linalg.norm(h), r / np.linalg.norm(r)
            theta = GAP / np.linalg.norm(r)
            r_new = math.cos(theta) * r_hat + math.sin(theta) * np.cross(h_hat, r_hat)
            radius = np.linalg.norm(r) + OFFSET
            r2, w = radius * r_new, math.sqrt(MU / radius) * np.cross(h_hat, r_new)
            pairs += 1
            try:
                w1, w2 = solve(r1, r2, a - d)
            except Exception:  # noqa: BLE001 - an unsolved pair is skipped, as natively
                continue
            cost = np.linalg.norm(w1 - v1) + np.linalg.norm(w - w2)
            if best is None or cost < best[0]:
                best = (cost, d, a)
    return best, pairs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    chaser, target = ring(RADIUS - 30.0, -math.radians(2.0)), ring(RADIUS, 0.0)
    drift = DriftOrbit(OFFSET, GAP)
    step = TimeSpan.from_seconds(PERIOD / 8.0)
    deadline = at(DAY)
    coast = drift.get_gap_closure_duration(N).in_seconds()
    horizon = DAY - coast

    times = []
    for _ in range(args.repeat):
        start = time.perf_counter()
        leg = sweep_lambert_legs(chaser[0], target[0], drift, T0, deadline, step, step, N, MU)
        times.append(time.perf_counter() - start)
    native = min(times)

    name, solve = izzo_solver()
    solve(np.array([7000.0, 0, 0]), np.array([0, 7000.0, 0]), 1500.0)  # compile or warm up
    start = time.perf_counter()
    best, pairs = python_sweep(solve, chaser, target, step.in_seconds(), horizon)
    reference = time.perf_counter() - start

    offsets = ((leg.departure_epoch - T0).in_seconds(), (leg.arrival_epoch - T0).in_seconds())
    same = best is not None and all(abs(a - b) < 1e-6 for a, b in zip(offsets, best[1:]))
    print(f"grid: {pairs} pairs over one day at T/8 = {step.in_seconds():.1f} s")
    print(f"native sweep_lambert_legs: {native * 1e3:.2f} ms  ({native / pairs * 1e6:.2f} us per pair)")
    print(
        f"Python loop, {name} + CubicHermiteSpline: {reference * 1e3:.1f} ms ({reference / pairs * 1e6:.1f} us per pair)"
    )
    print(f"speed-up per pair: {reference / native:.1f}x (goal >= 20x); same pair: {same}")
    print(f"native leg: {leg!r}; reference cost {best[0]:.9f} km/s")


if __name__ == "__main__":
    main()
