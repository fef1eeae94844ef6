"""The attitude-stability periodograms of `Satellite`: the quasi-periodic Gaussian-process scan at
N = 600 magnitudes beside a numpy/scipy scan of the same periods (the coarse 200 and the refined
800, each a scipy Cholesky factorisation of the 600 x 600 covariance), and the string-length and
Gregory-Loredo periodograms at N = 600 and 5,000 (5,000 trial periods each), in the same run.

Run on demand:  .venv/bin/python benchmarks/bench_periodograms.py [--threads 8]
"""

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import norvane  # noqa: E402
from norvane.bodies import Satellite  # noqa: E402
from norvane.elements import TLE  # noqa: E402
from support import photometry_reference as ref  # noqa: E402

ISS = (
    "1 25544U 98067A   16366.51782528 -.00002182  00000-0 -11606-4 0  2925",
    "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537",
)


def timed(run, rounds=3):
    best, result = float("inf"), None
    for _ in range(rounds):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=8)
    args = parser.parse_args()
    norvane.set_thread_count(args.threads)
    host = Satellite.from_tle(TLE(*ISS))

    t, m = ref.tumbler(600, 137.0, 7200.0, seed=1)
    observations = ref.observations(t, m)
    ours, result = timed(lambda: host.characterize_stability_quasi_periodic_gp(observations, 60.0, 400.0))
    theirs, (odds, period) = timed(lambda: ref.quasi_periodic_gp(t, m, 60.0, 400.0, 0.01, t[-1]), rounds=1)
    print(
        f"GP periodogram, N = 600, {args.threads} threads: norvane {ours:.3f} s, numpy/scipy {theirs:.3f} s, "
        f"ratio {theirs / ours:.1f}x (period {result.period.in_seconds():.3f} s vs {period:.3f} s, "
        f"log odds {result.log_odds:.6f} vs {odds:.6f})"
    )

    for n in (600, 5000):
        t, m = ref.tumbler(n, 137.0, 7200.0, seed=2)
        observations = ref.observations(t, m)
        for name in ("characterize_stability", "characterize_stability_gregory_loredo"):
            method = getattr(host, name)
            # f = 1e-4 gives the 5,000-period logarithmic grid for both methods.
            seconds, r = timed(lambda method=method, observations=observations: method(observations, 60.0, 400.0, 1e-4))
            print(
                f"{name}, N = {n}, 5000 periods, {args.threads} threads: {seconds:.3f} s "
                f"(period {r.period.in_seconds() if r.period else None})"
            )


if __name__ == "__main__":
    main()
