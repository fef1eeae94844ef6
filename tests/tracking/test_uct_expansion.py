"""Expansion of UCT candidates: the residual chi-squared, the claim rule of conflict resolution
and the filters' post-fit statistic against numpy transcriptions; the re-fit, the gate-and-re-fit
loop and conflict resolution on candidates started at the truth of one LEO pass (in a child
process with the full data directory: the candidates fly the default force model)."""

import json
import math
import os

import numpy as np
import pytest

from support.paths import DATA
from support.processes import run_python

NAN = math.nan


@pytest.mark.parametrize(
    "noises, components, expected",
    [
        # range 2.9 noise units alone passes a gate of 9 (8.41); with an angle of one unit, 9.41.
        ([0.01, NAN, 1e-5, NAN, NAN, NAN], [0.029, NAN, NAN, NAN, NAN, NAN], (True, 8.41)),
        ([0.01, NAN, 1e-5, NAN, NAN, NAN], [0.029, NAN, 1e-5, NAN, NAN, NAN], (True, 9.41)),
        # No noise for any measured channel: never graded, whatever the residual.
        ([NAN] * 6, [1e-9, 1e-9, 1e-9, 1e-9, 1e-9, 1e-9], (False, 0.0)),
        # Zero, negative and NaN noises do not count.
        ([0.0, -1.0, NAN, NAN, NAN, NAN], [1.0, 1.0, 1.0, NAN, NAN, NAN], (False, 0.0)),
        # Only the angle, from a sensor with an angular noise: graded on that channel alone.
        ([0.01, 1e-5, 2e-6, 1e-7, 1e-9, 5.0], [NAN, NAN, 4e-6, NAN, NAN, NAN], (True, 4.0)),
        # Every channel, each in its own unit.
        ([0.01, 1e-5, 2e-6, 1e-7, 1e-9, 5.0], [0.02, -1e-5, 2e-6, 3e-7, 2e-9, -5.0], (True, 4 + 1 + 1 + 9 + 4 + 1)),
    ],
)
def test_observation_chi_squared(testing_module, noises, components, expected):
    graded, value = testing_module.uct_observation_chi_squared(tuple(noises), tuple(components))
    assert graded == expected[0]
    assert value == pytest.approx(expected[1], rel=1e-12, abs=0.0)


def test_observation_chi_squared_against_numpy(testing_module):
    rng = np.random.default_rng(5)
    for _ in range(200):
        noises = rng.uniform(0.1, 2.0, 6) * rng.choice([1.0, NAN, 0.0], 6, p=[0.6, 0.2, 0.2])
        components = rng.normal(0.0, 3.0, 6) * rng.choice([1.0, NAN], 6, p=[0.7, 0.3])
        counted = np.isfinite(components) & np.isfinite(noises) & (noises > 0)
        graded, value = testing_module.uct_observation_chi_squared(tuple(noises), tuple(components))
        assert graded == bool(counted.any())
        assert value == pytest.approx(float(np.sum((components[counted] / noises[counted]) ** 2)), rel=1e-13)


@pytest.mark.parametrize(
    "claims, winner",
    [
        ([[0, 0, 0.0]], 0),  # a lone claim keeps its observation even ungraded
        ([[0, 1, 2.0], [1, 1, 2.9]], None),  # 0.9 apart: both lose it
        ([[0, 1, 2.0], [1, 1, 3.0]], 0),  # 1.0 apart: the better keeps it
        ([[1, 1, 3.0], [0, 1, 2.0]], 0),  # whatever the claim order
        ([[0, 1, 2.0], [1, 1, 2.0]], None),  # equal: nobody
        ([[0, 0, 0.0], [1, 1, 50.0]], 1),  # graded beats ungraded, whatever its value
        ([[0, 0, 0.0], [1, 0, 0.0]], None),  # two ungraded: nobody
        ([[0, 1, NAN], [1, 1, 1.0]], None),  # NaN sorts last; a NaN difference decides nothing
        ([[0, 1, NAN], [1, 1, NAN]], None),
        ([[2, 1, 1.0], [0, 1, 5.0], [1, 1, 1.5]], None),  # the runner-up decides
    ],
)
def test_claim_winner(testing_module, claims, winner):
    assert testing_module.uct_claim_winner([tuple(c) for c in claims]) == winner


def test_filter_post_fit_chi_squared_against_numpy(testing_module):
    rng = np.random.default_rng(11)
    accepted, innovations, covariances = [], [], []
    total, components = 0.0, 0
    for k in range(12):
        m = int(rng.integers(1, 6))
        a = rng.normal(size=(m, m))
        s = a @ a.T + m * np.eye(m)
        nu = rng.normal(size=m)
        ok = k % 4 != 3
        accepted.append(1.0 if ok else 0.0)
        innovations.append(list(nu))
        covariances.append(s.tolist())
        if ok:
            total += float(nu @ np.linalg.solve(s, nu))
            components += m
    # A singular S contributes nothing.
    accepted.append(1.0)
    innovations.append([1.0, 2.0])
    covariances.append([[1.0, 2.0], [2.0, 4.0]])
    value = testing_module.uct_filter_post_fit_chi_squared(accepted, innovations, covariances)
    assert value == pytest.approx(total / components, rel=1e-12)
    assert testing_module.uct_filter_post_fit_chi_squared([0.0, 0.0], [[1.0], [2.0]], [[[1.0]], [[1.0]]]) == 0.0
    assert testing_module.uct_filter_post_fit_chi_squared([], [], []) == 0.0


SCRIPT = """
import json, sys
sys.path.insert(0, {tests!r})
import numpy as np
import _norvane_testing as t
from support import uct_scenario as us

rows, ids, states = us.pass_rows(limit=40)
truth = tuple(states[0])
# 2 km along the velocity: a candidate whose predictions miss by arcminutes.
v = np.array(truth[5:8])
off = tuple(list(truth[:2]) + list(np.array(truth[2:5]) + 2.0 * v / np.linalg.norm(v)) + list(truth[5:8]))
first, rest = ids[:20], ids[20:]
out = {{}}

# Re-fit: the excluded id that arrives anew is owned again; a repeated new id counts once.
out["refit"] = t.uct_refit_candidate(truth, first, ["x", ids[20]], 1.0, [rows[20], rows[21], rows[21]],
                                     [ids[20], ids[21], ids[21]], rows, ids)
out["refit_new_only"] = t.uct_refit_candidate(truth, ["gone-1", "gone-2"], [], 1.0, rows[:15], ids[:15], [], [])
out["refit_nothing"] = t.uct_refit_candidate(truth, first, [], 1.0, [], [], [], [])
# Expansion.
pool = list(range(20, 40))
out["empty_pool"] = t.uct_expand_candidate(truth, first, [], 1.0, [], rows, ids, 5, 9.0)
out["owned_pool"] = t.uct_expand_candidate(truth, first, [], 1.0, list(range(20)), rows, ids, 5, 9.0)
out["expand"] = t.uct_expand_candidate(truth, first, [], 1.0, pool, rows, ids, 5, 9.0)
out["cap_zero"] = t.uct_expand_candidate(truth, ids[:5], [], 1.0, list(range(5, 40)), rows, ids, 0, 9.0)
out["far"] = t.uct_expand_candidate(off, first, [], 1.0, pool, rows, ids, 5, 9.0)
# Conflicts: candidate 0 (at the truth) and 1 (2 km off) both expanded to ids[30]; candidate 1
# also to ids[31..35] that only it claims; its refinement had excluded ids[30].
pre_assoc = [first, ids[10:20]]
pre_excl = [[], [ids[30]]]
expanded = [first + [ids[30]], ids[10:20] + [ids[30]] + ids[31:36]]
out["resolve"] = t.uct_resolve_expansion_conflicts(
    [truth, truth], expanded, [[], []], [0.9, 0.9], [truth, off], pre_assoc, pre_excl, [1.1, 1.2],
    list(range(20, 40)), rows, ids)
# Candidate 1 loses everything its expansion added: back to its pre-expansion copy exactly.
out["revert"] = t.uct_resolve_expansion_conflicts(
    [truth, truth], [first + [ids[30]], ids[10:20] + [ids[30]]], [[], []], [0.9, 0.9], [truth, off],
    pre_assoc, pre_excl, [1.1, 1.2], list(range(20, 40)), rows, ids)
# Respawn: a first pass that grows the candidate ends there; one that gains nothing re-forms the
# pool's orphans into tracklets and folds in those whose clouds agree, then passes again.
far = tuple(list(truth[:2]) + list(1.5 * np.array(truth[2:5])) + list(truth[5:8]))
respawn = lambda state, pool_rows: t.uct_respawn_candidate(
    state, first, [], 1.0, pool_rows, rows, ids, 5, 9.0, 20.0, 0.05)
out["respawn_grows"] = respawn(truth, pool)
out["respawn_joins"] = respawn(off, pool)
out["respawn_gathers_nothing"] = respawn(far, pool)
out["respawn_no_orphans"] = respawn(far, [])
out["ids"] = ids
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def stages():
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    result = run_python(
        SCRIPT.format(tests=tests), env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}, timeout=600
    )
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_refit_candidate(stages):
    ids = stages["ids"]
    state, associated, excluded, chi2 = stages["refit"]
    assert associated == ids[:20] + [ids[20], ids[21]]
    assert excluded == ["x"]
    assert 0.2 < chi2 < 3.0
    assert stages["refit_new_only"][1] == ids[:15]
    assert stages["refit_nothing"] is None


def test_expand_candidate(stages):
    ids = stages["ids"]
    for key in ("empty_pool", "owned_pool"):
        (state, associated, excluded, chi2), passes = stages[key]
        assert passes == 1 and associated == ids[:20] and chi2 == 1.0
    (state, associated, _, chi2), passes = stages["expand"]
    # The first pass takes the rest of the pass (3-sigma gate: a draw may miss), the second
    # finds nothing new or takes the misses against the better orbit.
    assert set(associated[:20]) == set(ids[:20]) and len(associated) >= 38 and set(associated) <= set(ids)
    assert 2 <= passes <= 3 and 0.2 < chi2 < 3.0
    (_, associated, _, _), passes = stages["cap_zero"]
    assert passes == 1 and len(associated) > 5  # one re-fit at most
    (_, associated, _, chi2), passes = stages["far"]
    assert passes == 1 and associated == ids[:20] and chi2 == 1.0


def test_resolve_expansion_conflicts(stages):
    ids = stages["ids"]
    kept, rebuilt = stages["resolve"]
    # ids[30]: the candidate at the truth grades far better and keeps it.
    assert kept[1] == ids[:20] + [ids[30]] and kept[3] == 0.9
    # Candidate 1 keeps what only it claimed, re-fitted from its pre-expansion orbit, and lists
    # the revoked, once-excluded id as excluded again.
    assert rebuilt[1] == ids[10:20] + ids[31:36]
    assert rebuilt[2] == [ids[30]]
    assert rebuilt[3] != 1.2 and 0.2 < rebuilt[3] < 5.0
    kept, reverted = stages["revert"]
    assert kept[1] == ids[:20] + [ids[30]]
    assert reverted[1] == ids[10:20] and reverted[2] == [ids[30]] and reverted[3] == 1.2


def test_respawn_pass_counts(stages):
    ids = stages["ids"]
    (_, associated, _, _), passes = stages["respawn_grows"]
    assert passes == 2 and len(associated) == 40  # the first pass's count: no respawn
    (_, associated, _, chi2), passes = stages["respawn_joins"]
    # p1 = 1 (nothing within the gate 2 km off), the orphan tracklet joins, p2 = 1: 1 + 1 + 1.
    assert passes == 3 and sorted(associated) == sorted(ids) and 0.2 < chi2 < 3.0
    (_, associated, _, chi2), passes = stages["respawn_gathers_nothing"]
    assert passes == 3 and associated == ids[:20] and chi2 == 1.0
    (_, associated, _, _), passes = stages["respawn_no_orphans"]
    assert passes == 1 and associated == ids[:20]
