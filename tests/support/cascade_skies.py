"""Dense skies for tracklet formation with a truth id on every detection: neighbours that cross,
neighbours at different rates, a fast dense stare of low orbits, and clutter; and the judgement
of the tracklets formed from them.

Every object moves uniformly along a great circle, set up in arcseconds on the tangent plane of a
field centre (east, north), so the truth of every frame is known wherever the object stands, in
the field or out of it. A detection is the true line of sight with Gaussian noise along east and
north; the sensor declares the noise (one arcsecond at least)."""

import itertools
import math
from dataclasses import dataclass

import numpy as np

from support import tracklet_truth as truth

ARCSECOND = truth.ARCSECOND
DEGREE = math.pi / 180.0
GEO_RATE = 15.04  # arcseconds per second, the apparent drift of the geostationary belt
CENTRE = (1.0, 0.1)  # right ascension and declination of the field centre [rad]
GATE = 10.0  # objects at least this many sigma apart are told apart by any sound tracker
STRAIGHT = 5.0  # a detection farther than this many sigma from straight motion is off it
FAR_FROM_STRAIGHT = 10.0  # RMS, in sigma, of a tracklet no single object could have made
CHAIN = 4  # members of a crooked tracklet that is a chain rather than a chance triple


@dataclass
class Sky:
    observations: list  # norvane Observations of one sensor, shuffled
    owner: dict  # observation id -> object index (every clutter detection its own object)
    frame: dict  # observation id -> frame index
    times: np.ndarray  # frame times [s]
    positions: np.ndarray | None  # true lines of sight (objects, frames, 3); None for clutter
    rates: np.ndarray  # angular rate of every object [rad/s]
    sigma: float  # declared noise [rad]
    directions: dict  # observation id -> detected line of sight (3,)


def _unit(ra, dec):
    return np.stack([np.cos(dec) * np.cos(ra), np.cos(dec) * np.sin(ra), np.sin(dec)], axis=-1)


def _east_north(u):
    """Unit east and north vectors at lines of sight `u` (..., 3)."""
    east = np.stack([-u[..., 1], u[..., 0], np.zeros(u.shape[:-1])], axis=-1)
    east /= np.linalg.norm(east, axis=-1, keepdims=True)
    return east, np.cross(u, east)


def _plane_to_sky(xy):
    """Lines of sight of tangent-plane offsets `xy` (..., 2; radians east and north of the
    field centre)."""
    c = _unit(*CENTRE)
    east, north = _east_north(c)
    v = c + xy[..., :1] * east + xy[..., 1:] * north
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def _sky_to_plane(u):
    c = _unit(*CENTRE)
    east, north = _east_north(c)
    depth = u @ c
    return np.stack([(u @ east) / depth, (u @ north) / depth], axis=-1)


@dataclass
class Movers:
    """Objects in uniform great-circle motion: at `epoch` (s) object k stands at `start[k]` and
    heads along the unit tangent `heading[k]` at `rate[k]` rad/s."""

    start: np.ndarray
    heading: np.ndarray
    rate: np.ndarray
    epoch: np.ndarray

    @classmethod
    def from_plane(cls, offsets, velocities, epoch=0.0):
        """Objects at tangent-plane `offsets` (arcseconds east and north of the field centre) at
        `epoch`, moving at `velocities` (arcseconds per second, east and north)."""
        offsets = np.asarray(offsets, dtype=float) * ARCSECOND
        velocities = np.asarray(velocities, dtype=float) * ARCSECOND
        start = _plane_to_sky(offsets)
        east, north = _east_north(start)
        heading = velocities[:, :1] * east + velocities[:, 1:] * north
        rate = np.linalg.norm(heading, axis=-1)
        heading /= rate[:, None]
        return cls(start, heading, rate, np.broadcast_to(np.asarray(epoch, dtype=float), rate.shape).copy())

    def at(self, times):
        """True lines of sight (objects, len(times), 3)."""
        s = self.rate[:, None] * (np.asarray(times)[None, :] - self.epoch[:, None])
        return np.cos(s)[..., None] * self.start[:, None, :] + np.sin(s)[..., None] * self.heading[:, None, :]


def _noisy(rng, u, noise):
    if not noise:
        return u
    east, north = _east_north(u)
    shape = u.shape[:-1] + (1,)
    v = u + noise * (rng.normal(size=shape) * east + rng.normal(size=shape) * north)
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def _observe(rng, movers, times, noise, seen=None, id_prefix=""):
    """A sky of `movers` detected in every frame (or where `seen` (objects, frames) holds),
    with `noise` Gaussian noise per axis on a sensor declaring at least one arcsecond."""
    sigma = max(noise, ARCSECOND)
    sensor = truth.make_sensor(0, sigma)
    positions = movers.at(times)
    seen = np.ones(positions.shape[:2], dtype=bool) if seen is None else seen
    detected = _noisy(rng, positions, noise)
    observations, owner, frame, directions = [], {}, {}, {}
    for k, f in zip(*np.nonzero(seen)):
        u = detected[k, f]
        ra, dec = math.atan2(u[1], u[0]) % (2 * math.pi), math.asin(u[2])
        obs_id = f"{id_prefix}{k}-{f}"
        ns = round(float(times[f]) * 1e9)
        observations.append(truth.observation(sensor, ns, ra, dec, (6378.0, 0.0, 0.0), obs_id))
        owner[obs_id], frame[obs_id], directions[obs_id] = int(k), int(f), u
    order = rng.permutation(len(observations))
    return Sky(
        [observations[i] for i in order],
        owner,
        frame,
        np.asarray(times, float),
        positions,
        movers.rate,
        sigma,
        directions,
    )


def _frames(count, cadence):
    return np.arange(count) * float(cadence)


EAST = (GEO_RATE, 0.0)
NORTH_EAST = (GEO_RATE * 2 / math.sqrt(2), GEO_RATE * 2 / math.sqrt(2))  # 30.08 arcseconds per second


def crossing_pairs(seed, pairs, frames=30, cadence=10.0, noise=1.0, partner=NORTH_EAST):
    """`pairs` pairs of crossing neighbours: one object of each pair moves east at 15.04
    arcseconds per second, its partner at `partner` (arcseconds per second east and north;
    north-east at twice that rate unless given), and the two pass 0-5 arcseconds apart at the
    middle frame; the pairs meet at points 20-120 arcseconds from a neighbouring pair's, so
    objects of different pairs cross too. Noise in arcseconds."""
    rng = np.random.default_rng(seed)
    meetings = _cluster(rng, pairs, 20.0, 120.0)
    angle = rng.uniform(0.0, 2 * math.pi, pairs)
    miss = rng.uniform(0.0, 5.0, pairs)
    partners = meetings + np.stack([miss * np.cos(angle), miss * np.sin(angle)], axis=-1)
    offsets = np.concatenate([meetings, partners])
    velocities = [EAST] * pairs + [tuple(partner)] * pairs
    movers = Movers.from_plane(offsets, velocities, epoch=(frames // 2) * cadence)
    return _observe(rng, movers, _frames(frames, cadence), noise * ARCSECOND)


def four_crossing_objects():
    """The noise-free four: A0 at (0, 0) and A1 at (10, 80) arcseconds moving east at 15.04
    arcseconds per second, B0 at (3, 0) and B1 at (10, 83) moving at (21.27, 21.27); 30 frames
    10 s apart. A1 and B0 stand 80 arcseconds apart or more at every frame."""
    movers = Movers.from_plane([(0, 0), (10, 80), (3, 0), (10, 83)], [EAST, EAST, (21.27, 21.27), (21.27, 21.27)])
    return _observe(np.random.default_rng(0), movers, _frames(30, 10.0), 0.0)


def _cluster(rng, count, low, high):
    """`count` points (arcseconds) grown one by one, each `low` to `high` from an earlier point
    and at least `low` from all of them; the first at the origin."""
    points = [np.zeros(2)]
    while len(points) < count:
        angle, distance = rng.uniform(0.0, 2 * math.pi), rng.uniform(low, high)
        p = points[rng.integers(len(points))] + distance * np.array([math.cos(angle), math.sin(angle)])
        if min(math.hypot(*(p - q)) for q in points) >= low:
            points.append(p)
    return np.array(points) - np.mean(points, axis=0)


def rate_cluster(seed, objects=10, frames=10, cadence=None, noise=None, spread=0.3):
    """A cluster of `objects` objects, each 20-60 arcseconds from a neighbour, moving east at rates from 15.04
    arcseconds per second up to `spread` more; `frames` frames `cadence` seconds apart (drawn
    from 10-60 s when not given) with `noise` arcseconds of noise (drawn from 0-3 when not
    given)."""
    rng = np.random.default_rng(seed)
    cadence = float(rng.uniform(10.0, 60.0)) if cadence is None else cadence
    noise = float(rng.uniform(0.0, 3.0)) if noise is None else noise
    offsets = _cluster(rng, objects, 20.0, 60.0)
    rates = GEO_RATE * rng.uniform(1.0, 1.0 + spread, objects)
    velocities = np.stack([rates, np.zeros(objects)], axis=-1)
    return _observe(rng, Movers.from_plane(offsets, velocities), _frames(frames, cadence), noise * ARCSECOND)


def three_at_different_rates(frames=10):
    """The noise-free three at (39, -37), (31, -12) and (16, 17) arcseconds moving east at 17.1,
    16.0 and 17.9 arcseconds per second, 20 s frames; the last two never come within 29
    arcseconds of each other."""
    movers = Movers.from_plane([(39, -37), (31, -12), (16, 17)], [(17.1, 0), (16.0, 0), (17.9, 0)])
    return _observe(np.random.default_rng(0), movers, _frames(frames, 20.0), 0.0)


FIELD = 5.0 * DEGREE  # side of the square field of a wide stare


def fast_stare(seed, objects=300, duration=60.0, cadence=1.0, noise=1.0, rates=(0.5, 1.0), start=0.0, field=None):
    """`objects` low-orbit-like objects crossing a square `field` (5 degrees unless given, in radians) at `rates` (degrees
    per second) in random directions, each inside the field at a random time of a `duration`
    second stare beginning `start` seconds after the epoch of the detections' time origin; one
    frame every `cadence` seconds, `noise` arcseconds of noise. An object is detected in the
    frames where it stands in the field. Detection ids begin with the seed, so that stares of
    different seeds one after another make one longer stare."""
    rng = np.random.default_rng(seed)
    field = FIELD if field is None else field
    inside = _plane_to_sky(rng.uniform(-field / 2, field / 2, (objects, 2)))
    east, north = _east_north(inside)
    course = rng.uniform(0.0, 2 * math.pi, objects)[:, None]
    heading = np.cos(course) * east + np.sin(course) * north
    rate = rng.uniform(*rates, objects) * DEGREE
    movers = Movers(inside, heading, rate, start + rng.uniform(0.0, duration, objects))
    times = start + np.arange(0.0, duration + cadence / 2, cadence)
    positions = movers.at(times)
    seen = np.all(np.abs(_sky_to_plane(positions)) <= field / 2, axis=-1) & (positions @ _unit(*CENTRE) > 0)
    return _observe(rng, movers, times, noise * ARCSECOND, seen, id_prefix=f"s{seed}:")


def dense_field(seed, objects=100, frames=100, cadence=10.0, noise=1.0, density=5.0):
    """A wide survey field holding `density` objects a square degree (its side grows with the
    count): 70% drifting east at the geostationary rate, 20% at 30-150 arcseconds per second and
    10% crossing at 0.2-1 degree per second, in random directions; each object stands in the
    field at a random time of the stare and is detected in the frames where it does. `frames`
    frames `cadence` seconds apart, `noise` arcseconds of noise."""
    rng = np.random.default_rng(seed)
    side = math.sqrt(objects / density) * DEGREE
    inside = _plane_to_sky(rng.uniform(-side / 2, side / 2, (objects, 2)))
    east, north = _east_north(inside)
    kind = rng.uniform(0.0, 1.0, objects)
    course = np.where(kind < 0.7, 0.0, rng.uniform(0.0, 2 * math.pi, objects))[:, None]
    heading = np.cos(course) * east + np.sin(course) * north
    rate = np.where(
        kind < 0.7,
        GEO_RATE * ARCSECOND,
        np.where(kind < 0.9, rng.uniform(30.0, 150.0, objects) * ARCSECOND, rng.uniform(0.2, 1.0, objects) * DEGREE),
    )
    duration = (frames - 1) * cadence
    movers = Movers(inside, heading, rate, rng.uniform(0.0, duration, objects))
    times = _frames(frames, cadence)
    positions = movers.at(times)
    seen = np.all(np.abs(_sky_to_plane(positions)) <= side / 2, axis=-1) & (positions @ _unit(*CENTRE) > 0)
    return _observe(rng, movers, times, noise * ARCSECOND, seen)


def clutter(seed, frames=31, per_frame=3, cadence=10.0, noise=1.0, field=FIELD):
    """`frames` frames of `per_frame` unrelated detections each, anywhere in a square field of
    side `field` [rad] (5 degrees when not given): no two detections belong to one object."""
    rng = np.random.default_rng(seed)
    sigma = max(noise * ARCSECOND, ARCSECOND)
    sensor = truth.make_sensor(0, sigma)
    observations, owner, frame, directions = [], {}, {}, {}
    times = _frames(frames, cadence)
    # Drawn at once (the same numbers, in the same order, as one draw a detection): a crowded
    # sky of hundreds of thousands is built in seconds.
    skyward = _plane_to_sky(rng.uniform(-field / 2, field / 2, (frames, per_frame, 2)))
    for f in range(frames):
        for j in range(per_frame):
            u = skyward[f, j]
            obs_id = f"c{f}-{j}"
            ra, dec = math.atan2(u[1], u[0]) % (2 * math.pi), math.asin(u[2])
            observations.append(truth.observation(sensor, round(times[f] * 1e9), ra, dec, (6378.0, 0.0, 0.0), obs_id))
            owner[obs_id], frame[obs_id], directions[obs_id] = len(owner), f, u
    order = rng.permutation(len(observations))
    return Sky([observations[i] for i in order], owner, frame, times, None, np.zeros(len(owner)), sigma, directions)


def _with_clutter(rng, sky, per_frame, field):
    """`sky` with `per_frame` unrelated detections (a count, or a (low, high) range drawn per
    frame) added to every frame, anywhere in a square `field` (radians) around the field centre.
    Each is an object of its own, after the sky's objects, with no true position."""
    if not per_frame:
        return sky
    sensor = sky.observations[0].sensor if sky.observations else truth.make_sensor(0, sky.sigma)
    observations = list(sky.observations)
    owner, frame, directions = dict(sky.owner), dict(sky.frame), dict(sky.directions)
    objects = len(sky.rates)
    for f, time in enumerate(sky.times):
        count = per_frame if np.isscalar(per_frame) else int(rng.integers(per_frame[0], per_frame[1] + 1))
        for j in range(count):
            u = _plane_to_sky(rng.uniform(-field / 2, field / 2, 2))
            obs_id = f"c{f}-{j}"
            ra, dec = math.atan2(u[1], u[0]) % (2 * math.pi), math.asin(u[2])
            observations.append(truth.observation(sensor, round(time * 1e9), ra, dec, (6378.0, 0.0, 0.0), obs_id))
            owner[obs_id], frame[obs_id], directions[obs_id] = objects + len(owner) - len(sky.owner), f, u
    order = rng.permutation(len(observations))
    rates = np.concatenate([sky.rates, np.zeros(len(owner) - len(sky.owner))])
    return Sky([observations[i] for i in order], owner, frame, sky.times, sky.positions, rates, sky.sigma, directions)


def _geo_group_with_fast_objects(rng, slow, fast, fast_rates, epoch):
    """`slow` objects moving east at the geostationary rate (up to 0.1% apart), each 15-40
    arcseconds from a neighbour, and `fast` objects at `fast_rates` arcseconds per second in any
    direction passing through the group at `epoch`."""
    offsets = _cluster(rng, slow, 15.0, 40.0)
    rates = GEO_RATE * rng.uniform(1.0, 1.001, slow)
    velocities = [(r, 0.0) for r in rates]
    if fast:
        course = rng.uniform(0.0, 2 * math.pi, fast)
        speed = rng.uniform(*fast_rates, fast)
        offsets = np.concatenate([offsets, rng.uniform(-60.0, 60.0, (fast, 2))])
        velocities += [(s * math.cos(c), s * math.sin(c)) for s, c in zip(speed, course)]
    return Movers.from_plane(offsets, velocities, epoch=epoch)


def sparse_group(seed, slow=8, fast=2, frames=14, cadence=(60.0, 120.0), missed=0.3, noise=1.0, clutter=0):
    """A geostationary group with fast objects passing through it (`_geo_group_with_fast_objects`,
    the fast ones at 30-60 arcseconds per second) seen at a sparse cadence: frames `cadence`
    seconds apart (drawn from the range), each detection missed with probability `missed`,
    `noise` arcseconds of noise, and `clutter` unrelated detections a frame in a 1-degree field."""
    rng = np.random.default_rng(seed)
    times = np.concatenate([[0.0], np.cumsum(rng.uniform(*cadence, frames - 1))])
    movers = _geo_group_with_fast_objects(rng, slow, fast, (30.0, 60.0), times[len(times) // 2])
    seen = rng.uniform(size=(slow + fast, frames)) >= missed
    return _with_clutter(rng, _observe(rng, movers, times, noise * ARCSECOND, seen), clutter, DEGREE)


def bursts(seed, slow=8, fast=2, count=5, spacing=40.0, missed=0.1, noise=1.0, clutter=0):
    """The geostationary group with fast objects of `sparse_group` seen in `count` bursts
    `spacing` seconds apart, each of 3-5 frames within 1-2 s; `clutter` unrelated detections a
    frame (a count or a range) in a 1-degree field."""
    rng = np.random.default_rng(seed)
    times = []
    for b in range(count):
        frames = int(rng.integers(3, 6))
        times.extend(b * spacing + np.sort(rng.uniform(0.0, rng.uniform(1.0, 2.0), frames)))
    times = np.round(np.asarray(times), 3)
    movers = _geo_group_with_fast_objects(rng, slow, fast, (30.0, 60.0), times[len(times) // 2])
    seen = rng.uniform(size=(slow + fast, len(times))) >= missed
    return _with_clutter(rng, _observe(rng, movers, times, noise * ARCSECOND, seen), clutter, DEGREE)


def cluttered_field(seed, slow=6, fast=2, frames=30, cadence=10.0, noise=1.0, clutter=60):
    """Steady frames `cadence` seconds apart of a geostationary group with fast objects at
    30-150 arcseconds per second, in a 1-degree field holding `clutter` unrelated detections a
    frame."""
    rng = np.random.default_rng(seed)
    times = _frames(frames, cadence)
    movers = _geo_group_with_fast_objects(rng, slow, fast, (30.0, 150.0), times[len(times) // 2])
    return _with_clutter(rng, _observe(rng, movers, times, noise * ARCSECOND), clutter, DEGREE)


def _rotation(axis, angle):
    axis = np.asarray(axis, dtype=float)
    cross = np.array([[0.0, -axis[2], axis[1]], [axis[2], 0.0, -axis[0]], [-axis[1], axis[0], 0.0]])
    return np.eye(3) + math.sin(angle) * cross + (1.0 - math.cos(angle)) * cross @ cross


def turned(sky, dec_deg=None, ra_deg=None):
    """`sky` turned rigidly so that its field centre stands at declination `dec_deg` (about the
    east axis at the centre) and then at right ascension `ra_deg` (about the pole): detections,
    truth and noise turn together, so the copy is the same sky seen elsewhere on the sphere."""
    ra0, dec0 = CENTRE
    turn = np.eye(3)
    if dec_deg is not None:
        turn = _rotation((-math.sin(ra0), math.cos(ra0), 0.0), math.radians(dec_deg) - dec0)
    if ra_deg is not None:
        turn = _rotation((0.0, 0.0, 1.0), math.radians(ra_deg) - ra0) @ turn
    sensor = truth.make_sensor(0, sky.sigma)
    observations, directions = [], {}
    for o in sky.observations:
        u = turn @ sky.directions[o.id]
        ra, dec = math.atan2(u[1], u[0]) % (2 * math.pi), math.asin(max(-1.0, min(1.0, u[2])))
        ns = round(float(sky.times[sky.frame[o.id]]) * 1e9)
        observations.append(truth.observation(sensor, ns, ra, dec, (6378.0, 0.0, 0.0), o.id))
        directions[o.id] = u
    positions = None if sky.positions is None else sky.positions @ turn.T
    return Sky(observations, sky.owner, sky.frame, sky.times, positions, sky.rates, sky.sigma, directions)


def hunting_sky(seed):
    """A small sky of one of the sparse, bursty and cluttered families above, its settings drawn
    from `seed`: many of them make a random hunt for faults of the cascade's bookkeeping."""
    rng = np.random.default_rng(seed)
    slow, fast = int(rng.integers(3, 9)), int(rng.integers(0, 3))
    kind = seed % 3
    if kind == 0:
        frames, missed = int(rng.integers(6, 15)), float(rng.uniform(0.1, 0.4))
        return sparse_group(seed, slow, fast, frames=frames, missed=missed, clutter=(0, int(rng.integers(0, 6))))
    if kind == 1:
        return bursts(seed, slow, fast, count=int(rng.integers(2, 5)), clutter=(0, int(rng.integers(0, 16))))
    frames, clutter = int(rng.integers(8, 16)), int(rng.integers(10, 31))
    return cluttered_field(seed, slow, fast, frames=frames, clutter=clutter)


# Judging the tracklets.


def straight_motion_residuals(sky, ids):
    """Distances [rad] of the detections `ids` from the uniform great-circle motion that fits
    them best (a great circle through the origin of the sphere by least squares, then the angle
    along it linear in time). Two detections always fit."""
    u = np.array([sky.directions[i] for i in ids])
    t = np.array([sky.times[sky.frame[i]] for i in ids])
    if len(ids) < 3 or np.ptp(t) == 0.0:
        return np.zeros(len(ids))
    pole = np.linalg.svd(u)[2][-1]
    cross = np.arcsin(np.clip(u @ pole, -1.0, 1.0))
    e1 = u[0] - (u[0] @ pole) * pole
    e1 /= np.linalg.norm(e1)
    e2 = np.cross(pole, e1)
    order = np.argsort(t, kind="stable")
    along = np.empty(len(ids))
    along[order] = np.unwrap(np.arctan2(u[order] @ e2, u[order] @ e1))
    along -= np.polyval(np.polyfit(t, along, 1), t)
    return np.hypot(along, cross)


def separation(u, v):
    return 2.0 * np.arcsin(np.clip(np.linalg.norm(u - v, axis=-1) / 2.0, 0.0, 1.0))


@dataclass
class Verdict:
    tracklets: int
    wrong: list  # sorted ids of tracklets joining objects told apart at every frame of their span
    crooked: list  # sorted ids of tracklets far from any motion one object could make
    clean: int  # detections GATE sigma or more from every other object, in windows a tracklet can span
    placed: int  # of those, the ones in tracklets
    clutter_joins: list = None  # sorted ids of tracklets joining an object's detections to clutter
    clutter_chains: list = None  # sorted ids of tracklets of CHAIN or more clutter detections

    @property
    def chains(self):
        return [ids for ids in self.crooked if len(ids) >= CHAIN]

    @property
    def share(self):
        return self.placed / self.clean if self.clean else 1.0


def judge(sky, tracklets):
    """The plainly wrong and the crooked tracklets of `tracklets` formed from `sky`, and the
    share of clean detections they hold.

    A tracklet is plainly wrong when it joins two objects that stand at least GATE sigma apart
    at every frame of its span, unless the join is honest ambiguity: somewhere in the span the
    two stand closer than they move in a frame, and every detection of the tracklet lies within
    STRAIGHT sigma of one straight motion. A tracklet is crooked when its RMS distance from
    straight motion exceeds FAR_FROM_STRAIGHT sigma. A clean detection is one whose object
    stands GATE sigma or more from every other object in its frame and that the duration limit
    of a tracklet (300 s) does not leave alone in its object's window."""
    sigma = sky.sigma
    step = float(np.median(np.diff(sky.times))) if len(sky.times) > 1 else 0.0
    wrong, crooked, clutter_joins, clutter_chains = [], [], [], []
    # Detections of owners beyond the true positions' objects are clutter.
    true_objects = 0 if sky.positions is None else sky.positions.shape[0]
    for t in tracklets:
        ids = [o.id for o in t.observations]
        residuals = straight_motion_residuals(sky, ids) / sigma
        if np.sqrt(np.mean(residuals**2)) > FAR_FROM_STRAIGHT:
            crooked.append(sorted(ids))
        clutter = [i for i in ids if sky.owner[i] >= true_objects]
        if clutter and len(clutter) < len(ids):
            clutter_joins.append(sorted(ids))
        if len(clutter) >= CHAIN:
            clutter_chains.append(sorted(ids))
        objects = sorted({sky.owner[i] for i in ids if sky.owner[i] < true_objects})
        if sky.positions is None or len(objects) < 2:
            continue
        frames = [sky.frame[i] for i in ids]
        if _joins_objects_told_apart(sky, objects, slice(min(frames), max(frames) + 1), residuals.max(), step):
            wrong.append(sorted(ids))
    return Verdict(len(tracklets), wrong, crooked, *_clean_placed(sky, tracklets), clutter_joins, clutter_chains)


def joined_apart(sky, tracklets):
    """Sorted ids of the tracklets that join two objects standing GATE sigma or more apart at
    every frame of their span, pairs too: unlike `judge`, no join counts as honest ambiguity."""
    joined = []
    for t in tracklets:
        ids = [o.id for o in t.observations]
        objects = sorted({sky.owner[i] for i in ids})
        frames = [sky.frame[i] for i in ids]
        span = slice(min(frames), max(frames) + 1)
        for a, b in itertools.combinations(objects, 2):
            if separation(sky.positions[a, span], sky.positions[b, span]).min() >= GATE * sky.sigma:
                joined.append(sorted(ids))
                break
    return joined


def _joins_objects_told_apart(sky, objects, span, worst, step):
    for a, b in itertools.combinations(objects, 2):
        apart = separation(sky.positions[a, span], sky.positions[b, span])
        if apart.min() < GATE * sky.sigma:
            continue
        honest = worst <= STRAIGHT and (apart < max(sky.rates[a], sky.rates[b]) * step).any()
        if not honest:
            return True
    return False


def _clean_placed(sky, tracklets):
    if sky.positions is None:
        return 0, 0
    objects = sky.positions.shape[0]
    placeable = {i for w in truth.pass_windows(sky.observations, sky.owner) for i in w if sky.owner[i] < objects}
    placed = {o.id for t in tracklets for o in t.observations}
    clean = hits = 0
    for obs_id in placeable:
        k, f = sky.owner[obs_id], sky.frame[obs_id]
        apart = separation(sky.positions[:, f], sky.positions[k, f])
        apart[k] = math.inf
        if apart.min() >= GATE * sky.sigma:
            clean += 1
            hits += obs_id in placed
    return clean, hits


def formed(sky, strategy=None):
    """The tracklets formed from `sky` under `strategy` (the default formation when None) and
    the seconds it took."""
    import time

    from norvane.elements import Tracklet
    from norvane.estimation import TrackletFormationConfig

    config = TrackletFormationConfig(strategy)
    began = time.perf_counter()
    report = Tracklet.get_formation_report(sky.observations, config=config)
    return report.tracklets, time.perf_counter() - began


def digest(tracklets):
    """A short fingerprint of a set of tracklets: each tracklet's observation ids in its own
    order, the tracklets sorted."""
    import hashlib

    groups = sorted("|".join(o.id for o in t.observations) for t in tracklets)
    return hashlib.sha256("\n".join(groups).encode()).hexdigest()[:16]
