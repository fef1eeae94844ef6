"""Relative-orbit families: NMC insertion and period closure, drift closest approach against
scipy's bounded minimiser, FMC vertices and impulses against numpy's pseudo-inverse, the perch,
the parameter records' refusals and copies, and the crossing judgement of insertions."""

import math

import numpy as np
import pytest
from scipy.optimize import minimize_scalar

from norvane.enums import RelativeOrbitFamily
from norvane.propagation import (
    ClohessyWiltshireModel,
    DriftParameters,
    FMCParameters,
    NMCParameters,
    PerchParameters,
    RPOConstraints,
    judge_insertion,
    reachable_families,
)
from norvane.time import TimeSpan
from support.relative_motion import phi
from support.rpo import MODEL, PERIOD, T0, N, at, seconds, xyz

STEP = TimeSpan.from_seconds(60.0)


def test_nmc_inserts_at_maximum_radial_offset_and_closes_after_one_period():
    insertion = NMCParameters(2.0).insert(MODEL, T0)
    state = insertion.insertion_state
    np.testing.assert_array_equal(xyz(state.position), [1.0, 0.0, 0.0])
    hill = xyz(state.velocity) - np.cross([0, 0, N], xyz(state.position))
    np.testing.assert_allclose(hill, [0.0, -2 * N, 0.0], rtol=0, atol=1e-18)
    trajectory = insertion.trajectory
    assert trajectory.segment_count == 1 and insertion.family == RelativeOrbitFamily.NMC
    assert seconds(trajectory.end_epoch) == pytest.approx(PERIOD, abs=1e-9)
    back = trajectory.get_relative_state(0, trajectory.end_epoch)
    np.testing.assert_allclose(xyz(back.position), [1.0, 0.0, 0.0], rtol=0, atol=1e-9)
    assert repr(insertion) == "FamilyInsertion(family=NMC, segments=1)"


def test_nmc_derived_geometry_and_copies():
    planar = NMCParameters(2.0)
    assert planar.minimum_rc_separation == 0.0 and planar.radial_semi_minor_axis == 1.0
    for a, b in ((2.0, 0.6), (2.0, 3.0)):
        quadrature = NMCParameters(a).with_in_plane_phase(0.4).with_cross_track_in_quadrature(b)
        assert quadrature.minimum_rc_separation == pytest.approx(min(a / 2, b), rel=1e-12)
        assert quadrature.cross_track_phase == 0.4 + math.pi / 2
        assert quadrature.with_in_plane_phase(1.0).cross_track_phase == 0.4 + math.pi / 2
    assert NMCParameters(2.0).with_in_track_center_offset(2.0).reaches_the_r_bar
    assert not NMCParameters(2.0).with_in_track_center_offset(-2.5).reaches_the_r_bar
    for ignored in (0.0, math.nan, -1.0, math.inf):
        assert NMCParameters(2.0).with_revolutions(ignored).revolutions == 1.0
    assert NMCParameters(2.0).with_revolutions(2.5).revolutions == 2.5
    assert NMCParameters(2.0) == NMCParameters(2.0) != NMCParameters(2.0).with_in_plane_phase(0.1)
    assert repr(NMCParameters(2.5)) == "NMCParameters(in_track_semi_major_axis=2.5, cross_track_amplitude=0)"


@pytest.mark.parametrize(
    ("build", "text"),
    [
        (lambda: NMCParameters(0.0), "in_track_semi_major_axis must be finite and strictly positive, got 0"),
        (lambda: NMCParameters(math.nan), "in_track_semi_major_axis must be finite and strictly positive, got NaN"),
        (
            lambda: FMCParameters(1.0, math.inf, 0.0, 0),
            "a forced-motion arc needs a positive range and arc span, a finite plane angle, and at least one leg, "
            "got 1 km, inf rad, 0 rad, 0 legs",
        ),
        (
            lambda: DriftParameters(0.0, 0.0, 30.0),
            "a drift needs a finite non-zero radial offset, a non-negative cross-track amplitude, and a strictly "
            "positive insertion lead, got 0, 0, 30 km",
        ),
        (lambda: DriftParameters(1.0, -0.1, 30.0), "got 1, -0.1, 30 km"),
        (
            lambda: FMCParameters(1.0, 1.0, 0.0, 10**12),
            "a forced-motion arc takes at most 10000 legs, got 1000000000000",
        ),
        (
            lambda: DriftParameters.co_elliptic(1.0, -1.0),
            "a co-elliptic corridor needs a finite non-zero radial offset and a strictly positive insertion lead, "
            "got 1, -1 km",
        ),
        (
            lambda: PerchParameters(-0.0, TimeSpan.from_seconds(60.0)),
            "a perch needs a finite non-zero in-track offset and a strictly positive hold, got offset -0 km and 60 s",
        ),
        (lambda: PerchParameters(2.0, TimeSpan.from_seconds(-1.0)), "got offset 2 km and -1 s"),
    ],
)
def test_parameter_records_refuse_values_outside_their_ranges(build, text):
    with pytest.raises(ValueError) as raised:
        build()
    assert text in str(raised.value)


def numpy_cpa(d, c, lead, e):
    """Closest approach of the drift's designed motion, minimised by scipy."""
    g = (math.pi if d > 0 else 0.0) - lead / (1.5 * abs(d))
    sign = 1.0 if d > 0 else -1.0

    def r2(u):
        s, k = math.sin(g + u), math.cos(g + u)
        return (d + e * k) ** 2 + (sign * lead - 1.5 * d * u - 2 * e * s) ** 2 + (c * s) ** 2

    u_c = lead / (1.5 * abs(d))
    grid = np.linspace(0.0, 2 * u_c, 4001)
    best = grid[np.argmin([r2(u) for u in grid])]
    h = grid[1] - grid[0]
    found = minimize_scalar(
        r2, bounds=(max(best - h, 0.0), min(best + h, 2 * u_c)), method="bounded", options={"xatol": 1e-12}
    )
    return math.sqrt(found.fun)


def test_drift_insertion_and_closest_approach():
    drift = DriftParameters(1.0, 0.0, 30.0)
    assert (drift.cpa_range, drift.is_above_the_target, drift.is_co_elliptic, drift.crosses_the_v_bar) == (
        1.0,
        True,
        True,
        False,
    )
    assert drift.get_drift_rate(MODEL) == -1.5 * N
    assert drift.get_time_to_closest_approach(MODEL) == pytest.approx(20 / N, rel=1e-15)
    insertion = drift.insert(MODEL, T0)
    np.testing.assert_allclose(xyz(insertion.insertion_state.position), [1.0, 30.0, 0.0], rtol=0, atol=1e-12)
    assert seconds(insertion.trajectory.end_epoch) == pytest.approx(40 / N, abs=1e-9)
    assert drift.with_radial_oscillation(0.4).cpa_range == pytest.approx(0.6, abs=1e-15)
    assert drift.with_radial_oscillation(-0.4) == drift == drift.with_radial_oscillation(math.nan)
    assert drift.with_radial_oscillation(1.5).crosses_the_v_bar
    for d, c, lead, e in ((1.0, 0.0, 30.0, 1.5), (-0.5, 0.3, 12.0, 0.9), (0.2, 1.0, 8.0, 2.0)):
        shaped = DriftParameters(d, c, lead).with_radial_oscillation(e)
        assert shaped.cpa_range == pytest.approx(numpy_cpa(d, c, lead, e), abs=1e-9)
    assert repr(drift) == "DriftParameters(radial_offset=1, cpa_range=1)"


def test_drift_closest_approach_search_is_bounded_for_absurd_ratios():
    absurd = DriftParameters(1e-12, 0.0, 1e12).with_radial_oscillation(1e12)
    assert math.isfinite(absurd.cpa_range)


def fmc_blocks(tau):
    p = phi(N, tau)
    return p[:3, :3], p[:3, 3:], p[3:, :3], p[3:, 3:]


def test_fmc_polygon_hits_its_vertices_with_pseudo_inverse_impulses():
    params = FMCParameters(1.0, 2 * math.pi, 0.3, 4)
    vertices = np.array([xyz(v) for v in params.get_vertices()])
    np.testing.assert_allclose(vertices[[0, 1, 2, 3]][:, 0], [1.0, 0.0, -1.0, 0.0], atol=1e-15)
    assert params.get_duration(MODEL).in_seconds() == pytest.approx(PERIOD, abs=1e-9)
    insertion = params.insert(MODEL, T0)
    trajectory = insertion.trajectory
    assert trajectory.segment_count == 4 and len(trajectory.burn_epochs) == 3
    tau = params.get_duration(MODEL).in_seconds() / 4
    rr, rv, vr, vv = fmc_blocks(tau)
    departures = [np.linalg.pinv(rv) @ (vertices[j + 1] - rr @ vertices[j]) for j in range(4)]
    for k in range(4):
        start = trajectory.get_segment_state(k)
        np.testing.assert_allclose(xyz(start.position), vertices[k], rtol=0, atol=1e-9)
        arrive = trajectory.get_relative_state(k, trajectory.segment_boundaries[k + 1])
        np.testing.assert_allclose(xyz(arrive.position), vertices[k + 1], rtol=0, atol=1e-9)
        if k > 0:
            before = trajectory.get_relative_state(k - 1, trajectory.segment_boundaries[k])
            impulse = xyz(start.velocity) - xyz(before.velocity)
            want = departures[k] - (vr @ vertices[k - 1] + vv @ departures[k - 1])
            np.testing.assert_allclose(impulse, want, rtol=1e-9, atol=1e-15)
    assert repr(params) == "FMCParameters(range=1, arc_span=6.283185307179586, leg_count=4)"
    assert params.with_duration(TimeSpan(0, 0)) == params != params.with_duration(TimeSpan.from_seconds(60.0))


def test_fmc_leg_over_a_whole_period_is_refused():
    whole = FMCParameters(1.0, math.pi, 0.0, 1).with_duration(TimeSpan.from_seconds(PERIOD))
    with pytest.raises(ValueError, match="^no burn at these epochs can reach this target: the schedule does not give"):
        whole.insert(MODEL, T0)


def test_perch_holds_its_offset():
    model = ClohessyWiltshireModel(7.2921e-5)
    perch = PerchParameters(-2.0, TimeSpan.from_seconds(3600.0))
    assert perch.is_behind and repr(perch) == "PerchParameters(in_track_offset=-2, hold_duration=3600 s)"
    insertion = PerchParameters(5.0, TimeSpan.from_seconds(3600.0)).insert(model, T0)
    np.testing.assert_array_equal(xyz(insertion.insertion_state.position), [0.0, 5.0, 0.0])
    np.testing.assert_allclose(xyz(insertion.insertion_state.velocity), [-3.64605e-4, 0.0, 0.0], rtol=1e-15)
    end = insertion.trajectory.get_relative_state(0, at(3600.0))
    np.testing.assert_allclose(xyz(end.position), [0.0, 5.0, 0.0], rtol=0, atol=1e-12)


def gates(v_bar, r_bar):
    constraints = RPOConstraints()
    constraints.allow_v_bar_crossing, constraints.allow_r_bar_crossing = v_bar, r_bar
    return constraints


def test_reachable_families_and_insertion_judgement():
    all_four = list(RelativeOrbitFamily.all())
    assert reachable_families(gates(True, True)) == all_four
    assert reachable_families(gates(True, False)) == [RelativeOrbitFamily.NMC, RelativeOrbitFamily.PERCH]
    assert reachable_families(gates(False, True)) == [RelativeOrbitFamily.DRIFT]
    assert reachable_families(gates(False, False)) == []
    centred = NMCParameters(2.0).with_in_plane_phase(0.3).insert(MODEL, T0)
    slid = NMCParameters(2.0).with_in_track_center_offset(3.0).insert(MODEL, T0)
    perch = PerchParameters(5.0, TimeSpan.from_seconds(3600.0)).insert(MODEL, T0)
    assert judge_insertion(centred, gates(True, True), TimeSpan(0, 0)) is None
    rejection = judge_insertion(centred, gates(True, False), STEP)
    assert (rejection.violates_v_bar, rejection.violates_r_bar) == (False, True)
    both = judge_insertion(centred, gates(False, False), STEP)
    assert str(both) == "NMC rejected: it crosses or occupies both the v-bar and the r-bar"
    assert repr(both) == "FamilyRejection('NMC rejected: it crosses or occupies both the v-bar and the r-bar')"
    assert judge_insertion(slid, gates(True, False), STEP) is None
    assert str(judge_insertion(perch, gates(False, True), STEP)) == "Perch rejected: it crosses or occupies the v-bar"
    assert judge_insertion(perch, gates(True, False), STEP) is None
    assert judge_insertion(perch, gates(True, False), TimeSpan(0, 0)) is not None
    assert both == judge_insertion(centred, gates(False, False), STEP) != rejection
