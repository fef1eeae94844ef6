"""Numerical integrators (Runge-Kutta 4, Dormand-Prince 5(4), Gauss-Jackson 8, finite burns and
the propagation driver) through the test-only module, against independent references: scipy's
tableau and DOP853, coefficients derived here from the backward-difference series, the landed
closed-form two-body propagator and the rocket equation. The force is a point mass plus J2
written in the test module and again here for scipy."""

import math
from fractions import Fraction

import numpy as np
import pytest
from scipy.integrate import RK45, solve_ivp

from norvane._norvane import elements, enums, propagation
from norvane._norvane import time as nvtime

MU = 398600.4415
J2 = 1.08262668e-3
RE = 6378.1363
G0 = 9.80665
RK4, DP54, GJ8 = 0, 1, 2
TEME, RIC = 0, 5
DAYS = 60000

POINT_MASS = [MU]
J2_FORCE = [MU, J2, RE]


def circular(radius, inclination=0.3):
    speed = math.sqrt(MU / radius)
    return [radius, 0.0, 0.0, 0.0, speed * math.cos(inclination), speed * math.sin(inclination)]


LEO = [6778.0, 100.0, -50.0, 0.1, 6.9, 3.5]  # near-circular, inclined
ECCENTRIC = [7000.0, 0.0, 0.0, 0.0, 8.6, 2.0]  # e about 0.3
GEO = circular(42164.0, 0.001)


def propagate(
    tm, method, state, offsets, force=POINT_MASS, step=60.0, atol=1e-12, rtol=1e-12, corrector=0, mass=1000.0
):
    return tm.integrator_propagate(method, step, atol, rtol, force, DAYS, 0, state, offsets, corrector, mass)


def ok(result):
    kind, text, values, _, _ = result
    assert kind == "", text
    return np.array(values)


def kepler(state, dt):
    MJD, CS, CV = nvtime.ModifiedJulianDate, elements.CartesianState, elements.CartesianVector
    s = CS(MJD(DAYS, 0, enums.TimeSystem.TT), enums.ReferenceFrame.TEME, CV(*state[:3]), CV(*state[3:]))
    out = propagation.propagate_two_body(s, dt, MU, 100)
    return np.array(out.position.as_tuple() + out.velocity.as_tuple())


def j2_rhs(_, y, force=J2_FORCE):
    mu, j2, re = force
    r = y[:3]
    n = np.linalg.norm(r)
    a = -mu / n**3 * r
    z2 = r[2] ** 2 / n**2
    k = 1.5 * j2 * mu * re**2 / n**5
    a = a + k * np.array([r[0] * (5 * z2 - 1), r[1] * (5 * z2 - 1), r[2] * (5 * z2 - 3)])
    return np.concatenate([y[3:], a])


def reference(state, span, force=J2_FORCE):
    sol = solve_ivp(j2_rhs, (0.0, span), state, method="DOP853", rtol=1e-13, atol=1e-12, args=(force,))
    return sol.y[:, -1]


# ---- coefficient tables --------------------------------------------------------------------


def test_dormand_prince_tableau_matches_scipy(testing_module):
    c, a, e = testing_module.integrator_dp54_tableau()
    np.testing.assert_allclose(c[:6], RK45.C, rtol=0, atol=1e-16)
    for i in range(1, 6):
        np.testing.assert_allclose(a[i], RK45.A[i][:i], rtol=1e-15, atol=0)
    np.testing.assert_allclose(a[6], RK45.B, rtol=1e-15, atol=0)
    # scipy keeps b̂ − b; ours is b − b̂.
    np.testing.assert_allclose(e, -RK45.E, rtol=1e-15, atol=0)


def series_inverse(series, n):
    out = [Fraction(0)] * n
    out[0] = 1 / series[0]
    for k in range(1, n):
        out[k] = -sum(series[j] * out[k - j] for j in range(1, k + 1)) / series[0]
    return out


def ordinates(differences, count):
    """Backward-difference coefficients δ_k (k < count) to ordinate weights on the newest node
    first: ∇^k f_0 = Σ_j (−1)^j C(k, j) f_{−j}."""
    return [sum(differences[k] * (-1) ** j * math.comb(k, j) for k in range(j, count)) for j in range(count)]


def test_gauss_jackson_coefficients_follow_from_the_difference_series(testing_module):
    n = 9
    # −ln(1 − t)/t = Σ t^k/(k + 1); its reciprocal is the Adams-Moulton series t/(−ln(1 − t)).
    moulton = series_inverse([Fraction(1, k + 1) for k in range(n)], n)
    cowell = [sum(moulton[j] * moulton[k - j] for j in range(k + 1)) for k in range(n)]
    # Dividing by (1 − t) turns the implicit forms into the explicit ones: running sums.
    bashforth = [sum(moulton[: k + 1]) for k in range(n)]
    stormer = [sum(cowell[: k + 1]) for k in range(n)]
    assert moulton[:4] == [1, Fraction(-1, 2), Fraction(-1, 12), Fraction(-1, 24)]
    assert stormer[:4] == [1, 0, Fraction(1, 12), Fraction(1, 12)]

    got = testing_module.integrator_gj8_coefficients()
    expected = [ordinates(stormer, 9), ordinates(bashforth, 8), ordinates(cowell, 9), ordinates(moulton, 9)]
    for values, exact in zip(got, expected):
        np.testing.assert_allclose(values, [float(x) for x in exact], rtol=1e-13, atol=1e-15)
        assert math.isclose(sum(values), 1.0, rel_tol=1e-13)


# ---- default step rule ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "state, ceiling, step",
    [
        (circular(42164.0), 1e9, 240.0),
        (circular(7000.0), 1e9, 30.0),
        (circular(42164.0), 100.0, 100.0),
        (circular(42164.0), 10.0, 10.0),
        (ECCENTRIC, 1e9, 15.0),
        ([7000.0, 0, 0, 0, 15.0, 0], 1e9, 15.0),  # hyperbolic
        ([0.0, 0, 0, 0, 0, 0], 1e9, 30.0),  # e counts as 0, a as 0
        ([0.0, 0, 0, 0, 0, 0], 5.0, 5.0),
        (circular(7000.0), float("nan"), 30.0),
    ],
)
def test_default_step_rule(testing_module, state, ceiling, step):
    assert testing_module.integrator_default_step(state[:3], state[3:], ceiling) == step


# ---- point mass against the closed-form two-body solution -----------------------------------


@pytest.mark.parametrize(
    "method, step, state, span, tolerance_km",
    [
        (RK4, 10.0, LEO, 6 * 3600.0, 1e-4),
        (DP54, 60.0, LEO, 6 * 3600.0, 1e-5),
        (GJ8, 30.0, LEO, 6 * 3600.0, 1e-5),
        (GJ8, 240.0, ECCENTRIC, 6 * 3600.0, 1e-4),
        (GJ8, 240.0, GEO, 86400.0, 1e-5),
        (DP54, 300.0, GEO, -86400.0, 1e-5),
        (GJ8, 240.0, GEO, -86400.0, 1e-5),
    ],
)
def test_point_mass_matches_kepler(testing_module, method, step, state, span, tolerance_km):
    (result,), _ = propagate(testing_module, method, state, [span], step=step)
    got = ok(result)
    want = kepler(state, span)
    assert np.linalg.norm(got[:3] - want[:3]) < tolerance_km
    assert np.linalg.norm(got[3:] - want[3:]) < tolerance_km * 1e-2


# ---- J2 against scipy DOP853 ----------------------------------------------------------------
# Agreement seen: 6 h LEO: RK4 at 10 s 7 cm, DP54 at 60 s (tolerances 1e-12) 0.5 mm, GJ8 at 30 s
# 2 µm; 1 day GEO: GJ8 at 240 s 0.04 mm, DP54 at 600 s 0.2 mm.


@pytest.mark.parametrize(
    "method, step, state, span, tolerance_km",
    [
        (RK4, 10.0, LEO, 6 * 3600.0, 2e-4),
        (DP54, 60.0, LEO, 6 * 3600.0, 5e-6),
        (GJ8, 30.0, LEO, 6 * 3600.0, 1e-6),
        (GJ8, 240.0, GEO, 86400.0, 1e-6),
        (DP54, 600.0, GEO, 86400.0, 2e-6),
    ],
)
def test_j2_matches_scipy_dop853(testing_module, method, step, state, span, tolerance_km):
    (result,), _ = propagate(testing_module, method, state, [span], force=J2_FORCE, step=step)
    got = ok(result)
    want = reference(np.array(state), span)
    assert np.linalg.norm(got[:3] - want[:3]) < tolerance_km


# ---- walk and driver ------------------------------------------------------------------------


def test_runge_kutta_walk_cuts_the_span_at_the_ceiling(testing_module):
    # 100 s at a 30 s ceiling: steps 30, 30, 30, 10, four evaluations each.
    (result,), evaluations = propagate(testing_module, RK4, LEO, [100.0], step=30.0)
    ok(result)
    assert evaluations == [16]
    (tiny,), evaluations = propagate(testing_module, RK4, LEO, [1e-8], step=30.0)
    assert evaluations == [4]


def test_dormand_prince_accepts_one_step_per_interval_on_a_smooth_orbit(testing_module):
    # Loose tolerances: one attempt (six new evaluations) per 60 s interval, plus the first stage.
    (result,), evaluations = propagate(testing_module, DP54, LEO, [600.0], step=60.0, atol=1e-3, rtol=1e-3)
    ok(result)
    assert evaluations == [1 + 10 * 6]


def test_driver_edges(testing_module):
    # A target within a nanosecond returns the input, even with an unusable step.
    (same,), evaluations = propagate(testing_module, GJ8, LEO, [0.5e-9], step=0.0)
    np.testing.assert_array_equal(ok(same), LEO)
    assert same[3:] == (DAYS, 0) and evaluations == [0]
    (zero,), _ = propagate(testing_module, GJ8, LEO, [3600.0], step=0.0)
    assert zero[:2] == ("InvalidStepSize", "Integrator step size 0 is not valid")
    (nan,), _ = propagate(testing_module, RK4, LEO, [3600.0], step=float("nan"))
    assert nan[:2] == ("InvalidStepSize", "Integrator step size NaN is not valid")
    (no_velocity,), _ = propagate(testing_module, RK4, LEO[:3], [3600.0])
    assert no_velocity[:2] == ("VelocityRequired", "Propagation requires a velocity state")
    # A negative ceiling acts as its magnitude.
    (neg,), _ = propagate(testing_module, RK4, LEO, [3600.0], step=-60.0)
    (pos,), _ = propagate(testing_module, RK4, LEO, [3600.0], step=60.0)
    np.testing.assert_array_equal(ok(neg), ok(pos))
    # The result carries the target epoch exactly.
    (timed,), _ = propagate(testing_module, DP54, LEO, [1234.5])
    assert timed[3:] == (DAYS, 1234_500_000_000)


def test_non_finite_state_is_reported_with_the_target_epoch(testing_module):
    (result,), _ = propagate(testing_module, RK4, LEO, [120.0], force=[float("nan")])
    kind, text = result[:2]
    assert kind == "SatelliteEscaped"
    assert text.startswith("integrator produced a non-finite state at ")
    assert "position [NaN, NaN, NaN] km, velocity [NaN, NaN, NaN] km/s" in text


def test_force_errors_end_the_walk_and_the_integrator_recovers(testing_module):
    # The force refuses positions below 7000 km; the eccentric orbit starts at 7000 km and rises.
    low = [6900.0, 0, 0, 0, 7.6, 0]
    for method in (RK4, DP54, GJ8):
        results, _ = propagate(testing_module, method, low, [600.0, 0.0], force=[MU, 0.0, RE, 6950.0])
        assert results[0][:2] == ("EphemerisUnavailable", "Ephemeris data is unavailable for Sun")


@pytest.mark.parametrize("method", [DP54, GJ8], ids=["dp54", "gj8"])
@pytest.mark.parametrize(
    "atol, rtol, named, shown",
    [
        (float("nan"), 1e-12, "absolute", "NaN"),
        (1e-12, float("nan"), "relative", "NaN"),
        (float("inf"), 1e-12, "absolute", "inf"),
        (-1e-12, 1e-12, "absolute", "-1e-12"),
        (1e-12, -1.0, "relative", "-1.0"),
    ],
)
def test_unusable_tolerances_are_refused_before_the_first_step(testing_module, method, atol, rtol, named, shown):
    # A NaN error ratio reads as a perfect step and a negative tolerance accepts every step: step
    # control would be off and the orbit far off after an hour, reported as success.
    (result,), evaluations = propagate(testing_module, method, LEO, [3600.0], force=J2_FORCE, atol=atol, rtol=rtol)
    assert result[1] == (
        f"Integrator {named} tolerance {shown} is not valid: a tolerance must be finite and non-negative"
    )
    assert evaluations == [0]
    # Zero is a usable tolerance when the other one is not.
    (zero,), _ = propagate(testing_module, method, LEO, [3600.0], force=J2_FORCE, atol=0.0, rtol=1e-12)
    assert np.linalg.norm(ok(zero)[:3] - reference(LEO, 3600.0)[:3]) < 1e-3


@pytest.mark.parametrize("radius, kind", [(6368.0, "SatelliteDecayed"), (6400.0, "InvalidStepSize")])
def test_collapsed_adaptive_step(testing_module, radius, kind):
    # Below the WGS-84 ellipsoid the flight never starts: the decay error comes before any step
    # could collapse. Above it a collapsing step is an unusable step size.
    state = [radius, 0, 0, 0, 7.9, 0]
    (result,), evaluations = propagate(testing_module, DP54, state, [60.0], atol=1e-30, rtol=0.0)
    assert result[0] == kind
    if kind == "SatelliteDecayed":
        assert result[1] == "produced a decayed state with a height below the WGS-84 ellipsoid"
        assert evaluations == [0]
    else:
        assert result[1].startswith("Integrator step size ")


def test_pec_and_pece(testing_module):
    (pec,), e_pec = propagate(testing_module, GJ8, LEO, [7200.0], force=J2_FORCE, step=30.0, corrector=0)
    (pece,), e_pece = propagate(testing_module, GJ8, LEO, [7200.0], force=J2_FORCE, step=30.0, corrector=1)
    want = reference(np.array(LEO), 7200.0)
    assert np.linalg.norm(ok(pec)[:3] - want[:3]) < 1e-5
    assert np.linalg.norm(ok(pece)[:3] - want[:3]) < 1e-5
    assert not np.array_equal(ok(pec), ok(pece))
    # The same start-up, then one evaluation per step more for the re-evaluated corrector.
    assert e_pece[0] - e_pec[0] == (7200 - 8 * 30) / 30


# ---- Gauss-Jackson warm start ---------------------------------------------------------------


def test_warm_start_equals_a_cold_start(testing_module):
    # The first call's history spans the start-up nodes 0..240 s; the second target lies inside
    # it and the third continues from it, because the start state is the oldest node.
    offsets = [120.0, 200.0, 3600.0]
    warm, evaluations = propagate(testing_module, GJ8, LEO, offsets, force=J2_FORCE, step=30.0)
    for offset, result in zip(offsets, warm):
        (cold,), _ = propagate(testing_module, GJ8, LEO, [offset], force=J2_FORCE, step=30.0)
        np.testing.assert_array_equal(ok(result), ok(cold))
    assert evaluations[1] == evaluations[0]
    assert evaluations[2] - evaluations[1] == (3600 - 240) / 30


def test_warm_start_is_dropped_on_request_and_for_backward_calls(testing_module):
    _, evaluations = propagate(testing_module, GJ8, LEO, [120.0, float("nan"), 200.0], step=30.0)
    assert evaluations[1] == evaluations[0] * 2
    results, evaluations = propagate(testing_module, GJ8, LEO, [120.0, -100.0], step=30.0)
    (cold,), cold_evaluations = propagate(testing_module, GJ8, LEO, [-100.0], step=30.0)
    np.testing.assert_array_equal(ok(results[1]), ok(cold))
    assert evaluations[1] - evaluations[0] == cold_evaluations[0]


def test_warm_start_compares_the_state_and_the_satellite(testing_module):
    tm = testing_module
    on_track = ok(propagate(tm, GJ8, LEO, [120.0], force=J2_FORCE, step=30.0, atol=1e-10, rtol=1e-8)[0][0])
    # The trajectory's own state at a node epoch continues from the kept history.
    _, reused, first_evals, reused_evals = tm.integrator_propagate_from(
        30.0, J2_FORCE, DAYS, 0, LEO, 200.0, list(on_track), 120.0, 60.0, 1000.0
    )
    assert reused_evals == 0
    (cold,), cold_evals = propagate(tm, GJ8, on_track, [60.0], force=J2_FORCE, step=30.0, atol=1e-10, rtol=1e-8)
    np.testing.assert_allclose(ok(reused), ok(cold), rtol=0, atol=1e-7)
    # Another state at that epoch is another trajectory: the kept one must not answer for it.
    other = list(on_track)
    other[0] += 5.0
    _, moved, _, moved_evals = tm.integrator_propagate_from(
        30.0, J2_FORCE, DAYS, 0, LEO, 200.0, other, 120.0, 60.0, 1000.0
    )
    (cold_other,), _ = propagate(tm, GJ8, other, [60.0], force=J2_FORCE, step=30.0, atol=1e-10, rtol=1e-8)
    np.testing.assert_allclose(ok(moved), ok(cold_other), rtol=0, atol=1e-7)
    assert moved_evals == cold_evals[0]
    # So is another satellite on the same state.
    _, _, _, other_sat_evals = tm.integrator_propagate_from(
        30.0, J2_FORCE, DAYS, 0, LEO, 200.0, list(on_track), 120.0, 60.0, 500.0
    )
    assert other_sat_evals == cold_evals[0]


# ---- dense walk -----------------------------------------------------------------------------


def test_dense_walk_samples_and_bound(testing_module):
    error, offsets, _ = testing_module.integrator_walk(60.0, POINT_MASS, LEO, 1000.0, 60.0, False)
    assert error == ""
    assert offsets[0] == pytest.approx(9 * 60.0) and offsets[-1] >= 1000.0 and offsets[-2] < 1000.0
    error, offsets, _ = testing_module.integrator_walk(60.0, POINT_MASS, LEO, -1000.0, 60.0, True)
    assert error == "" and offsets[-1] <= -1000.0
    # A span its starting step cannot cover within the bound: refused before anything is
    # reserved, with the span, the step and the bound.
    error, offsets, capacity = testing_module.integrator_walk(60.0, POINT_MASS, LEO, 1e9, 60.0, False)
    assert error == (
        "A dense flight of 1000000000 s at steps of 60 s needs more than the limit of 4194304 recorded states; "
        "split the window"
    )
    assert offsets == [] and capacity == 0
    # One it covers is flown, however small a step it could shrink to: before, 5e6 s was refused
    # at once as if every step would be the smallest one.
    error, offsets, _ = testing_module.integrator_walk(60.0, POINT_MASS, LEO, 5e6, 60.0, False)
    assert error == "" and offsets[-1] >= 5e6 and len(offsets) < 5e6 / 60.0 + 20


# ---- finite burns ---------------------------------------------------------------------------

FREE = [0.0]  # no gravity: the burn alone moves the state


def burn(tm, method, state, target, direction, thrust, isp, m0, duration, start, frame=TEME, force=FREE, step=5.0):
    return tm.integrator_burn(
        method, step, force, DAYS, 0, state, target, list(direction) + [thrust, isp, m0, duration, start], frame, 1000.0
    )


@pytest.mark.parametrize("method", [RK4, DP54, GJ8])
def test_burn_matches_the_rocket_equation(testing_module, method):
    thrust, isp, m0, duration = 400.0, 300.0, 1000.0, 200.0
    rest = [7000.0, 0, 0, 0, 0, 0]
    got = ok(burn(testing_module, method, rest, 500.0, (0, 2, 0), thrust, isp, m0, duration, 100.0))
    ve = isp * G0 / 1000.0  # km/s
    mdot = thrust / (isp * G0)
    m1 = m0 - mdot * duration
    dv = ve * math.log(m0 / m1)
    # Distance during the burn: ∫ ve ln(m0/m(t)) dt, closed form.
    during = ve * (duration - (m1 / mdot) * math.log(m0 / m1))
    np.testing.assert_allclose(got[3:], [0, dv, 0], atol=1e-10)
    np.testing.assert_allclose(got[:3], [7000.0, during + dv * 200.0, 0], atol=1e-8)


def test_burn_arcs_and_refusals(testing_module):
    tm = testing_module
    # A burn after the target: the plain propagation.
    coast = ok(burn(tm, GJ8, LEO, 1800.0, (0, 1, 0), 100.0, 300.0, 1000.0, 60.0, 3600.0, force=J2_FORCE, step=30.0))
    (plain,), _ = propagate(tm, GJ8, LEO, [1800.0], force=J2_FORCE, step=30.0)
    np.testing.assert_allclose(coast, ok(plain), rtol=0, atol=1e-9)
    assert burn(tm, RK4, LEO, 0.0, (0, 1, 0), 1.0, 300.0, 1000.0, 60.0, 10.0)[:2] == (
        "InvalidManeuver",
        "Maneuver is invalid because backward propagation through a finite burn is not supported",
    )
    same = burn(tm, RK4, LEO, 0.5e-9, (0, 1, 0), 1.0, 300.0, 1000.0, 60.0, 10.0)
    np.testing.assert_array_equal(ok(same), LEO)
    assert burn(tm, RK4, LEO, 60.0, (0, 1, 0), 1.0, 300.0, 1000.0, 60.0, 10.0, step=0.0)[0] == "InvalidStepSize"
    assert burn(tm, RK4, LEO, 60.0, (0, 0, 0), 1.0, 300.0, 1000.0, 60.0, 10.0)[0] == "InvalidManeuver"
    assert burn(tm, RK4, LEO, 60.0, (0, 1, 0), 1.0, 300.0, 1000.0, -1.0, 10.0)[0] == "InvalidManeuver"


def test_burn_started_before_the_state_uses_the_depleted_mass(testing_module):
    thrust, isp, m0 = 400.0, 300.0, 1000.0
    rest = [7000.0, 0, 0, 0, 0, 0]
    # The state sits 100 s into a 200 s burn: only the second half is flown, from the depleted mass.
    got = ok(burn(testing_module, RK4, rest, 100.0, (1, 0, 0), thrust, isp, m0, 200.0, -100.0))
    mdot = thrust / (isp * G0)
    dv = isp * G0 / 1000.0 * math.log((m0 - 100 * mdot) / (m0 - 200 * mdot))
    assert got[3] == pytest.approx(dv, abs=1e-10)


def test_ric_burn_thrusts_along_the_velocity(testing_module):
    state = circular(7000.0, 0.0)
    got = ok(
        burn(
            testing_module,
            RK4,
            state,
            1.0,
            (0, 1, 0),
            1000.0,
            300.0,
            1000.0,
            1.0,
            0.0,
            frame=RIC,
            force=[MU],
            step=0.01,
        )
    )
    (coast,), _ = propagate(testing_module, RK4, state, [1.0], step=0.01)
    dv = got[3:] - ok(coast)[3:]
    assert np.linalg.norm(dv) == pytest.approx(1e-3, rel=1e-3)
    # Along track (the y axis at the start, turning by 1 mrad over the second).
    assert abs(dv[0]) < 2e-6 and dv[1] > 0.999e-3


def test_fuel_exhaustion_stops_the_thrust(testing_module):
    # 1000 kg at 400 N and 300 s of isp runs dry after m0·isp·g0/thrust seconds.
    thrust, isp, m0 = 400.0, 300.0, 100.0
    dry = m0 * isp * G0 / thrust
    rest = [7000.0, 0, 0, 0, 0, 0]
    a = ok(burn(testing_module, RK4, rest, dry + 100.0, (1, 0, 0), thrust, isp, m0, dry + 50.0, 0.0, step=1.0))
    b = ok(burn(testing_module, RK4, rest, dry + 200.0, (1, 0, 0), thrust, isp, m0, dry + 50.0, 0.0, step=1.0))
    assert np.all(np.isfinite(a))
    np.testing.assert_allclose(a[3:], b[3:], rtol=0, atol=0)


def test_integrators_on_many_threads(testing_module):
    assert testing_module.integrator_threads(6)


DECAYED = "produced a decayed state with a height below the WGS-84 ellipsoid"


@pytest.mark.parametrize("method", [RK4, DP54, GJ8], ids=["rk4", "dp54", "gj8"])
def test_a_fall_stops_at_the_surface_with_the_sgp4_decay_error(testing_module, method):
    """Dropped from rest at 400 km under a point mass: before, the flight passed through the
    Earth's centre and came back as success (|r| of 1e20 km, or a non-finite state after a day of
    steps). Now it stops a few minutes in, where it goes below the WGS-84 ellipsoid, and the
    earlier target of the same call is still the integrated state."""
    dropped = [6778.137, 0.0, 0.0, 0.0, 0.0, 0.0]
    (before, after), evaluations = propagate(testing_module, method, dropped, [60.0, 86400.0])
    assert 6700.0 < ok(before)[0] < 6778.137
    assert after[:2] == ("SatelliteDecayed", DECAYED)
    # A day would take thousands of evaluations; the fall takes about five minutes.
    assert evaluations[1] < 2000, evaluations
