"""Optical frames seen from one site and a constellation around them: per target, members at
position offsets inside the High, Medium and Low range cutoffs and beyond them (so neighbouring
observations compete for members), plus members scattered over the sky. Deterministic for a seed;
observation ids are "c{collection}-o{index}" so reports compare across processes."""

import math

import numpy as np

from norvane.bodies import Constellation, Satellite, Sensor
from norvane.elements import CartesianState, CartesianVector, TopocentricElements, TopocentricState
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.estimation import Observation, ObservationCollection
from norvane.time import ModifiedJulianDate

TEME = ReferenceFrame.TEME
EPOCH = ModifiedJulianDate(60000, 0, TimeSystem.UTC)
SITE = np.array([-2100.0, 4900.0, 3600.0])
SITE_VELOCITY = np.array([-0.36, -0.15, 0.0])
# Sideways offsets [km] of the members placed on each target: High, Medium, Low, rejected.
OFFSET_BANDS = ((0.0, 4.0), (8.0, 45.0), (60.0, 450.0), (600.0, 3000.0))


def cv(a):
    return CartesianVector(*map(float, a))


def _unit(v):
    return v / np.linalg.norm(v)


def scenario(n_collections, n_observations, n_members, seed=1):
    """(collections, constellation): `n_members` members in all, about a third of them placed on
    the targets and the rest scattered."""
    rng = np.random.default_rng(seed)
    observer = CartesianState(EPOCH, TEME, cv(SITE), cv(SITE_VELOCITY))
    collections, placed = [], []
    for k in range(n_collections):
        sensor = Sensor().with_id(f"sensor-{k}")
        boresight = _unit(rng.normal(size=3) + SITE / np.linalg.norm(SITE))
        side = _unit(np.cross(boresight, rng.normal(size=3)))
        up = np.cross(boresight, side)
        observations = []
        for i in range(n_observations):
            a, b = rng.uniform(-0.03, 0.03, 2)
            target = SITE + rng.uniform(1500.0, 30000.0) * _unit(boresight + a * side + b * up)
            velocity = np.cross(_unit(target), up) * math.sqrt(398600.4418 / np.linalg.norm(target))
            placed.append((target, velocity, side, up))
            u = _unit(target - SITE)
            e = TopocentricElements(float(math.atan2(u[1], u[0])), float(math.asin(u[2])))
            o = Observation(sensor, TopocentricState(EPOCH, e, TEME, observer)).with_light_time_correction(False)
            o.id = f"c{k}-o{i}"
            observations.append(o)
        collections.append(ObservationCollection(observations))
    constellation = Constellation()
    for m in range(n_members):
        if m % 3 == 0 and placed:
            target, velocity, side, up = placed[rng.integers(len(placed))]
            low, high = OFFSET_BANDS[rng.integers(len(OFFSET_BANDS))]
            angle = rng.uniform(0, 2 * math.pi)
            p = target + rng.uniform(low, high) * (math.cos(angle) * side + math.sin(angle) * up)
            v = velocity
        else:
            p = _unit(rng.normal(size=3)) * rng.uniform(6800.0, 42000.0)
            v = _unit(np.cross(p, rng.normal(size=3))) * math.sqrt(398600.4418 / np.linalg.norm(p))
        constellation[f"m{m:05d}"] = Satellite().with_cartesian_state(CartesianState(EPOCH, TEME, cv(p), cv(v)))
    return collections, constellation


def report_lines(collections, constellation):
    """Each collection's report as text lines: accepted pairs with grade and closure, orphans,
    moving members."""
    lines = []
    for c in collections:
        r = c.get_association_report(constellation)
        for a in r.associations:
            lines.append(
                f"{a.observation_id} {a.satellite_id} {a.confidence.get_value()} {a.residual.cross_line_of_sight!r}"
            )
        lines.append("orphans " + " ".join(o.id for o in r.orphan_observations))
        lines.append("moving " + " ".join(r.moving_satellite_ids))
    return lines
