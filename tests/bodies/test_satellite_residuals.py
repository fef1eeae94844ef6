"""Satellite.get_residuals, get_residuals_per_observation, get_rms and get_weighted_rms: residuals
against python-sgp4 states with independent numpy geometry, the caller's order, the way states
are obtained, and the two RMS figures."""

import logging
import math
import os

import numpy as np
import pytest

import norvane
from norvane.bodies import Satellite, Sensor
from norvane.elements import TLE, CartesianState, CartesianVector, TopocentricElements, TopocentricState
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.estimation import Observation
from norvane.time import TimeSpan
from support import sgp4_cases
from support.observation_geometry import angles, retarded
from support.paths import DATA, TESTS
from support.processes import run_python

TEME = ReferenceFrame.TEME
NEAR = TLE(*sgp4_cases.NEAR)
ORACLE = sgp4_cases.oracle(*sgp4_cases.NEAR)
# Inertial observers (TEME, km and km/s) the observations are taken from.
OBSERVERS = [
    ((-2100.0, 4900.0, 3600.0), (-0.36, -0.15, 0.0)),
    ((5200.0, -3300.0, 2100.0), (0.24, 0.38, 0.0)),
    ((-1500.0, -6100.0, -800.0), (0.44, -0.11, 0.0)),
]
OFFSETS = dict(right_ascension=2e-5, declination=-3e-5, range=0.25, range_rate=-1e-3)


def cv(a):
    return CartesianVector(*map(float, a))


def truth(minutes):
    error, r, v = ORACLE.sgp4_tsince(minutes)
    assert error == 0
    return np.array(r), np.array(v)


def expected(minutes, observer):
    """RA, Dec (light-time retarded), geometric range and range rate of the python-sgp4 state."""
    r, v = truth(minutes)
    rho, rho_dot = r - np.array(observer[0]), v - np.array(observer[1])
    alpha, delta = angles(retarded(rho, v))
    rng = np.linalg.norm(rho)
    return dict(right_ascension=alpha, declination=delta, range=rng, range_rate=rho @ rho_dot / rng)


def observation(minutes, observer, scale=1.0, channels=tuple(OFFSETS), sensor=None, time_system=None):
    """An observation at `minutes` after the element set's epoch, offset by scale x OFFSETS."""
    epoch = NEAR.epoch + TimeSpan.from_seconds(minutes * 60.0)
    if time_system is not None:
        epoch = epoch.to_system(time_system)
    values = expected(minutes, observer)
    observed = {name: values[name] + scale * OFFSETS[name] for name in channels}
    e = TopocentricElements(observed.pop("right_ascension", None), observed.pop("declination", None))
    for name, value in observed.items():
        setattr(e, name, value)
    origin = CartesianState(epoch, TEME, cv(observer[0]), cv(observer[1]))
    return Observation(sensor or Sensor(), TopocentricState(epoch, e, TEME, origin))


def check(residual, scale, channels=tuple(OFFSETS)):
    for name in channels:
        tolerance = 1e-9 if name == "range" else 1e-11 if name == "range_rate" else 1e-10
        assert getattr(residual, name) == pytest.approx(scale * OFFSETS[name], abs=tolerance), name


@pytest.fixture(scope="module")
def campaign():
    """Twenty observations over four hours in shuffled epoch order, each with its own offset
    scale, one of them stamped in TAI, and two sharing an epoch."""
    rng = np.random.default_rng(7)
    # Whole seconds, so that the epochs are exact and python-sgp4 is asked for the same instants.
    minutes = [round(m * 60.0) / 60.0 for m in rng.uniform(0.0, 240.0, 18)] + [100.0, 100.0]
    rng.shuffle(minutes)
    cases = []
    for k, m in enumerate(minutes):
        scale = float(rng.uniform(-2.0, 2.0))
        system = TimeSystem.TAI if k == 5 else None
        cases.append((observation(m, OBSERVERS[k % 3], scale, time_system=system), scale))
    return cases


def test_residuals_match_numpy_on_python_sgp4_in_the_callers_order(campaign):
    satellite = Satellite.from_tle(NEAR)
    observations = [o for o, _ in campaign]
    residuals = satellite.get_residuals(observations)
    assert len(residuals) == len(campaign)
    for residual, (obs, scale) in zip(residuals, campaign):
        assert residual.epoch == obs.topocentric_state.epoch
        check(residual, scale)
    # The same observations in reverse order give the same residuals, reversed.
    backwards = satellite.get_residuals(observations[::-1])
    assert [r.range for r in backwards] == [r.range for r in residuals[::-1]]
    # The per-observation form agrees entry by entry.
    singles = satellite.get_residuals_per_observation(observations)
    for one, many in zip(singles, residuals):
        assert one.right_ascension == pytest.approx(many.right_ascension, abs=1e-13)
        assert one.range == pytest.approx(many.range, abs=1e-10)
    assert satellite.ephemeris is None


def test_empty_lists_and_argument_types():
    satellite = Satellite.from_tle(NEAR)
    assert satellite.get_residuals([]) == [] and satellite.get_residuals_per_observation(()) == []
    for method in (satellite.get_rms, satellite.get_weighted_rms):
        with pytest.raises(ValueError, match="^no observations provided$"):
            method([])
    for method in ("get_residuals", "get_residuals_per_observation", "get_rms", "get_weighted_rms"):
        with pytest.raises(TypeError, match="observations"):
            getattr(satellite, method)("not observations")
        with pytest.raises(TypeError, match="observations"):
            getattr(satellite, method)([NEAR])


def test_a_covering_cache_answers():
    # A satellite whose cache holds another orbit: the residuals follow the cache when it covers
    # every epoch, and the element set where an epoch lies outside it.
    other = TLE(sgp4_cases.NEAR[0], sgp4_cases.with_checksum(sgp4_cases.put(sgp4_cases.NEAR[1], 18, "349.7242")))
    start = NEAR.epoch + TimeSpan.from_seconds(600.0)
    cached = Satellite.from_tle(other)
    cached.cache_ephemeris(start, start + TimeSpan.from_seconds(3600.0), TimeSpan.from_seconds(60.0))
    satellite = Satellite.from_tle(NEAR).with_ephemeris(cached.ephemeris)
    inside = [observation(m, OBSERVERS[0]) for m in (15.0, 40.0, 65.0)]
    from_cache = satellite.get_residuals(inside)
    from_other = cached.get_residuals(inside)
    for a, b in zip(from_cache, from_other):
        assert a.range == pytest.approx(b.range, abs=1e-6)
        assert abs(a.range - OFFSETS["range"]) > 1.0  # not the element set's orbit
    partly = satellite.get_residuals(inside + [observation(200.0, OBSERVERS[0])])
    check(partly[3], 1.0)


def plain_observation(epoch, observer=OBSERVERS[0]):
    """Angles and range from an inertial observer; the values need not fit any orbit."""
    e = TopocentricElements(0.4, -0.2)
    e.range = 5000.0
    origin = CartesianState(epoch, TEME, cv(observer[0]), cv(observer[1]))
    return Observation(Sensor(), TopocentricState(epoch, e, TEME, origin))


def test_integrated_satellite_through_one_window_or_a_direct_integration():
    # The integrator's force model reads the tabulated Sun and Moon.
    out = run_python(
        f"import sys; sys.path.insert(0, {TESTS!r})\n"
        "import support.satellite_residual_checks as c\nc.check_integrated()\n",
        env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")},
    ).stdout
    assert "integrated residuals agree" in out


def test_extended_theory_satellite_is_evaluated_on_a_copy():
    # Its state queries afterwards are those of a fresh satellite.
    xp_tle = TLE(sgp4_cases.with_type(sgp4_cases.NEAR[0], 4), sgp4_cases.NEAR[1])
    xp = Satellite.from_tle(xp_tle)
    epochs = [NEAR.epoch + TimeSpan.from_minutes(m) for m in (300.0, 100.0, 200.0)]
    residuals = xp.get_residuals([plain_observation(e) for e in epochs])
    assert xp.ephemeris is None
    fresh = Satellite.from_tle(xp_tle)
    for residual, epoch in zip(residuals, epochs):
        state = fresh.get_state_at_epoch(epoch)
        assert residual.epoch == epoch
        assert residual.range == pytest.approx(
            5000.0 - np.linalg.norm(np.array(tuple(state.position)) - OBSERVERS[0][0]), abs=1e-9
        )
    after = xp.get_state_at_epoch(epochs[0])
    assert tuple(after.position) == tuple(Satellite.from_tle(xp_tle).get_state_at_epoch(epochs[0]).position)


def test_a_failing_epoch(caplog):
    # The set decays 55 minutes after its epoch.
    decays = next(s for s in sgp4_cases.SETS if int(s[0][2:7]) == sgp4_cases.DECAYS)
    satellite = Satellite.from_tle(TLE(decays[0], decays[1]))
    origin = OBSERVERS[0]
    good = []
    for m in (10.0, 20.0):
        epoch = satellite.tle.epoch + TimeSpan.from_seconds(m * 60.0)
        state = satellite.get_state_at_epoch(epoch)
        e = TopocentricElements(0.1, 0.2)
        good.append(
            Observation(
                Sensor(), TopocentricState(epoch, e, TEME, CartesianState(epoch, TEME, cv(origin[0]), cv(origin[1])))
            )
        )
        assert state is not None
    late_epoch = satellite.tle.epoch + TimeSpan.from_seconds(3600.0)
    late = Observation(
        Sensor(),
        TopocentricState(
            late_epoch,
            TopocentricElements(0.1, 0.2),
            TEME,
            CartesianState(late_epoch, TEME, cv(origin[0]), cv(origin[1])),
        ),
    )
    with pytest.raises(ValueError, match="decayed"):
        satellite.get_residuals([good[0], late, good[1]])
    previous = norvane.get_native_log_level()
    norvane.set_native_log_level("debug")
    try:
        with caplog.at_level(logging.DEBUG, logger="norvane"):
            entries = satellite.get_residuals_per_observation([good[0], late, good[1]])
    finally:
        norvane.set_native_log_level(previous)
    assert entries[1] is None and entries[0] is not None and entries[2] is not None
    records = [
        r.getMessage()
        for r in caplog.records
        if r.name.endswith("satellite") and r.getMessage().startswith("get_residuals_per_observation")
    ]
    assert len(records) == 1
    assert records[0].startswith(f"get_residuals_per_observation: observation {late.id} scored None: ")
    assert "decayed" in records[0]


def test_rms_over_position_closures_only(campaign):
    satellite = Satellite.from_tle(NEAR)
    angles_only = [observation(m, OBSERVERS[1], 1.0, ("right_ascension", "declination")) for m in (30.0, 60.0)]
    rate_only = [observation(m, OBSERVERS[2], 1.0, ("range_rate",)) for m in (45.0, 75.0)]
    with pytest.raises(ValueError, match=r"^no observation constrained position \(no cross-line-of-sight closure\)$"):
        satellite.get_rms(rate_only)
    closures = [r.cross_line_of_sight for r in satellite.get_residuals(angles_only)]
    assert all(c > 0.0 for c in closures)
    want = math.sqrt(sum(c * c for c in closures) / len(closures))
    assert satellite.get_rms(angles_only + rate_only) == pytest.approx(want, rel=1e-12)
    assert [r.cross_line_of_sight for r in satellite.get_residuals(rate_only)] == [None, None]


def test_weighted_rms_against_the_noise_model():
    satellite = Satellite.from_tle(NEAR)
    sigma = 1e-5
    optical = Sensor(angular_noise=sigma)
    radar = Sensor()
    radar.range_noise, radar.range_rate_noise = 0.5, 2e-3
    angle_channels = ("right_ascension", "declination")
    cases = [
        # Sensor without noise values: every component weighs 1.
        ([observation(30.0, OBSERVERS[0], 1.0, angle_channels)], [OFFSETS["right_ascension"], OFFSETS["declination"]]),
        # Angles with noise: ((dRA cos(dec)) / sigma)² + (dDec / sigma)², two components each.
        (
            [observation(m, OBSERVERS[0], 1.0, angle_channels, optical) for m in (30.0, 90.0)],
            [
                c
                for m in (30.0, 90.0)
                for c in (
                    OFFSETS["right_ascension"] * math.cos(expected(m, OBSERVERS[0])["declination"]) / sigma,
                    OFFSETS["declination"] / sigma,
                )
            ],
        ),
        # Range and range rate with their own noises.
        (
            [observation(45.0, OBSERVERS[1], 1.0, ("range", "range_rate"), radar)],
            [OFFSETS["range"] / 0.5, OFFSETS["range_rate"] / 2e-3],
        ),
    ]
    for observations, components in cases:
        want = math.sqrt(sum(c * c for c in components) / len(components))
        assert satellite.get_weighted_rms(observations) == pytest.approx(want, rel=1e-5)
    # All cases together: one sum over every component.
    everything = [o for observations, _ in cases for o in observations]
    components = [c for _, cs in cases for c in cs]
    want = math.sqrt(sum(c * c for c in components) / len(components))
    assert satellite.get_weighted_rms(everything) == pytest.approx(want, rel=1e-5)


def test_a_day_of_shuffled_observations():
    # Two thousand observations over a day from three observers, shuffled: each residual is the
    # one of its own observation (the per-observation form scores each on its own).
    satellite = Satellite.from_tle(NEAR)
    rng = np.random.default_rng(11)
    seconds = rng.permutation(np.arange(0, 86400, 43))[:2000]
    observations = [
        plain_observation(NEAR.epoch + TimeSpan.from_seconds(float(s)), OBSERVERS[k % 3]) for k, s in enumerate(seconds)
    ]
    together = satellite.get_residuals(observations)
    alone = satellite.get_residuals_per_observation(observations)
    assert len(together) == len(alone) == 2000
    for a, b, o in zip(together, alone, observations):
        assert a.epoch == o.topocentric_state.epoch
        assert a.range == pytest.approx(b.range, abs=1e-9) and a.right_ascension == pytest.approx(
            b.right_ascension, abs=1e-12
        )
