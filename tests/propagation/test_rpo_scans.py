"""Axis crossings, crossing permissions and condition windows: crossings at the analytic zeros,
window edges of range, range-rate and combined (kinked) folds against scipy's brentq on a numpy
closed form, burns, the minimum duration, a chief arc ending under a lighting gate, the sample
bound and the degenerate steps."""

import math

import numpy as np
import pytest
from scipy.optimize import brentq

from norvane.enums import TimeSystem
from norvane.propagation import (
    ClosedFormTrajectory,
    DriftParameters,
    InspectionWaypoint,
    NMCParameters,
    PerchParameters,
    RPOConstraints,
    RPOPhaseClassifier,
    covers_naturally,
    find_condition_windows,
    find_r_bar_crossings,
    find_v_bar_crossings,
    find_visits,
    requires_r_bar_crossing_permission,
    requires_v_bar_crossing_permission,
)
from norvane.time import ModifiedJulianDate, TimeSpan
from support.rpo import MODEL, PERIOD, T0, N, at, circular_chief, ric_state, seconds, vec

STEP = TimeSpan.from_seconds(60.0)
DAY = 86400.0
CHIEF = circular_chief(duration=DAY + 120.0, step=120.0)


def nmc(a=2.0, phase=0.3, b=0.0, psi=0.0, yc=0.0, revolutions=1.0):
    p = NMCParameters(a).with_in_plane_phase(phase).with_cross_track(b, psi).with_in_track_center_offset(yc)
    return p.with_revolutions(revolutions).insert(MODEL, T0).trajectory


def nmc_state(t, a=2.0, phase=0.3, b=0.0, psi=0.0, yc=0.0):
    """Position and static velocity of the NMC closed form, vectorised over t."""
    u = N * np.asarray(t) + phase
    w = N * np.asarray(t) + psi
    r = np.array([a / 2 * np.cos(u), yc - a * np.sin(u), b * np.cos(w)])
    hill = np.array([-a / 2 * N * np.sin(u), -a * N * np.cos(u), -b * N * np.sin(w)])
    v = hill + np.array([-N * r[1], N * r[0], np.zeros_like(r[0])])
    return r, v


def fold(constraints, r, v):
    rho = np.linalg.norm(r, axis=0)
    m = np.minimum(rho - constraints.minimum_range, constraints.maximum_range - rho)
    if math.isfinite(constraints.maximum_range_rate):
        m = np.minimum(m, constraints.maximum_range_rate - np.abs(np.sum(r * v, axis=0)) / rho)
    return m


def reference_edges(margin, span, step=60.0):
    """Every sign change of margin(t) on the scan grid, pinned by brentq."""
    grid = np.append(np.arange(0.0, span, step), span)
    values = margin(grid)
    edges = []
    for lo, hi, f_lo, f_hi in zip(grid[:-1], grid[1:], values[:-1], values[1:], strict=True):
        if (f_lo >= 0) != (f_hi >= 0):
            edges.append(brentq(margin, lo, hi, xtol=1e-12, rtol=4 * np.finfo(float).eps))
    return edges


def window_edges(windows, span):
    edges = []
    for w in windows:
        for e in (seconds(w.start_epoch), seconds(w.end_epoch)):
            if 0.0 < e < span:
                edges.append(e)
    return edges


def gates(**fields):
    constraints = RPOConstraints()
    for name, value in fields.items():
        setattr(constraints, name, value)
    return constraints


@pytest.mark.parametrize(
    "fields",
    [
        {"maximum_range": 1.6},
        {"maximum_range_rate": 0.0009},
        # Kinked: the binding gate changes at some edges; a bare secant stalls there.
        {"maximum_range": 1.9, "maximum_range_rate": 0.0010, "minimum_range": 0.8},
    ],
    ids=["range", "range-rate", "combined"],
)
def test_nmc_window_edges_match_brentq_over_a_day(fields):
    constraints = gates(**fields)
    shape = {"a": 2.0, "phase": 0.3, "b": 0.7, "psi": 1.1}
    revolutions = DAY / PERIOD
    trajectory = nmc(**shape, revolutions=revolutions)
    span = seconds(trajectory.end_epoch)
    windows = find_condition_windows(trajectory, CHIEF, constraints, STEP)
    got = window_edges(windows, span)
    want = reference_edges(lambda t: fold(constraints, *nmc_state(t, **shape)), span)
    assert len(want) >= 40
    assert len(got) == len(want)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-6)


def test_drift_window_edges_match_brentq():
    drift = DriftParameters(0.5, 0.3, 20.0).with_radial_oscillation(0.8)
    trajectory = drift.insert(MODEL, T0).trajectory
    constraints = gates(maximum_range=6.0, maximum_range_rate=0.0008)
    span = seconds(trajectory.end_epoch)
    d, c, lead, e = 0.5, 0.3, 20.0, 0.8
    rate = -1.5 * N * d
    g = math.pi - N * lead / abs(rate)

    def margin(t):
        u = N * np.asarray(t) + g
        r = np.array([d + e * np.cos(u), lead + rate * np.asarray(t) - 2 * e * np.sin(u), c * np.cos(u + math.pi / 2)])
        hill = np.array([-e * N * np.sin(u), rate - 2 * e * N * np.cos(u), -c * N * np.sin(u + math.pi / 2)])
        v = hill + np.array([-N * r[1], N * r[0], np.zeros_like(r[0])])
        return fold(constraints, r, v)

    want = reference_edges(margin, span)
    assert len(want) >= 2
    got = window_edges(find_condition_windows(trajectory, CHIEF, constraints, STEP), span)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-6)


def test_nmc_crossings_sit_at_the_analytic_zeros():
    phase = 0.3
    trajectory = nmc(phase=phase, revolutions=2.0)
    # radial ∝ cos(nt + phase), in-track ∝ −sin(nt + phase)
    v_bar = [(math.pi / 2 + k * math.pi - phase) / N for k in range(4)]
    r_bar = [(k * math.pi - phase) / N for k in range(1, 5)]
    for found, zeros in (
        (find_v_bar_crossings(trajectory, STEP), v_bar),
        (find_r_bar_crossings(trajectory, STEP), r_bar),
    ):
        np.testing.assert_allclose([seconds(e) for e in found], zeros, rtol=0, atol=1e-3)


def test_permissions_of_the_three_coasting_families():
    drift = DriftParameters(1.0, 0.0, 30.0).insert(MODEL, T0).trajectory
    perch = PerchParameters(5.0, TimeSpan.from_seconds(3600.0)).insert(MODEL, T0).trajectory
    centred = nmc()
    assert find_v_bar_crossings(drift, STEP) == []
    assert not requires_v_bar_crossing_permission(drift, STEP)
    assert requires_r_bar_crossing_permission(drift, STEP)
    assert find_v_bar_crossings(perch, STEP) == [] and find_r_bar_crossings(perch, STEP) == []
    assert requires_v_bar_crossing_permission(perch, STEP)  # it occupies the v-bar
    assert not requires_r_bar_crossing_permission(perch, STEP)
    assert requires_v_bar_crossing_permission(centred, STEP) and requires_r_bar_crossing_permission(centred, STEP)
    # A withheld permission leaves no windows at all, though every gate holds throughout.
    assert find_condition_windows(centred, CHIEF, gates(), STEP) != []
    assert find_condition_windows(centred, CHIEF, gates(allow_v_bar_crossing=False), STEP) == []
    assert find_condition_windows(drift, CHIEF, gates(allow_v_bar_crossing=False), STEP) != []


def test_a_tangency_is_no_crossing_and_a_start_on_the_axis_is_none():
    # Radial (a/2)cos(nt): starts at its maximum; shifted so that it touches zero once.
    touching = ClosedFormTrajectory.coast(
        MODEL, ric_state(T0, [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]), at(60.0)
    )  # at rest at the origin: radial identically zero
    assert find_v_bar_crossings(touching, STEP) == []
    # Radial exactly 0 at the start, then negative.
    on_axis = ClosedFormTrajectory.coast(MODEL, ric_state(T0, [0.0, 1.0, 0.0], [-0.001 - N, 0.0, 0.0]), at(600.0))
    assert find_v_bar_crossings(on_axis, STEP) == []
    assert requires_v_bar_crossing_permission(on_axis, STEP)


@pytest.mark.parametrize("step", [TimeSpan(0, 0), TimeSpan.from_seconds(-60.0)])
def test_unusable_steps_give_the_empty_answers(step):
    trajectory = nmc()
    assert find_v_bar_crossings(trajectory, step) == []
    assert find_r_bar_crossings(trajectory, step) == []
    assert requires_v_bar_crossing_permission(trajectory, step)
    assert requires_r_bar_crossing_permission(trajectory, step)
    assert find_condition_windows(trajectory, CHIEF, gates(), step) == []


def test_a_step_too_fine_for_the_span_is_refused_before_the_walk():
    trajectory = nmc(revolutions=DAY / PERIOD)
    nanosecond = TimeSpan(0, 1)
    scans = [
        lambda: find_condition_windows(trajectory, CHIEF, gates(maximum_range=1.6), nanosecond),
        lambda: find_v_bar_crossings(trajectory, nanosecond),
        lambda: requires_r_bar_crossing_permission(trajectory, nanosecond),
    ]
    for scan in scans:
        with pytest.raises(ValueError, match=r"^a step of 0.000000001 s needs .* more than the bound of 100000000"):
            scan()
    # Just inside the bound it runs (no windows with an impossible gate, so nothing is refined).
    assert find_v_bar_crossings(nmc(revolutions=0.01), TimeSpan(0, 1_000_000)) == []


@pytest.mark.parametrize(
    "step", [TimeSpan.from_seconds(math.inf), TimeSpan.from_seconds(1e9), TimeSpan.from_seconds(2 * DAY)]
)
def test_a_step_longer_than_the_trajectory_is_refused_naming_the_step(step):
    """Before: an infinite step (saturated to 9.2e18 s) or one of 1e9 s passed as usable and the
    scans sampled nothing but the segment ends (here: no crossings of an orbit that crosses both
    axes twice a revolution)."""
    trajectory = nmc(revolutions=DAY / PERIOD)
    waypoint = InspectionWaypoint(vec([0.0, 2.0, 0.0]))
    scans = [
        lambda: find_v_bar_crossings(trajectory, step),
        lambda: find_r_bar_crossings(trajectory, step),
        lambda: requires_v_bar_crossing_permission(trajectory, step),
        lambda: find_condition_windows(trajectory, CHIEF, gates(), step),
        lambda: find_visits(waypoint, trajectory, CHIEF, gates(), step),
        lambda: covers_naturally([waypoint], trajectory, CHIEF, gates(), step),
        lambda: RPOPhaseClassifier(10.0, DAY).classify(trajectory, CHIEF, step),
    ]
    for scan in scans:
        with pytest.raises(
            ValueError, match=r"^step of \S+ s is longer than the trajectory's span of 86\d{3}(\.\d+)? s"
        ):
            scan()
    # Half the span is still a scan (coarse, but the caller's choice).
    find_v_bar_crossings(trajectory, TimeSpan.from_seconds(DAY / 2))


def test_windows_at_a_burn_the_end_and_under_a_minimum_duration():
    # A perch 1 km ahead; an in-track burn sets a range rate above the cap at once.
    start = ric_state(T0, [0.0, 1.0, 0.0], [-N * 1.0, 0.0, 0.0])
    capped = gates(maximum_range_rate=0.0005)

    def first_window(burn_at, constraints):
        flown = ClosedFormTrajectory.polygonal(MODEL, start, [at(burn_at)], [vec([0.0, 0.001, 0.0])], at(1800.0))
        windows = find_condition_windows(flown, CHIEF, constraints, STEP)
        return [(seconds(w.start_epoch), seconds(w.end_epoch)) for w in windows if w.start_epoch == T0]

    assert first_window(600.0, capped) == [(0.0, 600.0)]
    staying = ClosedFormTrajectory.coast(MODEL, start, at(1800.0))
    assert [(w.start_epoch, w.end_epoch) for w in find_condition_windows(staying, CHIEF, capped, STEP)] == [
        (T0, at(1800.0))
    ]
    # Nine minutes are dropped and ten kept by a ten-minute minimum.
    ten = gates(maximum_range_rate=0.0005, minimum_duration=TimeSpan.from_seconds(600.0))
    assert first_window(540.0, ten) == []
    assert first_window(600.0, ten) == [(0.0, 600.0)]


def test_a_chief_arc_ending_under_a_lighting_gate_closes_the_window_at_its_end():
    chief = circular_chief(duration=1500.0, step=60.0)  # last knot at 1500 s
    trajectory = nmc(a=2.0, phase=0.3, revolutions=0.5)
    lit = gates(minimum_sun_angle=1e-9)
    windows = find_condition_windows(trajectory, chief, lit, STEP)
    assert windows, "the Sun angle holds somewhere while the arc covers the epochs"
    last = windows[-1]
    # The first sample past the arc fails closed; the refinement of a non-finite end is the
    # midpoint of the bracket [1500 s, 1560 s].
    assert seconds(last.end_epoch) == pytest.approx(1530.0, abs=1e-9)


def test_epochs_in_two_time_systems_without_tables_are_a_value_error_everywhere():
    from norvane.propagation import RPOWindow

    early = ModifiedJulianDate(10, 0, TimeSystem.UTC)
    window = RPOWindow(early, ModifiedJulianDate(10, 0, TimeSystem.TAI))
    with pytest.raises(ValueError, match="^ModifiedJulianDate subtraction across time systems"):
        window.duration  # noqa: B018
