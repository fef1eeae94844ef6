"""The success model from Python: RPOSuccessModel.evaluate of a six-hour requirement sampled at
60 s under range, range-rate and lighting gates (minimum Sun angle, chaser eclipse), with
navigation sigmas and two dispersing burns, beside a numpy/scipy transcription of the same
evaluation (vectorised closed-form states, the same low-precision Sun series, scipy's ndtr, a
numpy Simpson rule for the joint probabilities). Goal: at least 50x. The two probabilities are
checked against each other first.

Run on demand:  .venv/bin/python -m pytest benchmarks/bench_rpo_success.py -s
"""

import math
import os
import shutil
import tempfile
import time
from collections import deque
from pathlib import Path

import numpy as np
from scipy import special

# The lighting gates put epochs in TT: read the fixture Earth-orientation tables from a private copy.
_TABLES = Path(tempfile.mkdtemp(prefix="norvane-bench-rpo-success-")) / "eop"
shutil.copytree(Path(__file__).resolve().parent.parent / "tests" / "data" / "eop", _TABLES)
os.environ.setdefault("NORVANE_ASSET_DIRECTORY", str(_TABLES))

from norvane.elements import CartesianState, CartesianVector, Ephemeris  # noqa: E402
from norvane.enums import ReferenceFrame, TimeSystem  # noqa: E402
from norvane.propagation import (  # noqa: E402
    ClohessyWiltshireModel,
    ClosedFormTrajectory,
    RPOConstraints,
    RPODispersion,
    RPONavigationSigmas,
    RPORequirement,
    RPOSuccessModel,
    RPOWindow,
)
from norvane.time import ModifiedJulianDate, TimeSpan  # noqa: E402

MU = 398600.4418
RADIUS = 6878.137
EARTH_RADIUS = 6378.137
AU = 149597870.7
N = math.sqrt(MU / RADIUS**3)
MODEL = ClohessyWiltshireModel(N)
T0 = ModifiedJulianDate(57800, 0, TimeSystem.UTC)
SPAN, STEP, REQUIRED = 6 * 3600.0, 60.0, 2400.0
SIGMAS = np.array([0.01, 0.03, 0.01])
FRACTION = 0.01
BURNS = [(3600.0, np.array([0.0004, 0.0, 0.0001])), (3 * 3600.0, np.array([0.0, -0.0006, 0.0]))]
X0_HILL = np.array([0.5, -2.0, 0.3, 0.0005, -2 * N * 0.5, 0.0])  # a closed relative ellipse
GATES = {"minimum_range": 0.5, "maximum_range": 5.0, "maximum_range_rate": 0.005, "minimum_sun_angle": 0.1}
INCLINATION = 0.9


def at(seconds):
    return T0 + TimeSpan.from_seconds(seconds)


def chief_state(t):
    u = N * np.asarray(t, float)
    speed = math.sqrt(MU / RADIUS)
    ci, si = math.cos(INCLINATION), math.sin(INCLINATION)
    r = RADIUS * np.stack([np.cos(u), np.sin(u) * ci, np.sin(u) * si], axis=-1)
    v = speed * np.stack([-np.sin(u), np.cos(u) * ci, np.cos(u) * si], axis=-1)
    return r, v


def native_inputs():
    knots = np.arange(0.0, SPAN + 121.0, 60.0)
    r, v = chief_state(knots)
    states = [
        CartesianState(at(t), ReferenceFrame.TEME, CartesianVector(*p), CartesianVector(*q))
        for t, p, q in zip(knots, r, v, strict=True)
    ]
    chief = Ephemeris.from_teme_states("chief", states)
    static = X0_HILL[3:] + np.cross([0.0, 0.0, N], X0_HILL[:3])
    start = CartesianState(T0, ReferenceFrame.RIC, CartesianVector(*X0_HILL[:3]), CartesianVector(*static))
    trajectory = ClosedFormTrajectory.coast(MODEL, start, at(SPAN))
    gates = RPOConstraints()
    for name, value in GATES.items():
        setattr(gates, name, value)
    gates.allow_sensor_eclipse = False
    window = RPOWindow(T0, at(SPAN))
    limited = RPOConstraints()
    limited.minimum_duration = TimeSpan.from_seconds(REQUIRED)
    requirement = RPORequirement.condition_window(window, limited, "condition window")
    model = RPOSuccessModel(
        MODEL, chief, RPODispersion(RPONavigationSigmas(*SIGMAS), FRACTION), T0, TimeSpan.from_seconds(STEP)
    ).with_burns([at(t) for t, _ in BURNS], [CartesianVector(*dv) for _, dv in BURNS])
    return model, trajectory, gates, requirement


# --- the numpy/scipy transcription -------------------------------------------------------------


def cw_phi(t):
    """Hill-convention transition matrices, shape (len(t), 6, 6)."""
    t = np.atleast_1d(np.asarray(t, float))
    s, c, tau = np.sin(N * t), np.cos(N * t), N * t
    p = np.zeros((t.size, 6, 6))
    p[:, 0, 0], p[:, 0, 3], p[:, 0, 4] = 4 - 3 * c, s / N, 2 * (1 - c) / N
    p[:, 1, 0], p[:, 1, 1], p[:, 1, 3], p[:, 1, 4] = 6 * (s - tau), 1, -2 * (1 - c) / N, (4 * s - 3 * tau) / N
    p[:, 2, 2], p[:, 2, 5] = c, s / N
    p[:, 3, 0], p[:, 3, 3], p[:, 3, 4] = 3 * N * s, c, 2 * s
    p[:, 4, 0], p[:, 4, 3], p[:, 4, 4] = -6 * N * (1 - c), -2 * s, 4 * c - 3
    p[:, 5, 2], p[:, 5, 5] = -N * s, c
    return p


S = np.eye(6)
S[3, 1], S[4, 0] = -N, N
S_INV = np.linalg.inv(S)


def static_phi(t):
    return S @ cw_phi(t) @ S_INV


def sun_position(days_tt):
    deg = math.pi / 180
    m = np.mod(357.528 + 0.9856003 * days_tt, 360.0) * deg
    lam = np.mod(280.46 + 0.9856474 * days_tt + 1.915 * np.sin(m) + 0.02 * np.sin(2 * m), 360.0) * deg
    r = AU * (1.00014 - 0.01671 * np.cos(m) - 0.00014 * np.cos(2 * m))
    eps = (23.439 - 4e-7 * days_tt) * deg
    return np.stack([r * np.cos(lam), r * np.cos(eps) * np.sin(lam), r * np.sin(eps) * np.sin(lam)], axis=-1)


def shadow_margin(p, sun):
    s_hat = sun / np.linalg.norm(sun, axis=-1, keepdims=True)
    a = np.sum(p * s_hat, axis=-1)
    d = np.linalg.norm(p - a[..., None] * s_hat, axis=-1)
    lit = np.where(d < EARTH_RADIUS, a, np.sqrt(a * a + (d - EARTH_RADIUS) ** 2))
    dark = np.where(d >= EARTH_RADIUS, d - EARTH_RADIUS, -np.minimum(-a, EARTH_RADIUS - d))
    return np.where(a >= 0, lit, dark)


def lighting(rel, chief_r, axes, sun):
    chaser = chief_r + np.einsum("...ji,...j->...i", axes, rel)
    a, b = chief_r - chaser, sun - chaser
    cos = np.sum(a * b, axis=-1) / (np.linalg.norm(a, axis=-1) * np.linalg.norm(b, axis=-1))
    return np.arccos(np.clip(cos, -1, 1)), shadow_margin(chaser, sun)


def ric_axes(r, v):
    radial = r / np.linalg.norm(r, axis=-1, keepdims=True)
    h = np.cross(r, v)
    cross = h / np.linalg.norm(h, axis=-1, keepdims=True)
    return np.stack([radial, np.cross(cross, radial), cross], axis=-2)


def covariance(t1, t2, burns):
    p0 = np.diag(np.concatenate([SIGMAS**2, [0, 0, 0]]))
    c = static_phi(t1)[0] @ p0 @ static_phi(t2)[0].T
    for tb, dv in burns:
        if tb <= t1 and tb <= t2:
            q = (FRACTION * np.linalg.norm(dv)) ** 2 / 3
            c += q * static_phi(t1 - tb)[0][:, 3:] @ static_phi(t2 - tb)[0][:, 3:].T
    return c


def phi2(zj, zk, rho):
    if zj == math.inf:
        return special.ndtr(zk)
    if zk == math.inf:
        return special.ndtr(zj)
    if rho >= 0.9999:
        return special.ndtr(min(zj, zk))
    if rho <= -0.9999:
        return max(special.ndtr(zj) + special.ndtr(zk) - 1, 0.0)
    theta = math.asin(rho)
    t = np.linspace(0.0, theta, 129)
    f = np.exp(-(zj * zj + zk * zk - 2 * zj * zk * np.sin(t)) / (2 * np.cos(t) ** 2))
    w = np.ones(129)
    w[1:-1:2], w[2:-1:2] = 4, 2
    return min(max(special.ndtr(zj) * special.ndtr(zk) + (w @ f) * (theta / 128) / 3 / (2 * math.pi), 0.0), 1.0)


def numpy_evaluate(tt_offset_days):
    parts = max(math.ceil(SPAN / STEP), 1)
    t = SPAN * np.arange(parts + 1) / parts
    x = static_phi(t) @ (S @ X0_HILL)
    rel, vel = x[:, :3], x[:, 3:]
    chief_r, chief_v = chief_state(t)
    axes = ric_axes(chief_r, chief_v)
    sun = sun_position(57800 + t / 86400.0 + tt_offset_days + 2400000.5 - 2451545.0)
    rho = np.linalg.norm(rel, axis=1)
    rate = np.sum(rel * vel, axis=1) / rho
    sun_angle, sensor = lighting(rel, chief_r, axes, sun)
    margins = np.stack(
        [
            rho - GATES["minimum_range"],
            GATES["maximum_range"] - rho,
            GATES["maximum_range_rate"] - np.abs(rate),
            sun_angle - GATES["minimum_sun_angle"],
            sensor,
        ],
        axis=1,
    )
    worst = margins.min(axis=1)
    # The slide over start samples with a monotonic queue.
    best, value, j, window, pushed = (0, parts), -math.inf, 0, deque(), 0
    for f in range(parts + 1):
        j = max(j, f)
        while j <= parts and t[j] - t[f] < REQUIRED:
            j += 1
        if j > parts:
            break
        while pushed <= j:
            while window and worst[window[-1]] >= worst[pushed]:
                window.pop()
            window.append(pushed)
            pushed += 1
        while window[0] < f:
            window.popleft()
        if worst[window[0]] > value:
            best, value = (f, j), worst[window[0]]
    o, e = best
    records = []
    for g in range(margins.shape[1]):
        idx = sorted({o + k * (e - o) // 8 for k in range(9)} | {o + int(np.argmin(margins[o : e + 1, g]))})
        gate_records = []
        for c in idx:
            r, v, rr = rel[c], vel[c], rho[c]
            grad = np.zeros(6)
            if g == 0:
                grad[:3] = r / rr
            elif g == 1:
                grad[:3] = -r / rr
            elif g == 2:
                sgn = 1.0 if rate[c] < 0 else -1.0
                grad[:3], grad[3:] = sgn * (v - r / rr * rate[c]) / rr, sgn * r / rr
            else:
                h = max(0.001 * rr, 1e-6)
                steps = np.concatenate([r + h * np.eye(3), r - h * np.eye(3)])
                angle, shadow = lighting(steps, chief_r[c], axes[c], sun[c])
                values = angle if g == 3 else shadow
                grad[:3] = (values[:3] - values[3:]) / (2 * h)
            cov = covariance(t[c], t[c], BURNS)
            sigma = math.sqrt(max(grad @ cov @ grad, 0.0))
            z = margins[c, g] / sigma if sigma > 0 else (math.inf if margins[c, g] >= 0 else -math.inf)
            gate_records.append((z, t[c], grad, sigma))
        gate_records.sort(key=lambda rec: rec[0])
        records.append(gate_records[0])
        records.extend(rec for rec in gate_records[1:] if rec[0] <= 5.0)  # sorted, so the cut is a prefix
    records.sort(key=lambda rec: rec[0])
    chosen, correlations = [], []
    for z, tc, grad, sigma in records:
        row = []
        for _, te, ge, se in chosen:
            rho_ = ge @ covariance(te, tc, BURNS) @ grad / (se * sigma) if se > 0 and sigma > 0 else 0.0
            rho_ = min(max(rho_, -1.0), 1.0) if math.isfinite(rho_) else 0.0
            if rho_ > 0.9:
                break
            row.append(rho_)
        else:
            chosen.append((z, tc, grad, sigma))
            correlations.append(row)
    p = special.ndtr(chosen[0][0])
    for k in range(1, len(chosen)):
        p *= min(
            min(max(phi2(chosen[j][0], chosen[k][0], correlations[k][j]) / special.ndtr(chosen[j][0]), 0), 1)
            for j in range(k)
        )
    return min(max(p, 0.0), 1.0)


def timed(call, repeats):
    best = math.inf
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
    return best, result


def test_success_model_evaluation_per_second():
    model, trajectory, gates, requirement = native_inputs()
    tt = T0.to_system(TimeSystem.TT)
    tt_offset = (tt.days - T0.days) + (tt.nanoseconds - T0.nanoseconds) / 86400e9
    native_s, success = timed(lambda: model.evaluate(trajectory, gates, [requirement]), 20)
    numpy_s, probability = timed(lambda: numpy_evaluate(tt_offset), 3)
    assert 0.0 < success.probability < 1.0
    assert math.isclose(success.probability, probability, rel_tol=1e-6), (success.probability, probability)
    print(
        f"\nsuccess model, 6 h at 60 s, 5 gates, 2 burns: P = {success.probability:.6f}; native "
        f"{native_s * 1e3:.3f} ms, numpy/scipy {numpy_s * 1e3:.1f} ms, speed-up {numpy_s / native_s:.0f}x (goal 50x)"
    )
