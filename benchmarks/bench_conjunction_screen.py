"""All-pairs close-approach screen of 2,000, 10,000 and 50,000 catalogue-like element sets over one
day, beside a KD-tree screen in the same run.

Run on demand:  python3 -m pytest benchmarks/bench_conjunction_screen.py -s

Ours: `Constellation.cache_ephemeris` at 60 s and `get_ca_report_vs_many`, both timed, in a
fresh interpreter per thread count (1 and 8 by default). The peer, on one thread: python-sgp4 `SatrecArray`
states every 60 s, `scipy.spatial.cKDTree.query_pairs` at each epoch with the threshold padded by
half a step at the largest relative speed, a straight-line closest-approach filter within half a
step either side, and each pair that passes refined on SGP4 itself (Newton steps of the
straight-line closing time); its timing covers propagation, queries and refinement. Every pair it
finds within the threshold must be in our report. Rounds of the two sides are interleaved and the
minimum of each is printed with the machine load beside it.

NORVANE_BENCH_SCREEN_COUNTS (comma-separated) picks the sizes, NORVANE_BENCH_SCREEN_THREADS our
thread counts (1 comes first; it is the reference the others must match) and
NORVANE_BENCH_SCREEN_ROUNDS the rounds (1 by default; the 50,000-member screen takes minutes on
each side).
"""

import json
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
from scipy.spatial import cKDTree
from sgp4.api import WGS72, Satrec, SatrecArray

COUNTS = [int(c) for c in os.environ.get("NORVANE_BENCH_SCREEN_COUNTS", "2000,10000,50000").split(",")]
ROUNDS = int(os.environ.get("NORVANE_BENCH_SCREEN_ROUNDS", "1"))
THREADS = tuple(int(t) for t in os.environ.get("NORVANE_BENCH_SCREEN_THREADS", "1,8").split(","))
THRESHOLD_KM = 10.0
DAY_S = 86_400.0
STEP_S = 60.0
MAX_RELATIVE_SPEED = 16.0  # km/s, head-on in low orbit
# Straight-line motion over half a step strays from the pair's path by half the relative
# acceleration times its square: a few hundred metres for pairs within the padded radius.
LINEAR_ROOM_KM = 1.0
EPOCH_MJD = 57692  # 2016 day 305.0 UTC
JD_EPOCH = 2400000.5 + EPOCH_MJD


def checksum(line):
    body = line[:68]
    return body + str(sum(int(c) if c.isdigit() else 1 if c == "-" else 0 for c in body) % 10)


def catalogue(count, seed=2024):
    """Low orbits between about 400 and 1500 km in the usual inclination families, a tenth of
    them eccentric, random planes and phases."""
    rng = np.random.default_rng(seed)
    families = np.array([28.5, 51.6, 53.0, 65.0, 74.0, 82.0, 86.4, 97.5, 98.7])
    sets = []
    for k in range(count):
        inclination = rng.choice(families) + rng.normal(0.0, 0.3)
        eccentricity = rng.uniform(0.0001, 0.002) if rng.random() > 0.1 else rng.uniform(0.002, 0.05)
        l1 = checksum(f"1 {k:05d}U 16001A   16305.00000000  .00000000  00000-0  00000-0 0  9990")
        l2 = checksum(
            f"2 {k:05d} {inclination:8.4f} {rng.uniform(0, 360):8.4f} {round(eccentricity * 1e7):07d} "
            f"{rng.uniform(0, 360):8.4f} {rng.uniform(0, 360):8.4f} {rng.uniform(13.2, 15.6):11.8f}    10"
        )
        sets.append((l1, l2))
    return sets


OURS = """
import json, sys, time
import norvane
norvane.set_thread_count({threads})
from norvane.bodies import Constellation, Satellite
from norvane.elements import TLE
from norvane.enums import TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan
sets = json.load(open({path!r}))
population = Constellation()
for k, (l1, l2) in enumerate(sets):
    population[f"{{k:05d}}"] = Satellite.from_tle(TLE(l1, l2)).with_id(f"{{k:05d}}")
start = ModifiedJulianDate({mjd}, 0, TimeSystem.UTC)
end = start + TimeSpan.from_seconds({day})
t0 = time.perf_counter()
population.cache_ephemeris(start, end, TimeSpan.from_seconds({step}))
t1 = time.perf_counter()
report = population.get_ca_report_vs_many(start, end, {threshold})
t2 = time.perf_counter()
pairs = [[a.primary_id, a.secondary_id, a.distance] for a in report.close_approaches]
print(json.dumps({{"cache_s": t1 - t0, "screen_s": t2 - t1, "pairs": pairs}}))
"""


def ours(threads, path):
    code = OURS.format(threads=threads, path=path, mjd=EPOCH_MJD, day=DAY_S, step=STEP_S, threshold=THRESHOLD_KM)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], check=True, capture_output=True, text=True, env=env
    )
    run = json.loads(out.stdout.splitlines()[-1])
    run["load"] = os.getloadavg()[0]
    return run


def propagate(sats, seconds):
    jd = np.full(len(seconds), JD_EPOCH)
    error, r, v = sats.sgp4(jd, np.asarray(seconds) / 86400.0)
    r[error != 0] = np.nan
    return r, v


def refine(first, second, seconds):
    """The closest approach of two satellites near `seconds` from SGP4 itself: Newton steps of the
    straight-line closing time, kept within one step of the guess and inside the window."""
    lo, hi = max(0.0, seconds - STEP_S), min(DAY_S, seconds + STEP_S)
    t, best = seconds, np.inf
    for _ in range(10):
        day, fraction = divmod(t / 86400.0, 1.0)
        e1, r1, v1 = first.sgp4(JD_EPOCH + day, fraction)
        e2, r2, v2 = second.sgp4(JD_EPOCH + day, fraction)
        if e1 or e2:
            return best
        dr = np.subtract(r1, r2)
        dv = np.subtract(v1, v2)
        best = min(best, float(np.sqrt(dr @ dr)))
        w = dv @ dv
        if w <= 1e-20:
            break
        step = -(dr @ dv) / w
        nxt = min(max(t + step, lo), hi)
        if abs(nxt - t) < 1e-6:
            break
        t = nxt
    return best


def peer_screen(sets):
    """(seconds, {(id, id): km}): the pairs the KD-tree screen finds within the threshold."""
    t0 = time.perf_counter()
    satrecs = [Satrec.twoline2rv(l1, l2, WGS72) for l1, l2 in sets]
    sats = SatrecArray(satrecs)
    padded = THRESHOLD_KM + MAX_RELATIVE_SPEED * STEP_S / 2.0
    grid = np.arange(0.0, DAY_S + 0.5, STEP_S)
    found = {}
    for chunk in np.array_split(grid, max(1, len(grid) // 100)):
        r, v = propagate(sats, chunk)
        for k in range(len(chunk)):
            points = r[:, k, :]
            ok = np.nonzero(np.isfinite(points).all(axis=1))[0]
            pairs = cKDTree(points[ok]).query_pairs(padded, output_type="ndarray")
            if len(pairs) == 0:
                continue
            i, j = ok[pairs[:, 0]], ok[pairs[:, 1]]
            dr = r[i, k] - r[j, k]
            dv = v[i, k] - v[j, k]
            # Half a step either side, never outside the window.
            lo, hi = max(-STEP_S / 2, -chunk[k]), min(STEP_S / 2, DAY_S - chunk[k])
            s = np.clip(-np.einsum("ij,ij->i", dr, dv) / np.einsum("ij,ij->i", dv, dv), lo, hi)
            d = np.linalg.norm(dr + dv * s[:, None], axis=1)
            near = d <= THRESHOLD_KM + LINEAR_ROOM_KM
            for a, b, offset in zip(i[near], j[near], s[near]):
                km = refine(satrecs[a], satrecs[b], chunk[k] + offset)
                if km <= THRESHOLD_KM:
                    key = (f"{min(a, b):05d}", f"{max(a, b):05d}")
                    found[key] = min(found.get(key, np.inf), km)
    return time.perf_counter() - t0, found


def test_all_pairs_screen_against_kd_tree(tmp_path):
    for count in COUNTS:
        sets = catalogue(count)
        path = tmp_path / f"sets_{count}.json"
        path.write_text(json.dumps(sets))
        runs = {threads: [] for threads in THREADS}
        peer = []
        for _ in range(ROUNDS):
            for threads in THREADS:
                runs[threads].append(ours(threads, str(path)))
            seconds, confirmed = peer_screen(sets)
            peer.append((seconds, os.getloadavg()[0]))

        peer_s, peer_load = min(peer)
        print(f"\nAll-pairs screen, {count} element sets over one day at {STEP_S:.0f} s, threshold {THRESHOLD_KM} km")
        print(
            f"  KD-tree peer (python-sgp4 + cKDTree.query_pairs, 1 thread): {peer_s:8.2f} s "
            f"(load {peer_load:.1f}), {len(confirmed)} pairs"
        )
        for threads in THREADS:
            best = min(runs[threads], key=lambda run: run["cache_s"] + run["screen_s"])
            total = best["cache_s"] + best["screen_s"]
            print(
                f"  norvane {threads} thread(s): cache {best['cache_s']:6.2f} s + screen {best['screen_s']:6.2f} s "
                f"= {total:7.2f} s  ratio {total / peer_s:5.2f}x of the peer (load {best['load']:.1f}), "
                f"{len(best['pairs'])} pairs"
            )
        ours_pairs = {(a, b) for a, b, _ in runs[1][0]["pairs"]}
        # Pairs within a few metres of the threshold may fall either side (the propagators' modes differ).
        missing = sorted(p for p in set(confirmed) - ours_pairs if confirmed[p] < THRESHOLD_KM - 0.01)
        print(f"  pairs the peer confirms that norvane misses: {missing}")
        assert not missing
        reference = sorted(map(tuple, runs[1][0]["pairs"]))
        assert all(sorted(map(tuple, run["pairs"])) == reference for t in THREADS for run in runs[t])
