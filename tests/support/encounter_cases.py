"""Encounter geometries for the pairwise and constellation searches, and a brute-force oracle on
python-sgp4: separations sampled every second, the best sample refined by scipy."""

import numpy as np
from scipy.optimize import minimize_scalar
from sgp4.api import SatrecArray

from norvane.bodies import Constellation, Satellite
from norvane.elements import TLE
from norvane.enums import TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan
from support.sgp4_cases import oracle, with_checksum

# The element sets' epoch, 2016 day 305.0 UTC, inside the Earth-orientation fixture.
EPOCH_MJD = 57692
EPOCH = ModifiedJulianDate(EPOCH_MJD, 0, TimeSystem.UTC)


def tle_lines(number, inclination, raan, mean_anomaly, mean_motion, eccentricity="0001000", perigee=0.0):
    line1 = with_checksum(f"1 {number:05d}U 20001A   16305.00000000  .00000000  00000-0  00000-0 0  9990")
    line2 = with_checksum(
        f"2 {number:05d} {inclination:8.4f} {raan:8.4f} {eccentricity} {perigee:8.4f} {mean_anomaly:8.4f} "
        f"{mean_motion:11.8f}    10"
    )
    return line1, line2


# Crossing planes 1 degree apart, mean motions 0.01 rev/day apart: the along-track offset drifts
# through zero once in the first day, so one node crossing is clearly the deepest.
PRIMARY = tle_lines(90001, 51.6, 100.0, 0.0, 15.5)
SECONDARY = tle_lines(90002, 52.6, 100.0, 358.2, 15.51)


def satellite(lines, sat_id=None):
    sat = Satellite.from_tle(TLE(*lines))
    return sat.with_id(sat_id) if sat_id is not None else sat


def epoch_at(seconds):
    """The epoch `seconds` after the element sets' epoch (whole nanoseconds)."""
    return EPOCH + TimeSpan.from_seconds(seconds)


def seconds_of(epoch):
    return (epoch.days - EPOCH_MJD) * 86400.0 + epoch.nanoseconds / 1e9


def positions(lines_list, seconds):
    """TEME positions (km) of each set at `seconds` after the epoch: shape (sets, times, 3)."""
    sats = SatrecArray([oracle(*lines) for lines in lines_list])
    seconds = np.asarray(seconds, dtype=float)
    jd = np.full(seconds.shape, 2400000.5 + EPOCH_MJD)
    error, r, _ = sats.sgp4(jd, seconds / 86400.0)
    assert not error.any()
    return r


def separation(a, b, seconds):
    r = positions([a, b], np.atleast_1d(seconds))
    return np.linalg.norm(r[0] - r[1], axis=-1)


def brute_force_tca(a, b, start_s, end_s):
    """(seconds after the epoch, km) of the deepest approach in [start_s, end_s]."""
    grid = np.arange(start_s, end_s + 0.5, 1.0)
    d = separation(a, b, grid)
    k = int(np.argmin(d))
    lo, hi = max(grid[k] - 1.0, start_s), min(grid[k] + 1.0, end_s)
    found = minimize_scalar(
        lambda t: separation(a, b, t)[0], bounds=(lo, hi), method="bounded", options={"xatol": 1e-6}
    )
    return float(found.x), float(found.fun)


def constellation(lines_by_id):
    population = Constellation()
    for sat_id, lines in lines_by_id.items():
        population[sat_id] = satellite(lines, sat_id)
    return population
