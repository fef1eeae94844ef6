"""A simulated low-orbit tracking campaign for the sequential filters: the truth is flown by the
satellite's own integrator, two ground sites placed with pyerfa (geodetic to geocentric, turned by
the Earth rotation angle) see it, and the angles and slant ranges are formed with numpy and
perturbed with seeded Gaussian noise. Observations are labelled TEME without light time."""

import functools
import math

import erfa
import numpy as np

from norvane.bodies import Satellite, Sensor
from norvane.elements import CartesianState, CartesianVector, TopocentricElements, TopocentricState
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.estimation import Observation
from norvane.time import ModifiedJulianDate, TimeSpan

TEME = ReferenceFrame.TEME
EPOCH = ModifiedJulianDate(58700, 0, TimeSystem.UTC)  # inside the tables of tests/data/datadir
OMEGA = 7.292115e-5  # rad/s
SITES = ((-1.9, 0.6, 120.0), (0.4, -0.3, 800.0))  # longitude [rad], latitude [rad], height [m]
ANGLE_SIGMA = 2e-5  # rad
RANGE_SIGMA = 0.02  # km
R0 = [7000.0, 0.0, 0.0]
V0 = [0.0, 5.8, 4.9]


def cv(a):
    return CartesianVector(*map(float, a))


def vec(v):
    return np.array([v.x, v.y, v.z])


def state_vector(state):
    return np.concatenate([vec(state.position), vec(state.velocity)])


def site(longitude, latitude, height_m, t):
    """Inertial position and velocity [km, km/s] of a ground site t seconds after EPOCH."""
    r = np.array(erfa.gd2gc(1, longitude, latitude, height_m)) / 1000.0
    angle = erfa.era00(2400000.5 + EPOCH.days, t / 86400.0)
    c, s = math.cos(angle), math.sin(angle)
    p = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]]) @ r
    return p, np.cross([0.0, 0.0, OMEGA], p)


def truth_satellite():
    return Satellite().with_cartesian_state(CartesianState(EPOCH, TEME, cv(R0), cv(V0)))


def observe(position, t, site_index, rng, sensor, with_range=True, outlier_sigmas=0.0):
    """One observation of a TEME position from a site, with noise drawn from rng."""
    p, v = site(*SITES[site_index], t)
    d = position - p
    alpha = math.atan2(d[1], d[0]) % (2 * math.pi)
    delta = math.atan2(d[2], math.hypot(d[0], d[1]))
    noise = rng.standard_normal(3)
    alpha += (noise[0] + outlier_sigmas) * ANGLE_SIGMA / math.cos(delta)
    delta += (noise[1] + outlier_sigmas) * ANGLE_SIGMA
    elements = TopocentricElements(alpha % (2 * math.pi), delta)
    if with_range:
        elements = elements.with_range(float(np.linalg.norm(d)) + (noise[2] + outlier_sigmas) * RANGE_SIGMA)
    epoch = EPOCH + TimeSpan.from_seconds(t)
    observer = CartesianState(epoch, TEME, cv(p), cv(v))
    observation = Observation(sensor, TopocentricState(epoch, elements, TEME, observer))
    return observation.with_light_time_correction(False)


def sensor(index):
    s = Sensor(ANGLE_SIGMA).with_id(f"site-{index}")
    s.range_noise = RANGE_SIGMA
    return s


@functools.cache
def truth_states(times):
    sat = truth_satellite()
    return [state_vector(sat.get_state_at_epoch(EPOCH + TimeSpan.from_seconds(t), TEME)) for t in times]


def campaign(times, seed=7, outliers=()):
    """Observations at the given times (alternating sites) and the truth state vectors."""
    rng = np.random.default_rng(seed)
    sensors = [sensor(0), sensor(1)]
    truths = truth_states(tuple(times))
    observations = []
    for k, (t, truth) in enumerate(zip(times, truths)):
        shift = 50.0 if k in outliers else 0.0
        observations.append(observe(truth[:3], t, k % 2, rng, sensors[k % 2], outlier_sigmas=shift))
    return observations, truths


def a_priori(offset_km=(0.3, -0.2, 0.1), offset_km_s=(3e-5, -2e-5, 1e-5)):
    """The truth's start state moved by a known offset."""
    state = CartesianState(EPOCH, TEME, cv(np.array(R0) + offset_km), cv(np.array(V0) + offset_km_s))
    return Satellite().with_cartesian_state(state)
