"""SensorPlatform (a host copied in, identity comparison) and SDAMissionEffect (goals stored
unchanged, equality by member and goals)."""

import math

import pytest

from norvane.bodies import GroundStation, Satellite
from norvane.elements import TLE, CartesianState, CartesianVector, GeodeticPosition
from norvane.enums import ReferenceFrame, SDAMissionEffect, SensorPlatform, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan
from support import sgp4_cases
from support.sensors import sensor

ISS = TLE(*sgp4_cases.ISS)


def test_ground_station_platform_holds_its_own_copy():
    station = GroundStation(GeodeticPosition(0.4, 1.1, 0.2))
    station.add_sensor(sensor("a"))
    platform = SensorPlatform.GroundStation(station)
    station.add_sensor(sensor("added later"))
    held = platform.get_ground_station()
    assert (held.latitude, held.longitude, held.altitude) == (0.4, 1.1, 0.2)
    assert [s.id for s in held.sensors] == ["a"]
    held.add_sensor(sensor("on the copy"))
    assert [s.id for s in platform.get_ground_station().sensors] == ["a"]
    assert platform.get_observer_satellite() is None
    assert (platform.is_ground_station(), platform.is_observer_satellite()) == (True, False)
    assert (platform.get_value(), platform.get_name(), str(platform)) == (0, "GroundStation", "GroundStation")
    assert repr(platform) == "SensorPlatform('GroundStation')"


def test_satellite_platform_keeps_the_satellite_as_it_was():
    satellite = Satellite.from_tle(ISS)
    platform = SensorPlatform.ObserverSatellite(satellite=satellite)
    epoch = ModifiedJulianDate(57754, 0, TimeSystem.UTC)
    satellite.cartesian_state = CartesianState(
        epoch, ReferenceFrame.TEME, CartesianVector(7000.0, 0.0, 0.0), CartesianVector(0.0, 7.5, 0.0)
    )
    satellite.name = "renamed"
    held = platform.get_observer_satellite()
    assert held.name != "renamed" and held.tle is not None and held.id == "25544"
    assert platform.get_ground_station() is None
    assert (platform.is_ground_station(), platform.get_value(), repr(platform)) == (
        False,
        1,
        "SensorPlatform('ObserverSatellite')",
    )


def test_platforms_compare_and_hash_by_identity():
    station = GroundStation(GeodeticPosition(0.0, 0.0, 0.0))
    a, b = SensorPlatform.GroundStation(station), SensorPlatform.GroundStation(station)
    assert a != b and not (a == b) and a == a
    assert len({a, b}) == 2 and a.get_value() == b.get_value() == 0
    with pytest.raises(TypeError):
        a < b  # noqa: B015
    with pytest.raises(TypeError, match="argument 'station'"):
        SensorPlatform.GroundStation(Satellite.from_tle(ISS))


DAY = TimeSpan(1, 0)
HOUR = TimeSpan(0, 3600 * 10**9)

# (effect, label, the goal accessors that answer, with their values)
EFFECTS = [
    (SDAMissionEffect.Identification, "Identification", {}),
    (
        SDAMissionEffect.Custody(1.0, 0.0),
        "Custody",
        {"get_max_position_error": 1.0, "get_maneuver_delta_v_bound": 0.0},
    ),
    (SDAMissionEffect.Characterization(HOUR), "Characterization", {"get_required_arc": HOUR}),
    (
        SDAMissionEffect.ThreatAssessment(DAY, HOUR),
        "ThreatAssessment",
        {"get_revisit_interval": DAY, "get_dwell_duration": HOUR},
    ),
    (
        SDAMissionEffect.OutcomeAssessment(window=HOUR, duration=DAY),
        "OutcomeAssessment",
        {"get_window": HOUR, "get_duration": DAY},
    ),
    (SDAMissionEffect.Discrimination(0.5), "Discrimination", {"get_minimum_separation": 0.5}),
    (SDAMissionEffect.ChangeDetection(DAY), "ChangeDetection", {"get_revisit_interval": DAY}),
]
ACCESSORS = [
    "get_max_position_error",
    "get_maneuver_delta_v_bound",
    "get_required_arc",
    "get_revisit_interval",
    "get_dwell_duration",
    "get_window",
    "get_duration",
    "get_minimum_separation",
]


@pytest.mark.parametrize("effect, label, goals", EFFECTS, ids=[row[1] for row in EFFECTS])
def test_effect_goals_labels_and_texts(effect, label, goals):
    assert (effect.label(), str(effect), repr(effect)) == (label, label, f"SDAMissionEffect('{label}')")
    for accessor in ACCESSORS:
        value = getattr(effect, accessor)()
        if accessor not in goals:
            assert value is None, accessor
        elif isinstance(value, TimeSpan):
            assert repr(value) == repr(goals[accessor])
        else:
            assert value == goals[accessor]
    assert not (effect < effect) and not (effect >= effect)
    with pytest.raises(TypeError):
        hash(effect)


def test_effect_equality_is_member_and_every_goal():
    threat = SDAMissionEffect.ThreatAssessment(DAY, HOUR)
    assert threat != SDAMissionEffect.ChangeDetection(DAY)
    assert threat == SDAMissionEffect.ThreatAssessment(DAY, HOUR)
    assert SDAMissionEffect.OutcomeAssessment(HOUR, TimeSpan(0, 1)) != SDAMissionEffect.OutcomeAssessment(
        HOUR, TimeSpan(0, 2)
    )
    assert SDAMissionEffect.Discrimination(0.5) == SDAMissionEffect.Discrimination(0.5)
    assert SDAMissionEffect.Discrimination(0.0) == SDAMissionEffect.Discrimination(-0.0)
    nan = SDAMissionEffect.Discrimination(math.nan)
    assert nan != SDAMissionEffect.Discrimination(math.nan) and math.isnan(nan.get_minimum_separation())
    assert SDAMissionEffect.Discrimination(-3.0).get_minimum_separation() == -3.0  # stored unchanged
    assert SDAMissionEffect.Custody(1.0, 0.0) != SDAMissionEffect.Custody(1.0, 1e-9)
    assert (SDAMissionEffect.Identification == 1) is False


def test_effect_argument_types():
    class Floaty:
        def __float__(self):
            return 2.5

    assert SDAMissionEffect.Custody(Floaty(), 0).get_max_position_error() == 2.5
    with pytest.raises(TypeError, match="argument 'required_arc'"):
        SDAMissionEffect.Characterization(3600.0)
    with pytest.raises(TypeError):
        SDAMissionEffect.ChangeDetection()
