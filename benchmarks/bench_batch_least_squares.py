"""Osculating batch least-squares fits of 1,000 and 10,000 observations at 1, 2, 4 and 8 pool
threads: the time per solve, the iterations, the time per iteration and the scaling against one
thread (the goal: at least 70% of linear). `--output mean` runs the same campaign as MeanKozaiGP
fits of python-sgp4 truth, whose per-observation propagation is spread over the pool.

Each pool size runs in a child process (the pool is sized once per process). The observations
(right ascension, declination and range from three stations, seeded noise) are made in numpy
from norvane's integrator truth, spread evenly over one day; the a-priori state is 1 km and
1 m/s off. The Sun and Moon tables come from tests/data/datadir.

    .venv/bin/python benchmarks/bench_batch_least_squares.py [--sizes 1000 10000] [--threads 1 2 4 8]
        [--output osculating|mean]
"""

import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATADIR = os.path.join(ROOT, "tests", "data", "datadir")

CHILD = """
import json, sys, time
sys.path.insert(0, {tests!r})
import numpy as np
import norvane
threads, size, output = json.loads(sys.stdin.read())
norvane.set_thread_count(threads)
from norvane.bodies import Satellite
from norvane.elements import TLE
from norvane.enums import KeplerianType
from norvane.estimation import BatchLeastSquares
from support import od_campaign as oc

r0, v0 = oc.elements_state()
if output == "mean":
    sat, _, _ = oc.sgp4_truth()
    states = oc.sgp4_states(sat)
    _, line1, line2 = oc.sgp4_truth(mean_anomaly_deg=10.02, inclination_deg=55.01)
    a_priori = Satellite.from_tle(TLE(line1, line2))
else:
    states = oc.integrator_states(oc.truth_satellite(r0, v0))
    a_priori = oc.truth_satellite(r0 + np.array([1.0, -0.5, 0.3]), v0 + np.array([1e-3, 0.0, -5e-4]))
rng = np.random.default_rng(1)
sensors = oc.sensors()
observations = []
for j, t in enumerate(np.linspace(0.0, 86400.0, size)):
    k = j % len(oc.STATIONS)
    epoch = oc.epoch_at(t)
    r, v = states(t)
    sr, sv = oc.site_teme(*oc.STATIONS[k], epoch)
    observations.append(oc.make_observation(epoch, r, v, sr, sv, sensors[k], rng))
best = None
for _ in range(3):
    solver = BatchLeastSquares(observations, a_priori)
    if output != "mean":
        solver.output_type = KeplerianType.Osculating
    start = time.perf_counter()
    solver.solve()
    elapsed = time.perf_counter() - start
    if best is None or elapsed < best[0]:
        best = (elapsed, solver.iteration_count, solver.weighted_rms)
print(json.dumps(best))
"""


def run(threads, size, output):
    env = dict(os.environ, NORVANE_ASSET_DIRECTORY=DATADIR)
    out = subprocess.run(
        [sys.executable, "-c", CHILD.format(tests=os.path.join(ROOT, "tests"))],
        input=json.dumps([threads, size, output]),
        capture_output=True,
        text=True,
        env=env,
        check=True,
    ).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 10000])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--output", choices=["osculating", "mean"], default="osculating")
    args = parser.parse_args()
    for size in args.sizes:
        base = None
        for threads in args.threads:
            elapsed, iterations, wrms = run(threads, size, args.output)
            if threads == 1:
                base = elapsed
            scaling = base / (elapsed * threads) if base else float("nan")
            print(
                f"{args.output} {size:6d} observations, {threads} threads: {elapsed * 1e3:9.1f} ms per solve, "
                f"{iterations} iterations, {elapsed / max(iterations, 1) * 1e3:8.1f} ms per iteration, "
                f"wrms {wrms:.3f}, {scaling:5.0%} of linear scaling"
            )


if __name__ == "__main__":
    main()
