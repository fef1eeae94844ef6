"""Particles and members per second: one `advance_to_epoch` of `--count` particles of a
`ParticleFilter` and of `--count` members of an `EnsembleKalmanFilter` over 600 s under the full
default force model, then one `process_observation`. Each pool size runs in a child process (the
pool is sized once per process); the results must be bit-identical whatever the size, and the
scaling is reported as speed-up / threads.

    .venv/bin/python benchmarks/bench_ensemble_filters.py [--count 2000] [--threads 1 2 4 8]
"""

import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTS = os.path.join(ROOT, "tests")

CHILD = f"""
import json, sys, time
sys.path.insert(0, {TESTS!r})
import norvane
threads, count = json.loads(sys.stdin.read())
norvane.set_thread_count(threads)
from support import filter_campaign as fc
from norvane.estimation import EnsembleKalmanFilter, ParticleFilter
from norvane.time import TimeSpan
observations, _ = fc.campaign([600.0], seed=3)
out = {{}}
for cls, attribute in ((ParticleFilter, "num_particles"), (EnsembleKalmanFilter, "ensemble_size")):
    f = cls([], fc.a_priori())
    setattr(f, attribute, count)
    f.advance_to_epoch(fc.EPOCH)
    began = time.perf_counter()
    f.advance_to_epoch(fc.EPOCH + TimeSpan.from_seconds(600.0))
    forecast = time.perf_counter() - began
    began = time.perf_counter()
    f.process_observation(observations[0])
    update = time.perf_counter() - began
    out[cls.__name__] = {{"forecast": forecast, "update": update,
                          "state": fc.state_vector(f.current_estimate.cartesian_state).tolist()}}
print(json.dumps(out))
"""


def run(threads, count):
    env = dict(os.environ, NORVANE_ASSET_DIRECTORY=os.path.join(TESTS, "data", "datadir"))
    out = subprocess.run(
        [sys.executable, "-c", CHILD],
        input=json.dumps([threads, count]),
        env=env,
        check=True,
        capture_output=True,
        text=True,
    )
    return json.loads(out.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8])
    args = parser.parse_args()
    runs = {threads: run(threads, args.count) for threads in args.threads}
    base = runs[args.threads[0]]
    for name in base:
        print(name)
        for threads, result in runs.items():
            row = result[name]
            rate = args.count / row["forecast"]
            scaling = base[name]["forecast"] / row["forecast"] / (threads / args.threads[0])
            same = row["state"] == base[name]["state"]
            print(
                f"  {threads} threads: {rate:10.0f} per s forecast, update {row['update'] * 1e3:8.1f} ms,"
                f" scaling {scaling:5.0%}, identical {same}"
            )


if __name__ == "__main__":
    main()
