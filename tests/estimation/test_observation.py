"""Observation, SignalMeasurement and ObservationResidual: the Python surface, and residuals
against python-sgp4 states checked with independent numpy geometry (light time by fixed-point
iteration, angle rates by central differences)."""

import math
import re

import erfa
import numpy as np
import pytest

from norvane.bodies import Satellite, Sensor
from norvane.elements import TLE, CartesianState, CartesianVector, TopocentricElements, TopocentricState
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.estimation import Observation, ObservationResidual, SignalMeasurement
from norvane.time import ModifiedJulianDate, TimeSpan
from support import sgp4_cases
from support.observation_geometry import C, angle_rates, angles, light_time, retarded, ric_axes, unit

TEME, ITRF = ReferenceFrame.TEME, ReferenceFrame.ITRF
MINUTES = 30.0
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def cv(a):
    return CartesianVector(*map(float, a))


def vec(v):
    return np.array([v.x, v.y, v.z])


@pytest.fixture(scope="module")
def case():
    """The near-Earth verification set 30 minutes after its epoch, python-sgp4's TEME state there,
    and an inertial observer state at that epoch."""
    tle = TLE(*sgp4_cases.NEAR)
    epoch = tle.epoch + TimeSpan.from_seconds(MINUTES * 60.0)
    _, r, v = sgp4_cases.oracle(*sgp4_cases.NEAR).sgp4_tsince(MINUTES)
    observer = CartesianState(epoch, TEME, cv([-2100.0, 4900.0, 3600.0]), cv([-0.36, -0.15, 0.0]))
    return Satellite.from_tle(tle), epoch, np.array(r), np.array(v), observer


def observation(observer, elements, sensor=None):
    return Observation(
        sensor or Sensor(), TopocentricState(observer.epoch, elements, observer.reference_frame, observer)
    )


def elements(**values):
    e = TopocentricElements(values.pop("right_ascension", None), values.pop("declination", None))
    for name, value in values.items():
        setattr(e, name, value)
    return e


# ---- residuals against independent geometry ------------------------------------------------------


@pytest.mark.parametrize("correct", [True, False])
def test_residual_deltas_match_numpy_geometry(case, correct):
    sat, epoch, r, v, observer = case
    o_pos, o_vel = vec(observer.position), vec(observer.velocity)
    rho, rho_dot = r - o_pos, v - o_vel
    alpha, delta = angles(retarded(rho, v) if correct else rho)
    alpha_rate, delta_rate = angle_rates(rho, rho_dot, v, correct)
    rng, rng_rate = np.linalg.norm(rho), rho @ rho_dot / np.linalg.norm(rho)
    offsets = dict(right_ascension=2e-5, declination=-3e-5, range=0.25, range_rate=-1e-3)
    offsets.update(right_ascension_rate=4e-6, declination_rate=-5e-6)
    obs = observation(
        observer,
        elements(
            right_ascension=alpha + offsets["right_ascension"],
            declination=delta + offsets["declination"],
            range=rng + offsets["range"],
            range_rate=rng_rate + offsets["range_rate"],
            right_ascension_rate=alpha_rate + offsets["right_ascension_rate"],
            declination_rate=delta_rate + offsets["declination_rate"],
        ),
    ).with_light_time_correction(correct)
    res = obs.get_residual(sat)
    assert res.epoch == epoch
    for name in ("right_ascension", "declination"):
        assert getattr(res, name) == pytest.approx(offsets[name], abs=1e-10)
    assert res.range == pytest.approx(offsets["range"], abs=1e-9)
    assert res.range_rate == pytest.approx(offsets["range_rate"], abs=1e-11)
    for name in ("right_ascension_rate", "declination_rate"):
        assert getattr(res, name) == pytest.approx(offsets[name], abs=1e-10)
    assert res.angular_rate == pytest.approx(
        math.hypot(
            offsets["declination_rate"],
            math.cos(obs.topocentric_state.elements.declination) * offsets["right_ascension_rate"],
        ),
        abs=1e-10,
    )
    assert (res.tdoa, res.fdoa) == (None, None)
    # The observed position: the measured direction (shifted by the light-time offset) at the
    # measured range, closed against the expected state in its RIC axes.
    e_hat = unit(*angles(retarded(rho, v))) if correct else rho / rng
    o_hat = unit(alpha + offsets["right_ascension"], delta + offsets["declination"])
    closure = (o_hat + (rho / rng - e_hat)) * (rng + offsets["range"]) - rho
    ric = ric_axes(r, v) @ closure
    assert [res.radial, res.in_track, res.cross_track] == pytest.approx(ric, abs=1e-8)
    assert res.cross_line_of_sight == pytest.approx(np.linalg.norm(closure), abs=1e-8)
    assert res.time == pytest.approx(-ric[1] / np.linalg.norm(v), abs=1e-9)
    assert res.beta == pytest.approx(-math.atan2(ric[2], np.linalg.norm(r)), abs=1e-12)
    assert res.height == pytest.approx(-ric[0] - (ric[1] ** 2 + ric[2] ** 2) / np.linalg.norm(r), abs=1e-8)
    assert (res.velocity, res.radial_velocity, res.in_track_velocity, res.cross_track_velocity) == (0, 0, 0, 0)
    assert res.angle == pytest.approx(math.acos(np.clip(unit(alpha + 2e-5, delta - 3e-5) @ e_hat, -1, 1)), abs=1e-10)


def test_angles_only_light_time_closure(case):
    sat, _, r, v, observer = case
    rho = r - vec(observer.position)
    retarded_angles = angles(retarded(rho, v))
    obs = observation(observer, elements(right_ascension=retarded_angles[0], declination=retarded_angles[1]))
    on = obs.get_residual(sat)
    assert on.cross_line_of_sight == pytest.approx(0.0, abs=1e-8)
    assert (on.right_ascension, on.declination, on.angle) == pytest.approx((0, 0, 0), abs=1e-11)
    assert on.range is None and on.right_ascension_rate is None and on.angular_rate is None
    # Compared against reception-epoch angles, the same measurement shows the light-time shift.
    off = obs.with_light_time_correction(False).get_residual(sat)
    geometric = rho / np.linalg.norm(rho)
    shift = math.atan2(np.linalg.norm(np.cross(unit(*retarded_angles), geometric)), unit(*retarded_angles) @ geometric)
    # acos near 1 loses digits: a rounding of the dot product moves the angle by about 1e-16 / shift.
    assert shift > 1e-7 and off.angle == pytest.approx(shift, abs=3e-11)
    assert math.hypot(off.right_ascension * math.cos(retarded_angles[1]), off.declination) == pytest.approx(
        shift, rel=1e-6
    )
    assert light_time(rho, v) == pytest.approx(np.linalg.norm(rho) / C, rel=1e-4)


def test_range_only_and_range_rate_only(case):
    sat, _, r, v, observer = case
    rho = r - vec(observer.position)
    rng = np.linalg.norm(rho)
    res = observation(observer, elements(range=rng + 1.0)).get_residual(sat)
    assert res.range == pytest.approx(1.0, abs=1e-9) and res.right_ascension is None and res.angle is None
    assert [res.radial, res.in_track, res.cross_track] == pytest.approx(ric_axes(r, v) @ (rho / rng), abs=1e-9)
    assert res.cross_line_of_sight == pytest.approx(1.0, abs=1e-9)
    radio = observation(observer, elements(range_rate=0.0)).get_residual(sat)
    assert radio.cross_line_of_sight is None and radio.range_rate is not None
    assert (radio.time, radio.radial, radio.in_track, radio.cross_track, radio.beta, radio.height) == (0,) * 6


def test_right_ascension_wraps_across_pi():
    epoch = ModifiedJulianDate(60000, 0, TimeSystem.UTC)
    observer = CartesianState(epoch, TEME, cv([0, 0, 0]), cv([0, 0, 0]))
    target = CartesianState(epoch, TEME, cv([-7000 * math.cos(1e-9), -7000 * math.sin(1e-9), 0]), cv([0, 0, 7.5]))
    sat = Satellite()
    sat.cartesian_state = target
    res = observation(observer, elements(right_ascension=math.pi - 1e-9, declination=0.0)).with_light_time_correction(
        False
    )
    assert res.get_residual(sat).right_ascension == pytest.approx(-2e-9, abs=1e-15)


def test_bistatic_tdoa_only_and_radar_without_second_velocity(case):
    sat, epoch, r, v, observer = case
    second_pos = np.array([1500.0, 6000.0, 1800.0])
    a, b = r - vec(observer.position), r - second_pos
    truth = (np.linalg.norm(b) - np.linalg.norm(a)) / C
    payload = SignalMeasurement(CartesianState(epoch, TEME, cv(second_pos), cv([0.1, 0.2, 0.0])), tdoa=truth + 1e-6)
    res = observation(observer, elements()).with_signal_measurement(payload).get_residual(sat)
    assert res.tdoa == pytest.approx(1e-6, abs=1e-13)
    q = np.linalg.norm(a / np.linalg.norm(a) - b / np.linalg.norm(b))
    assert res.cross_line_of_sight == pytest.approx(abs(res.tdoa) * C / q, rel=1e-9)
    assert (res.radial, res.time, res.height) == (0, 0, 0)
    # Bistatic radar whose second site has no velocity: the range sum is formed, the rate is not.
    radar = SignalMeasurement(CartesianState(epoch, TEME, cv(second_pos), None))
    rng = np.linalg.norm(a) + np.linalg.norm(b)
    res = (
        observation(observer, elements(range=rng + 0.5, range_rate=0.0))
        .with_signal_measurement(radar)
        .get_residual(sat)
    )
    assert res.range == pytest.approx(0.5, abs=1e-9) and res.range_rate is None and res.fdoa is None
    # With the second site's velocity: range-rate sum over both legs and the FDOA.
    second_vel = np.array([0.1, 0.2, 0.0])
    rdot1 = a @ (v - vec(observer.velocity)) / np.linalg.norm(a)
    rdot2 = b @ (v - second_vel) / np.linalg.norm(b)
    f = 2.2e9
    moving = SignalMeasurement(
        CartesianState(epoch, TEME, cv(second_pos), cv(second_vel)),
        fdoa=f / C * (rdot2 - rdot1) + 3.0,
        transmission_frequency=f,
    )
    res = (
        observation(observer, elements(range_rate=rdot1 + rdot2 - 2e-3))
        .with_signal_measurement(moving)
        .get_residual(sat)
    )
    assert res.range_rate == pytest.approx(-2e-3, abs=1e-11) and res.fdoa == pytest.approx(3.0, abs=1e-6)
    assert res.tdoa is None and res.cross_line_of_sight is None


def test_residual_in_another_frame_equals_its_teme_form():
    epoch = ModifiedJulianDate(57750, 3 * 3600 * 10**9, TimeSystem.UTC)  # inside the fixture tables
    sat = Satellite()
    sat.cartesian_state = CartesianState(epoch, TEME, cv([7000.0, 100.0, 50.0]), cv([0.0, 7.5, 1.0]))
    observer = CartesianState(epoch, ITRF, cv([1200.0, -4800.0, 4000.0]), cv([0, 0, 0]))
    itrf = observation(observer, elements(right_ascension=1.0, declination=0.3, range=9000.0))
    teme = observation(observer, elements(right_ascension=1.0, declination=0.3, range=9000.0))
    teme = Observation(itrf.sensor, itrf.topocentric_state.to_frame(TEME))
    a, b = itrf.get_residual(sat), teme.get_residual(sat)
    assert itrf.topocentric_state.reference_frame == ITRF
    for name in (
        "cross_line_of_sight",
        "radial",
        "in_track",
        "cross_track",
        "right_ascension",
        "declination",
        "range",
        "angle",
    ):
        assert getattr(a, name) == getattr(b, name), name


def test_get_residual_errors_and_satellite_left_unchanged(case):
    sat, _, _, _, observer = case
    obs = observation(observer, elements(range=1000.0))
    with pytest.raises(ValueError) as no_source:
        obs.get_residual(Satellite())
    assert str(no_source.value)
    with pytest.raises(TypeError, match="sat"):
        obs.get_residual(observer)
    before = sat.cartesian_state, sat.ephemeris
    obs.get_residual(sat)
    assert (sat.cartesian_state, sat.ephemeris) == before


# ---- the Python surface ------------------------------------------------------------------------------


def test_observation_fields_ids_and_copies(case):
    _, epoch, _, _, observer = case
    sensor = Sensor(1e-5)
    state = TopocentricState(epoch, elements(right_ascension=1.0, declination=0.5), TEME, observer)
    a, b = Observation(sensor, state), Observation(sensor, state)
    assert UUID.match(a.id) and UUID.match(b.id) and a.id != b.id
    assert a.epoch == epoch and a.sensor.angular_noise == 1e-5 and a.light_time_correction is True
    for name in (
        "signal_measurement",
        "tdoa",
        "fdoa",
        "observed_satellite_id",
        "expected_satellite_id",
        "visual_magnitude",
        "radar_cross_section",
    ):
        assert getattr(a, name) is None, name
    assert a != b and a == a
    copy = a.with_visual_magnitude(7.5)
    assert (copy.id, copy.visual_magnitude, a.visual_magnitude) == (a.id, 7.5, None)
    assert copy.with_visual_magnitude(None).visual_magnitude is None
    assert a.with_light_time_correction(False).light_time_correction is False and a.light_time_correction
    payload = SignalMeasurement(observer, tdoa=1e-3, fdoa=5.0)
    with_payload = a.with_signal_measurement(payload)
    assert (with_payload.id, with_payload.tdoa, with_payload.fdoa) == (a.id, 1e-3, 5.0)
    assert with_payload.with_signal_measurement(None).signal_measurement is None
    # Getters hand out copies.
    got = a.topocentric_state
    got.elements.right_ascension = 3.0
    a.sensor.angular_noise = 9.0
    assert a.topocentric_state.elements.right_ascension == 1.0 and a.sensor.angular_noise == 1e-5
    for name, value in (
        ("id", "obs-1"),
        ("observed_satellite_id", "sat-1"),
        ("expected_satellite_id", "sat-2"),
        ("visual_magnitude", float("nan")),
        ("radar_cross_section", 2.5),
        ("light_time_correction", False),
    ):
        setattr(a, name, value)
        got = getattr(a, name)
        assert got == value or (math.isnan(got) and math.isnan(value)), name
    a.observed_satellite_id = None
    assert a.observed_satellite_id is None


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda o: setattr(o, "light_time_correction", 1), "value"),
        (lambda o: setattr(o, "id", 5), "value"),
        (lambda o: setattr(o, "visual_magnitude", "bright"), "value"),
        (lambda o: o.with_visual_magnitude("x"), "vismag"),
        (lambda o: o.with_light_time_correction(1), "enabled"),
        (lambda o: o.with_signal_measurement(5), "signal_measurement"),
        (lambda o: Observation(5, o.topocentric_state), "sensor"),
        (lambda o: Observation(o.sensor, 5), "topocentric_state"),
    ],
)
def test_observation_type_errors_name_the_argument(case, call, name):
    obs = observation(case[4], elements(range=1.0))
    with pytest.raises(TypeError, match=name):
        call(obs)


def test_deleting_a_property_is_refused(case):
    obs = observation(case[4], elements(range=1.0))
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del obs.id


def test_signal_measurement_surface(case):
    observer = case[4]
    payload = SignalMeasurement(observer)
    assert (payload.tdoa, payload.fdoa, payload.transmission_frequency) == (None, None, None)
    assert math.isnan(SignalMeasurement(observer, tdoa=float("nan")).tdoa)
    with pytest.raises(TypeError, match="tdoa"):
        SignalMeasurement(observer, tdoa="soon")
    with pytest.raises(TypeError, match="second_origin_state"):
        SignalMeasurement(5)
    held = SignalMeasurement(observer, 1.0, 2.0, 3.0)
    assert held.second_origin_state is not held.second_origin_state
    assert tuple(vec(held.second_origin_state.position)) == tuple(vec(observer.position))
    assert (held.tdoa, held.fdoa, held.transmission_frequency) == (1.0, 2.0, 3.0)


def test_residual_built_in_python():
    epoch = ModifiedJulianDate(60000, 0, TimeSystem.UTC)
    res = ObservationResidual(epoch, None, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0)
    assert res.epoch == epoch and res.cross_line_of_sight is None
    assert [res.time, res.radial, res.in_track, res.cross_track, res.velocity, res.radial_velocity] == [
        1,
        2,
        3,
        4,
        5,
        6,
    ]
    assert [res.in_track_velocity, res.cross_track_velocity, res.beta, res.height] == [7, 8, 9, 10]
    for name in (
        "right_ascension",
        "declination",
        "range",
        "range_rate",
        "right_ascension_rate",
        "declination_rate",
        "tdoa",
        "fdoa",
        "angle",
        "angular_rate",
    ):
        assert getattr(res, name) is None
    with pytest.raises(TypeError, match="beta"):
        ObservationResidual(epoch, 1.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, "x", 10.0)


def test_phase_angle_against_erfa_sun(case):
    _, epoch, _, _, observer = case
    tt = erfa.taitt(*erfa.utctai(2400000.5, epoch.days + epoch.nanoseconds / 86400e9))
    pvh, _ = erfa.epv00(*tt)
    sun = -np.array(pvh[0]) * 149597870.7  # Earth's heliocentric position, reversed, in AU -> km
    to_sun = sun - vec(observer.position)
    alpha, delta = angles(to_sun)
    toward = observation(observer, elements(right_ascension=alpha, declination=delta))
    assert abs(toward.phase_angle) == pytest.approx(math.pi, abs=1e-3)
    away = observation(observer, elements(right_ascension=alpha + math.pi, declination=-delta))
    assert away.phase_angle == pytest.approx(0.0, abs=1e-3)
    side = observation(observer, elements(right_ascension=alpha + 1.0, declination=0.2))
    u = unit(alpha + 1.0, 0.2)
    magnitude = math.pi - math.acos(u @ to_sun / np.linalg.norm(to_sun))
    sign = -1 if u[0] * to_sun[1] < u[1] * to_sun[0] else 1
    assert side.phase_angle == pytest.approx(sign * magnitude, abs=1e-3)
    assert observation(observer, elements(range=1.0)).phase_angle is None
