"""Tracklet correlation: `Constellation.get_tracklet_correlation_report` for 1,000 arcs of a
simulated night (tests/support/tracklet_truth.py) against 20,000 members cached in TEME (the
night's objects plus random decoys), beside the loop it replaces, `Tracklet.get_associations`
per arc, timed on 2,000 members and compared per arc-member pair.

Also printed: the fraction of arc-member pairs that pass the sky-geometry prefilter (numpy from
python-sgp4 positions at the frame epochs, on a sample of arcs), the time per member from 5,000
to 20,000 members (near-linear expected), and the scaling of the pass from 1 to 8 threads, each
thread count in a fresh process pinned to the first k processors.

Run on demand:  .venv/bin/python benchmarks/bench_tracklet_correlation.py [--arcs 1000]
                [--members 20000] [--threads 1,2,4,8]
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

ARCS, MEMBERS, REFERENCE_MEMBERS, REFERENCE_ARCS, SCALING_ARCS = 1000, 20_000, 2000, 20, 200
CACHE_STEP = 120.0


def fixture(arcs, members):
    from support import tracklet_catalogue as tc

    objects = max(12, min(400, members // 4))
    night = tc.build(seed=5, objects=objects, sites=24, hours=3.0, bursts_per_object=3.0, cache_step=CACHE_STEP)
    while len(night.tracklets) < arcs and objects < 2000:
        objects *= 2
        night = tc.build(seed=5, objects=objects, sites=24, hours=3.0, bursts_per_object=3.0, cache_step=CACHE_STEP)
    night.catalogued = min(objects, members)
    constellation = tc.with_decoys(night, members - night.catalogued, cache_step=CACHE_STEP)
    return night, night.tracklets[:arcs], constellation


def subset(constellation, count):
    from norvane.bodies import Constellation

    out = Constellation()
    for key in sorted(constellation.keys())[:count]:
        out[key] = constellation[key]  # shares the cached arc
    return out


def prefilter_fraction(night, arcs, constellation, sample=20):
    """Pairs whose member lies inside some frame's widened lane (the prefilter's cone), from
    python-sgp4 positions of every member at the frame epochs."""
    import numpy as np
    from sgp4.api import Satrec, SatrecArray

    from support import tracklet_catalogue as tc

    lines = [night.lines[k] for k in range(night.catalogued)] + tc.decoy_lines(len(constellation) - night.catalogued)
    sats = SatrecArray([Satrec.twoline2rv(*pair) for pair in lines])
    passed = total = 0
    for arc in arcs[:sample]:
        frames = arc.get_coverage_frames()
        half = 0.5 * (arc.end_epoch - arc.start_epoch).in_seconds()
        window = 4.0 * (1e-2 + 1e-5 * half)
        jd = np.array([2400000.5 + f.epoch.days for f in frames])
        fr = np.array([f.epoch.nanoseconds / 86_400e9 for f in frames])
        _, r, _ = sats.sgp4(jd, fr)  # (members, frames, 3)
        inside = np.zeros(r.shape[0], dtype=bool)
        for k, f in enumerate(frames):
            d = r[:, k, :] - np.array([f.observer_position.x, f.observer_position.y, f.observer_position.z])
            b = np.array([f.boresight.x, f.boresight.y, f.boresight.z])
            angle = np.arccos(np.clip(d @ b / np.linalg.norm(d, axis=1), -1, 1))
            inside |= angle <= max(f.lane_half_angle + window, math.radians(1.0))
        passed += int(inside.sum())
        total += r.shape[0]
    return passed / total


def worker(threads, mode, arcs_count, members):
    import norvane

    norvane.set_thread_count(threads)
    night, arcs, constellation = fixture(arcs_count, members)
    if mode == "scaling":
        arcs = arcs[:SCALING_ARCS]
        start = time.perf_counter()
        constellation.get_tracklet_correlation_report(arcs)
        return {"seconds": time.perf_counter() - start, "pairs": len(arcs) * len(constellation), "arcs": len(arcs)}
    out = {}
    start = time.perf_counter()
    report = constellation.get_tracklet_correlation_report(arcs)
    out["seconds"] = time.perf_counter() - start
    out["pairs"] = len(arcs) * len(constellation)
    out["uncorrelated"] = report.get_uncorrelated_count()
    reference = subset(constellation, REFERENCE_MEMBERS)
    start = time.perf_counter()
    for arc in arcs[:REFERENCE_ARCS]:
        arc.get_associations(reference)
    out["reference_seconds"] = time.perf_counter() - start
    out["reference_pairs"] = min(REFERENCE_ARCS, len(arcs)) * len(reference)
    out["prefilter_fraction"] = prefilter_fraction(night, arcs, constellation)
    out["scaling_arcs"] = min(SCALING_ARCS, len(arcs))
    out["per_member"] = {}
    for count in (members // 4, members // 2, members):
        part = subset(constellation, count)
        start = time.perf_counter()
        part.get_tracklet_correlation_report(arcs[:SCALING_ARCS])
        out["per_member"][count] = (time.perf_counter() - start) / count
    return out


def run(thread_counts, arcs, members):
    lines = []
    top = max(thread_counts)
    args = ["--mode", "full", "--arcs", str(arcs), "--members", str(members), "--threads", str(top)]
    r = bench_sgp4_batch.pinned_worker(__file__, top, args)
    if "skip" in r:
        lines.append(f"skipped ({r['skip']})")
        print(lines[-1])
        return lines
    per_pair = r["seconds"] / r["pairs"]
    reference = r["reference_seconds"] / r["reference_pairs"]
    lines.append(
        f"{top} threads: {arcs} arcs x {members} members in {r['seconds']:.2f} s ({per_pair * 1e9:.0f} ns per "
        f"arc-member pair; {r['uncorrelated']} uncorrelated); get_associations loop on {REFERENCE_MEMBERS} members: "
        f"{reference * 1e9:.0f} ns per pair; correlation {reference / per_pair:.1f}x faster per pair"
    )
    lines.append(f"prefilter pass fraction: {r['prefilter_fraction']:.4%} of arc-member pairs")
    per_member = {int(k): v for k, v in r["per_member"].items()}
    counts = sorted(per_member)
    base = per_member[counts[0]]
    for count in counts:
        t = per_member[count]
        lines.append(
            f"{r['scaling_arcs']} arcs vs {count} members: {t * 1e6:.2f} us per member ({t / base:.2f}x of {counts[0]})"
        )
    one = None
    for threads in sorted(thread_counts):
        args = ["--mode", "scaling", "--arcs", str(arcs), "--members", str(members), "--threads", str(threads)]
        s = bench_sgp4_batch.pinned_worker(__file__, threads, args)
        if "skip" in s:
            lines.append(f"{threads} threads: skipped ({s['skip']})")
            continue
        one = one or (threads, s["seconds"])
        speedup = one[1] / s["seconds"]
        lines.append(
            f"{threads} thread(s): {s['arcs']} arcs x {members} members in {s['seconds']:.2f} s, {speedup:.2f}x "
            f"{one[0]} thread(s), {speedup / (threads / one[0]):.0%} of linear"
        )
    for line in lines:
        print(line, flush=True)
    return lines


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--worker", action="store_true")
    p.add_argument("--mode", default="full")
    p.add_argument("--threads", default="1,2,4,8")
    p.add_argument("--arcs", type=int, default=ARCS)
    p.add_argument("--members", type=int, default=MEMBERS)
    a = p.parse_args()
    if a.worker:
        print(json.dumps(worker(int(a.threads), a.mode, a.arcs, a.members)))
        return
    print(f"machine: {os.cpu_count()} logical processors; load average {os.getloadavg()[0]:.1f}", flush=True)
    run([int(x) for x in a.threads.split(",")], a.arcs, a.members)


def test_tracklet_correlation_benchmark_quick():
    """A short run: 50 arcs against 2,000 members on one and two threads."""
    lines = run([1, 2], 50, 2000)
    assert any("faster per pair" in line for line in lines)


if __name__ == "__main__":
    main()
