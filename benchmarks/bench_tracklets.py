"""Tracklet formation and fitting on a simulated tracking night (tests/support/tracklet_truth.py):
formation plus `Tracklet.fit_list` at about 10^4, 10^5 and 10^6 observations, time per
observation and peak resident memory; and `fit_list` beside a Python loop of the numpy weighted
polynomial fits of the same tracklets, with the ratio.

Run on demand:  .venv/bin/python benchmarks/bench_tracklets.py [--sizes 1e4,1e5] [--threads 8]
"""

import argparse
import resource
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import norvane  # noqa: E402
from norvane.elements import Tracklet  # noqa: E402
from norvane.enums import TrackletFormation  # noqa: E402
from norvane.estimation import TrackletFormationConfig  # noqa: E402
from support import tracklet_truth as truth  # noqa: E402

# (objects, sites, hours) giving about 10^4, 10^5 and 10^6 observations.
SCALES = {1e4: (45, 6, 12.0), 1e5: (450, 36, 12.0), 2e5: (1300, 100, 12.0), 1e6: (3000, 60, 120.0)}


def numpy_fits(tracklets):
    for tracklet in tracklets:
        t = np.array([(o.epoch - tracklet.observations[0].epoch).in_seconds() for o in tracklet.observations])
        ra = np.unwrap([o.topocentric_state.elements.right_ascension for o in tracklet.observations])
        dec = np.array([o.topocentric_state.elements.declination for o in tracklet.observations])
        c, h = (t[0] + t[-1]) / 2, (t[-1] - t[0]) / 2
        s = (t - c) / h
        sigma = np.full(len(t), truth.ARCSECOND)
        deg = 2 if len(t) >= 3 else 1
        if len(t) > deg + 1:
            np.polyfit(s, ra, deg, w=np.abs(np.cos(dec)) / sigma, cov="unscaled")
            np.polyfit(s, dec, deg, w=1 / sigma, cov="unscaled")
        else:
            np.polyfit(s, ra, deg)
            np.polyfit(s, dec, deg)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1e4,1e5")
    parser.add_argument("--threads", type=int, default=0)
    args = parser.parse_args()
    if args.threads:
        norvane.set_thread_count(args.threads)
    config = TrackletFormationConfig(TrackletFormation.regime_cascade())
    per_observation = {}
    for size in (float(s) for s in args.sizes.split(",")):
        objects, sites, hours = SCALES[size]
        night = truth.simulate_night(objects=objects, sites=sites, hours=hours)
        start = time.perf_counter()
        report = Tracklet.get_formation_report(night.observations, config=config)
        formed = time.perf_counter()
        fits = Tracklet.fit_list(report.tracklets)
        fitted = time.perf_counter()
        numpy_fits(report.tracklets)
        numpy_done = time.perf_counter()
        n = len(night.observations)
        per_observation[size] = (fitted - start) / n
        print(
            f"{n} observations, {len(report.tracklets)} tracklets, {len(fits)} fits: formation "
            f"{formed - start:.3f} s, fit_list {fitted - formed:.3f} s, {1e6 * per_observation[size]:.2f} us/obs; "
            f"numpy loop {numpy_done - fitted:.3f} s ({(numpy_done - fitted) / max(fitted - formed, 1e-9):.1f}x)"
        )
    smallest = min(per_observation)
    for size, value in per_observation.items():
        print(f"time per observation at {size:.0e}: {value / per_observation[smallest]:.2f}x that at {smallest:.0e}")
    print(f"peak resident memory: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
