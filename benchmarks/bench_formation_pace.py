"""Tracklet formation against detections per frame, both strategies, on two skies:

- a survey field (tests/support/cascade_skies.dense_field): 100 frames of 10 s, five objects a
  square degree (the field widens with their count), 70% at the geostationary rate, 20% at
  30-150 arcseconds a second and 10% crossing at 0.2-1 degree a second;
- unrelated detections (cascade_skies.clutter) in a 0.2 rad field, 40 frames;
- the same at a fixed density: 250 a frame in 0.2 rad, the field widened with the count.

Each formation is timed on one thread beside a straightforward reference on the same
detections: a frame-to-frame nearest-neighbour linker over scipy's k-d tree (each track
predicts by its last step and takes the nearest detection within its gate; a detection no track
takes starts one), and the ratio of the two is printed. The time per detection at each size,
relative to the smallest, says whether formation grows linearly with the detections.

Run on demand:  .venv/bin/python benchmarks/bench_formation_pace.py [--field 200,700,2700]
                [--clutter 250,1000,2000,5000] [--clutter-frames 40] [--fixed-density 250,1000,4000]
                [--strategies default,cascade]
A crowded frame's pair births: --clutter 25000 --clutter-frames 4 --field "" --fixed-density "".
"""

import argparse
import resource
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


def run(label, make, sizes, strategies):
    per_detection = {}
    for size in sizes:
        sky = make(size)
        n = len(sky.observations)
        began = time.perf_counter()
        reference = reference_linker(sky)
        reference_seconds = time.perf_counter() - began
        for name in strategies:
            tracklets, seconds = skies.formed(sky, STRATEGIES[name])
            per_detection.setdefault(name, {})[size] = seconds / n
            print(
                f"{label} {size}: {n} detections, {name}: {len(tracklets)} tracklets in {seconds:.2f} s "
                f"({1e6 * seconds / n:.1f} us/detection); reference linker {len(reference)} tracks in "
                f"{reference_seconds:.2f} s; ratio {seconds / reference_seconds:.2f}",
                flush=True,
            )
    for name, values in per_detection.items():
        smallest = min(values)
        for size, value in values.items():
            print(f"{label} {name}: time per detection at {size}: {value / values[smallest]:.2f}x that at {smallest}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--field", default="200,700,2700", help="objects of the survey field")
    parser.add_argument("--clutter", default="250,1000,2000,5000", help="detections a frame of the clutter")
    parser.add_argument("--clutter-frames", type=int, default=40, help="frames of the clutter")
    parser.add_argument("--fixed-density", default="250,1000,4000", help="detections a frame, field widened")
    parser.add_argument("--strategies", default="default,cascade")
    args = parser.parse_args()
    norvane.set_thread_count(1)
    strategies = args.strategies.split(",")
    if args.field:
        sizes = [int(s) for s in args.field.split(",")]
        run("survey field", lambda objects: skies.dense_field(1, objects=objects), sizes, strategies)
    if args.clutter:
        sizes = [int(s) for s in args.clutter.split(",")]
        run(
            "clutter",
            lambda per: skies.clutter(1, frames=args.clutter_frames, per_frame=per, field=0.2),
            sizes,
            strategies,
        )
    if args.fixed_density:
        sizes = [int(s) for s in args.fixed_density.split(",")]
        run(
            "clutter at fixed density",
            lambda per: skies.clutter(1, frames=40, per_frame=per, field=0.2 * (per / 250) ** 0.5),
            sizes,
            strategies,
        )
    print(f"peak resident memory: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
