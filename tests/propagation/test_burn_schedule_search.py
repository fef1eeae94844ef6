"""The burn-schedule search: each objective against enumerating the same candidates with numpy,
the minimum-time bisection against a 1 s scan, the rejection records and texts, the module's
exception, and the refused budgets."""

import math

import numpy as np
import pytest

from norvane.bodies import ManeuverLimits
from norvane.elements import CartesianState, CartesianVector, RelativeWaypointTarget
from norvane.enums import ManeuverObjective, ReferenceFrame, TimeSystem
from norvane.propagation import (
    BurnScheduleSearch,
    BurnScheduleSearchError,
    ClohessyWiltshireModel,
)
from norvane.time import ModifiedJulianDate, TimeSpan
from support.relative_motion import minimum_norm_impulses

N = 0.00113
MODEL = ClohessyWiltshireModel(N)
PERIOD = MODEL.relative_period
T0 = ModifiedJulianDate(60200, 0, TimeSystem.TT)
R0, V0 = (0.2, -3.0, 0.1), (0.0001, 0.0, -0.0002)
STATE = CartesianState(T0, ReferenceFrame.RIC, CartesianVector(*R0), CartesianVector(*V0))
POSITION = RelativeWaypointTarget(CartesianVector(0.0, -0.5, 0.0))
FULL = POSITION.with_velocity(CartesianVector(0.0, 0.0, 0.0))
O = ManeuverObjective


def at(seconds):
    return T0 + TimeSpan.from_seconds(seconds)


OVERDETERMINED = (
    "1 burn: 6 constraints against 3 unknowns is overdetermined; add a burn or drop the velocity constraint"
)


def test_minimum_burn_count_records_the_smaller_counts():
    result = BurnScheduleSearch(MODEL, STATE, FULL, O.MINIMUM_BURN_COUNT, at(0.7 * PERIOD)).solve()
    assert result.plan.burn_count == 2 and result.arrival_epoch == at(0.7 * PERIOD)
    assert [str(r) for r in result.rejections] == [OVERDETERMINED]
    assert result.latest_infeasible_arrival is None and result.plan.feasibility.is_feasible
    assert repr(result) == "BurnScheduleSearchResult(objective='minimum burn count', burn_count=2, rejections=1)"
    pinned = BurnScheduleSearch(MODEL, STATE, FULL, O.MINIMUM_DELTA_V, at(0.7 * PERIOD)).with_burn_count_range(2, 2)
    assert [tuple(v) for v in pinned.solve().plan.delta_vs] == [tuple(v) for v in result.plan.delta_vs]
    assert repr(pinned) == "BurnScheduleSearch(objective='minimum Δv', burn_count_range=(2, 2))"


@pytest.mark.parametrize("objective", [O.MINIMUM_DELTA_V, O.MAXIMUM_SUCCESS])
def test_minimum_delta_v_equals_enumerating_counts(objective):
    arrival = 0.8 * PERIOD
    totals = []
    for k in range(1, 5):
        offsets = [i * arrival / k for i in range(k)]
        impulses = minimum_norm_impulses(N, R0, V0, offsets, arrival, (0.0, -0.5, 0.0))
        totals.append(sum(np.linalg.norm(dv) for dv in impulses))
    best = int(np.argmin(totals)) + 1
    result = BurnScheduleSearch(MODEL, STATE, POSITION, objective, at(arrival)).solve()
    assert result.plan.burn_count == best and result.objective == objective and result.rejections == []
    assert result.plan.total_delta_v == pytest.approx(min(totals), rel=1e-10)


def test_infeasible_budget_raises_with_every_rejection():
    search = BurnScheduleSearch(MODEL, STATE, POSITION, O.MINIMUM_DELTA_V, at(0.8 * PERIOD))
    with pytest.raises(BurnScheduleSearchError) as raised:
        search.with_limits(ManeuverLimits.unlimited().with_max_delta_v_per_burn(1e-7)).solve()
    error = raised.value
    assert isinstance(error, RuntimeError) and len(error.rejections) == 4
    assert [r.burn_count for r in error.rejections] == [1, 2, 3, 4]
    texts = [str(r) for r in error.rejections]
    assert texts[0].startswith("1 burn: infeasible: burn 0 commands ") and texts[1].startswith("2 burns: infeasible: ")
    assert str(error) == "no feasible schedule: " + "; ".join(texts)
    reason = error.rejections[0].reason
    assert reason.kind == "Infeasible" and reason.error is None and not reason.feasibility.is_feasible
    assert repr(reason) == "BurnScheduleRejectionReason('Infeasible')"
    with pytest.raises(BurnScheduleSearchError) as empty:
        search.with_burn_count_range(3, 2).solve()
    assert str(empty.value) == "no feasible schedule: no candidate was even attempted" and empty.value.rejections == []


def test_budgets_a_caller_could_mistype_are_refused():
    search = BurnScheduleSearch(MODEL, STATE, POSITION, O.MINIMUM_BURN_COUNT, at(0.8 * PERIOD))
    with pytest.raises(ValueError) as raised:
        search.with_burn_count_range(0, 2**32 - 1).solve()
    assert str(raised.value) == "a schedule of 4294967295 burns is above the bound of 10000 burns; ask for fewer burns"
    assert search.with_burn_count_range(0, 2**32 - 1).burn_count_range == (0, 2**32 - 1)


@pytest.mark.parametrize("tolerance", [math.nan, -1.0, -math.inf])
def test_a_minimum_time_tolerance_no_span_can_meet_is_refused(tolerance):
    search = (
        BurnScheduleSearch(MODEL, STATE, POSITION, O.MINIMUM_TIME, at(0.45 * PERIOD))
        .with_earliest_arrival(at(0.05 * PERIOD))
        .with_limits(ManeuverLimits.unlimited().with_max_delta_v_per_burn(0.004))
        .with_arrival_tolerance(tolerance)
    )
    with pytest.raises(ValueError, match=r"^an arrival tolerance of .* s is not a number of seconds of at least 0"):
        search.solve()
    # Zero bisects to the nanosecond within the probe cap; the other objectives never read it.
    assert search.with_arrival_tolerance(0.0).solve().arrival_epoch <= at(0.45 * PERIOD)
    minimum_burns = BurnScheduleSearch(MODEL, STATE, POSITION, O.MINIMUM_BURN_COUNT, at(0.45 * PERIOD))
    assert minimum_burns.with_arrival_tolerance(tolerance).solve().plan.burn_count >= 1


def test_minimum_time_agrees_with_a_one_second_scan():
    limit = 0.004
    earliest, latest = 0.05 * PERIOD, 0.45 * PERIOD
    search = (
        BurnScheduleSearch(MODEL, STATE, POSITION, O.MINIMUM_TIME, at(latest))
        .with_earliest_arrival(at(earliest))
        .with_burn_count_range(1, 1)
        .with_limits(ManeuverLimits.unlimited().with_max_delta_v_per_burn(limit))
    )
    result = search.solve()
    first_feasible = None
    for t in np.arange(earliest, latest, 1.0):
        impulse = minimum_norm_impulses(N, R0, V0, [0.0], t, (0.0, -0.5, 0.0))[0]
        if np.linalg.norm(impulse) <= limit:
            first_feasible = t
            break
    assert first_feasible is not None
    found = (result.arrival_epoch - T0).in_seconds()
    infeasible = (result.latest_infeasible_arrival - T0).in_seconds()
    assert 0.0 < found - infeasible <= 1.0 and earliest <= infeasible < found <= latest
    assert abs(found - first_feasible) <= 1.0
    assert [r.arrival_epoch for r in result.rejections] == [result.latest_infeasible_arrival]
    # An earliest arrival after the latest collapses the window onto the latest.
    late = search.with_earliest_arrival(at(2 * latest)).solve()
    assert late.arrival_epoch == at(latest) and late.latest_infeasible_arrival is None


def test_minimum_time_with_a_feasible_earliest_arrival_and_a_structural_failure():
    search = BurnScheduleSearch(MODEL, STATE, FULL, O.MINIMUM_TIME, at(0.9 * PERIOD)).with_earliest_arrival(
        at(0.6 * PERIOD)
    )
    result = search.solve()
    assert result.arrival_epoch == at(0.6 * PERIOD) and result.rejections == [] and result.plan.burn_count == 2
    with pytest.raises(BurnScheduleSearchError) as raised:
        search.with_burn_count_range(1, 1).solve()
    assert [str(r) for r in raised.value.rejections] == [OVERDETERMINED]
    assert raised.value.rejections[0].arrival_epoch == at(0.9 * PERIOD)


def test_rejection_equality_and_hash():
    search = BurnScheduleSearch(MODEL, STATE, FULL, O.MINIMUM_BURN_COUNT, at(0.7 * PERIOD))
    unreachable = search.with_burn_count_range(1, 1)
    with pytest.raises(BurnScheduleSearchError) as a:
        unreachable.solve()
    other = BurnScheduleSearch(
        MODEL,
        STATE.__class__(T0, ReferenceFrame.TEME, STATE.position, STATE.velocity),
        POSITION,
        O.MINIMUM_BURN_COUNT,
        at(0.7 * PERIOD),
    ).with_burn_count_range(1, 1)
    with pytest.raises(BurnScheduleSearchError) as b:
        other.solve()
    first, second = a.value.rejections[0], b.value.rejections[0]
    assert str(second) == "1 burn: targeting requires a chief-relative state tagged RIC, got TEME"
    assert second.reason.kind == "Unreachable" and second.reason.feasibility is None
    assert first != second and hash(first) == hash(second)
    assert repr(first) == f"BurnScheduleRejection(burn_count=1, reason='{first.reason}')"
    assert math.isfinite(PERIOD)


def test_a_long_search_stops_on_ctrl_c():
    from support.interrupts import interrupt_child

    code = """
    from support.interrupts import interrupted
    from norvane.elements import CartesianState, CartesianVector, RelativeWaypointTarget
    from norvane.enums import ManeuverObjective, ReferenceFrame, TimeSystem
    from norvane.propagation import BurnScheduleSearch, ClohessyWiltshireModel
    from norvane.time import ModifiedJulianDate, TimeSpan
    t0 = ModifiedJulianDate(60200, 0, TimeSystem.TT)
    state = CartesianState(t0, ReferenceFrame.RIC, CartesianVector(0.2, -3.0, 0.1), CartesianVector(0.0001, 0.0, 0.0))
    # Ten thousand counts of up to ten thousand burns each: about a quarter of a minute.
    search = BurnScheduleSearch(
        ClohessyWiltshireModel(0.00113), state, RelativeWaypointTarget(CartesianVector(0, 0, 0)),
        ManeuverObjective.MINIMUM_DELTA_V, t0 + TimeSpan.from_seconds(86400.0),
    ).with_burn_count_range(1, 10000)
    latency = interrupted(search.solve, 0.3)
    print("finished" if latency is None else f"interrupted {latency < 2.0}")
    """
    assert interrupt_child(code).stdout.strip() == "interrupted True"
