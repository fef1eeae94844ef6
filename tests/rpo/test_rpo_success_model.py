"""The success model: Phi and Phi2 against scipy, the covariance walk against the matrix exponential,
a gate's probability against a numpy Monte Carlo of the linear model, composition of independent
and correlated gates, placement against a brute-force slide, the fail-closed cases, and the
refusals of an unbounded step and of an unconvertible epoch difference."""

import math

import mpmath
import numpy as np
import pytest
from scipy import special, stats

from norvane.enums import TimeSystem
from norvane.propagation import (
    GATE_MAXIMUM_RANGE,
    GATE_MAXIMUM_RANGE_RATE,
    GATE_MINIMUM_RANGE,
    GATE_MINIMUM_SUN_ANGLE,
    GATE_SENSOR_ECLIPSE,
    GATE_TARGET_ECLIPSE,
    ClohessyWiltshireModel,
    ClosedFormTrajectory,
    InspectionWaypoint,
    RPOConstraints,
    RPODispersion,
    RPOIllumination,
    RPONavigationSigmas,
    RPOProfile,
    RPORequirement,
    RPOSuccessModel,
    RPOWindow,
    dwell_coast,
    find_visits,
)
from norvane.time import ModifiedJulianDate, TimeSpan
from support.relative_motion import hill_matrix, phi
from support.rpo import MODEL, PERIOD, T0, N, at, circular_chief, ric_state, seconds, vec, xyz

STEP = TimeSpan.from_seconds(60.0)
CHIEF = circular_chief(duration=PERIOD)
Z90 = 1.2815515655446004  # Phi(Z90) = 0.9


def gates(**fields):
    constraints = RPOConstraints()
    for name, value in fields.items():
        setattr(constraints, name, value)
    return constraints


def model(sigmas=None, fraction=0.0, step=STEP, chief=CHIEF, reference=T0):
    return RPOSuccessModel(MODEL, chief, RPODispersion(sigmas, fraction), reference, step)


def window_requirement(start, end, minimum_duration=TimeSpan(0, 0), label="condition window"):
    return RPORequirement.condition_window(RPOWindow(start, end), gates(minimum_duration=minimum_duration), label)


def static_phi(t, exact=False):
    """Phi in the static convention, S expm(A t) S^-1: scipy's exponential, or mpmath's at 30
    digits where scipy's own rounding (about 1e-13 of the secular terms a period out) would
    dominate the comparison."""
    s = np.eye(6)
    s[3, 1], s[4, 0] = -N, N
    if exact:
        with mpmath.workdps(30):
            e = mpmath.expm(mpmath.matrix(hill_matrix(N).tolist()) * mpmath.mpf(t))
            hill = np.array([[float(e[i, j]) for j in range(6)] for i in range(6)])
    else:
        hill = phi(N, t)
    return s @ hill @ np.linalg.inv(s)


def coast(position, velocity, span=PERIOD):
    return ClosedFormTrajectory.coast(MODEL, ric_state(T0, position, velocity), at(span))


# --- the distribution functions ---------------------------------------------------------------


def test_phi_matches_scipy_ndtr_over_eight_sigmas(testing_module):
    z = np.linspace(-8.0, 8.0, 3201)
    ours = np.array([testing_module.rpo_normal_cdf(float(v)) for v in z])
    assert np.max(np.abs(ours - special.ndtr(z))) <= 2e-15
    assert testing_module.rpo_normal_cdf(math.inf) == 1.0 and testing_module.rpo_normal_cdf(-math.inf) == 0.0
    assert testing_module.rpo_normal_cdf(0.0) == 0.5


def test_phi2_matches_scipy_over_a_grid_of_scores_and_correlations(testing_module):
    worst = 0.0
    for rho in (-0.99, -0.7, -0.3, 0.0, 0.4, 0.8, 0.99):
        law = stats.multivariate_normal(mean=[0.0, 0.0], cov=[[1.0, rho], [rho, 1.0]], abseps=1e-10, releps=0.0)
        for zj in (-2.5, -1.0, 0.0, 0.7, 2.0):
            for zk in (-1.5, 0.3, 1.2, 3.0):
                expected = float(law.cdf([zj, zk]))
                worst = max(worst, abs(testing_module.rpo_bivariate_normal_cdf(zj, zk, rho) - expected))
    assert worst <= 1e-7


@pytest.mark.parametrize(
    ("zj", "zk", "rho", "expected"),
    [
        (0.5, 1.5, 0.9999, special.ndtr(0.5)),  # degenerate: the smaller score
        (0.5, 1.5, -0.9999, max(special.ndtr(0.5) + special.ndtr(1.5) - 1.0, 0.0)),
        (-0.5, -1.5, -0.9999, 0.0),
        (math.inf, 0.7, 0.3, special.ndtr(0.7)),
        (0.7, math.inf, 0.3, special.ndtr(0.7)),
        (-math.inf, 0.7, 0.3, 0.0),
        (math.nan, 0.7, 0.3, 0.0),
        (0.7, 0.2, math.nan, 0.0),
        (Z90, Z90, 0.0, 0.81),
    ],
)
def test_phi2_closed_forms_at_the_edges(testing_module, zj, zk, rho, expected):
    assert testing_module.rpo_bivariate_normal_cdf(zj, zk, rho) == pytest.approx(expected, abs=2e-15)


# --- records ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("sigmas", "fraction", "stored", "deterministic"),
    [
        (None, 0.0, 0.0, True),
        (RPONavigationSigmas(0.0, 0.0, 0.0), 0.0, 0.0, True),
        (None, -0.01, 0.01, False),
        (None, math.nan, 0.0, True),
        (None, -math.inf, math.inf, False),
        (RPONavigationSigmas(0.0, 0.1, 0.0), 0.0, 0.0, False),
    ],
)
def test_the_dispersion_stores_any_number_sanitised(sigmas, fraction, stored, deterministic):
    d = RPODispersion(sigmas, fraction)
    assert d.execution_fraction == stored and d.is_deterministic is deterministic
    assert d.navigation_sigmas == sigmas
    assert repr(d) == f"RPODispersion(execution_fraction={stored:g}, deterministic={deterministic})"


def test_dispersion_covariances_and_the_profile_it_reads():
    d = RPODispersion(RPONavigationSigmas(1.0, 2.0, 3.0), 0.01)
    assert d.get_initial_covariance() == np.diag([1.0, 4.0, 9.0, 0.0, 0.0, 0.0]).tolist()
    q = d.get_burn_covariance(-2.0)
    np.testing.assert_allclose(q, np.diag([0.02**2 / 3] * 3), rtol=1e-15)
    assert np.trace(q) == pytest.approx(4e-4, rel=1e-14)
    assert RPODispersion(None, 0.0).get_initial_covariance() == [[0.0] * 6] * 6
    profile = RPOProfile(2.0, at(86400.0)).with_navigation_sigmas(RPONavigationSigmas(1.0, 2.0, 3.0))
    assert RPODispersion.from_profile(profile) == d
    assert RPODispersion(None, 0.01) != d
    with pytest.raises(TypeError, match="navigation_sigmas"):
        RPODispersion(0.1, 0.01)
    with pytest.raises(TypeError, match="profile"):
        RPODispersion.from_profile(d)


def test_requirements_take_their_duration_from_the_gate_set_or_the_waypoint():
    minimum = TimeSpan.from_seconds(90.0)
    r = window_requirement(T0, at(600.0), minimum)
    assert (r.label, r.start_epoch, r.end_epoch, r.required_duration.in_seconds(), r.waypoint) == (
        "condition window",
        T0,
        at(600.0),
        90.0,
        None,
    )
    assert repr(r) == "RPORequirement(label='condition window', required_duration=90 s)"
    waypoint = InspectionWaypoint(vec([0.0, 3.0, 0.0])).with_dwell(TimeSpan.from_seconds(120.0))
    held = dwell_coast(MODEL, vec([0.0, 3.0, 0.0]), T0, TimeSpan.from_seconds(1200.0))
    visit = find_visits(waypoint, held, CHIEF, RPOConstraints(), STEP)[0]
    v = RPORequirement.visit(visit, "visit 1")
    assert (v.waypoint, v.required_duration.in_seconds(), v.start_epoch, v.end_epoch) == (
        waypoint,
        120.0,
        visit.start_epoch,
        visit.end_epoch,
    )
    assert v != r and v == RPORequirement.visit(visit, "visit 1")
    with pytest.raises(TypeError, match="label"):
        RPORequirement.visit(visit, 1)


def test_with_burns_replaces_the_burns_and_refuses_lists_of_different_lengths():
    m = model(fraction=0.01)
    with pytest.raises(ValueError, match="^burn_epochs has 1 entries and delta_vs has 0$"):
        m.with_burns([T0], [])
    two = m.with_burns([T0, at(60.0)], [vec([0.001, 0, 0]), vec([0, 0.001, 0])])
    assert repr(two) == "RPOSuccessModel(burns=2, deterministic=False)"
    assert repr(two.with_burns([at(5.0)], [vec([0, 0, 0.001])])) == "RPOSuccessModel(burns=1, deterministic=False)"
    assert repr(model()) == "RPOSuccessModel(burns=0, deterministic=True)"
    assert two.reference_epoch == T0 and two.dispersion == RPODispersion(None, 0.01)


# --- the covariance walk ----------------------------------------------------------------------


def test_the_covariance_walk_matches_the_matrix_exponential():
    sigmas = np.array([0.3, 1.2, 0.5])
    fraction = 0.02
    burns = [(200.0, np.array([0.001, 0.002, 0.0])), (700.0, np.array([0.0, -0.003, 0.001]))]
    m = model(RPONavigationSigmas(*sigmas), fraction).with_burns(
        [at(t) for t, _ in burns] + [at(1000.0) + TimeSpan(0, 1)], [vec(dv) for _, dv in burns] + [vec([0.5, 0, 0])]
    )
    assert m.get_covariance_at(T0) == np.diag(np.concatenate([sigmas**2, [0, 0, 0]])).tolist()

    def reference(t, burn_list):
        p0 = np.diag(np.concatenate([sigmas**2, [0.0, 0.0, 0.0]]))
        c = static_phi(t, True) @ p0 @ static_phi(t, True).T
        for tb, dv in burn_list:
            q = np.zeros((6, 6))
            q[3:, 3:] = np.eye(3) * (fraction * np.linalg.norm(dv)) ** 2 / 3
            c += static_phi(t - tb, True) @ q @ static_phi(t - tb, True).T
        return c

    for t in (150.0, 200.0, 1000.0, 5109.0, 17031.0):  # whole seconds: the epochs hold nanoseconds
        expected = reference(
            t, [b for b in burns if b[0] <= t] + ([(1000.0 + 1e-9, np.array([0.5, 0, 0]))] if t > 1000.0 else [])
        )
        ours = np.array(m.get_covariance_at(at(t)))
        scale = np.sqrt(np.outer(np.diag(expected), np.diag(expected)))
        assert np.max(np.abs(ours - expected) / scale) <= 1e-12, t
    # The burn a nanosecond after 1000 s does not count at 1000 s; at its own epoch it does.
    at_burn = np.array(m.get_covariance_at(at(1000.0) + TimeSpan(0, 1)))
    before = np.array(m.get_covariance_at(at(1000.0)))
    assert at_burn[3, 3] - before[3, 3] == pytest.approx((fraction * 0.5) ** 2 / 3, rel=1e-6)


# --- evaluation -------------------------------------------------------------------------------


def test_a_gate_probability_agrees_with_a_monte_carlo_of_the_linear_model():
    sigmas = np.array([0.02, 0.05, 0.02])
    fraction, burn_offset, dv = 0.05, 600.0, np.array([0.0, 0.0008, 0.0003])
    trajectory = coast([0.3, -2.0, 0.1], [0.0005, 0.0, 0.0])
    epoch, t = at(1500.0), 1500.0
    state = trajectory.get_relative_state(0, epoch)
    r = xyz(state.position)
    rho = np.linalg.norm(r)
    constraints = gates(minimum_range=rho - 0.04)
    m = model(RPONavigationSigmas(*sigmas), fraction).with_burns([at(burn_offset)], [vec(dv)])
    success = m.evaluate(trajectory, constraints, [window_requirement(epoch, epoch)])
    assert len(success.gates) == 1 and success.binding_gate == success.gates[0]
    gate = success.gates[0]
    assert (gate.gate, gate.requirement, gate.epoch) == (GATE_MINIMUM_RANGE, "condition window", epoch)
    assert gate.margin == pytest.approx(0.04, abs=1e-12)
    assert success.probability == gate.probability  # its records at one epoch count once

    rng = np.random.default_rng(59)
    draws = 100_000
    x0 = np.zeros((draws, 6))
    x0[:, :3] = rng.normal(size=(draws, 3)) * sigmas
    kick = np.zeros((draws, 6))
    kick[:, 3:] = rng.normal(size=(draws, 3)) * fraction * np.linalg.norm(dv) / math.sqrt(3.0)
    dx = x0 @ static_phi(t).T + kick @ static_phi(t - burn_offset).T
    gradient = np.concatenate([r / rho, [0.0, 0.0, 0.0]])
    held = np.mean(gate.margin + dx @ gradient >= 0.0)
    p = gate.probability
    assert 0.6 < p < 0.95
    assert abs(held - p) <= 3.0 * math.sqrt(p * (1 - p) / draws)
    assert gate.sigma == pytest.approx(np.std(dx @ gradient), rel=0.01)


def test_two_independent_gates_of_ninety_percent_compose_to_eighty_one():
    # On the v-bar with a purely radial velocity: the range gate reads the in-track sigma, the
    # range-rate gate the radial one, so at the reference epoch the two are uncorrelated.
    velocity, sigma = 0.001, 0.1
    trajectory = coast([0.0, -2.0, 0.0], [velocity, 0.0, 0.0])
    constraints = gates(minimum_range=2.0 - Z90 * sigma, maximum_range_rate=Z90 * sigma * velocity / 2.0)
    success = model(RPONavigationSigmas(sigma, sigma, sigma)).evaluate(
        trajectory, constraints, [window_requirement(T0, T0)]
    )
    assert [g.gate for g in success.gates] == [GATE_MINIMUM_RANGE, GATE_MAXIMUM_RANGE_RATE] or [
        g.gate for g in success.gates
    ] == [GATE_MAXIMUM_RANGE_RATE, GATE_MINIMUM_RANGE]
    assert all(g.probability == pytest.approx(0.9, abs=1e-12) for g in success.gates)
    assert success.probability == pytest.approx(0.81, abs=1e-12)


@pytest.mark.parametrize(("minimum_range", "probability", "z_score"), [(0.9, 1.0, math.inf), (1.0, 0.0, -math.inf)])
def test_a_deterministic_dispersion_scores_exactly_zero_or_one(minimum_range, probability, z_score):
    trajectory = coast([0.3, -2.0, 0.1], [0.0005, 0.0, 0.0])
    constraints = gates(minimum_range=minimum_range)
    success = model().evaluate(trajectory, constraints, [window_requirement(T0, at(3000.0), at(3000.0) - T0)])
    assert success.probability == probability
    assert success.gates[0].z_score == z_score and success.gates[0].sigma == 0.0


def test_the_probability_never_rises_with_the_dispersion():
    # A sigma or an execution fraction whose square overflows leaves no finite variance to judge
    # by: it fails closed at 0 instead of reading as no spread at all (P = 1).
    trajectory = coast([0.3, -2.0, 0.1], [0.0005, 0.0, 0.0])
    constraints = gates(minimum_range=0.5)  # held by some 0.6 km throughout
    requirement = [window_requirement(T0, at(3000.0), at(3000.0) - T0)]
    burn = ([at(600.0)], [vec([0.0, 0.001, 0.0])])
    for dispersion in ("navigation", "execution"):
        scores = []
        # An infinite sigma is refused when the sigmas are built; an infinite fraction is kept.
        for size in (1e-3, 1.0, 1e3, 1e100, 1e160, 1e200, 1e300) + ((math.inf,) if dispersion == "execution" else ()):
            if dispersion == "navigation":
                m = model(RPONavigationSigmas.isotropic(size))
            else:
                m = model(fraction=size).with_burns(*burn)
            scores.append(m.evaluate(trajectory, constraints, requirement).probability)
        assert all(later <= earlier for earlier, later in zip(scores, scores[1:])), (dispersion, scores)
        assert 0.0 < scores[2] < 1.0 and scores[-3:] == [0.0, 0.0, 0.0], (dispersion, scores)
        assert set(scores[4:]) == {0.0}, (dispersion, scores)


def test_nothing_asked_scores_one_and_an_unsampleable_requirement_zero():
    trajectory = coast([0.3, -2.0, 0.1], [0.0005, 0.0, 0.0])
    m = model(RPONavigationSigmas.isotropic(0.01), 0.01)
    for asked in ([], [window_requirement(T0, at(600.0))]):
        success = m.evaluate(trajectory, RPOConstraints(), asked)
        assert (success.probability, success.gates, success.binding_gate) == (1.0, [], None)
    assert repr(success) == "RPOSuccess(probability=1, gates=0)"
    # The chief arc ends before the requirement does: the lighting gate cannot be sampled.
    short = model(RPONavigationSigmas.isotropic(0.01), chief=circular_chief(duration=1500.0))
    shadow = gates(allow_target_eclipse=False, maximum_range=10.0)
    failed = short.evaluate(trajectory, shadow, [window_requirement(at(100.0), at(3000.0))])
    assert failed.probability == 0.0 and len(failed.gates) == 1
    g = failed.gates[0]
    assert (g.gate, g.epoch, g.sigma, g.z_score, g.probability) == (GATE_MAXIMUM_RANGE, at(100.0), 0.0, -math.inf, 0.0)
    assert math.isnan(g.margin)
    assert short.get_placement(trajectory, shadow, window_requirement(at(100.0), at(3000.0))) is None
    covered = short.evaluate(trajectory, gates(allow_target_eclipse=False), [window_requirement(at(100.0), at(1400.0))])
    assert covered.gates and covered.gates[0].gate == GATE_TARGET_ECLIPSE and not math.isnan(covered.gates[0].margin)


def brute_force_placement(times, worst, needed):
    if needed >= times[-1] - times[0]:
        return 0, len(times) - 1
    best, value = (0, len(times) - 1), -math.inf
    for f in range(len(times)):
        j = next((j for j in range(f, len(times)) if times[j] - times[f] >= needed), None)
        if j is None:
            break
        w = min(worst[f : j + 1])
        if w > value:
            best, value = (f, j), w
    return best


@pytest.mark.parametrize("needed", [0.0, 7200.0, 30000.0])
def test_placement_commits_to_the_span_with_the_largest_worst_margin(needed):
    trajectory = coast([0.4, -2.0, 0.3], [0.0002, -0.0003, 0.0001], span=6 * 3600.0)
    constraints = gates(maximum_range=6.0, minimum_range=0.5)
    end = at(6 * 3600.0)
    requirement = window_requirement(T0, end, TimeSpan.from_seconds(needed))
    times = np.arange(0.0, 6 * 3600.0 + 1.0, 60.0)
    worst = []
    for t in times:
        rho = np.linalg.norm(xyz(trajectory.get_relative_state(0, at(t)).position))
        worst.append(min(rho - 0.5, 6.0 - rho))
    f, j = brute_force_placement(times, worst, needed)
    placement = model().get_placement(trajectory, constraints, requirement)
    assert (seconds(placement.start_epoch), seconds(placement.end_epoch)) == pytest.approx(
        (times[f], times[j]), abs=1e-6
    )
    if 0 < needed < 6 * 3600.0:
        assert seconds(placement.end_epoch) - seconds(placement.start_epoch) >= needed


def test_tied_sub_windows_go_to_the_earliest_whatever_path_computed_them():
    # A closed 2 km x 4 km ellipse whose period is 100 scan steps: the best 600 s sub-window comes
    # back every period with the same worst margin, up to rounding. The same geometry cut into two
    # segments at some epoch rounds differently; the covariance grows along the plan, so a placement
    # picked by rounding scored 0.91 instead of 0.9993. Every path commits to the first period.
    period = 6000.0
    n = 2 * math.pi / period
    cw = ClohessyWiltshireModel(n)
    position = np.array([1.0, 0.0, 0.0])
    start = ric_state(T0, position, np.array([0.0, -2 * n, 0.0]) + np.cross([0.0, 0.0, n], position))
    end = at(3 * period)
    constraints = gates(maximum_range=2.5, minimum_duration=TimeSpan.from_seconds(600.0))
    requirement = RPORequirement.condition_window(RPOWindow(T0, end), constraints, "condition window")
    m = RPOSuccessModel(cw, CHIEF, RPODispersion(RPONavigationSigmas.isotropic(0.05), 0.0), T0, STEP)
    whole = ClosedFormTrajectory.coast(cw, start, end)
    expected = m.evaluate(whole, constraints, [requirement]).probability
    for cut in (1234.5, 3000.0, 7777.0, 9000.0, 15000.0):
        split = ClosedFormTrajectory.polygonal(cw, start, [at(cut)], [vec([0.0, 0.0, 0.0])], end)
        for trajectory in (whole, split):
            placement = m.get_placement(trajectory, constraints, requirement)
            assert (seconds(placement.start_epoch), seconds(placement.end_epoch)) == (2700.0, 3300.0), cut
        assert m.evaluate(split, constraints, [requirement]).probability == pytest.approx(expected, rel=1e-14), cut


def test_a_zero_span_is_sampled_twice_at_its_start():
    trajectory = coast([0.3, -2.0, 0.1], [0.0005, 0.0, 0.0])
    placement = model().get_placement(trajectory, gates(minimum_range=0.1), window_requirement(at(60.0), at(60.0)))
    assert placement == RPOWindow(at(60.0), at(60.0))


# --- refusals ---------------------------------------------------------------------------------


def test_a_step_needing_more_samples_than_the_bound_is_refused_before_sampling():
    trajectory = coast([0.3, -2.0, 0.1], [0.0005, 0.0, 0.0], span=86400.0)
    day = window_requirement(T0, at(86400.0))
    fine = model(step=TimeSpan(0, 1))
    text = (
        r"^a step of 0\.000000001 s needs 86400000000001 samples over requirement 'condition window', more than the "
        r"bound of 10000000; use a coarser step$"
    )
    with pytest.raises(ValueError, match=text):
        fine.evaluate(trajectory, gates(minimum_range=0.1), [day])
    with pytest.raises(ValueError, match=text):
        fine.get_placement(trajectory, gates(minimum_range=0.1), day)
    # Zero and negative steps cannot sample: the requirement fails closed.
    for step in (TimeSpan(0, 0), TimeSpan.from_seconds(-60.0)):
        assert model(step=step).evaluate(trajectory, gates(minimum_range=0.1), [day]).probability == 0.0
        assert model(step=step).get_placement(trajectory, gates(minimum_range=0.1), day) is None
    # A requirement with nothing to gate is never sampled, so the bound does not reach it.
    assert fine.evaluate(trajectory, RPOConstraints(), [day]).probability == 1.0


def test_epochs_in_two_time_systems_without_tables_are_a_value_error():
    utc, tai = ModifiedJulianDate(10, 0, TimeSystem.UTC), ModifiedJulianDate(10, 0, TimeSystem.TAI)
    trajectory = ClosedFormTrajectory.coast(
        MODEL, ric_state(utc, [0.3, -2.0, 0.1], [0.0005, 0.0, 0.0]), utc + TimeSpan.from_seconds(600.0)
    )
    mixed = RPORequirement.condition_window(RPOWindow(utc, tai), gates(minimum_range=0.1), "mixed")
    m = model(RPONavigationSigmas.isotropic(0.01), reference=utc)
    text = "^ModifiedJulianDate subtraction across time systems"
    with pytest.raises(ValueError, match=text):
        m.evaluate(trajectory, gates(minimum_range=0.1), [mixed])
    with pytest.raises(ValueError, match=text):
        m.get_placement(trajectory, gates(minimum_range=0.1), mixed)
    with pytest.raises(ValueError, match=text):
        m.get_covariance_at(tai)
    with pytest.raises(TypeError, match="requirements"):
        m.evaluate(trajectory, gates(minimum_range=0.1), "condition window")


def test_lighting_gates_disperse_through_central_differences_of_their_geometry():
    # A knot epoch of the chief arc, where its interpolated state is the knot itself.
    epoch = at(1200.0)
    trajectory = coast([0.3, -2.0, 0.1], [0.0005, 0.0, 0.0])
    m = model(RPONavigationSigmas(0.05, 0.2, 0.05), 0.01).with_burns([at(300.0)], [vec([0.0, 0.001, 0.0005])])
    constraints = gates(minimum_sun_angle=0.01, allow_sensor_eclipse=False)
    success = m.evaluate(trajectory, constraints, [window_requirement(epoch, epoch)])
    chief_state = CHIEF.get_state_at_epoch(epoch)
    r = xyz(trajectory.get_relative_state(0, epoch).position)
    h = max(0.001 * np.linalg.norm(r), 1e-6)
    covariance = np.array(m.get_covariance_at(epoch))
    for gate in success.gates:

        def value(p, gate=gate):
            light = RPOIllumination.at_epoch(epoch, chief_state, vec(p))
            return light.sun_angle if gate.gate == GATE_MINIMUM_SUN_ANGLE else light.sensor_eclipse_margin

        gradient = np.zeros(6)
        for i in range(3):
            step = np.eye(3)[i] * h
            gradient[i] = (value(r + step) - value(r - step)) / (2 * h)
        assert gate.sigma == pytest.approx(math.sqrt(gradient @ covariance @ gradient), rel=1e-9), gate.gate
        assert gate.sigma > 0.0 and gate.z_score == pytest.approx(gate.margin / gate.sigma, rel=1e-15)
    assert sorted(g.gate for g in success.gates) == sorted([GATE_MINIMUM_SUN_ANGLE, GATE_SENSOR_ECLIPSE])


# --- ranges under a spread across the line of sight -------------------------------------------


def v_bar_hold(behind=2.0, span=PERIOD):
    """Held `behind` km behind the chief on the v-bar: in the static convention its velocity is
    the frame's rotation carried at that offset."""
    position = np.array([0.0, -behind, 0.0])
    return coast(position, np.cross([0.0, 0.0, N], position), span)


def held_within_four_km(cross_track):
    """The closed form of the linear model at the reference epoch: only the cross-track axis
    disperses, so the range is sqrt(4 + z^2) and the gate holds while |z| <= sqrt(12)."""
    return special.erf(math.sqrt(12.0) / (cross_track * math.sqrt(2.0)))


@pytest.mark.parametrize(("cross_track", "expected"), [(3.0, 0.75), (10.0, 0.27), (1000.0, 0.003)])
def test_a_cross_track_sigma_counts_against_a_maximum_range_gate(cross_track, expected):
    # The range gate's gradient lies along the line of sight, so the cross-track sigma has no
    # first-order effect on its margin; it used to read as certainty (P = 1) at every size.
    sigmas = RPONavigationSigmas(0.0, 0.0, cross_track)
    success = model(sigmas).evaluate(v_bar_hold(), gates(maximum_range=4.0), [window_requirement(T0, T0)])
    closed = held_within_four_km(cross_track)
    assert success.probability == pytest.approx(closed, abs=1e-9)
    assert success.probability == pytest.approx(expected, abs=0.005)
    gate = success.binding_gate
    assert gate.gate == GATE_MAXIMUM_RANGE and gate.margin == pytest.approx(2.0, abs=1e-12)
    assert gate.probability == success.probability and special.ndtr(gate.z_score) == pytest.approx(closed, rel=1e-9)
    assert gate.sigma > 0.0

    # A seeded Monte Carlo of the same linear model.
    rng = np.random.default_rng(73)
    z = rng.normal(size=400_000) * cross_track
    held = np.mean(np.hypot(2.0, z) <= 4.0)
    assert abs(held - success.probability) <= 4.0 * math.sqrt(closed * (1 - closed) / z.size) + 1e-6


def test_a_range_held_over_a_span_counts_its_correlated_epochs_once():
    # Over a whole period the cross-track offset swings as z0 cos(nt): every candidate epoch moves
    # with the one draw z0, so the span holds exactly when its worst epoch does.
    cross_track = 3.0
    requirement = window_requirement(T0, at(PERIOD), at(PERIOD) - T0)
    success = model(RPONavigationSigmas(0.0, 0.0, cross_track)).evaluate(
        v_bar_hold(), gates(maximum_range=4.0), [requirement]
    )
    assert success.probability == pytest.approx(held_within_four_km(cross_track), abs=1e-9)


def test_a_maximum_range_gate_under_a_full_dispersion_agrees_with_a_monte_carlo():
    # Navigation error on every axis and a dispersed burn: the range's spread across the line of
    # sight is comparable to the one along it, so the linear margin would overstate P by some 0.07.
    sigmas = np.array([0.4, 1.5, 1.0])
    epoch = at(1500.0)
    m = model(RPONavigationSigmas(*sigmas), 0.05).with_burns([at(600.0)], [vec([0.0, 0.001, 0.0005])])
    trajectory = coast([0.3, -2.0, 0.1], [0.0005, 0.0, 0.0])
    success = m.evaluate(trajectory, gates(maximum_range=2.5), [window_requirement(epoch, epoch)])
    r = xyz(trajectory.get_relative_state(0, epoch).position)
    covariance = np.array(m.get_covariance_at(epoch))[:3, :3]
    rng = np.random.default_rng(7301)
    draws = 1_000_000
    spread = rng.multivariate_normal(np.zeros(3), covariance, size=draws, method="cholesky")
    held = np.mean(np.linalg.norm(r + spread, axis=1) <= 2.5)
    p = success.probability
    assert abs(held - p) <= 4.0 * math.sqrt(p * (1 - p) / draws), (held, p)
    gradient = -r / np.linalg.norm(r)
    linear = special.ndtr((2.5 - np.linalg.norm(r)) / math.sqrt(gradient @ covariance @ gradient))
    assert linear - p > 0.02, (linear, p)


def test_a_probability_falls_as_the_cross_track_sigma_grows():
    scores = [
        model(RPONavigationSigmas(0.05, 0.05, size))
        .evaluate(v_bar_hold(), gates(maximum_range=4.0), [window_requirement(T0, T0)])
        .probability
        for size in (0.01, 0.5, 1.0, 3.0, 10.0, 1e3, 1e6, 1e100, 1e150)
    ]
    assert all(later <= earlier for earlier, later in zip(scores, scores[1:])), scores
    assert scores[0] == pytest.approx(1.0, abs=1e-12) and scores[-1] < 1e-100, scores
