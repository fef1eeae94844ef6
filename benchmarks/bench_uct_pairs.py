"""Pair stage of candidate grouping: the blocking index over the tracklets of 1, 3 and 10 nights
(about 3e3 to 3e4 tracklets) under `sky_rate_time` and `sky_rate_time_or_orbit_pole`, against
the n(n-1)/2 pairs of the unblocked default; and particle-Mahalanobis scoring of fitted
tracklets of a simulated night at 1, 2, 4 and 8 threads (the time includes the evidence the
test entry builds on the calling thread: fits, clouds and their prepared forms); and the same
scoring of cascade tracklets of pure clutter (one sensor staring at 250 unrelated detections a
frame, 256 particles a cloud) with the comparison's reach bounds and with its exact loop alone,
the ratio printed (the scoring time is the stage's time less the evidence it builds).

The keys come from a synthetic population: each object is seen a few times a night from one of
24 sites, moving over the sky at its regime's rate, on successive nights near the same place
one sidereal day later. Folding by any whole number of sidereal days makes every tracklet
eligible with its neighbours at the same sidereal time on every other night, so the offered
pairs per tracklet grow with the nights; the time per offered pair is what the index keeps
flat. The two-stage scope's pole stage offers every pair inside its 3-day long gap, so it is
measured up to 3 nights.

Run on demand:  .venv/bin/python benchmarks/bench_uct_pairs.py [--threads 1,2,4,8] [--clutter-frames 8,16]
"""

import argparse
import math
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from support.processes import testing_module_dir  # noqa: E402

SIDEREAL_DAY = 86164.0905
SKY = [0, 1800.0, 1800.0, 2.0, 0.003, 20000.0, 0.0, 0.0, 0.0]
TWO_STAGE = [1, 1800.0, 1800.0, 2.0, 0.003, 20000.0, 3 * 86400.0, 0.02, 2e-6]
RATES = {0: 0.0035, 1: 0.0003, 2: 7.3e-5}  # rad/s: LEO, MEO, GEO apparent rates
NS_PER_DAY = 86_400 * 10**9


def keys_for(nights, objects=1000, per_night=3, seed=0):
    rng = np.random.default_rng(seed)
    sites = rng.normal(size=(24, 3))
    sites = 6378.0 * sites / np.linalg.norm(sites, axis=1)[:, None]
    ra0 = rng.uniform(0, 2 * math.pi, objects)
    dec0 = np.arcsin(rng.uniform(-1, 1, objects))
    regime = np.arange(objects) % 3
    normals = rng.normal(size=(objects, 3))
    normals /= np.linalg.norm(normals, axis=1)[:, None]
    keys = []
    for night in range(nights):
        for k in range(objects):
            for _ in range(per_night):
                t = night * SIDEREAL_DAY + rng.uniform(0, 8 * 3600)
                rate = RATES[regime[k]]
                ra = (ra0[k] + rate * (t % SIDEREAL_DAY) * 0.1) % (2 * math.pi)
                band = int(
                    np.searchsorted(
                        [0.00019392547244381436, 0.0019392547244381437, 0.019392547244381435, 0.03878509448876287], rate
                    )
                )
                ns = int(t * 1e9)
                keys.append(
                    [
                        float(58200 + ns // NS_PER_DAY),
                        float(ns % NS_PER_DAY),
                        ra,
                        dec0[k],
                        *sites[rng.integers(24)],
                        float(band),
                        1.0,
                        1.0,
                        *normals[k],
                        0.02,
                    ]
                )
    keys.sort(key=lambda row: (row[0], row[1]))
    return keys


def index_timings(testing):
    print("nights  tracklets  scope                  offered     all pairs      s/tracklet")
    base = {}
    for nights in (1, 3, 10):
        keys = keys_for(nights)
        n = len(keys)
        for name, bounds in (("sky_rate_time", SKY), ("sky_rate_time_or_orbit_pole", TWO_STAGE)):
            if bounds is TWO_STAGE and nights > 3:
                continue  # every pair inside the 3-day long gap is a candidate: quadratic up to there
            start = time.perf_counter()
            offered = testing.blocking_eligible_pairs(bounds, keys, 0)
            per = (time.perf_counter() - start) / n
            base.setdefault(name, per)
            print(
                f"{nights:6d}  {n:9d}  {name:27s} {len(offered):10d} {n * (n - 1) // 2:13d}  {per:.3e}"
                f"  ({per / base[name]:.2f}x of 1 night)"
            )


SCORING = """
import sys, time
sys.path.insert(0, {tests!r})
import _norvane_testing as testing
from support import tracklet_truth as tt
from support.uct_tracklets import NightTracklets, STRATEGIES, NO_BLOCKING
tracklets = NightTracklets(tt.simulate_night(seed=7, objects=30, sites=6, hours=3.0, bursts_per_object=3.0))
n = len(tracklets.ids)
start = time.perf_counter()
verdicts, counts, _ = testing.generate_and_score_pairs(*tracklets.lists(), STRATEGIES["ParticleMahalanobis"],
                                                      NO_BLOCKING, (64, 0), 0, {threads})
seconds = time.perf_counter() - start
print(n, sum(counts), seconds)
"""


def scoring_timings(threads):
    tests = str(ROOT / "tests")
    env = dict(os.environ, PYTHONPATH=testing_module_dir() or "")
    print("threads  tracklets  pairs   seconds  pairs/s   speed-up")
    first = None
    for k in threads:
        out = subprocess.run(
            [sys.executable, "-c", SCORING.format(tests=tests, threads=k)],
            env=env,
            capture_output=True,
            text=True,
            check=True,
        ).stdout.split()
        n, pairs, seconds = int(out[0]), int(out[1]), float(out[2])
        first = first or seconds
        print(f"{k:7d}  {n:9d}  {pairs:6d}  {seconds:7.2f}  {pairs / seconds:8.0f}  {first / seconds:5.2f}")


def clutter_timings(testing, frames_list):
    from norvane.enums import TrackletFormation
    from support import cascade_skies
    from support import tracklet_truth as tt
    from support.uct_tracklets import NO_BLOCKING, STRATEGIES, rows_of

    print("frames  tracklets  pairs     bounded s  exact s  ratio")
    for frames in frames_list:
        sky = cascade_skies.clutter(1, frames=frames, per_frame=250, field=0.2)
        tracklets = cascade_skies.formed(sky, TrackletFormation.regime_cascade())[0]
        n = len(tracklets)
        lists = (
            [f"t{k:05d}" for k in range(n)],
            [t.sensor_id for t in tracklets],
            [tt.ARCSECOND] * n,
            [rows_of(t.observations) for t in tracklets],
        )
        strategy = STRATEGIES["ParticleMahalanobis"]
        # The evidence alone (no pair to score), the quicker of two runs: the first loads tables.
        evidence = math.inf
        for _ in range(2):
            start = time.perf_counter()
            testing.score_tracklet_pairs(*lists, strategy, NO_BLOCKING, (256, 0), [])
            evidence = min(evidence, time.perf_counter() - start)
        seconds = []
        for bounds in (True, False):
            testing.set_particle_reach_bounds(bounds)
            try:
                start = time.perf_counter()
                _, counts, _ = testing.generate_and_score_pairs(*lists, strategy, NO_BLOCKING, (256, 0), 0, 0)
                seconds.append(time.perf_counter() - start - evidence)
            finally:
                testing.set_particle_reach_bounds(True)
        print(
            f"{frames:6d}  {n:9d}  {sum(counts):8d}  {seconds[0]:9.2f}  {seconds[1]:7.2f}  {seconds[1] / seconds[0]:5.1f}"
        )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--skip-index", action="store_true")
    parser.add_argument("--clutter-frames", default="8,16")
    args = parser.parse_args()
    sys.path.insert(0, testing_module_dir())
    import _norvane_testing as testing

    if not args.skip_index:
        index_timings(testing)
    scoring_timings([int(k) for k in args.threads.split(",")])
    clutter_timings(testing, [int(k) for k in args.clutter_frames.split(",")])


if __name__ == "__main__":
    main()
