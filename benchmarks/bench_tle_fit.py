"""Satellite.to_tle(MeanKozaiGP), the seven-day fit of 361 synthetic geocentric observations,
beside scipy least_squares driving python-sgp4 on the same observations (the goal: at least
5x faster, the same weighted RMS).

The satellites fly element sets of other theories, so a Kozai set has to be fitted: the Brouwer
form of the classic theory and PPT3 for a low orbit, and the extended theory. Rounds interleave
the two sides (the machine is shared): each round times one norvane call on a fresh satellite
(sampling the window, building the observations and solving) and one scipy fit started from the
flown set's own elements, and each side keeps its best round. Both fits are then compared:
weighted RMS of the observations and the largest position difference over the window. Printed
beside each case: the ratio norvane / scipy (below 1: norvane faster), the pool's thread count
and the machine's load averages.

    .venv/bin/python benchmarks/bench_tle_fit.py [--repeats 9] [--threads N]
"""

import argparse
import os
import sys
import time

import numpy as np
import scipy
import sgp4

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


def interleaved_best(repeats, ours, theirs):
    """Best times of the two calls over `repeats` alternating rounds, with their last results."""
    best = [float("inf"), float("inf")]
    results = [None, None]
    for _ in range(repeats):
        for side, call in enumerate((ours, theirs)):
            start = time.perf_counter()
            results[side] = call()
            best[side] = min(best[side], time.perf_counter() - start)
    return best, results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--threads", type=int, default=0, help="pool threads (0: the default, one per CPU)")
    args = parser.parse_args()
    if args.threads:
        norvane.set_thread_count(args.threads)
    threads = norvane.get_thread_count()
    print(
        f"peer: scipy {scipy.__version__} least_squares (lm) + python-sgp4 {sgp4.__version__}; pool threads: {threads}"
    )
    print(
        f"{'case':18} {'norvane ms':>11} {'scipy ms':>9} {'ratio':>6} {'speed-up':>9} {'wRMS ours':>10} "
        f"{'wRMS scipy':>11} {'max dr m':>9} {'threads':>7}  load (1, 5, 15 min)"
    )
    for label, truth in cases().items():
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
        (norvane_time, scipy_time), (fitted, theirs) = interleaved_best(
            args.repeats,
            lambda: Satellite.from_tle(truth).to_tle(KeplerianType.MeanKozaiGP),
            lambda: ref.fit(x0, epoch_ds50, jd, fr, observed),
        )
        load = os.getloadavg()
        ours = ref.params_of(fitted)
        cost = [np.sqrt(np.mean(ref.weighted_residuals(p, epoch_ds50, jd, fr, observed) ** 2)) for p in (ours, theirs)]
        a, _ = ref.positions(ours, epoch_ds50, jd, fr)
        b, _ = ref.positions(theirs, epoch_ds50, jd, fr)
        worst = np.linalg.norm(np.asarray(a) - np.asarray(b), axis=1).max() * 1000.0
        print(
            f"{label:18} {norvane_time * 1e3:11.2f} {scipy_time * 1e3:9.2f} {norvane_time / scipy_time:6.3f} "
            f"{scipy_time / norvane_time:8.1f}x {cost[0]:10.3f} {cost[1]:11.3f} {worst:9.1f} {threads:7d}  "
            f"{load[0]:.1f}, {load[1]:.1f}, {load[2]:.1f}"
        )


if __name__ == "__main__":
    main()
