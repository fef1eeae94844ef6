"""Collection association on the device, from plain numbers: the kernel's record layout and its
grading written in numpy, and a mixed batch (optical, radar, bistatic, TDOA) with one member
flying through each observation on a cached straight-line TEME arc, for the testing module's
`assoc_kernel` and `assoc_reports`."""

import math

import numpy as np

C_KM_S = 299792.458
# The built-in association cutoffs, in the kernel's order: distance [km], range rate [km/s],
# angle rate [rad/s], FDOA [Hz], each High, Medium, Low.
THRESHOLDS = (5.0, 50.0, 500.0, 1e-4, 1e-3, 1e-2, 1e-8, 1e-7, 1e-6, 0.5, 5.0, 50.0)

RA, DEC, RANGE, RANGE_RATE, RA_RATE, DEC_RATE = 1, 2, 4, 8, 16, 32
SIGNAL, FDOA, TX_FREQ, OBSERVER_VELOCITY, DIRECTION, SECONDARY_VELOCITY, TDOA = 64, 128, 256, 512, 1024, 2048, 4096
HIGH, MEDIUM, LOW = 2, 1, 0
NAN = float("nan")

SITE = np.array([-2100.0, 4900.0, 3600.0])
SITE_VELOCITY = np.array([-0.36, -0.15, 0.0])
SECOND_SITE = np.array([1200.0, 5800.0, 2600.0])
SECOND_VELOCITY = np.array([-0.42, 0.09, 0.0])


def unit(v):
    return v / np.linalg.norm(v)


def grade(value, high, medium, low):
    if value <= high:
        return HIGH
    if value <= medium:
        return MEDIUM
    if value <= low:
        return LOW
    return None  # rejected, NaN included


def kernel_grade(meta, data, collection, state, valid, t):
    """The kernel's verdict on one pair: (confidence code, score), or None for no candidate."""
    _, _, mask, _ = meta
    if not valid or not mask & OBSERVER_VELOCITY:
        return None
    p, v = np.array(state[:3]), np.array(state[3:])
    los, bore = p - np.array(collection[:3]), np.array(collection[3:6])
    if np.linalg.norm(los) <= 0 or np.linalg.norm(bore) <= 0:
        return None
    if not los @ bore / (np.linalg.norm(los) * np.linalg.norm(bore)) >= collection[6]:
        return None
    observer, observer_v = np.array(data[0:3]), np.array(data[3:6])
    rel, relv = p - observer, v - observer_v
    rng = np.linalg.norm(rel)
    if rng <= 0:
        return None
    rr_mono = rel @ relv / rng
    signal = bool(mask & SIGNAL)
    range2, rr2 = 0.0, None
    second = np.array(data[6:9])
    if signal:
        range2 = np.linalg.norm(p - second)
        if range2 <= 0:
            return None
        if mask & SECONDARY_VELOCITY:
            rr2 = (p - second) @ (v - np.array(data[9:12])) / range2
    bistatic_range = signal and mask & RANGE
    range_residual = data[17] - (rng + range2 if bistatic_range else rng)
    cross = 0.0
    if mask & (RA | DEC | RANGE):
        if bistatic_range:
            cross = abs(range_residual)
        elif mask & DIRECTION:
            r = data[17] if mask & RANGE else rng
            cross = np.linalg.norm(np.array(data[12:15]) * r - rel)
        elif mask & RANGE:
            cross = abs(range_residual)
    elif mask & TDOA:
        residual = data[21] - (range2 - rng) / C_KM_S
        d1, d2 = p - observer, p - second
        if np.linalg.norm(d1) > 0 and np.linalg.norm(d2) > 0:
            denom = np.linalg.norm(d1 / np.linalg.norm(d1) - d2 / np.linalg.norm(d2))
            if denom > 0:
                cross = C_KM_S * abs(residual) / denom
    components = []
    if mask & RANGE:
        components.append((abs(range_residual), 0))
    elif mask & (RA | DEC | TDOA):
        components.append((abs(cross), 0))
    if mask & RANGE_RATE and (not signal or rr2 is not None):
        expected = rr_mono + rr2 if signal else rr_mono
        components.append((abs(data[18] - expected), 3))
    x, y, z = rel
    xy2 = x * x + y * y
    xy, r2 = math.sqrt(xy2), xy2 + z * z
    terms = []
    if mask & RA_RATE and xy2 > 1e-9:
        terms.append(data[19] - (x * relv[1] - y * relv[0]) / xy2)
    if mask & DEC_RATE and r2 > 1e-9 and xy > 1e-9:
        terms.append(data[20] - (xy * relv[2] - z * (x * relv[0] + y * relv[1]) / xy) / r2)
    if terms:
        components.append((math.sqrt(sum(d * d for d in terms)), 6))
    if mask & FDOA and mask & TX_FREQ and rr2 is not None:
        components.append((abs(data[22] - data[23] / C_KM_S * (rr2 - rr_mono)), 9))
    if not components:
        return None
    code, score = HIGH, 0.0
    for value, at in components:
        g = grade(value, *t[at : at + 3])
        if g is None:
            return None
        code, score = min(code, g), max(score, value)
    return code, score


def observation_values(epoch_s, truth_p, truth_v, kind, observer_velocity=True, offset=(0.0, 0.0, 0.0)):
    """The 22 values `assoc_reports` reads for one observation of a satellite at `truth_p`,
    `truth_v` (TEME km, km/s) seen from SITE, measured exactly, of the satellite displaced by
    `offset` km when given. Kinds: optical (RA, Dec and their rates), radar (RA, Dec, range,
    range rate), bistatic (RA, Dec, range and range rate over both legs, FDOA), tdoa (TDOA alone)."""
    p = np.asarray(truth_p) + np.asarray(offset)
    v = np.asarray(truth_v)
    rel, relv = p - SITE, v - SITE_VELOCITY
    rng = np.linalg.norm(rel)
    x, y, z = rel
    xy2 = x * x + y * y
    xy = math.sqrt(xy2)
    ra, dec = math.atan2(y, x), math.asin(z / rng)
    ra_rate = (x * relv[1] - y * relv[0]) / xy2
    dec_rate = (xy * relv[2] - z * (x * relv[0] + y * relv[1]) / xy) / (rng * rng)
    rr = rel @ relv / rng
    d2 = p - SECOND_SITE
    range2 = np.linalg.norm(d2)
    rr2 = d2 @ (v - SECOND_VELOCITY) / range2
    values = [epoch_s, *SITE, *(SITE_VELOCITY if observer_velocity else [NAN] * 3)]
    channels = [NAN] * 6
    second = [NAN] * 6 + [NAN] * 3
    if kind == "optical":
        channels = [ra, dec, NAN, NAN, ra_rate, dec_rate]
    elif kind == "radar":
        channels = [ra, dec, rng, rr, NAN, NAN]
    elif kind == "bistatic":
        channels = [ra, dec, rng + range2, rr + rr2, NAN, NAN]
        carrier = 2.2e9
        second = [*SECOND_SITE, *SECOND_VELOCITY, NAN, carrier / C_KM_S * (rr2 - rr), carrier]
    elif kind == "tdoa":
        second = [*SECOND_SITE, *SECOND_VELOCITY, (range2 - rng) / C_KM_S, NAN, NAN]
    else:
        raise ValueError(kind)
    return [*values, *channels, *second]


def straight_arc(p, v, first_s=-120.0, last_s=240.0, step_s=30.0):
    """Knots (seconds, position, velocity) of straight-line motion through `p` at t = 0."""
    out = []
    t = first_s
    while t <= last_s:
        out.append([t, *(np.asarray(p) + np.asarray(v) * t), *v])
        t += step_s
    return out


def position_at(p, v, t):
    return np.asarray(p) + np.asarray(v) * t


def target_towards(direction, distance, rng):
    """A satellite `distance` km from SITE along `direction`, on a circular speed across it."""
    p = SITE + distance * unit(np.asarray(direction, dtype=float))
    across = unit(np.cross(p, rng.normal(size=3)))
    return p, across * math.sqrt(398600.4418 / np.linalg.norm(p))


def mixed_batch(seed=5, distractors=40):
    """(member ids, member knots, observation ids, observation values) of collections at three
    epochs: optical (three observations), radar (two), bistatic (two) and TDOA (one, its member
    within a degree of +x from the site, the boresight of a collection without angles); each
    observation's own member flies through it, and distractors fly far outside every cone."""
    rng = np.random.default_rng(seed)
    ids, knots, obs_ids, obs_values = [], [], [], []

    def member(name, p, v):
        ids.append(name)
        knots.append(straight_arc(p, v))

    plans = [
        ("optical", 0.0, unit(SITE + rng.normal(size=3) * 2000.0), 3, 0.02),
        ("radar", 30.0, unit(SITE + rng.normal(size=3) * 2000.0), 2, 0.02),
        ("bistatic", 30.0, unit(SITE + rng.normal(size=3) * 2000.0), 2, 0.02),
        ("tdoa", 90.0, np.array([1.0, 0.003, -0.002]), 1, 0.0),
    ]
    for k, (kind, epoch_s, boresight, count, spread) in enumerate(plans):
        values, names = [], []
        for i in range(count):
            direction = boresight + rng.uniform(-spread, spread, 3)
            p0, v = target_towards(direction, rng.uniform(2000.0, 20000.0), rng)
            p0 = p0 - v * epoch_s  # at the collection epoch it is where it was aimed
            member(f"{kind}-{i}", p0, v)
            names.append(f"{kind}-o{i}")
            values.append(observation_values(epoch_s, position_at(p0, v, epoch_s), v, kind))
        obs_ids.append(names)
        obs_values.append(values)
    for d in range(distractors):
        # Behind the site, far from every boresight.
        p, v = target_towards(-SITE + rng.normal(size=3) * 500.0, rng.uniform(1000.0, 30000.0), rng)
        member(f"z{d:03d}", p, v)
    return ids, knots, obs_ids, obs_values
