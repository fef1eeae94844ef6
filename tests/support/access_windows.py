"""Ephemerides of circular orbits as norvane objects, their cubic Hermite interpolation in numpy,
and an independent access-window scan: the margins of the gates at every second, each sign change
refined with brentq on the same interpolated margin."""

import math

import numpy as np
from scipy.optimize import brentq

from norvane.elements import CartesianState, CartesianVector, Ephemeris
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate
from support.sensor_access import START, circular_orbit_knots


def epoch_at(seconds):
    return ModifiedJulianDate(START[0], START[1] + round(seconds * 1e9), TimeSystem.UTC)


def seconds_of(epoch):
    return (epoch.days - START[0]) * 86400.0 + (epoch.nanoseconds - START[1]) * 1e-9


def ephemeris(satellite_id, knots):
    states = [
        CartesianState(
            ModifiedJulianDate(k[0], k[1], TimeSystem.UTC),
            ReferenceFrame.TEME,
            CartesianVector(*k[2:5]),
            CartesianVector(*k[5:8]),
        )
        for k in knots
    ]
    return Ephemeris.from_teme_states(satellite_id, states)


class Track:
    """Knots (t [s], position, velocity) and their cubic Hermite positions at any seconds."""

    def __init__(self, knots):
        self.t = np.array([(k[0] - START[0]) * 86400.0 + (k[1] - START[1]) * 1e-9 for k in knots])
        self.p = np.array([k[2:5] for k in knots], dtype=float)
        self.v = np.array([k[5:8] for k in knots], dtype=float)

    def __call__(self, seconds):
        s = np.clip(np.atleast_1d(np.asarray(seconds, dtype=float)), self.t[0], self.t[-1])
        i = np.clip(np.searchsorted(self.t, s, side="right") - 1, 0, len(self.t) - 2)
        h = self.t[i + 1] - self.t[i]
        u = ((s - self.t[i]) / h)[:, None]
        h = h[:, None]
        h00, h10 = 2 * u**3 - 3 * u**2 + 1, u**3 - 2 * u**2 + u
        h01, h11 = -2 * u**3 + 3 * u**2, u**3 - u**2
        return h00 * self.p[i] + h10 * h * self.v[i] + h01 * self.p[i + 1] + h11 * h * self.v[i + 1]


def angles(a, b):
    cos = np.einsum("ij,ij->i", a, b) / (np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1))
    return np.arccos(np.clip(cos, -1.0, 1.0))


def horizon_bore(observer, azimuth, elevation):
    up = observer / np.linalg.norm(observer, axis=1)[:, None]
    east = np.stack([-up[:, 1], up[:, 0], np.zeros(len(up))], axis=1)
    east /= np.linalg.norm(east, axis=1)[:, None]
    north = np.cross(up, east)
    return (
        math.sin(azimuth) * math.cos(elevation) * east
        + math.cos(azimuth) * math.cos(elevation) * north
        + math.sin(elevation) * up
    )


def margins(seconds, observer, target, bore, gates, sun=None):
    """Gates: (maximum target angle, minimum Earth angle, maximum range) and, with `sun` (seconds to
    Sun positions), a fourth: the minimum Sun angle. The Moon keep-out is zero and both eclipses
    allowed, so those gates never bind."""
    o, t = observer(seconds), target(seconds)
    los = t - o
    max_angle, min_earth, max_range = gates[:3]
    m = max_angle - angles(los, bore(seconds, o))
    m = np.minimum(m, max_range - np.linalg.norm(los, axis=1))
    if sun is not None:
        m = np.minimum(m, angles(los, sun(seconds) - o) - gates[3])
    return np.minimum(m, angles(los, -o) - min_earth)


def sun_track(testing_module, seconds):
    """The Sun positions of the library's one-minute access grid over [0, seconds], interpolated
    linearly: the Sun moves 2.5e-4 rad a minute, so the chord is within 1e-8 rad of its path."""
    knots = circular_orbit_knots(*ORBITS["obs"], seconds)
    end = (START[0] + int(seconds // 86400), START[1] + round(seconds % 86400 * 1e9))
    epochs, suns, *_ = testing_module.access_grid_margins(knots, [], START, end, (0.0,) * 5 + (1.0, 1.0), True)
    t = np.array([(d - START[0]) * 86400.0 + (n - START[1]) * 1e-9 for d, n in epochs])
    p = np.array(suns, dtype=float)
    assert np.isfinite(p).all()
    return lambda s: np.stack([np.interp(np.atleast_1d(s), t, axis) for axis in p], axis=1)


def analytic_sun_track(seconds):
    """The analytic Sun the access grid samples (``Sun.get_position_at_epoch`` with the Balanced
    priority) every 60 s over [0, seconds], interpolated linearly as in ``sun_track``."""
    from norvane.bodies import Sun
    from norvane.enums import PerformancePriority

    t = np.append(np.arange(0.0, seconds, 60.0), seconds)
    positions = [Sun.get_position_at_epoch(epoch_at(s), PerformancePriority.Balanced) for s in t]
    p = np.array([(v.x, v.y, v.z) for v in positions])
    return lambda s: np.stack([np.interp(np.atleast_1d(s), t, p[:, k]) for k in range(3)], axis=1)


def reference_windows(start, end, observer, target, bore, gates, sun=None, step=1.0):
    """Windows over [start, end] (s) from a scan every `step` seconds, edges refined with brentq to
    1e-7 s."""
    f = lambda s: float(margins(s, observer, target, bore, gates, sun)[0])  # noqa: E731
    grid = np.append(np.arange(start, end, step), end)
    inside = margins(grid, observer, target, bore, gates, sun) >= 0
    windows, opened = [], start if inside[0] else None
    for k in np.flatnonzero(inside[1:] != inside[:-1]):
        edge = brentq(f, grid[k], grid[k + 1], xtol=1e-7)
        if inside[k + 1]:
            opened = edge
        else:
            windows.append((opened, edge))
            opened = None
    if opened is not None:
        windows.append((opened, end))
    return windows


ORBITS = {
    "obs": (7000.0, 0.9, 0.0, 0.0),
    "leo": (7300.0, 1.7, 1.0, 2.0),
    "meo": (26560.0, 0.96, 2.0, 0.5),
    "geo": (42164.0, 0.001, 0.3, 1.0),
}


def fixtures(seconds):
    knots = {name: circular_orbit_knots(*orbit, seconds) for name, orbit in ORBITS.items()}
    return {name: ephemeris(name, k) for name, k in knots.items()}, {name: Track(k) for name, k in knots.items()}
