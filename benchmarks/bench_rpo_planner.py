"""RPOPlanner.solve of the 2 km case (a chaser 2 km behind a 500 km circular target, a 5 km range
boundary, a deadline one day on, minimum Δv) with truth verification off and on: the solve without
verification is the search alone (closed form, no candidate flown), the difference is the truth
pass (the corrector's flights and the flown near field of every family best).

Run on demand, with the fixture tables:
    NORVANE_ASSET_DIRECTORY=tests/data/datadir .venv/bin/python benchmarks/bench_rpo_planner.py [--repeat 5]
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import support.rpo_planner_checks as c  # noqa: E402


def timed(planner, repeat):
    seconds = []
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = planner.solve()
        seconds.append(time.perf_counter() - start)
    return statistics.median(seconds), result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    search, seeds = timed(c.planner().with_truth_verification(False), args.repeat)
    total, verified = timed(c.planner(), args.repeat)
    plans = len(verified.plans)
    print(f"plans: {plans} family bests, {len(verified.rejections)} rejections")
    print(f"search (verification off): {search * 1e3:8.1f} ms")
    print(f"search + truth:            {total * 1e3:8.1f} ms")
    print(
        f"truth pass:                {(total - search) * 1e3:8.1f} ms ({(total - search) / plans * 1e3:.1f} ms per plan)"
    )
    for plan in verified.plans:
        correction = plan.report.correction
        iterations = correction.iterations if correction is not None and hasattr(correction, "iterations") else "-"
        print(f"  {plan}: correction iterations {iterations}, truth agreement {plan.report.truth_agreement}")
    assert [p.family for p in seeds.plans] == [p.family for p in verified.plans]


if __name__ == "__main__":
    main()
