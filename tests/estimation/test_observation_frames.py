"""Observations of a satellite from a ground site in every output frame: the range must not depend
on the frame (site and satellite through one chain, checked against a pyerfa site turned into
TEME), and the light time of an Earth-fixed observation is solved inertially, so that every
frame's observation has no residual against its own satellite."""

import math
import os

import erfa
import numpy as np
import pytest

from norvane.bodies import GroundStation, Satellite, Sensor
from norvane.elements import CartesianState, CartesianVector, GeodeticPosition
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate
from support.paths import DATA

DAY = 57754  # a whole day of the fixture tables: the Earth-orientation values are the row's
EPOCH = ModifiedJulianDate(DAY, 0, TimeSystem.UTC)
SITE = (0.45, 2.1, 0.35)  # latitude, longitude [rad], altitude [km]
FRAMES = [ReferenceFrame.TEME, ReferenceFrame.J2000, ReferenceFrame.GCRS, ReferenceFrame.ITRF, ReferenceFrame.PEF]
MU = 398600.4418


def eop_row(mjd):
    """Polar motion [rad] and UT1 − UTC [s] of one day of the fixture finals 1980 file."""
    with open(os.path.join(DATA, "eop", "finals.1980")) as table:
        lines = table.read().splitlines()
    for line in lines:
        if len(line) > 68 and int(float(line[7:15])) == mjd:
            return float(line[18:27]) * erfa.DAS2R, float(line[37:46]) * erfa.DAS2R, float(line[58:68])
    raise LookupError(mjd)


def site_teme():
    """The WGS-84 site by pyerfa, out of polar motion and turned by GMST 1982 of UT1."""
    xp, yp, dut1 = eop_row(DAY)
    itrf = np.array(erfa.gd2gc(1, SITE[1], SITE[0], SITE[2] * 1000.0)) / 1000.0
    pef = erfa.pom00(xp, yp, 0.0).T @ itrf
    theta = erfa.gmst82(2400000.5, DAY + dut1 / 86400.0)
    c, s = math.cos(theta), math.sin(theta)
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]]) @ pef


def target(kind):
    """A TEME state above the site: a low orbit 1,100 km away or a geostationary one."""
    site = site_teme()
    up = site / np.linalg.norm(site)
    east = np.cross([0.0, 0.0, 1.0], up)
    east /= np.linalg.norm(east)
    if kind == "LEO":
        r = site + 1100.0 * (0.8 * up + 0.6 * east)
        along = np.cross([0.3, -0.2, 1.0], r)
        v = math.sqrt(MU / np.linalg.norm(r)) * along / np.linalg.norm(along)
    else:
        r = 42164.0 * np.array([up[0], up[1], 0.0]) / math.hypot(up[0], up[1])
        v = math.sqrt(MU / 42164.0) * np.cross([0.0, 0.0, 1.0], r) / 42164.0
    state = CartesianState(EPOCH, ReferenceFrame.TEME, CartesianVector(*r), CartesianVector(*v))
    return r, v, Satellite().with_cartesian_state(state)


@pytest.mark.parametrize("kind", ["LEO", "GEO"])
def test_range_is_the_same_in_every_frame_and_matches_pyerfa(kind):
    r, v, satellite = target(kind)
    site = GeodeticPosition(*SITE)
    rho = r - site_teme()
    expected_range = np.linalg.norm(rho)
    sensor = Sensor()
    for frame in FRAMES:
        e = satellite.get_observation_at_epoch(sensor, EPOCH, site, frame).topocentric_state.elements
        # Millimetres: the two chains to J2000 put the site 2 m apart.
        assert e.range == pytest.approx(expected_range, abs=1e-6), frame
        assert e.range_rate == pytest.approx(
            rho @ (v - np.cross([0.0, 0.0, 7.2921158553e-5], site_teme())) / expected_range, abs=1e-9
        ), frame
    # The same through the station's simulated observation with noise-free channels.
    station = GroundStation(site)
    exact = Sensor()
    exact.range_noise, exact.range_rate_noise, exact.angular_noise = 0.0, 0.0, 0.0
    station.add_sensor(exact)
    for frame in FRAMES:
        o = station.get_simulated_observation_at_epoch(exact.id, satellite, EPOCH, frame, 7)
        assert o.topocentric_state.elements.range == pytest.approx(expected_range, abs=1e-6), frame


@pytest.mark.parametrize("kind", ["LEO", "GEO"])
def test_every_frame_has_no_residual_against_its_own_satellite(kind):
    # An Earth-fixed observation solved in the rotating frame missed by the Earth's turn over the
    # light time: 0.3" for the low orbit, 2.1" at GEO.
    _, _, satellite = target(kind)
    site = GeodeticPosition(*SITE)
    sensor = Sensor()
    for frame in FRAMES:
        observation = satellite.get_observation_at_epoch(sensor, EPOCH, site, frame)
        assert observation.light_time_correction
        residual = observation.get_residual(satellite)
        dec = observation.topocentric_state.to_frame(ReferenceFrame.TEME).elements.declination
        sky = math.hypot(residual.right_ascension * math.cos(dec), residual.declination)
        assert sky < 5e-10, (frame, sky)  # 0.1 mas
        assert abs(residual.range) < 1e-6, frame
