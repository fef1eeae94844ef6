"""Simulated orbit-determination campaigns: a LEO seen by ground stations, observations made in
numpy from a truth trajectory (norvane's integrator or python-sgp4) with pyerfa sites rotated to
TEME by GMST, light time by fixed-point iteration and seeded Gaussian noise."""

import math

import erfa
import numpy as np

from norvane.bodies import Satellite, Sensor
from norvane.elements import CartesianState, CartesianVector, TopocentricElements, TopocentricState
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.estimation import Observation
from norvane.time import ModifiedJulianDate, TimeSpan
from support.observation_geometry import angles, retarded  # noqa: F401  (angles is used by the checks)

TEME = ReferenceFrame.TEME
EARTH_RATE = 7.292115146706979e-5  # rad/s
MU = 398600.4415
# Geodetic latitude, longitude [deg] of the three stations.
STATIONS = ((40.0, -105.0), (-31.9, 115.9), (51.5, 0.0))
START = ModifiedJulianDate(58700, 0, TimeSystem.UTC)
ANGLE_SIGMA = 1e-5  # rad
RANGE_SIGMA = 0.01  # km


def cv(a):
    return CartesianVector(*map(float, a))


def elements_state(a=7000.0, e=0.001, i=math.radians(55.0), raan=0.3, argp=0.5, m=0.1):
    """Two-body TEME position and velocity of classical elements, for the truth's start state."""
    ea = m
    for _ in range(50):
        ea -= (ea - e * math.sin(ea) - m) / (1.0 - e * math.cos(ea))
    p = np.array([a * (math.cos(ea) - e), a * math.sqrt(1 - e * e) * math.sin(ea), 0.0])
    n = math.sqrt(MU / a**3)
    r = a * (1 - e * math.cos(ea))
    v = np.array([-math.sin(ea), math.sqrt(1 - e * e) * math.cos(ea), 0.0]) * a * n * a / r

    def rot(axis, angle):
        c, s = math.cos(angle), math.sin(angle)
        if axis == 3:
            return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
        return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])

    q = rot(3, raan) @ rot(1, i) @ rot(3, argp)
    return q @ p, q @ v


def truth_satellite(r, v, epoch=START):
    return Satellite().with_cartesian_state(CartesianState(epoch, TEME, cv(r), cv(v)))


def site_teme(lat, lon, epoch):
    """Station position and velocity in TEME [km, km/s]: WGS-84 site by pyerfa, turned by GMST."""
    xyz = np.array(erfa.gd2gc(1, math.radians(lon), math.radians(lat), 0.0)) / 1000.0
    mjd = epoch.days + epoch.nanoseconds / 86400e9
    theta = erfa.gmst82(2400000.5, mjd)
    c, s = math.cos(theta), math.sin(theta)
    rot = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])
    r = rot @ xyz
    return r, np.cross([0.0, 0.0, EARTH_RATE], r)


def epoch_at(seconds):
    return START + TimeSpan.from_seconds(float(seconds))


def make_observation(epoch, r, v, site_r, site_v, sensor, rng, with_range=True, shift=0.0):
    """RA and Dec of the light-time-retarded target and the geometric range at reception, with
    Gaussian noise; `shift` adds that many sigmas to every channel."""
    rho = r - site_r
    p = retarded(rho, v)
    ra, dec = angles(p)
    e = TopocentricElements(
        ra + (rng.normal() + shift) * ANGLE_SIGMA / max(abs(math.cos(dec)), 1e-6),
        dec + (rng.normal() + shift) * ANGLE_SIGMA,
    )
    if with_range:
        e.range = float(np.linalg.norm(rho)) + (rng.normal() + shift) * RANGE_SIGMA
    observer = CartesianState(epoch, TEME, cv(site_r), cv(site_v))
    return Observation(sensor, TopocentricState(epoch, e, TEME, observer))


def sensors():
    out = []
    for k in range(len(STATIONS)):
        s = Sensor(angular_noise=ANGLE_SIGMA)
        s.range_noise = RANGE_SIGMA
        s.id = f"station-{k}"
        out.append(s)
    return out


def visible_passes(states, hours=12.0, step=60.0, min_elevation=10.0):
    """(seconds, station index, r, v, site r, site v) of every sample above the elevation mask;
    `states(seconds)` gives the truth TEME (r, v)."""
    out = []
    for t in np.arange(0.0, hours * 3600.0 + 1e-9, step):
        epoch = epoch_at(t)
        r, v = states(t)
        for k, (lat, lon) in enumerate(STATIONS):
            sr, sv = site_teme(lat, lon, epoch)
            up = sr / np.linalg.norm(sr)
            los = r - sr
            if math.degrees(math.asin(los @ up / np.linalg.norm(los))) > min_elevation:
                out.append((t, k, r, v, sr, sv))
    return out


def integrator_states(satellite):
    def states(t):
        s = satellite.get_state_at_epoch(epoch_at(t), TEME)
        return _vec(s.position), _vec(s.velocity)

    return states


def _vec(v):
    return np.array([v.x, v.y, v.z])


def observations_from(samples, seed, shifted=()):
    """Observations of the samples with noise drawn from `seed`; indices in `shifted` are moved by 50 sigma."""
    rng = np.random.default_rng(seed)
    sens = sensors()
    return [
        make_observation(epoch_at(t), r, v, sr, sv, sens[k], rng, shift=50.0 if j in shifted else 0.0)
        for j, (t, k, r, v, sr, sv) in enumerate(samples)
    ]


def sgp4_truth(mean_anomaly_deg=10.0, inclination_deg=55.0, bstar=2e-5):
    """A python-sgp4 LEO near 7000 km at START (AFSPC mode, WGS-72) and its two lines."""
    from sgp4.api import WGS72, Satrec
    from sgp4.exporter import export_tle

    sat = Satrec()
    epoch = START.days + START.nanoseconds / 86400e9 - 33281.0  # days since 1949 Dec 31 0h
    mean_motion = math.sqrt(398600.8 / 7000.0**3) * 60.0  # rad/min
    sat.sgp4init(
        WGS72,
        "a",
        99001,
        epoch,
        bstar,
        0.0,
        0.0,
        0.001,
        0.5,
        math.radians(inclination_deg),
        math.radians(mean_anomaly_deg),
        mean_motion,
        0.3,
    )
    line1, line2 = export_tle(sat)
    return sat, line1, line2


def sgp4_states(sat):
    def states(t):
        jd = 2400000.5 + START.days + START.nanoseconds / 86400e9
        error, r, v = sat.sgp4(jd, t / 86400.0)
        assert error == 0
        return np.array(r), np.array(v)

    return states
