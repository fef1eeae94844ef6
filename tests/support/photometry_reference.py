"""Independent numpy/scipy transcriptions of the attitude-stability periodograms: the trial-period
grid, the folded string length, the Gregory-Loredo odds with scipy's gammaln and the quasi-periodic
Gaussian-process scan with scipy's Cholesky factor; and light curves as observations."""

import math

import numpy as np
from scipy.linalg import cho_factor, cho_solve
from scipy.special import gammaln

from norvane.bodies import Sensor
from norvane.elements import CartesianState, CartesianVector, TopocentricElements, TopocentricState
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.estimation import Observation
from norvane.time import ModifiedJulianDate

DAY = 60310
LOG_FLOOR = math.log(1e-300)


def observations(times, magnitudes, ranges=None):
    """Observations at DAY + times [s] (whole nanoseconds), with the given magnitudes and ranges."""
    sensor = Sensor()
    result = []
    for i, (t, m) in enumerate(zip(times, magnitudes)):
        epoch = ModifiedJulianDate(DAY, int(round(t * 1e9)), TimeSystem.UTC)
        origin = CartesianState(epoch, ReferenceFrame.TEME, CartesianVector(0.0, 0.0, 0.0), None)
        elements = TopocentricElements(0.3, 0.2)
        if ranges is not None:
            elements = elements.with_range(ranges[i])
        o = Observation(sensor, TopocentricState(epoch, elements, ReferenceFrame.TEME, origin))
        o.visual_magnitude = m
        result.append(o)
    return result


def tumbler(n, period, span, seed=7, noise=0.02):
    """A tumbler: an asymmetric light curve (fundamental and second harmonic) at `period`,
    sampled at random times."""
    rng = np.random.default_rng(seed)
    t = np.sort(rng.uniform(0.0, span, n))
    t = np.round(t * 1e9) / 1e9
    t -= t[0]
    phase = 2 * np.pi * t / period
    m = 8.0 + 0.8 * np.cos(phase) + 0.3 * np.cos(2 * phase + 0.5) + noise * rng.standard_normal(n)
    return t, m


def period_grid(min_period, max_period, f, span):
    t = max(span, 1.0)
    if min_period > 0:
        with np.errstate(all="ignore"):
            estimate = (1 / min_period - 1 / max_period) * t / f if f != 0 else math.inf
        if estimate <= 5000:
            grid, p = [], min_period
            while p <= max_period:
                grid.append(p)
                p += f * p / max(t / p, 1.0)
            return grid
    if min_period <= 0 or min_period >= max_period:
        return []
    lo, hi = math.log(min_period), math.log(max_period)
    return [math.exp(lo + k * (hi - lo) / 4999) for k in range(5000)]


def string_length(t, m, period):
    phase = t / period - np.floor(t / period)
    order = np.argsort(phase, kind="stable")
    p, v = phase[order], m[order]
    closing = math.sqrt((p[0] + 1 - p[-1]) ** 2 + (v[0] - v[-1]) ** 2)
    return float(np.sum(np.sqrt(np.diff(p) ** 2 + np.diff(v) ** 2))) + closing


def gregory_loredo_log_odds(t, m, period, baseline, log_trials):
    n = len(m)
    phase = np.fmod(t, period) / period
    phase[phase < 0] += 1
    log_l = []
    for bins in range(2, 13):
        k = np.minimum(np.floor(phase * bins).astype(int), bins - 1)
        counts = np.bincount(k, minlength=bins)
        filled = counts >= 2
        within = sum(float(np.sum((m[k == b] - m[k == b].mean()) ** 2)) for b in np.flatnonzero(filled))
        b = int(filled.sum())
        d = n - b
        if b >= 2 and d >= 1:
            log_within = math.log(within) if within > 0 else LOG_FLOOR
            log_l.append(-0.5 * np.sum(np.log(counts[filled])) - d / 2 * log_within + gammaln(d / 2))
        else:
            log_l.append(LOG_FLOOR)
    peak = max(log_l)
    lse = peak + math.log(sum(math.exp(v - peak) for v in log_l))
    return lse + math.log(1 / 11) - baseline - log_trials


def gregory_loredo(t, m, min_period, max_period, f, span):
    """(best log odds, its period) over the grid."""
    n = len(m)
    s = float(np.sum((m - m.mean()) ** 2))
    log_s = math.log(s) if s > 0 else LOG_FLOOR
    baseline = -0.5 * math.log(n) - (n - 1) / 2 * log_s + gammaln((n - 1) / 2)
    grid = period_grid(min_period, max_period, f, span)
    log_trials = math.log(max(len(grid), 1))
    odds = [gregory_loredo_log_odds(t, m, p, baseline, log_trials) for p in grid]
    best = int(np.argmax(odds))
    return odds[best], grid[best]


class QuasiPeriodicGp:
    """The Gaussian-process model of a light curve of at most 600 points, scored with scipy."""

    def __init__(self, t, m, min_period, max_period):
        n = len(m)
        self.t, self.y = t, m - m.mean()
        variance = max(float(np.sum(self.y**2)) / (n - 1), 1e-12)
        span = max(t[-1] - t[0], 1.0)
        noise = float(np.sort(0.5 * np.diff(m) ** 2)[(n - 1 - 1) // 2])
        noise = min(max(noise, 1e-12), variance)
        length = min(max(3 * max_period, min_period), span)
        self.signal = max(variance - noise, 1e-6 * variance)
        self.jitter = noise + 1e-8 * max(self.signal, 1e-12)
        self.tau = t[:, None] - t[None, :]
        self.envelope = self.signal * np.exp(-(self.tau**2) / (2 * length**2))
        v = max(float(np.sum(self.y**2)) / (n - 1), 1e-12)
        self.baseline = -0.5 * float(np.sum(self.y**2)) / v - n / 2 * math.log(2 * math.pi * v)

    def score(self, period):
        k = self.envelope * np.exp(-2 * np.sin(np.pi * self.tau / period) ** 2)
        k[np.diag_indices_from(k)] += self.jitter
        factor = cho_factor(k, lower=True)
        alpha = cho_solve(factor, self.y)
        n = len(self.y)
        lml = -0.5 * self.y @ alpha - np.sum(np.log(np.diag(factor[0]))) - n / 2 * math.log(2 * math.pi)
        return lml - self.baseline


def refinement(peaks, min_period, max_period, f, span, budget):
    out = []
    t = max(span, 1.0)
    for c in peaks:
        lo, hi = max(0.95 * c, min_period), min(1.05 * c, max_period)
        if budget == 0 or hi <= lo:
            continue
        walk, p = [], lo
        while len(walk) < budget:
            walk.append(p)
            g = f * p / max(t / p, 1.0)
            p += g
            if not (g > 0 and p <= hi):
                break
        if len(walk) < budget:
            divisor = 1 if budget <= 2 else budget - 1
            walk = [lo + j * (hi - lo) / divisor for j in range(budget)]
        out.extend(walk)
    return out


def quasi_periodic_gp(t, m, min_period, max_period, f, span):
    """(best log odds, its period) of the coarse scan and its refinement (curves of <= 600 points)."""
    model = QuasiPeriodicGp(t, m, min_period, max_period)
    lo, hi = math.log(min_period), math.log(max_period)
    coarse = [math.exp(lo + k * (hi - lo) / 199) for k in range(200)]
    scores = [model.score(p) for p in coarse]
    peaks = [k for k in range(1, 199) if scores[k] > scores[k - 1] and scores[k] > scores[k + 1]]
    peaks += [0] * int(scores[0] > scores[1]) + [199] * int(scores[199] > scores[198])
    peaks = sorted(peaks or range(200), key=lambda k: -scores[k])[:5]
    budget = 800 // len(peaks)
    refined = refinement([coarse[k] for k in peaks], min_period, max_period, f, span, budget)
    pairs = sorted(list(zip(coarse, scores)) + [(p, model.score(p)) for p in refined])
    penalty = math.log(len(pairs))
    best = max(range(len(pairs)), key=lambda i: (pairs[i][1], -i))
    return pairs[best][1] - penalty, pairs[best][0]
