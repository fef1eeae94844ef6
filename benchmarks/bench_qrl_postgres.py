"""Data-frame observation ingestion: a 10^6-row observation table through
`qrl_postgres_df_to_observations` at 1 and 8 threads, beside a row loop over
`Observation.from_velda_optical_observation` (timed on a sample of rows and scaled).

Each thread count runs in a fresh process. Run on demand:
    .venv/bin/python benchmarks/bench_qrl_postgres.py [--rows 1000000] [--threads 1,8]
"""

import argparse
import json
import math
import subprocess
import sys

CHILD = r"""
import json, sys, time
import numpy as np
import pyarrow as pa
import norvane
from norvane.schemas import qrl_postgres_df_to_observations
rows, threads = int(sys.argv[1]), int(sys.argv[2])
norvane.set_thread_count(threads)
rng = np.random.default_rng(5304)
epoch_ms = 1_483_250_400_000 + np.sort(rng.integers(0, 86_400_000, rows))
table = pa.table({
    "id": [f"obs-{i}" for i in range(rows)],
    "epoch": pa.array(epoch_ms, pa.timestamp("ms", tz="UTC")),
    "sensor_id": ["S1"] * rows,
    "sensor_latitude": rng.uniform(-1.2, 1.2, rows),
    "sensor_longitude": rng.uniform(-3.1, 3.1, rows),
    "sensor_altitude": rng.uniform(0.0, 3.0, rows),
    "right_ascension": rng.uniform(0.0, 6.28, rows),
    "declination": rng.uniform(-1.5, 1.5, rows),
})
qrl_postgres_df_to_observations(table.slice(0, 1000))
start = time.perf_counter()
observations = qrl_postgres_df_to_observations(table)
print(json.dumps({"seconds": time.perf_counter() - start, "rows": len(observations)}))
"""

LOOP = r"""
import json, math, sys, time
from norvane.estimation import Observation
rows = int(sys.argv[1])
record = {"id": "o", "telescope_id": "S1", "epoch": "2017-01-01T06:00:00Z", "right_ascension": 10.0,
          "declination": 5.0, "angular_noise": 0.001, "sensor_latitude": 32.0, "sensor_longitude": -106.0,
          "sensor_altitude": 1.5}
Observation.from_velda_optical_observation(record)
start = time.perf_counter()
for i in range(rows):
    Observation.from_velda_optical_observation({**record, "id": str(i)})
print(json.dumps({"seconds_per_row": (time.perf_counter() - start) / rows}))
"""


def run(code, *args):
    out = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--threads", default="1,8")
    args = parser.parse_args()
    loop = run(LOOP, 20_000)["seconds_per_row"]
    print(f"row loop over Observation.from_velda_optical_observation: {loop * 1e6:.1f} us a row")
    for threads in [int(t) for t in args.threads.split(",")]:
        result = run(CHILD, args.rows, threads)
        per_row = result["seconds"] / result["rows"]
        speedup = loop / per_row if per_row > 0 else math.inf
        print(
            f"{threads} threads: {result['seconds']:.2f} s for {result['rows']} rows, "
            f"{per_row * 1e6:.2f} us a row, {speedup:.0f}x the row loop"
        )


if __name__ == "__main__":
    main()
