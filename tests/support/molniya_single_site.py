"""Molniya-like objects surveyed from one optical site: python-sgp4 truth (element sets written
out and read back) for objects of semi-major axis 26,554 km, eccentricity 0.70, inclination
63.4 degrees and apogee over the northern hemisphere, at random nodes and anomalies, seen from
45 N 15 E on two nights, three bursts of 10-14 detections at a 10 s cadence a night, each burst
at least half an hour after the one before and wholly above 15 degrees of elevation. Angles are
light-time retarded with seeded 1 arcsecond noise; observers carry their TEME position and
velocity (`support.geo_single_site`). Epochs lie in 2019, inside the tables of the full data
directory (`tests/data/datadir`)."""

import math

import numpy as np
from sgp4.api import Satrec
from sgp4.exporter import export_tle
from skyfield.api import wgs84

from support import geo_single_site as gs
from support import leo_passes as lp
from support import tracklet_truth as tt

SITE = (45.0, 15.0, 500.0)  # latitude, longitude [deg], height [m]
# Dark hours at the site in late April [h from START_MJD, UTC]: the end of one night and the
# whole of the next.
NIGHTS = ((0.5, 3.5), (19.5, 27.5))
BURSTS_PER_NIGHT = 3
LONGEST_BURST = 13 * gs.CADENCE  # s, fourteen detections
SCAN_STEP = 60  # s between the burst starts tried


def _visible_starts(sat, place, night):
    """Burst starts [s] in the night from which a whole burst stays above the least elevation."""
    first, last = (int(h * 3600) for h in night)
    starts = np.arange(first, last - int(LONGEST_BURST) + 1, SCAN_STEP, dtype=np.int64)
    inside = np.ones(starts.shape, dtype=bool)
    for offset in np.arange(0, int(LONGEST_BURST) + 1, int(gs.CADENCE), dtype=np.int64):
        ns = (starts + offset) * 1_000_000_000
        site = lp.site_teme(place, ns)
        rho = gs.teme(sat, ns)[0] - site
        up = site / np.linalg.norm(site, axis=0)
        inside &= np.sum(rho * up, axis=0) / np.linalg.norm(rho, axis=0) > math.sin(tt.MIN_ELEVATION) + 1e-3
    return starts[inside]


def _night_starts(rng, visible):
    """BURSTS_PER_NIGHT sorted starts drawn from `visible`, each at least GAP from the others;
    None when the night has no room for them."""
    chosen = []
    free = visible
    for _ in range(BURSTS_PER_NIGHT):
        if free.size == 0:
            return None
        pick = int(free[rng.integers(0, free.size)])
        chosen.append(pick)
        free = free[np.abs(free - pick) >= gs.GAP]
    return sorted(chosen)


def simulate(seed=1, objects=6, noise=tt.ARCSECOND):
    """Every one of `objects` Molniya-like objects seen in BURSTS_PER_NIGHT bursts on each of the
    two NIGHTS; an orbit that one of the nights does not show well enough is drawn again."""
    rng = np.random.default_rng(seed)
    place = wgs84.latlon(*SITE)
    sensor = tt.make_sensor(0, noise)
    epoch = lp.START_MJD + 2400000.5 - 2433281.5  # days since 1949 December 31 00:00 UT
    lines, sats, plans = [], [], []
    while len(sats) < objects:
        node, anomaly = rng.uniform(0.0, 2 * math.pi, 2)
        sat = tt.drag_free_satrec(len(sats) + 1, epoch, 26554.0, 0.70, math.radians(63.4), 1.5 * math.pi, anomaly, node)
        pair = tuple(export_tle(sat))
        sat = Satrec.twoline2rv(*pair)
        starts = [_night_starts(rng, _visible_starts(sat, place, night)) for night in NIGHTS]
        if any(s is None for s in starts):
            continue
        lines.append(pair)
        sats.append(sat)
        plans.append([s for night in starts for s in night])
    observations, truth = [], {}
    for k, (sat, plan) in enumerate(zip(sats, plans)):
        for start, count in zip(plan, rng.integers(10, 15, len(plan))):
            gs.observe_burst(sensor, place, sat, f"hee{k}", int(start), int(count), noise, rng, observations)
            truth.update((o.id, k) for o in observations[-int(count) :])
    observations.sort(key=lambda o: (o.epoch.days, o.epoch.nanoseconds, o.id))
    return gs.Survey(observations, truth, lines, sats)
