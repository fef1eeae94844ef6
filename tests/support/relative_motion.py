"""Independent references for chief-relative motion: the Hill equations' matrix exponential
(scipy) and the targeting system transcribed from it, solved with numpy."""

import numpy as np
from scipy.linalg import expm


def hill_matrix(n):
    a = np.zeros((6, 6))
    a[0:3, 3:6] = np.eye(3)
    a[3, 0], a[3, 4], a[4, 3], a[5, 2] = 3 * n * n, 2 * n, -2 * n, -n * n
    return a


def phi(n, t):
    return expm(hill_matrix(n) * t)


def to_hill(n, r, v):
    return np.concatenate([r, np.asarray(v) - np.cross([0.0, 0.0, n], r)])


def reference_system(n, r0, v0, burn_offsets, arrival, center, velocity=None):
    """Position rows times n, then the Hill velocity rows; the right-hand side cancels the drift.
    Offsets are seconds after the initial epoch."""
    m = 3 if velocity is None else 6
    blocks = []
    for offset in burn_offsets:
        p = phi(n, arrival - offset)
        blocks.append(np.vstack([n * p[0:3, 3:6], p[3:6, 3:6]])[:m])
    a = np.hstack(blocks)
    drift = phi(n, arrival) @ to_hill(n, np.asarray(r0), v0)
    b = n * (np.asarray(center) - drift[:3])
    if velocity is not None:
        b = np.concatenate([b, to_hill(n, np.asarray(center), velocity)[3:] - drift[3:]])
    return a, b


def minimum_norm_impulses(n, r0, v0, burn_offsets, arrival, center, velocity=None):
    """numpy's exact (square) or least-squares minimum-norm impulses, one row per burn."""
    a, b = reference_system(n, r0, v0, burn_offsets, arrival, center, velocity)
    x = np.linalg.solve(a, b) if a.shape[0] == a.shape[1] else np.linalg.lstsq(a, b, rcond=None)[0]
    return x.reshape(-1, 3)
