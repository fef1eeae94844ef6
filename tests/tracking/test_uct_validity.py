"""UCT validity over observation collections: observability from the orphan and all-collection
lists, the cross-tag verdict against a member trailing the UCT, the refusals; and the
UCTValidityReport record with its columns."""

import logging
import math

import numpy as np
import pytest

from norvane.bodies import Constellation, Satellite, Sensor
from norvane.elements import CartesianState, CartesianVector, Ephemeris, TopocentricElements, TopocentricState
from norvane.enums import ReferenceFrame, UCTObservability, UCTValidity
from norvane.estimation import Observation, ObservationCollection
from norvane.events import CloseApproach, ProximityEvent, UCTValidityReport
from norvane.time import TimeSpan
from support.encounter_cases import epoch_at, satellite, tle_lines
from support.interrupts import interrupt_child

TEME = ReferenceFrame.TEME
UCT = tle_lines(90010, 51.6, 100.0, 0.0, 15.5)
# 0.01 degree behind on the same orbit (about 1.2 km): inside the 5 km gate of a low orbit.
TRAILING = tle_lines(90011, 51.6, 100.0, 359.99, 15.5)
# The same phase on a plane tilted by 2 degrees: meets the UCT only at the nodes.
TILTED = tle_lines(90012, 53.6, 100.0, 0.0, 15.5)
SITE = np.array([-2100.0, 4900.0, 3600.0])


def collection_towards(position, epoch, sensor_id, offset_rad=0.0):
    """One observation from SITE along the line to `position`, turned by `offset_rad`."""
    u = (np.asarray(position) - SITE) / np.linalg.norm(np.asarray(position) - SITE)
    ra = math.atan2(u[1], u[0]) + offset_rad
    dec = math.asin(u[2])
    observer = CartesianState(epoch, TEME, CartesianVector(*SITE), CartesianVector(0.0, 0.0, 0.0))
    sensor = Sensor().with_id(sensor_id)
    o = Observation(sensor, TopocentricState(epoch, TopocentricElements(ra, dec), TEME, observer))
    return ObservationCollection([o.with_light_time_correction(False)])


@pytest.fixture(scope="module")
def uct():
    return satellite(UCT, "uct")


@pytest.fixture(scope="module")
def sightings(uct):
    """Collections pointing at the UCT 20 and 10 minutes before its epoch, and one 40 degrees off."""
    out = []
    for k, seconds in enumerate((-1200.0, -600.0)):
        epoch = epoch_at(seconds)
        p = uct.get_state_at_epoch(epoch, TEME).position
        out.append(collection_towards([p.x, p.y, p.z], epoch, f"sensor-{k}"))
    p = uct.get_state_at_epoch(epoch_at(-600.0), TEME).position
    away = collection_towards([p.x, p.y, p.z], epoch_at(-600.0), "sensor-away", math.radians(40.0))
    return out, away


def population(**members):
    c = Constellation()
    for key, lines in members.items():
        c[key] = satellite(lines, key)
    return c


def test_observability_and_verdict_from_the_collections(uct, sightings):
    on_target, away = sightings
    crowd = population(trail=TRAILING)

    confirmed = crowd.get_uct_validity(uct, [away], on_target)
    assert confirmed.satellite_id == "uct"
    assert confirmed.observability == UCTObservability.Confirmed
    assert [a.satellite_id for a in confirmed.associations] == ["uct", "uct"]
    # Against the working copy's 300 s arc, interpolated: within a kilometre of the line of sight.
    assert all(a.residual.cross_line_of_sight < 1.0 for a in confirmed.associations)
    # Two associations are too few for LikelyReal: the trailing member makes it a cross tag.
    assert confirmed.validity == UCTValidity.PossibleCrossTag
    assert confirmed.cross_tag_primary_ids == ["trail"]
    assert confirmed.cross_tag_secondary_ids == ["uct"]
    assert 0.5 < confirmed.cross_tag_minimum_distances[0] <= confirmed.cross_tag_maximum_distances[0] < 5.0

    # No association: a collection whose field of view holds the UCT makes it Possible; tuples
    # and keywords are accepted.
    possible = crowd.get_uct_validity(uct=uct, all_collections=(away, on_target[1]), orphan_collections=(away,))
    assert (possible.observability, possible.associations) == (UCTObservability.Possible, [])
    unavailable = crowd.get_uct_validity(uct, [away], [])
    assert unavailable.observability == UCTObservability.Unavailable
    assert population().get_uct_validity(uct, [], []).observability == UCTObservability.Unavailable
    assert population().get_uct_validity(uct, [], []).validity == UCTValidity.Inconclusive
    assert uct.ephemeris is None  # the arc went to the working copy only


def test_refusals(uct, sightings):
    on_target, _ = sightings
    crowd = population(trail=TRAILING)
    with pytest.raises(ValueError, match="^UCT satellite lost-7 has no valid orbit state$"):
        crowd.get_uct_validity(Satellite().with_id("lost-7"), [], [])
    for kwargs, name in (
        (dict(uct="uct", all_collections=[], orphan_collections=[]), "uct"),
        (dict(uct=uct, all_collections="abc", orphan_collections=[]), "all_collections"),
        (dict(uct=uct, all_collections=[], orphan_collections=[uct]), "orphan_collections"),
    ):
        with pytest.raises(TypeError, match=name):
            crowd.get_uct_validity(**kwargs)
    with pytest.raises(TypeError):
        crowd.get_uct_validity(uct, on_target)


def cartesian_uct(semi_major_axis):
    """A UCT at perigee 7,000 km of an orbit with this semi-major axis (negative: hyperbolic)."""
    r = 7000.0
    v = math.sqrt(398600.4415 * (2.0 / r - 1.0 / semi_major_axis))
    state = CartesianState(epoch_at(0.0), TEME, CartesianVector(r, 0.0, 0.0), CartesianVector(0.0, v, 0.0))
    return Satellite().with_cartesian_state(state).with_id("far")


def test_windows_past_the_bounds_and_unbound_orbits_are_refused():
    # One period of a 1e9 km orbit at 300 s is a billion epochs: refused before any allocation.
    with pytest.raises(ValueError, match="epochs exceeds the limit of 50000000 epochs per satellite"):
        Constellation().get_uct_validity(cartesian_uct(1e9), [], [])
    with pytest.raises(ValueError):
        Constellation().get_uct_validity(cartesian_uct(-20000.0), [], [])


@pytest.fixture(scope="module")
def records(uct, sightings):
    """Associations, proximity events and close approaches from one run with two trailing
    members and a tilted one."""
    on_target, _ = sightings
    crowd = population(trail=TRAILING, tilt=TILTED, trail2=tle_lines(90013, 51.6, 100.0, 359.985, 15.5))
    report = crowd.get_uct_validity(uct, [], on_target)
    assert len(report.possible_cross_tags) >= 2 and len(report.possible_origins) >= 3
    assert report.validity == UCTValidity.PossibleCrossTag  # origins are kept beside the cross tags
    return report.associations, report.possible_cross_tags, report.possible_origins


def test_report_keeps_its_lists_and_aligns_the_columns(records):
    associations, tags, origins = records
    empty = UCTValidityReport("u", [], [], [], UCTObservability.Unavailable, UCTValidity.Inconclusive)
    assert len(empty) == 0
    columns = """possible_origin_epochs possible_origin_distances possible_origin_primary_ids
        possible_origin_secondary_ids cross_tag_start_epochs cross_tag_end_epochs
        cross_tag_minimum_distances cross_tag_maximum_distances cross_tag_primary_ids
        cross_tag_secondary_ids""".split()
    assert all(getattr(empty, name) == [] for name in columns)

    tags2 = list(reversed(tags[:2]))
    origins3 = list(reversed(origins[:3]))
    report = UCTValidityReport(
        "cand", associations[:1], tuple(tags2), origins3, UCTObservability.Possible, UCTValidity.PossibleManeuver
    )
    assert len(report) == 6
    assert (report.satellite_id, report.observability, report.validity) == (
        "cand",
        UCTObservability.Possible,
        UCTValidity.PossibleManeuver,
    )
    assert [a.observation_id for a in report.associations] == [associations[0].observation_id]
    assert [(t.primary_id, t.start_epoch) for t in report.possible_cross_tags] == [
        (t.primary_id, t.start_epoch) for t in tags2
    ]
    assert report.possible_origin_epochs == [o.epoch for o in origins3]
    assert report.possible_origin_distances == [o.distance for o in origins3]
    assert report.possible_origin_primary_ids == [o.primary_id for o in origins3]
    assert report.possible_origin_secondary_ids == [o.secondary_id for o in origins3]
    assert report.cross_tag_start_epochs == [t.start_epoch for t in tags2]
    assert report.cross_tag_end_epochs == [t.end_epoch for t in tags2]
    assert report.cross_tag_minimum_distances == [t.minimum_distance for t in tags2]
    assert report.cross_tag_maximum_distances == [t.maximum_distance for t in tags2]
    assert report.cross_tag_primary_ids == [t.primary_id for t in tags2]
    assert report.cross_tag_secondary_ids == [t.secondary_id for t in tags2]
    # New objects on every read; no repr of its own.
    assert report.possible_origins[0] is not report.possible_origins[0]
    assert repr(report).startswith("<norvane.events.UCTValidityReport object at 0x")
    assert UCTValidityReport.__text_signature__ == (
        "(satellite_id, associations, possible_cross_tags, possible_origins, observability, validity)"
    )


def test_report_constructor_refusals(records):
    associations, tags, origins = records
    good = dict(
        satellite_id="u",
        associations=associations,
        possible_cross_tags=tags,
        possible_origins=origins,
        observability=UCTObservability.Confirmed,
        validity=UCTValidity.LikelyReal,
    )
    for name, value, text in (
        ("satellite_id", 7, "satellite_id"),
        ("associations", "abc", "associations"),
        ("possible_cross_tags", origins, "ProximityEvent"),
        ("possible_origins", tags, "CloseApproach"),
        ("possible_origins", 5, "possible_origins"),
        ("observability", UCTValidity.LikelyReal, "observability"),
        ("validity", 0, "validity"),
    ):
        with pytest.raises(TypeError, match=text):
            UCTValidityReport(**{**good, name: value})
    with pytest.raises(TypeError, match="possible_origins"):
        UCTValidityReport(**{**good, "possible_origins": tags})
    assert isinstance(origins[0], CloseApproach) and isinstance(tags[0], ProximityEvent)


INTERRUPT = """
    from support.interrupts import interrupted
    from support.encounter_cases import catalogue, constellation, satellite, tle_lines

    # A UCT from a low perigee to far out: one period is about 2.5 days, screened against every
    # member of an uncached crowd, pair by pair.
    population = constellation(catalogue(6000))
    uct = satellite(tle_lines(90020, 30.0, 10.0, 0.0, 0.4, eccentricity="9100000"), "uct")
    latency = interrupted(lambda: population.get_uct_validity(uct, [], []), 0.03)
    print("finished" if latency is None else latency)
"""


def test_ctrl_c_stops_the_assessment():
    out = interrupt_child(INTERRUPT).stdout.split()
    assert out != ["finished"]
    assert float(out[0]) < 2.0


def test_a_uct_cached_over_the_window_is_used_as_it_is(uct, sightings):
    # A UCT known only by its cached arc cannot be propagated: the assessment succeeds only when
    # the arc covers the window, here the constellation's cache range clipping the last period.
    knots = []
    for minute in range(-180, 1):
        epoch = epoch_at(60.0 * minute)
        knots.append(uct.get_state_at_epoch(epoch, TEME))
    cached = Satellite().with_ephemeris(Ephemeris.from_teme_states("uct", knots)).with_id("uct")
    on_target, _ = sightings
    crowd = population(trail=TRAILING)
    crowd.set_ephemeris_cache_range(epoch_at(-1500.0), epoch_at(0.0))
    report = crowd.get_uct_validity(cached, [], on_target)
    assert report.observability == UCTObservability.Confirmed
    assert report.validity == UCTValidity.PossibleCrossTag
    # Past the arc's end the copy must be propagated, which an arc-only UCT cannot do.
    crowd.set_ephemeris_cache_range(epoch_at(-1500.0), epoch_at(600.0))
    with pytest.raises(ValueError, match="^Satellite uct has neither a TLE nor a Cartesian state$"):
        crowd.get_uct_validity(cached, [], on_target)


def test_logs_the_verdict_and_warns_only_without_a_covering_cache(uct, sightings, caplog):
    on_target, _ = sightings
    crowd = population(trail=TRAILING)
    with caplog.at_level(logging.INFO, logger="norvane.bodies.constellation"):
        crowd.get_uct_validity(uct, [], on_target)
    messages = [r.getMessage() for r in caplog.records if r.name == "norvane.bodies.constellation"]
    assert messages[0] == "Computing UCT validity for satellite uct against 1 constellation members"
    assert messages[-1] == "UCT validity result for uct: PossibleCrossTag (observability: Confirmed)"
    assert sum("ephemeris cache does not cover the UCT validity window for uct" in m for m in messages) == 1

    caplog.clear()
    crowd.cache_ephemeris(epoch_at(-7200.0), epoch_at(0.0), TimeSpan.from_seconds(60.0))
    with caplog.at_level(logging.INFO, logger="norvane.bodies.constellation"):
        cached = crowd.get_uct_validity(uct, [], on_target)
    assert not any("does not cover" in r.getMessage() for r in caplog.records)
    assert cached.validity == UCTValidity.PossibleCrossTag
