"""Probability of collision: the Foster 2-D Pc per call beside scipy's `quad` of the same
disk integrand with `ndtr`; natively (one core) over the test CDMs and 10,000 random encounters
(tiny sigmas, elongated covariances, hard-body radii larger than the miss) beside scipy's
`dblquad` of the Gaussian over the disk on a sample of them; and the Monte Carlo estimate with
10^6 samples at one to eight threads (each pool size in a child process: the pool is sized once
per process).

    .venv/bin/python benchmarks/bench_probability_of_collision.py [--threads 8] [--samples 1000000]

The goals: Foster at least 20x scipy per call and at most 5 us per native call; Monte Carlo at
least 80% of linear scaling to eight threads.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time

import numpy as np
from scipy import integrate, special

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.append(os.path.join(ROOT, "tests"))

from conftest import build_native  # noqa: E402

from support.pc_cases import cdm_pair  # noqa: E402

CASES = ["AlfanoTestCase01.cdm", "AlfanoTestCase05.cdm", "AlfanoTestCase09.cdm"]
HBR = {"AlfanoTestCase01.cdm": 15.0, "AlfanoTestCase05.cdm": 10.0, "AlfanoTestCase09.cdm": 6.0}


def encounter_plane(sa, sb, ca, cb):
    """(x0, y0, sigma1, sigma2) in the principal frame of the projected covariance, numpy."""
    r = np.array([sb.position.x - sa.position.x, sb.position.y - sa.position.y, sb.position.z - sa.position.z])
    v = np.array([sb.velocity.x - sa.velocity.x, sb.velocity.y - sa.velocity.y, sb.velocity.z - sa.velocity.z])
    cov = np.array(ca.matrix)[:3, :3] + np.array(cb.matrix)[:3, :3]
    u = v / np.linalg.norm(v)
    miss = r - u * (u @ r)
    e1 = miss / np.linalg.norm(miss)
    e2 = np.cross(u, e1)
    e = np.array([e1, e2])
    p = e @ cov @ e.T
    w, vec = np.linalg.eigh(p)
    xy = vec.T @ (e @ r)
    return xy[1], xy[0], math.sqrt(w[1]), math.sqrt(w[0])


def scipy_disk(x0, y0, s1, s2, radius):
    def f(t):
        c = radius * math.cos(t)
        xi = radius * math.sin(t)
        phi = math.exp(-0.5 * ((xi - x0) / s1) ** 2) / (s1 * math.sqrt(2 * math.pi))
        return c * phi * (special.ndtr((c - y0) / s2) - special.ndtr((-c - y0) / s2))

    return integrate.quad(f, -math.pi / 2, math.pi / 2, epsabs=1e-12, epsrel=1e-10)[0]


def per_call(run, repeats):
    best = math.inf
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(repeats):
            run()
        best = min(best, (time.perf_counter() - start) / repeats)
    return best


def foster():
    from norvane.enums import HBRShape
    from norvane.events import CloseApproachReport

    rows = []
    for name in CASES:
        sa, sb, ca, cb = cdm_pair(name)
        half = HBR[name] / 2
        ours = per_call(lambda: CloseApproachReport.get_probability_of_collision(sa, sb, ca, cb, half, half), 2000)
        plane = encounter_plane(sa, sb, ca, cb)
        theirs = per_call(lambda: scipy_disk(*plane, HBR[name] / 1000), 50)
        pc = CloseApproachReport.get_probability_of_collision(sa, sb, ca, cb, half, half)
        # The square needs four normal values and no quadrature: its call is the cost of the
        # Python boundary, the input checks and the projection.
        boundary = per_call(
            lambda: CloseApproachReport.get_probability_of_collision_with_shape(
                sa, sb, ca, cb, half, half, HBRShape.Square
            ),
            2000,
        )
        rows.append((name, ours, theirs, pc, scipy_disk(*plane, HBR[name] / 1000), boundary))
    return rows


def random_encounters(seed, count):
    """Rows of (relative position, relative velocity, combined position covariance, radius) in km
    and km/s: LEO-like relative speeds in random directions, sigmas from 1e-5 to 30x the radius,
    elongations to 1e-4, misses from zero to a few times the larger of radius and sigma."""
    rng = np.random.default_rng(seed)
    rows = []
    for _ in range(count):
        radius = 10 ** rng.uniform(-3.0, -1.5)
        s1 = radius * 10 ** rng.uniform(-5.0, 1.5)
        s2 = s1 * 10 ** rng.uniform(-4.0, 0.0)
        s3 = s1 * 10 ** rng.uniform(-2.0, 0.0)
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        cov = q @ np.diag([s1 * s1, s2 * s2, s3 * s3]) @ q.T
        v = rng.normal(size=3)
        v *= rng.uniform(0.01, 15.0) / np.linalg.norm(v)
        miss = rng.normal(size=3)
        miss -= v * (miss @ v) / (v @ v)
        miss *= max(radius, s1) * rng.uniform(0.0, 4.0) / np.linalg.norm(miss)
        rows.append(np.concatenate([miss, v, cov.ravel(order="F"), [radius]]))
    return np.array(rows)


def cdm_encounters():
    rows = []
    for name in CASES:
        sa, sb, ca, cb = cdm_pair(name)
        r = [sb.position.x - sa.position.x, sb.position.y - sa.position.y, sb.position.z - sa.position.z]
        v = [sb.velocity.x - sa.velocity.x, sb.velocity.y - sa.velocity.y, sb.velocity.z - sa.velocity.z]
        cov = np.array(ca.matrix)[:3, :3] + np.array(cb.matrix)[:3, :3]
        rows.append(np.concatenate([r, v, cov.ravel(order="F"), [HBR[name] / 1000]]))
    return np.array(rows)


def dblquad_disk(row):
    """scipy `dblquad` of the projected Gaussian over the disk, in the encounter plane."""
    r, v, cov, radius = row[:3], row[3:6], row[6:15].reshape(3, 3, order="F"), row[15]
    u = v / np.linalg.norm(v)
    e1 = r - u * (u @ r)
    e1 = e1 / np.linalg.norm(e1) if np.linalg.norm(e1) > 1e-12 else np.cross(u, [1.0, 0.0, 0.0])
    e1 /= np.linalg.norm(e1)
    e = np.array([e1, np.cross(u, e1)])
    p = e @ cov @ e.T
    inverse = np.linalg.inv(p)
    norm = 1.0 / (2 * math.pi * math.sqrt(np.linalg.det(p)))
    centre = e @ r

    def density(y, x):
        d = np.array([x, y]) - centre
        return norm * math.exp(-0.5 * d @ inverse @ d)

    return integrate.dblquad(
        density,
        -radius,
        radius,
        lambda x: -math.sqrt(max(radius * radius - x * x, 0.0)),
        lambda x: math.sqrt(max(radius * radius - x * x, 0.0)),
        epsabs=1e-13,
        epsrel=1e-10,
    )[0]


def native_foster(rows, directory):
    cases, out = os.path.join(directory, "pc_cases.f64"), os.path.join(directory, "pc_out.f64")
    rows.astype("<f8").tofile(cases)
    report = subprocess.run([str(build_native("bench_pc")), cases, out], check=True, capture_output=True, text=True)
    fields = dict(item.split("=") for line in report.stdout.split() for item in [line] if "=" in item)
    return float(fields["ns_per_lookup"]), int(fields["allocations"]), np.fromfile(out, dtype="<f8")


CHILD = """
import json, sys, time
sys.path.insert(0, TESTS)
import norvane
threads, samples = json.loads(sys.stdin.read())
norvane.set_thread_count(threads)
from norvane.events import CloseApproachReport, MonteCarloPcSettings
from support.pc_cases import cdm_pair
sa, sb, ca, cb = cdm_pair("AlfanoTestCase01.cdm")
settings = MonteCarloPcSettings(samples=samples)
best = 1e9
for _ in range(3):
    t = time.perf_counter()
    r = CloseApproachReport.get_monte_carlo_probability_of_collision(sa, sb, ca, cb, 7.5, 7.5, settings)
    best = min(best, time.perf_counter() - t)
print(json.dumps({"seconds": best, "hits": r.hits}))
""".replace("TESTS", repr(os.path.join(ROOT, "tests")))


def monte_carlo(threads, samples):
    out = subprocess.run(
        [sys.executable, "-c", CHILD],
        input=json.dumps([threads, samples]),
        check=True,
        capture_output=True,
        text=True,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--samples", type=int, default=1_000_000)
    args = parser.parse_args()

    print("Foster 2-D Pc per call (norvane vs scipy quad + ndtr of the same integrand)")
    for name, ours, theirs, pc, reference, boundary in foster():
        print(
            f"  {name}: {ours * 1e6:8.2f} us vs {theirs * 1e6:9.2f} us  ({theirs / ours:6.1f}x)  "
            f"Pc {pc:.9e} vs {reference:.9e}; boundary, checks and projection (square shape) {boundary * 1e6:.2f} us"
        )

    import tempfile

    with tempfile.TemporaryDirectory() as directory:
        for label, rows, sample in (
            ("test CDMs", cdm_encounters(), None),
            ("10,000 random encounters", random_encounters(7, 10_000), 300),
        ):
            ns, allocations, pcs = native_foster(rows, directory)
            picked = range(len(rows)) if sample is None else np.random.default_rng(1).choice(len(rows), sample, False)
            start = time.perf_counter()
            reference = np.array([dblquad_disk(rows[i]) for i in picked])
            peer = (time.perf_counter() - start) / len(reference)
            ours = pcs[list(picked)]
            worst = np.max(np.abs(ours - reference) / np.maximum(np.abs(reference), 1e-300), initial=0.0)
            worst_abs = np.max(np.abs(ours - reference), initial=0.0)
            print(
                f"Foster native, {label}: {ns / 1000:.3f} us per call (one core, allocations {allocations}); "
                f"scipy dblquad {peer * 1e6:.1f} us per call on {len(reference)} of them: {peer * 1e9 / ns:.0f}x; "
                f"largest difference {worst:.1e} relative, {worst_abs:.1e} absolute (dblquad's own error 1e-10)"
            )
    print(f"(load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores)")

    print(f"Monte Carlo, {args.samples} samples (LinearRelative)")
    counts = sorted({1, 2, 4, args.threads})
    results = {n: monte_carlo(n, args.samples) for n in counts}
    base = results[1]["seconds"]
    for n in counts:
        r = results[n]
        speedup = base / r["seconds"]
        print(
            f"  {n} threads: {r['seconds'] * 1e3:8.1f} ms  speedup {speedup:5.2f}  "
            f"efficiency {speedup / n:5.1%}  hits {r['hits']}"
        )
    assert len({r["hits"] for r in results.values()}) == 1, "hits differ between pool sizes"


if __name__ == "__main__":
    main()
