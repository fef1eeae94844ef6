"""Geostationary objects under tasked optical tracking: python-sgp4 truth (element sets written
out and read back, so a catalogue built from the lines flies exactly the truth) seen from four
skyfield sites (`support.leo_passes`), a few two-minute bursts at a 10 s cadence per object at
random times it stands above 15 degrees over a site, light-time retarded angles with seeded
1 arcsecond noise and observers carrying their TEME velocity. Epochs lie in 2019, inside the
tables of the full data directory (`tests/data/datadir`)."""

import math
from dataclasses import dataclass

import numpy as np
from sgp4.api import WGS72, Satrec
from sgp4.exporter import export_tle
from skyfield.api import wgs84

from norvane.bodies import Constellation, Satellite
from norvane.elements import TLE
from norvane.enums import ReferenceFrame
from norvane.time import TimeSpan
from support import leo_passes as lp
from support import tracklet_truth as tt
from support.observation_geometry import retarded

SITES = ((33.0, -107.0, 2000.0), (38.0, 16.0, 600.0), (-31.0, 149.0, 1100.0), (20.0, 75.0, 800.0))
CADENCE = 10.0  # s
BURST = 13  # detections of a two-minute burst


@dataclass
class Tasking:
    observations: list  # norvane Observations, grouped by object
    truth: dict  # observation id -> object index
    lines: list  # (line1, line2) per object
    hours: float

    def catalogue(self, objects):
        """A Constellation of the given objects ("geo#"), cached in TEME over the tasking."""
        constellation = Constellation()
        for k in objects:
            constellation[f"geo{k}"] = Satellite.from_tle(TLE(*self.lines[k]))
        constellation.cache_ephemeris(
            lp.epoch_at(-600.0),
            lp.epoch_at(self.hours * 3600.0 + 600.0),
            TimeSpan.from_seconds(60.0),
            reference_frame=ReferenceFrame.TEME,
        )
        return constellation


def _teme(sat, ns):
    ns = np.asarray(ns, dtype=np.int64)
    error, r, v = sat.sgp4_array(np.full(ns.shape, lp.START_MJD + 2400000.5), ns / (lp.NANOSECONDS_PER_DAY * 1.0))
    assert not np.any(error)
    return r.T, v.T


def simulate(seed=4, objects=8, hours=24.0, bursts=6, noise=tt.ARCSECOND):
    """`bursts` bursts of every one of `objects` geostationary objects within `hours`."""
    rng = np.random.default_rng(seed)
    epoch = lp.START_MJD + 2400000.5 - 2433281.5  # days since 1949 December 31 00:00 UT
    places = [wgs84.latlon(*site) for site in SITES]
    sensors = [tt.make_sensor(j, noise) for j in range(len(places))]
    lines, sats = [], []
    for k in range(objects):
        a = 42164.0 + rng.uniform(-30.0, 30.0)
        sat = Satrec()
        sat.sgp4init(
            WGS72,
            "i",
            k + 1,
            epoch,
            0.0,
            0.0,
            0.0,
            rng.uniform(0.0, 5e-4),
            rng.uniform(0, 2 * math.pi),
            math.radians(rng.uniform(0.0, 3.0)),
            rng.uniform(0, 2 * math.pi),
            math.sqrt(398600.8 / a**3) * 60.0,
            rng.uniform(0, 2 * math.pi),
        )
        lines.append(tuple(export_tle(sat)))
        sats.append(Satrec.twoline2rv(*lines[-1]))
    grid = np.arange(0, int(hours * 3600) + 1, 60, dtype=np.int64) * 1_000_000_000
    site_grid = [lp.site_teme(p, grid) for p in places]
    observations, truth = [], {}
    for k, sat in enumerate(sats):
        r, _ = _teme(sat, grid)
        slots = []
        for j, position in enumerate(site_grid):
            up = position / np.linalg.norm(position, axis=0)
            rho = r - position
            visible = np.sum(rho * up, axis=0) / np.linalg.norm(rho, axis=0) > math.sin(tt.MIN_ELEVATION)
            slots += [(g, j) for g in np.flatnonzero(visible[:-3] & visible[3:])]
        for index in sorted(rng.choice(len(slots), bursts, replace=False)):
            g, j = slots[index]
            ns = int(grid[g]) + np.arange(BURST, dtype=np.int64) * int(CADENCE * 1e9)
            site_p = lp.site_teme(places[j], ns)
            site_v = (lp.site_teme(places[j], ns + 10**9) - lp.site_teme(places[j], ns - 10**9)) / 2.0
            rr, vv = _teme(sat, ns)
            for i in range(BURST):
                seen = retarded(rr[:, i] - site_p[:, i], vv[:, i])
                o = lp.angles_observation(sensors[j], int(ns[i]), site_p[:, i], site_v[:, i], seen, noise, rng)
                o.id = f"geo{k}-s{j}-{int(ns[i]) // 10**9:06d}"
                observations.append(o)
                truth[o.id] = k
    return Tasking(observations, truth, lines, hours)
