"""A simulated night of tasked optical tracking for the tracklet tests: objects from python-sgp4
(seeded LEO, MEO and GEO elements), sites from skyfield's WGS-84 rotated into TEME, two-minute
bursts at a 5-10 s cadence with 1 arcsecond Gaussian noise, and the truth of every observation
(which object it saw). Epochs lie in 2018, inside the shipped Earth-orientation table."""

import math
from dataclasses import dataclass, field

import numpy as np
from scipy.interpolate import CubicSpline
from sgp4.api import WGS72, Satrec
from skyfield.api import load, wgs84
from skyfield.sgp4lib import TEME

from norvane.bodies import Sensor
from norvane.elements import CartesianState, CartesianVector, TopocentricElements, TopocentricState
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.estimation import Observation
from norvane.time import ModifiedJulianDate

ARCSECOND = math.pi / 648000.0
START_MJD = 58200  # 2018-03-23
NANOSECONDS_PER_DAY = 86_400_000_000_000
MIN_ELEVATION = math.radians(15.0)
_TIMESCALE = None


def timescale():
    global _TIMESCALE
    if _TIMESCALE is None:
        _TIMESCALE = load.timescale(builtin=True)
    return _TIMESCALE


@dataclass
class Night:
    observations: list  # norvane Observations, shuffled
    truth: dict  # observation id -> object index
    bursts: list  # (object, site, [observation ids]) in generation order
    satellites: list  # python-sgp4 Satrec per object
    sites: list  # skyfield GeographicPosition per site
    epochs_ns: dict = field(default_factory=dict)  # observation id -> nanoseconds from START_MJD


def drag_free_satrec(number, epoch, a, ecc, inc, argp, anomaly, node):
    """A python-sgp4 (WGS-72) satellite without drag from mean elements: `epoch` in days since
    1949 December 31 00:00 UT, the semi-major axis `a` in km, angles in radians."""
    sat = Satrec()
    n = math.sqrt(398600.8 / a**3) * 60.0  # rad/min
    sat.sgp4init(WGS72, "i", number, epoch, 0.0, 0.0, 0.0, ecc, argp, inc, anomaly, n, node)
    return sat


def _satellites(rng, count):
    sats = []
    epoch = START_MJD + 2400000.5 - 2433281.5  # days since 1949 December 31 00:00 UT
    for k in range(count):
        regime = k % 3
        if regime == 0:  # LEO
            a = 6378.137 + rng.uniform(500.0, 1500.0)
            inc, ecc = math.radians(rng.uniform(30.0, 100.0)), rng.uniform(0.0, 0.01)
        elif regime == 1:  # MEO
            a = 6378.137 + rng.uniform(19000.0, 23000.0)
            inc, ecc = math.radians(rng.uniform(50.0, 65.0)), rng.uniform(0.0, 0.02)
        else:  # GEO
            a = 42164.0 + rng.uniform(-50.0, 50.0)
            inc, ecc = math.radians(rng.uniform(0.0, 5.0)), rng.uniform(0.0, 0.001)
        sat = drag_free_satrec(
            k + 1,
            epoch,
            a,
            ecc,
            inc,
            rng.uniform(0, 2 * math.pi),
            rng.uniform(0, 2 * math.pi),
            rng.uniform(0, 2 * math.pi),
        )
        sats.append(sat)
    return sats


def _sites(rng, count):
    return [
        wgs84.latlon(rng.uniform(-50.0, 50.0), rng.uniform(-180.0, 180.0), rng.uniform(0.0, 2500.0))
        for _ in range(count)
    ]


_GRID_STEP_NS = 60_000_000_000
_GRID = np.arange(-60, 24 * 60 + 61, dtype=np.int64) * _GRID_STEP_NS  # one day and an hour either side
_GRID_TIME = None
_GRID_ROTATION = None
_SITE_SPLINES = {}


def _grid():
    global _GRID_TIME, _GRID_ROTATION
    if _GRID_TIME is None:
        # MJD 58119 is 2018-01-01.
        _GRID_TIME = timescale().utc(2018, 1, 1 + START_MJD - 58119, 0, 0, _GRID / 1e9)
        _GRID_ROTATION = TEME.rotation_at(_GRID_TIME)
    return _GRID_TIME, _GRID_ROTATION


def site_teme(site, ns):
    """TEME position [km] of a site at nanoseconds from START_MJD (UTC), shape (3, N): skyfield's
    GCRS position rotated by skyfield's TEME rotation on a one-minute grid, between grid points by
    a cubic spline (micrometres off; the full nutation series per epoch would dominate the run)."""
    key = (site.latitude.degrees, site.longitude.degrees, site.elevation.m)
    spline = _SITE_SPLINES.get(key)
    if spline is None:
        t, rotation = _grid()
        positions = np.einsum("ij...,j...->i...", rotation, site.at(t).position.km)
        spline = CubicSpline(_GRID / 1e9, positions, axis=1)
        _SITE_SPLINES[key] = spline
    return spline(np.asarray(ns, dtype=np.int64) / 1e9)


def object_teme(sat, ns):
    """TEME position [km] of an object at nanoseconds from START_MJD (UTC), shape (3, N)."""
    ns = np.asarray(ns, dtype=np.int64)
    jd = np.full(ns.shape, START_MJD + 2400000.5)
    fr = ns / (NANOSECONDS_PER_DAY * 1.0)
    err, r, _ = sat.sgp4_array(jd, fr)
    return r.T


def angles_of(rho):
    """(right ascension in [0, 2pi), declination) of line-of-sight vectors (3, N)."""
    ra = np.mod(np.arctan2(rho[1], rho[0]), 2 * math.pi)
    dec = np.arcsin(rho[2] / np.linalg.norm(rho, axis=0))
    return ra, dec


def make_sensor(site_index, noise=ARCSECOND):
    s = Sensor()
    s.id = f"site{site_index:02d}"
    s.angular_noise = noise
    return s


def observation(sensor, ns, ra, dec, site_position, obs_id, satellite_id=None):
    epoch = ModifiedJulianDate(START_MJD, int(ns), TimeSystem.UTC)
    observer = CartesianState(epoch, ReferenceFrame.TEME, CartesianVector(*map(float, site_position)), None)
    elements = TopocentricElements(float(ra), float(dec))
    o = Observation(sensor, TopocentricState(epoch, elements, ReferenceFrame.TEME, observer))
    o.id = obs_id
    if satellite_id is not None:
        o.observed_satellite_id = satellite_id
    return o


def simulate_night(
    seed=2018,
    objects=300,
    sites=24,
    hours=12.0,
    bursts_per_object=9.2,
    noise=ARCSECOND,
    night=0,
    id_prefix="o",
    cadence=(5.0, 10.0),
    irregular=False,
    dropped=0.0,
):
    """Tasked bursts over one night: each object is tasked about `bursts_per_object` times at
    random visible (site, time) slots; each burst lasts two minutes at a cadence drawn from the
    `cadence` range once per burst, or, when `irregular`, afresh for every frame, and loses each
    frame with probability `dropped` (a burst keeps two frames at least). A site
    observes one object at a time (bursts at one site are at least 30 s apart) and revisits an
    object only after 15 minutes, so every burst is one tracklet. Night `night` lies that many
    sidereal days later: the objects fly on, and the sites stand where they stood the first
    night (the Earth has turned whole times; precession moves them by tens of metres in ten
    days). Observation ids start with `id_prefix`."""
    shift = int(night) * 86_164_090_500_000
    rng = np.random.default_rng(seed)
    sats = _satellites(rng, objects)
    places = _sites(rng, sites)
    grid = np.arange(0, int(hours * 3600) + 1, 60, dtype=np.int64) * 1_000_000_000
    site_pos = [site_teme(p, grid) for p in places]
    site_up = [p / np.linalg.norm(p, axis=0) for p in site_pos]
    sensors = [make_sensor(i, noise) for i in range(sites)]
    busy = [[] for _ in range(sites)]  # (start, end, object) per site
    slots = []  # (object, site, start ns, cadence s)
    for k, sat in enumerate(sats):
        r = object_teme(sat, grid + shift)
        visible = []
        for j in range(sites):
            rho = r - site_pos[j]
            sin_el = np.sum(rho * site_up[j], axis=0) / np.linalg.norm(rho, axis=0)
            ok = sin_el > math.sin(MIN_ELEVATION)
            # A burst starting at grid point g stays visible when g, g+1 and g+2 are visible.
            both = ok[:-2] & ok[1:-1] & ok[2:]
            visible.extend((j, g) for g in np.flatnonzero(both))
        wanted = rng.poisson(bursts_per_object)
        for index in rng.permutation(len(visible)):
            if wanted == 0:
                break
            j, g = visible[index]
            start = int(grid[g]) + int(rng.integers(0, 60)) * 1_000_000_000
            end = start + 120_000_000_000
            clash = any(
                start < e + 30_000_000_000 and s < end + 30_000_000_000 or (o == k and abs(start - s) < 900_000_000_000)
                for s, e, o in busy[j]
            )
            if clash:
                continue
            busy[j].append((start, end, k))
            slots.append((k, j, start, float(rng.uniform(*cadence))))
            wanted -= 1
    epochs_of = []
    # Irregular cadences and dropped frames draw from their own generator, so that a regular night
    # stays the night it always was.
    frame_rng = np.random.default_rng([seed, 1])
    for k, j, start, step in slots:
        if irregular:
            offsets = np.cumsum(np.concatenate([[0.0], frame_rng.uniform(*cadence, int(120.0 // cadence[0]) + 1)]))
            offsets = offsets[offsets <= 120.0]
        else:
            offsets = np.arange(int(120.0 // step) + 1) * step
        if dropped > 0.0:
            kept = frame_rng.random(len(offsets)) >= dropped
            offsets = offsets[kept] if kept.sum() >= 2 else offsets[:2]
        epochs_of.append(start + np.round(offsets * 1e9).astype(np.int64))
    # One skyfield call per site over all of its epochs.
    site_at = [None] * len(slots)
    for j in range(sites):
        members = [b for b, slot in enumerate(slots) if slot[1] == j]
        if not members:
            continue
        positions = site_teme(places[j], np.concatenate([epochs_of[b] for b in members]))
        offset = 0
        for b in members:
            site_at[b] = positions[:, offset : offset + len(epochs_of[b])]
            offset += len(epochs_of[b])
    observations, truth, bursts, epochs = [], {}, [], {}
    counter = 0
    for b, (k, j, start, _) in enumerate(slots):
        ns, site = epochs_of[b], site_at[b]
        n = len(ns)
        ra, dec = angles_of(object_teme(sats[k], ns + shift) - site)
        dec_noisy = dec + rng.normal(0.0, noise, n)
        ra_noisy = np.mod(ra + rng.normal(0.0, noise, n) / np.cos(dec), 2 * math.pi)
        ids = []
        for i in range(n):
            obs_id = f"{id_prefix}{counter:06d}"
            counter += 1
            observations.append(observation(sensors[j], ns[i] + shift, ra_noisy[i], dec_noisy[i], site[:, i], obs_id))
            truth[obs_id] = k
            epochs[obs_id] = int(ns[i]) + shift
            ids.append(obs_id)
        bursts.append((k, j, ids))
    order = rng.permutation(len(observations))
    return Night([observations[i] for i in order], truth, bursts, sats, places, epochs)


def simulate_nights(count, **settings):
    """`count` successive nights of one sky: `simulate_night` with the same settings for nights
    0, 1, ..., the observation ids of night k prefixed with "n{k}"."""
    return [simulate_night(night=k, id_prefix=f"n{k}", **settings) for k in range(count)]


def cascade_tracklets(observations):
    """The tracklets the default regime cascade forms from `observations`."""
    from norvane.elements import Tracklet
    from norvane.enums import TrackletFormation
    from norvane.estimation import TrackletFormationConfig

    config = TrackletFormationConfig(TrackletFormation.regime_cascade())
    return Tracklet.get_formation_report(observations, config=config).tracklets


def truth_angles(night, obj, site, ns):
    """True (right ascension, declination) of object `obj` from site index `site` at `ns`."""
    rho = object_teme(night.satellites[obj], [ns]) - site_teme(night.sites[site], [ns])
    ra, dec = angles_of(rho)
    return float(ra[0]), float(dec[0])


@dataclass
class Stare:
    observations: list  # norvane Observations of one sensor, shuffled
    truth: dict  # observation id -> object index


def simulate_stare(
    regime, objects, hours, cadence, seed=1, noise=ARCSECOND, min_elevation_deg=15.0, site=(35.0, -110.0, 2000.0)
):
    """A wide-field stare: one site (`site`: latitude and longitude in degrees, height in metres;
    35 N, 110 W, 2 km unless told) detects every object above
    `min_elevation_deg` in every frame, one frame every `cadence` seconds, with `noise` Gaussian
    noise per axis. "LEO" objects fly random low orbits over the whole sky; "GEO" objects sit in
    one 2-degree patch of the geostationary belt on the site's meridian, so that every frame holds all
    of them. Observers carry their TEME position only, as `observation` builds them."""
    rng = np.random.default_rng(seed)
    epoch = START_MJD + 2400000.5 - 2433281.5
    sats = []
    for k in range(objects):
        if regime == "LEO":
            a = 6378.137 + rng.uniform(400.0, 1500.0)
            elements = (rng.uniform(0.0, 0.01), rng.uniform(0, 2 * math.pi), math.radians(rng.uniform(30.0, 100.0)))
            anomaly, node = rng.uniform(0, 2 * math.pi), rng.uniform(0, 2 * math.pi)
        else:
            a = 42164.0 + rng.uniform(-20.0, 20.0)
            elements = (rng.uniform(0.0, 0.0005), rng.uniform(0, 2 * math.pi), math.radians(rng.uniform(0.0, 1.0)))
            # Mean longitude near the site's meridian (its sidereal angle at the start is about
            # 1.6 rad in TEME), spread over two degrees.
            anomaly, node = 0.0, 0.0
        ecc, argp, inc = elements
        if regime != "LEO":
            longitude = _GEO_SIDEREAL + math.radians(site[1] + rng.uniform(-1.0, 1.0))
            anomaly = (longitude - argp) % (2 * math.pi)
        sats.append(drag_free_satrec(k + 1, epoch, a, ecc, inc, argp, anomaly, node))
    site = wgs84.latlon(*site)
    ns = np.arange(0, int(hours * 3600 / cadence) + 1, dtype=np.int64) * int(cadence * 1e9)
    position = site_teme(site, ns)
    up = position / np.linalg.norm(position, axis=0)
    sensor = make_sensor(0, noise)
    observations, truth = [], {}
    for k, sat in enumerate(sats):
        rho = object_teme(sat, ns) - position
        visible = np.sum(rho * up, axis=0) / np.linalg.norm(rho, axis=0) > math.sin(math.radians(min_elevation_deg))
        ra, dec = angles_of(rho)
        dec = dec + rng.normal(0.0, noise, len(ns))
        ra = np.mod(ra + rng.normal(0.0, noise, len(ns)) / np.cos(dec), 2 * math.pi)
        for i in np.flatnonzero(visible):
            obs_id = f"k{k:03d}-{i:05d}"
            observations.append(observation(sensor, ns[i], ra[i], dec[i], position[:, i], obs_id))
            truth[obs_id] = k
    order = rng.permutation(len(observations))
    return Stare([observations[i] for i in order], truth)


# TEME right ascension of the Greenwich meridian at the stare's start (2018-03-23 00:00 UTC):
# the sidereal angle is about 181 degrees.
_GEO_SIDEREAL = math.radians(181.0)


def epoch_seconds(o):
    """Seconds of an observation's epoch after START_MJD: whole nanoseconds, then seconds, so
    exact for the epochs these helpers build."""
    return ((o.epoch.days - START_MJD) * NANOSECONDS_PER_DAY + o.epoch.nanoseconds) / 1e9


def pass_windows(observations, owner, limit=300.0, min_obs=2):
    """The id sets of every object's passes cut as the track-duration limit cuts a whole track:
    each window runs from its first detection to the last within `limit` seconds of it. Windows
    below `min_obs` are left out (they are too short to be tracklets). `owner` maps an
    observation id to its object."""
    by_object = {}
    for o in sorted(observations, key=epoch_seconds):
        by_object.setdefault(owner[o.id], []).append(o)
    windows = set()
    for members in by_object.values():
        window = [members[0]]
        for o in members[1:]:
            if epoch_seconds(o) - epoch_seconds(window[0]) > limit:
                windows.add(frozenset(x.id for x in window))
                window = []
            window.append(o)
        windows.add(frozenset(x.id for x in window))
    return {w for w in windows if len(w) >= min_obs}


def mixed_tracklets(tracklets, truth):
    """The tracklets holding detections of more than one object."""
    return [t for t in tracklets if len({truth[o.id] for o in t.observations}) > 1]


def _clear_of_earth(observer, rho, floor=6378.137 + 100.0):
    """Whether the lines of sight `rho` from `observer` (both (3, N), km) pass above `floor`."""
    u = rho / np.linalg.norm(rho, axis=0)
    along = np.clip(-np.sum(observer * u, axis=0), 0.0, np.linalg.norm(rho, axis=0))
    return np.linalg.norm(observer + along * u, axis=0) > floor


def single_object_bursts(
    regime, bursts, detections, cadence, noise=ARCSECOND, declared=None, seed=3, spacing=900.0, observer="ground"
):
    """One object ("LEO" or "GEO", python-sgp4) tasked from one sensor: `bursts` bursts of
    `detections` detections `cadence` seconds apart, each burst starting at least `spacing`
    seconds after the one before and only where the object stays in view throughout, with `noise`
    Gaussian noise per axis on a sensor that declares `declared` (by default the noise itself).
    The sensor stands on the ground (skyfield; the object above 15 degrees) or, with
    `observer="LEO"`, flies a 700 km sun-synchronous orbit (python-sgp4; the line of sight 100 km
    above the Earth at least). Returns the bursts as lists of Observations."""
    rng = np.random.default_rng(seed)
    epoch = START_MJD + 2400000.5 - 2433281.5

    def satellite(number, a, ecc, inc, argp, anomaly, node):
        return drag_free_satrec(number, epoch, a, ecc, inc, argp, anomaly, node)

    if regime == "LEO":
        target = satellite(1, 6378.137 + 700.0, 0.001, math.radians(55.0), 0.0, 0.0, 0.0)
    else:
        # 100 W, the ground site's meridian.
        longitude = (_GEO_SIDEREAL + math.radians(-110.0 + 10.0)) % (2 * math.pi)
        target = satellite(1, 42164.0, 0.0002, math.radians(0.05), 0.0, longitude, 0.0)
    if observer == "ground":
        site = wgs84.latlon(20.0, -100.0, 1500.0)

        def observer_at(ns):
            return site_teme(site, ns)

        def in_view(position, rho):
            up = position / np.linalg.norm(position, axis=0)
            return np.sum(rho * up, axis=0) / np.linalg.norm(rho, axis=0) > math.sin(MIN_ELEVATION)

    else:
        carrier = satellite(2, 6378.137 + 700.0, 0.001, math.radians(98.2), 0.0, 1.0, 2.0)

        def observer_at(ns):
            return object_teme(carrier, ns)

        def in_view(position, rho):
            return _clear_of_earth(position, rho)

    step = int(cadence * 1e9)
    length = (detections - 1) * step
    grid = np.arange(0, 24 * 3600 + 1, 10, dtype=np.int64) * 1_000_000_000
    position = observer_at(grid)
    visible = in_view(position, object_teme(target, grid) - position)
    sensor = make_sensor(0, noise if declared is None else declared)
    out, start = [], None
    for g in range(len(grid)):
        t = int(grid[g])
        if start is not None and t < start + length + int(spacing * 1e9):
            continue
        end = g + length // 10_000_000_000 + 1
        if end >= len(grid) or not visible[g : end + 1].all():
            continue
        ns = t + np.arange(detections, dtype=np.int64) * step
        origin = observer_at(ns)
        ra, dec = angles_of(object_teme(target, ns) - origin)
        dec = dec + rng.normal(0.0, noise, detections)
        ra = np.mod(ra + rng.normal(0.0, noise, detections) / np.cos(dec), 2 * math.pi)
        out.append(
            [
                observation(sensor, ns[i], ra[i], dec[i], origin[:, i], f"b{len(out):02d}-{i:02d}")
                for i in range(detections)
            ]
        )
        start = t
        if len(out) == bursts:
            break
    return out
