"""The extended and unscented filters on a simulated low-orbit campaign under the full default
force model: angles and ranges from two pyerfa-placed sites, formed with numpy from the
integrator's truth, with seeded noise (tests/support/filter_campaign.py). Runs in a child process
that loads the Sun and Moon tables of tests/data/datadir."""

import json
import os

import numpy as np
import pytest

from support.paths import DATA
from support.processes import run_python

TESTS = os.path.dirname(DATA)

CODE = f"""
import json, sys
sys.path.insert(0, {TESTS!r})
import numpy as np
from support import filter_campaign as fc
from norvane.estimation import AdaptiveOrbitEstimator, ExtendedKalmanFilter, UnscentedKalmanFilter
from norvane.time import TimeSpan

times = [60.0 * k for k in range(60)]
observations, truths = fc.campaign(times, seed=12)
out = {{}}
for cls in (ExtendedKalmanFilter, UnscentedKalmanFilter):
    f = cls(observations, fc.a_priori())
    result = f.solve()
    estimate = f.current_estimate
    error = fc.state_vector(estimate.cartesian_state)[:3] - truths[-1][:3]
    p = np.array(estimate.covariance.matrix)[:3, :3]
    row = {{"nis": float(np.mean(result.innovation_chi_squareds()) / 3.0), "error": float(np.linalg.norm(error)),
            "nees": float(error @ np.linalg.solve(p, error))}}
    if cls is UnscentedKalmanFilter:
        smoothed = f.smooth()
        row["smoothed_error"] = float(np.mean([np.linalg.norm(fc.state_vector(s.cartesian_state)[:3] - t[:3])
                                               for s, t in zip(smoothed, truths)]))
        residuals = f.smoothed_residuals()
        row["residuals"] = len(residuals)
        # The covariance property describes the same fixed-lag estimate, in elements.
        teme = np.array(f.covariance.to_type(estimate.covariance.covariance_type, estimate.cartesian_state).matrix)
        own = np.array(estimate.covariance.matrix)
        row["covariance_gap"] = float(np.max(np.abs(teme - own) / np.sqrt(np.outer(np.diag(own), np.diag(own)))))
        row["cached"] = f.current_estimate.cartesian_state.position.x == estimate.cartesian_state.position.x
        f.smoothing_lag = TimeSpan(0, 0)
        forward = fc.state_vector(f.current_estimate.cartesian_state)[:3] - truths[-1][:3]
        row["forward_error"] = float(np.linalg.norm(forward))
    out[cls.__name__] = row
e = AdaptiveOrbitEstimator(fc.a_priori(), [])
for o in observations:
    e.process_observation(o)
estimate = e.current_estimate
error = fc.state_vector(estimate.cartesian_state)[:3] - truths[-1][:3]
p = np.array(estimate.covariance.matrix)[:3, :3]
out["AdaptiveOrbitEstimator"] = {{"error": float(np.linalg.norm(error)), "nees": float(error @ np.linalg.solve(p, error))}}
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def runs():
    result = run_python(CODE, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")})
    return json.loads(result.stdout.splitlines()[-1])


@pytest.mark.parametrize("name, tolerance_km", [("ExtendedKalmanFilter", 0.2), ("UnscentedKalmanFilter", 0.1)])
def test_filter_is_consistent_and_ends_near_the_truth(runs, name, tolerance_km):
    run = runs[name]
    assert 0.5 <= run["nis"] <= 2.0
    assert run["nees"] < 16.27  # 99.9 % of chi-squared with three degrees of freedom
    assert run["error"] < tolerance_km


def test_smoothed_arc_fits_the_truth_and_residuals_cover_every_observation(runs):
    run = runs["UnscentedKalmanFilter"]
    assert run["smoothed_error"] < 0.1
    assert run["residuals"] == 60
    assert run["covariance_gap"] < 1e-6 and run["cached"]


def test_estimate_at_the_last_epoch_is_at_least_as_good_as_the_forward_filter(runs):
    # On an arc shorter than the default 120 h lag, smoothing back to the first step and predicting
    # across the arc again threw away every observation inside it (8-50 times the forward error).
    run = runs["UnscentedKalmanFilter"]
    assert run["error"] <= run["forward_error"] * (1.0 + 1e-9)
    adaptive = runs["AdaptiveOrbitEstimator"]
    assert adaptive["error"] < 0.1
    assert adaptive["nees"] < 16.27


PREDICTION = f"""
import json, sys
sys.path.insert(0, {TESTS!r})
import numpy as np
from support import filter_campaign as fc
from support.equinoctial import equinoctial_to_rv, jacobian_by_differences
from norvane.elements import CartesianState
from norvane.enums import CovarianceType
from norvane.estimation import CovarianceMatrix, ExtendedKalmanFilter, ProcessNoise
from norvane.time import TimeSpan

GAP = 11370.0
p0 = np.diag([0.25, 0.25, 0.25, 2.5e-9, 2.5e-9, 2.5e-9])
start = fc.a_priori()
x0 = fc.state_vector(start.cartesian_state)
target = fc.EPOCH + TimeSpan.from_seconds(GAP)
observations, _ = fc.campaign([GAP], seed=3)
f = ExtendedKalmanFilter([], start.with_covariance(CovarianceMatrix.from_matrix(p0.tolist(),
                                                                                  CovarianceType.Inertial(fc.TEME))))
f.set_process_noise(ProcessNoise([0.0] * 6))
f.process_observation(observations[0])
pre = f.last_step.pre_fit_state
j = jacobian_by_differences(pre.state_vector)
predicted = j @ np.array(pre.covariance.matrix) @ j.T

# The same linear map by central differences of the satellite's own propagation in Cartesian axes.
def flown(x):
    state = CartesianState(fc.EPOCH, fc.TEME, fc.cv(x[:3]), fc.cv(x[3:]))
    return fc.state_vector(fc.Satellite().with_cartesian_state(state).get_state_at_epoch(target, fc.TEME))

phi = np.zeros((6, 6))
for k, h in enumerate([1e-3] * 3 + [1e-6] * 3):
    step = np.zeros(6)
    step[k] = h
    phi[:, k] = (flown(x0 + step) - flown(x0 - step)) / (2.0 * h)
reference = phi @ p0 @ phi.T
print(json.dumps({{"predicted": predicted.tolist(), "reference": reference.tolist()}}))
"""


def test_ekf_predicts_its_covariance_with_the_dynamics_its_mean_flies():
    # Without process noise the prediction over a three-hour gap is the transition matrix of the
    # full force model applied to the prior; the two linearisations agree to about 1e-6 of the
    # variances, while the two-body drift alone is 1.2e-2 off here (and tens of times too tight in
    # some directions for other priors).
    result = run_python(PREDICTION, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")})
    out = json.loads(result.stdout.splitlines()[-1])
    predicted, reference = np.array(out["predicted"]), np.array(out["reference"])
    scale = np.sqrt(np.outer(np.diag(reference), np.diag(reference)))
    assert np.max(np.abs(predicted - reference) / scale) < 1e-4
