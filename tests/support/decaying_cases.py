"""Catalogues whose members stop flying part-way through a screening window: element sets at
about 190 km whose B* (0.1, 0.01) brings them down after about 5 and 30 hours, one whose perigee
lies below the surface at its epoch, partners set to cross the decaying ones before they decay,
and the python-sgp4 oracle of what each pair does while both still fly (sampled every second,
minima refined by scipy)."""

import math

import numpy as np
from scipy.optimize import minimize_scalar
from sgp4.api import SatrecArray

from support.encounter_cases import EPOCH_MJD, PRIMARY, SECONDARY, brute_force_tca, tle_lines
from support.sgp4_cases import oracle, with_checksum


def _with_bstar(lines, field):
    line1, line2 = lines
    return with_checksum(line1[:53] + field + line1[61:68]), line2


# Decays 17,070 s after its epoch (python-sgp4: radius below one Earth radius).
EARLY = _with_bstar(tle_lines(92001, 51.6, 100.0, 0.0, 16.2), " 10000+0")
# Decays about 30.4 hours after its epoch.
LATE = _with_bstar(tle_lines(92002, 51.6, 100.0, 0.0, 16.25), " 10000-1")
# Perigee 300 km below the surface at its epoch: it flies none of any window.
SUNK = tle_lines(92003, 51.6, 130.0, 0.0, 16.2, eccentricity="0500000")
# Cross EARLY within a kilometre 2,655 s after the epoch, and LATE 73,345 s after it.
MEETS_EARLY = tle_lines(92011, 54.6, 100.0, 359.3024, 16.32698277)
MEETS_LATE = tle_lines(92012, 48.6, 100.0, 279.2156, 16.76575979)
# EARLY's twin in a plane 0.05 degrees apart: within 6 km of it until both decay.
TWIN_EARLY = _with_bstar(tle_lines(92004, 51.65, 100.0, 0.0, 16.2), " 10000+0")

# LATE after a burn of about 1.4 m/s out of its plane at its epoch (inclination 0.01 degrees up).
LATE_BURNT = _with_bstar(tle_lines(92002, 51.61, 100.0, 0.0, 16.25), " 10000-1")

CATALOGUE = {
    "EARLY": EARLY,
    "LATE": LATE,
    "SUNK": SUNK,
    "MEETS-EARLY": MEETS_EARLY,
    "MEETS-LATE": MEETS_LATE,
    "TWIN-EARLY": TWIN_EARLY,
    "P": PRIMARY,
    "Q": SECONDARY,
}
FAILING = {"EARLY", "LATE", "SUNK", "TWIN-EARLY"}


def _error_at(lines, seconds):
    return oracle(*lines).sgp4(2400000.5 + EPOCH_MJD, seconds / 86400.0)[0]


def flown_seconds(lines, window_s):
    """Seconds after the epoch up to which python-sgp4 flies the set within [0, window_s] (to a
    millisecond), 0 for a set failing at its epoch, window_s for one that never fails there."""
    if _error_at(lines, 0.0):
        return 0.0
    grid = np.arange(0.0, window_s + 10.0, 10.0)
    errors = oracle(*lines).sgp4_array(np.full(grid.shape, 2400000.5 + EPOCH_MJD), grid / 86400.0)[0]
    failed = np.nonzero(errors)[0]
    if len(failed) == 0 or grid[failed[0]] > window_s:
        return window_s
    lo, hi = grid[failed[0]] - 10.0, grid[failed[0]]
    while hi - lo > 1e-3:
        mid = (lo + hi) / 2.0
        lo, hi = (lo, mid) if _error_at(lines, mid) else (mid, hi)
    return lo


def flown_pairs(catalogue, window_s, threshold_km, pairs):
    """{(a, b): (tca s, km)} of the pairs whose deepest approach while both fly lies within the
    threshold."""
    pairs = list(pairs)
    ids = sorted({i for pair in pairs for i in pair})
    until = {i: flown_seconds(catalogue[i], window_s) for i in ids}
    grid = np.arange(0.0, window_s + 0.5, 1.0)
    sets = SatrecArray([oracle(*catalogue[i]) for i in ids])
    _, r, _ = sets.sgp4(np.full(grid.shape, 2400000.5 + EPOCH_MJD), grid / 86400.0)
    found = {}
    for a, b in pairs:
        end = math.floor(min(until[a], until[b])) - 1.0
        if end < 1.0:
            continue
        flown = grid <= end
        d = np.linalg.norm(r[ids.index(a)][flown] - r[ids.index(b)][flown], axis=-1)
        if d.min() > threshold_km + 1.0:
            continue
        # Every dip the samples leave within 10 km of the least is refined around itself.
        padded = np.concatenate([[np.inf], d, [np.inf]])
        dips = np.nonzero((d <= padded[:-2]) & (d <= padded[2:]) & (d <= d.min() + 10.0))[0]
        tca = min(
            (
                brute_force_tca(catalogue[a], catalogue[b], max(grid[k] - 30.0, 0.0), min(grid[k] + 30.0, end))
                for k in dips
            ),
            key=lambda found: found[1],
        )
        if tca[1] <= threshold_km:
            found[(a, b)] = tca
    return found


def _states(lines, seconds):
    seconds = np.atleast_1d(np.asarray(seconds, dtype=float))
    errors, r, v = oracle(*lines).sgp4_array(np.full(seconds.shape, 2400000.5 + EPOCH_MJD), seconds / 86400.0)
    assert not errors.any()
    return r, v


def separation_extremes(a, b, until_s):
    """(least km, greatest km) of the pair's separation over [0, until_s], both refined."""
    grid = np.arange(0.0, until_s, 1.0)
    d = np.linalg.norm(_states(a, grid)[0] - _states(b, grid)[0], axis=-1)

    def refined(k, sign):
        lo, hi = grid[max(k - 1, 0)], min(grid[min(k + 1, len(grid) - 1)], until_s)
        found = minimize_scalar(
            lambda t: sign * np.linalg.norm(_states(a, t)[0] - _states(b, t)[0]),
            bounds=(lo, hi),
            method="bounded",
            options={"xatol": 1e-6},
        )
        return sign * min(sign * d[k], float(found.fun))

    return refined(int(np.argmin(d)), 1.0), refined(int(np.argmax(d)), -1.0)


def velocity_jump_at(a, b, seconds):
    """|v_b - v_a| in m/s at `seconds` after the epoch."""
    return float(np.linalg.norm(_states(b, seconds)[1][0] - _states(a, seconds)[1][0]) * 1000.0)


def matches_minimum(a, b, found_s, found_km, tca_s, km):
    """Whether a reported approach (s, km) is the oracle's (tca_s, km): the distance within 5 m and
    the epoch within 10 ms, or, where the minimum is so flat that its epoch is ill-defined (a pair
    flying nearly together), at an epoch where python-sgp4 has the pair less than a metre above
    its least separation."""
    if abs(found_km - km) >= 0.005:
        return False
    if abs(found_s - tca_s) < 0.01:
        return True
    return float(np.linalg.norm(_states(a, found_s)[0][0] - _states(b, found_s)[0][0])) - km < 0.001
