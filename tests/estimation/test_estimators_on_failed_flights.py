"""Estimators whose particles, sigma points or iterations fly into the Earth or lose their numbers
end in a clean error (or carry on without them), never in a crash of the process: the particle and
ensemble filters with an a-priori spread of 1000 km and 1 km/s, the covariance of a satellite
propagated by sigma points from 10 km and 1 km/s, and batch least squares from far-off seeds.

Before, the force model dereferenced a null memo for a NaN position (SIGSEGV), so every case runs
in a child process and a crash shows as a failed test."""

import json
import os

from support.paths import DATA, TESTS
from support.processes import run_python

CHILD = f"""
import json, math, sys
import numpy as np
sys.path.insert(0, {TESTS!r})
from support import filter_campaign as fc
from support import od_campaign as oc
from norvane.bodies import Satellite
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import CovarianceType, PerformancePriority
from norvane.estimation import BatchLeastSquares, CovarianceMatrix, EnsembleKalmanFilter, ParticleFilter
from norvane.time import TimeSpan

def outcome(call):
    try:
        call()
        return ["ok", ""]
    except Exception as e:
        return [type(e).__name__, str(e)]

def spread(sigma_km, sigma_km_s):
    p = np.diag([sigma_km ** 2] * 3 + [sigma_km_s ** 2] * 3).tolist()
    return CovarianceMatrix.from_matrix(p, CovarianceType.Inertial(fc.TEME))

out = {{}}
observations, _ = fc.campaign([0.0, 600.0, 1200.0], seed=4)
for cls, attribute in ((ParticleFilter, "num_particles"), (EnsembleKalmanFilter, "ensemble_size")):
    f = cls([], fc.a_priori().with_covariance(spread(1000.0, 1.0)))
    setattr(f, attribute, 64)
    def assimilate():
        for observation in observations:
            f.process_observation(observation)
    out[cls.__name__] = outcome(assimilate)
    out[cls.__name__ + " afterwards"] = outcome(lambda: f.advance_to_epoch(fc.EPOCH + TimeSpan.from_seconds(60.0)))

wide = fc.a_priori().with_covariance(spread(10.0, 1.0))
target = fc.EPOCH + TimeSpan.from_seconds(6 * 3600.0)
for priority in (PerformancePriority.Precision, PerformancePriority.Balanced):
    out[f"covariance_at_epoch {{priority}}"] = outcome(lambda: wide.covariance_at_epoch(target, priority))

sat, _, _ = oc.sgp4_truth()
samples = oc.visible_passes(oc.sgp4_states(sat), hours=12.0, step=60.0)
obs = oc.observations_from(samples, 3)
r, v = (np.asarray(x) for x in oc.sgp4_states(sat)(0.0))
down = r / np.linalg.norm(r)
seeds = {{"6756 km inwards": (r - 6756.0 * down, v), "6756 km outwards, at rest": (r + 6756.0 * down, 0.0 * v),
          "NaN velocity": (r, v * math.nan)}}
for name, (r0, v0) in seeds.items():
    solver = BatchLeastSquares(obs, oc.truth_satellite(r0, v0))
    out["BatchLeastSquares " + name] = outcome(solver.solve)
print(json.dumps(out))
"""


def test_estimators_end_in_an_error_not_a_crash():
    out = json.loads(run_python(CHILD, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}).stdout)
    assert len(out) == 9, out
    for name, (kind, text) in out.items():
        assert kind in ("ok", "ValueError", "RuntimeError"), (name, kind, text)
    # A seed below the surface or without numbers cannot be flown at all.
    for name in ("6756 km inwards", "NaN velocity"):
        assert out["BatchLeastSquares " + name][0] != "ok", name
