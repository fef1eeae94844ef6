"""The UCT pipeline's defaults on geostationary surveys from one optical site
(`support.geo_single_site`: six objects, eight bursts of 10-14 detections each over a day, 1
arcsecond noise) at eight sites and a few seeds: the objects recovered (an object's pure candidate
holding most of its observations lies within 10 km of it), the candidates that join objects, the
refinement failures by cause and the candidate generation time. With --beside PATH the same skies
run on another build (a directory holding its `norvane` package) and the two are printed side by
side, with the ratio of their total generation times.

Run on demand:  .venv/bin/python benchmarks/bench_uct_single_site_geo.py [--beside PATH]
                [--sites "45N 15E;0N 0E"] [--seeds 1,2,3] [--threads 3] [--verbose]
"""

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TESTS = ROOT / "tests"
SITES = (
    "32.8N 105.8W",
    "45N 15E",
    "30.2S 70.8W",
    "51.5N 0E",
    "20.7N 156.3W",
    "28.3N 16.5W",
    "35S 149E",
    "0N 0E",
)
SEEDS = (1, 2, 3, 4, 5, 6)
RECOVERED_KM = 10.0
OBJECTS = 6


def sky(site, seed, nudge=0.0, draw=None):
    """What one survey gives (its angles nudged by `nudge` [rad] with signs of `draw`, when one is
    given): objects recovered, lost, joined, failures, seconds."""
    from norvane.estimation import UCTCandidateGenerator
    from support import geo_single_site, uct_candidates

    survey = geo_single_site.simulate(site=site, seed=seed, objects=OBJECTS)
    observations = survey.observations
    if draw is not None:
        observations = geo_single_site.nudged(observations, nudge, draw)
    began = time.perf_counter()
    report = UCTCandidateGenerator().generate(observations)
    seconds = time.perf_counter() - began
    best, mixed = {}, 0
    for c in report.candidates:
        objects, error_km = uct_candidates.objects_and_error_km(c, survey)
        if len(objects) != 1:
            mixed += 1
            continue
        count = len(c.associated_observation_ids)
        if count > best.get(objects[0], (0, 0.0))[0]:
            best[objects[0]] = (count, error_km)
    recovered = sorted(k for k, (_, error_km) in best.items() if error_km < RECOVERED_KM)
    return {
        "site": site,
        "seed": seed,
        "draw": draw,
        "recovered": len(recovered),
        "lost": [k for k in range(OBJECTS) if k not in recovered],
        "errors_km": {str(k): round(e, 2) for k, (_, e) in sorted(best.items())},
        "mixed": mixed,
        "failures": dict(report.diagnostics.refinement_failure_counts),
        "seconds": seconds,
    }


def worker(sites, seeds, threads, nudge, draws):
    sys.path.insert(0, str(TESTS))
    import norvane

    if threads:
        norvane.set_thread_count(threads)
    return [sky(site, seed, nudge, draw) for site in sites for seed in seeds for draw in [None, *range(draws)]]


def run_build(path, sites, seeds, threads, nudge, draws):
    """The skies on the build at `path` (None: this interpreter's), in a fresh interpreter."""
    env = dict(os.environ)
    env.setdefault("NORVANE_ASSET_DIRECTORY", str(TESTS / "data" / "datadir"))
    if path:
        env["PYTHONPATH"] = os.pathsep.join([str(path), env.get("PYTHONPATH", "")])
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    args = [sys.executable, __file__, "--worker", "--sites", ";".join(sites), "--seeds", ",".join(map(str, seeds))]
    args += ["--threads", str(threads), "--nudge", str(nudge), "--draws", str(draws)]
    done = subprocess.run(args, env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--beside", default=None, help="a directory holding another build's norvane package")
    parser.add_argument("--sites", default=";".join(SITES), help="semicolon-separated site names")
    parser.add_argument("--seeds", default=",".join(map(str, SEEDS)))
    parser.add_argument("--threads", type=int, default=3)
    parser.add_argument("--nudge", type=float, default=1e-12, help="[rad] the angles' change in nudged draws")
    parser.add_argument("--draws", type=int, default=0, help="nudged copies of every sky run besides it")
    parser.add_argument("--verbose", action="store_true", help="print every sky")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    sites = [s for s in args.sites.split(";") if s]
    seeds = [int(s) for s in args.seeds.split(",") if s]
    if args.worker:
        print(json.dumps(worker(sites, seeds, args.threads, args.nudge, args.draws)))
        return
    builds = {"this": run_build(None, sites, seeds, args.threads, args.nudge, args.draws)}
    if args.beside:
        builds["beside"] = run_build(args.beside, sites, seeds, args.threads, args.nudge, args.draws)
    print(f"recovered: objects of {OBJECTS} per sky with a pure candidate within {RECOVERED_KM:.0f} km; lost: the")
    print("others (sky:object); mixed: candidates joining objects; failures: refinement failures by cause")
    for name, skies in builds.items():
        if args.verbose:
            for s in skies:
                print(
                    f"  {name:6s} {s['site']:13s} seed {s['seed']:2d}: {s['recovered']}/{OBJECTS} lost {s['lost']} "
                    f"mixed {s['mixed']} failures {s['failures']} errors {s['errors_km']} {s['seconds']:.1f} s"
                )
    header = f"{'site':13s}" + "".join(f" | {b:>6s} recovered mixed failures      s" for b in builds)
    print(header)
    totals = {b: [0, 0, 0, 0, 0.0] for b in builds}
    for site in sites:
        line = f"{site:13s}"
        for b, skies in builds.items():
            mine = [s for s in skies if s["site"] == site]
            recovered = sum(s["recovered"] for s in mine)
            mixed = sum(s["mixed"] for s in mine)
            failures = sum(sum(s["failures"].values()) for s in mine)
            seconds = sum(s["seconds"] for s in mine)
            for i, v in enumerate((recovered, OBJECTS * len(mine), mixed, failures, seconds)):
                totals[b][i] += v
            line += f" | {'':6s} {recovered:4d}/{OBJECTS * len(mine):<4d} {mixed:5d} {failures:8d} {seconds:6.1f}"
        print(line)
    line = f"{'all':13s}"
    for b, (recovered, total, mixed, failures, seconds) in totals.items():
        line += f" | {'':6s} {recovered:4d}/{total:<4d} {mixed:5d} {failures:8d} {seconds:6.1f}"
    print(line)
    for b, skies in builds.items():
        lost = [f"{s['site']} seed {s['seed']}: {s['lost']} {s['failures']}" for s in skies if s["lost"]]
        print(f"{b} lost: " + ("; ".join(lost) if lost else "none"))
    if "beside" in totals and totals["beside"][4] > 0:
        print(f"generation time ratio this/beside: {totals['this'][4] / totals['beside'][4]:.2f}")


if __name__ == "__main__":
    main()
