"""Effect scheduling at scale, on bench_scheduling.py's network (20 sensors on 10 sites) and
`--count` LEO targets over 12 h: 40% Custody with covariances, 20% Characterization of 900 s, 20%
ThreatAssessment, 20% Identification, backfill Hybrid, local search off. The effect run (merge, credits,
collateral and the residual solve included) is timed beside the plain run of the same lowered
requests on one prepared context (goal: at most 2.5x), and repeated on `--threads` to show the
same schedule. Then the position-error samples of `--custody` Custody targets through
`deconstruct` beside a numpy linear propagation of their covariances vectorised over the targets
(universal-variable Kepler steps differenced into the transition matrices; goal: at least 5x on
one thread).

    .venv/bin/python benchmarks/bench_effect_scheduling.py [--count 10000] [--threads 8] [--custody 4000]

Measured on a shared 8-core machine (--threads 3): 10^4 targets, context 95 s, plain run 127 s,
effect run 263 s (2.08x), the same schedule on 1 and 3 threads; 4,000 custody targets'
samples 0.16 s through deconstruct against 2.3 s for numpy (14.6x).
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_horizon_access  # noqa: E402  (the population and the reference tables)

SETUP = """
import hashlib, json, math, sys, time
import norvane
from norvane.bodies import GroundStation, Satellite, Sensor, SensorNetwork, SensorSteeringConstraints
from norvane.elements import TLE, GeodeticPosition
from norvane.enums import CovarianceType, ReferenceFrame, SDAMissionEffect, SensorDowntimeStrategy, TimeSystem
from norvane.estimation import CovarianceMatrix
from norvane.events import SDAEffectRequest, SensorSchedulingOptions
from norvane.time import ModifiedJulianDate, TimeSpan
threads, lines, sites, mjd = json.loads(sys.stdin.read())
norvane.set_thread_count(threads)
start = ModifiedJulianDate(mjd, 0, TimeSystem.UTC)
end = ModifiedJulianDate(mjd, 43_200_000_000_000, TimeSystem.UTC)
covariance = CovarianceMatrix.from_matrix(
    [[(0.1**2 if i < 3 else 1e-12) if i == j else 0.0 for j in range(6)] for i in range(6)],
    CovarianceType.Inertial(ReferenceFrame.TEME))
def effect_of(k, satellite):
    kind = k % 5
    if kind in (0, 1):
        satellite.cartesian_state = satellite.get_state_at_epoch(start)
        satellite = satellite.with_covariance(covariance)
        return SDAEffectRequest(satellite, 2 + k % 3, SDAMissionEffect.Custody(5.0, 1e-5))
    if kind == 2:
        return SDAEffectRequest(satellite, 2, SDAMissionEffect.Characterization(TimeSpan.from_seconds(900.0)))
    if kind == 3:
        return SDAEffectRequest(satellite, 1 if k % 100 == 3 else 3, SDAMissionEffect.ThreatAssessment(
            TimeSpan.from_seconds(4 * 3600.0), TimeSpan.from_seconds(30.0)), 2.0)
    return SDAEffectRequest(satellite, 4, SDAMissionEffect.Identification)
effects = []
for k, (l1, l2) in enumerate(lines):
    satellite = Satellite.from_tle(TLE(l1, l2))
    effects.append(effect_of(k, satellite))
"""

SCHEDULE = (
    SETUP
    + """
network = SensorNetwork()
for k, (lat, lon, alt) in enumerate(sites):
    station = GroundStation(GeodeticPosition(math.radians(lat), math.radians(lon), alt))
    for m in range(2):
        sensor = Sensor().with_id(f"site{k}-{m}")
        c = sensor.constraints
        c.minimum_earth_angle = math.radians(100.0)
        c.maximum_target_angle = math.radians(60.0)
        sensor.constraints = c
        sensor.steering_constraints = SensorSteeringConstraints(math.radians(1.0), 2.0, 3.0)
        station.add_sensor(sensor)
    network.add_ground_station(station)
lowered = [e.deconstruct(start, end) for e in effects]
out = {}
t = time.perf_counter()
context = network.prepare_scheduling_context(lowered, start, end)
out["context_s"] = time.perf_counter() - t
# Local search off: its passes dominate both runs alike at this scale.
options = SensorSchedulingOptions(local_search_pass_cap=0, downtime_strategy=SensorDowntimeStrategy.Hybrid)
t = time.perf_counter()
plain = network.schedule_with_context(context, lowered, options)
out["plain_s"] = time.perf_counter() - t
t = time.perf_counter()
effect = network.schedule_effects_with_context(context, effects, options)
out["effect_s"] = time.perf_counter() - t
out["effect_looks"] = len(effect.scheduled_tasks)
out["plain_looks"] = len(plain.scheduled_tasks)
out["effect_objective"] = effect.achieved_effect_objective
out["plain_objective"] = plain.achieved_effect_objective
out["covered"] = sum(1 for u in effect.unscheduled_tasks if u.reason == "demand already covered by credited looks")
digest = hashlib.sha256()
for look in effect.scheduled_tasks:
    digest.update(repr((look.sensor.id, look.target.id, look.start, look.end)).encode())
for report in effect.achieved_effects:
    digest.update(repr(([k.get_name() for k in report.credit_kinds], report.achieved_quality)).encode())
out["digest"] = digest.hexdigest()
print(json.dumps(out), flush=True)
"""
)

SAMPLES = (
    SETUP
    + """
custody = [e for k, e in enumerate(effects) if k % 5 in (0, 1)]
def vector(v):
    return [v.x, v.y, v.z]
states = [(vector(e.satellite.cartesian_state.position), vector(e.satellite.cartesian_state.velocity)) for e in custody]
t = time.perf_counter()
for e in custody:
    e.deconstruct(start, end)
print(json.dumps({"count": len(custody), "deconstruct_s": time.perf_counter() - t, "states": states}), flush=True)
"""
)

EGM96_MU = 398600.4415


def stumpff(z):
    c = np.empty_like(z)
    s = np.empty_like(z)
    pos, neg = z > 1e-8, z < -1e-8
    mid = ~(pos | neg)
    r = np.sqrt(z[pos])
    c[pos], s[pos] = (1 - np.cos(r)) / z[pos], (r - np.sin(r)) / r**3
    r = np.sqrt(-z[neg])
    c[neg], s[neg] = (np.cosh(r) - 1) / -z[neg], (np.sinh(r) - r) / r**3
    c[mid], s[mid] = 0.5 - z[mid] / 24, 1 / 6 - z[mid] / 120
    return c, s


def kepler_steps(x, dt, mu=EGM96_MU):
    """Universal-variable two-body flights of the rows of x (N x 6) by dt seconds."""
    r0, v0 = x[:, :3], x[:, 3:]
    rn = np.linalg.norm(r0, axis=1)
    vr = np.sum(r0 * v0, axis=1) / rn
    alpha = 2 / rn - np.sum(v0 * v0, axis=1) / mu
    sq = np.sqrt(mu)
    chi = sq * np.abs(alpha) * dt
    for _ in range(30):
        z = alpha * chi * chi
        c, s = stumpff(z)
        f = rn * vr / sq * chi * chi * c + (1 - alpha * rn) * chi**3 * s + rn * chi - sq * dt
        df = rn * vr / sq * chi * (1 - z * s) + (1 - alpha * rn) * chi * chi * c + rn
        chi = chi - f / df
    z = alpha * chi * chi
    c, s = stumpff(z)
    f = 1 - chi * chi / rn * c
    g = dt - chi**3 / sq * s
    r = f[:, None] * r0 + g[:, None] * v0
    rr = np.linalg.norm(r, axis=1)
    fd = sq / (rr * rn) * (alpha * chi**3 * s - chi)
    gd = 1 - chi * chi / rr * c
    return np.hstack([r, fd[:, None] * r0 + gd[:, None] * v0])


def numpy_samples(states, horizon):
    x0 = np.array([p + v for p, v in states])
    p0 = np.diag([0.1**2] * 3 + [1e-12] * 3)
    sigmas = np.empty((len(x0), 8))
    sigmas[:, 0] = np.sqrt(np.trace(p0[:3, :3]))
    for k in range(1, 8):
        dt = k / 7 * horizon
        phi = np.empty((len(x0), 6, 6))
        for j in range(6):
            h = 1e-3 if j < 3 else 1e-6
            up, down = x0.copy(), x0.copy()
            up[:, j] += h
            down[:, j] -= h
            phi[:, :, j] = (kepler_steps(up, dt) - kepler_steps(down, dt)) / (2 * h)
        p = phi @ p0 @ np.transpose(phi, (0, 2, 1))
        sigmas[:, k] = np.sqrt(np.trace(p[:, :3, :3], axis1=1, axis2=2))
    return sigmas


def child(code, threads, lines):
    env = dict(os.environ, NORVANE_ASSET_DIRECTORY=bench_horizon_access.DATADIR)
    payload = json.dumps([threads, lines, bench_horizon_access.SITES, bench_horizon_access.MJD_START])
    done = subprocess.run(
        [sys.executable, "-c", code], input=payload, capture_output=True, text=True, env=env, check=True
    )
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--custody", type=int, default=4000)
    args = parser.parse_args()
    lines = bench_horizon_access.population(args.count)
    one = child(SCHEDULE, 1, lines)
    many = child(SCHEDULE, args.threads, lines)
    print(json.dumps({k: v for k, v in one.items() if k != "digest"}, indent=1))
    print(f"effect run / plain run: {one['effect_s'] / one['plain_s']:.2f} (goal <= 2.5)")
    print(f"same schedule on 1 and {args.threads} threads: {one['digest'] == many['digest']}")

    # Custody is two targets in five: enough targets for the requested count.
    samples = child(SAMPLES, 1, bench_horizon_access.population(args.custody * 5 // 2))
    t = time.perf_counter()
    numpy_samples(samples["states"], 43200.0)
    reference = time.perf_counter() - t
    print(
        f"{samples['count']} custody targets: deconstruct {samples['deconstruct_s']:.3f} s, "
        f"numpy {reference:.3f} s, speed-up {reference / samples['deconstruct_s']:.1f}x (goal >= 5)"
    )


if __name__ == "__main__":
    main()
