"""Re-aiming against a gravity-only chaser (re-flown here with scipy), the far-field composition of
two point-mass satellites, and the family insertion transfer (reproduced through the matrix
exponential of the Hill dynamics). The satellites come from the test-only module: TEME states at
MJD 60000 TT flown by DP54 at 1e-12."""

import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp

from norvane.elements import CartesianState, CartesianVector, RelativeWaypointTarget
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.propagation import BurnSchedule, ClohessyWiltshireModel, ManeuverPlanAssembler
from norvane.time import ModifiedJulianDate, TimeSpan
from support.rpo import MU, PERIOD, RADIUS, N, closed_form

J2, RE = 1.08262668e-3, 6378.137
INCLINATION = 0.9
EPOCH = ModifiedJulianDate(60000, 0, TimeSystem.TT)


def circle(radius, u):
    speed = math.sqrt(MU / radius)
    c, s = math.cos(INCLINATION), math.sin(INCLINATION)
    r = radius * np.array([math.cos(u), math.sin(u) * c, math.sin(u) * s])
    v = speed * np.array([-math.sin(u), math.cos(u) * c, math.cos(u) * s])
    return r, v


def gravity(t, x, j2):
    r = x[:3]
    rn = np.linalg.norm(r)
    a = -MU / rn**3 * r
    if j2:
        k = 1.5 * J2 * MU * RE**2 / rn**5
        zz = 5 * r[2] ** 2 / rn**2
        a = a - k * np.array([r[0] * (1 - zz), r[1] * (1 - zz), r[2] * (3 - zz)])
    return np.concatenate([x[3:], a])


def fly(x0, seconds, j2):
    out = solve_ivp(gravity, (0.0, seconds), x0, args=(j2,), method="DOP853", rtol=1e-13, atol=1e-12)
    return out.y[:, -1]


# A 500 km chaser aimed 2400 s ahead at a point 20 km higher, about 150 degrees along its orbit.
START_R, START_V = circle(RADIUS, 0.0)
TOF = 2400.0
AIM_R, AIM_V = circle(RADIUS + 20.0, 0.9 * N * TOF)


def reaim(testing_module, j2, budget, tolerance):
    return testing_module.reaim_gravity_leg(
        [*START_R, *START_V], j2, 0.0, TOF, list(AIM_R), list(AIM_V), budget, tolerance
    )


def test_reaim_is_exact_for_a_point_mass_chaser(testing_module):
    misses, dv1, dv2, aim = reaim(testing_module, False, 6, 0.001)
    assert len(misses) == 1 and misses[0] <= 0.001
    assert aim == pytest.approx(list(AIM_R), abs=0)
    # Zero iterations even with no budget: the uncorrected leg already lands.
    assert reaim(testing_module, False, 0, 0.001)[0] == misses


def test_reaim_under_j2_closes_to_the_tolerance(testing_module):
    misses, dv1, dv2, aim = reaim(testing_module, True, 6, 0.001)
    assert misses[0] > 0.1 and misses[-1] <= 0.001 and len(misses) <= 7
    assert all(b < a for a, b in zip(misses, misses[1:]))
    # The re-aimed departure impulse, flown here under the same J2 field, lands within tolerance.
    arrived = fly(np.concatenate([START_R, START_V + np.array(dv1)]), TOF, True)
    assert np.linalg.norm(arrived[:3] - AIM_R) <= 0.001 + 1e-6
    # The aim point moved off the desired arrival by about the first miss.
    assert np.linalg.norm(np.array(aim) - AIM_R) == pytest.approx(misses[0], rel=0.05)


def test_reaim_failures(testing_module):
    with pytest.raises(RuntimeError, match="when it reached its 0-iteration limit; raise the limit$"):
        reaim(testing_module, True, 0, 0.001)
    # A tolerance no miss can meet: the misses shrink until one fails to, and that is a stall.
    with pytest.raises(RuntimeError, match="^the corrector stalled after [1-9][0-9]* iterations"):
        reaim(testing_module, True, 60, -1.0)


TARGET_R, TARGET_V = circle(RADIUS, 0.0)
DAY = 86400.0


def compose(testing_module, behind_km, deadline=DAY, maximum_range=math.inf, arc_step=600.0):
    chaser_r, chaser_v = circle(RADIUS, -behind_km / RADIUS)
    return testing_module.compose_gravity_far_field(
        [*TARGET_R, *TARGET_V], [*chaser_r, *chaser_v], deadline, 5.0, maximum_range, arc_step
    )


def test_far_field_hands_over_inside_the_envelope(testing_module):
    departure, arrival, dv1, dv2, desired, handoff_at, relative, ratio = compose(testing_module, 300.0)
    assert 0.0 <= departure < arrival < handoff_at < DAY
    assert np.linalg.norm(dv1) > 0 and np.linalg.norm(dv2) > 0
    # The coast lasts a whole rung of the drift-scale ladder in target periods.
    scale = (handoff_at - arrival) / PERIOD
    rung = min((0.5, 1, 2, 4, 8, 16), key=lambda z: abs(scale - z))
    assert abs(scale - rung) < 1e-9
    # 300 km behind: the offset closes the gap in that many periods (capped at 0.0009 of the
    # radius), below the target so the chaser drifts forward; the analytic handoff sits on the drift
    # orbit 1 m behind the target. The drift orbit is the target's own orbit raised, and the
    # target's state comes interpolated from a 600 s arc whose few metres of error it keeps: the
    # radial offset holds to 10 m.
    offset = -min(300.0 / (1.5 * 2 * math.pi * rung), 0.0009 * RADIUS)
    assert relative[0] == pytest.approx(offset, abs=0.01)
    assert relative[1] == pytest.approx(-0.001, abs=1e-5) and abs(relative[2]) < 1e-9
    assert ratio < 0.001 and ratio == pytest.approx(abs(offset) / RADIUS, rel=2e-3)


def test_far_field_from_the_target_itself_plans_the_minimum_gap_ahead(testing_module):
    # At zero angle the chaser counts as ahead and plans for 10 range boundaries (50 km): the
    # offset is positive (drifting aft) and the handoff lands 1 m ahead.
    _, arrival, _, _, _, handoff_at, relative, ratio = compose(testing_module, 0.0)
    rung = round((handoff_at - arrival) / PERIOD, 6)
    assert relative[0] == pytest.approx(50.0 / (1.5 * 2 * math.pi * rung), abs=0.01) and relative[0] > 0
    assert relative[1] == pytest.approx(0.001, abs=1e-5) and ratio < 0.001


def test_far_field_with_constrained_phasing_flies_the_leg(testing_module):
    free = compose(testing_module, 300.0, arc_step=60.0)
    gated = compose(testing_module, 300.0, maximum_range=1000.0, arc_step=60.0)
    # The same sweep leg, re-aimed against the point-mass chaser itself (it moves only by what the
    # arc's interpolation missed), aiming at the same drift arrival; the handoff is where the flown
    # drift coast actually ends up, inside the envelope.
    assert gated[:2] == free[:2] and gated[4] == free[4]
    assert gated[2] == pytest.approx(free[2], abs=1e-4)
    assert gated[7] < 0.001 and abs(gated[6][1]) < 5.0
    with pytest.raises(ValueError, match="^no far-field composition satisfies the phasing constraints continuously"):
        compose(testing_module, 300.0, maximum_range=1.0)


def test_far_field_without_time_for_the_near_field(testing_module):
    # The near field needs T/4 + T before the deadline; with a deadline one period on, every rung's
    # sweep is refused, and the last one's error is reported.
    with pytest.raises(ValueError, match=r"^the arrival epoch must be strictly after the initial epoch; span is -"):
        compose(testing_module, 300.0, deadline=PERIOD)


def hill_static(position):
    return np.cross([0.0, 0.0, N], position)


def test_insertion_transfer_reaches_the_perch(testing_module):
    start = np.array([0.0, -2.0, 0.0])
    chaser = [*start, *hill_static(start)]
    insertion = testing_module.perch_insertion_state(-0.5, 3600.0, N)
    # A perch sits on the v-bar at rest in the rotating frame.
    assert np.allclose(insertion, [0, -0.5, 0, *hill_static([0, -0.5, 0])], atol=1e-15)
    arrival = 0.6 * PERIOD
    offsets, impulses = testing_module.insertion_transfer(chaser, insertion, arrival, N)
    assert offsets[0] == 0.0 and offsets[1] == pytest.approx(arrival / 2, abs=1e-9)
    final = closed_form(N, start, chaser[3:], arrival, burns=list(zip(offsets, map(np.array, impulses))))
    assert np.allclose(final[:3], insertion[:3], rtol=0, atol=1e-9)
    assert np.allclose(final[3:], insertion[3:], rtol=0, atol=1e-12)
    # The very solve the assembler gives for the same problem.
    at_arrival = EPOCH + TimeSpan.from_seconds(arrival)
    relative = CartesianState(EPOCH, ReferenceFrame.RIC, CartesianVector(*start), CartesianVector(*chaser[3:]))
    target = RelativeWaypointTarget(CartesianVector(*insertion[:3])).with_velocity(CartesianVector(*insertion[3:]))
    schedule = BurnSchedule.evenly_spaced(EPOCH, at_arrival, 2)
    plan = ManeuverPlanAssembler.from_schedule(ClohessyWiltshireModel(N), relative, schedule, target).solve()
    assert [list(dv) for dv in plan.delta_vs] == impulses
    # No transfer when the insertion is not after the start or the mean motion makes no model.
    assert testing_module.insertion_transfer(chaser, insertion, 0.0, N) is None
    assert testing_module.insertion_transfer(chaser, insertion, arrival, math.nan) is None
    # Burns half a period apart arriving a whole period on: the conditioning check refuses it.
    assert testing_module.insertion_transfer(chaser, insertion, PERIOD, N) is None
