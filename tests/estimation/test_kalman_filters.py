"""The extended and unscented Kalman filters without propagation: observations at the a-priori
epoch, where the prediction adds nothing and an update is a plain linear-Gaussian step that numpy
can redo from textbook formulas (two-body equinoctial Jacobian by differences, angle and range
partials in closed form)."""

import math

import numpy as np
import pytest

from norvane.bodies import Satellite, Sensor
from norvane.elements import CartesianState, CartesianVector, TopocentricElements, TopocentricState
from norvane.enums import CovarianceType, ReferenceFrame, TimeSystem
from norvane.estimation import (
    EnsembleKalmanFilter,
    ExtendedKalmanFilter,
    InnovationGateEscalation,
    Observation,
    ParticleFilter,
    ProcessNoise,
    SigmaPointParameters,
    UnscentedKalmanFilter,
)
from norvane.time import ModifiedJulianDate, TimeSpan
from support.equinoctial import equinoctial_to_rv, jacobian_by_differences

TEME = ReferenceFrame.TEME
EPOCH = ModifiedJulianDate(57750, 0, TimeSystem.UTC)
R0, V0 = np.array([7000.0, 0.0, 100.0]), np.array([0.0, 5.8, 4.9])
SITE = np.array([-2000.0, 4500.0, 3800.0])
ANGLE_SIGMA, RANGE_SIGMA = 1e-4, 0.05
FILTERS = [ExtendedKalmanFilter, UnscentedKalmanFilter]


def cv(a):
    return CartesianVector(*map(float, a))


def a_priori(covariance=None):
    sat = Satellite().with_cartesian_state(CartesianState(EPOCH, TEME, cv(R0), cv(V0)))
    return sat if covariance is None else sat.with_covariance(covariance)


def observation(alpha, delta, rng=None, with_range=True, sensor_id="s1", epoch=EPOCH):
    sensor = Sensor(ANGLE_SIGMA).with_id(sensor_id)
    sensor.range_noise = RANGE_SIGMA
    elements = TopocentricElements(alpha % (2 * math.pi), delta)
    if with_range:
        elements = elements.with_range(float(np.linalg.norm(R0 - SITE)) + 0.03)
    observer = CartesianState(epoch, TEME, cv(SITE), cv([0.0, 0.0, 0.0]))
    from norvane.estimation import Observation

    return Observation(sensor, TopocentricState(epoch, elements, TEME, observer)).with_light_time_correction(False)


def true_angles():
    d = R0 - SITE
    return math.atan2(d[1], d[0]), math.atan2(d[2], math.hypot(d[0], d[1]))


def offset_observation(k=0, **kw):
    alpha, delta = true_angles()
    return observation(alpha + 2e-4 * math.cos(k), delta - 1e-4 * math.sin(k), **kw)


def measurement(position):
    d = position - SITE
    return np.array([math.atan2(d[1], d[0]), math.atan2(d[2], math.hypot(d[0], d[1])), np.linalg.norm(d)])


def measurement_partials(position):
    """Rows of d(RA, Dec, range)/d(x, y, z, vx, vy, vz) for a fixed observer, no light time."""
    x, y, z = position - SITE
    rho2 = x * x + y * y
    r2 = rho2 + z * z
    rho, r = math.sqrt(rho2), math.sqrt(r2)
    h = np.zeros((3, 6))
    h[0, :3] = [-y / rho2, x / rho2, 0.0]
    h[1, :3] = [-x * z / (r2 * rho), -y * z / (r2 * rho), rho / r2]
    h[2, :3] = [x / r, y / r, z / r]
    return h


def numpy_update(x, p, z):
    """One EKF update in equinoctial elements, linearised at x, with a Joseph covariance."""
    r, v = equinoctial_to_rv(x)
    jac = jacobian_by_differences(x)
    big_h = measurement_partials(np.array(r)) @ jac
    _, dec = true_angles()
    big_r = np.diag([(ANGLE_SIGMA / math.cos(dec)) ** 2, ANGLE_SIGMA**2, RANGE_SIGMA**2])
    nu = z - measurement(np.array(r))
    nu[0] = math.remainder(nu[0], 2 * math.pi)
    s = big_h @ p @ big_h.T + big_r
    k = p @ big_h.T @ np.linalg.inv(s)
    i_kh = np.eye(6) - k @ big_h
    return x + k @ nu, i_kh @ p @ i_kh.T + k @ big_r @ k.T, nu, s


def teme_prior():
    return np.diag([0.25, 0.25, 0.25, 2.5e-9, 2.5e-9, 2.5e-9])


def test_ekf_update_at_the_seed_epoch_matches_numpy():
    f = ExtendedKalmanFilter([], a_priori())
    obs = offset_observation()
    assert f.process_observation(obs) is True
    step = f.last_step
    x = np.array(step.pre_fit_state.state_vector)
    # The seed is the a-priori state in elements, with the default TEME covariance mapped into them.
    r, v = equinoctial_to_rv(x)
    np.testing.assert_allclose(np.concatenate([r, v]), np.concatenate([R0, V0]), rtol=0, atol=1e-9)
    jac_inv = np.linalg.inv(jacobian_by_differences(x))
    p = jac_inv @ teme_prior() @ jac_inv.T
    got = np.array(step.pre_fit_state.covariance.matrix)
    scale = np.sqrt(np.outer(np.diag(p), np.diag(p)))
    assert np.max(np.abs(got - p) / scale) < 1e-6
    z = np.array(
        [
            obs.topocentric_state.elements.right_ascension,
            obs.topocentric_state.elements.declination,
            obs.topocentric_state.elements.range,
        ]
    )
    x_plus, p_plus, nu, s = numpy_update(x, p, z)
    np.testing.assert_allclose(step.innovation, nu, rtol=1e-8, atol=1e-13)
    got = np.array(step.innovation_covariance)
    assert np.max(np.abs(got - s) / np.sqrt(np.outer(np.diag(s), np.diag(s)))) < 1e-6
    np.testing.assert_allclose(step.post_fit_state.state_vector, x_plus, rtol=1e-9, atol=1e-11)
    got = np.array(step.post_fit_state.covariance.matrix)
    scale = np.sqrt(np.outer(np.diag(p_plus), np.diag(p_plus)))
    assert np.max(np.abs(got - p_plus) / scale) < 1e-5


@pytest.mark.parametrize("cls", FILTERS)
def test_step_records_satisfy_the_kalman_identities(cls):
    f = cls([offset_observation(k) for k in range(4)], a_priori())
    if cls is UnscentedKalmanFilter:
        f.smoothing_lag = TimeSpan(0, 0)
    result = f.solve()
    assert len(result) == 4 and result.accepted() == [True] * 4
    for step in result.steps:
        p_minus = np.array(step.pre_fit_state.covariance.matrix)
        p_plus = np.array(step.post_fit_state.covariance.matrix)
        k = np.array(step.kalman_gain)
        s = np.array(step.innovation_covariance)
        nu = np.array(step.innovation)
        scale = np.sqrt(np.outer(np.diag(p_minus), np.diag(p_minus)))
        # The unscented moments are differences of sums weighted by about 1e6.
        assert np.max(np.abs(p_plus - (p_minus - k @ s @ k.T)) / scale) < (
            1e-9 if cls is ExtendedKalmanFilter else 1e-8
        )
        assert step.innovation_chi_squared == pytest.approx(nu @ np.linalg.solve(s, nu), rel=1e-9)
        dx = np.array(step.post_fit_state.state_vector) - np.array(step.pre_fit_state.state_vector)
        np.testing.assert_allclose(dx, k @ nu, rtol=1e-9, atol=1e-12)
    assert result.final_state.covariance.covariance_type == CovarianceType.Equinoctial
    assert all(
        s.pre_fit_state.covariance.covariance_type
        == CovarianceType.Equinoctial
        == s.post_fit_state.covariance.covariance_type
        for s in result.steps
    )
    assert result.epochs_days() == [57750.0] * 4
    assert len(result.post_fit_states_flat()) == 6 * len(result) == 6 * len(result.innovation_chi_squareds())


def test_unscented_and_extended_updates_agree_on_a_nearly_linear_step():
    results = []
    for cls in FILTERS:
        f = cls([offset_observation()], a_priori())
        results.append(f.solve().steps[0])
    ekf, ukf = results
    p = np.array(ekf.post_fit_state.covariance.matrix)
    dx = np.array(ukf.post_fit_state.state_vector) - np.array(ekf.post_fit_state.state_vector)
    assert np.all(np.abs(dx) < 1e-3 * np.sqrt(np.diag(p)))
    scale = np.sqrt(np.outer(np.diag(p), np.diag(p)))
    assert np.max(np.abs(np.array(ukf.post_fit_state.covariance.matrix) - p) / scale) < 1e-3


@pytest.mark.parametrize("cls", FILTERS)
def test_gate_rejects_keep_the_update_record_and_the_predicted_state(cls):
    f = cls([], a_priori())
    f.innovation_gate_chi_squared = -1.0
    assert f.process_observation(offset_observation()) is False
    step = f.last_step
    assert step.reason is None and not step.accepted
    assert len(step.innovation) == 3 and len(step.kalman_gain) == 6 and step.innovation_chi_squared > 0
    assert step.post_fit_state.state_vector == step.pre_fit_state.state_vector
    assert f.rejected_observation_ids == [step.observation_id] and f.accepted_observation_ids == []
    assert f.recent_rejection_fraction == 1.0 and f.process_noise_scale == 1.0


@pytest.mark.parametrize("cls", FILTERS)
def test_ra_innovation_wraps_across_zero(cls):
    # An a-priori whose right ascension from the site is just below 2 pi, observed just above 0.
    f = cls([], a_priori())
    alpha, delta = true_angles()
    f.process_observation(observation(alpha + 1e-4, delta))
    assert abs(f.last_step.innovation[0] - 1e-4) < 2e-5


@pytest.mark.parametrize("cls", FILTERS)
def test_fresh_filter_reports_nothing_and_refuses_estimates(cls):
    f = cls([offset_observation()], a_priori())
    assert f.epoch is None and f.last_step is None and f.residuals == []
    assert f.accepted_observation_ids == [] and f.rejected_observation_ids == []
    assert f.recent_rejection_fraction is None and f.recent_normalized_nis_mean is None
    assert f.escalation_rung_count == 0 and f.process_noise_scale == 1.0 and f.consistency_window == 100
    assert f.get_maneuver_detection_score("s1") is None and f.get_maneuver_detected("s1") is False
    for name in ("current_estimate", "covariance"):
        with pytest.raises(ValueError, match="^filter has not been run$"):
            getattr(f, name)
    empty = cls([], a_priori())
    with pytest.raises(ValueError, match="^no observations to process$"):
        empty.solve()


@pytest.mark.parametrize("cls", FILTERS)
def test_a_priori_without_cartesian_state_is_refused(cls):
    with pytest.raises(ValueError, match="^a_priori must have a cartesian_state to initialize the Kalman filter$"):
        cls([], Satellite())


@pytest.mark.parametrize(
    "cls, hint",
    [(ExtendedKalmanFilter, "default_cartesian_with_drag"), (UnscentedKalmanFilter, "default_equinoctial_with_drag")],
)
def test_drag_state_with_six_axis_noise_names_the_matching_preset(cls, hint):
    f = cls([offset_observation()], a_priori())
    f.estimate_drag = True
    with pytest.raises(ValueError) as raised:
        f.solve()
    assert str(raised.value) == (
        "process-noise dimension 6 does not match the 7-element filter state (estimate_drag=true, "
        f"estimate_srp=false); call set_process_noise with a matching ProcessNoise (e.g. ProcessNoise::{hint} "
        "for a 7-element state)"
    )
    f.set_process_noise(ProcessNoise.default_cartesian_with_drag())
    result = f.solve()
    assert len(result.post_fit_states_flat()) == 7
    # The drag column of the measurement Jacobian is zero, so the seeded drag variance
    # (0.5 * 2.2)**2 is untouched by the update.
    assert np.array(result.final_state.covariance.matrix)[6, 6] == pytest.approx(1.1**2, rel=1e-12)


def test_ekf_jacobian_modes_differ_only_by_the_difference_error():
    steps = []
    for analytic in (True, False):
        f = ExtendedKalmanFilter([offset_observation()], a_priori())
        f.analytic_jacobian = analytic
        steps.append(f.solve().steps[0])
    np.testing.assert_allclose(steps[0].kalman_gain, steps[1].kalman_gain, rtol=1e-3, atol=1e-12)


def test_ekf_current_estimate_carries_the_teme_covariance():
    f = ExtendedKalmanFilter([offset_observation()], a_priori())
    f.solve()
    est = f.current_estimate
    assert est.covariance.covariance_type == CovarianceType.Inertial(TEME)
    cov = f.covariance
    m = np.array(cov.matrix)
    assert cov.covariance_type == CovarianceType.Equinoctial and np.array_equal(m, m.T)
    # Mapped back to TEME it matches the satellite's covariance.
    back = cov.to_type(CovarianceType.Inertial(TEME), est.cartesian_state)
    np.testing.assert_allclose(np.array(back.matrix), np.array(est.covariance.matrix), rtol=1e-6, atol=1e-14)


def test_ukf_property_clamps_and_side_effects():
    f = UnscentedKalmanFilter([], a_priori())
    assert f.smoothing_lag.in_seconds() == 5 * 86400.0
    assert repr(f.innovation_gate_escalation) == repr(InnovationGateEscalation())
    f.innovation_gate_escalation = InnovationGateEscalation(0, 0.0, 0.5, 0)
    e = f.innovation_gate_escalation
    assert (e.window, e.trigger_fraction, e.inflation_factor, e.maximum_rungs) == (1, 0.8, 1.0, 1)
    f.innovation_gate_escalation = InnovationGateEscalation(trigger_fraction=1.5)
    assert f.innovation_gate_escalation.trigger_fraction == 1.0
    f.innovation_gate_escalation = None
    assert f.innovation_gate_escalation is None
    f.consistency_window = 0
    assert f.consistency_window == 1
    f.measurement_noise_scale = 3.0
    f.adaptive_process_noise = False
    assert f.measurement_noise_scale == 3.0
    f.adaptive_process_noise = True
    assert f.measurement_noise_scale == 1.0 and f.process_noise_scale == 1.0
    f.set_sigma_parameters(SigmaPointParameters(0.5, 1.0, 3.0))
    p = f.get_sigma_parameters()
    assert (p.alpha, p.beta, p.kappa) == (0.5, 1.0, 3.0)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del f.smoothing_lag


def test_ukf_consistency_window_drops_the_oldest_samples():
    f = UnscentedKalmanFilter([], a_priori())
    f.innovation_gate_chi_squared = -1.0
    f.process_observation(offset_observation())
    f.innovation_gate_chi_squared = None
    for k in range(3):
        f.process_observation(offset_observation(k))
    assert f.recent_rejection_fraction == 0.25
    f.consistency_window = 3
    assert f.recent_rejection_fraction == 0.0


def test_ukf_inflation_and_zero_lag_covariance():
    f = UnscentedKalmanFilter([], a_priori())
    f.inflate_covariance(10.0)  # nothing to inflate yet
    f.smoothing_lag = TimeSpan(0, 0)
    f.process_observation(offset_observation())
    before = np.array(f.covariance.matrix)
    assert np.array_equal(before, before.T)
    f.inflate_covariance(10.0)
    np.testing.assert_allclose(np.array(f.covariance.matrix), 10.0 * before, rtol=1e-15)
    np.testing.assert_allclose(np.array(f.last_step.post_fit_state.covariance.matrix), 10.0 * before, rtol=1e-12)
    # A factor that would leave no covariance is refused and changes nothing.
    for bad in (0.0, -2.0, math.nan, math.inf, -math.inf):
        with pytest.raises(ValueError, match="factor must be finite and positive"):
            f.inflate_covariance(bad)
    np.testing.assert_allclose(np.array(f.covariance.matrix), 10.0 * before, rtol=1e-15)


def test_ukf_smoother_of_one_step_returns_its_post_fit_state():
    f = UnscentedKalmanFilter([offset_observation()], a_priori())
    with pytest.raises(ValueError, match="^cannot smooth: the filter has processed no observations$"):
        f.smooth()
    f.solve()
    (smoothed,) = f.smooth()
    est = f.current_estimate  # one step: the forward-filtered estimate whatever the lag
    a, b = smoothed.cartesian_state.position, est.cartesian_state.position
    assert (a.x, a.y, a.z) == (b.x, b.y, b.z)


def test_ukf_smoothed_residuals_need_one_step_per_held_observation():
    f = UnscentedKalmanFilter([offset_observation(k) for k in range(5)], a_priori())
    for k in range(3):
        f.process_observation(offset_observation(k))
    with pytest.raises(ValueError, match="^smoothed-state count 3 does not match observation count 8$"):
        f.smoothed_residuals()
    assert len(f.residuals) == 8


def test_with_a_priori_observations_primes_a_copy_inside_the_lag_window():
    f = UnscentedKalmanFilter([], a_priori())
    lag = f.smoothing_lag
    inside = [offset_observation(k, epoch=EPOCH - TimeSpan.from_seconds(s)) for k, s in enumerate((0.0, 60.0))]
    edge = offset_observation(5, epoch=EPOCH - lag)
    outside = [
        offset_observation(6, epoch=EPOCH - lag - TimeSpan(0, 1)),
        offset_observation(7, epoch=EPOCH + TimeSpan(0, 1)),
    ]
    assert len(f.with_a_priori_observations([]).accepted_observation_ids) == 0
    # Points before the seed epoch are predicted backwards from the seed, which needs no
    # propagation only for the points at the seed epoch itself: keep to those and the refusals.
    primed = f.with_a_priori_observations(outside + [inside[0]])
    assert primed.accepted_observation_ids == [inside[0].id]
    assert f.last_step is None
    f.smoothing_lag = TimeSpan(0, 0)
    assert f.with_a_priori_observations([inside[0], edge]).last_step is None


@pytest.mark.parametrize("cls", FILTERS)
def test_changing_the_state_layout_after_the_seed_waits_for_a_solve(cls):
    f = cls([offset_observation()], a_priori())
    f.solve()
    f.estimate_drag = True
    f.set_process_noise(ProcessNoise.default_cartesian_with_drag())
    before = len(f.accepted_observation_ids)
    with pytest.raises(
        ValueError, match="^the filter state has 6 elements but estimate_drag=true and estimate_srp=false call for 7"
    ):
        f.process_observation(offset_observation(1))
    assert len(f.accepted_observation_ids) == before
    assert len(f.solve().final_state.state_vector) == 7


@pytest.mark.parametrize("cls", FILTERS)
def test_processed_observations_join_the_queue_only_when_the_step_succeeds(cls):
    # Accepted and gate-rejected steps keep their observation for the residuals and the next solve;
    # a step that fails keeps nothing.
    f = cls([offset_observation(0)], a_priori())
    f.solve()
    assert f.process_observation(offset_observation(1)) is True
    f.innovation_gate_chi_squared = -1.0
    assert f.process_observation(offset_observation(2)) is False
    f.estimate_drag = True
    with pytest.raises(ValueError, match="^the filter state has 6 elements"):
        f.process_observation(offset_observation(3))
    assert len(f.residuals) == 3
    f.estimate_drag = False
    f.innovation_gate_chi_squared = None
    assert len(f.solve().steps) == 3 and len(f.accepted_observation_ids) == 3


@pytest.mark.parametrize("cls", FILTERS)
def test_an_observation_is_counted_once(cls):
    # Each observation fed ten times shrank the position sigma threefold and lifted NEES to 75.
    first, second = offset_observation(0), offset_observation(1)
    repeated = f"^observation '{first.id}' was already given to the filter; an observation is counted once$"
    with pytest.raises(ValueError, match=repeated):
        cls([first, second, first], a_priori()).solve()
    f = cls([first], a_priori())
    f.solve()
    with pytest.raises(ValueError, match=repeated):
        f.process_observation(first)
    assert f.process_observation(second) is True
    with pytest.raises(ValueError, match=f"^observation '{second.id}' was already given"):
        f.process_observation(second)
    assert f.accepted_observation_ids == [first.id, second.id]
    assert len(f.solve().steps) == 2


def zenith_observation():
    """Angles and an RA rate seen from straight below the a-priori position: the RA rate has no
    prediction there, so the update fails."""
    from norvane.estimation import Observation

    elements = TopocentricElements(0.0, math.pi / 2).with_right_ascension_rate(0.0)
    observer = CartesianState(EPOCH, TEME, cv(R0 - [0.0, 0.0, 1000.0]), cv([0.0, 0.0, 0.0]))
    sensor = Sensor(ANGLE_SIGMA).with_id("zenith")
    return Observation(sensor, TopocentricState(EPOCH, elements, TEME, observer)).with_light_time_correction(False)


def test_ukf_failed_update_is_an_error_or_a_flagged_step():
    f = UnscentedKalmanFilter([], a_priori())
    with pytest.raises(ValueError, match="RA rate singularity"):
        f.process_observation(zenith_observation())
    assert f.last_step is None
    f.skip_failed_updates = True
    assert f.process_observation(zenith_observation()) is False
    step = f.last_step
    assert step.accepted is False and "RA rate singularity" in step.reason
    assert step.innovation == [] and step.innovation_covariance == [] and step.kalman_gain == []
    assert math.isnan(step.innovation_chi_squared)
    assert step.pre_fit_state.state_vector == step.post_fit_state.state_vector
    assert step.pre_fit_state.covariance.matrix == step.post_fit_state.covariance.matrix
    # The flagged step counts as not accepted and the run continues from the predicted state.
    assert f.rejected_observation_ids == [step.observation_id]
    assert f.process_observation(offset_observation()) is True


@pytest.mark.parametrize("cls", FILTERS + [ParticleFilter, EnsembleKalmanFilter])
@pytest.mark.parametrize(
    "alpha_shift, range_km, channel, value",
    [(math.nan, 1000.0, "right ascension", "nan"), (0.0, math.inf, "range", "inf")],
    ids=["nan-alpha", "inf-range"],
)
def test_non_finite_measurements_are_refused_naming_the_observation(cls, alpha_shift, range_km, channel, value):
    # A NaN angle used to pass an ungated update into the state ([1.0, NaN, ...] as success), and
    # to empty a particle cloud before failing with a factorisation message.
    alpha, delta = true_angles()
    sensor = Sensor(ANGLE_SIGMA).with_id("s1")
    sensor.range_noise = RANGE_SIGMA
    elements = TopocentricElements(alpha + alpha_shift, delta).with_range(range_km)
    observer = CartesianState(EPOCH, TEME, cv(SITE), cv([0.0, 0.0, 0.0]))
    o = Observation(sensor, TopocentricState(EPOCH, elements, TEME, observer)).with_light_time_correction(False)
    message = f"^observation '{o.id}' has a non-finite {channel} \\({value}\\); refused$"
    f = cls([offset_observation(), o], a_priori())
    with pytest.raises(ValueError, match=message):
        f.solve()
    with pytest.raises(ValueError, match=message):
        f.process_observation(o)
    assert f.epoch is None


def test_filter_result_steps_is_built_once():
    result = ExtendedKalmanFilter([offset_observation(k) for k in range(3)], a_priori()).solve()
    steps = result.steps
    assert steps is result.steps and len(steps) == 3
    assert [s.observation_id for s in steps] == [s.observation_id for s in result.steps]


def test_ukf_update_allows_the_rounding_of_its_sigma_points(monkeypatch):
    # Three observations at one epoch from three sites: the third posterior variance of psi comes
    # out 3.1e-9 of itself above its prior although the true update lowers it, because each point
    # is stored as the element plus a deviation far below it; that aborted the run as "inflated".
    from support import filter_campaign as fc

    monkeypatch.setattr(fc, "SITES", fc.SITES + ((2.2, 0.9, 300.0),))
    rng = np.random.default_rng(3)
    (truth,) = fc.truth_states((0.0,))
    f = UnscentedKalmanFilter([], fc.a_priori())
    accepted = [f.process_observation(fc.observe(truth[:3], 0.0, k, rng, fc.sensor(k))) for k in range(3)]
    assert accepted == [True] * 3
    pre = np.diag(f.last_step.pre_fit_state.covariance.matrix)
    post = np.diag(f.last_step.post_fit_state.covariance.matrix)
    assert np.all(post <= pre * (1.0 + 1e-8))
