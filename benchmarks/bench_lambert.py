"""Single-revolution Lambert solves: 10^5 random transfers natively (one core) and from Python
(`LambertIOD.solve`), beside lamberthub's izzo2015 on the same transfers at its default
tolerances. Every transfer must solve, and the native velocities agree with izzo2015's at 1e-6
relative.

Run on demand:  .venv/bin/python -m pytest benchmarks/bench_lambert.py -s
"""

import subprocess
import time

import lamberthub
import numpy as np
from conftest import build_native

from norvane.elements import CartesianState, CartesianVector
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.estimation import LambertIOD
from norvane.time import ModifiedJulianDate, TimeSpan

MU = 398600.4418
COUNT = 100_000
EPOCH = ModifiedJulianDate(60000, 0, TimeSystem.TT)


def random_transfers(seed, count):
    """Positions from LEO to beyond GEO in random directions (not within 2.6 degrees of 0 or 180
    apart), times of flight from five minutes to most of a day: elliptic and hyperbolic."""
    rng = np.random.default_rng(seed)
    r1 = rng.normal(size=(2 * count, 3))
    r2 = rng.normal(size=(2 * count, 3))
    r1 *= (rng.uniform(6600.0, 45000.0, 2 * count) / np.linalg.norm(r1, axis=1))[:, None]
    r2 *= (rng.uniform(6600.0, 45000.0, 2 * count) / np.linalg.norm(r2, axis=1))[:, None]
    cos_angle = np.einsum("ij,ij->i", r1, r2) / (np.linalg.norm(r1, axis=1) * np.linalg.norm(r2, axis=1))
    keep = np.abs(cos_angle) < 0.999
    r1, r2 = r1[keep][:count], r2[keep][:count]
    tof = np.exp(rng.uniform(np.log(300.0), np.log(80000.0), count))
    prograde = rng.integers(2, size=count).astype(float)
    return np.column_stack([r1, r2, tof, prograde])


def test_lambert_solves_per_second(tmp_path):
    cases = random_transfers(11, COUNT)
    case_file, out_file = tmp_path / "cases.f64", tmp_path / "out.f64"
    cases.astype("<f8").tofile(case_file)
    report = subprocess.run(
        [str(build_native("bench_lambert")), str(case_file), str(out_file)], check=True, capture_output=True, text=True
    ).stdout
    fields = dict(item.split("=") for item in report.split())
    native_ns = float(fields["ns_per_lookup"])
    native = np.fromfile(out_file, dtype="<f8").reshape(-1, 6)

    problems = [
        LambertIOD(
            CartesianState(EPOCH, ReferenceFrame.TEME, CartesianVector(*c[:3]), None),
            CartesianState(EPOCH + TimeSpan.from_seconds(c[6]), ReferenceFrame.TEME, CartesianVector(*c[3:6]), None),
            MU,
            bool(c[7]),
        )
        for c in cases
    ]
    python_failures = 0
    start = time.perf_counter()
    for problem in problems:
        try:
            problem.solve()
        except ValueError:
            python_failures += 1
    python_us = (time.perf_counter() - start) / COUNT * 1e6

    izzo_failures, compared = 0, 0
    start = time.perf_counter()
    reference = np.full((COUNT, 6), np.nan)
    for k, c in enumerate(cases):
        try:
            v1, v2 = lamberthub.izzo2015(MU, c[:3], c[3:6], c[6], M=0, prograde=bool(c[7]), low_path=True)
            reference[k, :3], reference[k, 3:] = v1, v2
        except ValueError:
            izzo_failures += 1
    izzo_us = (time.perf_counter() - start) / COUNT * 1e6

    both = ~np.isnan(native[:, 0]) & ~np.isnan(reference[:, 0])
    compared = int(both.sum())
    scale = np.linalg.norm(reference[both], axis=1)
    worst = float(np.max(np.linalg.norm(native[both] - reference[both], axis=1) / scale))
    print(
        f"\n{COUNT} random transfers: native {native_ns / 1000:.3f} us per solve "
        f"({1e9 / native_ns:,.0f} per second per core, allocations {fields['allocations']}, "
        f"failures {fields['failures']}); from Python {python_us:.2f} us per solve "
        f"(failures {python_failures}); lamberthub izzo2015 {izzo_us:.1f} us per solve "
        f"(failures {izzo_failures}); Python speed-up over izzo2015 {izzo_us / python_us:.0f}x; "
        f"{compared} compared, worst relative difference {worst:.1e}"
    )
    assert worst < 1e-6
    assert fields["failures"] == "0" and python_failures == 0
    assert izzo_us / python_us >= 20.0
