"""Relative states of two satellites against python-sgp4 and numpy, and the line-of-sight angles
to the Earth, Sun and Moon against DE421 turned to the true equator of date with ERFA."""

import json
import os

import numpy as np
import pytest

from norvane.bodies import Satellite
from norvane.elements import CartesianState, CartesianVector, Ephemeris
from norvane.enums import ReferenceFrame, RelativeFrame
from norvane.time import TimeSpan
from support.encounter_cases import EPOCH_MJD, PRIMARY, SECONDARY, epoch_at, satellite
from support.paths import DATA, TESTS
from support.processes import run_python
from support.sgp4_cases import oracle


def oracle_state(lines, seconds):
    error, r, v = oracle(*lines).sgp4(2400000.5 + EPOCH_MJD, seconds / 86400.0)
    assert error == 0
    return np.array(r), np.array(v)


def ric(r_self, v_self, r_origin, v_origin):
    """The relative state in the origin's radial, in-track, cross-track axes, as seen turning
    with them."""
    radial = r_origin / np.linalg.norm(r_origin)
    cross = np.cross(r_origin, v_origin)
    cross /= np.linalg.norm(cross)
    rotation = np.array([radial, np.cross(cross, radial), cross])
    omega = np.cross(r_origin, v_origin) / np.dot(r_origin, r_origin)
    dr, dv = r_self - r_origin, v_self - v_origin
    return rotation @ dr, rotation @ (dv - np.cross(omega, dr))


@pytest.mark.parametrize("cached", [False, True])
def test_relative_state_against_oracle(cached):
    a, b = satellite(PRIMARY, "a"), satellite(SECONDARY, "b")
    if cached:
        for s in (a, b):
            s.cache_ephemeris(epoch_at(0.0), epoch_at(3600.0), TimeSpan.from_seconds(60.0))
    t = 1260.0  # a knot of both caches, so the cache gives the propagated state itself
    ra, va = oracle_state(PRIMARY, t)
    rb, vb = oracle_state(SECONDARY, t)
    inertial = a.relative_to(b, epoch_at(t), RelativeFrame.Inertial)
    assert np.allclose(tuple(inertial.position), ra - rb, atol=1e-5)
    assert np.allclose(tuple(inertial.velocity), va - vb, atol=1e-8)
    rotating = a.relative_to(b, epoch_at(t), RelativeFrame.Rotating)
    dr, _ = ric(ra, va, rb, vb)
    assert np.allclose(tuple(rotating.position), dr, atol=1e-5)
    assert str(rotating.reference_frame) == str(ReferenceFrame.RIC)
    same = a.get_relative_state_at_epoch(b, epoch_at(t))
    assert tuple(same.position) == tuple(rotating.position) and tuple(same.velocity) == tuple(rotating.velocity)
    zero = a.relative_to(a, epoch_at(t), RelativeFrame.Inertial)
    assert tuple(zero.position) == (0.0, 0.0, 0.0)


def test_relative_state_without_velocity_is_none_and_missing_source_raises():
    a = satellite(PRIMARY, "a")
    states = [
        CartesianState(epoch_at(t), ReferenceFrame.TEME, CartesianVector(7000.0 + t, 0.0, 0.0), None)
        for t in (0.0, 60.0)
    ]
    blind = Satellite().with_id("blind").with_ephemeris(Ephemeris.from_teme_states("blind", states))
    assert a.relative_to(blind, epoch_at(30.0), RelativeFrame.Rotating) is None
    with pytest.raises(ValueError, match="^Satellite ghost has neither a TLE nor a Cartesian state$"):
        a.get_relative_state_at_epoch(Satellite().with_id("ghost"), epoch_at(30.0))


def test_body_angles_degenerate_cases_and_missing_tables():
    a, b = satellite(PRIMARY, "a"), satellite(SECONDARY, "b")
    assert a.get_body_angles_at_epoch(a, epoch_at(0.0)) is None
    assert a.get_body_angles_at_epoch(Satellite().with_id("ghost"), epoch_at(0.0)) is None
    # The test process's asset directory has no Sun table.
    with pytest.raises(ValueError, match="^failed to compute sun position$"):
        a.get_body_angles_at_epoch(b, epoch_at(0.0))


ANGLES = """
import json, sys
sys.path.insert(0, {tests!r})
from support.encounter_cases import PRIMARY, SECONDARY, epoch_at, satellite
a, b = satellite(PRIMARY, "a"), satellite(SECONDARY, "b")
angles = a.get_body_angles_at_epoch(b, epoch_at({seconds}))
print(json.dumps([angles.earth_angle, angles.sun_angle, angles.moon_angle]))
"""


def test_body_angles_against_de421():
    import de421
    import erfa
    from jplephem.ephem import Ephemeris as JplEphemeris

    seconds = (58600 - EPOCH_MJD) * 86400.0 + 3600.0  # inside the fixture Sun and Moon tables
    out = run_python(
        ANGLES.format(tests=TESTS, seconds=seconds), env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}
    )
    earth, sun, moon = json.loads(out.stdout)
    ra, _ = oracle_state(PRIMARY, seconds)
    rb, _ = oracle_state(SECONDARY, seconds)
    sight = rb - ra

    def angle(u, w):
        return np.arccos(np.clip(np.dot(u, w) / np.linalg.norm(u) / np.linalg.norm(w), -1.0, 1.0))

    kernel = JplEphemeris(de421)
    tai1, tai2 = erfa.utctai(2400000.5 + 58600, 3600.0 / 86400.0)
    tt1, tt2 = erfa.taitt(tai1, tai2)
    moon_icrf = kernel.position("moon", tt1 + tt2).ravel()
    earth_icrf = kernel.position("earthmoon", tt1 + tt2).ravel() - kernel.earth_share * moon_icrf
    sun_icrf = kernel.position("sun", tt1 + tt2).ravel() - earth_icrf
    # TEME differs from the true equator of date by the equation of the equinoxes (about 1e-5 rad).
    to_date = erfa.pnm80(tt1, tt2)
    assert earth == pytest.approx(angle(sight, -ra), abs=1e-6)
    assert sun == pytest.approx(angle(sight, to_date @ sun_icrf - ra), abs=1e-4)
    assert moon == pytest.approx(angle(sight, to_date @ moon_icrf - ra), abs=1e-4)
