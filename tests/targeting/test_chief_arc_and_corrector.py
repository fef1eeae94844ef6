"""The chief arc of a TLE chief (sorted, de-duplicated epochs, exact lookups, the chief's RIC
triad), and the plan corrector on satellites flown by the default force model with J2 and drag
(in a fresh interpreter that reads the fixture tables: support/targeting_checks.py)."""

import os

import numpy as np
import pytest

from norvane.bodies import Satellite
from norvane.elements import TLE, CartesianVector
from norvane.enums import TimeSystem
from norvane.propagation import ChiefArc
from norvane.time import TimeSpan
from support import sgp4_cases
from support.paths import DATA, TESTS
from support.processes import run_python

ISS = TLE(*sgp4_cases.ISS)


def test_chief_arc_holds_each_epoch_once():
    chief = Satellite().with_tle(ISS)
    t0 = ISS.epoch
    t1, t2 = t0 + TimeSpan.from_seconds(300.0), t0 + TimeSpan.from_seconds(600.0)
    before = chief.get_state_at_epoch(t1)
    arc = ChiefArc.build(chief, [t2, t0, t1, t0])
    assert arc.epochs == [t0, t1, t2] and arc.propagation_count == 3
    assert repr(arc) == "ChiefArc(epochs=3, propagation_count=3)"
    state = arc.get_state_at_epoch(t1)
    r, v = np.array(tuple(state.position)), np.array(tuple(state.velocity))
    assert np.allclose(tuple(arc.to_inertial(t1, CartesianVector(1.0, 0.0, 0.0))), r / np.linalg.norm(r), atol=1e-15)
    h = np.cross(r, v)
    assert np.allclose(tuple(arc.to_inertial(t1, CartesianVector(0.0, 0.0, 1.0))), h / np.linalg.norm(h), atol=1e-15)
    # Exact lookups only: between two held epochs, or the same instant in another time system.
    assert arc.get_state_at_epoch(t0 + TimeSpan.from_seconds(150.0)) is None
    assert arc.get_state_at_epoch(t1.to_system(TimeSystem.TAI)) is None
    assert arc.to_inertial(t0 + TimeSpan.from_seconds(1.0), CartesianVector(1, 0, 0)) is None
    after = chief.get_state_at_epoch(t1)
    assert tuple(before.position) == tuple(after.position)
    empty = ChiefArc.build(chief, [])
    assert empty.epochs == [] and empty.propagation_count == 0 and empty.get_state_at_epoch(t0) is None


def test_chief_arc_failures():
    with pytest.raises(RuntimeError) as raised:
        ChiefArc.build(Satellite(), [ISS.epoch])
    assert str(raised.value).startswith("the chief could not be propagated across the targeting session: ")


def test_corrector_under_j2_and_drag():
    out = run_python(
        f"import sys; sys.path.insert(0, {TESTS!r})\nimport support.targeting_checks as c\nc.check_j2_drag_rendezvous()\n",
        env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")},
    )
    assert out.stdout.strip().splitlines()[-1] == "ok"


def test_corrector_refuses_non_finite_inputs():
    out = run_python(
        f"import sys; sys.path.insert(0, {TESTS!r})\nimport support.targeting_checks as c\nc.check_non_finite_inputs_refused()\n",
        env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")},
    )
    assert out.stdout.strip().splitlines()[-1] == "ok"


def test_a_long_correction_stops_on_ctrl_c():
    from support.interrupts import interrupt_child

    code = """
    from support.interrupts import interrupted
    import support.targeting_checks as c
    from norvane.elements import CartesianState, CartesianVector, RelativeWaypointTarget
    from norvane.enums import ReferenceFrame
    from norvane.propagation import ClohessyWiltshireModel, ManeuverPlanAssembler, ManeuverPlanCorrector
    from norvane.time import TimeSpan
    relative = [0.5, -5.0, 0.3, 0.0, 0.001, 0.0]
    chief, chaser = c.satellites(relative)
    model = ClohessyWiltshireModel.from_chief_state(chief.cartesian_state, c.MU)
    start = CartesianState(c.T0, ReferenceFrame.RIC, CartesianVector(*relative[:3]), CartesianVector(*relative[3:]))
    # Each truth propagation flies REVOLUTIONS revolutions under the full force model, and the
    # tolerance is far below what any correction reaches: about two seconds (three flights) before it stalls.
    period = model.relative_period
    burns = [c.T0, c.T0 + TimeSpan.from_seconds(0.3 * period)]
    arrival = c.T0 + TimeSpan.from_seconds(REVOLUTIONS * period)
    tight = CartesianVector(1e-12, 1e-12, 1e-12)
    target = RelativeWaypointTarget(CartesianVector(0.0, -0.5, 0.0)).with_position_tolerance(tight)
    corrector = ManeuverPlanCorrector(ManeuverPlanAssembler(model, start, burns, target, arrival), chaser, chief)
    latency = interrupted(corrector.correct, 0.2)
    print("finished" if latency is None else f"interrupted {latency:.3f}")
    """.replace("REVOLUTIONS", "600.0")
    out = interrupt_child(code, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")})
    # The flag is also read between integration steps, so the call ends well inside one flight.
    verdict, latency = out.stdout.strip().splitlines()[-1].split()
    assert verdict == "interrupted" and float(latency) < 2.0, out.stdout
