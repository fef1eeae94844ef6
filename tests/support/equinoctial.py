"""Independent two-body helpers for the covariance and equinoctial tests (textbook formulas in
numpy, no norvane code)."""

import math

import numpy as np

EGM96_MU = 398600.4415


def kepler_eccentric_anomaly(m, e):
    big_e = m if e < 0.8 else math.pi
    for _ in range(50):
        step = (big_e - e * math.sin(big_e) - m) / (1.0 - e * math.cos(big_e))
        big_e -= step
        if abs(step) < 1e-16:
            break
    return big_e


def coe_to_rv(a, e, i, raan, argp, m, mu=EGM96_MU):
    """Position [km] and velocity [km/s] of classical elements (mean anomaly)."""
    big_e = kepler_eccentric_anomaly(m, e)
    root = math.sqrt(1.0 - e * e)
    r_pf = np.array([a * (math.cos(big_e) - e), a * root * math.sin(big_e), 0.0])
    scale = math.sqrt(mu * a) / (a * (1.0 - e * math.cos(big_e)))
    v_pf = np.array([-scale * math.sin(big_e), scale * root * math.cos(big_e), 0.0])

    def rz(t):
        c, s = math.cos(t), math.sin(t)
        return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])

    def rx(t):
        c, s = math.cos(t), math.sin(t)
        return np.array([[1.0, 0.0, 0.0], [0.0, c, -s], [0.0, s, c]])

    q = rz(raan) @ rx(i) @ rz(argp)
    return q @ r_pf, q @ v_pf


def equinoctial_to_rv(x, mu=EGM96_MU):
    """[a, af, ag, chi, psi, L] (prograde set) to position and velocity."""
    a, af, ag, chi, psi, lon = x
    e = math.hypot(af, ag)
    varpi = math.atan2(ag, af)
    raan = math.atan2(chi, psi)
    i = 2.0 * math.atan(math.hypot(chi, psi))
    return coe_to_rv(a, e, i, raan, varpi - raan, lon - varpi, mu)


def equinoctial_of_coe(a, e, i, raan, argp, m):
    t = math.tan(i / 2.0)
    return np.array(
        [
            a,
            e * math.cos(raan + argp),
            e * math.sin(raan + argp),
            t * math.sin(raan),
            t * math.cos(raan),
            (raan + argp + m) % (2.0 * math.pi),
        ]
    )


# Steps for the central differences: a in km, the four ratios and L in radians-sized units.
FD_STEPS = np.array([1e-3, 1e-7, 1e-7, 1e-7, 1e-7, 1e-7])


def jacobian_by_differences(x, mu=EGM96_MU):
    """d(r, v)/d(a, af, ag, chi, psi, L) by central differences."""
    jac = np.zeros((6, 6))
    for k in range(6):
        up, down = np.array(x, float), np.array(x, float)
        up[k] += FD_STEPS[k]
        down[k] -= FD_STEPS[k]
        ru, vu = equinoctial_to_rv(up, mu)
        rd, vd = equinoctial_to_rv(down, mu)
        jac[:, k] = (np.concatenate([ru, vu]) - np.concatenate([rd, vd])) / (2.0 * FD_STEPS[k])
    return jac


def ric_rotation(r, v):
    """Rows R, I, C of the reference state's RIC axes."""
    radial = r / np.linalg.norm(r)
    h = np.cross(r, v)
    cross = h / np.linalg.norm(h)
    return np.vstack([radial, np.cross(cross, radial), cross])


def random_covariance(rng, scales):
    """A symmetric positive-definite matrix whose axes have roughly the given sigmas."""
    n = len(scales)
    q, _ = np.linalg.qr(rng.standard_normal((n, n)))
    core = q @ np.diag(rng.uniform(0.5, 2.0, n)) @ q.T
    d = np.diag(scales)
    m = d @ core @ d
    return (m + m.T) / 2.0


def rv_to_coe(r, v, mu=EGM96_MU):
    """Classical elements (a, e, i, raan, argp, mean anomaly) of a position and velocity (elliptic,
    inclined, not circular to rounding)."""
    r, v = np.asarray(r, float), np.asarray(v, float)
    h = np.cross(r, v)
    radius = np.linalg.norm(r)
    a = 1.0 / (2.0 / radius - v @ v / mu)
    e_vec = np.cross(v, h) / mu - r / radius
    e = np.linalg.norm(e_vec)
    unit_h = h / np.linalg.norm(h)
    i = math.acos(unit_h[2])
    raan = math.atan2(h[0], -h[1]) % (2.0 * math.pi)
    node = np.array([math.cos(raan), math.sin(raan), 0.0])
    argp = math.atan2(np.cross(node, e_vec) @ unit_h, node @ e_vec) % (2.0 * math.pi)
    nu = math.atan2(np.cross(e_vec, r) @ unit_h, e_vec @ r)
    big_e = 2.0 * math.atan(math.sqrt((1.0 - e) / (1.0 + e)) * math.tan(nu / 2.0))
    return a, e, i, raan, argp, (big_e - e * math.sin(big_e)) % (2.0 * math.pi)
