"""Ctrl-C during the long calls of the sequential filters and the batch fit, in child processes
that restore Python's own SIGINT handler: the call stops promptly and changes nothing."""

import json
import os

from support.paths import DATA
from support.processes import run_python

TESTS = os.path.dirname(DATA)
ENV = {"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}

KALMAN = f"""
import json, os, signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, {TESTS!r})
import numpy as np
from support import filter_campaign as fc
from norvane.estimation import ExtendedKalmanFilter, UnscentedKalmanFilter

observations, _ = fc.campaign([0.0, 60.0], seed=2)
# 200 days after the last estimate: a propagation of minutes, stopped after half a second.
far = fc.observe(np.array(fc.R0), 200 * 86400.0, 0, np.random.default_rng(1), fc.sensor(0))
out = {{}}
for cls in (ExtendedKalmanFilter, UnscentedKalmanFilter):
    f = cls([], fc.a_priori())
    for o in observations:
        f.process_observation(o)
    before = (f.epoch.days, f.epoch.nanoseconds, list(f.accepted_observation_ids), f.last_step.observation_id)
    sent = []
    def send():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Timer(0.5, send).start()
    try:
        f.process_observation(far)
        time.sleep(1.5)
        out[cls.__name__] = None
    except KeyboardInterrupt:
        after = (f.epoch.days, f.epoch.nanoseconds, list(f.accepted_observation_ids), f.last_step.observation_id)
        out[cls.__name__] = [time.perf_counter() - sent[0], before == after]
print(json.dumps(out))
"""


def test_ctrl_c_stops_a_kalman_step_over_a_long_gap_and_commits_nothing():
    out = json.loads(run_python(KALMAN, env=ENV).stdout.splitlines()[-1])
    for name in ("ExtendedKalmanFilter", "UnscentedKalmanFilter"):
        assert out[name] is not None, name
        latency, unchanged = out[name]
        assert latency < 1.0, name
        assert unchanged, name


def test_ctrl_c_stops_a_batch_solve_and_leaves_the_record_as_it_was():
    code = f"""
import signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, {TESTS!r})
from support import od_checks as c
c.interrupted_solve(0.15)
"""
    out = json.loads(run_python(code, env=ENV).stdout.splitlines()[-1])
    assert out is not None, "the solve ended before the interrupt"
    latency, iterations, moved_km = out
    assert latency < 1.0
    assert iterations == 0
    assert moved_km == 0.0
