"""Withheld-pair completion: under a sky blocking scope, the pairs inside each group that
compatible verdicts connect are scored exactly as an unblocked pass scores them, the three
counters keep their sum, and other scopes leave the verdicts untouched."""

import math

import pytest
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

from support import tracklet_truth as tt
from support.uct_tracklets import NO_BLOCKING, PARTICLES, STRATEGIES, NightTracklets

COMPATIBLE = 0
SKY = [2, 1800.0, 0.0, 1.0, 0.001, 20000.0, 0.0, 0.0, 0.0]
SAME_SENSOR = [1] + [0.0] * 8


@pytest.fixture(scope="module")
def testing(testing_module):
    return testing_module


@pytest.fixture(scope="module")
def tracklets():
    # Bursts of one object spread over longer than the blocking gap: chains of compatible pairs
    # join arcs that blocking kept apart.
    return NightTracklets(tt.simulate_night(seed=4801, objects=12, sites=2, hours=1.5, bursts_per_object=6.0))


def rows(verdicts):
    return [tuple(None if isinstance(x, float) and math.isnan(x) else x for x in v) for v in verdicts]


def run(testing, tracklets, blocking, complete):
    entry = testing.generate_score_and_complete if complete else testing.generate_and_score_pairs
    extra = () if complete else (0,)
    verdicts, counts, pool = entry(
        *tracklets.lists(), STRATEGIES["ParticleMahalanobis"], blocking, PARTICLES, 0, *extra
    )
    return rows(verdicts), tuple(counts), list(pool)


@pytest.mark.parametrize("blocking", [NO_BLOCKING, SAME_SENSOR])
def test_other_scopes_pass_the_verdicts_unchanged(testing, tracklets, blocking):
    assert run(testing, tracklets, blocking, True) == run(testing, tracklets, blocking, False)


def test_connected_groups_are_scored_as_without_blocking(testing, tracklets):
    blocking = SKY
    blocked, blocked_counts, pool = run(testing, tracklets, blocking, False)
    completed, counts, _ = run(testing, tracklets, blocking, True)
    everything = {frozenset(v[2:]): v for v in run(testing, tracklets, NO_BLOCKING, False)[0]}
    assert sum(counts) == sum(blocked_counts)
    assert set(blocked) <= set(completed)
    rank = {t: k for k, t in enumerate(pool)}
    assert [(rank[v[2]], rank[v[3]]) for v in completed] == sorted((rank[v[2]], rank[v[3]]) for v in completed)
    # Every pair inside a group the blocked compatible verdicts connect is judged exactly when an
    # unblocked pass judges it, and the same way.
    n = len(tracklets.ids)
    links = [(v[2], v[3]) for v in blocked if v[0] == COMPATIBLE]
    graph = coo_matrix(([1.0] * len(links), ([a for a, _ in links], [b for _, b in links])), shape=(n, n))
    _, labels = connected_components(graph, directed=False)
    listed = {frozenset(v[2:]): v for v in completed}
    groups = {}
    for t in pool:
        groups.setdefault(labels[t], []).append(t)
    inside = 0
    for members in groups.values():
        for i, a in enumerate(members):
            for b in members[i + 1 :]:
                key = frozenset((a, b))
                assert listed.get(key) == everything.get(key)
                inside += 1
    assert len(completed) > len(blocked), "the fixture must withhold pairs inside some group"
    assert inside > 0
