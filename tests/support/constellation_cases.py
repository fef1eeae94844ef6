"""Constellation members built from the near-Earth verification set, a window of cached states
inside the fixture Earth-orientation tables, and native debug records for the log tests."""

import pytest

import norvane
from norvane.bodies import Constellation, Satellite
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan
from support.satellite_cases import NEAR


def satellite(name):
    return Satellite.from_tle(NEAR).with_id(name)


@pytest.fixture
def native_debug():
    previous = norvane.get_native_log_level()
    norvane.set_native_log_level("debug")
    yield
    norvane.set_native_log_level(previous)


CACHE_START = ModifiedJulianDate(57750, 0, TimeSystem.UTC)
CACHE_END = ModifiedJulianDate(57750, 3_600_000_000_000, TimeSystem.UTC)
CACHE_STEP = TimeSpan.from_seconds(60.0)


def mixed_population():
    """Two element-set members (one keyed apart from its own id) and an integrated vector, whose
    propagation fails here: this interpreter has no Sun and Moon tables."""
    vector = (
        Satellite()
        .with_id("vec")
        .with_cartesian_state(
            CartesianState(
                CACHE_START, ReferenceFrame.TEME, CartesianVector(7000.0, 0.0, 0.0), CartesianVector(0.0, 7.5, 1.0)
            )
        )
    )
    members = {"near": satellite("near"), "renamed": satellite("own-id"), "vec": vector}
    constellation = Constellation()
    for key, member in members.items():
        constellation[key] = member
    return constellation, members
