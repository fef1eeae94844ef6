"""A small population, sensors with elevation masks and the site records behind coverage scores,
rebuilt from the public coverage methods so that placement can be checked by an independent
restatement of its rules."""

import math

from norvane.bodies import Constellation, Satellite, SensorConstraints
from norvane.enums import CoverageMetric
from norvane.time import TimeSpan
from support import sensors
from support.horizon_cases import END, GEO, LEO, POLAR, START, tle
from support.sgp4_cases import with_checksum

STEP = TimeSpan.from_seconds(60.0)
HALF_DAY = START + TimeSpan.from_seconds(43200.0)


def leo_variant(k):
    """The ISS-like element set with its plane and phase turned."""
    inclination = 30.0 + 12.0 * (k % 6)
    raan = (37.0 * k) % 360.0
    anomaly = (71.0 * k) % 360.0
    line2 = f"2 {25600 + k:05d} {inclination:8.4f} {raan:8.4f} 0006317  69.9862 {anomaly:8.4f} 15.54225995 20100"
    line1 = f"1 {25600 + k:05d}U 98067A   17001.50000000  .00002182  00000-0  40864-4 0  999"
    return with_checksum(line1), with_checksum(line2[:68])


def population(count=6):
    """Members "SAT-<k>" (k = 0 … count-1, so ids sort byte-wise: SAT-10 before SAT-9), plus the polar
    and the geostationary set."""
    c = Constellation()
    for k in range(count):
        c[f"SAT-{k}"] = Satellite.from_tle(tle(leo_variant(k))).with_id(f"SAT-{k}")
    c["polar"] = Satellite.from_tle(tle(POLAR)).with_id("polar")
    c["geo"] = Satellite.from_tle(tle(GEO)).with_id("geo")
    return c


def single(name):
    lines = {"leo": LEO, "polar": POLAR, "geo": GEO}[name]
    return Satellite.from_tle(tle(lines)).with_id(name)


def sensor(sensor_id, elevation_deg=10.0, maximum_range=math.inf, target_angle=math.pi, **flags):
    """A ground sensor masked at an elevation (the Earth angle is measured from the nadir)."""
    return sensors.sensor(
        sensor_id,
        constraints=SensorConstraints(
            target_angle, 0.0, math.pi / 2 + math.radians(elevation_deg), 0.0, maximum_range, **flags
        ),
    )


def site_records(constellation, sensors, sites, start=START, end=END, min_observations=1):
    """Per sensor and site: (covered ids, pass count, total access time, covered access time).

    The counts and times are the grids' own scores; each covered set is read from the grids of
    one-member constellations, since a target's windows do not depend on the other targets."""

    def grids(c, metric):
        return c.get_coverage_grids(sensors, sites, start, end, STEP, metric, min_observations)

    passes = grids(constellation, CoverageMetric.PassCount)
    totals = grids(constellation, CoverageMetric.TotalAccessTime)
    covered = grids(constellation, CoverageMetric.UniqueThenAccessTime)
    ids = [[set() for _ in sites] for _ in sensors]
    for member in constellation.keys():
        alone = Constellation()
        alone[member] = constellation[member]
        for s, grid in enumerate(grids(alone, CoverageMetric.UniqueSatellitesCovered)):
            for site, score in enumerate(grid.scores):
                if score:
                    ids[s][site].add(member)
    return [
        [
            (ids[s][site], passes[s].scores[site], totals[s].scores[site], covered[s].scores[site])
            for site in range(len(sites))
        ]
        for s in range(len(sensors))
    ]
