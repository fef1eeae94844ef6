"""All-pairs close-approach screen of 10,000 catalogue-like element sets over one day, beside a
KD-tree screen in the same run.

Run on demand:  python3 -m pytest benchmarks/bench_conjunction_screen.py -s

Ours: `Constellation.cache_ephemeris` at 60 s and `get_ca_report_vs_many`, both timed, in a
fresh interpreter per thread count (1, 2, 4, 8). The peer: python-sgp4 `SatrecArray` states every
10 s, `scipy.spatial.cKDTree.query_pairs` at each epoch with the threshold padded by half a step
at the largest relative speed; its timing covers propagation and queries. Its candidate pairs are
closed to their straight-line closest approach within half a step, and every pair it finds
within the threshold must be in our report.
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

# NORVANE_BENCH_SCREEN_COUNT runs a smaller population for a quick look.
COUNT = int(os.environ.get("NORVANE_BENCH_SCREEN_COUNT", "10000"))
THRESHOLD_KM = 10.0
DAY_S = 86_400.0
PEER_STEP_S = 10.0
MAX_RELATIVE_SPEED = 16.0  # km/s, head-on in low orbit
EPOCH_MJD = 57692  # 2016 day 305.0 UTC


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
population.cache_ephemeris(start, end, TimeSpan.from_seconds(60.0))
t1 = time.perf_counter()
report = population.get_ca_report_vs_many(start, end, {threshold})
t2 = time.perf_counter()
pairs = [[a.primary_id, a.secondary_id, a.distance] for a in report.close_approaches]
print(json.dumps({{"cache_s": t1 - t0, "screen_s": t2 - t1, "pairs": pairs}}))
"""


def ours(threads, path):
    code = OURS.format(threads=threads, path=path, mjd=EPOCH_MJD, day=DAY_S, threshold=THRESHOLD_KM)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.splitlines()[-1])


def propagate(sats, seconds):
    jd = np.full(len(seconds), 2400000.5 + EPOCH_MJD)
    error, r, v = sats.sgp4(jd, np.asarray(seconds) / 86400.0)
    r[error != 0] = np.nan
    return r, v


def peer_screen(sets):
    """(seconds, {(id, id): km}): at every epoch the KD-tree pairs within the padded threshold,
    each closed to its straight-line closest approach within half a step either side (relative
    acceleration moves that by millimetres), kept when within the threshold."""
    sats = SatrecArray([Satrec.twoline2rv(l1, l2, WGS72) for l1, l2 in sets])
    padded = THRESHOLD_KM + MAX_RELATIVE_SPEED * PEER_STEP_S / 2.0
    grid = np.arange(0.0, DAY_S + 0.5, PEER_STEP_S)
    found = {}
    t0 = time.perf_counter()
    for chunk in np.array_split(grid, max(1, len(grid) // 200)):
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
            lo, hi = max(-PEER_STEP_S / 2, -chunk[k]), min(PEER_STEP_S / 2, DAY_S - chunk[k])
            s = np.clip(-np.einsum("ij,ij->i", dr, dv) / np.einsum("ij,ij->i", dv, dv), lo, hi)
            d = np.linalg.norm(dr + dv * s[:, None], axis=1)
            for a, b, km in zip(i[d <= THRESHOLD_KM], j[d <= THRESHOLD_KM], d[d <= THRESHOLD_KM]):
                key = (f"{min(a, b):05d}", f"{max(a, b):05d}")
                found[key] = min(found.get(key, np.inf), float(km))
    return time.perf_counter() - t0, found


def test_all_pairs_screen_against_kd_tree(tmp_path):
    sets = catalogue(COUNT)
    path = tmp_path / "sets.json"
    path.write_text(json.dumps(sets))
    runs = {threads: ours(threads, str(path)) for threads in (1, 2, 4, 8)}
    peer_s, confirmed = peer_screen(sets)

    print(f"\nAll-pairs screen, {COUNT} element sets over one day, threshold {THRESHOLD_KM} km")
    print(f"  KD-tree peer (python-sgp4 every {PEER_STEP_S:.0f} s, 1 thread): {peer_s:8.2f} s, {len(confirmed)} pairs")
    base = runs[1]["cache_s"] + runs[1]["screen_s"]
    for threads, run in runs.items():
        total = run["cache_s"] + run["screen_s"]
        print(
            f"  norvane {threads} thread(s): cache {run['cache_s']:6.2f} s + screen {run['screen_s']:6.2f} s "
            f"= {total:6.2f} s  ratio {peer_s / total:6.1f}x  scaling {base / total:4.2f}  "
            f"{len(run['pairs'])} pairs"
        )
    ours_pairs = {(a, b) for a, b, _ in runs[8]["pairs"]}
    # Pairs within a few metres of the threshold may fall either side (the propagators' modes differ).
    missing = sorted(p for p in set(confirmed) - ours_pairs if confirmed[p] < THRESHOLD_KM - 0.01)
    print(f"  pairs the peer confirms that norvane misses: {missing}")
    assert not missing
    assert all(sorted(map(tuple, runs[t]["pairs"])) == sorted(map(tuple, runs[1]["pairs"])) for t in runs)
