"""GeodeticPosition.get_field_of_view_report against numpy geometry on the same states: members
in the cone, id order, the threshold edge, frames, velocity-less states and the failures."""

import math

import numpy as np
import pytest

from norvane.bodies import Constellation, Satellite
from norvane.elements import CartesianState, CartesianVector, GeodeticPosition, TopocentricElements
from norvane.enums import ReferenceFrame
from support.access_windows import epoch_at, fixtures
from support.horizon_cases import LEO, tle

EPHEMERIDES, _ = fixtures(7200.0)
EPOCH = epoch_at(1800.0)
SITE = GeodeticPosition(0.6, 1.1, 0.2)
TEME = ReferenceFrame.TEME


def constellation(pairs):
    c = Constellation()
    for member_id, name in pairs:
        c[member_id] = Satellite.from_tle(tle(LEO)).with_id(member_id).with_ephemeris(EPHEMERIDES[name])
    return c


MEMBERS = constellation([("geo", "geo"), ("b-leo", "leo"), ("a-meo", "meo"), ("obs", "obs")])


def vec(v):
    return np.array([v.x, v.y, v.z])


def expected_directions(frame, c=MEMBERS):
    site = SITE.get_state_at_epoch(EPOCH, frame)
    out = {}
    for member_id in sorted(c.keys()):
        state = c[member_id].get_state_at_epoch(EPOCH, frame)
        r = vec(state.position) - vec(site.position)
        rate = None
        if state.velocity is not None and site.velocity is not None:
            rate = float(np.dot(vec(state.velocity) - vec(site.velocity), r) / np.linalg.norm(r))
        out[member_id] = (math.atan2(r[1], r[0]), math.atan2(r[2], math.hypot(r[0], r[1])), np.linalg.norm(r), rate)
    return out


def separation(ra0, dec0, ra, dec):
    b = np.array([math.cos(dec0) * math.cos(ra0), math.cos(dec0) * math.sin(ra0), math.sin(dec0)])
    s = np.array([math.cos(dec) * math.cos(ra), math.cos(dec) * math.sin(ra), math.sin(dec)])
    return math.acos(max(-1.0, min(1.0, float(b @ s))))


@pytest.mark.parametrize("frame", [TEME, ReferenceFrame.ITRF, ReferenceFrame.J2000])
def test_members_in_the_cone_match_numpy(frame):
    directions = expected_directions(frame)
    ra0, dec0 = directions["a-meo"][0] + 0.3, directions["a-meo"][1] - 0.2
    threshold = 1.2
    report = SITE.get_field_of_view_report(EPOCH, TopocentricElements(ra0, dec0), threshold, MEMBERS, frame)
    inside = [m for m, d in directions.items() if separation(ra0, dec0, d[0], d[1]) <= threshold]
    assert 0 < len(inside) < len(directions)
    assert [c.satellite_id for c in report.candidates] == inside
    for c in report.candidates:
        ra, dec, rng, rate = directions[c.satellite_id]
        d = c.direction
        np.testing.assert_allclose([d.right_ascension, d.declination], [ra, dec], atol=1e-12, rtol=0)
        assert d.range == pytest.approx(rng, abs=1e-9) and -math.pi < d.right_ascension <= math.pi
        assert (d.range_rate is None) == (rate is None)
        if rate is not None:
            assert d.range_rate == pytest.approx(rate, abs=1e-9)
        assert d.right_ascension_rate is None and d.declination_rate is None
    np.testing.assert_allclose(vec(report.sensor_position), vec(SITE.get_state_at_epoch(EPOCH, frame).position))
    assert report.reference_frame == frame and report.fov_angle == threshold
    assert report.sensor_direction.right_ascension == ra0


def test_threshold_edge_nan_and_empty():
    directions = expected_directions(TEME)
    ra, dec = directions["a-meo"][:2]
    report = SITE.get_field_of_view_report(EPOCH, TopocentricElements(ra, dec), 0.0, MEMBERS, TEME)
    assert [c.satellite_id for c in report.candidates] == ["a-meo"]
    assert SITE.get_field_of_view_report(EPOCH, TopocentricElements(ra, dec), math.nan, MEMBERS, TEME).candidates == []
    assert (
        SITE.get_field_of_view_report(EPOCH, TopocentricElements(ra, dec), 4.0, Constellation(), TEME).candidates == []
    )
    everyone = SITE.get_field_of_view_report(EPOCH, TopocentricElements(ra, dec), 4.0, MEMBERS, TEME)
    assert [c.satellite_id for c in everyone.candidates] == ["a-meo", "b-leo", "geo", "obs"]


def test_member_outside_its_cache_is_propagated_on_a_copy_and_left_unchanged():
    from support.horizon_cases import START

    c = Constellation()
    c["iss"] = Satellite.from_tle(tle(LEO)).with_id("iss")
    site_state = SITE.get_state_at_epoch(START, TEME)
    target = c["iss"].get_state_at_epoch(START, TEME)
    r = vec(target.position) - vec(site_state.position)
    bore = TopocentricElements(math.atan2(r[1], r[0]), math.atan2(r[2], math.hypot(r[0], r[1])))
    report = SITE.get_field_of_view_report(START, bore, 1e-9, c, TEME)
    assert [x.satellite_id for x in report.candidates] == ["iss"]
    assert c["iss"].ephemeris is None


def test_failures_and_argument_errors():
    with pytest.raises(ValueError, match="^sensor direction requires right ascension and declination$"):
        SITE.get_field_of_view_report(EPOCH, TopocentricElements(None, 0.1), 1.0, MEMBERS, TEME)
    nothing = Constellation()
    nothing["x"] = Satellite().with_id("x")
    with pytest.raises(ValueError):
        SITE.get_field_of_view_report(EPOCH, TopocentricElements(0.0, 0.1), 1.0, nothing, TEME)
    for args, name in [
        ((1.0, TopocentricElements(0.0, 0.1), 1.0, MEMBERS, TEME), "epoch"),
        ((EPOCH, (0.0, 0.1), 1.0, MEMBERS, TEME), "sensor_direction"),
        ((EPOCH, TopocentricElements(0.0, 0.1), "x", MEMBERS, TEME), "angular_threshold"),
        ((EPOCH, TopocentricElements(0.0, 0.1), 1.0, [], TEME), "sats"),
        ((EPOCH, TopocentricElements(0.0, 0.1), 1.0, MEMBERS, "TEME"), "reference_frame"),
    ]:
        with pytest.raises(TypeError, match=name):
            SITE.get_field_of_view_report(*args)


def test_states_without_velocity_give_no_range_rate():
    c = Constellation()
    state = CartesianState(EPOCH, TEME, CartesianVector(30000.0, 20000.0, 10000.0), None)
    from norvane.elements import Ephemeris

    try:
        eph = Ephemeris("still", state)
    except (TypeError, ValueError):
        pytest.skip("an ephemeris needs velocities")
    c["s"] = Satellite().with_id("s").with_ephemeris(eph)
    report = SITE.get_field_of_view_report(EPOCH, TopocentricElements(0.6, 0.2), 4.0, c, TEME)
    assert [x.satellite_id for x in report.candidates] == ["s"] and report.candidates[0].direction.range_rate is None
