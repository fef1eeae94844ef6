"""Horizon access of a catalogue beside skyfield: `Constellation.get_horizon_access_report` for
`--count` element-set members over ten sites for one day, against skyfield's
`EarthSatellite.find_events` on a sample of the same (satellite, site) pairs (skyfield is slow:
the sample's time per pair is compared with norvane's time per pair). norvane runs in a child
process per pool size (the pool is sized once per process), one thread and `--threads`.

The population is the one of bench_sgp4_batch.py with its epochs moved to the start of the day,
inside the reference tables of tests/data/datadir.

    .venv/bin/python benchmarks/bench_horizon_access.py [--count 10000] [--threads 8] [--pairs 40] [--rounds 2]

Rounds interleave skyfield, norvane on one thread, norvane on `--threads` and norvane on one
thread over cached arcs (the catalogue's ephemeris cached at the sample step first, outside the
timing); each figure is the minimum over the rounds, printed with the load average of its best
round and the time ratio norvane / skyfield per pair.

The goals: at least 100x skyfield per pair on one core, and at least 80% of linear scaling to
eight threads.
"""

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_sgp4_batch  # noqa: E402  (the population generator)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATADIR = os.path.join(ROOT, "tests", "data", "datadir")
MJD_START = 58700  # 2019-08-05, inside the datadir tables
SITES = [(-35.4 + 9.0 * k, -170.0 + 35.0 * k, 0.1 * k) for k in range(10)]  # lat, lon [deg], alt [km]


def checksum(line):
    body = line[:68]
    return body + str(sum(int(c) if c.isdigit() else 1 if c == "-" else 0 for c in body) % 10)


def population(count):
    """The benchmark lines with the epoch set to 2019-08-05 00:00 UTC (day 217 of 2019)."""
    return [(checksum(l1[:18] + "19217.00000000" + l1[32:]), l2) for l1, l2 in bench_sgp4_batch.population(count)]


CHILD = """
import json, math, sys, time
import norvane
from norvane.bodies import Constellation, Satellite
from norvane.elements import TLE, GeodeticPosition
from norvane.enums import TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan
threads, lines, sites, mjd, cached = json.loads(sys.stdin.read())
norvane.set_thread_count(threads)
c = Constellation()
for i, (l1, l2) in enumerate(lines):
    c[f"s{i}"] = Satellite.from_tle(TLE(l1, l2)).with_id(f"s{i}")
observers = [GeodeticPosition(math.radians(a), math.radians(b), h) for a, b, h in sites]
start = ModifiedJulianDate(mjd, 0, TimeSystem.UTC)
end = start + TimeSpan.from_seconds(86400.0)
if cached:
    c.cache_ephemeris(start, end, TimeSpan.from_seconds(60.0))
best = math.inf
for _ in range(2):
    t = time.perf_counter()
    report = c.get_horizon_access_report(observers, start, end, 0.0, TimeSpan.from_seconds(0.0))
    best = min(best, time.perf_counter() - t)
print(json.dumps({"seconds": best, "accesses": len(report)}))
"""


def norvane_seconds(threads, lines, cached=False):
    payload = json.dumps([threads, lines, SITES, MJD_START, cached])
    env = dict(os.environ, NORVANE_ASSET_DIRECTORY=DATADIR)
    out = subprocess.run(
        [sys.executable, "-c", CHILD], input=payload, env=env, check=True, capture_output=True, text=True
    )
    result = json.loads(out.stdout.strip().splitlines()[-1])
    result["load"] = os.getloadavg()[0]
    return result


def skyfield_seconds_per_pair(lines, pairs):
    from skyfield.api import EarthSatellite, load, wgs84

    ts = load.timescale(builtin=True)
    t0, t1 = ts.utc(2019, 8, 5), ts.utc(2019, 8, 6)
    step = max(len(lines) * len(SITES) // pairs, 1)
    chosen = list(range(0, len(lines) * len(SITES), step))[:pairs]
    start = time.perf_counter()
    for k in chosen:
        l1, l2 = lines[k // len(SITES)]
        lat, lon, alt = SITES[k % len(SITES)]
        EarthSatellite(l1, l2, "t", ts).find_events(wgs84.latlon(lat, lon, elevation_m=alt * 1000.0), t0, t1, 0.0)
    return (time.perf_counter() - start) / len(chosen), os.getloadavg()[0]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--count", type=int, default=10000)
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--pairs", type=int, default=40)
    p.add_argument("--rounds", type=int, default=2)
    a = p.parse_args()
    lines = population(a.count)
    pairs = a.count * len(SITES)
    runs = {"one": [], "many": [], "cached": []}
    sky_rounds = []
    for _ in range(a.rounds):
        sky_rounds.append(skyfield_seconds_per_pair(lines, a.pairs))
        runs["one"].append(norvane_seconds(1, lines))
        runs["many"].append(norvane_seconds(a.threads, lines))
        runs["cached"].append(norvane_seconds(1, lines, cached=True))
    sky, sky_load = min(sky_rounds)
    best = {k: min(v, key=lambda r: r["seconds"]) for k, v in runs.items()}
    print(f"{a.count} members x {len(SITES)} sites x 1 day, {a.rounds} interleaved rounds (minima)")
    print(
        f"skyfield find_events (peer, 1 thread): {sky * 1e3:.2f} ms per pair ({a.pairs} pairs sampled), load {sky_load:.1f}"
    )
    for label, key, threads in (
        ("norvane", "one", 1),
        ("norvane", "many", a.threads),
        ("norvane over cached arcs", "cached", 1),
    ):
        run = best[key]
        per_pair = run["seconds"] / pairs
        print(
            f"{label}, {threads} thread{'s' if threads > 1 else ''}: {run['seconds']:.2f} s, "
            f"{per_pair * 1e6:.1f} us per pair, ratio norvane/skyfield {per_pair / sky:.4f} "
            f"({sky / per_pair:.0f}x skyfield), {run['accesses']} accesses, load {run['load']:.1f}"
        )
    print(
        f"scaling to {a.threads} threads: {best['one']['seconds'] / best['many']['seconds'] / a.threads:.0%} of linear"
    )


if __name__ == "__main__":
    main()
