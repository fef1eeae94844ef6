"""Low-Earth-orbit objects tracked pass by pass from a few optical sites: python-sgp4 truth
(element sets written out and read back, so a catalogue built from the lines flies exactly the
truth), skyfield's WGS-84 sites in TEME (`support.tracklet_truth`), and one burst of detections
at a 10 s cadence per pass of an object over a site, starting at a random point of the pass.
Angles are light-time retarded (the target where it was when the light left it) with seeded
Gaussian noise; observers carry their TEME velocity. Epochs lie in 2019, inside the tables of
the full data directory (`tests/data/datadir`), which orbit fits flying the Sun and the Moon
need."""

import math
from dataclasses import dataclass

import numpy as np
from scipy.interpolate import CubicSpline
from sgp4.api import WGS72, Satrec
from sgp4.exporter import export_tle
from skyfield.api import wgs84
from skyfield.sgp4lib import TEME

from norvane.bodies import Constellation, Satellite
from norvane.elements import TLE, CartesianState, CartesianVector, TopocentricElements, TopocentricState
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.estimation import Observation
from norvane.time import ModifiedJulianDate, TimeSpan
from support import tracklet_truth as tt
from support.observation_geometry import retarded

START_MJD = 58600  # 2019-04-27
NANOSECONDS_PER_DAY = 86_400_000_000_000
# Three sites far apart in longitude, so that an object is seen on several passes a day.
SITES = ((33.0, -107.0, 2000.0), (38.0, 16.0, 600.0), (-31.0, 149.0, 1100.0))
CADENCE = 10.0  # s between detections of a burst
BURST = 9  # detections per pass (80 s)
GRID_STEP = 20  # s, the visibility scan


@dataclass
class Passes:
    observations: list  # norvane Observations in epoch order
    truth: dict  # observation id -> object index
    bursts: list  # (object, site, [observation ids]) per pass, in epoch order
    satellites: list  # python-sgp4 Satrec per object (read back from its element lines)
    lines: list  # (line1, line2) per object
    sites: list  # skyfield GeographicPosition per site
    hours: float

    def catalogue(self, objects, cache_step=30.0):
        """A Constellation of the given objects ("leo##"), cached in TEME over the passes."""
        constellation = Constellation()
        for k in objects:
            constellation[satellite_id(k)] = Satellite.from_tle(TLE(*self.lines[k]))
        start = epoch_at(-600.0)
        end = epoch_at(self.hours * 3600.0 + 600.0)
        constellation.cache_ephemeris(
            start, end, TimeSpan.from_seconds(cache_step), reference_frame=ReferenceFrame.TEME
        )
        return constellation

    def truth_teme(self, k, epoch):
        """(position, velocity) [km, km/s] of object k in TEME at a norvane UTC epoch."""
        assert epoch.time_system.get_name() == "UTC", epoch
        ns = (epoch.days - START_MJD) * NANOSECONDS_PER_DAY + epoch.nanoseconds
        jd = START_MJD + 2400000.5
        error, r, v = self.satellites[k].sgp4(jd, ns / NANOSECONDS_PER_DAY)
        assert error == 0
        return np.array(r), np.array(v)


def satellite_id(k):
    return f"leo{k:02d}"


def epoch_at(seconds):
    return ModifiedJulianDate(START_MJD, 0, TimeSystem.UTC) + TimeSpan.from_seconds(seconds)


_SITE_SPLINES = {}


def site_teme(site, ns):
    """TEME position [km] of a site at nanoseconds from START_MJD (UTC), shape (3, N): skyfield's
    position rotated by its TEME rotation on a one-minute grid over two days, a cubic spline
    between grid points."""
    key = (site.latitude.degrees, site.longitude.degrees, site.elevation.m)
    spline = _SITE_SPLINES.get(key)
    if spline is None:
        grid = np.arange(-60, 2 * 24 * 60 + 61, dtype=np.int64) * 60.0
        # MJD 58484 is 2019-01-01.
        t = tt.timescale().utc(2019, 1, 1 + START_MJD - 58484, 0, 0, grid)
        positions = np.einsum("ij...,j...->i...", TEME.rotation_at(t), site.at(t).position.km)
        spline = CubicSpline(grid, positions, axis=1)
        _SITE_SPLINES[key] = spline
    return spline(np.asarray(ns, dtype=np.int64) / 1e9)


def angles_observation(sensor, ns, site_position, site_velocity, seen, noise, rng):
    """The right ascension and declination of the line of sight `seen` (TEME) from a site at `ns`
    nanoseconds after START_MJD, each with `noise` Gaussian noise (declination first), as an
    Observation of `sensor` whose observer carries the site's position and velocity."""
    ra = math.atan2(seen[1], seen[0])
    dec = math.asin(seen[2] / np.linalg.norm(seen)) + rng.normal(0.0, noise)
    ra = (ra + rng.normal(0.0, noise) / math.cos(dec)) % (2 * math.pi)
    epoch = ModifiedJulianDate(START_MJD, ns, TimeSystem.UTC)
    observer = CartesianState(
        epoch,
        ReferenceFrame.TEME,
        CartesianVector(*map(float, site_position)),
        CartesianVector(*map(float, site_velocity)),
    )
    return Observation(sensor, TopocentricState(epoch, TopocentricElements(ra, dec), ReferenceFrame.TEME, observer))


# A sun-synchronous orbit: 700 km high at 98.19 degrees, its node turning with the mean Sun.
SUN_SYNCHRONOUS = (6378.137 + 700.0, 98.19)


def _objects(rng, count, trailing, sun_synchronous=False):
    """Element lines of `count` objects; object k of `trailing` flies its leader's orbit the given
    angle [deg] behind it. Sun-synchronous objects draw as the others do (the same seed gives
    the same phases) and then take SUN_SYNCHRONOUS's height and inclination."""
    epoch = START_MJD + 2400000.5 - 2433281.5  # days since 1949 December 31 00:00 UT
    elements = []
    for _ in range(count):
        a = 6378.137 + rng.uniform(500.0, 1200.0)
        ecc, argp, inc, anomaly, node = (
            rng.uniform(0.0, 0.01),
            rng.uniform(0, 2 * math.pi),
            rng.uniform(40.0, 100.0),
            rng.uniform(0, 2 * math.pi),
            rng.uniform(0, 2 * math.pi),
        )
        if sun_synchronous:
            a, inc = SUN_SYNCHRONOUS
        elements.append([ecc, argp, math.radians(inc), anomaly, math.sqrt(398600.8 / a**3) * 60.0, node])
    for k, (leader, behind) in trailing.items():
        elements[k] = list(elements[leader])
        elements[k][3] = (elements[leader][3] - math.radians(behind)) % (2 * math.pi)
    lines = []
    for k, (ecc, argp, inc, anomaly, n, node) in enumerate(elements):
        sat = Satrec()
        sat.sgp4init(WGS72, "i", k + 1, epoch, 0.0, 0.0, 0.0, ecc, argp, inc, anomaly, n, node)
        lines.append(tuple(export_tle(sat)))
    return lines, [Satrec.twoline2rv(*pair) for pair in lines]


def _teme(sat, ns):
    ns = np.asarray(ns, dtype=np.int64)
    jd = np.full(ns.shape, START_MJD + 2400000.5)
    error, r, v = sat.sgp4_array(jd, ns / (NANOSECONDS_PER_DAY * 1.0))
    assert not np.any(error)
    return r.T, v.T


def simulate(seed=5, objects=15, hours=24.0, noise=tt.ARCSECOND, trailing=None, sites=SITES, sun_synchronous=False):
    """One burst per pass above 15 degrees of elevation of every object over every site.
    `trailing` maps an object to (its leader, degrees behind the leader along the orbit)."""
    rng = np.random.default_rng(seed)
    lines, sats = _objects(rng, objects, trailing or {}, sun_synchronous)
    places = [wgs84.latlon(*site) for site in sites]
    sensors = [tt.make_sensor(j, noise) for j in range(len(places))]
    grid = np.arange(0, int(hours * 3600) + 1, GRID_STEP, dtype=np.int64) * 1_000_000_000
    site_grid = [site_teme(p, grid) for p in places]
    span = int((BURST - 1) * CADENCE * 1e9)
    slots = []  # (start ns, object, site)
    for k, sat in enumerate(sats):
        r, _ = _teme(sat, grid)
        for j, position in enumerate(site_grid):
            rho = r - position
            up = position / np.linalg.norm(position, axis=0)
            visible = np.sum(rho * up, axis=0) / np.linalg.norm(rho, axis=0) > math.sin(tt.MIN_ELEVATION)
            edges = np.flatnonzero(np.diff(visible.astype(np.int8)))
            starts = [0] + list(edges + 1) if visible[0] else list(edges + 1)
            for first in starts:
                if not visible[first]:
                    continue
                last = first
                while last + 1 < len(grid) and visible[last + 1]:
                    last += 1
                room = int(grid[last] - grid[first]) - span
                if room < 0:
                    continue
                slots.append((int(grid[first]) + int(rng.integers(0, room // 1_000_000_000 + 1)) * 10**9, k, j))
    slots.sort()
    observations, truth, bursts = [], {}, []
    for start, k, j in slots:
        ns = start + np.round(np.arange(BURST) * CADENCE * 1e9).astype(np.int64)
        site_p = site_teme(places[j], ns)
        site_v = (site_teme(places[j], ns + 10**9) - site_teme(places[j], ns - 10**9)) / 2.0
        r, v = _teme(sats[k], ns)
        ids = []
        for i in range(BURST):
            seen = retarded(r[:, i] - site_p[:, i], v[:, i])
            o = angles_observation(sensors[j], int(ns[i]), site_p[:, i], site_v[:, i], seen, noise, rng)
            o.id = f"{satellite_id(k)}-s{j}-{int(ns[i]) // 10**9:06d}"
            observations.append(o)
            truth[o.id] = k
            ids.append(o.id)
        bursts.append((k, j, ids))
    return Passes(observations, truth, bursts, sats, lines, places, hours)
