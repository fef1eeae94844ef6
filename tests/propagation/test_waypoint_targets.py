"""Relative waypoint targets and velocity constraints: acceptance against their ellipsoids, the
builders, texts, equality and the SipHash of their fields."""

import math

import pytest

from norvane.elements import (
    DEFAULT_WAYPOINT_POSITION_TOLERANCE,
    DEFAULT_WAYPOINT_VELOCITY_TOLERANCE,
    CartesianState,
    CartesianVector,
    RelativeVelocityConstraint,
    RelativeWaypointTarget,
)
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate
from support.processes import run_python

EPOCH = ModifiedJulianDate(60000, 0, TimeSystem.UTC)
V = CartesianVector
NAN, INF = float("nan"), float("inf")


def state(p, v=None):
    return CartesianState(EPOCH, ReferenceFrame.RIC, V(*p), None if v is None else V(*v))


def test_defaults_and_builders():
    target = RelativeWaypointTarget(V(1.0, 2.0, 3.0))
    assert target.constraint_count == 3 and target.velocity is None
    assert tuple(target.position_tolerance) == (DEFAULT_WAYPOINT_POSITION_TOLERANCE,) * 3 == (0.05,) * 3
    moving = target.with_velocity(V(0.0, 0.001, 0.0))
    assert moving.constraint_count == 6 and target.constraint_count == 3
    assert tuple(moving.velocity.tolerance) == (DEFAULT_WAYPOINT_VELOCITY_TOLERANCE,) * 3 == (5e-5,) * 3
    constraint = RelativeVelocityConstraint(V(0.0, 0.001, 0.0)).with_tolerance(V(1e-4, 2e-4, 3e-4))
    replaced = moving.with_velocity_constraint(constraint)
    assert replaced.velocity == constraint and moving.velocity != constraint
    assert repr(target) == "RelativeWaypointTarget(center=(1, 2, 3), constraint_count=3)"
    assert repr(constraint) == "RelativeVelocityConstraint(center=(0, 0.001, 0), tolerance=(0.0001, 0.0002, 0.0003))"
    assert target == RelativeWaypointTarget(V(1.0, 2.0, 3.0)) and target != moving
    assert hash(moving) == hash(RelativeWaypointTarget(V(1.0, 2.0, 3.0)).with_velocity(V(0.0, 0.001, 0.0)))
    with pytest.raises(TypeError):
        target < moving  # noqa: B015


@pytest.mark.parametrize(
    ("tolerance", "offset", "velocity", "accepted"),
    [
        (None, (0.0, 0.0, 0.0), None, True),
        (None, (0.05, 0.0, 0.0), None, True),
        (None, (0.0501, 0.0, 0.0), None, False),
        (None, (0.03, 0.03, 0.0), None, True),
        (None, (0.04, 0.04, 0.0), None, False),
        ((0.0, 0.05, 0.05), (0.0, 0.0, 0.0), None, False),
        ((INF, 0.05, 0.05), (1e6, 0.0, 0.0), None, True),
        ((-0.05, 0.05, 0.05), (0.04, 0.0, 0.0), None, True),
        (None, (NAN, 0.0, 0.0), None, False),
    ],
)
def test_position_acceptance(tolerance, offset, velocity, accepted):
    target = RelativeWaypointTarget(V(0.0, 0.0, 0.0))
    if tolerance is not None:
        target = target.with_position_tolerance(V(*tolerance))
    assert target.accepts(state(offset, (9.0, 9.0, 9.0))) is accepted


def test_velocity_acceptance():
    target = RelativeWaypointTarget(V(0.0, 0.0, 0.0)).with_velocity(V(0.0, 0.001, 0.0))
    assert target.accepts(state((0.0, 0.0, 0.0), (0.0, 0.001, 0.0)))
    assert target.accepts(state((0.0, 0.0, 0.0), (0.0, 0.00105, 0.0)))
    assert not target.accepts(state((0.0, 0.0, 0.0), (0.0, 0.0011, 0.0)))
    assert not target.accepts(state((0.0, 0.0, 0.0)))
    assert not target.accepts(state((0.0, 0.0, 0.0), (NAN, 0.001, 0.0)))
    assert not target.accepts(state((NAN, 0.0, 0.0), (0.0, 0.001, 0.0)))


def test_hashes_are_siphash13_over_their_fields():
    out = run_python(
        """
        import struct, sys
        from norvane.elements import CartesianVector as V, RelativeWaypointTarget, RelativeVelocityConstraint
        print(sys.hash_info.algorithm)
        t = RelativeWaypointTarget(V(1.0, -0.0, 2.5))
        head = struct.pack("<6d", 1.0, 0.0, 2.5, 0.05, 0.05, 0.05)
        c = RelativeVelocityConstraint(V(0.0, 1e-3, 0.0)).with_tolerance(V(1e-4, 1e-4, 2e-4))
        tail = struct.pack("<6d", 0.0, 1e-3, 0.0, 1e-4, 1e-4, 2e-4)
        print(
            hash(t) == hash(head + b"\\x00"),
            hash(t.with_velocity_constraint(c)) == hash(head + b"\\x01" + tail),
            hash(c) == hash(tail),
        )
        """,
        env={"PYTHONHASHSEED": "0"},
    ).stdout.split()
    if out[0] != "siphash13":
        pytest.skip("this interpreter does not hash bytes with SipHash-1-3")
    assert out[1:] == ["True", "True", "True"]
    assert math.isfinite(DEFAULT_WAYPOINT_POSITION_TOLERANCE)
