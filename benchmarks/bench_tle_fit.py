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

Then Satellite.to_tle(MeanBrouwerXP) of element sets of other theories (the extended theory has
no peer here): best time over the rounds and the largest distance of the fitted set from the
source over the window (nan and "refused" when the fit refuses), for a drag-heavy set decaying some 20 km over the week, the ISS-like set
and a set in medium Earth orbit; and of integrated low orbits (in a child whose data directory
holds the tabulated Sun and Moon): circular at 320 km, eccentric at 6,900 km, a light satellite
with its perigee at 300 km and one circling at 250 km, each with its best CPU and wall time.

    .venv/bin/python benchmarks/bench_tle_fit.py [--repeats 9] [--threads N]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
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
    extended_theory_fits(args.repeats)
    integrated_extended_theory_fits(args.repeats, args.threads)


def extended_theory_cases():
    line1, line2 = lines_of(6251)
    decaying = (
        sgp4_cases.with_checksum("1 99001U 17001A   17010.00000000  .00000000  00000-0  50000-2 0  9990"),
        sgp4_cases.with_checksum("2 99001  51.6000 120.0000 0005000  90.0000 270.0000 15.80000000    10"),
    )
    meo = (
        sgp4_cases.with_checksum("1 99002U 17001A   17010.00000000  .00000000  00000-0  00000-0 0  9990"),
        sgp4_cases.with_checksum("2 99002  55.0000  40.0000 0050000  30.0000  60.0000  2.00560000    10"),
    )
    return {
        "LEO decaying": TLE(*decaying),
        "LEO, Kozai GP": TLE(line1, line2),
        "MEO, Kozai GP": TLE(*meo),
    }


def extended_theory_fits(repeats):
    print(f"\n{'to MeanBrouwerXP':18} {'norvane ms':>11} {'worst km':>9}")
    for label, source in extended_theory_cases().items():
        t0 = source.epoch
        start = ModifiedJulianDate(t0.days - 7, t0.nanoseconds, t0.time_system)
        epochs = [start + TimeSpan.from_seconds(1680.0 * k) for k in range(361)]
        best, fitted = float("inf"), None
        for _ in range(repeats):
            began = time.perf_counter()
            try:
                fitted = Satellite.from_tle(source).to_tle(KeplerianType.MeanBrouwerXP)
            except ValueError:
                fitted = None  # refused: the time still counts
            best = min(best, time.perf_counter() - began)
        worst = float("nan")
        if fitted is not None:
            truth, flown = Satellite.from_tle(source), Satellite.from_tle(fitted)
            worst = max(
                np.linalg.norm(
                    np.subtract(
                        tuple(flown.get_state_at_epoch(e).position), tuple(truth.get_state_at_epoch(e).position)
                    )
                )
                for e in epochs
            )
        print(f"{label:18} {best * 1e3:11.2f} {worst:9.2f}{'' if fitted else '  refused'}")


# (label, orbit, body (mass kg, drag area m²) or None), as support.tle_fit_checks.family_source takes them
INTEGRATED = [
    ("320 km circular", ("circular", 320.0, 51.6), None),
    ("6900 km e 0.03", ("kepler", 6900.0, 0.03, 65.0, 0.3, 1.0, 0.5), None),
    ("perigee 300 km", ("kepler", (6378.137 + 300.0) / 0.9, 0.1, 10.0, 0.3, 1.0, 0.5), (100.0, 10.0)),
    ("250 km, 2 m²/100 kg", ("circular", 250.0, 51.6), (100.0, 2.0)),
]

CHILD = """
import math, sys, time
sys.path.insert(0, {tests!r})
import norvane
from norvane.enums import KeplerianType, ReferenceFrame
from support import tle_fit_checks as c
if {threads}:
    norvane.set_thread_count({threads})
for label, orbit, body in {cases!r}:
    cpu = wall = math.inf
    for _ in range({repeats}):
        satellite = c.family_source(orbit, body)
        began, began_cpu = time.perf_counter(), time.process_time()
        try:
            fitted = satellite.to_tle(KeplerianType.MeanBrouwerXP)
        except ValueError:
            fitted = None
        cpu, wall = min(cpu, time.process_time() - began_cpu), min(wall, time.perf_counter() - began)
    worst = math.nan
    if fitted is not None:
        epochs = c.window_epochs(satellite.cartesian_state.epoch)
        positions = [tuple(satellite.get_state_at_epoch(e, ReferenceFrame.TEME).position) for e in epochs]
        worst = c.flown_worst(fitted, epochs, positions)
    print(f"{{label:20}} {{cpu * 1e3:9.1f}} {{wall * 1e3:9.1f}} {{worst:9.2f}}{{'' if fitted else '  refused'}}", flush=True)
"""


def integrated_extended_theory_fits(repeats, threads=0):
    print(f"\n{'integrated, XP':20} {'CPU ms':>9} {'wall ms':>9} {'worst km':>9}")
    tests = os.path.join(ROOT, "tests")
    with tempfile.TemporaryDirectory() as directory:
        tables = shutil.copytree(os.path.join(tests, "data", "launch_truth"), os.path.join(directory, "tables"))
        code = CHILD.format(tests=tests, threads=threads, cases=INTEGRATED, repeats=repeats)
        env = dict(os.environ, NORVANE_ASSET_DIRECTORY=tables)
        subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, check=True)


if __name__ == "__main__":
    main()
