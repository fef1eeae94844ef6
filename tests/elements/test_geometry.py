"""Geodetic positions, site states, topocentric and horizon observations and their conversions,
checked against pyerfa and skyfield, finite differences and round trips."""

import math
import random
import re

import erfa
import numpy as np
import pytest
from skyfield.api import Distance, load
from skyfield.toposlib import ITRSPosition, wgs84

import norvane
from norvane.elements import (
    BoreToBodyAngles,
    CartesianState,
    CartesianVector,
    GeodeticPosition,
    HorizonElements,
    HorizonState,
    TopocentricElements,
    TopocentricState,
)
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate

EPOCH = ModifiedJulianDate(57750, 3 * 3600 * 10**9, TimeSystem.UTC)  # inside the fixture tables
TWO_PI = 2 * math.pi
OMEGA = 7.2921158553e-5
ITRF, TEME = ReferenceFrame.ITRF, ReferenceFrame.TEME


def vec(v):
    return np.array([v.x, v.y, v.z])


def cv(a):
    return CartesianVector(*map(float, a))


def itrf_state(position, velocity=None, epoch=EPOCH, frame=ITRF):
    return CartesianState(epoch, frame, cv(position), None if velocity is None else cv(velocity))


def itrf_of(latitude, longitude, altitude):
    return vec(GeodeticPosition(latitude, longitude, altitude).get_state_at_epoch(EPOCH, ITRF).position)


def geodetic_of(position):
    return GeodeticPosition.from_cartesian_state(itrf_state(position))


# ---- WGS-84 both ways --------------------------------------------------------------------------

SITES = [  # latitude, longitude [rad], altitude [km]
    (0.0, 0.0, 0.0),
    (0.7, -1.8, 1.6),
    (-0.6, 2.5, -0.4),
    (1.2, 0.3, 420.0),
    (-1.5, -3.0, 35786.0),
    (math.pi / 2, 0.0, 0.0),
    (-math.pi / 2, 1.0, 10.0),
    (math.pi / 2 - 1e-10, 0.4, 5.0),
    (0.3, math.pi, -10.0),
]


@pytest.mark.parametrize("latitude, longitude, altitude", SITES)
def test_geodetic_to_itrf_matches_erfa(latitude, longitude, altitude):
    expected = erfa.gd2gc(1, longitude, latitude, altitude * 1000.0) / 1000.0
    assert np.abs(itrf_of(latitude, longitude, altitude) - expected).max() < 1e-9


def round_trip_points():
    rng = random.Random(7)
    points = []
    for _ in range(300):
        latitude = rng.uniform(-math.pi / 2, math.pi / 2)
        points.append((latitude, rng.uniform(-math.pi, math.pi), rng.uniform(-10.0, 40000.0)))
    for offset in (1e-9, 1e-10, 3e-12, 1e-6, 1e-4):  # just off the poles, where p/cos(lat) loses its digits
        for altitude in (-10.0, 0.0, 500.0, 35786.0):
            points.append((math.pi / 2 - offset, 0.7, altitude))
            points.append((-math.pi / 2 + offset, -2.1, altitude))
    return points


def test_itrf_geodetic_round_trip_everywhere():
    worst_angle = worst_altitude = 0.0
    for latitude, longitude, altitude in round_trip_points():
        g = geodetic_of(itrf_of(latitude, longitude, altitude))
        worst_angle = max(
            worst_angle,
            abs(g.latitude - latitude),
            abs(math.remainder(g.longitude - longitude, TWO_PI)) * math.cos(latitude),
        )
        worst_altitude = max(worst_altitude, abs(g.altitude - altitude))
    assert worst_angle < 1e-12 and worst_altitude < 1e-9


def test_inversion_matches_erfa_in_low_orbit():
    rng = np.random.default_rng(3)
    for _ in range(200):
        direction = rng.normal(size=3)
        position = direction / np.linalg.norm(direction) * rng.uniform(6300.0, 7000.0)
        longitude, latitude, height = erfa.gc2gd(1, position * 1000.0)
        g = geodetic_of(position)
        assert abs(g.latitude - latitude) < 1e-12 and abs(g.longitude - longitude) < 1e-12
        assert abs(g.altitude - height / 1000.0) < 1e-9


@pytest.mark.parametrize(
    "position, latitude, altitude",
    [
        ((6378.137, 0, 0), 0.0, 0.0),
        ((0, 0, 6356.752314245179), math.pi / 2, 0.0),
        ((0, 0, 0), math.pi / 2, -6356.752314245179),
        ((0, 0, -7000), -math.pi / 2, 7000 - 6356.752314245179),
    ],
)
def test_special_points(position, latitude, altitude):
    g = geodetic_of(position)
    assert g.latitude == latitude and g.longitude == 0.0 and abs(g.altitude - altitude) < 1e-9


def test_from_cartesian_state_converts_to_itrf_first():
    teme = itrf_state((4000.0, -3000.0, 4200.0), (1, 2, 3), frame=TEME)
    direct = GeodeticPosition.from_cartesian_state(teme)
    via = GeodeticPosition.from_cartesian_state(
        teme.to_reference_frame(ITRF, norvane.enums.PerformancePriority.Balanced)
    )
    assert (direct.latitude, direct.longitude, direct.altitude) == (via.latitude, via.longitude, via.altitude)
    assert direct.id != via.id and direct.name is None
    with pytest.raises(ValueError, match="Unsupported reference frame transformation from RIC to ITRF"):
        GeodeticPosition.from_cartesian_state(itrf_state((1, 2, 3), frame=ReferenceFrame.RIC))


# ---- GeodeticPosition --------------------------------------------------------------------------


def test_geodetic_position_identity_and_text():
    a, b = GeodeticPosition(0, 0, 0), GeodeticPosition(0, 0, 0)
    for site in (a, b):
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", site.id)
    assert a.id != b.id and a != b
    assert repr(a) == "GeodeticPosition(latitude=0, longitude=0, altitude=0)"
    a.name, a.id = "Pad 39A", ""
    assert (a.name, a.id) == ("Pad 39A", "")
    a.name = None
    assert a.name is None
    for attribute in ("id", "name"):
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(a, attribute)
    # Setters name their value "value"; those of TopocentricElements name the property.
    with pytest.raises(TypeError, match="^argument 'value': "):
        a.id = 5
    with pytest.raises(TypeError, match="^argument 'value': "):
        a.name = 1.5
    with pytest.raises(AttributeError):
        a.latitude = 1.0


def test_site_states():
    site = GeodeticPosition(0, 0, 0)
    itrf = site.get_state_at_epoch(EPOCH, ITRF)
    assert vec(itrf.position).tolist() == [6378.137, 0, 0] and vec(itrf.velocity).tolist() == [0, 0, 0]
    teme = site.get_state_at_epoch(EPOCH)
    assert teme.reference_frame == TEME
    assert abs(np.linalg.norm(vec(teme.velocity)) - OMEGA * 6378.137) < 1e-6
    assert abs(np.linalg.norm(vec(teme.position)) - 6378.137) < 1e-9
    with pytest.raises(ValueError):
        site.get_state_at_epoch(EPOCH, ReferenceFrame.RIC)


def test_theta_is_iau_1982_sidereal_time_plus_longitude():
    ut1 = EPOCH.to_system(TimeSystem.UT1)
    gmst = erfa.gmst82(2400000.5 + ut1.days, ut1.nanoseconds / 8.64e13)
    # The sidereal angle is evaluated from a Julian date in one double (about 40 us of rounding).
    assert abs(GeodeticPosition(0.3, 0.0, 0).get_theta(EPOCH) - gmst) < 1e-9
    west = GeodeticPosition(0.3, -math.pi / 2, 0).get_theta(EPOCH)
    assert abs(west - (gmst - math.pi / 2) % TWO_PI) < 1e-9 and 0 <= west < TWO_PI
    with pytest.raises(ValueError):
        GeodeticPosition(0, 0, 0).get_theta(ModifiedJulianDate(40000, 0, TimeSystem.UTC))


# ---- horizon records ---------------------------------------------------------------------------


def test_horizon_elements_fields():
    e = HorizonElements(1.0, 0.5)
    assert (e.range, e.range_rate, e.azimuth_rate, e.elevation_rate) == (None,) * 4
    assert repr(e) == "HorizonElements(azimuth=1, elevation=0.5)"
    ranged = e.with_range(700.0)
    cleared = ranged.with_range(None)
    assert (e.range, ranged.range, cleared.range) == (None, 700.0, None)
    assert e.with_azimuth_rate(1e-3).azimuth_rate == 1e-3 and e.with_elevation_rate(2e-3).elevation_rate == 2e-3
    assert e.with_range_rate(-1.5).range_rate == -1.5 and e.azimuth_rate is None
    e.azimuth, e.range = 7.0, 12
    assert (e.azimuth, e.range) == (7.0, 12.0)
    e.range = None
    assert e.range is None
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del e.azimuth
    with pytest.raises(TypeError, match="^argument 'value': "):
        e.range_rate = "fast"
    with pytest.raises(TypeError, match="argument 'range'"):
        e.with_range("far")


def test_horizon_state_holds_copies_in_itrf():
    observer = GeodeticPosition(0.5, 1.0, 0.2).get_state_at_epoch(EPOCH)
    elements = HorizonElements(1.0, 0.5).with_range(900.0)
    state = HorizonState(EPOCH, elements, observer)
    assert state.origin_state.reference_frame == ITRF
    assert abs(np.linalg.norm(vec(state.origin_state.position)) - np.linalg.norm(vec(observer.position))) < 1e-9
    elements.range = 1.0
    state.elements.range = 2.0
    assert state.elements.range == 900.0 and state.elements is not state.elements
    assert repr(state) == f"HorizonState(epoch={EPOCH})" and state != HorizonState(EPOCH, elements, observer)


@pytest.mark.parametrize(
    "build",
    [
        lambda epoch, observer: HorizonState(epoch, HorizonElements(1, 0), observer),
        lambda epoch, observer: TopocentricState(epoch, TopocentricElements(1, 0), TEME, observer),
    ],
    ids=["horizon", "topocentric"],
)
def test_constructors_refuse_an_epoch_mismatch_as_value_error(build):
    observer = GeodeticPosition(0.5, 1.0, 0.2).get_state_at_epoch(EPOCH)
    same_instant_in_tai = EPOCH.to_system(TimeSystem.TAI)
    for epoch in (same_instant_in_tai, ModifiedJulianDate(EPOCH.days, EPOCH.nanoseconds + 1, TimeSystem.UTC)):
        with pytest.raises(ValueError, match="epoch must match origin_state epoch"):
            build(epoch, observer)


# ---- horizon geometry against skyfield ---------------------------------------------------------

TS = load.timescale(builtin=True)

STATION_PASSES = [  # station (deg, deg, m) and a satellite's ITRF position (km)
    ((40.0, -105.0, 1600.0), (-1500.0, -5000.0, 4500.0)),
    ((-33.9, 18.4, 10.0), (5200.0, 1900.0, -4100.0)),
    ((64.8, -147.7, 140.0), (-2300.0, -1600.0, 6400.0)),
    ((1.3, 103.8, 20.0), (-30000.0, 30000.0, 100.0)),
    ((78.2, 15.4, 450.0), (1200.0, 400.0, 7000.0)),
]


@pytest.mark.parametrize("station, satellite", STATION_PASSES)
def test_horizon_angles_match_skyfield(station, satellite):
    latitude, longitude, height = station
    observer = GeodeticPosition(math.radians(latitude), math.radians(longitude), height / 1000.0)
    state = HorizonState.from_cartesian(observer.get_state_at_epoch(EPOCH, ITRF), itrf_state(satellite))
    topos = wgs84.latlon(latitude, longitude, elevation_m=height)
    altitude, azimuth, distance = (
        (ITRSPosition(Distance(km=np.array(satellite))) - topos).at(TS.tt_jd(2457750.5)).altaz()
    )
    e = state.elements
    assert abs(e.elevation - altitude.radians) < 1e-10
    assert abs(math.remainder(e.azimuth - azimuth.radians, TWO_PI)) < 1e-10
    assert abs(e.range - distance.km) < 1e-8
    assert e.range_rate is None and e.azimuth_rate is None


def horizon_at(observer, target, dt):
    """Elements at dt seconds along straight lines (the observer fixed in ITRF)."""
    r, v = target
    return HorizonState.from_cartesian(itrf_state(observer), itrf_state(r + v * dt)).elements


def test_horizon_rates_match_finite_differences():
    observer = itrf_of(0.6, -1.2, 0.3)
    target = (observer + np.array([-1900.0, 1200.0, 900.0]), np.array([5.1, 3.3, -2.7]))
    e = HorizonState.from_cartesian(itrf_state(observer, (0, 0, 0)), itrf_state(*target)).elements
    step = 1e-3
    before, after = horizon_at(observer, target, -step), horizon_at(observer, target, step)
    assert abs(e.azimuth_rate - math.remainder(after.azimuth - before.azimuth, TWO_PI) / (2 * step)) < 1e-10
    assert abs(e.elevation_rate - (after.elevation - before.elevation) / (2 * step)) < 1e-10
    assert abs(e.range_rate - (after.range - before.range) / (2 * step)) < 1e-7


def test_horizon_from_cartesian_edge_cases():
    observer = itrf_of(0.4, 0.9, 0.0)
    up = np.array([math.cos(0.4) * math.cos(0.9), math.cos(0.4) * math.sin(0.9), math.sin(0.4)])
    overhead = HorizonState.from_cartesian(itrf_state(observer, (0, 0, 0)), itrf_state(observer + 1000 * up, up))
    e = overhead.elements
    assert abs(e.elevation - math.pi / 2) < 1e-7 and abs(e.range - 1000) < 1e-9
    assert abs(e.range_rate - 1.0) < 1e-12 and e.azimuth_rate is None and e.elevation_rate is None
    with pytest.raises(ValueError, match="^observer and target positions coincide$"):
        HorizonState.from_cartesian(itrf_state(observer), itrf_state(observer))
    later = ModifiedJulianDate(EPOCH.days, EPOCH.nanoseconds + 1, TimeSystem.UTC)
    with pytest.raises(ValueError, match="^observer and target must share the same epoch$"):
        HorizonState.from_cartesian(itrf_state(observer), itrf_state(observer + up, epoch=later))


# ---- topocentric records -----------------------------------------------------------------------


def test_topocentric_elements_fields():
    e = TopocentricElements(None, None)
    assert all(
        getattr(e, name) is None
        for name in (
            "range",
            "range_rate",
            "right_ascension",
            "declination",
            "right_ascension_rate",
            "declination_rate",
            "observed_direction",
        )
    )
    half = TopocentricElements(1.0, None)
    assert repr(half) == "TopocentricElements(right_ascension=1, declination=None)" and half.observed_direction is None
    full = TopocentricElements(0.4, -0.2)
    assert abs(np.linalg.norm(vec(full.observed_direction)) - 1) < 1e-15
    ranged = full.with_range(500.0)
    assert ranged.with_range(None).range is None and ranged.range == 500.0 and full.range is None
    assert full.with_right_ascension_rate(1e-4).right_ascension_rate == 1e-4
    assert full.with_declination_rate(2e-4).declination_rate == 2e-4 and full.with_range_rate(3.0).range_rate == 3.0
    full.declination = None
    assert full.declination is None and full.observed_direction is None
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del full.range
    with pytest.raises(TypeError, match="^argument 'declination_rate': "):
        full.declination_rate = []
    assert repr(BoreToBodyAngles(0.5, 1.0, 2.25)) == "BoreToBodyAngles(earth_angle=0.5, sun_angle=1, moon_angle=2.25)"
    angles = BoreToBodyAngles(earth_angle=0.1, sun_angle=2, moon_angle=3)
    assert (angles.earth_angle, angles.sun_angle, angles.moon_angle) == (0.1, 2.0, 3.0)


def test_topocentric_state_stores_the_observer_in_its_frame():
    observer = GeodeticPosition(0.5, 1.0, 0.2).get_state_at_epoch(EPOCH)
    state = TopocentricState(EPOCH, TopocentricElements(1.0, 0.5), ITRF, observer)
    assert state.origin_state.reference_frame == ITRF and state.reference_frame == ITRF
    assert state.elements.right_ascension == 1.0  # stored as given, not recomputed
    assert repr(state) == f"TopocentricState(epoch={EPOCH}, reference_frame=ITRF)"
    assert state != TopocentricState(EPOCH, TopocentricElements(1.0, 0.5), ITRF, observer)
    with pytest.raises(ValueError, match="Unsupported reference frame transformation"):
        TopocentricState(EPOCH, TopocentricElements(1.0, 0.5), ReferenceFrame.RIC, observer)


def observation(site, target, frame=TEME):
    """The topocentric state (with rates) of a target state seen from a site, computed here."""
    observer = site.get_state_at_epoch(EPOCH, frame)
    d, u = vec(target.position) - vec(observer.position), vec(target.velocity) - vec(observer.velocity)
    g, rho2 = d[0] ** 2 + d[1] ** 2, d @ d
    e = TopocentricElements(math.atan2(d[1], d[0]), math.atan2(d[2], math.sqrt(g)))
    e.range, e.range_rate = math.sqrt(rho2), (d @ u) / math.sqrt(rho2)
    e.right_ascension_rate = (d[0] * u[1] - d[1] * u[0]) / g
    e.declination_rate = (math.sqrt(g) * u[2] - d[2] * (d[0] * u[0] + d[1] * u[1]) / math.sqrt(g)) / rho2
    return TopocentricState(EPOCH, e, frame, observer)


def test_to_frame_round_trip_and_direction_only():
    site = GeodeticPosition(0.7, -1.3, 0.1)
    target = CartesianState(EPOCH, TEME, cv([-3000.0, -5500.0, 4800.0]), cv([1.0, -6.0, 3.0]))
    state = observation(site, target)
    assert repr(state.to_frame(TEME)) == repr(state) and state.to_frame(TEME).elements.range == state.elements.range
    there = state.to_frame(ITRF)
    back = there.to_frame(TEME).elements
    e = state.elements
    assert there.origin_state.reference_frame == ITRF and 0 <= there.elements.right_ascension < TWO_PI
    assert abs(math.remainder(back.right_ascension - e.right_ascension, TWO_PI)) < 1e-12
    assert abs(back.declination - e.declination) < 1e-12 and abs(back.range - e.range) < 1e-8
    assert (back.range_rate, back.right_ascension_rate, back.declination_rate) == (
        e.range_rate,
        e.right_ascension_rate,
        e.declination_rate,
    )
    angles_only = (
        TopocentricState(EPOCH, TopocentricElements(e.right_ascension, e.declination), TEME, state.origin_state)
        .to_frame(ITRF)
        .elements
    )
    assert angles_only.range is None
    assert abs(angles_only.right_ascension - there.elements.right_ascension) < 1e-9
    assert abs(angles_only.declination - there.elements.declination) < 1e-9


# ---- horizon <-> topocentric ------------------------------------------------------------------


def geostationary_target(longitude):
    itrf = itrf_state((42164.0 * math.cos(longitude), 42164.0 * math.sin(longitude), 0.0), (0, 0, 0))
    return itrf.to_reference_frame(TEME, norvane.enums.PerformancePriority.Balanced)


def test_inertial_observation_of_a_geostationary_target_has_earth_fixed_rates():
    site = GeodeticPosition(math.radians(38.0), math.radians(-77.0), 0.1)
    state = observation(site, geostationary_target(math.radians(-75.0)))
    assert abs(state.elements.right_ascension_rate) > 5e-5  # the inertial rate is the Earth's
    horizon = HorizonState.from_topocentric_state(state).elements
    assert abs(horizon.azimuth_rate) < 1e-12 and abs(horizon.elevation_rate) < 1e-12
    assert abs(horizon.range_rate) < 1e-9
    direct = HorizonState.from_cartesian(
        site.get_state_at_epoch(EPOCH, ITRF), geostationary_target(math.radians(-75.0))
    ).elements
    assert abs(horizon.azimuth - direct.azimuth) < 1e-10 and abs(horizon.elevation - direct.elevation) < 1e-10
    assert abs(horizon.range - direct.range) < 1e-7


@pytest.mark.parametrize("frame", [TEME, ITRF, ReferenceFrame.J2000, ReferenceFrame.GCRS])
def test_horizon_topocentric_round_trip_with_rates(frame):
    site = GeodeticPosition(-0.5, 2.2, 0.8)
    target = CartesianState(EPOCH, TEME, cv([-4800.0, 3800.0, -3900.0]), cv([-2.0, -5.5, 3.5]))
    horizon = HorizonState.from_cartesian(site.get_state_at_epoch(EPOCH), target)
    topocentric = TopocentricState.from_horizon_state(horizon, frame)
    assert topocentric.reference_frame == frame and topocentric.origin_state.reference_frame == frame
    back = HorizonState.from_topocentric_state(topocentric).elements
    e = horizon.elements
    for name, tolerance in (
        ("azimuth", 1e-11),
        ("elevation", 1e-11),
        ("range", 1e-8),
        ("range_rate", 1e-11),
        ("azimuth_rate", 1e-13),
        ("elevation_rate", 1e-13),
    ):
        assert abs(getattr(back, name) - getattr(e, name)) < tolerance, name
    # The topocentric rates are those of the target's motion in that frame (to the difference
    # between the TEME and the ITRF paths into the celestial frames).
    expected = observation(site, target.to_reference_frame(frame, norvane.enums.PerformancePriority.Balanced), frame)
    for name, tolerance in (("right_ascension_rate", 1e-10), ("declination_rate", 1e-10), ("range_rate", 1e-6)):
        assert abs(getattr(topocentric.elements, name) - getattr(expected.elements, name)) < tolerance, name


def test_conversions_without_range_or_angles():
    observer = GeodeticPosition(0.3, 0.2, 0.0).get_state_at_epoch(EPOCH)
    west = HorizonState(EPOCH, HorizonElements(3 * math.pi / 2, 0.4), observer)
    topocentric = TopocentricState.from_horizon_state(west, TEME)
    assert abs(topocentric.elements.range - 1.0) < 1e-9 and topocentric.elements.right_ascension_rate is None
    back = HorizonState.from_topocentric_state(
        TopocentricState(
            EPOCH,
            TopocentricElements(topocentric.elements.right_ascension, topocentric.elements.declination),
            TEME,
            topocentric.origin_state,
        )
    ).elements
    assert back.range is None and abs(back.azimuth - 3 * math.pi / 2) < 1e-9 and abs(back.elevation - 0.4) < 1e-9
    with pytest.raises(ValueError, match="^right_ascension and declination are required$"):
        HorizonState.from_topocentric_state(TopocentricState(EPOCH, TopocentricElements(1.0, None), TEME, observer))
    zenith = HorizonState(
        EPOCH,
        HorizonElements(0.0, math.pi / 2)
        .with_range(500.0)
        .with_range_rate(1.0)
        .with_azimuth_rate(0.1)
        .with_elevation_rate(0.0),
        observer,
    )
    straight_up = TopocentricState.from_horizon_state(zenith, TEME).elements
    assert straight_up.right_ascension_rate is None and straight_up.range_rate == 1.0
