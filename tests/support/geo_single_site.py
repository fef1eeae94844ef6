"""Geostationary objects surveyed from one optical site: python-sgp4 truth (element sets written
out and read back) for objects placed within 25 degrees of longitude of the site at
inclinations of 0-3 degrees, a skyfield WGS-84 site in TEME (`support.leo_passes`), and a few
bursts of 10-14 detections at a 10 s cadence per object at random times of the day, at least
half an hour apart. Angles are light-time retarded with seeded 1 arcsecond noise; observers
carry their TEME position and velocity. Epochs lie in 2019, inside the tables of the full data
directory (`tests/data/datadir`)."""

import math
from dataclasses import dataclass

import numpy as np
from sgp4.api import Satrec
from sgp4.exporter import export_tle
from sgp4.propagation import gstime
from skyfield.api import wgs84

from norvane.elements import TopocentricElements, TopocentricState
from norvane.estimation import Observation
from support import leo_passes as lp
from support import tracklet_truth as tt
from support.observation_geometry import retarded

# (latitude, longitude) in degrees, height in metres.
SITES = {
    "45N 15E": (45.0, 15.0, 500.0),
    "30.2S 70.8W": (-30.2, -70.8, 2200.0),
    "51.5N 0E": (51.5, 0.0, 50.0),
    "32.8N 105.8W": (32.8, -105.8, 2800.0),
    "20.7N 156.3W": (20.7, -156.3, 3050.0),
    "28.3N 16.5W": (28.3, -16.5, 2390.0),
    "35S 149E": (-35.0, 149.0, 600.0),
    "0N 0E": (0.0, 0.0, 0.0),
}
CADENCE = 10.0  # s
GAP = 1800.0  # s, the least time between two bursts of one object


@dataclass
class Survey:
    observations: list  # norvane Observations in epoch order
    truth: dict  # observation id -> object index
    lines: list  # (line1, line2) per object
    satellites: list  # python-sgp4 Satrec per object (read back from its lines)

    def truth_teme(self, k, epoch):
        """Position [km] of object k in TEME at a norvane UTC epoch."""
        assert epoch.time_system.get_name() == "UTC", epoch
        ns = (epoch.days - lp.START_MJD) * lp.NANOSECONDS_PER_DAY + epoch.nanoseconds
        return teme(self.satellites[k], [ns])[0][:, 0]

    def recovered(self, report):
        """(objects recovered by a candidate holding only their observations, impure candidates)."""
        found, mixed = set(), []
        for c in report.candidates:
            objects = {self.truth[i] for i in c.associated_observation_ids}
            if len(objects) == 1:
                found |= objects
            else:
                mixed.append(sorted(objects))
        return found, mixed


def teme(sat, ns):
    ns = np.asarray(ns, dtype=np.int64)
    error, r, v = sat.sgp4_array(np.full(ns.shape, lp.START_MJD + 2400000.5), ns / (lp.NANOSECONDS_PER_DAY * 1.0))
    assert not np.any(error)
    return r.T, v.T


def observe_burst(sensor, place, sat, prefix, start, count, noise, rng, observations):
    """Appends `count` detections of `sat` from `place` at CADENCE from `start` seconds after
    START_MJD, light-time retarded with `noise` (ids prefix-SSSSSS); every one must lie above the
    least elevation."""
    ns = (start + np.arange(count, dtype=np.int64) * int(CADENCE)) * 1_000_000_000
    site_p = lp.site_teme(place, ns)
    site_v = (lp.site_teme(place, ns + 10**9) - lp.site_teme(place, ns - 10**9)) / 2.0
    r, v = teme(sat, ns)
    up = site_p / np.linalg.norm(site_p, axis=0)
    rho = r - site_p
    assert np.all(np.sum(rho * up, axis=0) / np.linalg.norm(rho, axis=0) > math.sin(tt.MIN_ELEVATION))
    for i in range(count):
        seen = retarded(rho[:, i], v[:, i])
        o = lp.angles_observation(sensor, int(ns[i]), site_p[:, i], site_v[:, i], seen, noise, rng)
        o.id = f"{prefix}-{int(ns[i]) // 10**9:06d}"
        observations.append(o)


def _burst_starts(rng, count, hours, length):
    """`count` sorted burst starts [s] within `hours`, each at least GAP after the one before."""
    room = hours * 3600.0 - length - (count - 1) * GAP
    free = np.sort(rng.uniform(0.0, room, count))
    return np.round(free + np.arange(count) * GAP)


def geostationary(rng, objects, longitude, spread):
    """(element sets, python-sgp4 Satrecs read back from them) of `objects` geostationary objects
    within `spread` degrees of `longitude`, at inclinations of 0-3 degrees."""
    epoch = lp.START_MJD + 2400000.5 - 2433281.5  # days since 1949 December 31 00:00 UT
    sidereal = gstime(lp.START_MJD + 2400000.5)
    lines, sats = [], []
    for k in range(objects):
        a = 42164.0 + rng.uniform(-30.0, 30.0)
        ecc, argp, node = rng.uniform(0.0, 5e-4), rng.uniform(0, 2 * math.pi), rng.uniform(0, 2 * math.pi)
        inclination = math.radians(rng.uniform(0.0, 3.0))
        # Near the equator the right ascension is node + argument of perigee + anomaly, and the
        # object hangs over the longitude where it meets the sidereal angle.
        east = math.radians(longitude + rng.uniform(-spread, spread))
        anomaly = (sidereal + east - node - argp) % (2 * math.pi)
        sat = tt.drag_free_satrec(k + 1, epoch, a, ecc, inclination, argp, anomaly, node)
        lines.append(tuple(export_tle(sat)))
        sats.append(Satrec.twoline2rv(*lines[-1]))
    return lines, sats


def simulate(site="45N 15E", seed=1, objects=6, hours=24.0, bursts=8, noise=tt.ARCSECOND):
    """`bursts` bursts of 10-14 detections of every one of `objects` geostationary objects over
    `hours`, all seen from the one site."""
    rng = np.random.default_rng(seed)
    latitude, longitude, height = SITES[site]
    place = wgs84.latlon(latitude, longitude, height)
    sensor = tt.make_sensor(0, noise)
    lines, sats = geostationary(rng, objects, longitude, 25.0)
    observations, truth = [], {}
    for k, sat in enumerate(sats):
        counts = rng.integers(10, 15, bursts)
        starts = _burst_starts(rng, bursts, hours, (counts.max() - 1) * CADENCE)
        for start, count in zip(starts, counts):
            observe_burst(sensor, place, sat, f"geo{k}", int(start), int(count), noise, rng, observations)
            truth.update((o.id, k) for o in observations[-int(count) :])
    observations.sort(key=lambda o: (o.epoch.days, o.epoch.nanoseconds, o.id))
    return Survey(observations, truth, lines, sats)


def nudged(observations, amplitude, seed):
    """Copies of the observations with each right ascension and declination moved by `amplitude`
    [rad] up or down (seeded signs): a sky that differs from the given one only in the last digits
    a different machine or order of arithmetic leaves on it."""
    rng = np.random.default_rng(seed)
    out = []
    for o in observations:
        state = o.topocentric_state
        signs = rng.choice((-1.0, 1.0), 2)
        ra = state.elements.right_ascension + amplitude * signs[0]
        dec = state.elements.declination + amplitude * signs[1]
        elements = TopocentricElements(ra, dec)
        copy = Observation(o.sensor, TopocentricState(state.epoch, elements, state.reference_frame, state.origin_state))
        copy.id = o.id
        out.append(copy)
    return out
