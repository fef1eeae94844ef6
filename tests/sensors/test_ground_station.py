"""GroundStation: the hosted sensors, the gated batch read from the target's stored ephemeris and
the ungated single observation from the target's own propagation, with numpy geometry and
pyerfa sites as the reference."""

import math

import erfa
import numpy as np
import pytest

from norvane.bodies import GroundStation, Satellite, SensorConstraints
from norvane.elements import TLE, GeodeticPosition
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan
from support import sgp4_cases
from support.observation_geometry import angles, retarded
from support.sensors import sensor

ISS = TLE(*sgp4_cases.ISS)
LATITUDE, LONGITUDE, ALTITUDE = -0.5577, 2.0222, 0.02  # Perth-like site [rad, rad, km]
START = ModifiedJulianDate(57754, 0, TimeSystem.UTC)


def at_minute(minute):
    return ModifiedJulianDate(57754, minute * 60 * 10**9, TimeSystem.UTC)


def station(*sensors):
    st = GroundStation(GeodeticPosition(LATITUDE, LONGITUDE, ALTITUDE))
    for s in sensors:
        st.add_sensor(s)
    return st


def cached_iss(minutes=180):
    satellite = Satellite.from_tle(ISS)
    satellite.cache_ephemeris(START, at_minute(minutes), TimeSpan(0, 60 * 10**9))
    return satellite


def test_records_are_copies():
    position = GeodeticPosition(LATITUDE, LONGITUDE, ALTITUDE)
    position.name = "Perth"
    st = GroundStation(position)
    assert (st.latitude, st.longitude, st.altitude) == (LATITUDE, LONGITUDE, ALTITUDE)
    assert st.position.id == position.id and st.position.name == "Perth" and st.sensors == []
    s = sensor("a", angular_noise=1e-5)
    st.add_sensor(s)
    s.id = "changed"
    st.sensors[0].id = "changed too"
    st.position.name = "elsewhere"
    assert [x.id for x in st.sensors] == ["a"] and st.position.name == "Perth"


@pytest.mark.parametrize("epochs", [[], [START]])
def test_an_unknown_sensor_is_refused_before_any_epoch(epochs):
    st = station(sensor("known"))
    text = "^no sensor with id 'other' is hosted on this ground station$"
    with pytest.raises(ValueError, match=text):
        st.get_simulated_observations("other", cached_iss(), epochs, SensorConstraints(), 1)
    with pytest.raises(ValueError, match=text):
        st.get_simulated_observation_at_epoch("other", Satellite.from_tle(ISS), START, ReferenceFrame.TEME, 1)
    assert station(sensor("known")).get_simulated_observations("known", cached_iss(), [], SensorConstraints(), 1) == []


def test_the_first_of_two_sensors_with_one_id_observes():
    st = station(sensor("twin", range_noise=0.0), sensor("twin", angular_noise=1.0))
    observation = st.get_simulated_observation_at_epoch("twin", Satellite.from_tle(ISS), START, ReferenceFrame.TEME, 3)
    e = observation.topocentric_state.elements
    assert e.range is not None and e.right_ascension is None
    assert observation.sensor.range_noise == 0.0


def test_the_batch_reads_only_the_stored_ephemeris():
    st = station(sensor("s", angular_noise=0.0))
    uncached = Satellite.from_tle(ISS)
    with pytest.raises(ValueError) as raised:
        st.get_simulated_observations("s", uncached, [at_minute(3)], SensorConstraints(), 1)
    assert str(raised.value) == (
        "target '25544' has no stored state at "
        "ModifiedJulianDate { days: 57754, nanoseconds: 180000000000, time_system: UTC }"
    )
    # The single method propagates the same satellite, on a copy.
    assert st.get_simulated_observation_at_epoch("s", uncached, at_minute(3), ReferenceFrame.TEME, 1) is not None
    assert uncached.ephemeris is None
    # One epoch a nanosecond past the table fails the whole batch.
    late = ModifiedJulianDate(57754, 180 * 60 * 10**9 + 1, TimeSystem.UTC)
    with pytest.raises(ValueError, match="has no stored state at"):
        st.get_simulated_observations("s", cached_iss(), [START, at_minute(1), late], SensorConstraints(), 1)


def test_the_gate_keeps_the_epochs_above_the_local_horizon():
    """A minimum Earth angle of 90° (line of sight away from the geocentre by more than a right
    angle) against the same test in numpy on the satellite's own states."""
    satellite = cached_iss(1440)
    epochs = [at_minute(m) for m in range(0, 1440, 2)]
    gate = SensorConstraints(minimum_earth_angle=math.pi / 2)
    st = station(sensor("s", angular_noise=0.0, range_noise=0.0))
    observations = st.get_simulated_observations("s", satellite, epochs, gate, 5)
    site = np.array(erfa.gd2gc(1, LONGITUDE, LATITUDE, ALTITUDE * 1000.0)) / 1000.0
    expected = []
    for epoch in epochs:
        target = satellite.get_state_at_epoch(epoch, ReferenceFrame.ITRF).position
        los = np.array([target.x, target.y, target.z]) - site
        if los @ -site / (np.linalg.norm(los) * np.linalg.norm(site)) <= 0.0:
            expected.append((epoch.days, epoch.nanoseconds))
    assert 5 < len(expected) < len(epochs) / 4
    assert [(o.epoch.days, o.epoch.nanoseconds) for o in observations] == expected
    # Nothing visible: no entry, and a TDOA sensor is then never asked to simulate.
    tdoa = station(sensor("rf", tdoa_noise=1e-9))
    assert tdoa.get_simulated_observations("rf", satellite, epochs, SensorConstraints(maximum_range=1.0), 5) == []
    with pytest.raises(ValueError, match="^sensor 'rf' declares tdoa_noise, but TDOA synthesis"):
        tdoa.get_simulated_observations("rf", satellite, epochs, SensorConstraints(), 5)


def test_a_sensor_without_noise_measures_nothing():
    observation = station(sensor("quiet")).get_simulated_observation_at_epoch(
        "quiet", Satellite.from_tle(ISS), START, ReferenceFrame.TEME, 0
    )
    e = observation.topocentric_state.elements
    assert [e.range, e.range_rate, e.right_ascension, e.declination, e.right_ascension_rate, e.declination_rate] == [
        None
    ] * 6


@pytest.mark.parametrize("minute", [0, 37, 121])
def test_single_observation_in_itrf_against_numpy(minute):
    """In ITRF the site state is the pyerfa site at rest, used without conversion; the target is
    observed whether or not it is above the horizon."""
    satellite = Satellite.from_tle(ISS)
    epoch = at_minute(minute)
    exact = sensor("e", angular_noise=0.0, angular_rate_noise=0.0, range_noise=0.0, range_rate_noise=0.0)
    observation = station(exact).get_simulated_observation_at_epoch("e", satellite, epoch, ReferenceFrame.ITRF, 0)
    topo = observation.topocentric_state
    site = np.array(erfa.gd2gc(1, LONGITUDE, LATITUDE, ALTITUDE * 1000.0)) / 1000.0
    o = topo.origin_state
    assert topo.reference_frame == ReferenceFrame.ITRF and o.reference_frame == ReferenceFrame.ITRF
    assert np.array([o.position.x, o.position.y, o.position.z]) == pytest.approx(site, abs=1e-9)
    assert (o.velocity.x, o.velocity.y, o.velocity.z) == (0.0, 0.0, 0.0)
    state = satellite.get_state_at_epoch(epoch, ReferenceFrame.ITRF)
    r = np.array([state.position.x, state.position.y, state.position.z])
    v = np.array([state.velocity.x, state.velocity.y, state.velocity.z])
    rho = r - site
    # Light travels straight in the inertial frame that coincides with ITRF at reception: the
    # target's inertial velocity there is v + ω × r.
    alpha, delta = angles(retarded(rho, v + np.cross([0.0, 0.0, 7.2921158553e-5], r)))
    e = topo.elements
    assert math.remainder(e.right_ascension - alpha, 2 * math.pi) == pytest.approx(0.0, abs=1e-12)
    assert e.declination == pytest.approx(delta, abs=1e-12)
    assert e.range == pytest.approx(np.linalg.norm(rho), abs=1e-9)
    assert e.range_rate == pytest.approx(rho @ v / np.linalg.norm(rho), abs=1e-12)
    assert observation.sensor.id == "e" and observation.light_time_correction


def test_relative_frame_is_refused_with_the_conversion_text():
    # The site goes to the output frame through TEME, the satellite's own frame.
    with pytest.raises(ValueError, match="^Unsupported reference frame transformation from TEME to RIC$"):
        station(sensor("s", angular_noise=0.0)).get_simulated_observation_at_epoch(
            "s", Satellite.from_tle(ISS), START, ReferenceFrame.RIC, 0
        )


def test_argument_types_are_named():
    st = station(sensor("s"))
    with pytest.raises(TypeError, match="argument 'epochs'"):
        st.get_simulated_observations("s", cached_iss(), "not a list", SensorConstraints(), 0)
    with pytest.raises(TypeError, match="argument 'target'"):
        st.get_simulated_observation_at_epoch("s", None, START, ReferenceFrame.TEME, 0)
    with pytest.raises(TypeError, match="argument 'position'"):
        GroundStation(None)
