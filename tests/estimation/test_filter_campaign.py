"""The extended and unscented filters on a simulated low-orbit campaign under the full default
force model: angles and ranges from two pyerfa-placed sites, formed with numpy from the
integrator's truth, with seeded noise (tests/support/filter_campaign.py). Runs in a child process
that loads the Sun and Moon tables of tests/data/datadir."""

import json
import os

import pytest

from support.paths import DATA
from support.processes import run_python

TESTS = os.path.dirname(DATA)

CODE = f"""
import json, sys
sys.path.insert(0, {TESTS!r})
import numpy as np
from support import filter_campaign as fc
from norvane.estimation import ExtendedKalmanFilter, UnscentedKalmanFilter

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
    out[cls.__name__] = row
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
