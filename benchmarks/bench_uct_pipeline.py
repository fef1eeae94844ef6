"""The UCT candidate pipeline (`UCTCandidateGenerator.generate`) on the simulated tracking night of
tests/support/tracklet_truth.py: the realistic point (300 objects, 36 sites, one 12-hour night,
about 10^5 observations) and a 1.2-hour slice of it (about 10^4), with sky/rate/time blocking;
per-stage wall times from the diagnostics, time per observation, expansion passes, peak resident
memory, the stage times at 1 and 8 threads, and the unblocked default on the slice. The night is
moved into the data directory's tables (2019) so that the refinement's force model finds its
Sun and Moon; the truth is SGP4, so the fits are not judged here, only their cost.

Run on demand:  .venv/bin/python benchmarks/bench_uct_pipeline.py [--points slice,night] [--threads 1,8]
"""

import argparse
import os
import resource
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
os.environ.setdefault("NORVANE_ASSET_DIRECTORY", str(ROOT / "tests" / "data" / "datadir"))
sys.path.insert(0, str(ROOT / "tests"))

import norvane  # noqa: E402
from norvane import elements, enums, estimation  # noqa: E402
from support import tracklet_truth as truth  # noqa: E402
from support.uct_tracklets import site_velocity  # noqa: E402

truth.START_MJD = 58600  # inside the data directory's Sun, Moon and Earth-orientation tables
POINTS = {"slice": 1.2, "night": 12.0}
STAGES = (
    "catalog_prefilter_duration",
    "tracklet_formation_duration",
    "tracklet_fitting_duration",
    "candidate_grouping_duration",
    "hypothesis_generation_duration",
    "refinement_duration",
    "expansion_duration",
    "catalog_postcheck_duration",
)


def with_site_velocities(night):
    """The night's observations with their sites' TEME velocities, as a real feed carries them
    (the orbit-based pair scorers and the refinement read them)."""
    out = []
    for o in night.observations:
        site = night.sites[int(o.sensor.id.removeprefix("site"))]
        v = site_velocity(site, [night.epochs_ns[o.id]])[:, 0]
        state = o.topocentric_state
        origin = state.origin_state
        teme = enums.ReferenceFrame.TEME
        velocity = elements.CartesianVector(*map(float, v))
        observer = elements.CartesianState(state.epoch, teme, origin.position, velocity)
        topocentric = elements.TopocentricState(state.epoch, state.elements, teme, observer)
        copy = estimation.Observation(o.sensor, topocentric)
        copy.id = o.id
        out.append(copy)
    return out


def run(observations, generator):
    start = time.perf_counter()
    report = generator.generate(observations)
    total = time.perf_counter() - start
    d = report.diagnostics
    stages = {name.removesuffix("_duration"): getattr(d, name).in_seconds() for name in STAGES}
    return report, total, stages


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", default="slice")
    parser.add_argument("--threads", default="0")
    parser.add_argument("--unblocked", action="store_true", help="also run the unblocked default on each point")
    args = parser.parse_args()
    threads = [int(t) for t in args.threads.split(",")]
    if len(threads) > 1:
        print("thread counts are set once per process; run once per count", file=sys.stderr)
    if threads[0]:
        norvane.set_thread_count(threads[0])
    blocked = estimation.UCTCandidateGroupingConfig.default().with_blocking(enums.UCTPairBlocking.sky_rate_time())
    for point in args.points.split(","):
        night = truth.simulate_night(objects=300, sites=36, hours=POINTS[point])
        observations = with_site_velocities(night)
        n = len(observations)
        variants = [("sky_rate_time", estimation.UCTCandidateGenerator().with_candidate_grouping_config(blocked))]
        if args.unblocked:
            variants.append(("unblocked", estimation.UCTCandidateGenerator()))
        for name, generator in variants:
            report, total, stages = run(observations, generator)
            d = report.diagnostics
            print(
                f"{point} {name}: {n} observations, {d.tracklet_count} tracklets, {d.candidate_span_count} spans, "
                f"{len(report)} candidates, {d.expansion_iteration_count} expansion passes, "
                f"{len(report.unassociated_observation_ids)} unassociated; {total:.2f} s "
                f"({1e6 * total / n:.1f} us per observation); peak RSS "
                f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB"
            )
            for stage, seconds in stages.items():
                print(f"    {stage:24s} {seconds:9.3f} s  {1e6 * seconds / n:9.1f} us/obs")


if __name__ == "__main__":
    main()
