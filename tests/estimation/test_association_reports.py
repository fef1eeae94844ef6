"""Constellation association against the members' cached TEME arcs: the reports equal each
collection's own association against member states interpolated from those arcs at its epoch,
collections sharing an epoch, one instant in two time systems, and the cache refusals."""

import logging
import re

import pytest

import norvane
from norvane.bodies import Constellation, Satellite
from norvane.elements import TLE, CartesianState, CartesianVector, Ephemeris, TopocentricState
from norvane.enums import DevicePreference, ReferenceFrame, TimeSystem
from norvane.estimation import Observation, ObservationCollection
from norvane.time import ModifiedJulianDate, TimeSpan
from support.collection_scenario import EPOCH, scenario
from support.sgp4_cases import ISS

TEME = ReferenceFrame.TEME


def at_epoch(collection, epoch):
    """The collection's observations moved to another epoch, ids kept."""
    moved = []
    for o in collection.observations:
        origin = o.topocentric_state.origin_state
        state = CartesianState(epoch, TEME, origin.position, origin.velocity)
        m = Observation(o.sensor, TopocentricState(epoch, o.topocentric_state.elements, TEME, state))
        m = m.with_light_time_correction(False)
        m.id = o.id
        moved.append(m)
    return ObservationCollection(moved)


def lines(report):
    out = [
        f"{a.observation_id} {a.satellite_id} {a.confidence.get_value()} {a.residual.cross_line_of_sight!r}"
        for a in report.associations
    ]
    out.append("orphans " + " ".join(o.id for o in report.orphan_observations))
    out.append("moving " + " ".join(report.moving_satellite_ids))
    return out


def arc(member, first_minute, last_minute):
    """A TEME table of the member's straight-line motion from its state, one knot a minute."""
    state = member.cartesian_state
    p, v = state.position, state.velocity
    knots = []
    for minute in range(first_minute, last_minute + 1):
        t = 60.0 * minute
        position = CartesianVector(p.x + v.x * t, p.y + v.y * t, p.z + v.z * t)
        knots.append(CartesianState(EPOCH + TimeSpan.from_seconds(t), TEME, position, v))
    return Ephemeris.from_teme_states("arc", knots)


def on_arcs(constellation, first_minute=-5, last_minute=10, short=()):
    """A constellation of the members flying on their arcs only (no state, no element set); the
    `short` ones' arcs end two minutes after EPOCH."""
    out = Constellation()
    for key in constellation:
        end = 2 if key in short else last_minute
        out[key] = Satellite().with_ephemeris(arc(constellation[key], first_minute, end))
    return out


@pytest.fixture(scope="module")
def cached():
    collections, members = scenario(6, 8, 150, seed=3)
    constellation = on_arcs(members)
    shifted = [
        EPOCH + TimeSpan.from_seconds(37.25),
        EPOCH + TimeSpan.from_seconds(37.25),  # shares the first collection's epoch
        EPOCH + TimeSpan.from_seconds(95.5),
        EPOCH,
        EPOCH.to_system(TimeSystem.TAI),  # the same instant as the one before, in another system
        EPOCH + TimeSpan.from_seconds(240.0),
    ]
    return [at_epoch(c, e) for c, e in zip(collections, shifted)], constellation


def test_reports_equal_each_collections_association_against_interpolated_states(cached):
    collections, constellation = cached
    members = {key: constellation[key] for key in constellation}
    expected = []
    for c in collections:
        # Every member flies on its arc's interpolated state at the collection epoch.
        at_collection = type(constellation)()
        for key, member in members.items():
            state = member.ephemeris.get_state_at_epoch(c.epoch)
            at_collection[key] = Satellite().with_cartesian_state(state)
        expected.append(lines(c.get_association_report(at_collection)))
    reports = constellation.get_association_reports(collections)
    assert [lines(r) for r in reports] == expected
    assert sum(len(r.associations) for r in reports) > 10
    # This process has no device (software adapters are not accepted here): Auto runs the CPU
    # path and GPU is refused. tests/gpu/test_association_gpu.py runs the device path.
    assert [lines(r) for r in constellation.get_association_reports(collections, DevicePreference.Auto)] == expected
    with pytest.raises(ValueError, match="^GPU association unavailable for the current adapter$"):
        constellation.get_association_reports(collections, DevicePreference.GPU)


def test_cache_refusals(cached, caplog):
    collections, constellation = cached
    first, last = EPOCH, EPOCH + TimeSpan.from_seconds(240.0)
    # An empty list needs no cache at all.
    bare = Constellation()
    bare["x"] = Satellite()
    assert bare.get_association_reports([]) == []
    missing = "{} satellites missing valid ephemeris cache bounds for association range {} to {}"
    with pytest.raises(ValueError, match=re.escape(missing.format(1, first, last))):
        bare.get_association_reports(collections)
    # Two members whose arcs end before the last epoch.
    _, members = scenario(1, 1, 6, seed=3)
    ends_early = set(list(members)[:2])
    short = on_arcs(members, short=ends_early)
    previous = norvane.get_native_log_level()
    norvane.set_native_log_level("debug")
    try:
        with caplog.at_level(logging.DEBUG, logger="norvane"):
            with pytest.raises(ValueError, match=re.escape(missing.format(2, first, last))):
                short.get_association_reports(collections)
    finally:
        norvane.set_native_log_level(previous)
    # The debug record names both, in member order.
    prefix = "Association cache validation failed for 2 satellites: "
    texts = [r.getMessage() for r in caplog.records if r.getMessage().startswith(prefix)]
    assert len(texts) == 1 and set(texts[0][len(prefix) :].split(", ")) == ends_early
    # Arcs in another frame, though they would cover the range: refused before the bounds.
    itrf = Constellation()
    itrf["iss"] = Satellite.from_tle(TLE(*ISS))
    start = ModifiedJulianDate(57754, 0, TimeSystem.UTC)
    itrf.cache_ephemeris(
        start, start + TimeSpan.from_seconds(600), TimeSpan.from_seconds(60), reference_frame=ReferenceFrame.ITRF
    )
    not_teme = (
        "constellation ephemeris cache is not in TEME; association requires TEME states (re-cache with "
        f"ReferenceFrame::TEME over {first} to {last})"
    )
    with pytest.raises(ValueError, match=re.escape(not_teme)):
        itrf.get_association_reports(collections)
    # Without a recorded frame the members' own arcs tell: storing a member clears the record.
    itrf["other"] = Satellite()
    with pytest.raises(ValueError, match=re.escape(not_teme)):
        itrf.get_association_reports(collections)
