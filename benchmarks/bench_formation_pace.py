"""Tracklet formation against detections per frame, both strategies, on two skies:

- a survey field (tests/support/cascade_skies.dense_field): 100 frames of 10 s, five objects a
  square degree (the field widens with their count), 70% at the geostationary rate, 20% at
  30-150 arcseconds a second and 10% crossing at 0.2-1 degree a second;
- unrelated detections (cascade_skies.clutter) in a 0.2 rad field, 40 frames;
- the same at a fixed density: 250 a frame in 0.2 rad, the field widened with the count.

Each formation is timed on one thread (--threads N for N, 0 for the default count) beside a
straightforward reference on the same detections: a frame-to-frame nearest-neighbour linker over
scipy's k-d tree (each track predicts by its last step and takes the nearest detection within its
gate; a detection no track takes starts one), and the ratio of the two is printed. The time per
detection at each size, relative to the smallest and to the size before it (the growth of each
step), says whether formation grows linearly with the detections; so does the memory a
formation takes at its peak, in KiB a detection (the rise of the resident set over what it held
before the formation, where the system lets the peak be reset; --no-reference skips the linker
so that its own memory is not counted in a formation's rise).

Small skies (--small): the cascade on skies of tens to hundreds of detections (geostationary
objects surveyed from one site in bursts, sparse groups, bursts, crossings, a rate cluster, light
clutter), each timed as the best of several runs, where a formation's fixed costs show. With
--beside PATH the same skies run on another build (a directory holding its `norvane` package,
such as a site-packages) in a fresh interpreter, and the ratio of the two is printed per sky and
for the sum.

Run on demand:  .venv/bin/python benchmarks/bench_formation_pace.py [--field 200,700,2700]
                [--clutter 250,1000,2000,5000] [--clutter-frames 40] [--fixed-density 250,1000,4000]
                [--strategies default,cascade] [--threads 1] [--no-reference] [--small] [--beside PATH]
                [--repeats 15]
The cascade on clutter at a fixed density from 10,000 to 640,000 detections, fourfold steps:
--field "" --clutter "" --fixed-density 250,1000,4000,16000 --strategies cascade --no-reference.
A crowded frame's pair births: --clutter 25000 --clutter-frames 4 --field "" --fixed-density "".
Small skies beside another build alone: --small --beside PATH --field "" --clutter "" --fixed-density "".
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from scipy.spatial import cKDTree

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import norvane  # noqa: E402
from norvane.enums import TrackletFormation  # noqa: E402
from support import cascade_skies as skies  # noqa: E402

STRATEGIES = {"default": None, "cascade": TrackletFormation.regime_cascade()}
GATE = 30.0 * skies.ARCSECOND  # the reference's gate around a track's prediction
REACH = 1.0 * skies.DEGREE  # the farthest a detection is linked to a lone one in a frame


def reference_linker(sky):
    """Tracks of the nearest-neighbour linker (lists of observation ids)."""
    by_frame = {}
    for o in sky.observations:
        by_frame.setdefault(sky.frame[o.id], []).append(o.id)
    tracks, open_tracks = [], []
    for f in sorted(by_frame):
        ids = by_frame[f]
        points = np.array([sky.directions[i] for i in ids])
        tree = cKDTree(points)
        taken = np.zeros(len(ids), dtype=bool)
        still_open = []
        for track in open_tracks:
            last = sky.directions[track[-1]]
            guess = 2 * last - sky.directions[track[-2]] if len(track) > 1 else last
            radius = GATE if len(track) > 1 else REACH
            dist, j = tree.query(guess, distance_upper_bound=radius)
            if np.isfinite(dist) and not taken[j]:
                taken[j] = True
                track.append(ids[j])
                still_open.append(track)
        for j in np.nonzero(~taken)[0]:
            track = [ids[j]]
            tracks.append(track)
            still_open.append(track)
        open_tracks = still_open
    return [t for t in tracks if len(t) >= 3]


def resident_kib(field):
    """The process's resident set (`VmRSS`) or its peak (`VmHWM`) in KiB; None off Linux."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def reset_peak_resident():
    """Resets the process's peak resident set to its present size; False where that cannot be done."""
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        return True
    except OSError:
        return False


def formed_with_memory(sky, strategy):
    """`skies.formed` and the rise of the resident set at its peak over what it held before, in
    KiB (None where the peak cannot be reset)."""
    can_measure = reset_peak_resident()
    before = resident_kib("VmRSS")
    tracklets, seconds = skies.formed(sky, strategy)
    peak = resident_kib("VmHWM")
    rise = peak - before if can_measure and before is not None and peak is not None else None
    return tracklets, seconds, rise


def run(label, make, sizes, strategies, reference=True):
    per_detection = {}
    for size in sizes:
        sky = make(size)
        n = len(sky.observations)
        linked = ""
        if reference:
            began = time.perf_counter()
            tracks = reference_linker(sky)
            reference_seconds = time.perf_counter() - began
        for name in strategies:
            tracklets, seconds, rise = formed_with_memory(sky, STRATEGIES[name])
            per_detection.setdefault(name, {})[size] = seconds / n
            memory = f"; {rise / n:.2f} KiB/detection at its peak" if rise is not None else ""
            if reference:
                linked = (
                    f"; reference linker {len(tracks)} tracks in {reference_seconds:.2f} s; "
                    f"ratio {seconds / reference_seconds:.2f}"
                )
            print(
                f"{label} {size}: {n} detections, {name}: {len(tracklets)} tracklets in {seconds:.2f} s "
                f"({1e6 * seconds / n:.1f} us/detection{memory}){linked}",
                flush=True,
            )
    for name, values in per_detection.items():
        smallest = min(values)
        previous = None
        for size, value in values.items():
            # The growth of each step; the first step is the line's own ratio.
            step = f"; {value / values[previous]:.2f}x that at {previous}" if previous not in (None, smallest) else ""
            print(
                f"{label} {name}: time per detection at {size}: {value / values[smallest]:.2f}x that at {smallest}{step}"
            )
            previous = size


def small_skies():
    """(name, observations) of the small skies."""
    from support import geo_single_site as gs

    out = [(f"geo_single_site({s})", gs.simulate(seed=s).observations) for s in (1, 2, 3, 4)]
    out += [(f"sparse_group({s})", skies.sparse_group(s).observations) for s in (0, 1, 2)]
    out += [(f"bursts({s})", skies.bursts(s).observations) for s in (0, 1, 2)]
    out += [
        ("crossing_pairs(2, 2)", skies.crossing_pairs(2, 2).observations),
        ("rate_cluster(1)", skies.rate_cluster(1).observations),
        ("clutter(1)", skies.clutter(1).observations),
        ("cluttered_field(0, clutter=10)", skies.cluttered_field(0, clutter=10).observations),
    ]
    return out


def time_small_skies(repeats):
    """{name: [detections, best seconds]} of the cascade on each small sky, on one thread."""
    from norvane.elements import Tracklet
    from norvane.estimation import TrackletFormationConfig

    norvane.set_thread_count(1)
    config = TrackletFormationConfig(STRATEGIES["cascade"])
    out = {}
    for name, observations in small_skies():
        best = float("inf")
        for _ in range(repeats):
            began = time.perf_counter()
            Tracklet.get_formation_report(observations, config=config)
            best = min(best, time.perf_counter() - began)
        out[name] = [len(observations), best]
    return out


def small_skies_on(path, repeats):
    """`time_small_skies` on the build at `path` (None: this interpreter's), in a fresh interpreter."""
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = os.pathsep.join([str(path), env.get("PYTHONPATH", "")])
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    args = [sys.executable, __file__, "--small-worker", "--repeats", str(repeats)]
    done = subprocess.run(args, env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def compare_small_skies(beside, repeats):
    builds = {"this": small_skies_on(None, repeats)}
    if beside:
        builds["beside"] = small_skies_on(beside, repeats)
    total = dict.fromkeys(builds, 0.0)
    worst = (0.0, "")
    for name, (n, seconds) in builds["this"].items():
        line = f"small sky {name}: {n} detections, cascade {1e3 * seconds:.2f} ms"
        total["this"] += seconds
        if beside:
            other = builds["beside"][name][1]
            total["beside"] += other
            line += f"; beside {1e3 * other:.2f} ms; ratio {seconds / other:.2f}"
            worst = max(worst, (seconds / other, name))
        print(line, flush=True)
    line = f"small skies: cascade {1e3 * total['this']:.1f} ms in all"
    if beside:
        line += f"; beside {1e3 * total['beside']:.1f} ms; ratio {total['this'] / total['beside']:.2f}"
        line += f"; the largest ratio {worst[0]:.2f} ({worst[1]})"
    print(line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--field", default="200,700,2700", help="objects of the survey field")
    parser.add_argument("--clutter", default="250,1000,2000,5000", help="detections a frame of the clutter")
    parser.add_argument("--clutter-frames", type=int, default=40, help="frames of the clutter")
    parser.add_argument("--fixed-density", default="250,1000,4000", help="detections a frame, field widened")
    parser.add_argument("--strategies", default="default,cascade")
    parser.add_argument("--threads", type=int, default=1, help="threads of each formation (0: the default count)")
    parser.add_argument("--no-reference", action="store_true", help="skip the reference linker")
    parser.add_argument("--small", action="store_true", help="time the cascade on small skies")
    parser.add_argument("--beside", default=None, help="a directory holding another build's norvane package")
    parser.add_argument("--repeats", type=int, default=15, help="runs of each small sky (the best is kept)")
    parser.add_argument("--small-worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.small_worker:
        print(json.dumps(time_small_skies(args.repeats)))
        return
    if args.small:
        compare_small_skies(args.beside, args.repeats)
    if args.threads:
        norvane.set_thread_count(args.threads)
    strategies = args.strategies.split(",")
    reference = not args.no_reference
    if args.field:
        sizes = [int(s) for s in args.field.split(",")]
        run("survey field", lambda objects: skies.dense_field(1, objects=objects), sizes, strategies, reference)
    if args.clutter:
        sizes = [int(s) for s in args.clutter.split(",")]
        run(
            "clutter",
            lambda per: skies.clutter(1, frames=args.clutter_frames, per_frame=per, field=0.2),
            sizes,
            strategies,
            reference,
        )
    if args.fixed_density:
        sizes = [int(s) for s in args.fixed_density.split(",")]
        run(
            "clutter at fixed density",
            lambda per: skies.clutter(1, frames=40, per_frame=per, field=0.2 * (per / 250) ** 0.5),
            sizes,
            strategies,
            reference,
        )
    print(f"peak resident memory: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
