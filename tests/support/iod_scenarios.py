"""Angles-only observations of a two-body truth flown with scipy (DOP853), seen from ground sites
placed with pyerfa (geodetic to geocentric, turned by the Earth rotation angle) and labelled
TEME: geometric right ascension and declination, no light time."""

import functools
import math

import erfa
import numpy as np
from scipy.integrate import solve_ivp

from norvane.bodies import Sensor
from norvane.elements import CartesianState, CartesianVector, TopocentricElements, TopocentricState
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.estimation import Observation
from norvane.time import ModifiedJulianDate, TimeSpan

MU = 398600.4418
TEME = ReferenceFrame.TEME
EPOCH = ModifiedJulianDate(57750, 0, TimeSystem.UTC)  # inside the fixture EOP tables
OMEGA = 7.292115e-5  # rad/s
SITE_A = (-1.9, 0.6, 120.0)  # longitude [rad], latitude [rad], height [m]
SITE_B = (-1.7, 0.5, 2500.0)

# name: initial position [km], initial velocity [km/s], observation times [s], one site per time
SCENARIOS = {
    "leo": ([7000.0, 0.0, 0.0], [0.0, 6.5, 3.8], [0.0, 60.0, 130.0], [SITE_A] * 3),
    "leo-two-sites": ([7000.0, 0.0, 0.0], [0.0, 6.5, 3.8], [0.0, 60.0, 130.0], [SITE_A, SITE_B, SITE_A]),
    "eccentric": ([8000.0, 0.0, 0.0], [0.0, 8.5, 4.0], [0.0, 120.0, 240.0], [SITE_A] * 3),
    "meo": ([26560.0, 0.0, 0.0], [0.0, 2.4, 3.0], [0.0, 600.0, 1200.0], [SITE_A] * 3),
    "geo": ([42164.0, 0.0, 50.0], [0.0, 3.0746, 0.05], [0.0, 1200.0, 2400.0], [SITE_A] * 3),
}


def cv(a):
    return CartesianVector(*map(float, a))


def vec(v):
    return np.array([v.x, v.y, v.z])


def _two_body(_t, y):
    r = y[:3]
    return np.concatenate([y[3:], -MU * r / np.linalg.norm(r) ** 3])


def site(longitude, latitude, height_m, t):
    """Inertial position and velocity [km, km/s] of a ground site t seconds after EPOCH."""
    r = np.array(erfa.gd2gc(1, longitude, latitude, height_m)) / 1000.0
    angle = erfa.era00(2400000.5 + 57750, t / 86400.0)
    c, s = math.cos(angle), math.sin(angle)
    p = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]]) @ r
    return p, np.cross([0.0, 0.0, OMEGA], p)


def line_of_sight(alpha, delta):
    return np.array([math.cos(delta) * math.cos(alpha), math.cos(delta) * math.sin(alpha), math.sin(delta)])


class Scenario:
    """observations, true slant ranges, site positions and the true middle state (6 values)."""

    def __init__(self, r0, v0, times, sites):
        arc = solve_ivp(
            _two_body, (0.0, times[-1]), np.array(r0 + v0), method="DOP853", t_eval=times, rtol=1e-13, atol=1e-12
        )
        self.observations, self.ranges, self.sites, self.angles = [], [], [], []
        for k, t in enumerate(times):
            position, velocity = site(*sites[k], t)
            d = arc.y[:3, k] - position
            epoch = EPOCH + TimeSpan.from_seconds(t)
            observer = CartesianState(epoch, TEME, cv(position), cv(velocity))
            alpha = math.atan2(d[1], d[0]) % (2 * math.pi)
            delta = math.atan2(d[2], math.hypot(d[0], d[1]))
            elements = TopocentricElements(alpha, delta)
            self.observations.append(Observation(Sensor(), TopocentricState(epoch, elements, TEME, observer)))
            self.ranges.append(float(np.linalg.norm(d)))
            self.sites.append(position)
            self.angles.append((alpha, delta))
        self.times = times
        self.truth = arc.y[:, 1]

    def errors(self, state):
        """Position [km] and velocity [km/s] distances of a state from the middle truth."""
        return (
            float(np.linalg.norm(vec(state.position) - self.truth[:3])),
            float(np.linalg.norm(vec(state.velocity) - self.truth[3:])),
        )


@functools.cache
def scenario(name):
    return Scenario(*SCENARIOS[name])
