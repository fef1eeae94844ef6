"""Shared pieces of the relative-motion tests: epochs inside the fixture tables, a circular chief
arc, numpy RIC axes and the Hill closed form evaluated independently (scipy's matrix exponential)."""

import math

import numpy as np

from norvane.elements import CartesianState, CartesianVector, Ephemeris
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.propagation import ClohessyWiltshireModel
from norvane.time import ModifiedJulianDate, TimeSpan
from support.relative_motion import phi

MU = 398600.4418
RADIUS = 6378.137 + 500.0
N = math.sqrt(MU / RADIUS**3)
PERIOD = 2 * math.pi / N
MODEL = ClohessyWiltshireModel(N)
T0 = ModifiedJulianDate(57750, 0, TimeSystem.UTC)  # inside the fixture tables


def at(seconds, start=T0):
    return start + TimeSpan.from_seconds(seconds)


def seconds(epoch, start=T0):
    return (epoch - start).in_seconds()


def vec(values):
    return CartesianVector(*[float(v) for v in values])


def ric_state(epoch, position, velocity):
    return CartesianState(epoch, ReferenceFrame.RIC, vec(position), vec(velocity))


def xyz(vector):
    return np.array([vector.x, vector.y, vector.z])


def ric_axes(r, v):
    radial = r / np.linalg.norm(r)
    cross = np.cross(r, v) / np.linalg.norm(np.cross(r, v))
    return np.array([radial, np.cross(cross, radial), cross])


def circular_chief(start=T0, duration=PERIOD, step=60.0, inclination=0.9):
    """A circular Keplerian chief arc of the model's mean motion, knots every `step` seconds."""
    speed = math.sqrt(MU / RADIUS)
    states = []
    for k in range(int(duration // step) + 1):
        u = N * k * step
        r = RADIUS * np.array([math.cos(u), math.sin(u) * math.cos(inclination), math.sin(u) * math.sin(inclination)])
        v = speed * np.array([-math.sin(u), math.cos(u) * math.cos(inclination), math.cos(u) * math.sin(inclination)])
        states.append(CartesianState(at(k * step, start), ReferenceFrame.TEME, vec(r), vec(v)))
    return Ephemeris.from_teme_states("chief", states)


def hill_state(n, r, v_static):
    r = np.asarray(r, float)
    return np.concatenate([r, np.asarray(v_static, float) - np.cross([0.0, 0.0, n], r)])


def static_state(n, x):
    return np.concatenate([x[:3], x[3:] + np.cross([0.0, 0.0, n], x[:3])])


def closed_form(n, r0, v0, t, burns=()):
    """The static-convention state at t seconds from r0, v0 (static) at 0 after every given
    (offset, delta-v) impulse, propagated by the exponential of the Hill matrix."""
    x = hill_state(n, r0, v0)
    clock = 0.0
    for offset, dv in sorted(burns, key=lambda b: b[0]):
        x = phi(n, offset - clock) @ x
        x[3:] += dv
        clock = offset
    return static_state(n, phi(n, t - clock) @ x)
