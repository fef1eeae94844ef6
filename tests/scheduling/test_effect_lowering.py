"""Effect requests: their validation, the task requests they lower to, the position-error samples
against a linear covariance propagation written here (a universal-variable Kepler step
differenced into the transition matrix), the custody revisit interval against a transcription of
its rule to the nanosecond, and the budget on lowered demand."""

import math
import re

import numpy as np
import pytest

from norvane.bodies import Satellite, SensorNetwork
from norvane.elements import TLE, CartesianState, CartesianVector
from norvane.enums import CovarianceType, ReferenceFrame, SDAMissionEffect, SensorTaskType, TimeSystem
from norvane.estimation import CovarianceMatrix
from norvane.events import SDAEffectRequest, SensorSchedulingOptions
from norvane.time import ModifiedJulianDate, TimeSpan
from support.equinoctial import EGM96_MU, coe_to_rv, random_covariance
from support.schedules import checksum

WGS84_MU = 398600.4418
EPOCH = (57755, 0)
START = ModifiedJulianDate(*EPOCH, TimeSystem.UTC)


def span(seconds):
    return TimeSpan.from_seconds(seconds)


def at(seconds):
    return START + span(seconds)


def bare_target():
    return Satellite().with_id("t")


def covariance_target(r, v, p, name="t"):
    state = CartesianState(START, ReferenceFrame.TEME, CartesianVector(*r), CartesianVector(*v))
    covariance = CovarianceMatrix.from_matrix(np.asarray(p).tolist(), CovarianceType.Inertial(ReferenceFrame.TEME))
    return Satellite().with_id(name).with_cartesian_state(state).with_covariance(covariance)


# ---- validation ---------------------------------------------------------------------------


VALIDATION = [
    (1, SDAMissionEffect.Identification, math.nan, "mission_value must be a finite value of at least 0, got NaN"),
    (0, SDAMissionEffect.Identification, -1.0, "mission_value must be a finite value of at least 0, got -1"),
    (0, SDAMissionEffect.Identification, 1.0, "priority must be at least 1 (1 = highest), got 0"),
    (
        1,
        SDAMissionEffect.Custody(0.0, -1.0),
        1.0,
        "Custody max_position_error must be a finite value greater than 0 km, got 0",
    ),
    (
        1,
        SDAMissionEffect.Custody(1.0, math.inf),
        1.0,
        "Custody maneuver_delta_v_bound must be a finite value of at least 0 km/s, got inf",
    ),
    (
        1,
        SDAMissionEffect.ThreatAssessment(span(0.0), span(-1.0)),
        1.0,
        "ThreatAssessment revisit_interval must be a strictly positive duration, got 0 s",
    ),
    (
        1,
        SDAMissionEffect.ThreatAssessment(span(60.0), span(-1.5)),
        1.0,
        "ThreatAssessment dwell_duration must be a strictly positive duration, got -1.5 s",
    ),
    (
        1,
        SDAMissionEffect.OutcomeAssessment(span(10.0), span(0.0)),
        1.0,
        "OutcomeAssessment duration must be a strictly positive duration, got 0 s",
    ),
    (
        1,
        SDAMissionEffect.ChangeDetection(span(-2.5)),
        1.0,
        "ChangeDetection revisit_interval must be a strictly positive duration, got -2.5 s",
    ),
    (
        1,
        SDAMissionEffect.Discrimination(-math.inf),
        1.0,
        "Discrimination minimum_separation must be a finite value greater than 0 km, got -inf",
    ),
]


@pytest.mark.parametrize("priority, effect, value, message", VALIDATION)
def test_validation_order_and_texts(priority, effect, value, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        SDAEffectRequest(bare_target(), priority, effect, value)


def test_accepted_requests_and_the_unvalidated_setter():
    for effect in (
        SDAMissionEffect.Custody(1.0, 0.0),
        SDAMissionEffect.Characterization(span(-5.0)),
        SDAMissionEffect.Identification,
    ):
        request = SDAEffectRequest(bare_target(), 1, effect, -0.0)
        assert request.effect == effect and request.priority == 1
    request = SDAEffectRequest(bare_target(), 2, SDAMissionEffect.Identification)
    assert request.mission_value == 1.0
    request.mission_value = -1.0
    assert request.mission_value == -1.0
    with pytest.raises(ValueError, match="^mission_value must be a finite value, got inf$"):
        request.mission_value = math.inf
    assert request.mission_value == -1.0
    # The entry point validates again, before anything else (the horizon is reversed here).
    with pytest.raises(ValueError, match="^mission_value must be a finite value of at least 0, got -1$"):
        SensorNetwork().schedule_effects([request], at(10.0), START, SensorSchedulingOptions())
    with pytest.raises(ValueError, match="^scheduling horizon end epoch must be >= start epoch$"):
        SensorNetwork().schedule_effects([], at(10.0), START, SensorSchedulingOptions())


# ---- lowering -----------------------------------------------------------------------------


def dwell_seconds(request):
    return [t.get_duration().in_seconds() for t in request.task_types]


@pytest.mark.parametrize(
    "arc, dwells",
    [(700.0, [300.0, 300.0, 100.0]), (600.0, [300.0, 300.0]), (1e-9, [1e-9]), (0.0, []), (-3.0, [])],
)
def test_characterization_dwells(arc, dwells):
    request = SDAEffectRequest(bare_target(), 3, SDAMissionEffect.Characterization(span(arc)), 2.5)
    lowered = request.deconstruct(START, at(3600.0))
    assert dwell_seconds(lowered) == pytest.approx(dwells, abs=0.0)
    assert all(t.get_revisit_interval() is None for t in lowered.task_types)
    assert lowered.priority == 3 and lowered.effect_weight == 2.5 and lowered.task_effect_weight == 2.5
    assert lowered.mission_effect == request.effect and lowered.allowed_sensors is None
    assert len(lowered.expand()) == len(dwells)


def test_task_orders_of_the_other_effects():
    revisit, dwell, window = span(1200.0), span(90.0), span(30.0)
    cases = [
        (SDAMissionEffect.Identification, [SensorTaskType.Sample]),
        (
            SDAMissionEffect.ThreatAssessment(revisit, dwell),
            [SensorTaskType.Dwell(dwell), SensorTaskType.Sample.with_revisit_interval(revisit)],
        ),
        (
            SDAMissionEffect.OutcomeAssessment(window, dwell),
            [SensorTaskType.TimeSearch(window), SensorTaskType.Dwell(dwell)],
        ),
        (SDAMissionEffect.Discrimination(1.5), [SensorTaskType.Resolve(1.5)]),
        (SDAMissionEffect.ChangeDetection(revisit), [SensorTaskType.Sample.with_revisit_interval(revisit)]),
        # No covariance: a one-shot sample.
        (SDAMissionEffect.Custody(1.0, 0.001), [SensorTaskType.Sample]),
    ]
    for effect, types in cases:
        lowered = SDAEffectRequest(bare_target(), 1, effect).deconstruct(START, at(3600.0))
        assert lowered.task_types == types, effect


# ---- position-error samples and the custody cadence ----------------------------------------


def stumpff(z):
    if z > 1e-8:
        s = math.sqrt(z)
        return (1.0 - math.cos(s)) / z, (s - math.sin(s)) / s**3
    if z < -1e-8:
        s = math.sqrt(-z)
        return (math.cosh(s) - 1.0) / -z, (math.sinh(s) - s) / s**3
    return 0.5 - z / 24.0, 1.0 / 6.0 - z / 120.0


def kepler_step(x0, dt, mu=EGM96_MU):
    """Two-body flight by the universal variable (Newton on the universal Kepler equation)."""
    r0, v0 = x0[:3], x0[3:]
    rn = np.linalg.norm(r0)
    vr = r0 @ v0 / rn
    alpha = 2.0 / rn - v0 @ v0 / mu
    chi = math.sqrt(mu) * abs(alpha) * dt
    for _ in range(200):
        z = alpha * chi * chi
        c, s = stumpff(z)
        f = rn * vr / math.sqrt(mu) * chi * chi * c + (1 - alpha * rn) * chi**3 * s + rn * chi - math.sqrt(mu) * dt
        df = rn * vr / math.sqrt(mu) * chi * (1 - z * s) + (1 - alpha * rn) * chi * chi * c + rn
        step = f / df
        chi -= step
        if abs(step) < 1e-13 * max(1.0, abs(chi)):
            break
    z = alpha * chi * chi
    c, s = stumpff(z)
    f = 1 - chi * chi / rn * c
    g = dt - chi**3 / math.sqrt(mu) * s
    r = f * r0 + g * v0
    rr = np.linalg.norm(r)
    fd = math.sqrt(mu) / (rr * rn) * (alpha * chi**3 * s - chi)
    gd = 1 - chi * chi / rr * c
    return np.concatenate([r, fd * r0 + gd * v0])


def transition(x0, dt):
    phi = np.zeros((6, 6))
    for j in range(6):
        h = 1e-3 if j < 3 else 1e-6
        up, down = x0.copy(), x0.copy()
        up[j] += h
        down[j] -= h
        phi[:, j] = (kepler_step(up, dt) - kepler_step(down, dt)) / (2 * h)
    return phi


ORBITS = {
    "leo": (7000.0, 0.001, 0.9, 0.3, 0.2, 0.1),
    "meo": (26560.0, 0.01, 0.96, 1.2, 0.5, 2.0),
    "heo": (26600.0, 0.74, 1.1, 4.0, 4.7, 0.4),
}
HORIZON = 6.0 * 3600.0


def orbit_state(name):
    r, v = coe_to_rv(*ORBITS[name])
    return np.asarray(r, float), np.asarray(v, float)


@pytest.mark.parametrize("name", sorted(ORBITS))
def test_samples_follow_the_linear_covariance_propagation(name, testing_module):
    r, v = orbit_state(name)
    p0 = random_covariance(np.random.default_rng(7), [0.3, 0.2, 0.1, 2e-4, 1e-4, 1e-4])
    end = (EPOCH[0], round(HORIZON * 1e9))
    got = testing_module.effect_position_error_samples(tuple(r), tuple(v), EPOCH, p0.ravel().tolist(), EPOCH, end)
    x0 = np.concatenate([r, v])
    for k, sigma in enumerate(got):
        phi = transition(x0, (k / 7.0) * HORIZON) if k else np.eye(6)
        p = phi @ p0 @ phi.T
        assert sigma == pytest.approx(math.sqrt(np.trace(p[:3, :3])), rel=1e-6), k
    # The scipy flight of the variational equations agrees with the differenced matrix once.
    if name == "heo":
        from scipy.integrate import solve_ivp

        def rhs(_, y):
            pos = y[:3]
            rn = np.linalg.norm(pos)
            gradient = EGM96_MU / rn**3 * (3.0 * np.outer(pos, pos) / rn**2 - np.eye(3))
            a = np.zeros((6, 6))
            a[:3, 3:] = np.eye(3)
            a[3:, :3] = gradient
            phi = y[6:].reshape(6, 6)
            return np.concatenate([y[3:6], -EGM96_MU * pos / rn**3, (a @ phi).ravel()])

        flown = solve_ivp(rhs, (0.0, HORIZON), np.concatenate([x0, np.eye(6).ravel()]), rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(flown.y[6:, -1].reshape(6, 6), transition(x0, HORIZON), rtol=1e-5, atol=1e-6)


def from_seconds(seconds):
    x = seconds * 1e9
    return int(math.copysign(math.floor(abs(x) + 0.5), x))


def span_length(ns):
    days, rest = divmod(ns, 86_400 * 10**9)
    return float(days * 86400) + rest * 1e-9


def custody_interval(samples, horizon, max_error, delta_v, eccentricity, period):
    """The custody cadence rule, in nanoseconds or None."""
    s0 = samples[0]
    if s0 is None:
        return None
    growth = None
    if horizon > 0.0:
        rate = 0.0
        for k in range(1, 8):
            if samples[k] is not None:
                rate = max(rate, (samples[k] - s0) / (k * horizon / 7.0))
        if max_error <= s0:
            growth = 0
        elif rate > 0.0:
            growth = from_seconds(span_length(from_seconds(max((max_error - s0) / rate, 0.0))) * 0.8)
    escape = None
    e = min(max(eccentricity, 0.0), 0.99)
    s = math.sqrt((1 + e) / (1 - e))
    m = 3.0 * abs(delta_v) * s * s
    if m > 0.0:
        n = 2.0 * math.pi / period if period and period > 0 else 0.0
        drift = 4.0 * abs(delta_v) * s / n if n > 0 else 0.0
        escape = from_seconds(max((max(3.0 * s0, 0.0) - drift) / m, 0.0))
    if growth is not None and escape is not None:
        chosen = escape if span_length(escape) < span_length(growth) else growth
    else:
        chosen = growth if growth is not None else escape
    if chosen is None:
        return None
    if span_length(chosen) > 0.0:
        return from_seconds(max(span_length(chosen), 60.0))
    return 60 * 10**9


def eccentricity_of(r, v, mu=WGS84_MU):
    h = np.cross(r, v)
    e = np.cross(v, h) / mu - r / np.linalg.norm(r)
    return float(np.linalg.norm(e))


@pytest.mark.parametrize("name", sorted(ORBITS))
def test_custody_interval_matches_its_rule_to_the_nanosecond(name, testing_module):
    r, v = orbit_state(name)
    p0 = random_covariance(np.random.default_rng(3), [0.3, 0.2, 0.1, 2e-4, 1e-4, 1e-4])
    end = (EPOCH[0], round(HORIZON * 1e9))
    samples = testing_module.effect_position_error_samples(tuple(r), tuple(v), EPOCH, p0.ravel().tolist(), EPOCH, end)
    satellite = covariance_target(r, v, p0)
    e, period = eccentricity_of(r, v), satellite.period
    s0 = samples[0]
    no_growth = [s0] * 8
    cases = [
        (samples, 3.0 * s0, 0.0),  # growth only
        (samples, 3.0 * s0, 1e-5),  # the shorter of growth and escape
        (samples, 100.0 * s0, 1e-2),  # escape far shorter: the 60 s floor
        (samples, 0.5 * s0, 1e-5),  # already beyond the goal: 60 s
        (no_growth, 3.0 * s0, 0.0),  # V = 0 and no growth: no cadence
        (no_growth, 3.0 * s0, -2e-4),  # |V| counts
        ([None] + samples[1:], 3.0 * s0, 1e-5),  # no first sample
        ([s0] + [None] * 7, 5.0 * s0, 0.0),
    ]
    for given, max_error, delta_v in cases:
        got = testing_module.effect_custody_revisit_interval(
            given, tuple(r), tuple(v), EPOCH, None, HORIZON, max_error, delta_v
        )
        want = custody_interval(given, HORIZON, max_error, delta_v, e, period)
        assert (None if got is None else got[0] * 86_400 * 10**9 + got[1]) == want, (max_error, delta_v)
    # Through deconstruct, the same interval on the lowered sample.
    request = SDAEffectRequest(satellite, 1, SDAMissionEffect.Custody(3.0 * s0, 1e-5))
    lowered = request.deconstruct(START, at(HORIZON))
    (sample,) = lowered.task_types
    revisit = sample.get_revisit_interval()
    want = custody_interval(samples, HORIZON, 3.0 * s0, 1e-5, e, period)
    assert repr(revisit) == repr(TimeSpan(*divmod(want, 86_400 * 10**9)))


def test_element_set_eccentricity_drives_the_escape_limit(testing_module):
    line1 = "1 25544U 98067A   17001.00000000  .00000000  00000-0  00000-0 0  9990"
    line2 = "2 25544  51.6000 100.0000 2500000  90.0000 200.0000 10.00000000    00"
    tle = TLE(checksum(line1), checksum(line2))
    satellite = Satellite.from_tle(tle)
    r, v = orbit_state("leo")
    samples = [0.1] * 8
    got = testing_module.effect_custody_revisit_interval(
        samples, tuple(r), tuple(v), EPOCH, (tle.line1, tle.line2), HORIZON, 1.0, 1e-6
    )
    want = custody_interval(samples, HORIZON, 1.0, 1e-6, 0.25, satellite.period)
    assert got[0] * 86_400 * 10**9 + got[1] == want


# ---- the budget ---------------------------------------------------------------------------


def test_lowered_demand_over_the_budget_is_refused_before_it_is_built():
    network = SensorNetwork()
    options = SensorSchedulingOptions()
    # 101 arcs of 100 000 dwells each.
    arc = SDAMissionEffect.Characterization(span(3.5e7))
    effects = [SDAEffectRequest(bare_target(), 2, arc) for _ in range(101)]
    with pytest.raises(ValueError, match="into 10100000 scheduling requests, over the limit of 10000000"):
        network.schedule_effects(effects, START, at(3600.0), options)
    # Custody targets already beyond their error goal revisit every minute: 7 000 of them over a
    # day lower to 10 080 000 requests.
    r, v = orbit_state("leo")
    target = covariance_target(r, v, np.diag([1.0, 1.0, 1.0, 1e-6, 1e-6, 1e-6]))
    custody = SDAMissionEffect.Custody(0.5, 0.0)
    effects = [SDAEffectRequest(target, 2, custody) for _ in range(7000)]
    with pytest.raises(ValueError, match="into 10080000 scheduling requests"):
        network.schedule_effects(effects, START, at(86400.0), options)
    assert SDAEffectRequest(target, 2, custody).deconstruct(START, at(86400.0)).task_types == [
        SensorTaskType.Sample.with_revisit_interval(TimeSpan(0, 60 * 10**9))
    ]


def test_deconstruct_extremes_and_an_unchecked_value():
    r, v = orbit_state("leo")
    target = covariance_target(r, v, np.diag([0.01] * 3 + [1e-8] * 3))
    # Absurd goals that pass validation lower without failing: an error goal beyond any growth
    # saturates the span (0.8 of the largest), an absurd delta-v bound floors at 60 s.
    largest = TimeSpan(106_751_991_167_300, 86_399_999_999_999).in_seconds()
    for max_error, delta_v, revisit in [(1e300, 0.0, 0.8 * largest), (1.0, 1e300, 60.0), (1e-300, 0.0, 60.0)]:
        effect = SDAMissionEffect.Custody(max_error, delta_v)
        (sample,) = SDAEffectRequest(target, 1, effect).deconstruct(START, at(3600.0)).task_types
        assert sample.get_revisit_interval().in_seconds() == pytest.approx(revisit, rel=1e-12), (max_error, delta_v)
    # The longest arc stops at 100 000 dwells of 300 s.
    huge = SDAEffectRequest(target, 2, SDAMissionEffect.Characterization(TimeSpan(10**6, 0)))
    dwells = huge.deconstruct(START, at(60.0)).task_types
    assert len(dwells) == 100_000 and dwells[-1] == SensorTaskType.Dwell(TimeSpan(0, 300 * 10**9))
    # A negative value set after construction is lowered and scheduled with that weight.
    request = SDAEffectRequest(target, 1, SDAMissionEffect.Identification)
    request.mission_value = -2.0
    assert request.deconstruct(START, at(60.0)).effect_weight == -2.0
