"""ObservationCollection: the constructor's invariants, the boresight and field of view against
numpy, the visibility cone, and the grouping of a flat list."""

import math

import numpy as np
import pytest

from norvane.bodies import Constellation, Satellite, Sensor
from norvane.elements import (
    CartesianState,
    CartesianVector,
    GeodeticPosition,
    TopocentricElements,
    TopocentricState,
)
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.estimation import Observation, ObservationCollection
from norvane.time import ModifiedJulianDate

TEME = ReferenceFrame.TEME
EPOCH = ModifiedJulianDate(60000, 0, TimeSystem.UTC)
SENSOR = Sensor()
SITE = np.array([6378.0, 10.0, 20.0])


def observer(epoch=EPOCH, site=SITE):
    return CartesianState(epoch, TEME, CartesianVector(*map(float, site)), CartesianVector(0.0, 0.46, 0.0))


def observation(ra=None, dec=None, epoch=EPOCH, sensor=SENSOR, site=SITE):
    return Observation(sensor, TopocentricState(epoch, TopocentricElements(ra, dec), TEME, observer(epoch, site)))


def unit(ra, dec):
    return np.array([math.cos(dec) * math.cos(ra), math.cos(dec) * math.sin(ra), math.sin(dec)])


def test_boresight_and_field_of_view_match_numpy():
    angles = [(0.1, 0.2), (0.12, 0.19), (0.09, 0.23)]
    members = [observation(*a) for a in angles] + [observation()]  # one without a line of sight
    c = ObservationCollection(members)
    lines = np.array([unit(*a) for a in angles])
    d = lines.mean(axis=0)
    d /= np.linalg.norm(d)
    got = np.array([c.sensor_direction.x, c.sensor_direction.y, c.sensor_direction.z])
    assert got == pytest.approx(d, abs=1e-15)
    assert c.field_of_view == pytest.approx(2 * max(math.acos(min(1.0, x @ d)) for x in lines), abs=1e-12)
    assert [o.id for o in c.observations] == [o.id for o in members]
    assert c.epoch == EPOCH and (c.sensor_position.x, c.sensor_position.y) == (6378.0, 10.0)
    bare = ObservationCollection([observation()])
    assert (bare.sensor_direction.x, bare.sensor_direction.y, bare.sensor_direction.z, bare.field_of_view) == (
        1,
        0,
        0,
        0,
    )


@pytest.mark.parametrize(
    ("members", "message"),
    [
        ([], "observations list cannot be empty"),
        ([observation(), observation(epoch=ModifiedJulianDate(60000, 0, TimeSystem.TAI))], "share an epoch"),
        ([observation(), observation(sensor=Sensor())], "share a sensor"),
        ([observation(), observation(site=SITE + [0, 0, 1e-9])], "share an observer position"),
    ],
)
def test_constructor_invariants(members, message):
    with pytest.raises(ValueError, match=message):
        ObservationCollection(members)


def test_constructor_refuses_non_sequences():
    for bad in ("abc", 5, [observation(), "x"]):
        with pytest.raises(TypeError, match="observations"):
            ObservationCollection(bad)


def test_visibility_cone():
    c = ObservationCollection([observation(0.1, 0.2), observation(0.3, 0.2)])
    half = max(c.field_of_view * 0.5 + 1e-3, math.radians(1.0))  # 1e-3 rad of slack beyond the members
    d = np.array([c.sensor_direction.x, c.sensor_direction.y, c.sensor_direction.z])
    side = np.cross(d, [0, 0, 1.0])
    side /= np.linalg.norm(side)

    def at(angle):
        p = SITE + 7000.0 * (math.cos(angle) * d + math.sin(angle) * side)
        state = CartesianState(EPOCH, TEME, CartesianVector(*map(float, p)), CartesianVector(0.0, 7.0, 1.0))
        return Satellite().with_cartesian_state(state)

    assert c.get_visibility(at(half * 0.999))
    assert not c.get_visibility(at(half * 1.001))
    assert not c.get_visibility(Satellite())  # no orbit: not visible, no error
    with pytest.raises(TypeError, match="satellite"):
        c.get_visibility(None)


def test_get_list_groups_in_key_order_and_drops_broken_groups():
    other = Sensor()
    later = ModifiedJulianDate(60000, 5, TimeSystem.UTC)
    tai = ModifiedJulianDate(60000, 0, TimeSystem.TAI)
    a, b = observation(0.1, 0.1), observation(0.2, 0.1, epoch=later)
    c, d = observation(0.3, 0.1, epoch=tai), observation(0.4, 0.1, sensor=other)
    broken = [observation(0.5, 0.1, epoch=later, sensor=other), observation(epoch=later, sensor=other, site=SITE * 2)]
    e = observation(0.6, 0.1)
    groups = ObservationCollection.get_list([b, c, d, a, *broken, e])
    first_two = sorted([SENSOR.id, other.id], key=lambda s: s.encode())
    by_sensor = {SENSOR.id: [a.id, e.id], other.id: [d.id]}
    expected = [by_sensor[s] for s in first_two] + [[c.id], [b.id]]
    assert [[o.id for o in g.observations] for g in groups] == expected
    assert ObservationCollection.get_list([]) == []


def test_collection_association_one_to_one():
    from norvane.enums import AssociationConfidence

    base = unit(0.2, 0.1)
    side = np.cross(base, [0, 0, 1.0])
    side /= np.linalg.norm(side)
    rng = 7000.0

    def sat_at(offset_km):
        p = SITE + rng * base + offset_km * side
        return p, Satellite().with_cartesian_state(
            CartesianState(EPOCH, TEME, CartesianVector(*map(float, p)), CartesianVector(0.0, 7.0, 1.0))
        )

    def pointing(p):
        u = (p - SITE) / np.linalg.norm(p - SITE)
        return observation(math.atan2(u[1], u[0]), math.asin(u[2])).with_light_time_correction(False)

    (pa, a), (pb, b) = sat_at(0.0), sat_at(30.0)
    stray = SITE + rng * base + 2000.0 * side  # beyond every cutoff of both satellites
    oa, ob, oc = pointing(pa), pointing(pb), pointing(stray)
    c = ObservationCollection([oa, ob, oc])
    sats = Constellation()
    sats["A"], sats["B"], sats["none"] = a, b, Satellite()
    report = c.get_association_report(sats)
    pairs = [(x.observation_id, x.satellite_id, x.confidence) for x in report.associations]
    assert pairs == [(oa.id, "A", AssociationConfidence.High), (ob.id, "B", AssociationConfidence.High)]
    assert [o.id for o in report.orphan_observations] == [oc.id]
    assert report.moving_satellite_ids == []
    best = c.get_association(a)
    assert (best.observation_id, best.satellite_id) == (oa.id, a.id)  # the satellite's own id
    assert best.residual.cross_line_of_sight == pytest.approx(0.0, abs=1e-6)
    # Only B left: the High pair of B wins over A's claim, and A's observation is orphaned.
    only_b = Constellation()
    only_b["B"] = b
    report = c.get_association_report(only_b)
    assert [(x.observation_id, x.satellite_id) for x in report.associations] == [(ob.id, "B")]
    assert [o.id for o in report.orphan_observations] == [oa.id, oc.id]
    far = Satellite().with_cartesian_state(
        CartesianState(EPOCH, TEME, CartesianVector(*map(float, SITE - 7000.0 * base)), CartesianVector(0.0, 7.0, 1.0))
    )
    assert c.get_association(far) is None
    with pytest.raises(ValueError):
        c.get_association(Satellite())


def test_association_report_needs_a_constellation():
    c = ObservationCollection([observation(0.1, 0.2)])
    for call in (lambda: c.get_association_report(), lambda: c.get_association_report(None)):
        with pytest.raises(ValueError, match="^get_association_report requires a constellation$"):
            call()
    with pytest.raises(ValueError, match="requires a constellation"):
        c.get_association_report(satellites=None)
    with pytest.raises(TypeError, match="argument 'satellites'"):
        c.get_association_report(Satellite())
    assert ObservationCollection.get_association_report.__text_signature__ == "($self, satellites=None)"


@pytest.mark.parametrize("separation_deg", [3.5, 10.0])
def test_edge_members_satellites_are_in_their_own_collection(separation_deg):
    # Two noise-free, light-time-corrected members on either side of the boresight, their
    # satellites moving outwards: each satellite's geometric position lies 2.5e-5 rad beyond its
    # own line of sight, so a cone of exactly the members' spread leaves both out.
    epoch = ModifiedJulianDate(57754, 0, TimeSystem.UTC)  # within the fixture's Earth-orientation table
    site = GeodeticPosition(0.45, 2.1, 0.35)
    origin = site.get_state_at_epoch(epoch, TEME).position
    o = np.array([origin.x, origin.y, origin.z])
    up = o / np.linalg.norm(o)
    side = np.cross(up, [0.0, 0.0, 1.0])
    side /= np.linalg.norm(side)
    half = math.radians(separation_deg) / 2
    constellation, observations = Constellation(), []
    for name, sign in (("left", -1.0), ("right", 1.0)):
        direction = math.cos(half) * up + sign * math.sin(half) * side
        p = o + 1000.0 * direction
        state = CartesianState(epoch, TEME, CartesianVector(*map(float, p)), CartesianVector(*(7.5 * sign * side)))
        satellite = Satellite().with_cartesian_state(state)
        constellation[name] = satellite
        observations.append(satellite.get_observation_at_epoch(SENSOR, epoch, site, TEME))
    c = ObservationCollection(observations)
    assert c.field_of_view == pytest.approx(math.radians(separation_deg), abs=1e-4)
    assert all(c.get_visibility(constellation[name]) for name in ("left", "right"))
    report = c.get_association_report(constellation)
    assert sorted((a.observation_id, a.satellite_id) for a in report.associations) == sorted(
        [(observations[0].id, "left"), (observations[1].id, "right")]
    )
    assert report.orphan_observations == []
