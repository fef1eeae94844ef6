"""Data-frame element-set ingestion: an element-set table of 1,000 objects with 3 sets each into a
constellation cached over one day at 60 s (`qrl_postgres_elset_df_to_constellation`), at each
thread count in a fresh process, beside python-sgp4's `SatrecArray` computing the same number of
states (each object's latest set over the same grid).

Run on demand:
    .venv/bin/python benchmarks/bench_qrl_postgres_elsets.py [--objects 1000] [--threads 1,8]
"""

import argparse
import json
import subprocess
import sys

SETUP = r"""
import math
import numpy as np
from sgp4.api import WGS72, Satrec
from sgp4.exporter import export_tle

DEG = math.pi / 180.0
EPOCH_1949 = 57753.0 - 33281.0  # 2016-12-31T00:00:00Z in days since 1949 December 31 00:00 UT


def element_sets(objects):
    rng = np.random.default_rng(5305)
    rows = []
    for k in range(objects):
        a = rng.uniform(6700.0, 7600.0)
        no_kozai = math.sqrt(398600.8 / a**3) * 60.0
        elements = (rng.uniform(0.0001, 0.01), rng.uniform(0, 360) * DEG, rng.uniform(20, 100) * DEG,
                    rng.uniform(0, 360) * DEG, no_kozai, rng.uniform(0, 360) * DEG)
        for s in range(3):
            sat = Satrec()
            e, argp, inc, mo, n, node = elements
            sat.sgp4init(WGS72, "i", 10000 + k, EPOCH_1949 + s / 3.0, 1e-5, 0.0, 0.0, e, argp, inc,
                         (mo + s * 2.0) % (2 * math.pi), n, node)
            line_1, line_2 = export_tle(sat)
            rows.append((f"obj-{k}", line_1, line_2, sat))
    return rows
"""

NATIVE = (
    SETUP
    + r"""
import json, sys, time
import pyarrow as pa
import norvane
from norvane.schemas import qrl_postgres_elset_df_to_constellation
from norvane.time import ModifiedJulianDate, TimeSpan
from norvane.enums import TimeSystem
objects, threads = int(sys.argv[1]), int(sys.argv[2])
norvane.set_thread_count(threads)
rows = element_sets(objects)
table = pa.table({"qrl_id": [r[0] for r in rows], "elset_line_1": [r[1] for r in rows],
                  "elset_line_2": [r[2] for r in rows]})
start = ModifiedJulianDate(57754, 0, TimeSystem.UTC)
end = ModifiedJulianDate(57755, 0, TimeSystem.UTC)
step = TimeSpan.from_seconds(60.0)
qrl_postgres_elset_df_to_constellation(table.slice(0, 30), start, end, step, False)
best = float("inf")
for _ in range(3):
    t = time.perf_counter()
    constellation = qrl_postgres_elset_df_to_constellation(table, start, end, step, False)
    best = min(best, time.perf_counter() - t)
print(json.dumps({"seconds": best, "members": len(constellation)}))
"""
)

REFERENCE = (
    SETUP
    + r"""
import json, sys, time
from sgp4.api import SatrecArray
objects = int(sys.argv[1])
rows = element_sets(objects)
latest = SatrecArray([r[3] for r in rows[2::3]])
fr = np.arange(1441) * 60.0 / 86400.0
jd = np.full(fr.shape, 2457754.5)
best = float("inf")
for _ in range(3):
    t = time.perf_counter()
    error, r, v = latest.sgp4(jd, fr)
    best = min(best, time.perf_counter() - t)
print(json.dumps({"seconds": best, "states": int(error.size)}))
"""
)


def run(code, *args):
    out = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objects", type=int, default=1000)
    parser.add_argument("--threads", default="1,8")
    args = parser.parse_args()
    reference = run(REFERENCE, args.objects)
    print(f"python-sgp4 SatrecArray: {reference['seconds']:.3f} s for {reference['states']} states")
    for threads in [int(t) for t in args.threads.split(",")]:
        native = run(NATIVE, args.objects, threads)
        print(
            f"{threads} threads: {native['seconds']:.3f} s for {native['members']} members "
            f"({args.objects * 3} sets, 1441 epochs each), {reference['seconds'] / native['seconds']:.2f}x SatrecArray"
        )


if __name__ == "__main__":
    main()
