"""Joint-fit merge verification on arcs integrated independently (scipy): two arcs of one MEO
object verify, an arc of another object does not, a gate below any converged fit contradicts,
and evidence without hypothesis clouds is unhypothesizable. In a child process with the full
data directory: the joint fits fly the default force model, with the Sun and the Moon."""

import os

from support.paths import DATA
from support.processes import run_python

VERIFIED, UNHYPOTHESIZABLE, EMPTY_REGION, UNVERIFIABLE, CONTRADICTED = range(5)

SCRIPT = """
import sys
sys.path.insert(0, {tests!r})
import _norvane_testing as testing
from support.uct_tracklets import two_object_arcs

lists = two_object_arcs()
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
