"""A small catalogue over ten sites for a day, and every horizon access report the tests compare
with the windows recorded in tests/data/horizon_access/reference.json: the constellation entry
point without and with cached arcs (on the sample grid and on a coarser one), and the satellite
entry point."""

import json
import math
import os

from norvane.bodies import Constellation, Satellite
from norvane.elements import TLE, GeodeticPosition
from norvane.time import TimeSpan
from support.horizon_cases import END, START
from support.paths import DATA

REFERENCE = os.path.join(DATA, "horizon_access", "reference.json")
# (latitude, longitude) [deg], altitude [km]: from the southern mid-latitudes to the north.
SITES = [(-35.4 + 11.0 * k, -170.0 + 35.0 * k, 0.1 * k) for k in range(8)]
ZERO = TimeSpan(0, 0)


def sites():
    out = []
    for k, (latitude, longitude, altitude) in enumerate(SITES):
        position = GeodeticPosition(math.radians(latitude), math.radians(longitude), altitude)
        position.id = f"site{k}"
        out.append(position)
    return out


def constellation(lines):
    population = Constellation()
    for k, (line1, line2) in enumerate(lines):
        population[f"m{k:02d}"] = Satellite.from_tle(TLE(line1, line2)).with_id(f"m{k:02d}")
    return population


def nanoseconds_after_start(epoch):
    return (epoch.days - START.days) * 86_400_000_000_000 + epoch.nanoseconds - START.nanoseconds


def rows(report):
    """(target, observer, ingress, egress) of each window in report order, the epochs in
    nanoseconds after START."""
    return [
        [a.target_id, a.observer_id, nanoseconds_after_start(a.start.epoch), nanoseconds_after_start(a.end.epoch)]
        for a in report.accesses
    ]


def reports(lines):
    """Every case's windows, keyed by case name."""
    observers = sites()
    ten = math.radians(10.0)
    out = {}
    population = constellation(lines)
    out["constellation 0 deg"] = rows(population.get_horizon_access_report(observers, START, END, 0.0, ZERO))
    out["constellation 10 deg"] = rows(population.get_horizon_access_report(observers, START, END, ten, ZERO))
    for k in range(4):
        member = population.get_satellite(f"m{k:02d}")
        out[f"satellite m{k:02d} 10 deg"] = rows(member.get_horizon_access_report(observers, START, END, ten, ZERO))
    for step in (60.0, 300.0):
        cached = constellation(lines)
        cached.cache_ephemeris(START, END, TimeSpan.from_seconds(step))
        out[f"cached {step:.0f} s 0 deg"] = rows(cached.get_horizon_access_report(observers, START, END, 0.0, ZERO))
    return out


def load_reference():
    with open(REFERENCE) as f:
        return json.load(f)
