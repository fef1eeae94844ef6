"""Sensor scheduling at scale: 20 sensors (10 sites x 2), `--count` LEO targets from
bench_sgp4_batch.py's population (epochs moved into the tables of tests/data/datadir), 12 h,
one Sample per target revisiting every hour (twice what the sensors serve), 1% of the targets
hard; slew 1 deg/s, settle 2 s, setup 3 s. The context is timed apart; then greedy (no local
search), local search with two passes (as a ratio of greedy's time) and 8 annealing chains on
one thread and on `--threads` (the scaling). Each pool size runs in a child process.

Two peers, on the same windows (read from the test-only module's access fill, so build it with
scripts/test.sh first):
- a Python greedy: the same lowered tasks in the same order, each at its earliest fit over the
  sensors on bisected busy lists with the same setup-gap rule; goal: `Greedy` without local
  search at least 5x faster, total weight at least 1.0x, the hard band complete;
- CP-SAT (PyPI `ortools`, imported lazily; skipped with a note when it is missing) on
  `--cp-count` targets with a constant 15 s gap: one optional interval per (task, sensor,
  window), at most one per task, `NoOverlap` per sensor, `--cp-seconds` and `--cp-workers`,
  started from a complete hint (an earliest-fit schedule on the model's integer grid), presolve
  off;
  goal: greedy at least 0.97x its objective and the best of local search, branch and bound and
  8 chains at least 0.99x. Times are given as ratios of the solver's limit.

    .venv/bin/python benchmarks/bench_scheduling.py [--count 10000] [--threads 8] [--peers]
        [--cp-count 3000] [--cp-seconds 60] [--cp-workers 8]
"""

import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_horizon_access  # noqa: E402  (the population and the reference tables)

CHILD = """
import json, math, sys, time
import norvane
from norvane.bodies import GroundStation, Satellite, Sensor, SensorNetwork, SensorSteeringConstraints
from norvane.elements import TLE, GeodeticPosition
from norvane.enums import SensorOptimizer, SensorTaskType, TimeSystem
from norvane.events import SensorSchedulingOptions, SensorTaskRequest
from norvane.time import ModifiedJulianDate, TimeSpan
threads, lines, sites, mjd, stages, constant_gap = json.loads(sys.stdin.read())
norvane.set_thread_count(threads)
network = SensorNetwork()
for k, (lat, lon, alt) in enumerate(sites):
    station = GroundStation(GeodeticPosition(math.radians(lat), math.radians(lon), alt))
    for m in range(2):
        sensor = Sensor().with_id(f"site{k}-{m}")
        c = sensor.constraints
        c.minimum_earth_angle = math.radians(100.0)
        sensor.constraints = c
        if constant_gap is None:
            sensor.steering_constraints = SensorSteeringConstraints(math.radians(1.0), 2.0, 3.0)
        else:
            sensor.steering_constraints = SensorSteeringConstraints(math.inf, 0.0, constant_gap)
        station.add_sensor(sensor)
    network.add_ground_station(station)
revisit = SensorTaskType.Sample.with_revisit_interval(TimeSpan(0, 3_600_000_000_000))
requests = []
for k, (l1, l2) in enumerate(lines):
    satellite = Satellite.from_tle(TLE(l1, l2))
    requests.append(SensorTaskRequest(satellite, 1 if k % 100 == 0 else 2, [revisit]))
start = ModifiedJulianDate(mjd, 0, TimeSystem.UTC)
end = ModifiedJulianDate(mjd, 43_200_000_000_000, TimeSystem.UTC)
out = {}
t = time.perf_counter()
context = network.prepare_scheduling_context(requests, start, end)
out["context_s"] = time.perf_counter() - t
print(json.dumps(out), flush=True)
def run(name, options):
    t = time.perf_counter()
    s = network.schedule_with_context(context, requests, options)
    out[name + "_s"] = time.perf_counter() - t
    out[name + "_weight"] = s.total_effect_weight
    out[name + "_looks"] = len(s.scheduled_tasks)
    out[name + "_hard_unplaced"] = sum(1 for u in s.unscheduled_tasks if u.task.priority == 1
                                       and u.reason != "no feasible access window")
    print(json.dumps(out), flush=True)
for stage in stages:
    if stage == "greedy":
        run("greedy", SensorSchedulingOptions(local_search_pass_cap=0))
    elif stage == "local":
        run("local", SensorSchedulingOptions(local_search_pass_cap=2))
    elif stage == "bnb":
        run("bnb", SensorSchedulingOptions(local_search_pass_cap=0, optimizer=SensorOptimizer.ConstraintProgramming))
    elif stage == "chains":
        run("chains", SensorSchedulingOptions(local_search_pass_cap=0, optimizer=SensorOptimizer.EffectWeighted,
                                              effect_weighted_chains=8))
"""


def child(threads, lines, stages, constant_gap=None):
    env = dict(os.environ, NORVANE_ASSET_DIRECTORY=bench_horizon_access.DATADIR)
    payload = json.dumps(
        [threads, lines, bench_horizon_access.SITES, bench_horizon_access.MJD_START, stages, constant_gap]
    )
    done = subprocess.run(
        [sys.executable, "-c", CHILD], input=payload, capture_output=True, text=True, env=env, check=True
    )
    return json.loads(done.stdout.strip().splitlines()[-1])


# The peers, in a child of their own: the windows and first-window directions of every pair from
# the test-only module (the same context build), then the lowered tasks of the benchmark's
# requests (12 hourly occurrences per target, the later ones soft from their anchor on).
PEERS = """
import bisect, json, math, sys, time
args = json.loads(sys.stdin.read())
sys.path.insert(0, args["testing_dir"])
import _norvane_testing as testing
lines, sites, mjd, constant_gap = args["lines"], args["sites"], args["mjd"], args["gap"]
HORIZON, REVISIT, LOOK = 43200.0, 3600.0, 10.0
sensor_ids = [f"site{k}-{m}" for k in range(len(sites)) for m in range(2)]
rows = [(float(k), math.inf, math.radians(100.0), 1.0, 0.0) for k in range(len(sites)) for m in range(2)]
stations = [(math.radians(lat), math.radians(lon), alt) for lat, lon, alt in sites]
targets = [[f"t{k}", l1, l2] for k, (l1, l2) in enumerate(lines)]
end = (mjd, int(HORIZON * 1e9))
_, _, entries = testing.scheduling_access_fill(0, stations, [], sensor_ids, rows, targets, (mjd, 0), end)
def seconds(epoch):
    return (epoch[0] - mjd) * 86400.0 + epoch[1] * 1e-9
index = {sid: j for j, sid in enumerate(sensor_ids)}
pairs = {}  # (target, sensor) -> (windows, direction)
for sensor_id, target_id, _, _, windows, los in entries:
    spans = [(seconds(a), seconds(b)) for _, _, a, b in windows]
    pairs[(int(target_id[1:]), index[sensor_id])] = (spans, los[1:] if los else None)
n_occurrences = 12
tasks = []  # (priority, target, occurrence, earliest start)
for k in range(len(lines)):
    hard = k % 100 == 0
    for q in range(n_occurrences):
        tasks.append((1 if hard and q == 0 else 2, k, q, q * REVISIT))
order = sorted(range(len(tasks)), key=lambda i: (tasks[i][0], i))
by_target = {}
for (k, j), value in pairs.items():
    by_target.setdefault(k, []).append((j, value))
out = {"tasks": len(tasks)}

def gap_of(busy_dirs, j, direction):
    if constant_gap is not None:
        return constant_gap
    last = busy_dirs[j][-1] if busy_dirs[j] else None
    angle = 0.0
    if last is not None and direction is not None:
        dot = sum(a * b for a, b in zip(last[1], direction))
        angle = math.acos(max(-1.0, min(1.0, dot)))
    return angle / math.radians(1.0) + 2.0 + 3.0

def python_greedy():
    starts = [[] for _ in sensor_ids]  # block starts, sorted
    ends = [[] for _ in sensor_ids]
    last = [[] for _ in sensor_ids]  # (block start, direction) of the greatest block start
    weight, hard_unplaced = 0.0, 0
    for i in order:
        priority, k, q, floor = tasks[i]
        best = None
        for j, (windows, direction) in by_target.get(k, []):
            gap = gap_of(last, j, direction)
            for a, b in windows:
                if b <= floor:
                    continue
                s = max(a, floor)
                found = None
                while s + LOOK <= b:
                    c = bisect.bisect_left(starts[j], s + LOOK)
                    # Compared as the move below computes it, so that rounding cannot stall the scan.
                    if c > 0 and ends[j][c - 1] + gap > s:
                        s = ends[j][c - 1] + gap
                        continue
                    found = s
                    break
                if found is not None:
                    if best is None or found < best[0]:
                        best = (found, j, gap, direction)
                    break
        if best is None:
            hard_unplaced += priority == 1 and any(w for _, (w, _) in by_target.get(k, []))
            continue
        s, j, gap, direction = best
        c = bisect.bisect_left(starts[j], s - gap)
        starts[j].insert(c, s - gap)
        ends[j].insert(c, s + LOOK)
        if not last[j] or s - gap > last[j][-1][0]:
            last[j] = [(s - gap, direction)]
        weight += 1.0
    return weight, hard_unplaced

# An earliest-fit schedule on the model's own grid (integer starts, the constant gap before each
# look), in the Python greedy's order: a feasible starting point for the solver.
def integer_greedy(choices):
    gap = int(constant_gap)
    starts = [[] for _ in sensor_ids]  # reservation starts, sorted
    ends = [[] for _ in sensor_ids]
    chosen = {}
    for i in order:
        best = None
        for j, lo, hi, var in choices[i]:
            s = lo
            while s <= hi:
                c = bisect.bisect_left(starts[j], s + int(LOOK))
                if c > 0 and ends[j][c - 1] > s - gap:
                    s = ends[j][c - 1] + gap
                    continue
                break
            if s <= hi and (best is None or s < best[0]):
                best = (s, j, var)
        if best is None:
            continue
        s, j, var = best
        c = bisect.bisect_left(starts[j], s - gap)
        starts[j].insert(c, s - gap)
        ends[j].insert(c, s + int(LOOK))
        chosen[i] = (var, s)
    return chosen

def cp_sat(seconds_limit, workers):
    try:
        from ortools.sat.python import cp_model
    except ImportError:
        return {"cp_note": "ortools is not installed (pip install ortools): CP-SAT peer skipped"}
    t = time.perf_counter()
    model = cp_model.CpModel()
    gap = int(constant_gap)
    per_sensor = [[] for _ in sensor_ids]
    objective = []
    choices = [[] for _ in tasks]  # per task: (sensor, lowest start, highest start, (presence, start))
    for i, (priority, k, q, floor) in enumerate(tasks):
        present = []
        for j, (windows, _) in by_target.get(k, []):
            for a, b in windows:
                lo, hi = math.ceil(max(a, floor)), math.floor(b - LOOK)
                if lo > hi:
                    continue
                p = model.NewBoolVar("")
                s = model.NewIntVar(lo, hi, "")
                # The reservation [start - gap, end): two looks on a sensor keep the gap between them.
                per_sensor[j].append(model.NewOptionalFixedSizeIntervalVar(s - gap, gap + int(LOOK), p, ""))
                present.append(p)
                choices[i].append((j, lo, hi, (p, s)))
        if present:
            model.AddAtMostOne(present)
            objective.extend(present)
    for intervals in per_sensor:
        model.AddNoOverlap(intervals)
    model.Maximize(sum(objective))
    # A complete feasible hint: without one the solver spends the whole limit before its first
    # solution at a few hundred targets.
    hinted = integer_greedy(choices)
    for i, options in enumerate(choices):
        for _, lo, _, (p, s) in options:
            var_start = hinted.get(i)
            on = var_start is not None and var_start[0][0] is p
            model.AddHint(p, 1 if on else 0)
            model.AddHint(s, var_start[1] if on else lo)
    built = time.perf_counter() - t
    solver = cp_model.CpSolver()
    solver.parameters.max_time_in_seconds = seconds_limit
    solver.parameters.num_workers = workers
    # Presolving the per-sensor NoOverlap over tens of thousands of optional intervals did not end
    # within 60 s at 300 targets (status UNKNOWN, hint or not); without it the hint is the first
    # solution at once and the search starts from it.
    solver.parameters.cp_model_presolve = False
    t = time.perf_counter()
    status = solver.Solve(model)
    return {"cp_status": solver.StatusName(status), "cp_objective": solver.ObjectiveValue(),
            "cp_bound": solver.BestObjectiveBound(), "cp_s": time.perf_counter() - t, "cp_build_s": built,
            "cp_intervals": sum(len(x) for x in per_sensor), "cp_hint": len(hinted)}

if "greedy" in args["stages"]:
    t = time.perf_counter()
    out["py_greedy_weight"], out["py_greedy_hard_unplaced"] = python_greedy()
    out["py_greedy_s"] = time.perf_counter() - t
if "cp" in args["stages"]:
    out.update(cp_sat(args["cp_seconds"], args["cp_workers"]))
print(json.dumps(out), flush=True)
"""


def peers(lines, stages, constant_gap=None, cp_seconds=60.0, cp_workers=8):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
    from support.processes import testing_module_dir

    directory = testing_module_dir()
    if directory is None:
        sys.exit("the peers read the windows through _norvane_testing: build it with scripts/test.sh")
    env = dict(os.environ, NORVANE_ASSET_DIRECTORY=bench_horizon_access.DATADIR)
    payload = {
        "testing_dir": directory,
        "lines": lines,
        "sites": bench_horizon_access.SITES,
        "mjd": bench_horizon_access.MJD_START,
        "gap": constant_gap,
        "stages": stages,
        "cp_seconds": cp_seconds,
        "cp_workers": cp_workers,
    }
    done = subprocess.run(
        [sys.executable, "-c", PEERS], input=json.dumps(payload), stdout=subprocess.PIPE, text=True, env=env, check=True
    )
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--peers", action="store_true", help="also run the Python greedy and CP-SAT peers")
    parser.add_argument("--cp-count", type=int, default=3000)
    parser.add_argument("--cp-seconds", type=float, default=60.0)
    parser.add_argument("--cp-workers", type=int, default=8)
    parser.add_argument("--skip-local", action="store_true", help="leave local search out of the main run")
    args = parser.parse_args()
    lines = bench_horizon_access.population(args.count)
    if args.peers:
        run_peers(args, lines)
        return
    one = child(1, lines, ["greedy"] + ([] if args.skip_local else ["local"]) + ["chains"])
    many = child(args.threads, lines, ["chains"])
    print(json.dumps(one, indent=1))
    if "local_s" in one:
        print(f"local search / greedy time: {one['local_s'] / one['greedy_s']:.2f}")
    scaling = one["chains_s"] / many["chains_s"] / min(args.threads, 8)
    print(f"8 chains, {args.threads} threads vs 1: {scaling:.0%} of linear scaling")


def run_peers(args, lines):
    native = child(1, lines, ["greedy"])
    python = peers(lines, ["greedy"])
    print(json.dumps({"native": native, "python": python}, indent=1))
    print(
        f"greedy vs Python greedy: {python['py_greedy_s'] / native['greedy_s']:.1f}x faster (goal >= 5x), "
        f"weight {native['greedy_weight'] / max(python['py_greedy_weight'], 1.0):.3f}x (goal >= 1.0x), "
        f"hard tasks unplaced with a window {native['greedy_hard_unplaced']} (Python: "
        f"{python['py_greedy_hard_unplaced']})"
    )
    cp_lines = lines[: args.cp_count]
    native = child(args.threads, cp_lines, ["greedy", "local", "bnb", "chains"], constant_gap=15.0)
    cp = peers(cp_lines, ["cp"], constant_gap=15.0, cp_seconds=args.cp_seconds, cp_workers=args.cp_workers)
    print(json.dumps({"native": native, "cp": cp}, indent=1))
    if "cp_objective" not in cp:
        print(cp.get("cp_note"))
        return
    if cp["cp_status"] not in ("OPTIMAL", "FEASIBLE"):
        print(
            f"CP-SAT found no solution in {args.cp_seconds:.0f} s ({cp['cp_status']}, {cp['cp_intervals']} intervals)"
        )
        return
    objective = max(cp["cp_objective"], 1.0)
    best = max(native["local_weight"], native["bnb_weight"], native["chains_weight"])
    limit = args.cp_seconds
    print(
        f"CP-SAT ({cp['cp_status']}, {cp['cp_intervals']} intervals, hint {cp['cp_hint']} looks, bound "
        f"{cp['cp_bound']:.0f}): greedy "
        f"{native['greedy_weight'] / objective:.3f}x its objective (goal >= 0.97x), best of local search, branch "
        f"and bound and 8 chains {best / objective:.3f}x (goal >= 0.99x); times as ratios of the {limit:.0f} s: "
        f"greedy {native['greedy_s'] / limit:.3f}, local {native['local_s'] / limit:.3f}, branch and bound "
        f"{native['bnb_s'] / limit:.3f}, chains {native['chains_s'] / limit:.3f}, CP-SAT model build "
        f"{cp['cp_build_s'] / limit:.3f}"
    )


if __name__ == "__main__":
    main()
