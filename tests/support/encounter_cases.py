"""Encounter geometries for the pairwise and constellation searches, and a brute-force oracle on
python-sgp4: separations sampled every second, the best sample refined by scipy."""

import numpy as np
from scipy.integrate import solve_ivp
from scipy.optimize import minimize_scalar
from sgp4.api import SatrecArray

from norvane.bodies import Constellation, Satellite
from norvane.elements import TLE, CartesianState, CartesianVector, Ephemeris
from norvane.enums import ReferenceFrame, TimeSystem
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
    # At ten km/s a dip can hide a few hundred metres between two samples, so every local
    # minimum near the best sample is refined, not the best sample alone.
    padded = np.concatenate([[np.inf], d, [np.inf]])
    dips = np.nonzero((d <= padded[:-2]) & (d <= padded[2:]) & (d <= d.min() + 10.0))[0]
    best = None
    for k in dips:
        lo, hi = max(grid[k] - 1.0, start_s), min(grid[k] + 1.0, end_s)
        found = minimize_scalar(
            lambda t: separation(a, b, t)[0], bounds=(lo, hi), method="bounded", options={"xatol": 1e-6}
        )
        candidates = [(float(found.fun), float(found.x)), (float(d[k]), float(grid[k]))]
        distance, tca = min(candidates)
        if best is None or distance < best[1]:
            best = (tca, distance)
    return best


def constellation(lines_by_id):
    population = Constellation()
    for sat_id, lines in lines_by_id.items():
        population[sat_id] = satellite(lines, sat_id)
    return population


def catalogue(count, seed=7):
    """`count` element sets crowded into one shell (about 800 km, three inclination families,
    random planes and phases), so that a few hours give many close pairs."""
    rng = np.random.default_rng(seed)
    families = np.array([53.0, 70.0, 97.5])
    sets = {}
    for k in range(count):
        inclination = families[k % 3] + rng.uniform(-0.5, 0.5)
        sets[f"S{k:04d}"] = tle_lines(
            10000 + k,
            inclination,
            rng.uniform(0.0, 360.0),
            rng.uniform(0.0, 360.0),
            rng.uniform(14.30, 14.34),
            eccentricity=f"{rng.integers(1, 2000):07d}",
            perigee=rng.uniform(0.0, 360.0),
        )
    return sets


def brute_force_pairs(sets_a, sets_b, start_s, end_s, threshold_km):
    """{(id_a, id_b): (tca seconds, km)} of every pair whose deepest approach in the window is
    within the threshold; with sets_b None, the pairs within sets_a (ids in ascending order)."""
    within = sets_b is None
    ids_a = sorted(sets_a)
    ids_b = ids_a if within else sorted(sets_b)
    grid = np.arange(start_s, end_s + 0.5, 1.0)
    ra = positions([sets_a[i] for i in ids_a], grid)
    rb = ra if within else positions([sets_b[i] for i in ids_b], grid)
    found = {}
    for i, id_a in enumerate(ids_a):
        first = i + 1 if within else 0
        if first >= len(ids_b):
            continue
        d = np.linalg.norm(rb[first:] - ra[i], axis=-1).min(axis=1)
        for j in np.nonzero(d <= threshold_km + 1.0)[0]:
            id_b = ids_b[first + j]
            if id_a == id_b:
                continue
            pair = (sets_a[id_a], (sets_b or sets_a)[id_b])
            tca, distance = brute_force_tca(*pair, start_s, end_s)
            found[(id_a, id_b)] = (tca, distance)
    return found


def state_of(lines, seconds):
    """TEME (position km, velocity km/s) of a set at `seconds` after the epoch."""
    sats = SatrecArray([oracle(*lines)])
    error, r, v = sats.sgp4(np.array([2400000.5 + EPOCH_MJD]), np.array([seconds / 86400.0]))
    assert not error.any()
    return r[0, 0], v[0, 0]


MU = 398600.4418


def two_body_states(state, burn_s, grid):
    """(position, velocity) rows at the grid seconds of the two-body orbit through `state` at burn_s."""

    def rates(_, y):
        r = y[:3]
        return np.concatenate([y[3:], -MU * r / np.linalg.norm(r) ** 3])

    rows = np.empty((len(grid), 6))
    for side, order in ((grid < burn_s, -1), (grid >= burn_s, 1)):
        if side.any():
            times = grid[side][::order]
            fit = solve_ivp(rates, (burn_s, times[-1]), state, t_eval=times, rtol=1e-12, atol=1e-12, method="DOP853")
            rows[side] = fit.y.T[::order]
    return rows


def cached_track(sat_id, rows, grid):
    knots = [(epoch_at(t), row) for t, row in zip(grid, rows)]
    states = [
        CartesianState(e, ReferenceFrame.TEME, CartesianVector(*row[:3]), CartesianVector(*row[3:])) for e, row in knots
    ]
    return Satellite().with_id(sat_id).with_ephemeris(Ephemeris.from_teme_states(sat_id, states))
