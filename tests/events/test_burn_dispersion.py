"""Seeded burn dispersion seen through `Satellite.separate_with_dispersion`: the dispersed epoch and
increment against a Python transcription of the draws (FNV-1a, the seed fold, SplitMix64 and
Box-Muller), the constructor's checks, and the cases that must draw nothing."""

import math

import pytest

from norvane.bodies import Satellite
from norvane.elements import CartesianVector
from norvane.events import BurnDispersion
from norvane.time import TimeSpan
from support.satellite_cases import NEAR

MASK = (1 << 64) - 1
FNV_PRIME = 0x100000001B3
EPOCH = NEAR.epoch + TimeSpan.from_minutes(30)
NS_PER_DAY = 86_400 * 10**9


def fnv1a(data):
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * FNV_PRIME) & MASK
    return h


def fold(state, word):
    for i in range(8):
        state = ((state ^ ((word >> (8 * i)) & 0xFF)) * FNV_PRIME) & MASK
    return state


class Draws:
    def __init__(self, seed, days, nanoseconds, satellite_id):
        state = 0x2FE01518E5BB5EBA
        for word in (seed, days & MASK, nanoseconds, fnv1a(satellite_id.encode())):
            state = fold(state, word)
        self.state = state

    def uniform(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return ((z ^ (z >> 31)) >> 11) * 2.0**-53

    def normal(self):
        while True:
            u1, u2 = self.uniform(), self.uniform()
            if u1 > 1e-300:
                return math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)


def norm(v):
    return math.sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2])


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def divided(v, s):
    return (v[0] / s, v[1] / s, v[2] / s)


def dispersed(delta_v, sigmas, seed, epoch, satellite_id):
    """(increment, nanoseconds shift) as the separation flies them."""
    magnitude_sigma, pointing_sigma, timing_sigma = sigmas
    draws = Draws(seed, epoch.days, epoch.nanoseconds, satellite_id)
    n_m, n_p1, n_p2, n_t = (draws.normal() for _ in range(4))
    magnitude = max(1.0 + magnitude_sigma * n_m, 1e-12) * norm(delta_v)
    u = divided(delta_v, norm(delta_v))
    axis = (1.0, 0.0, 0.0) if abs(u[0]) < 0.9 else (0.0, 1.0, 0.0)
    c1 = cross(u, axis)
    e1 = divided(c1, norm(c1))
    c2 = cross(u, e1)
    e2 = divided(c2, norm(c2))
    a, b = pointing_sigma * n_p1, pointing_sigma * n_p2
    w = tuple(u[i] + a * e1[i] + b * e2[i] for i in range(3))
    direction = divided(w, norm(w))
    unit = divided(direction, norm(direction))
    shift = timing_sigma * n_t * 1e9
    return tuple(magnitude * c for c in unit), int(math.copysign(math.floor(abs(shift) + 0.5), shift))


def parent():
    return Satellite.from_tle(NEAR)


def total_ns(epoch):
    return epoch.days * NS_PER_DAY + epoch.nanoseconds


def test_transcription_reference_values():
    assert fnv1a(b"a") == 0xAF63DC4C8601EC8C
    draws = Draws(0, 0, 0, "")
    draws.state = 0
    draws.uniform()
    assert draws.state == 0x9E3779B97F4A7C15


@pytest.mark.parametrize(
    "delta_v, sigmas, seed",
    [
        ((0.001, -0.002, 0.0005), (0.05, 0.01, 2.0), 0),
        ((0.001, -0.002, 0.0005), (0.05, 0.01, 2.0), 2**64 - 1),
        # Along x the y axis is the pointing reference.
        ((0.003, 0.0001, -0.0002), (0.0, 0.2, 0.0), 7),
        # A magnitude error this large floors the factor at 1e-12 for about half the seeds.
        ((0.0, 0.0, 0.002), (1e6, 0.0, 0.0), 3),
        ((0.0, 0.0, 0.002), (1e6, 0.0, 0.0), 4),
    ],
)
def test_dispersed_separation_matches_the_transcription_bit_for_bit(delta_v, sigmas, seed):
    s = parent()
    event = s.separate_with_dispersion(EPOCH, CartesianVector(*delta_v), 10.0, "child", BurnDispersion(*sigmas, seed))
    increment, shift = dispersed(delta_v, sigmas, seed, EPOCH, s.id)
    assert tuple(event.delta_v) == increment
    assert total_ns(event.epoch) - total_ns(EPOCH) == shift
    again = parent().separate_with_dispersion(
        EPOCH, CartesianVector(*delta_v), 10.0, "child", BurnDispersion(*sigmas, seed)
    )
    assert tuple(again.delta_v) == tuple(event.delta_v) and again.epoch == event.epoch


def test_floor_reached_and_never_reversed():
    floored = 0
    for seed in range(8):
        try:
            event = parent().separate_with_dispersion(
                EPOCH, CartesianVector(0.0, 0.0, 0.002), 10.0, "child", BurnDispersion(1e6, 0.0, 0.0, seed)
            )
        except ValueError as refused:
            # A positive draw scales the increment far beyond what a separation may carry.
            assert "at most 100 km/s" in str(refused)
            continue
        assert event.delta_v.z > 0.0
        floored += event.delta_v.z == pytest.approx(0.002e-12, rel=1e-12)
    assert floored > 0


@pytest.mark.parametrize("dispersion", [None, BurnDispersion(0.0, 0.0, 0.0, 0), BurnDispersion(-0.0, 0.0, 0.0, 5)])
def test_no_draws_keep_the_epoch_and_renormalise_the_increment(dispersion):
    dv = (0.001, -0.002, 0.0005)
    event = parent().separate_with_dispersion(EPOCH, CartesianVector(*dv), 10.0, "child", dispersion)
    length = norm(dv)
    expected = tuple(length * c for c in divided(dv, length))
    assert event.epoch == EPOCH and tuple(event.delta_v) == expected
    assert max(abs(a - b) for a, b in zip(expected, dv)) < 1e-18


def test_zero_increment_draws_nothing_not_even_the_timing_shift():
    event = parent().separate_with_dispersion(
        EPOCH, CartesianVector(0.0, 0.0, 0.0), 10.0, "child", BurnDispersion(0.5, 0.5, 100.0, 1)
    )
    assert event.epoch == EPOCH and tuple(event.delta_v) == (0.0, 0.0, 0.0)


def test_refusals_of_the_separation_still_apply():
    s = parent()
    with pytest.raises(ValueError, match="child id must be non-empty and different from parent id"):
        s.separate_with_dispersion(EPOCH, CartesianVector(0.0, 0.001, 0.0), 1.0, "  ", BurnDispersion(0.1, 0, 0, 0))
    with pytest.raises(TypeError, match="dispersion"):
        s.separate_with_dispersion(EPOCH, CartesianVector(0.0, 0.001, 0.0), 1.0, "c", 3.0)


@pytest.mark.parametrize(
    "args, name",
    [
        ((math.nan, 0.0, 0.0), "magnitude_sigma"),
        ((-1e-300, 0.0, 0.0), "magnitude_sigma"),
        ((0.0, math.inf, 0.0), "pointing_sigma"),
        ((0.0, 0.0, -math.inf), "timing_sigma"),
        # The first bad sigma in argument order is named.
        ((0.0, -1.0, math.nan), "pointing_sigma"),
    ],
)
def test_constructor_refuses_bad_sigmas(args, name):
    with pytest.raises(ValueError, match=f"^{name} must be finite and non-negative$"):
        BurnDispersion(*args, 0)


def test_constructor_fields_and_seed_range():
    d = BurnDispersion(0.01, 0.002, 0.5, 2**64 - 1)
    assert (d.magnitude_sigma, d.pointing_sigma, d.timing_sigma, d.seed) == (0.01, 0.002, 0.5, 2**64 - 1)
    assert math.copysign(1.0, BurnDispersion(-0.0, 0.0, 0.0, 0).magnitude_sigma) == -1.0
    for seed in (-1, 2**64):
        with pytest.raises((OverflowError, ValueError, TypeError)):
            BurnDispersion(0.0, 0.0, 0.0, seed)
    with pytest.raises(TypeError, match="pointing_sigma"):
        BurnDispersion(0.0, "x", 0.0, 0)
