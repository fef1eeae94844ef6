"""Synthetic corpora: `SyntheticCorpus.generate` of 200 LEO objects over one day at 60 s
(1,441 epochs) seen from 5 stations with one sensor each, beside the same call with no station
(the corpus's own propagation path, stepping the same 200 satellites through the same epochs
alone). The difference is the synthesis overhead (goal: at most 30% of the propagation). A numpy
reference computes the same kind of work vectorised over states of 200 LEO satellites on the same
grid (Earth-angle visibility, light-time geometry, angles, range and rates, Gaussian noise), per
observation beside the corpus's synthesis (goal: at least as fast).

Run on demand:  .venv/bin/python benchmarks/bench_synthetic_corpus.py [--objects 200] [--hours 24]
"""

import argparse
import math
import os
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# Generation integrates numerically from 2019, which needs the tables of the test data directory.
os.environ.setdefault("NORVANE_ASSET_DIRECTORY", str(ROOT / "tests" / "data" / "datadir"))
# The reference is single-threaded numpy; idle BLAS workers would only add processor time.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import norvane  # noqa: E402
from norvane.bodies import GroundStation, RegimePopulation, Satellite, Sensor, SyntheticCorpus, SyntheticCorpusConfig  # noqa: E402
from norvane.elements import GeodeticPosition, KeplerianElements  # noqa: E402
from norvane.enums import OrbitRegime, ReferenceFrame, TimeSystem  # noqa: E402
from norvane.time import ModifiedJulianDate, TimeSpan  # noqa: E402

START = ModifiedJulianDate(58700, 0, TimeSystem.UTC)
SITES = [(30.0, -100.0), (-20.0, 20.0), (45.0, 120.0), (5.0, 60.0), (-35.0, -60.0)]
SIGMAS = {"angular_noise": 2e-5, "angular_rate_noise": 3e-7, "range_noise": 0.03, "range_rate_noise": 2e-4}
MU = 398600.4415
C = 299792.458
MIN_EARTH_ANGLE = math.radians(100.0)


def stations():
    out = []
    for k, (lat, lon) in enumerate(SITES):
        station = GroundStation(GeodeticPosition(math.radians(lat), math.radians(lon), 0.2))
        sensor = Sensor()
        sensor.id = f"s{k}"
        for name, value in SIGMAS.items():
            setattr(sensor, name, value)
        station.add_sensor(sensor)
        out.append(station)
    return out


def timed(call, repeats=5):
    """Best processor time of `repeats` calls, with the last value. Generation runs on one thread
    and so does the numpy reference, so processor time measures the same work as wall time on an
    idle machine, and far more steadily on a shared one."""
    best = float("inf")
    for _ in range(repeats):
        start = time.process_time()
        value = call()
        best = min(best, time.process_time() - start)
    return best, value


def reference_states(objects, epochs, step_s):
    """States of `objects` LEO satellites on the grid, through the project's propagation (setup,
    not timed): the numpy reference starts from states, as the corpus's synthesis does."""
    positions = np.empty((objects, epochs, 3))
    velocities = np.empty((objects, epochs, 3))
    end = START + TimeSpan.from_seconds(step_s * (epochs - 1))
    golden = math.pi * (3 - math.sqrt(5))
    for j in range(objects):
        elements = KeplerianElements(
            6878.0, 0.001, 0.9011, (j * golden) % (2 * math.pi), 0.0, (2 * j * golden) % (2 * math.pi)
        )
        state = elements.to_cartesian(START, ReferenceFrame.TEME, MU)
        satellite = Satellite().with_cartesian_state(state)
        satellite.cache_ephemeris(START, end, TimeSpan.from_seconds(step_s))
        positions[j] = np.asarray(satellite.ephemeris_positions).reshape(-1, 3)[:epochs]
        velocities[j] = np.asarray(satellite.ephemeris_velocities).reshape(-1, 3)[:epochs]
    return positions, velocities


def site_states(epochs, step_s):
    sites = np.empty((len(SITES), epochs, 3))
    site_velocities = np.empty((len(SITES), epochs, 3))
    for s, (lat, lon) in enumerate(SITES):
        where = GeodeticPosition(math.radians(lat), math.radians(lon), 0.2)
        for k in range(epochs):
            state = where.get_state_at_epoch(START + TimeSpan.from_seconds(step_s * k), ReferenceFrame.TEME)
            sites[s, k] = state.position.to_list() if hasattr(state.position, "to_list") else list(state.position)
            site_velocities[s, k] = (
                state.velocity.to_list() if hasattr(state.velocity, "to_list") else list(state.velocity)
            )
    return sites, site_velocities


def numpy_synthesis(positions, velocities, sites, site_velocities, rng):
    """Visibility, one light-time iteration pair, angles, rates, range, range rate and noise."""
    count = 0
    for s in range(sites.shape[0]):
        o = sites[s][None, :, :]
        ov = site_velocities[s][None, :, :]
        los = positions - o
        down = -o
        cosine = np.einsum("ijk,ijk->ij", los, down) / (np.linalg.norm(los, axis=2) * np.linalg.norm(down, axis=2))
        seen = np.arccos(np.clip(cosine, -1.0, 1.0)) >= MIN_EARTH_ANGLE
        p, v, q, qv = (
            positions[seen],
            velocities[seen],
            np.broadcast_to(o, los.shape)[seen],
            np.broadcast_to(ov, los.shape)[seen],
        )
        d = p - q
        tau = np.linalg.norm(d, axis=1) / C
        for _ in range(2):
            tau = np.linalg.norm(d - v * tau[:, None], axis=1) / C
        r = d - v * tau[:, None]
        w = v - qv
        x, y, z = r[:, 0], r[:, 1], r[:, 2]
        g = x * x + y * y
        rng_km = np.sqrt(g + z * z)
        ra = np.arctan2(y, x)
        dec = np.arctan2(z, np.sqrt(g))
        ra_rate = (x * w[:, 1] - y * w[:, 0]) / g
        dec_rate = (g * w[:, 2] - z * (x * w[:, 0] + y * w[:, 1])) / (rng_km**2 * np.sqrt(g))
        range_rate = np.einsum("ij,ij->i", r, w) / rng_km
        noise = rng.standard_normal((6, len(ra)))
        _ = (
            ra + SIGMAS["angular_noise"] * noise[0],
            dec + SIGMAS["angular_noise"] * noise[1],
            ra_rate + SIGMAS["angular_rate_noise"] * noise[2],
            dec_rate + SIGMAS["angular_rate_noise"] * noise[3],
            rng_km + SIGMAS["range_noise"] * noise[4],
            range_rate + SIGMAS["range_rate_noise"] * noise[5],
        )
        count += len(ra)
    return count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objects", type=int, default=200)
    parser.add_argument("--hours", type=float, default=24.0)
    parser.add_argument("--step", type=float, default=60.0)
    args = parser.parse_args()
    # Generation is single-threaded; an idle pool would only add its workers' processor time.
    norvane.set_thread_count(1)
    epochs = int(round(args.hours * 3600 / args.step)) + 1
    config = SyntheticCorpusConfig(
        [RegimePopulation(OrbitRegime.LEO, args.objects)],
        START,
        TimeSpan.from_seconds(args.hours * 3600),
        TimeSpan.from_seconds(args.step),
        7,
    )
    network = stations()
    print(f"{args.objects} LEO objects x {epochs} epochs x {len(network)} stations, load {os.getloadavg()[0]:.1f}")

    alone, _ = timed(lambda: SyntheticCorpus.generate(config, []))
    full, corpus = timed(lambda: SyntheticCorpus.generate(config, network))
    observations = len(corpus.observations)
    overhead = full - alone
    print(f"propagation alone (no station):   {alone:8.3f} s")
    print(f"corpus with {len(network)} stations:          {full:8.3f} s   {observations} observations")
    print(
        f"synthesis overhead:               {overhead:8.3f} s   {100 * overhead / alone:.1f}% of the propagation (goal <= 30%)"
    )

    positions, velocities = reference_states(args.objects, epochs, args.step)
    sites, site_velocities = site_states(epochs, args.step)
    rng = np.random.default_rng(7)
    reference, counted = timed(lambda: numpy_synthesis(positions, velocities, sites, site_velocities, rng))
    ours = overhead / max(observations, 1)
    theirs = reference / max(counted, 1)
    print(f"numpy reference synthesis:        {reference:8.3f} s   {counted} observations")
    print(
        f"per observation: corpus {1e6 * ours:.2f} us, numpy {1e6 * theirs:.2f} us, ratio {theirs / ours:.2f}x (goal >= 1)"
    )


if __name__ == "__main__":
    main()
