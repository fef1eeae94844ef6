"""Re-aiming a far-field leg from Python against a chaser flown by the default force model
(gravity field, drag, Sun and Moon). Run by rpo/test_lambert_legs.py in a fresh interpreter whose
asset directory holds the tables that model reads."""

import math

import numpy as np
import pytest

from norvane.bodies import Satellite
from norvane.elements import CartesianState, CartesianVector, Ephemeris
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.propagation import (
    DEFAULT_REAIM_ITERATIONS,
    DEFAULT_REAIM_TOLERANCE,
    DriftOrbit,
    ReAimedLeg,
    reaim_leg,
    sweep_lambert_legs,
)
from norvane.time import ModifiedJulianDate, TimeSpan

MU = 398600.4418
T0 = ModifiedJulianDate(58700, 0, TimeSystem.UTC)
RADIUS = 6378.137 + 500.0


def ring(radius, phase, hours):
    """A circular two-body arc at 60 s knots, inclination 0.9 rad."""
    n, speed = math.sqrt(MU / radius**3), math.sqrt(MU / radius)
    states = []
    for k in range(int(hours * 60) + 1):
        u = phase + n * 60.0 * k
        r = radius * np.array([math.cos(u), math.sin(u) * math.cos(0.9), math.sin(u) * math.sin(0.9)])
        v = speed * np.array([-math.sin(u), math.cos(u) * math.cos(0.9), math.cos(u) * math.sin(0.9)])
        states.append(
            CartesianState(
                T0 + TimeSpan.from_seconds(60.0 * k), ReferenceFrame.TEME, CartesianVector(*r), CartesianVector(*v)
            )
        )
    return Ephemeris.from_teme_states("ring", states)


def check_reaim_against_the_default_force_model():
    chaser_arc = ring(RADIUS, 0.0, 6.0)
    target_arc = ring(RADIUS + 20.0, math.radians(3.0), 6.0)
    chaser = Satellite().with_id("chaser").with_cartesian_state(chaser_arc.get_state_at_epoch(T0)).with_dry_mass(500.0)
    n = math.sqrt(MU / (RADIUS + 20.0) ** 3)
    step = TimeSpan.from_seconds(2 * math.pi / n / 8.0)
    leg = sweep_lambert_legs(
        chaser_arc, target_arc, DriftOrbit(1.0, 20.0), T0, T0 + TimeSpan.from_hours(6.0), step, step, n, MU
    )
    before = tuple(chaser.cartesian_state.position), chaser.ephemeris
    out = reaim_leg(chaser, leg, leg.aim_point, MU, DEFAULT_REAIM_ITERATIONS, DEFAULT_REAIM_TOLERANCE)
    assert isinstance(out, ReAimedLeg)
    misses = out.misses
    assert misses[0] > DEFAULT_REAIM_TOLERANCE and misses[-1] <= DEFAULT_REAIM_TOLERANCE, misses
    assert all(b < a for a, b in zip(misses, misses[1:])) and len(misses) <= DEFAULT_REAIM_ITERATIONS + 1
    assert out.iterations == len(misses) - 1 and out.final_miss == misses[-1]
    assert (
        repr(out) == f"ReAimedLeg(iterations={out.iterations}, final_miss={np.format_float_positional(out.final_miss)})"
    )
    # Re-aiming moves the aim point and the impulses, never the epochs or the wanted velocity.
    fixed = out.leg
    assert (fixed.departure_epoch, fixed.arrival_epoch) == (leg.departure_epoch, leg.arrival_epoch)
    assert tuple(fixed.arrival_velocity) == tuple(leg.arrival_velocity)
    assert tuple(fixed.aim_point) != tuple(leg.aim_point) and fixed != leg and out == out
    # The budget is the number of re-aims: none allowed, and the uncorrected miss is too large.
    with pytest.raises(RuntimeError, match="when it reached its 0-iteration limit; raise the limit$"):
        reaim_leg(chaser, leg, leg.aim_point, MU, 0, DEFAULT_REAIM_TOLERANCE)
    # Asked to arrive 60 km above the ground, the re-aimed transfer would end inside the sensible
    # atmosphere: re-aiming refuses it, naming the floor, instead of flying a coast through it.
    aim = np.array(tuple(leg.aim_point))
    low = CartesianVector(*(aim * (6378.137 + 60.0) / np.linalg.norm(aim)))
    floor = (
        r"^the Lambert leg to the re-aimed arrival passes below 120 km above the Earth's surface \(the sensible "
        r"atmosphere ends at 100 km, and a two-body arc leaves out the oblateness that lowers it further\); a coast "
        r"through it is not flown as planned$"
    )
    with pytest.raises(ValueError, match=floor):
        reaim_leg(chaser, leg, low, MU, DEFAULT_REAIM_ITERATIONS, DEFAULT_REAIM_TOLERANCE)
    # The caller's satellite flew nothing.
    assert (tuple(chaser.cartesian_state.position), chaser.ephemeris) == before
    print("ok")
