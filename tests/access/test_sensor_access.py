"""The sensor access margin and its one-minute grids, against an independent numpy statement of
the gates (tests/support/sensor_access.py) on the samples the grids hold."""

import math

import erfa
import numpy as np
import pytest

from norvane.elements import GeodeticPosition
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate
from support.sensor_access import START, circular_orbit_knots, margin

DEFAULT = (math.pi, 0.0, 0.0, 0.0, math.inf, True, True)
GATED = (1.4, 0.3, math.pi / 2 + math.radians(5), 0.1, 4000.0, False, True)
LIT_SENSOR = (math.pi, 0.0, 0.0, 0.0, math.inf, True, False)


def test_instant_margins_match_numpy_on_random_geometry(testing_module):
    rng = np.random.default_rng(7)
    for _ in range(300):
        o = rng.normal(size=3) * 7000
        t = o + rng.normal(size=3) * rng.choice([10.0, 2000.0, 40000.0])
        sun, moon = rng.normal(size=3) * 1.5e8, rng.normal(size=3) * 3.8e5
        bore = rng.normal(size=3)
        c = (
            rng.uniform(0, 3.5),
            rng.uniform(-0.5, 1),
            rng.uniform(0, 3),
            rng.uniform(-0.5, 1),
            rng.choice([math.inf, rng.uniform(0, 50000)]),
            bool(rng.integers(2)),
            bool(rng.integers(2)),
        )
        gate = None
        if rng.integers(2):
            gate = [
                (rng.normal(size=3) * 6400, rng.choice([math.nan, rng.uniform(0, 1e9)]), rng.uniform(0, 0.5))
                for _ in range(rng.integers(0, 4))
            ]
        native = testing_module.access_margin(
            tuple(o),
            tuple(t),
            tuple(sun),
            tuple(moon),
            tuple(bore),
            c,
            None if gate is None else [(*site, product, mask) for site, product, mask in gate],
        )
        expected = margin(o, t, sun, moon, bore, c, gate)
        assert native == pytest.approx(expected, rel=1e-12, abs=1e-9), (o, t, c, gate)


@pytest.mark.parametrize(
    "target, bore, expected",
    [
        ((7000, 0, 0), (-1, 0, 0), 0.0),  # the target opposite the bore
        ((6378.137, 0, 0), (1, 0, 0), -math.inf),  # the target at the observer
        ((7000, 1, 0), (0, 0, 0), -math.inf),  # a zero bore
        ((7000, math.nan, 0), (1, 0, 0), -math.inf),  # NaN anywhere
        ((math.inf, 0, 0), (1, 0, 0), -math.inf),  # an infinite line of sight
    ],
)
def test_instant_margin_edges(testing_module, target, bore, expected):
    value = testing_module.access_margin((6378.137, 0, 0), target, (0, 0, 1.5e8), (0, -3.8e5, 0), bore, DEFAULT)
    assert value == expected
    # The bistatic gate with no transmitter at the instant detects nothing.
    assert (
        testing_module.access_margin(
            (6378.137, 0, 0), (7000, 10, 0), (0, 0, 1.5e8), (0, -3.8e5, 0), (1, 0, 0), DEFAULT, []
        )
        == -math.inf
    )


def ground_observer_knots(latitude, longitude, seconds):
    """A site turning with the Earth (a plain rotation about z; the grid takes any observer)."""
    radius = 6378.137 + 0.2
    omega = 7.2921158553e-5
    knots = []
    for k in range(int(seconds // 30) + 1):
        t = 30.0 * k
        lon = longitude + omega * t
        p = radius * np.array(
            [math.cos(latitude) * math.cos(lon), math.cos(latitude) * math.sin(lon), math.sin(latitude)]
        )
        v = np.cross([0, 0, omega], p)
        knots.append((START[0], START[1] + round(t * 1e9), *p, *v))
    return knots


@pytest.mark.parametrize("zenith_bore", [True, False], ids=["zenith", "line-of-sight"])
def test_grid_margins_match_numpy_over_a_day(testing_module, zenith_bore):
    day = 86400.0
    observer = ground_observer_knots(0.6, -1.2, day)
    targets = [
        circular_orbit_knots(6378.137 + 550, math.radians(53), 0.4, 0.0, day),
        circular_orbit_knots(6378.137 + 1200, math.radians(87), 2.1, 1.0, day),
        circular_orbit_knots(42164.0, 0.001, 0.0, 2.0, day),
        [],
    ]  # a target without states
    sites = [(0.55, -1.25, 0.1, 4e6, math.radians(2)), (0.62, -1.0, 0.0, 3e7, 0.0)]
    # The observer turns from an inertial longitude, so the transmitter sites (Earth-fixed) lie far
    # from it: with every other gate on nothing is detected, and the margins are still compared.
    for constraints, transmitters, both_signs in [
        (GATED, None, True),
        (LIT_SENSOR, None, True),
        (DEFAULT, sites, True),
        (GATED, sites, False),
    ]:
        epochs, suns, moons, observers, bodies, tx, shared, owned = testing_module.access_grid_margins(
            observer, targets, START, (START[0] + 1, 0), constraints, zenith_bore, transmitters
        )
        assert len(epochs) == 1441 and tuple(epochs[-1]) == (START[0] + 1, 0)
        assert shared == owned  # the shared view and the owned grid give identical margins
        sun, moon, obs = (np.array(rows).T for rows in (suns, moons, observers))
        visible = 0
        for k, target in enumerate(bodies[:3]):
            for i in range(len(epochs)):
                t = np.array(target[i])
                bore = obs[i] if zenith_bore else t - obs[i]
                gate = None if transmitters is None else [(tx[i][j], s[3], s[4]) for j, s in enumerate(transmitters)]
                expected = margin(obs[i], t, sun[i], moon[i], bore, constraints, gate)
                assert shared[k][i] == pytest.approx(expected, rel=1e-12, abs=1e-9), (k, i)
                visible += shared[k][i] >= 0
        assert all(math.isnan(p[0]) for p in bodies[3]) and set(shared[3]) == {-math.inf}
        # The fixture exercises both signs of the margin.
        assert 0 < visible < 3 * len(epochs) or not both_signs


def test_grid_transmitter_sites_are_the_wgs84_sites_in_teme(testing_module):
    sites = [(0.55, -1.25, 0.1, 4e6, 0.0), (-0.3, 2.0, 1.5, 1e6, 0.1)]
    observer = ground_observer_knots(0.6, -1.2, 600.0)
    epochs, *_, tx, shared, owned = testing_module.access_grid_margins(
        observer, [], START, (START[0], 600 * 10**9), GATED, True, sites
    )
    assert len(epochs) == 11 and shared == owned == []
    for i, epoch in enumerate(epochs):
        for j, (lat, lon, alt, *_rest) in enumerate(sites):
            itrf = np.array(erfa.gd2gc(1, lon, lat, alt * 1000.0)) / 1000.0
            # A rotation keeps the geocentric distance exactly.
            assert np.linalg.norm(tx[i][j]) == pytest.approx(np.linalg.norm(itrf), abs=1e-9)
            site = GeodeticPosition(lat, lon, alt)
            teme = site.get_state_at_epoch(
                ModifiedJulianDate(epoch[0], epoch[1], TimeSystem.UTC), ReferenceFrame.TEME
            ).position
            assert np.linalg.norm(np.array(tx[i][j]) - [teme.x, teme.y, teme.z]) < 1e-6


def test_grid_refusals(testing_module):
    with pytest.raises(ValueError, match="^start epoch must be <= end epoch$"):
        testing_module.access_grid_margins([], [], START, (START[0] - 1, 0), DEFAULT, True)
    with pytest.raises(ValueError, match="exceeds the limits"):
        testing_module.access_grid_margins([], [], START, (START[0] + 5000, 0), DEFAULT, True)


# ---- the direction from a site to a satellite ---------------------------------------------------

from norvane.bodies import Satellite  # noqa: E402
from norvane.elements import TLE, CartesianState, CartesianVector, Ephemeris  # noqa: E402
from support import sgp4_cases  # noqa: E402

ISS = TLE(*sgp4_cases.ISS)


@pytest.mark.parametrize("latitude, longitude, altitude", [(0.6, -1.2, 0.3), (-0.9, 2.5, 0.0), (0.0, 0.0, -0.05)])
def test_topocentric_to_satellite_in_itrf_matches_numpy_and_erfa(latitude, longitude, altitude):
    satellite = Satellite.from_tle(ISS)
    site = GeodeticPosition(latitude, longitude, altitude)
    for minutes in (0, 37, 95, 600):
        epoch = ModifiedJulianDate(57754, minutes * 60 * 10**9, TimeSystem.UTC)
        elements = site.get_topocentric_to_satellite(epoch, satellite, ReferenceFrame.ITRF)
        state = satellite.get_state_at_epoch(epoch, ReferenceFrame.ITRF)
        r = np.array([state.position.x, state.position.y, state.position.z])
        v = np.array([state.velocity.x, state.velocity.y, state.velocity.z])
        d = r - np.array(erfa.gd2gc(1, longitude, latitude, altitude * 1000.0)) / 1000.0
        assert elements.range == pytest.approx(np.linalg.norm(d), abs=1e-9)
        assert elements.right_ascension == pytest.approx(math.atan2(d[1], d[0]), abs=1e-12)
        assert elements.declination == pytest.approx(math.atan2(d[2], math.hypot(d[0], d[1])), abs=1e-12)
        assert elements.range_rate == pytest.approx(v @ d / np.linalg.norm(d), abs=1e-12)
        assert elements.right_ascension_rate is None and elements.declination_rate is None


def test_topocentric_to_satellite_in_an_inertial_frame_uses_the_moving_site():
    satellite = Satellite.from_tle(ISS)
    site = GeodeticPosition(0.3, 1.0, 0.0)
    epoch = ModifiedJulianDate(57754, 3600 * 10**9, TimeSystem.UTC)
    elements = site.get_topocentric_to_satellite(epoch, satellite, ReferenceFrame.TEME)
    target = satellite.get_state_at_epoch(epoch, ReferenceFrame.TEME)
    origin = site.get_state_at_epoch(epoch, ReferenceFrame.TEME)
    d = np.array(
        [
            target.position.x - origin.position.x,
            target.position.y - origin.position.y,
            target.position.z - origin.position.z,
        ]
    )
    dv = np.array(
        [
            target.velocity.x - origin.velocity.x,
            target.velocity.y - origin.velocity.y,
            target.velocity.z - origin.velocity.z,
        ]
    )
    assert elements.range == pytest.approx(np.linalg.norm(d), abs=1e-9)
    assert elements.right_ascension == pytest.approx(math.atan2(d[1], d[0]), abs=1e-12)
    assert elements.range_rate == pytest.approx(dv @ d / np.linalg.norm(d), abs=1e-12)


def test_topocentric_to_satellite_failures_and_position_only_states():
    site = GeodeticPosition(0.3, 1.0, 0.0)
    epoch = ModifiedJulianDate(57754, 0, TimeSystem.UTC)
    with pytest.raises(ValueError) as raised:
        site.get_topocentric_to_satellite(epoch, Satellite(), ReferenceFrame.ITRF)
    with pytest.raises(ValueError) as direct:
        Satellite().get_state_at_epoch(epoch, ReferenceFrame.ITRF)
    assert str(raised.value) == str(direct.value)
    with pytest.raises(ValueError, match="Unsupported reference frame transformation from TEME to RIC"):
        site.get_topocentric_to_satellite(epoch, Satellite.from_tle(ISS), ReferenceFrame.RIC)
    # A table of positions without velocities gives no range rate; the satellite is not changed.
    states = [
        CartesianState(
            ModifiedJulianDate(57754, k * 60 * 10**9, TimeSystem.UTC),
            ReferenceFrame.ITRF,
            CartesianVector(7000.0, 10.0 * k, 100.0),
            None,
        )
        for k in range(3)
    ]
    satellite = Satellite().with_ephemeris(Ephemeris("table", states[0]))
    cached = satellite.ephemeris
    for state in states[1:]:
        cached.add_state(state)
    satellite.ephemeris = cached
    elements = site.get_topocentric_to_satellite(
        ModifiedJulianDate(57754, 30 * 10**9, TimeSystem.UTC), satellite, ReferenceFrame.ITRF
    )
    assert elements.range_rate is None and elements.range > 0
    with pytest.raises(TypeError, match="argument 'sat'"):
        site.get_topocentric_to_satellite(epoch, None, ReferenceFrame.ITRF)
