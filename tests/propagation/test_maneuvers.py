"""Maneuver and trial-burn records: the direction and magnitude of a burn, texts, equality and hash."""

import pytest

from norvane.elements import CartesianVector
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.propagation import Maneuver, TrialBurn
from norvane.time import ModifiedJulianDate
from support.processes import run_python

EPOCH = ModifiedJulianDate(60000, 0, TimeSystem.UTC)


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
