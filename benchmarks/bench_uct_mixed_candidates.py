"""UCT candidates that join two objects' observations on two-site geostationary skies: three-detection
bursts every four hours (`support.uct_cadence_skies.simulate("geo", "triples", objects=12)`) for
seeds 0-9 and three site pairs (45N 15E with 51.5N 0E, the same the other way round, and 45N 15E
with 30.2S 70.8W), 30 runs. Per run and in total:

- mixed: candidates whose observations come from more than one object;
- beyond: candidates farther from the farthest of their objects than max(5 position sigmas, 10 km);
- recovered: objects that a candidate holding their observations places within 10 km;
- seconds: the run's candidate generation.

--seeds takes a list of seeds and ranges ("0-19" gives 60 runs, "10,13" two per pair); the default
stays 0-9 so that totals compare across builds. --orbit, --cadence, --objects and --pairs (with "one" for 45N 15E alone) run a neighbouring family
of `support.uct_cadence_skies` the same way.

With --beside PATH the same runs are made on another build (a directory holding the `norvane`
package) and printed side by side. Each run is a fresh interpreter with the full data directory
(the fits fly the Sun and the Moon).

Run on demand:  .venv/bin/python benchmarks/bench_uct_mixed_candidates.py [--beside PATH]
                [--seeds 0-9] [--pairs 0,1,2] [--jobs 3] [--details]
"""

import argparse
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TESTS = ROOT / "tests"
PAIRS = {
    "0": ("45N 15E", "51.5N 0E"),
    "1": ("51.5N 0E", "45N 15E"),
    "2": ("45N 15E", "30.2S 70.8W"),
    "one": ("45N 15E",),
}
RECOVERED_KM = 10.0

WORKER = """
import json, sys, time
sys.path.insert(0, {tests!r})
import numpy as np
import norvane
from norvane.estimation import UCTCandidateGenerator
from support import uct_cadence_skies

norvane.set_thread_count({threads!r})
survey = uct_cadence_skies.simulate({orbit!r}, {cadence!r}, seed={seed!r}, sites={sites!r}, objects={objects!r})
start = time.perf_counter()
report = UCTCandidateGenerator().generate(survey.observations)
seconds = time.perf_counter() - start
out = []
for c in report.candidates:
    state = c.satellite.cartesian_state
    position = np.array([state.position.x, state.position.y, state.position.z])
    objects = sorted({{survey.truth[i] for i in c.associated_observation_ids}})
    distances = [float(np.linalg.norm(position - np.asarray(survey.truth_teme(k, state.epoch)).reshape(-1)[:3]))
                 for k in objects]
    out.append({{"objects": objects, "km": distances, "sigma_km": c.satellite.covariance.position_sigma,
                 "observations": len(c.associated_observation_ids)}})
print(json.dumps({{"candidates": out, "seconds": seconds, "failures": report.diagnostics.refinement_failure_counts}}))
"""


def run_one(package, sky, seed, sites, threads):
    env = dict(os.environ)
    env["NORVANE_ASSET_DIRECTORY"] = str(TESTS / "data" / "datadir")
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    if package:
        env["PYTHONPATH"] = os.pathsep.join([str(package), env.get("PYTHONPATH", "")])
    orbit, cadence, objects = sky
    code = WORKER.format(
        tests=str(TESTS), orbit=orbit, cadence=cadence, seed=seed, sites=sites, objects=objects, threads=threads
    )
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def judge(run):
    mixed = sum(len(c["objects"]) > 1 for c in run["candidates"])
    beyond = sum(max(c["km"]) > max(RECOVERED_KM, 5.0 * c["sigma_km"]) for c in run["candidates"])
    recovered = {k for c in run["candidates"] for k, km in zip(c["objects"], c["km"]) if km <= RECOVERED_KM}
    return mixed, beyond, len(recovered), run["seconds"]


def sweep(package, sky, runs, jobs, threads):
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(run_one, package, sky, seed, PAIRS[p], threads) for p, seed in runs]
        return [f.result() for f in futures]


def seeds_of(text):
    out = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        out.extend(range(int(first), int(last or first) + 1))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--beside", default=None, help="a directory holding another build's norvane package")
    parser.add_argument("--seeds", default="0-9")
    parser.add_argument("--pairs", default="0,1,2", help="site pairs: 0, 1, 2 or one")
    parser.add_argument("--orbit", default="geo")
    parser.add_argument("--cadence", default="triples")
    parser.add_argument("--objects", type=int, default=12)
    parser.add_argument("--jobs", type=int, default=3, help="runs at once")
    parser.add_argument("--threads", type=int, default=1, help="threads of each run")
    parser.add_argument("--details", action="store_true", help="print each mixed or beyond candidate")
    args = parser.parse_args()
    runs = [(p, s) for p in args.pairs.split(",") for s in seeds_of(args.seeds)]
    sky = (args.orbit, args.cadence, args.objects)
    builds = {"this": sweep(None, sky, runs, args.jobs, args.threads)}
    if args.beside:
        builds["beside"] = sweep(args.beside, sky, runs, args.jobs, args.threads)
    header = f"{'sites':24s} {'seed':>4s}" + "".join(f" | {b:>6s} mixed beyond recovered      s" for b in builds)
    print(header)
    totals = {b: [0, 0, 0, 0.0] for b in builds}
    for r, (p, seed) in enumerate(runs):
        line = f"{' / '.join(PAIRS[p]):24s} {seed:4d}"
        for b in builds:
            figures = judge(builds[b][r])
            for i, value in enumerate(figures):
                totals[b][i] += value
            mixed, beyond, recovered, seconds = figures
            line += f" | {'':6s} {mixed:5d} {beyond:6d} {recovered:9d} {seconds:6.1f}"
        print(line)
        if args.details:
            for b in builds:
                for c in builds[b][r]["candidates"]:
                    if len(c["objects"]) > 1 or max(c["km"]) > max(RECOVERED_KM, 5.0 * c["sigma_km"]):
                        km = ", ".join(f"{km:.1f}" for km in c["km"])
                        print(
                            f"    {b}: objects {c['objects']} at {km} km, sigma {c['sigma_km']:.2f} km, "
                            f"{c['observations']} observations"
                        )
    line = f"{'total':24s} {len(runs):4d}"
    for b in builds:
        mixed, beyond, recovered, seconds = totals[b]
        line += f" | {'':6s} {mixed:5d} {beyond:6d} {recovered:9d} {seconds:6.1f}"
    print(line)
    runs_mixed = {b: sum(judge(run)[0] > 0 for run in builds[b]) for b in builds}
    print("runs with a mixed candidate: " + ", ".join(f"{b} {n}" for b, n in runs_mixed.items()))


if __name__ == "__main__":
    main()
