"""Optical survey skies for the UCT pipeline at other cadences than the survey generators'
(`support.geo_single_site`, `support.molniya_single_site`, `support.medium_orbit_skies`):
python-sgp4 truth from element sets written out and read back, bursts at a 10 s cadence, light-
time retarded angles with seeded 1 arcsecond noise, epochs in 2019 inside the tables of the full
data directory.

Orbits (`ORBITS`): geostationary within 25 degrees of the first site, a transfer orbit (perigee
300 km, apogee at geostationary height, 27 degrees), Molniya-like (26,554 km, e 0.70, 63.4
degrees), MEO (26,560 km, e 0.005, 55 degrees) and Tundra-like (42,164 km, e 0.25-0.40, 63.4
degrees). Cadences (`CADENCES`), each burst placed only
where the whole burst stands above 15 degrees of elevation at its site:

- "hourly": a burst of 10-14 detections in each hour of a 12-hour night where the object is
  visible, starting within the first ten minutes of the hour;
- "window": six bursts of 10-14 detections, one every twenty minutes of a two-hour window;
- "triples": bursts of three detections, one every four hours over a day where visible;
- "nights": two bursts of 10-14 detections a night, at least an hour apart, on three nights;
- "revisit": the six bursts of "window", then two bursts of 10-14 detections 48 hours later, an
  hour apart.

With two sites the bursts alternate between them where both see the object."""

import math

import numpy as np
from sgp4.api import Satrec
from sgp4.exporter import export_tle
from skyfield.api import wgs84

from support import geo_single_site as gs
from support import leo_passes as lp
from support import tracklet_truth as tt

EPOCH = lp.START_MJD + 2400000.5 - 2433281.5  # days since 1949 December 31 00:00 UT
SITES = {"45N 15E": (45.0, 15.0, 500.0), "30.2S 70.8W": (-30.2, -70.8, 2200.0), "51.5N 0E": (51.5, 0.0, 50.0)}
ORBITS = ("geo", "gto", "molniya", "meo", "tundra")
CADENCES = ("hourly", "window", "triples", "nights", "revisit")
SCAN_STEP = 60  # s between the burst starts tried
PERIGEE_HEIGHT = 300.0  # km, of the transfer orbit


def _orbit(kind, rng, number, longitude):
    if kind == "geo":
        _, sats = gs.geostationary(rng, 1, longitude, 25.0)
        return sats[0]
    node, anomaly, perigee = rng.uniform(0.0, 2 * math.pi, 3)
    if kind == "gto":
        perigee_radius = 6378.137 + PERIGEE_HEIGHT
        a = (perigee_radius + 42164.0) / 2.0
        e, i = 1.0 - perigee_radius / a, 27.0
    elif kind == "molniya":
        a, e, i, perigee = 26554.0, 0.70, 63.4, 1.5 * math.pi
    elif kind == "tundra":
        a, e, i, perigee = 42164.0, rng.uniform(0.25, 0.40), 63.4, 1.5 * math.pi
    else:
        a, e, i = 26560.0, 0.005, 55.0
    sat = tt.drag_free_satrec(number, EPOCH, a, e, math.radians(i), perigee, anomaly, node)
    return Satrec.twoline2rv(*export_tle(sat))


def _visible(sat, place, starts, count):
    """Which of the burst starts [s] keep a burst of `count` detections above the least elevation."""
    starts = np.asarray(starts, dtype=np.int64)
    inside = np.ones(starts.shape, dtype=bool)
    for offset in np.arange(0, count * int(gs.CADENCE), int(gs.CADENCE), dtype=np.int64):
        ns = (starts + offset) * 1_000_000_000
        site = lp.site_teme(place, ns)
        rho = gs.teme(sat, ns)[0] - site
        up = site / np.linalg.norm(site, axis=0)
        inside &= np.sum(rho * up, axis=0) / np.linalg.norm(rho, axis=0) > math.sin(tt.MIN_ELEVATION) + 1e-3
    return inside


def _slots(cadence, rng):
    """(earliest, latest) burst starts [s] of each burst the cadence asks for."""
    if cadence == "hourly":
        return [(h * 3600, h * 3600 + 600) for h in range(12)]
    if cadence in ("window", "revisit"):
        first = int(rng.uniform(0.0, 6.0) * 3600)
        window = [(first + k * 1200, first + k * 1200 + 120) for k in range(6)]
        if cadence == "window":
            return window
        return window + [(first + 172800 + k * 3600, first + 172800 + k * 3600 + 1800) for k in range(2)]
    if cadence == "triples":
        return [(h * 3600, h * 3600 + 3600) for h in range(0, 24, 4)]
    return [(d * 86400 + h * 3600, d * 86400 + h * 3600 + 1800) for d in range(3) for h in (1, 4)]


def _plan(sat, places, cadence, rng):
    """(start [s], site index, detections) of the object's bursts."""
    plan = []
    for b, (first, last) in enumerate(_slots(cadence, rng)):
        count = 3 if cadence == "triples" else int(rng.integers(10, 15))
        starts = np.arange(first, last + 1, SCAN_STEP, dtype=np.int64)
        order = [(b + j) % len(places) for j in range(len(places))]
        for j in order:
            seen = starts[_visible(sat, places[j], starts, count)]
            if seen.size:
                plan.append((int(seen[rng.integers(0, seen.size)]), j, count))
                break
    return plan


# Draws an object may take before a sky is judged unable to show the orbit at all.
DRAWS = 200


def simulate(orbit, cadence, seed=1, objects=4, sites=("45N 15E",), least_bursts=3):
    """`objects` objects of the orbit seen at the cadence from the sites; an object that the
    cadence shows in fewer than `least_bursts` bursts is drawn again, up to `DRAWS` times an
    object (some orbits never rise for a site: a Molniya-like apogee over the north seen from the
    south), after which ValueError says so."""
    rng = np.random.default_rng(seed)
    places = [wgs84.latlon(*SITES[s]) for s in sites]
    sensors = [tt.make_sensor(j, tt.ARCSECOND) for j in range(len(places))]
    lines, sats, plans = [], [], []
    draws = 0
    while len(sats) < objects:
        draws += 1
        if draws > DRAWS * objects:
            raise ValueError(f"the cadence {cadence!r} shows no {orbit} orbit from {sites} in {least_bursts} bursts")
        sat = _orbit(orbit, rng, len(sats) + 1, SITES[sites[0]][1])
        plan = _plan(sat, places, cadence, rng)
        if len(plan) < least_bursts:
            continue
        lines.append(tuple(export_tle(sat)))
        sats.append(sat)
        plans.append(plan)
    observations, truth = [], {}
    for k, (sat, plan) in enumerate(zip(sats, plans)):
        for start, j, count in plan:
            gs.observe_burst(
                sensors[j], places[j], sat, f"{orbit}{k}s{j}", start, count, tt.ARCSECOND, rng, observations
            )
            truth.update((o.id, k) for o in observations[-count:])
    observations.sort(key=lambda o: (o.epoch.days, o.epoch.nanoseconds, o.id))
    return gs.Survey(observations, truth, lines, sats)
