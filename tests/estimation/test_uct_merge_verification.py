"""Joint-fit merge verification on arcs integrated independently (scipy): two arcs of one MEO
object verify, an arc of another object does not, a gate below any converged fit contradicts,
and evidence without hypothesis clouds is unhypothesizable. In a child process with the full
data directory: the joint fits fly the default force model, with the Sun and the Moon."""

import os

from support.paths import DATA
from support.processes import run_python

VERIFIED, UNHYPOTHESIZABLE, EMPTY_REGION, UNVERIFIABLE, CONTRADICTED = range(5)

SCRIPT = """
import math, sys
sys.path.insert(0, {tests!r})
import erfa
import numpy as np
from scipy.integrate import solve_ivp
import _norvane_testing as testing

MU, OMEGA, DAY = 398600.4418, 7.292115e-5, 58700  # inside the tables of tests/data/datadir


def rows(state, start, count=12, cadence=10.0):
    times = start + cadence * np.arange(count)
    arc = solve_ivp(lambda _t, y: np.concatenate([y[3:], -MU * y[:3] / np.linalg.norm(y[:3]) ** 3]),
                    (0.0, times[-1]), np.asarray(state, float), method="DOP853", t_eval=times, rtol=1e-13, atol=1e-12)
    out = []
    for k, t in enumerate(times):
        r = np.array(erfa.gd2gc(1, -1.9, 0.6, 120.0)) / 1000.0
        angle = erfa.era00(2400000.5 + DAY, t / 86400.0)
        c, s = math.cos(angle), math.sin(angle)
        p = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]]) @ r
        v = np.cross([0.0, 0.0, OMEGA], p)
        d = arc.y[:3, k] - p
        out.append([float(DAY), t * 1e9, math.atan2(d[1], d[0]) % (2 * math.pi),
                    math.atan2(d[2], math.hypot(d[0], d[1])), *p, *v])
    return out


meo = [26560.0, 0.0, 0.0, 0.0, 2.4, 3.0]
other = [26560.0, 0.0, 0.0, 0.0, 2.9, 2.4]
lists = (["a", "b", "c"], ["s", "t", "t"], [4.848136811095359e-6] * 3, [rows(meo, 0.0), rows(meo, 600.0), rows(other, 600.0)])
cases = [([0], [1], 16.0, 8, True), ([0], [2], 16.0, 8, True), ([0], [1], 1e-16, 8, True), ([0], [1], 16.0, 8, False)]
print([testing.verify_merge(*lists, (256, 0), a, b, (a[0], b[0]), gate, budget, clouds, {threads} if k == 0 else 0)
       for k, (a, b, gate, budget, clouds) in enumerate(cases)])
print(testing.pool_thread_count())
"""


def outcomes(threads):
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = run_python(
        SCRIPT.format(tests=tests, threads=threads),
        env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")},
        timeout=300,
    ).stdout
    found, pool = out.split("\n")[:2]
    assert int(pool) == threads
    return eval(found)


def test_joint_fit_outcomes_at_one_and_several_threads():
    one = outcomes(1)
    same, other, tight, no_clouds = one
    assert same == VERIFIED
    assert other != VERIFIED
    assert tight == CONTRADICTED
    assert no_clouds == UNHYPOTHESIZABLE
    assert outcomes(3) == one
