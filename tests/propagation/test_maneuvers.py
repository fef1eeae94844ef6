"""Maneuver and trial-burn records (direction and magnitude of a burn, texts, equality, hash), and a
satellite's finite burn under point-mass gravity (through the test-only module) against the rocket
equation and scipy's DOP853 of the same thrust arc."""

import math

import numpy as np
import pytest
from scipy.constants import g
from scipy.integrate import solve_ivp

from norvane.elements import CartesianVector
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.propagation import Maneuver, TrialBurn
from norvane.time import ModifiedJulianDate
from support.processes import run_python

MU = 398600.4415
EPOCH = ModifiedJulianDate(60000, 0, TimeSystem.UTC)
LEO = [6778.0, 100.0, -50.0, 0.1, 6.9, 3.5]
TEME, RIC = 0, 5
DP54, GJ8 = 1, 2


def test_trial_burn_records():
    impulse = CartesianVector(0.003, 0.004, 0.0)
    maneuver = TrialBurn.impulsive(EPOCH, impulse).get_maneuver()
    assert tuple(maneuver.direction) == pytest.approx((0.6, 0.8, 0.0), abs=1e-15) and maneuver.magnitude == 0.005
    assert maneuver.reference_frame == ReferenceFrame.TEME
    zero = TrialBurn.impulsive(EPOCH, CartesianVector(0.0, 0.0, 0.0)).get_maneuver()
    assert tuple(zero.direction) == (0.0, 0.0, 0.0) and zero.magnitude == 0.0
    finite = TrialBurn.finite(EPOCH, impulse, 'main "1"')
    assert (
        repr(finite)
        == 'TrialBurn(epoch=\'2023-02-25T00:00:00.000000000Z\', magnitude=0.005, thruster=Some("main \\"1\\""))'
    )
    assert repr(TrialBurn.impulsive(EPOCH, impulse)).endswith("thruster=None)")
    assert finite == TrialBurn.finite(EPOCH, impulse, 'main "1"') and hash(finite) == hash(
        TrialBurn.finite(EPOCH, impulse, 'main "1"')
    )
    assert finite != TrialBurn.finite(EPOCH, impulse, "main") and finite != TrialBurn.impulsive(EPOCH, impulse)
    assert hash(TrialBurn.impulsive(EPOCH, impulse)) != hash(TrialBurn.finite(EPOCH, impulse, ""))
    kept = Maneuver(EPOCH, CartesianVector(0.0, 2.0, 0.0), ReferenceFrame.RIC, 0.001)
    assert tuple(kept.direction) == (0.0, 2.0, 0.0) and repr(kept) == "Maneuver(magnitude=0.001, direction=[0, 2, 0])"


def test_record_hashes_are_siphash13_over_their_fields():
    # Under PYTHONHASHSEED=0 CPython hashes bytes with SipHash-1-3 and zero keys: an independent
    # reference for the hash over the fields' little-endian bytes.
    out = run_python(
        """
        import struct, sys
        from norvane.bodies import ManeuverLimits
        from norvane.elements import CartesianVector
        from norvane.enums import TimeSystem
        from norvane.propagation import TrialBurn
        from norvane.time import ModifiedJulianDate
        print(sys.hash_info.algorithm)
        epoch = ModifiedJulianDate(60000, 123456789, TimeSystem.TT)
        head = struct.pack("<qqddd", 60000, 123456789, 0.001, -0.0, 2.5)
        impulse = CartesianVector(0.001, -0.0, 2.5)
        print(
            hash(TrialBurn.impulsive(epoch, impulse)) == hash(head.replace(struct.pack("<d", -0.0), bytes(8)) + bytes(8)),
            hash(TrialBurn.finite(epoch, impulse, "main"))
            == hash(head.replace(struct.pack("<d", -0.0), bytes(8)) + struct.pack("<Q", 1) + b"main\\xff"),
            hash(ManeuverLimits(0.01, float("inf"), -0.0)) == hash(struct.pack("<ddd", 0.01, float("inf"), 0.0)),
        )
        """,
        env={"PYTHONHASHSEED": "0"},
    ).stdout.split()
    if out[0] != "siphash13":
        pytest.skip("this interpreter does not hash bytes with SipHash-1-3")
    assert out[1:] == ["True", "True", "True"]


def ric_axes(r, v):
    radial = r / np.linalg.norm(r)
    cross = np.cross(r, v) / np.linalg.norm(np.cross(r, v))
    return radial, np.cross(cross, radial), cross


def thrust_arc(start, duration, thrust, isp, mass, direction, frame):
    """Two-body motion with constant thrust and linear mass flow, written here for scipy."""
    flow = thrust / (isp * g)

    def rhs(t, y):
        r, v = y[:3], y[3:]
        u = np.array(direction) / np.linalg.norm(direction)
        if frame == RIC:
            u = sum(c * axis for c, axis in zip(u, ric_axes(r, v)))
        a = -MU / np.linalg.norm(r) ** 3 * r + u * thrust / ((mass - flow * t) * 1000.0)
        return np.concatenate([v, a])

    return solve_ivp(rhs, (0.0, duration), start, method="DOP853", rtol=1e-12, atol=1e-12).y[:, -1]


# Gauss-Jackson 8 at the default 240 s ceiling places its start-up nodes far past the end of a
# short thrust arc: the thrust must run on smoothly there, or the arc's end state is off by
# metres and by several percent of the impulse. The last rows burn nearly all of a heavy vehicle in
# seconds, its thrust growing tenfold and more: flown by the adaptive method in steps of their own,
# whose nanosecond roundings once added up until the last steps ran past the burn's end, where the
# thrust stops, and shrank to nothing there ("Integrator step size 0.0000000009 is not valid").
@pytest.mark.parametrize("method, step", [(GJ8, 240.0), (DP54, 60.0)], ids=["gj8", "dp54"])
@pytest.mark.parametrize(
    "tanks, thrust, isp, direction, frame, magnitude",
    [
        ([60.0], 400.0, 300.0, [0.0, 1.0, 0.0], RIC, 0.02),
        ([25.0, 75.0], 22.0, 230.0, [0.3, -1.0, 0.2], TEME, 0.005),
        ([40.0, 40.0], 1.0, 1800.0, [0.0, 0.0, 1.0], RIC, 0.002),
        ([39600.0], 5e7, 450.0, [0.0, 1.0, 0.0], RIC, 11.5),
        ([39600.0], 5e7, 450.0, [0.2, 1.0, -0.1], TEME, 9.0),
    ],
)
def test_finite_burn_matches_the_rocket_equation_and_the_thrust_arc(
    testing_module, method, step, tanks, thrust, isp, direction, frame, magnitude
):
    dry = 400.0
    error, states, duration, fuel, left, mass_after = testing_module.maneuver_point_mass_burn(
        LEO, dry, tanks, thrust, isp, direction, frame, magnitude, 1800.0, method, step
    )
    assert error == ""
    mass = dry + sum(tanks)
    propellant = mass - mass * math.exp(-magnitude / (isp * g / 1000.0))
    flow = thrust / (isp * g)
    assert duration == pytest.approx(propellant / flow, rel=1e-12) and fuel == pytest.approx(propellant, rel=1e-12)
    # Start, centre and end, symmetric about the maneuver epoch to the nanosecond.
    offsets = [row[0] for row in states]
    assert offsets[1] == 1800.0 and offsets[2] - 1800.0 == pytest.approx(1800.0 - offsets[0], abs=2e-9)
    assert offsets[2] - offsets[0] == pytest.approx(duration, abs=2e-9)
    # Each tank pays its share; the physical mass is what is left.
    assert left == pytest.approx([m - propellant / len(tanks) for m in tanks], rel=1e-12)
    assert mass_after == pytest.approx(dry + sum(left), rel=1e-15)
    arc = offsets[2] - offsets[0]
    want = thrust_arc(np.array(states[0][1:]), arc, thrust, isp, mass, direction, frame)
    assert np.linalg.norm(np.array(states[2][1:4]) - want[:3]) < 1e-3
    assert np.linalg.norm(np.array(states[2][4:]) - want[3:]) < 1e-6


@pytest.mark.parametrize("method, step", [(GJ8, 240.0), (DP54, 60.0)], ids=["gj8", "dp54"])
def test_a_finite_burn_delivers_what_is_asked_continuously(testing_module, method, step):
    """A correction that tunes a burn to a micrometre per second needs the impulse flown to follow
    the one asked for. Flown between epochs rounded to the nanosecond, the impulse of a high-flow
    engine (a few km/s^2 near its end) moved in steps of a nanosecond's thrust: 1e-7 km/s more
    asked gave up to 5 % more or less."""
    for base in (4.0, 11.5):
        ends = []
        for k in range(12):
            error, states, *_ = testing_module.maneuver_point_mass_burn(
                LEO, 400.0, [39600.0], 5e7, 450.0, [0.0, 0.0, 1.0], TEME, base + k * 1e-7, 1800.0, method, step
            )
            assert error == ""
            ends.append(states[2][6])
        gained = np.diff(ends) / 1e-7
        assert np.abs(gained - 1.0).max() < 0.025, (base, gained)
