"""Ctrl-C during the long calls of the sequential filters and the batch fit, in child processes
(support.interrupts): the call stops promptly and changes nothing."""

import json
import os

from support.interrupts import interrupt_child
from support.paths import DATA

ENV = {"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}

KALMAN = """
import json
import numpy as np
from support import filter_campaign as fc
from support.interrupts import interrupted
from norvane.estimation import ExtendedKalmanFilter, UnscentedKalmanFilter

observations, _ = fc.campaign([0.0, 60.0], seed=2)
# 200 days after the last estimate: a propagation of seconds, stopped after a fifth of one.
far = fc.observe(np.array(fc.R0), 200 * 86400.0, 0, np.random.default_rng(1), fc.sensor(0))
out = {}
for cls in (ExtendedKalmanFilter, UnscentedKalmanFilter):
    f = cls([], fc.a_priori())
    for o in observations:
        f.process_observation(o)
    before = (f.epoch.days, f.epoch.nanoseconds, list(f.accepted_observation_ids), f.last_step.observation_id)
    latency = interrupted(lambda: f.process_observation(far), 0.2)
    after = (f.epoch.days, f.epoch.nanoseconds, list(f.accepted_observation_ids), f.last_step.observation_id)
    out[cls.__name__] = None if latency is None else [latency, before == after]
print(json.dumps(out))
"""


def test_ctrl_c_stops_a_kalman_step_over_a_long_gap_and_commits_nothing():
    out = json.loads(interrupt_child(KALMAN, env=ENV).stdout.splitlines()[-1])
    for name in ("ExtendedKalmanFilter", "UnscentedKalmanFilter"):
        assert out[name] is not None, name
        latency, unchanged = out[name]
        assert latency < 2.0, name
        assert unchanged, name


def test_ctrl_c_stops_a_batch_solve_and_leaves_the_record_as_it_was():
    code = """
from support import od_checks as c
c.interrupted_solve(0.15)
"""
    out = json.loads(interrupt_child(code, env=ENV).stdout.splitlines()[-1])
    assert out is not None, "the solve ended before the interrupt"
    latency, iterations, moved_km = out
    assert latency < 2.0
    assert iterations == 0
    assert moved_km == 0.0
