"""Fleet sensor audit: `audit_velda_sensors` on 5,000 element sets and 50,000 radar observations of
50 antennas over one day, at each thread count in a fresh process (with its peak resident memory),
beside a numpy + python-sgp4 reference doing the same residual work: sites into TEME with astropy's
vectorised ITRS->TEME, one `sgp4_array` call per satellite over its observations, geometric range
residuals, and the median and scaled median absolute deviation per antenna.

Run on demand:
    .venv/bin/python benchmarks/bench_velda_audit.py [--elsets 5000] [--observations 50000] [--threads 1,8]
"""

import argparse
import json
import subprocess
import sys
from pathlib import Path

TESTS = str(Path(__file__).resolve().parent.parent / "tests")

SETUP = r"""
import sys
import numpy as np
sys.path.insert(0, TESTS)
from support.velda_fleet import elset

START_S = 6 * 3600  # 2017-01-01T06:00:00Z, inside the fixture tables
ANTENNAS = 50


def fleet(elsets, observations):
    rng = np.random.default_rng(5306)
    sets = [
        elset(f"sat-{k}", rng.uniform(6700.0, 7600.0), rng.uniform(20.0, 100.0), rng.uniform(0.0, 360.0),
              rng.uniform(0.0001, 0.01), rng.uniform(0.0, 360.0), rng.uniform(0.0, 360.0))
        for k in range(elsets)
    ]
    sites = np.column_stack([rng.uniform(-60, 60, ANTENNAS), rng.uniform(-180, 180, ANTENNAS),
                             rng.uniform(0, 2, ANTENNAS)])
    seconds = np.sort(rng.integers(0, 86400 - START_S, observations))
    antenna = rng.integers(0, ANTENNAS, observations)
    satellite = rng.integers(0, elsets, observations)
    records = []
    for i in range(observations):
        s = START_S + int(seconds[i])
        lat, lon, alt = sites[antenna[i]]
        records.append({"id": f"r{i}", "epoch": f"2017-01-01T{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}Z",
                        "antenna_id": f"A{antenna[i]:02d}", "satellite_id": f"sat-{satellite[i]}",
                        "range": 2000.0, "sensor_latitude": float(lat), "sensor_longitude": float(lon),
                        "sensor_altitude": float(alt)})
    return sets, records, sites, seconds, antenna, satellite
""".replace("TESTS", repr(TESTS))

NATIVE = (
    SETUP
    + r"""
import json, resource, time
import norvane
from norvane.schemas import audit_velda_sensors
from norvane.time import TimeSpan
elsets, observations, threads = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
norvane.set_thread_count(threads)
sets, records, *_ = fleet(elsets, observations)
zero = TimeSpan(0, 0)
audit_velda_sensors(sets[:10], {}, {"radar": records[:100]}, zero, zero)
t = time.perf_counter()
blocks = audit_velda_sensors(sets, {}, {"radar": records}, zero, zero)
seconds = time.perf_counter() - t
rss_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
print(json.dumps({"seconds": seconds, "blocks": len(blocks), "peak_rss_mb": rss_mb}))
"""
)

REFERENCE = (
    SETUP
    + r"""
import json, math, time
from astropy import units as u
from astropy.coordinates import ITRS, TEME, EarthLocation
from astropy.time import Time
from astropy.utils import iers
from scipy.stats import median_abs_deviation
from support.velda_fleet import satrec
iers.conf.auto_download = False
elsets, observations = int(sys.argv[1]), int(sys.argv[2])
sets, records, sites, seconds, antenna, satellite = fleet(elsets, observations)
t = time.perf_counter()
when = Time(57754 + (START_S + seconds) / 86400.0, format="mjd", scale="utc")
location = EarthLocation.from_geodetic(sites[antenna, 1] * u.deg, sites[antenna, 0] * u.deg, sites[antenna, 2] * u.km)
site = location.get_itrs(obstime=when).transform_to(TEME(obstime=when)).cartesian.xyz.to_value(u.km).T
residual = np.empty(observations)
for k in range(elsets):
    mask = satellite == k
    if not mask.any():
        continue
    fr = (START_S + seconds[mask]) / 86400.0
    error, r, v = satrec(sets[k]).sgp4_array(np.full(fr.shape, 2457754.5), fr)
    residual[mask] = 2000.0 - np.linalg.norm(r - site[mask], axis=1)
stats = {a: (np.median(residual[antenna == a]), median_abs_deviation(residual[antenna == a]) * 1.482602218505602)
         for a in range(ANTENNAS)}
print(json.dumps({"seconds": time.perf_counter() - t, "antennas": len(stats)}))
"""
)


def run(code, *args):
    out = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--elsets", type=int, default=5000)
    parser.add_argument("--observations", type=int, default=50_000)
    parser.add_argument("--threads", default="1,8")
    args = parser.parse_args()
    reference = run(REFERENCE, args.elsets, args.observations)
    print(f"numpy + python-sgp4 + astropy reference: {reference['seconds']:.2f} s ({reference['antennas']} antennas)")
    for threads in [int(t) for t in args.threads.split(",")]:
        native = run(NATIVE, args.elsets, args.observations, threads)
        print(
            f"{threads} threads: {native['seconds']:.2f} s for {native['blocks']} blocks, "
            f"peak RSS {native['peak_rss_mb']:.0f} MB, {reference['seconds'] / native['seconds']:.2f}x the reference"
        )


if __name__ == "__main__":
    main()
