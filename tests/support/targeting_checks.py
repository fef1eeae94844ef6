"""The plan corrector on satellites flown by the default force model (gravity field, drag, Sun and
Moon). Run by targeting/test_chief_arc_and_corrector.py in a fresh interpreter whose asset
directory holds the tables that model reads."""

import math

import numpy as np

from norvane.bodies import ManeuverLimits, Satellite, Tank, TankConnection, Thruster
from norvane.elements import CartesianState, CartesianVector, RelativeWaypointTarget
from norvane.enums import CorrectionStage, ReferenceFrame, TimeSystem
from norvane.propagation import ClohessyWiltshireModel, ManeuverPlanAssembler, ManeuverPlanCorrector
from norvane.time import ModifiedJulianDate, TimeSpan

MU = 398600.4415
T0 = ModifiedJulianDate(58700, 0, TimeSystem.UTC)


def satellites(relative):
    radius = 6378.137 + 500.0
    speed = math.sqrt(MU / radius)
    chief_state = np.array([radius, 0, 0, 0, speed * math.cos(0.9), speed * math.sin(0.9)])
    radial = chief_state[:3] / radius
    cross = np.cross(chief_state[:3], chief_state[3:])
    cross /= np.linalg.norm(cross)
    axes = np.array([radial, np.cross(cross, radial), cross])
    chaser_state = chief_state + np.concatenate([axes.T @ relative[:3], axes.T @ relative[3:]])

    def make(name, s):
        state = CartesianState(T0, ReferenceFrame.TEME, CartesianVector(*s[:3]), CartesianVector(*s[3:]))
        return Satellite().with_id(name).with_cartesian_state(state).with_dry_mass(500.0)

    return make("chief", chief_state), make("chaser", chaser_state)


def check_j2_drag_rendezvous():
    relative = np.array([0.5, -5.0, 0.3, 0.0, 0.001, 0.0])
    chief, chaser = satellites(relative)
    chaser.add_tank(Tank("tank", 100.0))
    chaser.add_thruster(Thruster("main", 400.0, 300.0).with_connection(TankConnection("tank", 1.0)))
    before = (tuple(chief.cartesian_state.position), tuple(chaser.cartesian_state.position), chaser.tanks[0].mass)
    model = ClohessyWiltshireModel.from_chief_state(chief.cartesian_state, MU)
    target = RelativeWaypointTarget(CartesianVector(0.0, -0.5, 0.0)).with_velocity(CartesianVector(0, 0, 0))
    start = CartesianState(T0, ReferenceFrame.RIC, CartesianVector(*relative[:3]), CartesianVector(*relative[3:]))
    burns = [T0, T0 + TimeSpan.from_seconds(0.3 * model.relative_period)]
    arrival = T0 + TimeSpan.from_seconds(0.7 * model.relative_period)
    corrector = ManeuverPlanCorrector(ManeuverPlanAssembler(model, start, burns, target, arrival), chaser, chief)
    assert repr(corrector) == "ManeuverPlanCorrector(burn_count=2, chief_propagations=3)", corrector
    plan = corrector.correct()
    c = plan.correction
    assert c.stage == CorrectionStage.IMPULSIVE and c.residual_ratio <= 1.0 and c.iterations == c.truth_propagations
    assert c.velocity_residual is not None and plan.feasibility is None and c.fuel_consumed == 0.0
    assert str(c).startswith("impulsive correction converged in "), c
    # With a thruster: the finite stage continues from the impulsive answer.
    finite = corrector.with_thruster("main").correct().correction
    assert finite.stage == CorrectionStage.FINITE and finite.residual_ratio <= 1.0
    assert finite.truth_propagations == c.iterations + finite.iterations
    assert finite.fuel_consumed > 0.0 and finite.burn_duration_fraction > 0.0
    # Limits declared on the chaser: the verdict is judged on the final impulses.
    limited_chaser = chaser.with_maneuver_limits(ManeuverLimits.unlimited().with_max_delta_v_per_burn(1e-6))
    limited = ManeuverPlanCorrector(ManeuverPlanAssembler(model, start, burns, target, arrival), limited_chaser, chief)
    verdict = limited.correct().feasibility
    assert verdict is not None and not verdict.is_feasible
    try:
        corrector.with_thruster("no_such")
    except ValueError as error:
        assert str(error) == "the satellite carries no thruster named no_such; name one it carries", error
    else:
        raise AssertionError("no error for an unknown thruster")
    # The chief is never propagated again, and neither caller's satellite changed.
    assert corrector.chief_arc.propagation_count == 3
    after = (tuple(chief.cartesian_state.position), tuple(chaser.cartesian_state.position), chaser.tanks[0].mass)
    assert after == before, (before, after)
    print("ok")
