"""A land coverage grid: `Constellation.get_coverage_grid` for `--count` element-set members over
the land sites of a `--step`-degree global grid (890 sites at 5 degrees) for one day, with a 10
degree elevation mask, and `get_coverage_grids` of three sensors over the same sites. Each pool
size runs in a child process (the pool is sized once per process): one thread and `--threads`.

The population is the one of bench_horizon_access.py (epochs at 2019-08-05, inside the reference
tables of tests/data/datadir).

    .venv/bin/python benchmarks/bench_coverage.py [--count 100] [--step 5] [--threads 8]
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
from norvane.bodies import Constellation, Satellite, Sensor, SensorConstraints
from norvane.elements import TLE, GeodeticGrid
from norvane.enums import CoverageMetric, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan
threads, lines, step, mjd = json.loads(sys.stdin.read())
norvane.set_thread_count(threads)
c = Constellation()
for i, (l1, l2) in enumerate(lines):
    c[f"s{i}"] = Satellite.from_tle(TLE(l1, l2)).with_id(f"s{i}")
def sensor(elevation, maximum_range=math.inf):
    s = Sensor()
    s.constraints = SensorConstraints(math.pi, 0.0, math.pi / 2 + math.radians(elevation), 0.0, maximum_range)
    return s
sites = GeodeticGrid.global_land(step)
start = ModifiedJulianDate(mjd, 0, TimeSystem.UTC)
end = start + TimeSpan.from_seconds(86400.0)
grid_step = TimeSpan.from_seconds(60.0)
c.cache_ephemeris(start, end, grid_step)
def best(call):
    fastest = math.inf
    for _ in range(2):
        t = time.perf_counter()
        result = call()
        fastest = min(fastest, time.perf_counter() - t)
    return fastest, result
one, grid = best(lambda: c.get_coverage_grid(sensor(10.0), sites, start, end, grid_step))
three, grids = best(lambda: c.get_coverage_grids([sensor(10.0), sensor(30.0), sensor(0.0, 3000.0)], sites, start,
                                                  end, grid_step, CoverageMetric.TotalAccessTime))
print(json.dumps({"sites": len(sites), "grid": one, "grids": three, "covered": sum(grid.scores)}))
"""


def run(threads, lines, step):
    payload = json.dumps([threads, lines, step, bench_horizon_access.MJD_START])
    env = dict(os.environ, NORVANE_ASSET_DIRECTORY=bench_horizon_access.DATADIR)
    out = subprocess.run(
        [sys.executable, "-c", CHILD], input=payload, env=env, check=True, capture_output=True, text=True
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--count", type=int, default=100)
    p.add_argument("--step", type=float, default=5.0)
    p.add_argument("--threads", type=int, default=8)
    a = p.parse_args()
    lines = bench_horizon_access.population(a.count)
    one = run(1, lines, a.step)
    many = run(a.threads, lines, a.step)
    print(
        f"{a.count} members x {one['sites']} land sites ({a.step} deg) x 1 day; load average {os.getloadavg()[0]:.1f}"
    )
    for label, r in (("1 thread", one), (f"{a.threads} threads", many)):
        print(
            f"{label}: one sensor {r['grid']:.2f} s, three sensors {r['grids']:.2f} s "
            f"({r['covered']:.0f} site-satellite coverings)"
        )
    print(
        f"scaling to {a.threads} threads: {one['grid'] / many['grid'] / a.threads:.0%} of linear (one sensor), "
        f"{one['grids'] / many['grids'] / a.threads:.0%} (three sensors)"
    )


if __name__ == "__main__":
    main()
