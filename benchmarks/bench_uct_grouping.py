"""Candidate-span grouping: `Tracklet.get_candidate_grouping_report` over the tracklets of 1, 3
and 10 nights under the default profile blocked by `sky_rate_time` and under `measurement_first`
(time per tracklet and the stage durations), the evidence and scoring stages at 1 to 8 threads,
and `UCTTrackletGrouper.screen` against pools of 10^2, 10^3 and 10^4 tracklets beside a batch
regrouping of the same pool.

The tracklets come from simulated nights of one population (`support.tracklet_truth`, formed by
the regime cascade), night k falling k sidereal days after the first with the objects flown on.
Their observers carry no velocity, which leaves the orbit hypotheses without the site's motion:
the timings hold, the default profile's spans are not a completeness measure. Every screen
re-assembles the spans from every decided pair, so its latency grows with the pool's pair count.

Run on demand:  .venv/bin/python benchmarks/bench_uct_grouping.py [--objects 120] [--threads 1,2,4,8]
"""

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

CHILD = """
import json, sys, time
sys.path.insert(0, {tests!r})
import norvane
norvane.set_thread_count({threads})
sys.path.insert(0, {bench!r})
import bench_uct_grouping as b
tracklets = b.nights({objects}, {nights})
config = b.configs()[{config!r}]
from norvane.elements import Tracklet
start = time.perf_counter()
r = Tracklet.get_candidate_grouping_report(tracklets, config)
wall = time.perf_counter() - start
s = r.stages
print(json.dumps([len(tracklets), wall, s.evidence.in_seconds(), s.scoring.in_seconds(), s.assembly.in_seconds(),
                  s.verification.in_seconds(), len(r.spans)]))
"""


def configs():
    from norvane.enums import UCTPairBlocking
    from norvane.estimation import UCTCandidateGroupingConfig as C

    return {
        "default+sky_rate_time": C.default().with_blocking(UCTPairBlocking.sky_rate_time()),
        "measurement_first": C.measurement_first(),
    }


_NIGHTS = {}


def night_tracklets(objects, k):
    """The tracklets of night k (k sidereal days after the first) of one simulated population."""
    if (objects, k) not in _NIGHTS:
        from norvane.elements import Tracklet
        from norvane.enums import TrackletFormation
        from norvane.estimation import TrackletFormationConfig
        from support import tracklet_truth as tt

        night = tt.simulate_night(objects=objects, sites=max(4, objects // 12), hours=8.0, night=k, id_prefix=f"n{k}-")
        config = TrackletFormationConfig(TrackletFormation.regime_cascade())
        _NIGHTS[(objects, k)] = Tracklet.get_formation_report(night.observations, config=config).tracklets
    return _NIGHTS[(objects, k)]


def nights(objects, count):
    """The tracklets of `count` consecutive nights of one population."""
    return [t for k in range(count) for t in night_tracklets(objects, k)]


def child(config, objects, count, threads):
    code = CHILD.format(
        tests=str(ROOT / "tests"),
        bench=str(ROOT / "benchmarks"),
        threads=threads,
        objects=objects,
        nights=count,
        config=config,
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def grouping(objects, threads, names, night_counts):
    print("get_candidate_grouping_report (threads {}):".format(threads))
    print(
        f"{'config':24s} {'nights':>6s} {'tracklets':>9s} {'wall s':>8s} {'us/trk':>8s} "
        f"{'evidence':>9s} {'scoring':>9s} {'assembly':>9s} {'verify':>8s} {'spans':>6s}"
    )
    for config in names:
        per = {}
        for count in night_counts:
            n, wall, ev, sc, asm, ver, spans = child(config, objects, count, threads)
            per[count] = wall / n
            print(
                f"{config:24s} {count:6d} {n:9d} {wall:8.2f} {1e6 * wall / n:8.1f} "
                f"{ev:9.3f} {sc:9.3f} {asm:9.3f} {ver:8.3f} {spans:6d}"
            )
        last = night_counts[-1]
        print(f"{'':24s} {last} nights vs {night_counts[0]} per tracklet: {per[last] / per[night_counts[0]]:.2f}x")


def scaling(objects, thread_list, names):
    print("evidence + scoring, 3 nights, by thread count:")
    for config in names:
        base = None
        for threads in thread_list:
            _, _, ev, sc, _, _, _ = child(config, objects, 3, threads)
            base = base or (ev + sc)
            print(
                f"  {config:24s} threads {threads}: {ev + sc:8.3f} s  speed-up {base / (ev + sc):5.2f} "
                f"({100 * base / (ev + sc) / threads:5.1f}% of linear)"
            )


def screening(objects, name, sizes):
    from norvane.elements import Tracklet
    from norvane.estimation import UCTTrackletGrouper

    config = configs()[name]
    print(f"screen vs batch regrouping, {name}:")
    for size in sizes:
        count = 1
        pool = nights(objects, count)
        while len(pool) < size + 20 and count < 400:
            count += 1
            pool = nights(objects, count)
        pool = pool[: size + 20]
        if len(pool) <= size:
            print(f"  pool {size:6d}: not enough tracklets")
            continue
        grouper = UCTTrackletGrouper(config)
        start = time.perf_counter()
        grouper.seed(pool[:size])
        seed_time = time.perf_counter() - start
        latencies = []
        for t in pool[size:]:
            start = time.perf_counter()
            grouper.screen(t)
            latencies.append(time.perf_counter() - start)
        start = time.perf_counter()
        Tracklet.get_candidate_grouping_report(grouper.tracklets, config)
        batch = time.perf_counter() - start
        mean = sum(latencies) / len(latencies)
        print(
            f"  pool {size:6d}: seed {seed_time:8.2f} s, screen {1e3 * mean:9.2f} ms, batch {batch:8.2f} s, "
            f"{batch / mean:8.1f}x"
        )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objects", type=int, default=120)
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--skip", default="", help="comma-separated parts to skip: grouping,scaling,screening")
    parser.add_argument("--configs", default="default+sky_rate_time,measurement_first")
    parser.add_argument("--nights", default="1,3,10")
    parser.add_argument("--screen-config", default="default+sky_rate_time")
    parser.add_argument("--sizes", default="100,1000,10000")
    args = parser.parse_args()
    skip = set(filter(None, args.skip.split(",")))
    threads = [int(x) for x in args.threads.split(",")]
    names = args.configs.split(",")
    os.environ.setdefault("PYTHONPATH", str(ROOT / "tests"))
    if "grouping" not in skip:
        grouping(args.objects, max(threads), names, [int(x) for x in args.nights.split(",")])
    if "scaling" not in skip:
        scaling(args.objects, threads, names)
    if "screening" not in skip:
        import norvane

        norvane.set_thread_count(max(threads))
        screening(args.objects, args.screen_config, [int(x) for x in args.sizes.split(",")])


if __name__ == "__main__":
    main()
