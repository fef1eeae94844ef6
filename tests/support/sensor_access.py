"""An independent numpy statement of the sensor access margin, and small ephemeris fixtures as the
test-only module takes them (knots of days, nanoseconds, position and velocity in TEME, UTC)."""

import math

import numpy as np

EARTH_RADIUS = 6378.137
MU = 398600.4418
START = (57750, 0)


def angle(x, y):
    den = np.linalg.norm(x) * np.linalg.norm(y)
    if den == 0 or not math.isfinite(den):
        return math.nan
    return math.acos(min(1.0, max(-1.0, float(np.dot(x, y)) / den)))


def shadow_clearance(p, sun):
    norm = np.linalg.norm(sun)
    if float(np.dot(sun, sun)) == 0 or not math.isfinite(norm):
        return math.inf
    s = sun / norm
    a = float(np.dot(p, s))
    q = float(np.linalg.norm(p - a * s))
    if a >= 0:
        return math.hypot(a, q - EARTH_RADIUS) if q >= EARTH_RADIUS else a
    return q - EARTH_RADIUS if q >= EARTH_RADIUS else -min(-a, EARTH_RADIUS - q)


def nan_min(a, b):
    return math.nan if math.isnan(a) or math.isnan(b) else min(a, b)


def margin(o, t, sun, moon, bore, c, gate=None):
    """c: (max target angle, min sun, min earth, min moon, max range, allow target eclipse,
    allow sensor eclipse); gate: list of (TEME site, max range product, mask) or None."""
    o, t, sun, moon, bore = (np.asarray(v, dtype=float) for v in (o, t, sun, moon, bore))
    los = t - o
    rng = float(np.linalg.norm(los))
    if float(np.dot(los, los)) == 0 or not math.isfinite(rng):
        return -math.inf
    if float(np.dot(bore, bore)) == 0 or not math.isfinite(float(np.linalg.norm(bore))):
        return -math.inf
    m = c[0] - angle(los, bore)
    if gate is None:
        m = nan_min(m, c[4] - rng)
    m = nan_min(m, angle(los, sun - o) - c[1])
    m = nan_min(m, angle(los, moon - o) - c[3])
    m = nan_min(m, angle(los, -o) - c[2])
    if not c[5]:
        m = nan_min(m, shadow_clearance(t, sun))
    if not c[6]:
        m = nan_min(m, shadow_clearance(o, sun))
    if gate is not None:
        best = -math.inf
        for site, product, mask in gate:
            site = np.asarray(site, dtype=float)
            sight = math.pi / 2 - angle(site, t - site) - mask
            link = product - rng * float(np.linalg.norm(t - site))
            term = link if math.isnan(sight) else sight if math.isnan(link) else min(sight, link)
            if not math.isnan(term):
                best = max(best, term)
        m = nan_min(m, best)
    return -math.inf if math.isnan(m) else m


def circular_orbit_knots(radius, inclination, raan, phase, seconds, step=30.0):
    """A circular Keplerian orbit in TEME, knots every `step` seconds from START."""
    n = math.sqrt(MU / radius**3)
    knots = []
    for k in range(int(seconds // step) + 1):
        t = k * step
        u = phase + n * t
        p = np.array([math.cos(u), math.sin(u), 0.0]) * radius
        v = np.array([-math.sin(u), math.cos(u), 0.0]) * radius * n
        rot_i = np.array(
            [
                [1, 0, 0],
                [0, math.cos(inclination), -math.sin(inclination)],
                [0, math.sin(inclination), math.cos(inclination)],
            ]
        )
        rot_o = np.array([[math.cos(raan), -math.sin(raan), 0], [math.sin(raan), math.cos(raan), 0], [0, 0, 1]])
        p, v = rot_o @ rot_i @ p, rot_o @ rot_i @ v
        knots.append((START[0], START[1] + round(t * 1e9), *p, *v))
    return knots
