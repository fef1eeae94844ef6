"""The field-of-view containment proof: on targets in straight-line motion tabulated as
ephemerides, a true answer is never contradicted by a densely sampled maximum of the
off-boresight angle (refined with scipy), and the bound's own cases."""

import math

import numpy as np
from scipy.optimize import minimize_scalar

EPOCH = (57755, 0)


def unit(v):
    return v / np.linalg.norm(v)


class Geometry:
    """A sensor moving on a straight line, its boresight swept linearly between two directions,
    and a target in straight-line motion."""

    def __init__(self, rng, duration):
        self.duration = duration
        self.o0 = rng.normal(size=3) * 100.0
        self.o1 = self.o0 + rng.normal(size=3) * 0.5 * duration
        self.p0 = self.o0 + unit(rng.normal(size=3)) * rng.uniform(500.0, 2000.0)
        self.vel = rng.normal(size=3) * rng.uniform(0.5, 8.0)
        self.b0 = unit(self.p0 - self.o0 + rng.normal(size=3) * 5.0)
        self.b1 = unit(self.position(1.0) - self.o1 + rng.normal(size=3) * 5.0)

    def position(self, u):
        return self.p0 + self.vel * (u * self.duration)

    def angles(self, u):
        u = np.asarray(u, float)[:, None]
        observer = (1 - u) * self.o0 + u * self.o1
        b = (1 - u) * self.b0 + u * self.b1
        b = b / np.linalg.norm(b, axis=1)[:, None]
        d = self.p0 + self.vel * (u * self.duration) - observer
        cosine = np.sum(d * b, axis=1) / np.linalg.norm(d, axis=1)
        return np.arccos(np.clip(cosine, -1.0, 1.0))

    def angle(self, u):
        return float(self.angles([u])[0])

    def knots(self):
        # Straight-line motion with its true velocity: the cubic interpolation reproduces it.
        return [(t, *self.position(t / self.duration), *self.vel) for t in np.linspace(-5.0, self.duration + 5.0, 9)]

    def true_maximum(self):
        u = np.linspace(0.0, 1.0, 2001)
        g = self.angles(u)
        k = int(np.argmax(g))
        lo, hi = u[max(k - 1, 0)], u[min(k + 1, len(u) - 1)]
        refined = minimize_scalar(lambda x: -self.angle(x), bounds=(lo, hi), method="bounded", options={"xatol": 1e-12})
        return max(g.max(), -refined.fun)

    def true_rate(self):
        u = np.linspace(0.0, 1.0, 4001)
        g = self.angles(u)
        return np.max(np.abs(np.diff(g))) / (self.duration * (u[1] - u[0]))


def certify(module, geometry, threshold, rate_bound, tolerance):
    return module.effect_certify_within_field_of_view(
        geometry.duration,
        tolerance,
        (tuple(geometry.o0), tuple(geometry.o1)),
        (tuple(geometry.b0), tuple(geometry.b1)),
        EPOCH,
        geometry.knots(),
        threshold,
        rate_bound,
        (geometry.angle(0.0), geometry.angle(1.0)),
    )


def test_a_true_answer_is_never_contradicted_by_the_dense_maximum(testing_module):
    rng = np.random.default_rng(2024)
    trues = falses = 0
    for _ in range(300):
        geometry = Geometry(rng, duration=rng.uniform(1.0, 60.0))
        maximum = geometry.true_maximum()
        rate = geometry.true_rate() * rng.uniform(1.0, 3.0)
        threshold = maximum * rng.uniform(0.9, 1.6)
        if certify(testing_module, geometry, threshold, rate, threshold * 0.125 * rng.uniform(0.0, 1.0)):
            trues += 1
            assert maximum <= threshold * (1 + 1e-12), (maximum, threshold)
        else:
            falses += 1
    # The property is not vacuous: both answers occur.
    assert trues > 30 and falses > 30


class Fixed:
    """A stationary target at a fixed angle from a fixed boresight."""

    def __init__(self, angle, duration=10.0, knots_until=None):
        self.duration = duration
        self.o0 = self.o1 = np.zeros(3)
        self.b0 = self.b1 = np.array([1.0, 0.0, 0.0])
        self.target = 1000.0 * np.array([math.cos(angle), math.sin(angle), 0.0])
        self.until = duration + 1.0 if knots_until is None else knots_until
        self.a = angle

    def knots(self):
        return [(t, *self.target, 0.0, 0.0, 0.0) for t in np.linspace(-1.0, self.until, 4)]

    def angle(self, u):
        return self.a


def test_the_bound_cases(testing_module):
    # No rate and both ends inside: true at once.
    assert certify(testing_module, Fixed(0.1), 0.2, 0.0, 0.0)
    # ((0.1 + 0.1) + 10 * 0.01) / 2 = 0.15 <= 0.2 with no lookup, even without coverage.
    assert certify(testing_module, Fixed(0.1, knots_until=-0.5), 0.2, 0.01, 0.0)
    # The same with a wider bound needs a midpoint: outside the ephemeris, false.
    assert not certify(testing_module, Fixed(0.1, knots_until=4.0), 0.2, 0.05, 0.0)
    assert certify(testing_module, Fixed(0.1), 0.2, 0.05, 0.0)
    # A midpoint above the threshold answers false at once.
    geometry = Fixed(0.3)
    assert not testing_module.effect_certify_within_field_of_view(
        10.0, 0.0, ((0.0,) * 3, (0.0,) * 3), ((1.0, 0.0, 0.0),) * 2, EPOCH, geometry.knots(), 0.2, 1.0, (0.1, 0.1)
    )
    # A bound no wider than the tolerance is not refined.
    assert not certify(testing_module, Fixed(0.1), 0.2, 0.05, 1.0)


def test_a_proof_needing_more_than_64_bisections_fails(testing_module):
    # The true angle sits just under the threshold while the rate bound is generous: closing the
    # bound takes segments of 1/128 of the look (127 bisections), more than the budget of 64.
    geometry = Fixed(0.1)
    threshold = 0.1 + 0.5 * 10.0 * 0.01 / 100.0  # the bound closes on segments shorter than 1/100
    assert not certify(testing_module, geometry, threshold, 0.01, 0.0)
    # With segments of 1/32 (31 bisections) the same target is certified.
    assert certify(testing_module, geometry, 0.1 + 0.5 * 10.0 * 0.01 / 30.0, 0.01, 0.0)
