"""Time per step of our extended and unscented filters beside filterpy's `ExtendedKalmanFilter`
and `UnscentedKalmanFilter`, on the same angles-and-range observations of a low orbit at 60 s and
600 s gaps. Both sides fly point-mass gravity: ours through the satellite integrator (reached
through the test-only module, which can fit a point-mass force), filterpy's through a numpy RK4
two-body propagator (with the variational equations for the EKF's transition matrix). The goal
is a ratio of at least 20 per step.

    .venv/bin/python benchmarks/bench_kalman_filters.py [--steps 100]
"""

import argparse
import math
import os
import sys
import time

import numpy as np
from scipy.integrate import solve_ivp

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
os.environ.setdefault("NORVANE_ASSET_DIRECTORY", os.path.join(ROOT, "tests", "data", "datadir"))
sys.path.insert(0, os.environ.get("NORVANE_TESTING_MODULE_DIR", os.path.join(ROOT, "build", "cpp-tests", "testing")))

import _norvane_testing  # noqa: E402
from filterpy.common import Q_continuous_white_noise  # noqa: E402
from filterpy.kalman import ExtendedKalmanFilter, MerweScaledSigmaPoints, UnscentedKalmanFilter  # noqa: E402

from support import filter_campaign as fc  # noqa: E402

MU = 398600.4415  # km^3/s^2, the point-mass constant of the test-only force
RK4_STEP = 10.0  # s
TRUTH = np.array(fc.R0 + fc.V0)
A_PRIORI = TRUTH + np.array([0.3, -0.2, 0.1, 3e-5, -2e-5, 1e-5])
P0 = np.diag([1.0, 1.0, 1.0, 1e-6, 1e-6, 1e-6])
R = np.diag([fc.ANGLE_SIGMA**2, fc.ANGLE_SIGMA**2, fc.RANGE_SIGMA**2])


def two_body(x):
    r = x[:3]
    return np.concatenate([x[3:], -MU / np.linalg.norm(r) ** 3 * r])


def two_body_with_stm(y):
    """The state derivative and the transition-matrix derivative dPhi/dt = A Phi."""
    r = y[:3]
    n = np.linalg.norm(r)
    gradient = MU * (3.0 * np.outer(r, r) / n**5 - np.eye(3) / n**3)
    phi = y[6:].reshape(6, 6)
    a = np.zeros((6, 6))
    a[:3, 3:] = np.eye(3)
    a[3:, :3] = gradient
    return np.concatenate([two_body(y[:6]), (a @ phi).ravel()])


def rk4(f, y, dt):
    steps = max(1, math.ceil(abs(dt) / RK4_STEP))
    h = dt / steps
    for _ in range(steps):
        k1 = f(y)
        k2 = f(y + 0.5 * h * k1)
        k3 = f(y + 0.5 * h * k2)
        k4 = f(y + h * k3)
        y = y + h / 6.0 * (k1 + 2 * k2 + 2 * k3 + k4)
    return y


def measure(x, site):
    d = x[:3] - site
    return np.array(
        [math.atan2(d[1], d[0]) % (2 * math.pi), math.atan2(d[2], math.hypot(d[0], d[1])), np.linalg.norm(d)]
    )


def measure_jacobian(x, site):
    d = x[:3] - site
    rho2 = d[0] ** 2 + d[1] ** 2
    rho = math.sqrt(rho2)
    n = np.linalg.norm(d)
    h = np.zeros((3, 6))
    h[0, :3] = [-d[1] / rho2, d[0] / rho2, 0.0]
    h[1, :3] = [-d[0] * d[2] / (n**2 * rho), -d[1] * d[2] / (n**2 * rho), rho / n**2]
    h[2, :3] = d / n
    return h


def residual(a, b):
    y = np.subtract(a, b)
    y[0] = (y[0] + math.pi) % (2 * math.pi) - math.pi
    return y


def campaign(gap, steps, seed=5):
    """Rows [t, site state, ra, dec, range] of observations along the two-body truth."""
    rng = np.random.default_rng(seed)
    times = gap * np.arange(1, steps + 1)
    truth = solve_ivp(
        lambda _, x: two_body(x), (0.0, times[-1]), TRUTH, method="DOP853", t_eval=times, rtol=1e-12, atol=1e-12
    ).y.T
    rows = []
    for k, (t, x) in enumerate(zip(times, truth)):
        p, v = fc.site(*fc.SITES[k % 2], t)
        z = measure(x, p) + rng.standard_normal(3) * [fc.ANGLE_SIGMA, fc.ANGLE_SIGMA, fc.RANGE_SIGMA]
        rows.append([float(t), *p, *v, z[0] % (2 * math.pi), z[1], z[2]])
    return rows, truth[-1]


def process_noise(dt):
    q = np.zeros((6, 6))
    axis = Q_continuous_white_noise(dim=2, dt=dt, spectral_density=1e-15)
    for i in range(3):
        q[np.ix_([i, i + 3], [i, i + 3])] = axis
    return q


class TwoBodyEKF(ExtendedKalmanFilter):
    """filterpy's EKF whose prediction flies the state and its transition matrix together."""

    gap = 0.0

    def predict_x(self, u=0):
        y = rk4(two_body_with_stm, np.concatenate([self.x, np.eye(6).ravel()]), self.gap)
        self.x = y[:6]
        self.F = y[6:].reshape(6, 6)


def run_filterpy_ekf(rows):
    f = TwoBodyEKF(dim_x=6, dim_z=3)
    f.x, f.P, f.R = A_PRIORI.copy(), P0.copy(), R
    previous = 0.0
    start = time.perf_counter()
    for row in rows:
        f.gap = row[0] - previous
        previous = row[0]
        f.Q = process_noise(f.gap)
        f.predict()
        site = np.array(row[1:4])
        f.update(np.array(row[7:]), measure_jacobian, measure, args=(site,), hx_args=(site,), residual=residual)
    return time.perf_counter() - start, f.x


def run_filterpy_ukf(rows):
    points = MerweScaledSigmaPoints(6, alpha=1e-3, beta=2.0, kappa=0.0)
    f = UnscentedKalmanFilter(6, 3, 60.0, measure, lambda x, dt: rk4(two_body, x, dt), points, residual_z=residual)
    f.x, f.P, f.R = A_PRIORI.copy(), P0.copy(), R
    previous = 0.0
    start = time.perf_counter()
    for row in rows:
        gap = row[0] - previous
        previous = row[0]
        f.Q = process_noise(gap)
        f.predict(dt=gap)
        f.update(np.array(row[7:]), site=np.array(row[1:4]))
    return time.perf_counter() - start, f.x


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=100)
    args = parser.parse_args()
    print(f"{args.steps} steps per run; ms per step (final position error in km)")
    for gap in (60.0, 600.0):
        rows, truth = campaign(gap, args.steps)
        for ours, theirs in (("ekf", run_filterpy_ekf), ("ukf", run_filterpy_ukf)):
            seconds, state = _norvane_testing.kalman_point_mass_solve(
                ours, fc.EPOCH.days, list(A_PRIORI), rows, fc.ANGLE_SIGMA, fc.RANGE_SIGMA
            )
            reference_seconds, reference_state = theirs(rows)
            mine = seconds / len(rows) * 1e3
            reference = reference_seconds / len(rows) * 1e3
            print(
                f"  {ours.upper()} gap {gap:5.0f} s: ours {mine:8.3f} ms"
                f" ({np.linalg.norm(np.array(state[:3]) - truth[:3]):.3f}),"
                f" filterpy {reference:8.3f} ms ({np.linalg.norm(reference_state[:3] - truth[:3]):.3f}),"
                f" ratio {reference / mine:6.1f}x"
            )


if __name__ == "__main__":
    main()
