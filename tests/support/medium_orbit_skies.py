"""Two more optical survey skies for the UCT pipeline, built like `support.molniya_single_site`
and `support.geo_single_site` (python-sgp4 truth from element sets written out and read back,
bursts of 10-14 detections at a 10 s cadence, light-time retarded angles with seeded 1 arcsecond
noise, epochs in 2019 inside the tables of the full data directory):

- `meo`: six objects of semi-major axis 26,560 km, eccentricity 0.005, inclination 55 degrees at
  random nodes, perigees and anomalies, seen from 45 N 15 E in three bursts on each of the two
  nights of `support.molniya_single_site`;
- `geo_two_sites`: six geostationary objects within 20 degrees of 8 E, seen in eight bursts over
  a day that alternate between 45 N 15 E and 51.5 N 0 E."""

import math

import numpy as np
from sgp4.api import Satrec
from sgp4.exporter import export_tle
from skyfield.api import wgs84

from support import geo_single_site as gs
from support import leo_passes as lp
from support import molniya_single_site as ms
from support import tracklet_truth as tt

EPOCH = lp.START_MJD + 2400000.5 - 2433281.5  # days since 1949 December 31 00:00 UT


def _record(satellite):
    """The satellite as its element set reads back, and the element set."""
    lines = tuple(export_tle(satellite))
    return Satrec.twoline2rv(*lines), lines


def meo(seed, objects=6):
    rng = np.random.default_rng(seed)
    place = wgs84.latlon(*ms.SITE)
    sensor = tt.make_sensor(0, tt.ARCSECOND)
    lines, sats, plans = [], [], []
    while len(sats) < objects:
        node, anomaly = rng.uniform(0.0, 2 * math.pi, 2)
        perigee = rng.uniform(0, 2 * math.pi)
        sat, pair = _record(
            tt.drag_free_satrec(len(sats) + 1, EPOCH, 26560.0, 0.005, math.radians(55.0), perigee, anomaly, node)
        )
        plan = []
        for night in ms.NIGHTS:
            starts = ms._night_starts(rng, ms._visible_starts(sat, place, night))
            if starts is None:
                break
            plan += starts
        else:
            lines.append(pair)
            sats.append(sat)
            plans.append(plan)
    observations, truth = [], {}
    for k, (sat, plan) in enumerate(zip(sats, plans)):
        for start, count in zip(plan, rng.integers(10, 15, len(plan))):
            gs.observe_burst(sensor, place, sat, f"o{k}s0", int(start), int(count), tt.ARCSECOND, rng, observations)
            truth.update((o.id, k) for o in observations[-int(count) :])
    observations.sort(key=lambda o: (o.epoch.days, o.epoch.nanoseconds, o.id))
    return gs.Survey(observations, truth, lines, sats)


def geo_two_sites(seed, objects=6, bursts=8):
    rng = np.random.default_rng(seed)
    sites = [gs.SITES["45N 15E"], gs.SITES["51.5N 0E"]]
    places = [wgs84.latlon(*s) for s in sites]
    sensors = [tt.make_sensor(j, tt.ARCSECOND) for j in range(len(sites))]
    lines, sats = gs.geostationary(rng, objects, 8.0, 20.0)
    observations, truth = [], {}
    for k, sat in enumerate(sats):
        counts = rng.integers(10, 15, bursts)
        starts = gs._burst_starts(rng, bursts, 24.0, (counts.max() - 1) * gs.CADENCE)
        for b, (start, count) in enumerate(zip(starts, counts)):
            j = b % len(sites)
            gs.observe_burst(
                sensors[j], places[j], sat, f"g{k}s{j}", int(start), int(count), tt.ARCSECOND, rng, observations
            )
            truth.update((o.id, k) for o in observations[-int(count) :])
    observations.sort(key=lambda o: (o.epoch.days, o.epoch.nanoseconds, o.id))
    return gs.Survey(observations, truth, lines, sats)
