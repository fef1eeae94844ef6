"""Independent numpy geometry for observations: light time by fixed-point iteration, angles and
their rates, and the radial / in-track / cross-track axes."""

import math

import numpy as np

C = 299792.458


def light_time(rho, v, iterations=60):
    """Light time of a target moving with v, seen along rho at reception, by fixed-point iteration."""
    tau = 0.0
    for _ in range(iterations):
        tau = np.linalg.norm(rho - v * tau) / C
    return tau


def retarded(rho, v):
    return rho - v * light_time(rho, v)


def angles(p):
    return math.atan2(p[1], p[0]), math.atan2(p[2], math.hypot(p[0], p[1]))


def angle_rates(rho, rho_dot, v, correct, dt=1e-2):
    """Right-ascension and declination rates by central differences of the (retarded) angles."""

    def at(t):
        p = rho + rho_dot * t
        return angles(retarded(p, v) if correct else p)

    (a1, d1), (a0, d0) = at(dt), at(-dt)
    return math.remainder(a1 - a0, 2 * math.pi) / (2 * dt), (d1 - d0) / (2 * dt)


def ric_axes(r, v):
    radial = r / np.linalg.norm(r)
    cross = np.cross(r, v)
    cross /= np.linalg.norm(cross)
    return np.array([radial, np.cross(cross, radial), cross])


def unit(alpha, delta):
    return np.array([math.cos(delta) * math.cos(alpha), math.cos(delta) * math.sin(alpha), math.sin(delta)])
