"""Observations of and by a satellite: noiseless geocentric and site observations and seeded
observations of another satellite from a hosted sensor, against numpy geometry with light time on
python-sgp4 states and the independent transcription of the noise stream."""

import math

import erfa
import numpy as np
import pytest

from norvane.bodies import Satellite, SensorConstraints
from norvane.elements import TLE, CartesianState, CartesianVector, Ephemeris, GeodeticPosition
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate
from support import sgp4_cases
from support.observation_geometry import angle_rates, angles, retarded
from support.sensors import sensor
from support.sgp4_cases import ISS
from support.simulated_noise import deviates

SIGMAS = {"angular_noise": 3e-5, "angular_rate_noise": 2e-7, "range_noise": 0.05, "range_rate_noise": 1e-4}
SITE = (0.45, 2.1, 0.35)  # latitude, longitude [rad], altitude [km]
DAY = 57754


def checksummed(line):
    body = line[:68]
    return body + str(sum(int(c) if c.isdigit() else 1 if c == "-" else 0 for c in body) % 10)


# A second object at the ISS epoch on a neighbouring plane, so the pair stays within a few
# thousand km and the geometry changes quickly.
TARGET = (
    checksummed(sgp4_cases.put(ISS[0], 3, "40000")),
    checksummed(sgp4_cases.put(sgp4_cases.put(ISS[1], 3, "40000"), 18, "255.4627")),
)


def observer(*sensors):
    satellite = Satellite.from_tle(TLE(*ISS))
    for s in sensors:
        satellite.add_sensor(s)
    return satellite


def at_minute(minute):
    return ModifiedJulianDate(DAY, int(round(minute * 60 * 10**9)), TimeSystem.UTC)


def sgp4_state(lines, minute):
    record = sgp4_cases.oracle(*lines)
    epoch_mjd = record.jdsatepoch + record.jdsatepochF - 2400000.5
    _, r, v = record.sgp4_tsince((DAY - epoch_mjd) * 1440.0 + minute)
    return np.array(r), np.array(v)


def as_state(minute, r, v):
    return CartesianState(at_minute(minute), ReferenceFrame.TEME, CartesianVector(*r), CartesianVector(*v))


def cached(lines, minutes):
    """The element set's satellite flying on python-sgp4 states at the given minutes, so that its
    states at those minutes are the oracle's."""
    states = [as_state(m, *sgp4_state(lines, m)) for m in minutes]
    satellite = Satellite.from_tle(TLE(*lines))
    return satellite.with_ephemeris(Ephemeris.from_teme_states(satellite.id, states))


def elements(observation):
    e = observation.topocentric_state.elements
    return [e.right_ascension, e.declination, e.right_ascension_rate, e.declination_rate, e.range, e.range_rate]


def vector(v):
    return np.array([v.x, v.y, v.z])


@pytest.mark.parametrize("minute", [0.0, 41.5, 1000.0])
def test_geocentric_observation_against_sgp4_with_light_time(minute):
    satellite = cached(ISS, [minute + k for k in range(-3, 4)])
    s = sensor("eye", {"angular_noise": 1e-3})
    observation = satellite.get_observation_at_epoch(s, at_minute(minute))
    r, v = sgp4_state(ISS, minute)
    ra, dec, ra_rate, dec_rate, rng, rng_rate = elements(observation)
    alpha, delta = angles(retarded(r, v))
    assert math.remainder(ra - alpha, 2 * math.pi) == pytest.approx(0.0, abs=1e-10)
    assert dec == pytest.approx(delta, abs=1e-10)
    # Range and range rate stay geometric; no angle rates.
    assert rng == pytest.approx(np.linalg.norm(r), abs=1e-9)
    assert rng_rate == pytest.approx(r @ v / np.linalg.norm(r), abs=1e-12)
    assert ra_rate is None and dec_rate is None
    topo = observation.topocentric_state
    assert topo.reference_frame == ReferenceFrame.TEME and vector(topo.origin_state.position).tolist() == [0, 0, 0]
    # The sensor is carried, its noise not applied; None means TEME.
    assert observation.sensor.id == "eye" and observation.sensor.angular_noise == 1e-3
    explicit = satellite.get_observation_at_epoch(s, at_minute(minute), None, ReferenceFrame.TEME)
    assert elements(explicit) == elements(observation) and explicit.id != observation.id


def test_site_observation_in_teme_and_itrf():
    minute = 17.0
    satellite = cached(ISS, range(10, 25))
    site = GeodeticPosition(*SITE)
    s = sensor("site", {})
    teme = satellite.get_observation_at_epoch(s, at_minute(minute), site)
    origin = teme.topocentric_state.origin_state
    r_obs, v_obs = vector(origin.position), vector(origin.velocity)
    r, v = sgp4_state(ISS, minute)
    rho = r - r_obs
    ra, dec, _, _, rng, rng_rate = elements(teme)
    alpha, delta = angles(retarded(rho, v))
    assert math.remainder(ra - alpha, 2 * math.pi) == pytest.approx(0.0, abs=1e-10)
    assert dec == pytest.approx(delta, abs=1e-10)
    assert rng == pytest.approx(np.linalg.norm(rho), abs=1e-9)
    assert rng_rate == pytest.approx(rho @ (v - v_obs) / np.linalg.norm(rho), abs=1e-9)
    # The site keeps its distance from the geocentre, whatever the frame.
    site_itrf = np.array(erfa.gd2gc(1, SITE[1], SITE[0], SITE[2] * 1000.0)) / 1000.0
    assert np.linalg.norm(r_obs) == pytest.approx(np.linalg.norm(site_itrf), abs=1e-9)

    itrf = satellite.get_observation_at_epoch(s, at_minute(minute), site, ReferenceFrame.ITRF)
    origin = itrf.topocentric_state.origin_state
    # In ITRF the origin is the pyerfa site at rest, unconverted.
    assert vector(origin.position) == pytest.approx(site_itrf, abs=1e-9)
    assert vector(origin.velocity).tolist() == [0.0, 0.0, 0.0]
    state = satellite.get_state_at_epoch(at_minute(minute), ReferenceFrame.ITRF)
    rho_itrf = vector(state.position) - site_itrf
    assert itrf.topocentric_state.elements.range == pytest.approx(np.linalg.norm(rho_itrf), abs=1e-9)
    assert itrf.topocentric_state.elements.range == pytest.approx(rng, abs=1e-6)


@pytest.mark.parametrize(
    "seed, minute, frame",
    [(0, 0.0, ReferenceFrame.TEME), (12345, 33.25, ReferenceFrame.ITRF), (2**64 - 1, 90.0, ReferenceFrame.J2000)],
)
def test_space_based_noise_is_the_transcribed_stream_bit_for_bit(seed, minute, frame):
    epoch = at_minute(minute)
    target = Satellite.from_tle(TLE(*TARGET))
    noisy = observer(sensor("cam", SIGMAS)).get_simulated_observation_at_epoch("cam", target, epoch, frame, seed)
    truth = observer(sensor("cam", dict.fromkeys(SIGMAS, 0.0))).get_simulated_observation_at_epoch(
        "cam", target, epoch, frame, seed
    )
    ra, dec, ra_rate, dec_rate, rng, rng_rate = elements(truth)
    n = deviates(seed, epoch.days, epoch.nanoseconds, "cam", target.id, 6)
    scale = max(abs(math.cos(dec)), 1e-6)
    sa, sr, sg, sv = SIGMAS.values()
    assert elements(noisy) == [
        ra + (sa / scale) * n[0],
        dec + sa * n[1],
        ra_rate + (sr / scale) * n[2],
        dec_rate + sr * n[3],
        rng + sg * n[4],
        rng_rate + sv * n[5],
    ]
    again = observer(sensor("cam", SIGMAS)).get_simulated_observation_at_epoch("cam", target, epoch, frame, seed)
    assert elements(again) == elements(noisy) and again.id != noisy.id


def truth_from_sgp4(minute):
    """Numpy geometry of the target seen from the moving observer, both from python-sgp4."""
    r_o, v_o = sgp4_state(ISS, minute)
    r_t, v_t = sgp4_state(TARGET, minute)
    rho, rho_dot = r_t - r_o, v_t - v_o
    alpha, delta = angles(retarded(rho, v_t))
    alpha_rate, delta_rate = angle_rates(rho, rho_dot, v_t, True)
    return alpha, delta, alpha_rate, delta_rate, np.linalg.norm(rho), rho @ rho_dot / np.linalg.norm(rho)


def assert_truth(observation, expected):
    ra, dec, ra_rate, dec_rate, rng, rng_rate = elements(observation)
    alpha, delta, alpha_rate, delta_rate, distance, distance_rate = expected
    assert math.remainder(ra - alpha, 2 * math.pi) == pytest.approx(0.0, abs=1e-10)
    assert dec == pytest.approx(delta, abs=1e-10)
    assert rng == pytest.approx(distance, abs=1e-9)
    assert rng_rate == pytest.approx(distance_rate, abs=1e-12)
    # The rates include the observer's own motion.
    assert ra_rate == pytest.approx(alpha_rate, abs=1e-10)
    assert dec_rate == pytest.approx(delta_rate, abs=1e-10)


def test_observations_from_the_moving_observer_against_sgp4_geometry():
    minutes = list(range(0, 240, 3))
    target = cached(TARGET, minutes)
    exact = sensor("cam", dict.fromkeys(SIGMAS, 0.0))
    host = cached(ISS, minutes)
    host.add_sensor(exact)
    single = host.get_simulated_observation_at_epoch("cam", target, at_minute(6), ReferenceFrame.TEME, 3)
    assert_truth(single, truth_from_sgp4(6))
    assert vector(single.topocentric_state.origin_state.position) == pytest.approx(sgp4_state(ISS, 6)[0], abs=1e-9)

    # The gate keeps the epochs within the range limit, in input order; epochs repeat their values.
    distances = {m: np.linalg.norm(sgp4_state(TARGET, m)[0] - sgp4_state(ISS, m)[0]) for m in minutes}
    limit = float(np.median(list(distances.values())))
    epochs = [at_minute(m) for m in reversed(minutes)] + [at_minute(minutes[0])]
    observations = host.get_simulated_observations("cam", target, epochs, SensorConstraints(maximum_range=limit), 3)
    kept = [m for m in reversed(minutes) if distances[m] <= limit] + [minutes[0]] * int(distances[minutes[0]] <= limit)
    assert 0 < len(kept) < len(epochs)
    assert [(o.epoch.days, o.epoch.nanoseconds) for o in observations] == [
        (at_minute(m).days, at_minute(m).nanoseconds) for m in kept
    ]
    for m, observation in zip(kept, observations):
        assert observation.topocentric_state.reference_frame == ReferenceFrame.TEME
        assert_truth(observation, truth_from_sgp4(m))


def test_failures_and_their_order():
    target = Satellite.from_tle(TLE(*TARGET))
    host = observer(sensor("cam", {"angular_noise": 1e-5}), sensor("rf", {"tdoa_noise": 1e-9}))
    epoch = at_minute(0)
    # A copy with the observer's id is the observer, even with no such sensor.
    twin = host.with_name("other object")
    for call in (
        lambda t: host.get_simulated_observation_at_epoch("nothing", t, epoch, ReferenceFrame.TEME, 1),
        lambda t: host.get_simulated_observations("nothing", t, [epoch], SensorConstraints(), 1),
    ):
        with pytest.raises(ValueError, match=r"^observer satellite '25544' cannot observe itself: observer.id == "):
            call(twin)
        with pytest.raises(ValueError, match="^no sensor with id 'nothing' is hosted on this observer satellite$"):
            call(target)
    with pytest.raises(ValueError, match="^sensor 'rf' declares tdoa_noise, but TDOA synthesis"):
        host.get_simulated_observation_at_epoch("rf", target, epoch, ReferenceFrame.TEME, 1)
    # The batch never propagates the target: without a cache only an empty list succeeds.
    assert host.get_simulated_observations("cam", target, [], SensorConstraints(), 1) == []
    with pytest.raises(ValueError, match=r"^target '40000' has no stored state at 2017-01-01T00:00:00.000000000Z$"):
        host.get_simulated_observations("cam", target, [epoch], SensorConstraints(), 1)
