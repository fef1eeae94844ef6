"""Simulated observations: the seeded noise bit for bit against an independent transcription of
FNV-1a, SplitMix64 and Box-Muller; σ = 0 reproduces the light-time-corrected truth of numpy
geometry on python-sgp4 states seen from pyerfa sites; the noise statistics over 10^4 seeds."""

import math

import erfa
import numpy as np
import pytest
from scipy import stats

from norvane.bodies import GroundStation, Satellite
from norvane.elements import TLE, CartesianState, CartesianVector, Ephemeris, GeodeticPosition
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate
from support import sgp4_cases
from support.observation_geometry import angle_rates, angles, retarded
from support.sensors import sensor
from support.sgp4_cases import ISS
from support.simulated_noise import deviates

LINE1, LINE2 = ISS
LATITUDE, LONGITUDE, ALTITUDE = 0.45, 2.1, 0.35  # rad, rad, km
SIGMAS = {"angular_noise": 3e-5, "angular_rate_noise": 2e-7, "range_noise": 0.05, "range_rate_noise": 1e-4}


def station(*sensors):
    st = GroundStation(GeodeticPosition(LATITUDE, LONGITUDE, ALTITUDE))
    for s in sensors:
        st.add_sensor(s)
    return st


@pytest.fixture(scope="module")
def satellite():
    return Satellite.from_tle(TLE(LINE1, LINE2))


def elements(observation):
    e = observation.topocentric_state.elements
    return [e.right_ascension, e.declination, e.right_ascension_rate, e.declination_rate, e.range, e.range_rate]


@pytest.mark.parametrize(
    "seed, nanoseconds, frame",
    [
        (0, 0, ReferenceFrame.TEME),
        (12345, 17_000_000_001, ReferenceFrame.ITRF),
        (2**64 - 1, 86_399_999_999_999, ReferenceFrame.J2000),
    ],
)
def test_noise_is_the_transcribed_stream_bit_for_bit(satellite, seed, nanoseconds, frame):
    epoch = ModifiedJulianDate(57754, nanoseconds, TimeSystem.UTC)
    noisy = station(sensor("radar-7", SIGMAS)).get_simulated_observation_at_epoch(
        "radar-7", satellite, epoch, frame, seed
    )
    truth = station(sensor("radar-7", dict.fromkeys(SIGMAS, 0.0))).get_simulated_observation_at_epoch(
        "radar-7", satellite, epoch, frame, seed
    )
    ra, dec, ra_rate, dec_rate, rng, rng_rate = elements(truth)
    n = deviates(seed, 57754, nanoseconds, "radar-7", satellite.id, 6)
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
    # The same inputs give the same measurements under a new id.
    again = station(sensor("radar-7", SIGMAS)).get_simulated_observation_at_epoch(
        "radar-7", satellite, epoch, frame, seed
    )
    assert elements(again) == elements(noisy) and again.id != noisy.id


def test_undeclared_channels_draw_nothing(satellite):
    # Range alone takes the first deviate of the stream; angles alone the first two.
    epoch = ModifiedJulianDate(57754, 5 * 10**9, TimeSystem.UTC)
    n = deviates(9, 57754, 5 * 10**9, "r", satellite.id, 2)
    ranged = station(sensor("r", {"range_noise": 0.5})).get_simulated_observation_at_epoch(
        "r", satellite, epoch, ReferenceFrame.TEME, 9
    )
    exact = station(sensor("r", {"range_noise": 0.0})).get_simulated_observation_at_epoch(
        "r", satellite, epoch, ReferenceFrame.TEME, 9
    )
    assert elements(ranged)[:4] == [None] * 4 and ranged.topocentric_state.elements.range_rate is None
    assert ranged.topocentric_state.elements.range == exact.topocentric_state.elements.range + 0.5 * n[0]


def knots(satellite_record, minutes):
    """python-sgp4 TEME states at whole minutes from MJD 57754 as norvane states."""
    epoch_mjd = satellite_record.jdsatepoch + satellite_record.jdsatepochF - 2400000.5
    states = []
    for m in minutes:
        _, r, v = satellite_record.sgp4_tsince((57754 - epoch_mjd) * 1440.0 + m)
        epoch = ModifiedJulianDate(57754, int(m * 60) * 10**9, TimeSystem.UTC)
        states.append(CartesianState(epoch, ReferenceFrame.TEME, CartesianVector(*r), CartesianVector(*v)))
    return states


def test_zero_sigma_is_the_light_time_corrected_truth():
    record = sgp4_cases.oracle(LINE1, LINE2)
    minutes = list(range(0, 180, 7))
    states = knots(record, minutes)
    target = Satellite.from_tle(TLE(LINE1, LINE2)).with_ephemeris(Ephemeris.from_teme_states("25544", states))
    exact = sensor("s0", dict.fromkeys(SIGMAS, 0.0))
    observations = station(exact).get_simulated_observations(
        "s0", target, [s.epoch for s in states], exact.constraints, 77
    )
    assert len(observations) == len(states)
    site = np.array(erfa.gd2gc(1, LONGITUDE, LATITUDE, ALTITUDE * 1000.0)) / 1000.0
    for state, observation in zip(states, observations):
        topo = observation.topocentric_state
        assert topo.reference_frame == ReferenceFrame.TEME and topo.epoch == state.epoch
        o = topo.origin_state
        r_obs = np.array([o.position.x, o.position.y, o.position.z])
        v_obs = np.array([o.velocity.x, o.velocity.y, o.velocity.z])
        # The observer is the pyerfa site turned into TEME: the rotation keeps its distance, and
        # the Earth's rotation is its only velocity.
        assert np.linalg.norm(r_obs) == pytest.approx(np.linalg.norm(site), abs=1e-9)
        assert np.linalg.norm(v_obs) == pytest.approx(7.292115e-5 * math.hypot(site[0], site[1]), rel=1e-6)
        r = np.array([state.position.x, state.position.y, state.position.z])
        v = np.array([state.velocity.x, state.velocity.y, state.velocity.z])
        rho, rho_dot = r - r_obs, v - v_obs
        alpha, delta = angles(retarded(rho, v))
        alpha_rate, delta_rate = angle_rates(rho, rho_dot, v, True)
        ra, dec, ra_rate, dec_rate, rng, rng_rate = elements(observation)
        assert math.remainder(ra - alpha, 2 * math.pi) == pytest.approx(0.0, abs=1e-12)
        assert dec == pytest.approx(delta, abs=1e-12)
        assert rng == pytest.approx(np.linalg.norm(rho), abs=1e-9)
        assert rng_rate == pytest.approx(rho @ rho_dot / np.linalg.norm(rho), abs=1e-12)
        assert ra_rate == pytest.approx(alpha_rate, abs=1e-11)
        assert dec_rate == pytest.approx(delta_rate, abs=1e-11)
        # The geometric direction differs from the retarded one by tens of microradians.
        assert abs(dec - angles(rho)[1]) + abs(math.remainder(ra - angles(rho)[0], 2 * math.pi)) > 1e-7


def test_noise_statistics_over_ten_thousand_seeds(satellite):
    epoch = ModifiedJulianDate(57754, 1234 * 10**9, TimeSystem.UTC)
    noisy_station = station(sensor("stats", SIGMAS))
    truth = elements(
        station(sensor("stats", dict.fromkeys(SIGMAS, 0.0))).get_simulated_observation_at_epoch(
            "stats", satellite, epoch, ReferenceFrame.TEME, 0
        )
    )
    scale = max(abs(math.cos(truth[1])), 1e-6)
    sa, sr, sg, sv = SIGMAS.values()
    sigma = np.array([sa / scale, sa, sr / scale, sr, sg, sv])
    z = np.array(
        [
            (
                np.array(
                    elements(
                        noisy_station.get_simulated_observation_at_epoch(
                            "stats", satellite, epoch, ReferenceFrame.TEME, seed
                        )
                    )
                )
                - truth
            )
            / sigma
            for seed in range(10_000)
        ]
    )
    # Six standard normal channels: mean 0 (4σ band 0.04), unit spread, uncorrelated.
    assert np.all(np.abs(z.mean(axis=0)) < 0.04)
    assert np.all(np.abs(z.std(axis=0) - 1.0) < 0.03)
    correlation = np.corrcoef(z.T) - np.eye(6)
    assert np.max(np.abs(correlation)) < 0.04
    for channel in z.T:
        assert stats.kstest(channel, "norm").pvalue > 1e-4
