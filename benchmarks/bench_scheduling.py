"""Sensor scheduling at scale: 20 sensors (10 sites x 2), `--count` LEO targets from
bench_sgp4_batch.py's population (epochs moved into the tables of tests/data/datadir), 12 h,
one Sample per target revisiting every hour (twice what the sensors serve), 1% of the targets
hard; slew 1 deg/s, settle 2 s, setup 3 s. The context is timed apart; then greedy (no local
search), local search with two passes (as a ratio of greedy's time) and 8 annealing chains on
one thread and on `--threads` (the scaling). Each pool size runs in a child process.

    .venv/bin/python benchmarks/bench_scheduling.py [--count 10000] [--threads 8]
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
threads, lines, sites, mjd, stages = json.loads(sys.stdin.read())
norvane.set_thread_count(threads)
network = SensorNetwork()
for k, (lat, lon, alt) in enumerate(sites):
    station = GroundStation(GeodeticPosition(math.radians(lat), math.radians(lon), alt))
    for m in range(2):
        sensor = Sensor().with_id(f"site{k}-{m}")
        c = sensor.constraints
        c.minimum_earth_angle = math.radians(100.0)
        sensor.constraints = c
        sensor.steering_constraints = SensorSteeringConstraints(math.radians(1.0), 2.0, 3.0)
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
    elif stage == "chains":
        run("chains", SensorSchedulingOptions(local_search_pass_cap=0, optimizer=SensorOptimizer.EffectWeighted,
                                              effect_weighted_chains=8))
"""


def child(threads, lines, stages):
    env = dict(os.environ, NORVANE_ASSET_DIRECTORY=bench_horizon_access.DATADIR)
    payload = json.dumps([threads, lines, bench_horizon_access.SITES, bench_horizon_access.MJD_START, stages])
    done = subprocess.run(
        [sys.executable, "-c", CHILD], input=payload, capture_output=True, text=True, env=env, check=True
    )
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--threads", type=int, default=8)
    args = parser.parse_args()
    lines = bench_horizon_access.population(args.count)
    one = child(1, lines, ["greedy", "local", "chains"])
    many = child(args.threads, lines, ["chains"])
    print(json.dumps(one, indent=1))
    print(f"local search / greedy time: {one['local_s'] / one['greedy_s']:.2f}")
    scaling = one["chains_s"] / many["chains_s"] / min(args.threads, 8)
    print(f"8 chains, {args.threads} threads vs 1: {scaling:.0%} of linear scaling")


if __name__ == "__main__":
    main()
