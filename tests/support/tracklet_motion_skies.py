"""Skies for tracklet formation whose objects do more than drift uniformly before one sensor: objects
that stop and set off again in another direction, two sites whose frames interleave, and slowly
drifting objects among geostationary-rate ones. Each is a `support.cascade_skies.Sky` (a truth id on
every detection, the true line of sight of every object at every frame), so `cascade_skies.judge`
and `cascade_skies.formed` take them as they are."""

import math

import numpy as np

from support import cascade_skies as skies
from support import tracklet_truth as truth

ARCSECOND = skies.ARCSECOND
GEO_RATE = skies.GEO_RATE  # arcseconds per second
SITES = ((6378.0, 0.0, 0.0), (6378.0 * math.cos(0.05), 6378.0 * math.sin(0.05), 0.0))


class _Path:
    """True lines of sight given frame by frame (objects, frames, 3), for `cascade_skies._observe`:
    `at` answers for the frame times it was built with."""

    def __init__(self, times, positions, rate):
        self.times = np.asarray(times, float)
        self.positions = positions
        self.rate = np.asarray(rate, float)

    def at(self, times):
        assert np.array_equal(np.asarray(times, float), self.times)
        return self.positions


def stop_and_turn(seed, objects=6, frames=24, cadence=10.0, noise=1.0):
    """`objects` objects 30-90 arcseconds from a neighbour at the first frame, moving at 10-30
    arcseconds per second in random directions. All but the last stop somewhere in the middle
    third of the stare, stand still for 2-4 frames and set off again at their rate turned 45-135
    degrees either way; the last keeps its course."""
    rng = np.random.default_rng(seed)
    times = skies._frames(frames, cadence)
    start = skies._cluster(rng, objects, 30.0, 90.0)
    rate = rng.uniform(10.0, 30.0, objects)
    course = rng.uniform(0.0, 2 * math.pi, objects)
    offsets = np.empty((objects, frames, 2))
    for k in range(objects):
        stop = int(rng.integers(frames // 3, 2 * frames // 3)) if k < objects - 1 else frames
        still = int(rng.integers(2, 5))
        turn = math.radians(rng.uniform(45.0, 135.0)) * rng.choice((-1.0, 1.0))
        p, heading = start[k].copy(), course[k]
        for f in range(frames):
            offsets[k, f] = p
            if stop <= f < stop + still:
                continue
            if f == stop + still:
                heading += turn
            p = p + rate[k] * cadence * np.array([math.cos(heading), math.sin(heading)])
    positions = skies._plane_to_sky(offsets * ARCSECOND)
    return skies._observe(rng, _Path(times, positions, rate * ARCSECOND), times, noise * ARCSECOND)


def geo_drifters(seed, geo=6, drifters=4, frames=20, cadence=(10.0, 30.0), noise=1.0, missed=0.1):
    """`geo` objects moving east at the geostationary rate (up to 0.1% apart), each 20-60
    arcseconds from a neighbour, and `drifters` objects at that rate plus a drift of 0.2-3
    arcseconds per second in any direction, each passing 5-30 arcseconds from one of the others at
    the middle frame. Frames `cadence` seconds apart (drawn from the range), each detection missed
    with probability `missed`."""
    rng = np.random.default_rng(seed)
    times = np.concatenate([[0.0], np.cumsum(rng.uniform(*cadence, frames - 1))])
    offsets = skies._cluster(rng, geo, 20.0, 60.0)
    velocities = [(r, 0.0) for r in GEO_RATE * rng.uniform(1.0, 1.001, geo)]
    near = offsets[rng.integers(0, geo, drifters)]
    miss, where = rng.uniform(5.0, 30.0, drifters), rng.uniform(0.0, 2 * math.pi, drifters)
    drift, heading = rng.uniform(0.2, 3.0, drifters), rng.uniform(0.0, 2 * math.pi, drifters)
    offsets = np.concatenate([offsets, near + np.stack([miss * np.cos(where), miss * np.sin(where)], axis=-1)])
    velocities += [(GEO_RATE + d * math.cos(h), d * math.sin(h)) for d, h in zip(drift, heading)]
    movers = skies.Movers.from_plane(offsets, velocities, epoch=times[len(times) // 2])
    seen = rng.uniform(size=(geo + drifters, frames)) >= missed
    return skies._observe(rng, movers, times, noise * ARCSECOND, seen)


def two_sensors(seed, slow=6, fast=2, frames=12, cadence=20.0, noise=1.0, missed=0.1):
    """The geostationary group with fast objects of `cascade_skies.sparse_group` (30-60 arcseconds
    per second) seen from two sites, `frames` frames each, `cadence` seconds apart: the second
    site's frames fall between the first's, 3-17 s after each. The second site sees every object
    displaced by its parallax (a fixed 0.3 degree offset over these minutes). Each site's view of
    an object is an object of its own in the truth (the second site's after the first's), and a
    detection's id names its site."""
    rng = np.random.default_rng(seed)
    first = skies._frames(frames, cadence)
    second = first + rng.uniform(3.0, 17.0, frames)
    times = np.sort(np.concatenate([first, second]))
    site_of_frame = np.isin(times, second).astype(int)
    movers = skies._geo_group_with_fast_objects(rng, slow, fast, (30.0, 60.0), times[len(times) // 2])
    objects = slow + fast
    direct = movers.at(times)
    shifted = skies._plane_to_sky(skies._sky_to_plane(direct) + np.array([0.3, 0.2]) * skies.DEGREE)
    positions = np.concatenate([direct, shifted])
    seen = rng.uniform(size=(objects, len(times))) >= missed
    detected = skies._noisy(rng, positions, noise * ARCSECOND)
    sigma = max(noise * ARCSECOND, ARCSECOND)
    sensors = [truth.make_sensor(0, sigma), truth.make_sensor(1, sigma)]
    observations, owner, frame, directions = [], {}, {}, {}
    for k, f in zip(*np.nonzero(seen)):
        site = int(site_of_frame[f])
        u = detected[k + site * objects, f]
        ra, dec = math.atan2(u[1], u[0]) % (2 * math.pi), math.asin(u[2])
        obs_id = f"s{site}:{k}-{f}"
        ns = round(float(times[f]) * 1e9)
        observations.append(truth.observation(sensors[site], ns, ra, dec, SITES[site], obs_id))
        owner[obs_id], frame[obs_id], directions[obs_id] = int(k + site * objects), int(f), u
    order = rng.permutation(len(observations))
    return skies.Sky(
        [observations[i] for i in order],
        owner,
        frame,
        times,
        positions,
        np.concatenate([movers.rate, movers.rate]),
        sigma,
        directions,
    )
