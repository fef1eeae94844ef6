"""Collection association: 100 optical frames of 10 observations each against 10,000 members,
`ObservationCollection.get_association_report` from Python, at 1, 2, 4 and 8 threads.

Each thread count runs in a fresh process pinned to the first k processors. The members hold
Cartesian states at the frames' epoch (tests/support/collection_scenario.py: a third placed on
the targets inside and beyond the cutoffs, the rest scattered over the sky), so the time is the
association itself: the members' states, the visibility cone, the graded residuals and the
one-to-one report. Pair evaluations per second per core are the graded (observation, member in
the cone) pairs over the time per thread, member states included; residual evaluations alone per
second per core are printed by bench_measurement_model.py beside these.

Run on demand:  .venv/bin/python benchmarks/bench_association.py [--threads 1,2,4,8]
"""

import argparse
import json
import math
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import bench_sgp4_batch  # noqa: E402

COLLECTIONS, OBSERVATIONS, MEMBERS = 100, 10, 10_000


def pairs_in_cone(collections, constellation):
    """The (observation, member) pairs the reports grade: members inside each frame's cone."""
    positions = []
    for sat_id in constellation.keys():
        p = constellation[sat_id].cartesian_state.position
        positions.append((p.x, p.y, p.z))
    total = 0
    for c in collections:
        s, d = c.sensor_position, c.sensor_direction
        half = max(c.field_of_view * 0.5, math.radians(1.0))
        inside = 0
        for x, y, z in positions:
            v = (x - s.x, y - s.y, z - s.z)
            n = math.sqrt(v[0] ** 2 + v[1] ** 2 + v[2] ** 2)
            cos = (v[0] * d.x + v[1] * d.y + v[2] * d.z) / n
            inside += math.acos(max(-1.0, min(1.0, cos))) <= half
        total += inside * len(c.observations)
    return total


def worker(threads, collections_count, members):
    import norvane
    from support.collection_scenario import scenario

    norvane.set_thread_count(threads)
    collections, constellation = scenario(collections_count, OBSERVATIONS, members, seed=9)
    best = math.inf
    for _ in range(3):
        start = time.perf_counter()
        reports = [c.get_association_report(constellation) for c in collections]
        best = min(best, time.perf_counter() - start)
    accepted = sum(len(r.associations) for r in reports)
    return {"seconds": best, "accepted": accepted, "pairs": pairs_in_cone(collections, constellation)}


def run(thread_counts, collections_count=COLLECTIONS, members=MEMBERS):
    lines, base = [], None
    for threads in thread_counts:
        args = ["--threads", str(threads), "--collections", str(collections_count), "--members", str(members)]
        r = bench_sgp4_batch.pinned_worker(__file__, threads, args)
        if "skip" in r:
            lines.append(f"{threads} threads: skipped ({r['skip']})")
            continue
        base = base or r
        line = (
            f"{threads} thread(s): {collections_count} collections x {OBSERVATIONS} observations vs {members} members "
            f"in {r['seconds'] * 1e3:.1f} ms ({r['seconds'] / collections_count * 1e3:.2f} ms per collection, "
            f"{base['seconds'] / r['seconds']:.2f}x one thread); {r['accepted']} accepted; "
            f"{collections_count * members / r['seconds'] / 1e6:.2f} M member states/s; "
            f"{r['pairs']} graded pairs, {r['pairs'] / r['seconds'] / threads:,.0f} pair evaluations/s per core "
            "(with the member states; the residual alone: bench_measurement_model.py)"
        )
        print(line, flush=True)
        lines.append(line)
    return lines


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--worker", action="store_true")
    p.add_argument("--threads", default="1,2,4,8")
    p.add_argument("--collections", type=int, default=COLLECTIONS)
    p.add_argument("--members", type=int, default=MEMBERS)
    a = p.parse_args()
    if a.worker:
        print(json.dumps(worker(int(a.threads), a.collections, a.members)))
        return
    print(f"machine: {os.cpu_count()} logical processors; load average {os.getloadavg()[0]:.1f}", flush=True)
    run([int(x) for x in a.threads.split(",")], a.collections, a.members)


def test_association_benchmark_quick():
    """A short run: 10 collections against 1,000 members on one and two threads."""
    lines = run([1, 2], 10, 1000)
    assert any("pair evaluations/s per core" in line for line in lines)


def test_residual_evaluations_per_core():
    """The residual alone, per second per core, beside the association figures."""
    from bench_measurement_model import test_predictions_and_residuals_per_core

    test_predictions_and_residuals_per_core()


if __name__ == "__main__":
    main()
