"""Drift orbits, the Lambert-leg sweep and handoffs: the sweep against lamberthub's izzo2015 on
the same grid and interpolated states, the drift arrival state against its numpy closed form, and
the handoff ratios of a geostationary target."""

import math
import re

import numpy as np
import pytest
from lamberthub import izzo2015
from scipy.integrate import solve_ivp

from norvane.elements import CartesianState, CartesianVector, Ephemeris
from norvane.enums import ReferenceFrame
from norvane.propagation import (
    DEFAULT_HANDOFF_SEPARATION_RATIO,
    DriftOrbit,
    Handoff,
    LambertLeg,
    sweep_lambert_legs,
)
from norvane.time import TimeSpan
from support.rpo import MU, PERIOD, RADIUS, T0, N, at, circular_chief, vec, xyz

INCLINATION = 0.9


def ring(radius, phase, duration, step=60.0, inclination=INCLINATION):
    """A circular two-body arc in the chief's plane at `radius`, `phase` radians along track at T0."""
    n = math.sqrt(MU / radius**3)
    speed = math.sqrt(MU / radius)
    c, s = math.cos(inclination), math.sin(inclination)
    states = []
    for k in range(int(duration // step) + 1):
        u = phase + n * k * step
        r = radius * np.array([math.cos(u), math.sin(u) * c, math.sin(u) * s])
        v = speed * np.array([-math.sin(u), math.cos(u) * c, math.cos(u) * s])
        states.append(CartesianState(at(k * step), ReferenceFrame.TEME, vec(r), vec(v)))
    return Ephemeris.from_teme_states("ring", states)


def drift_arrival(target_r, target_v, offset, gap, mu=MU):
    """The circle of radius |r| + offset, gap / |r| radians ahead: the drift arrival for a
    circular target."""
    r = np.linalg.norm(target_r)
    h = np.cross(target_r, target_v)
    h_hat, r_hat = h / np.linalg.norm(h), target_r / r
    theta = gap / r
    r_new = math.cos(theta) * r_hat + math.sin(theta) * np.cross(h_hat, r_hat)
    a = r + offset
    return a * r_new, math.sqrt(mu / a) * np.cross(h_hat, r_new)


def coelliptic_arrival(target_r, target_v, offset, gap, mu=MU):
    """The drift arrival for any elliptic target: its own conic flown (scipy, two-body) for the
    gap's mean anomaly gap / a, then scaled to the semi-major axis a + offset (k in position, 1 / sqrt(k)
    in velocity keeps the eccentricity and the orientation)."""
    a = 1.0 / (2.0 / np.linalg.norm(target_r) - np.dot(target_v, target_v) / mu)
    seconds = gap / (a * math.sqrt(mu / a**3))

    def two_body(t, x):
        return np.concatenate([x[3:], -mu * x[:3] / np.linalg.norm(x[:3]) ** 3])

    moved = solve_ivp(
        two_body, (0.0, seconds), np.concatenate([target_r, target_v]), method="DOP853", rtol=1e-13, atol=1e-13
    ).y[:, -1]
    k = (a + offset) / a
    return k * moved[:3], moved[3:] / math.sqrt(k)


def arrival_along(target, goal, offset, gap, mean_motion=N):
    """The drift arrival over the target's arc: its own state a gap's worth of its motion later
    (gap / (a n) at the sweep's mean motion, inside the arc), scaled to the raised semi-major axis;
    the two-body form past the arc's end."""
    r, v = xyz(goal.position), xyz(goal.velocity)
    later = goal.epoch + TimeSpan.from_seconds(gap / ((MU / mean_motion**2) ** (1.0 / 3.0) * mean_motion))
    if not target.covers_epoch(later):
        return coelliptic_arrival(r, v, offset, gap)
    ahead = target.get_state_at_epoch(later)
    r, v = xyz(ahead.position), xyz(ahead.velocity)
    a = 1.0 / (2.0 / np.linalg.norm(r) - np.dot(v, v) / MU)
    k = (a + offset) / a
    return k * r, v / math.sqrt(k)


def test_drift_orbit_record():
    drift = DriftOrbit(1.0, 25.0)
    assert (drift.semi_major_axis_offset, drift.in_track_gap) == (1.0, 25.0)
    assert repr(drift) == "DriftOrbit(semi_major_axis_offset=1, in_track_gap=25)"
    assert drift == DriftOrbit(1.0, 25.0) and drift != DriftOrbit(1.0, -25.0)
    assert drift.get_drift_rate(0.001) == pytest.approx(-0.0015, rel=1e-15)
    # A higher orbit drifts aft: it closes a gap ahead, never one behind.
    assert drift.get_gap_closure_duration(0.001).in_seconds() == round(25.0 / 0.0015, 9)
    assert DriftOrbit(1.0, -25.0).get_gap_closure_duration(0.001) is None
    assert DriftOrbit(1.0, 25.0).get_gap_closure_duration(0.0) is None
    assert DriftOrbit(1.0, 25.0).get_gap_closure_duration(math.nan) is None
    for offset, gap in [(0.0, 1.0), (1.0, 0.0), (math.nan, 1.0), (1.0, math.inf), (-math.inf, 1.0)]:
        with pytest.raises(ValueError) as raised:
            DriftOrbit(offset, gap)
        assert str(raised.value).startswith("a drift orbit needs a finite non-zero offset and gap, got ")


def test_drift_arrival_state_is_the_raised_advanced_circular_state():
    target = circular_chief(duration=600.0).get_state_at_epoch(at(300.0))
    r_t, v_t = xyz(target.position), xyz(target.velocity)
    for offset, gap in [(2.0, 0.001), (-7.5, 400.0), (30.0, -2500.0)]:
        state = DriftOrbit(offset, gap).arrival_state(target, MU)
        r, v = drift_arrival(r_t, v_t, offset, gap)
        assert np.allclose(xyz(state.position), r, rtol=0, atol=1e-9)
        assert np.allclose(xyz(state.velocity), v, rtol=0, atol=1e-12)
        assert state.epoch == target.epoch and state.reference_frame == ReferenceFrame.TEME
        # Exact at any gap: on the raised circle, at the gap's angle from the target.
        assert np.linalg.norm(xyz(state.position)) == pytest.approx(RADIUS + offset, rel=1e-14)
        angle = math.atan2(np.linalg.norm(np.cross(r, r_t)), np.dot(r, r_t))
        assert angle == pytest.approx(abs(gap) / RADIUS, rel=1e-9)
    no_velocity = CartesianState(target.epoch, ReferenceFrame.TEME, target.position, None)
    below_centre = CartesianState(target.epoch, ReferenceFrame.TEME, target.position, target.velocity)
    with pytest.raises(ValueError, match="^the relative-dynamics layer requires a state carrying a velocity$"):
        DriftOrbit(1.0, 1.0).arrival_state(no_velocity, MU)
    with pytest.raises(ValueError, match="^mean motion -1.000000e0 rad/s must be finite and strictly positive$"):
        DriftOrbit(-RADIUS - 1.0, 1.0).arrival_state(below_centre, MU)
    # No orbit has the state a negative or NaN mu would give.
    for mu in (-MU, math.nan):
        with pytest.raises(ValueError, match="^the drift arrival velocity has a component of NaN; targeting requires"):
            DriftOrbit(1.0, 1.0).arrival_state(target, mu)


def test_the_drift_orbit_of_an_eccentric_target_is_its_own_orbit_raised():
    # At perigee of an e = 0.0079 orbit. A circle at the target's radius would leave the chaser on
    # a relative ellipse of some 50 km radial amplitude about it; the drift orbit keeps the
    # target's eccentricity and orientation and drifts by the offset alone.
    a, e = 6900.0, 0.0079
    rp, speed = a * (1 - e), math.sqrt(MU * (1 + e) / (a * (1 - e)))
    c, s = math.cos(INCLINATION), math.sin(INCLINATION)
    r_t, v_t = np.array([rp, 0.0, 0.0]), speed * np.array([0.0, c, s])
    target = CartesianState(T0, ReferenceFrame.TEME, vec(r_t), vec(v_t))
    for offset, gap in [(2.0, 0.001), (-7.5, 400.0), (30.0, -2500.0)]:
        state = DriftOrbit(offset, gap).arrival_state(target, MU)
        r, v = coelliptic_arrival(r_t, v_t, offset, gap)
        assert np.allclose(xyz(state.position), r, rtol=0, atol=1e-8)
        assert np.allclose(xyz(state.velocity), v, rtol=0, atol=1e-11)
        circle_r, circle_v = drift_arrival(r_t, v_t, offset, gap)
        assert np.linalg.norm(circle_v - v) > 0.02  # at perigee the circle is e * v / 2 (30 m/s) too slow


# The target on a 500 km circle, the chaser 30 km lower and 2 degrees behind; the drift orbit 2 km
# above the target, closing a 50 km gap ahead in about 4.2 h.
DRIFT = DriftOrbit(2.0, 50.0)
HORIZON = 12 * 3600.0
STEP = TimeSpan.from_seconds(PERIOD / 8.0)


def arcs(inclination=INCLINATION):
    return (
        ring(RADIUS - 30.0, -math.radians(2.0), HORIZON, inclination=inclination),
        ring(RADIUS, 0.0, HORIZON, inclination=inclination),
    )


def reference_sweep(chaser, target, deadline_seconds):
    """Every pair of the same grid solved by izzo2015 from the same interpolated states."""
    rate = -1.5 * N * DRIFT.semi_major_axis_offset
    coast = TimeSpan.from_seconds(-DRIFT.in_track_gap / rate).in_seconds()
    horizon = deadline_seconds - coast
    dd = dt = STEP.in_seconds()
    best = None
    for p in range(int(horizon // dd) + 1):
        departure = T0 + TimeSpan.from_seconds(p * dd)
        start = chaser.get_state_at_epoch(departure)
        for v in range(1, int((horizon - p * dd) // dt) + 1):
            arrival = departure + TimeSpan.from_seconds(v * dt)
            goal = target.get_state_at_epoch(arrival)
            r2, v2 = arrival_along(target, goal, 2.0, 50.0)
            tof = (arrival - departure).in_seconds()
            # The transfer runs with the chaser's own motion: clockwise about +Z for a retrograde orbit.
            prograde = bool(np.cross(xyz(start.position), xyz(start.velocity))[2] >= 0.0)
            try:
                w1, w2 = izzo2015(MU, xyz(start.position), r2, tof, M=0, prograde=prograde, atol=1e-14, rtol=1e-14)
            except Exception:  # noqa: BLE001 - a pair izzo cannot solve is skipped, as the sweep skips it
                continue
            dv1, dv2 = w1 - xyz(start.velocity), v2 - w2
            cost = np.linalg.norm(dv1) + np.linalg.norm(dv2)
            if best is None or cost < best[0]:
                best = (cost, departure, arrival, dv1, dv2, r2, v2)
    return best


# A retrograde plane (inclination pi - 0.9, h towards -Z) mirrors the prograde one: the sweep
# must find the same cheap leg there, not one that reverses the orbital velocity.
@pytest.mark.parametrize("inclination", [INCLINATION, math.pi - INCLINATION])
def test_sweep_matches_izzo_on_the_same_grid(inclination):
    chaser, target = arcs(inclination)
    deadline = at(HORIZON - 1800.0)
    leg = sweep_lambert_legs(chaser, target, DRIFT, T0, deadline, STEP, STEP, N, MU)
    cost, departure, arrival, dv1, dv2, r2, v2 = reference_sweep(chaser, target, HORIZON - 1800.0)
    assert cost < 0.05, cost  # tens of m/s, as in the prograde plane
    assert isinstance(leg, LambertLeg)
    assert (leg.departure_epoch, leg.arrival_epoch) == (departure, arrival)
    assert np.allclose(xyz(leg.departure_delta_v), dv1, rtol=1e-8, atol=0)
    assert np.allclose(xyz(leg.arrival_delta_v), dv2, rtol=1e-8, atol=0)
    assert leg.total_delta_v == pytest.approx(cost, rel=1e-8)
    assert np.allclose(xyz(leg.aim_point), r2, atol=1e-9) and np.allclose(xyz(leg.arrival_velocity), v2, atol=1e-12)
    assert leg.time_of_flight.in_seconds() == (arrival - departure).in_seconds()
    assert (
        repr(leg)
        == f"LambertLeg(time_of_flight={leg.time_of_flight.in_seconds()!r} s, total_delta_v={leg.total_delta_v!r})"
    )
    burns = leg.get_trial_burns()
    assert [b.epoch for b in burns] == [departure, arrival] and all(b.thruster is None for b in burns)
    assert [tuple(b.delta_v) for b in burns] == [tuple(leg.departure_delta_v), tuple(leg.arrival_delta_v)]
    # The grid is absolute: a later deadline only adds candidates.
    later = sweep_lambert_legs(
        chaser, target, DRIFT, T0, deadline + TimeSpan.from_seconds(2 * STEP.in_seconds()), STEP, STEP, N, MU
    )
    assert later.total_delta_v <= leg.total_delta_v


def lowest_height(r1, w1, seconds):
    """The lowest height above the WGS-84 ellipsoid [km] of the two-body arc from (r1, w1) over
    `seconds` (scipy, a sample a second; heights by ERFA)."""
    import erfa

    def two_body(t, x):
        return np.concatenate([x[3:], -MU * x[:3] / np.linalg.norm(x[:3]) ** 3])

    times = np.linspace(0.0, seconds, int(seconds) + 2)
    flown = solve_ivp(two_body, (0.0, seconds), np.concatenate([r1, w1]), t_eval=times, rtol=1e-12, atol=1e-10)
    _, _, heights = erfa.gc2gd(1, flown.y[:3].T * 1000.0)
    return float(np.min(heights)) / 1000.0


LOW = 6378.137 + 300.0
LOW_N = math.sqrt(MU / LOW**3)
LOW_STEP = TimeSpan.from_seconds(2 * math.pi / LOW_N / 8.0)
# Below the target, closing a 60 km gap from behind in some 1.6 h.
LOW_DRIFT = DriftOrbit(-6.0, -60.0)


def test_sweep_skips_legs_into_the_sensible_atmosphere():
    """A chaser 1,500 km behind a 300 km circular target: the cheaper legs of the grid run the
    short way round through the Earth or its atmosphere, and the sweep once chose one that stayed
    above the ground but not above the atmosphere. The
    sweep returns the cheapest pair, solved by izzo2015 on the same grid, whose two-body arc stays
    120 km above the ellipsoid (the atmosphere ends at 100 km, the rest is room for the
    oblateness the two-body arc leaves out)."""
    horizon = 8 * 3600.0
    chaser = ring(LOW, -1500.0 / LOW, horizon, inclination=0.5)
    target = ring(LOW, 0.0, horizon, inclination=0.5)
    deadline = horizon - 1800.0
    leg = sweep_lambert_legs(chaser, target, LOW_DRIFT, T0, at(deadline), LOW_STEP, LOW_STEP, LOW_N, MU)

    coast = TimeSpan.from_seconds(-LOW_DRIFT.in_track_gap / LOW_DRIFT.get_drift_rate(LOW_N)).in_seconds()
    step = LOW_STEP.in_seconds()
    best = None
    skipped = []
    for p in range(int((deadline - coast) // step) + 1):
        departure = T0 + TimeSpan.from_seconds(p * step)
        start = chaser.get_state_at_epoch(departure)
        for v in range(1, int((deadline - coast - p * step) // step) + 1):
            arrival = departure + TimeSpan.from_seconds(v * step)
            goal = target.get_state_at_epoch(arrival)
            r2, v2 = arrival_along(target, goal, LOW_DRIFT.semi_major_axis_offset, LOW_DRIFT.in_track_gap, LOW_N)
            tof = (arrival - departure).in_seconds()
            try:
                w1, w2 = izzo2015(MU, xyz(start.position), r2, tof, M=0, prograde=True, atol=1e-14, rtol=1e-14)
            except Exception:  # noqa: BLE001 - a pair izzo cannot solve is skipped, as the sweep skips it
                continue
            cost = np.linalg.norm(w1 - xyz(start.velocity)) + np.linalg.norm(v2 - w2)
            if best is not None and not cost < best[0]:
                continue
            lowest = lowest_height(xyz(start.position), w1, tof)
            if lowest < 120.0:
                skipped.append(lowest)
                continue
            best = (cost, departure, arrival, lowest)
    cost, departure, arrival, lowest = best
    # Cheaper pairs dipped into the atmosphere, not only through the ground.
    assert any(-0.2 < h < 100.0 for h in skipped), skipped
    assert (leg.departure_epoch, leg.arrival_epoch) == (departure, arrival)
    assert leg.total_delta_v == pytest.approx(cost, rel=1e-8)
    start = chaser.get_state_at_epoch(leg.departure_epoch)
    flown = lowest_height(
        xyz(start.position), xyz(start.velocity) + xyz(leg.departure_delta_v), (arrival - departure).in_seconds()
    )
    assert flown >= 120.0 and flown == pytest.approx(lowest, abs=1e-6), (flown, lowest)


def test_sweep_refusals():
    chaser, target = arcs()
    one_second = TimeSpan.from_seconds(1.0)
    end = at(HORIZON)
    span_zero = "^the arrival epoch must be strictly after the initial epoch; span is 0.000000e0 s$"
    empty = "^the burn schedule is empty; at least one burn epoch is required$"
    cases = [
        # (deadline, departure step, time-of-flight step, drift, exception, message)
        (T0, STEP, STEP, DRIFT, ValueError, span_zero),
        (at(-60.0), STEP, STEP, DRIFT, ValueError, "span is -6.000000e1 s$"),
        (end, STEP, TimeSpan.from_seconds(0.0), DRIFT, ValueError, empty),
        (end, TimeSpan.from_seconds(-1.0), STEP, DRIFT, ValueError, empty),
        # The gap lies behind while the drift runs aft: the coast never closes it.
        (end, STEP, STEP, DriftOrbit(2.0, -50.0), ValueError, span_zero),
        # The coast alone fills the horizon.
        (at(3600.0), STEP, STEP, DRIFT, RuntimeError, "^the corrector stalled after 0 iterations at 0.000× "),
        # One departure and a flight step longer than what is left: no pair is visited.
        (
            at(16000.0),
            TimeSpan.from_seconds(1e6),
            TimeSpan.from_seconds(5000.0),
            DRIFT,
            RuntimeError,
            "^the corrector stalled after 0 iterations at 0.000× the target's tolerance",
        ),
        # 1 s steps over 12 h would be ~4e8 Lambert solves: refused before the first.
        (end, one_second, one_second, DRIFT, ValueError, "pairs is above the bound of 100000000 pairs"),
    ]
    for deadline, dd, dt, drift, exception, message in cases:
        with pytest.raises(exception) as raised:
            sweep_lambert_legs(chaser, target, drift, T0, deadline, dd, dt, N, MU)
        assert re.search(message, str(raised.value)), (message, str(raised.value))


def test_sweep_reports_the_share_of_pairs_it_could_build():
    # The target arc covers only the first hour and no transfer solves (the chaser sits at the
    # Earth's centre): the failure names the share of visited pairs whose drift arrival state could
    # be built.
    origin = vec([0.0, 0.0, 0.0])
    states = [CartesianState(at(60.0 * k), ReferenceFrame.TEME, origin, origin) for k in range(int(HORIZON // 60) + 1)]
    chaser = Ephemeris.from_teme_states("centre", states)
    short_target = ring(RADIUS, 0.0, 3600.0)
    coast = TimeSpan.from_seconds(-DRIFT.in_track_gap / DRIFT.get_drift_rate(N)).in_seconds()
    horizon, step = HORIZON - coast, STEP.in_seconds()
    visited = built = 0
    for p in range(int(horizon // step) + 1):
        for v in range(1, int((horizon - p * step) // step) + 1):
            visited += 1
            arrival = T0 + TimeSpan.from_seconds(p * step) + TimeSpan.from_seconds(v * step)
            built += (arrival - T0).in_seconds() <= 3600.0
    assert 0 < built < visited
    with pytest.raises(RuntimeError) as raised:
        sweep_lambert_legs(chaser, short_target, DRIFT, T0, at(HORIZON), STEP, STEP, N, MU)
    assert str(raised.value).startswith(f"the corrector stalled after 0 iterations at {built / visited:.3f}× ")


def test_handoff_ratios_at_geo():
    r_geo = 42164.0
    speed = math.sqrt(MU / r_geo)
    target = CartesianState(T0, ReferenceFrame.TEME, CartesianVector(r_geo, 0, 0), CartesianVector(0, speed, 0))
    ratios = []
    for separation in (10.0, 100.0):
        chaser = CartesianState(
            T0, ReferenceFrame.TEME, CartesianVector(r_geo, -separation, 0), CartesianVector(0, speed, 0)
        )
        handoff = Handoff(target, chaser)
        assert handoff.separation_ratio == pytest.approx(separation / r_geo, rel=1e-12)
        assert handoff.epoch == T0 and handoff.relative_state.reference_frame == ReferenceFrame.RIC
        assert np.allclose(xyz(handoff.relative_state.position), [0, -separation, 0], atol=1e-9)
        assert repr(handoff) == f"Handoff(separation_ratio={handoff.separation_ratio!r})"
        assert handoff == Handoff(target, chaser)
        ratios.append(handoff)
    inside, outside = ratios
    assert inside.is_within_envelope(DEFAULT_HANDOFF_SEPARATION_RATIO)
    assert not outside.is_within_envelope(DEFAULT_HANDOFF_SEPARATION_RATIO)
    assert inside.is_within_envelope(inside.separation_ratio)
    assert not inside.is_within_envelope(math.nextafter(inside.separation_ratio, 0.0))
    assert not inside.is_within_envelope(math.nan)
    assert inside != outside
    with pytest.raises(TypeError):
        hash(inside)


def test_handoff_refusals():
    target = CartesianState(T0, ReferenceFrame.TEME, CartesianVector(7000, 0, 0), CartesianVector(0, 7.5, 0))
    good = CartesianState(T0, ReferenceFrame.TEME, CartesianVector(7000, -1, 0), CartesianVector(0, 7.5, 0))
    not_relative = "^targeting requires a chief-relative state tagged RIC, got "
    cases = [
        (target, CartesianState(at(1.0), ReferenceFrame.TEME, good.position, good.velocity), not_relative + "TEME$"),
        (target, CartesianState(T0, ReferenceFrame.J2000, good.position, good.velocity), not_relative + "J2000$"),
        (target, CartesianState(T0, ReferenceFrame.TEME, good.position, None), not_relative + "TEME$"),
        (
            CartesianState(T0, ReferenceFrame.TEME, CartesianVector(0, 0, 0), CartesianVector(0, 7.5, 0)),
            good,
            "^the relative-dynamics layer requires a state carrying a velocity$",
        ),
    ]
    for t, c, message in cases:
        with pytest.raises(ValueError, match=message):
            Handoff(t, c)


def test_sweep_refuses_epochs_the_tables_cannot_convert():
    from norvane.enums import TimeSystem
    from norvane.time import ModifiedJulianDate

    chaser, target = arcs()
    far = ModifiedJulianDate(200000, 0, TimeSystem.UT1)  # beyond any Earth-orientation table
    with pytest.raises(ValueError) as raised:
        sweep_lambert_legs(chaser, target, DRIFT, far, at(HORIZON), STEP, STEP, N, MU)
    assert str(raised.value).startswith(
        "ModifiedJulianDate subtraction across time systems requires the EOP / leap-second tables to be loaded"
    )


def test_a_long_sweep_stops_on_ctrl_c():
    from support.interrupts import interrupt_child

    code = """
    import math
    from support.interrupts import interrupted
    from support.rpo import MU, N, RADIUS, T0, at, circular_chief
    from norvane.propagation import DriftOrbit, sweep_lambert_legs
    from norvane.time import TimeSpan
    arc = circular_chief(duration=2 * 86400.0, step=600.0)
    # 20 s steps over two days: tens of millions of Lambert solves, far longer than the delay.
    step = TimeSpan.from_seconds(20.0)
    call = lambda: sweep_lambert_legs(arc, arc, DriftOrbit(1.0, 1.0), T0, at(2 * 86400.0), step, step, N, MU)
    latency = interrupted(call, 0.3)
    print("finished" if latency is None else f"interrupted {latency < 2.0}")
    """
    assert interrupt_child(code).stdout.strip() == "interrupted True"


def test_reaim_leg_against_the_default_force_model():
    import os

    from support.paths import DATA, TESTS
    from support.processes import run_python

    out = run_python(
        f"import sys; sys.path.insert(0, {TESTS!r})\n"
        "import support.far_field_checks as c\nc.check_reaim_against_the_default_force_model()\n",
        env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")},
    )
    assert out.stdout.strip().splitlines()[-1] == "ok"
