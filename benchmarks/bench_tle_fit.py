"""Satellite.to_tle(MeanKozaiGP), the seven-day fit of 361 synthetic geocentric observations,
beside scipy least_squares driving python-sgp4 on the same observations (the goal: at least
10x faster).

The satellites fly element sets of other theories, so a Kozai set has to be fitted: the Brouwer
form of the classic theory and PPT3 for a low orbit, and the extended theory. Each norvane
time is the best of several calls on fresh satellites (sampling the window, building the
observations and solving); each scipy time the best of several fits started from the flown
set's own elements. Both fits are then compared: weighted RMS of the observations and the
largest position difference over the window.

    .venv/bin/python benchmarks/bench_tle_fit.py [--repeats 5]
"""

import argparse
import os
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))

import norvane  # noqa: E402
from norvane.bodies import Satellite  # noqa: E402
from norvane.elements import TLE  # noqa: E402
from norvane.enums import KeplerianType  # noqa: E402
from norvane.time import ModifiedJulianDate, TimeSpan  # noqa: E402
from support import sgp4_cases  # noqa: E402
from support import tle_fit_reference as ref  # noqa: E402


def lines_of(number):
    line1, line2, _ = next(s for s in sgp4_cases.SETS if int(s[0][2:7]) == number)
    return line1, line2[:69]


def cases():
    line1, line2 = lines_of(6251)
    return {
        "LEO, Brouwer GP": TLE(sgp4_cases.with_type(line1, 2), line2),
        "LEO, PPT3": TLE(sgp4_cases.with_type(line1, 3), line2),
        "LEO, SGP4-XP": TLE(sgp4_cases.with_type(line1, 4), line2),
    }


def best_of(repeats, call):
    best, result = None, None
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    print(f"pool threads: {norvane.get_thread_count()}")
    print(
        f"{'case':18} {'norvane ms':>11} {'scipy ms':>9} {'speed-up':>9} {'wRMS ours':>10} {'wRMS scipy':>11} {'max dr m':>9}"
    )
    for label, truth in cases().items():
        norvane_time, fitted = best_of(
            args.repeats, lambda: Satellite.from_tle(truth).to_tle(KeplerianType.MeanKozaiGP)
        )
        t0 = truth.epoch
        start = ModifiedJulianDate(t0.days - 7, t0.nanoseconds, t0.time_system)
        epochs = [start + TimeSpan.from_seconds(1680.0 * k) for k in range(361)]
        satellite = Satellite.from_tle(truth)
        states = [satellite.get_state_at_epoch(e) for e in epochs]
        r = np.array([tuple(s.position) for s in states])
        v = np.array([tuple(s.velocity) for s in states])
        observed = ref.geocentric_observations(r, v)
        jd, fr = ref.julian_dates(epochs)
        epoch_ds50 = ref.ds50(t0)
        x0 = ref.params_of(truth)
        if truth.ephemeris_type == 4:
            x0[6] = truth.b_term / 12.741621  # the ballistic term as B*
        scipy_time, theirs = best_of(args.repeats, lambda: ref.fit(x0, epoch_ds50, jd, fr, observed))
        ours = ref.params_of(fitted)
        cost = [np.sqrt(np.mean(ref.weighted_residuals(p, epoch_ds50, jd, fr, observed) ** 2)) for p in (ours, theirs)]
        a, _ = ref.positions(ours, epoch_ds50, jd, fr)
        b, _ = ref.positions(theirs, epoch_ds50, jd, fr)
        worst = np.linalg.norm(np.asarray(a) - np.asarray(b), axis=1).max() * 1000.0
        print(
            f"{label:18} {norvane_time * 1e3:11.1f} {scipy_time * 1e3:9.1f} {scipy_time / norvane_time:8.1f}x "
            f"{cost[0]:10.3f} {cost[1]:11.3f} {worst:9.1f}"
        )


if __name__ == "__main__":
    main()
