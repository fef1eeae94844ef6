"""Candidate spans and their assembly from given verdict sets, against independent
transcriptions: the member-set id by FNV-1a, connected components by scipy, and hand-worked
verdict tables for contradiction splitting, ambiguity, degree caps and verification tallies."""

import math
import random

import numpy as np
import pytest
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

from support.simulated_noise import fnv1a

COMPATIBLE, INCOMPATIBLE = 0, 1
CHAINING, SPLIT, JOINT = [0], [1], [2]
NAN = math.nan


@pytest.fixture(scope="module")
def testing(testing_module):
    return testing_module


def expected_id(ids):
    data = b"".join(b"\x1f" + i.encode() for i in sorted(ids, key=str.encode))
    return f"uct-{fnv1a(data):016x}"


def assemble(
    testing, ids, verdicts, assembly=SPLIT, margin=0.0, sensors=None, epochs=None, ungrouped=(), refused=(), leftover=()
):
    n = len(ids)
    sensors = sensors or ["S"] * n
    epochs = epochs or [[60000, 1000 * k] for k in range(n)]
    compatible = sum(1 for v in verdicts if v[0] == COMPATIBLE)
    counts = [compatible, len(verdicts) - compatible, 7]
    spans, left, got_counts, tally, durations = testing.assemble_spans(
        ids,
        sensors,
        [tuple(e) for e in epochs],
        [tuple(v) for v in verdicts],
        tuple(counts),
        list(ungrouped),
        assembly,
        margin,
        [tuple(p) for p in refused],
        list(leftover),
    )
    assert list(got_counts) == counts
    assembly_ns, verification_ns, duration_ns = durations
    assert 0 <= verification_ns <= assembly_ns <= duration_ns
    # Every occurrence lands in exactly one span or once among the ungrouped ids.
    placed = sorted([m for s in spans for m in s[1]] + list(left))
    assert placed == sorted(ids)
    for span_id, members, score, _ in spans:
        assert span_id == expected_id(members)
        assert members == sorted(members, key=str.encode)
        assert 0.0 <= score <= 1.0
    return spans, list(left), tally


def member_sets(spans):
    return sorted(tuple(s[1]) for s in spans)


@pytest.mark.parametrize(
    "ids, expected",
    [(["T1"], "uct-90366218d3f26a6d"), (["a", "b"], "uct-b4910a308bcf6ecc"), (["ab"], "uct-907e3118d42fcccd")],
)
def test_span_id_is_fnv_over_separated_sorted_ids(testing, ids, expected):
    assert testing.candidate_span_id(ids) == expected == expected_id(ids)


def test_contradicted_triangle_chains_or_splits(testing):
    ids = ["T1", "T2", "T3"]
    verdicts = [(COMPATIBLE, 0.9, 0, 1), (COMPATIBLE, 0.8, 1, 2), (INCOMPATIBLE, 0.0, 0, 2)]
    spans, left, tally = assemble(testing, ids, verdicts, CHAINING)
    assert member_sets(spans) == [("T1", "T2", "T3")] and left == [] and tally is None
    assert spans[0][2] == 0.8
    # The lower-priority edge T2-T3 would join T3 to a component holding its contradiction.
    spans, left, _ = assemble(testing, ids, verdicts, SPLIT)
    assert member_sets(spans) == [("T1", "T2"), ("T3",)]
    assert {s[1][0]: s[2] for s in spans} == {"T1": 0.9, "T3": 1.0}


@pytest.mark.parametrize(
    "extra, margin, expected_spans, expected_left",
    [
        ([], 0.05, [("A",), ("B",)], ["X"]),  # 0.90 vs 0.88: within the margin
        ([], 0.0, [("A", "B", "X")], []),  # margin 0 marks nothing
        ([], 0.01, [("A", "B", "X")], []),  # gap 0.02 clears a margin of 0.01
        ([(COMPATIBLE, 0.5, 1, 2)], 0.05, [("A", "B", "X")], []),  # the two neighbours agree
        ([(COMPATIBLE, NAN, 0, 3)], 0.05, [("A",), ("B",), ("C",)], ["X"]),  # an undefined score ranks last
    ],
)
def test_ambiguity_marking(testing, extra, margin, expected_spans, expected_left):
    ids = ["X", "A", "B", "C"]
    verdicts = [(COMPATIBLE, 0.90, 0, 1), (COMPATIBLE, 0.88, 0, 2), *extra]
    spans, left, _ = assemble(testing, ids, verdicts, CHAINING, margin=margin)
    singles_c = [] if any(v[3] == 3 for v in extra) else [("C",)]
    assert member_sets(spans) == sorted(expected_spans + ([] if ("C",) in expected_spans else singles_c))
    assert left == expected_left


def test_same_sensor_degree_cap(testing):
    # E0 at t=0 is compatible with two later arcs of its own sensor and one of another sensor.
    ids = ["E0", "L1", "L2", "O3"]
    sensors = ["S", "S", "S", "R"]
    verdicts = [(COMPATIBLE, 0.9, 0, 1), (COMPATIBLE, 0.8, 0, 2), (COMPATIBLE, 0.7, 0, 3)]
    spans, _, tally = assemble(testing, ids, verdicts, [3, 1e9, 1], sensors=sensors)
    assert member_sets(spans) == [("E0", "L1", "O3"), ("L2",)]
    assert tally == (2, 0, 0, 0, 0)  # the capped edge is refused untallied
    spans, _, tally = assemble(testing, ids, verdicts, [3, 1e9, 2], sensors=sensors)
    assert member_sets(spans) == [("E0", "L1", "L2", "O3")] and tally == (3, 0, 0, 0, 0)


def test_time_decay_reorders_edges(testing):
    # B-C scores higher but lies a day apart; with a one-hour decay A-B (an hour apart) goes first,
    # and A-C's contradiction then keeps C out.
    ids = ["A", "B", "C"]
    epochs = [[60000, 0], [60000, 3_600_000_000_000], [60001, 3_600_000_000_000]]
    verdicts = [(COMPATIBLE, 0.6, 0, 1), (COMPATIBLE, 0.9, 1, 2), (INCOMPATIBLE, 0.0, 0, 2)]
    spans, _, _ = assemble(testing, ids, verdicts, [3, 3600.0, 5], epochs=epochs, sensors=["S", "R", "Q"])
    assert member_sets(spans) == [("A", "B"), ("C",)]
    spans, _, _ = assemble(testing, ids, verdicts, SPLIT, epochs=epochs)
    assert member_sets(spans) == [("A",), ("B", "C")]


def test_verification_tally_partitions_the_judged_merges(testing):
    ids = ["P", "Q", "R", "S"]
    verdicts = [(COMPATIBLE, 0.9, 0, 1), (COMPATIBLE, 0.8, 1, 2), (COMPATIBLE, 0.7, 2, 3), (COMPATIBLE, 0.6, 0, 3)]
    spans, _, tally = assemble(testing, ids, verdicts, JOINT, refused=[(1, 2)])
    # Q-R refused; R-S merges; P-S then proposes {P, Q} + {R, S}, which still holds Q-R.
    assert member_sets(spans) == [("P", "Q"), ("R", "S")]
    assert tally == (2, 0, 0, 0, 2)
    assert {s[1][0]: s[2] for s in spans} == {"P": 0.9, "R": 0.7}
    spans, left, tally = assemble(testing, ids, [], JOINT)
    assert member_sets(spans) == [("P",), ("Q",), ("R",), ("S",)] and left == []
    assert tally == (0, 0, 0, 0, 0) and all(s[2] == 1.0 for s in spans)


def test_repeated_ids_and_seeded_ungrouped_are_listed_per_occurrence(testing):
    ids = ["D", "K", "D", "M"]
    verdicts = [(COMPATIBLE, 0.9, 0, 2), (COMPATIBLE, 0.8, 1, 3)]
    # Unseeded, the two occurrences merge into a span that cannot stand: both are ungrouped.
    spans, left, _ = assemble(testing, ids, verdicts, CHAINING)
    assert member_sets(spans) == [("K", "M")] and left == ["D", "D"]
    spans, left, _ = assemble(testing, ids, verdicts, CHAINING, ungrouped=[0, 2, 3])
    assert member_sets(spans) == [("K",)] and left == ["D", "D", "M"]


def test_spans_ordered_by_start_then_id_whatever_the_input_order(testing):
    rng = random.Random(5)
    ids = [f"t{k:02d}" for k in range(12)]
    epochs = [[60000 + k % 3, 0] for k in range(12)]
    verdicts = [(COMPATIBLE, 0.5, k, k + 3) for k in range(9)]  # equal scores: id order decides
    reference = None
    for _ in range(6):
        order = list(range(12))
        rng.shuffle(order)
        where = {old: new for new, old in enumerate(order)}
        shuffled = [
            (kind, s, where[a], where[b]) if rng.random() < 0.5 else (kind, s, where[b], where[a])
            for kind, s, a, b in verdicts
        ]
        rng.shuffle(shuffled)
        spans, _, _ = assemble(testing, [ids[o] for o in order], shuffled, SPLIT, epochs=[epochs[o] for o in order])
        starts = [(tuple(s[3]), s[0]) for s in spans]
        assert starts == sorted(starts)
        reference = reference or spans
        assert spans == reference


def random_graph(rng, n, p_edge, p_incompatible, nan_share=0.1):
    verdicts = []
    for a in range(n):
        for b in range(a + 1, n):
            if rng.random() < p_edge:
                kind = INCOMPATIBLE if rng.random() < p_incompatible else COMPATIBLE
                score = NAN if rng.random() < nan_share else rng.choice([0.25, 0.5, 0.75, rng.random()])
                verdicts.append((kind, score, *((a, b) if rng.random() < 0.5 else (b, a))))
    return verdicts


@pytest.mark.parametrize("seed", range(8))
def test_chaining_equals_connected_components(testing, seed):
    rng = random.Random(seed)
    n = rng.randint(5, 60)
    ids = [f"n{k}" for k in range(n)]
    verdicts = random_graph(rng, n, rng.choice([0.02, 0.05, 0.15]), 0.0)
    spans, left, _ = assemble(testing, ids, verdicts, CHAINING)
    assert left == []
    rows = [v[2] for v in verdicts] or [0]
    cols = [v[3] for v in verdicts] or [0]
    graph = coo_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n))
    _, labels = connected_components(graph, directed=False)
    components = {}
    for k, label in enumerate(labels):
        components.setdefault(label, []).append(ids[k])
    assert member_sets(spans) == sorted(tuple(sorted(c, key=str.encode)) for c in components.values())
    # The pessimistic score: the least defined compatible score inside the span.
    where = {m: k for k, s in enumerate(spans) for m in s[1]}
    for span_id, members, score, _ in spans:
        inside = [v[1] for v in verdicts if where[ids[v[2]]] == where[ids[v[3]]] == where[members[0]]]
        assert score == min([s for s in inside if not math.isnan(s)], default=1.0)


@pytest.mark.parametrize("seed", range(8))
def test_contradiction_split_spans_are_consistent_and_connected(testing, seed):
    rng = random.Random(100 + seed)
    n = rng.randint(5, 50)
    ids = [f"m{k}" for k in range(n)]
    verdicts = random_graph(rng, n, rng.choice([0.05, 0.2]), 0.3)
    margin = rng.choice([0.0, 0.05])
    spans, left, _ = assemble(testing, ids, verdicts, SPLIT, margin=margin)
    index = {i: k for k, i in enumerate(ids)}
    incompatible = {frozenset((a, b)) for kind, _, a, b in verdicts if kind == INCOMPATIBLE}
    compatible = [(a, b) for kind, _, a, b in verdicts if kind == COMPATIBLE]
    for _, members, _, _ in spans:
        member_ix = [index[m] for m in members]
        assert not any(frozenset((a, b)) in incompatible for a in member_ix for b in member_ix if a < b)
        inside = set(member_ix)
        edges = [(a, b) for a, b in compatible if a in inside and b in inside]
        local = {m: k for k, m in enumerate(member_ix)}
        graph = coo_matrix(
            (np.ones(len(edges)), ([local[a] for a, _ in edges], [local[b] for _, b in edges])),
            shape=(len(member_ix),) * 2,
        )
        assert connected_components(graph, directed=False)[0] == 1


HOUR_NS = 3_600_000_000_000
BASE = [(COMPATIBLE, 0.9, 0, 1), (COMPATIBLE, 0.9, 2, 3)]  # spans {A, B} and {C, D}; X, Y left over
RECOVERY = [8 * 3600.0, 25.0, 8]


@pytest.mark.parametrize(
    "verdicts, recovery, x_ns, refused, expected_spans, expected_left",
    [
        # X agrees with A and B (mean 0.75) far better than with C (0.3): it joins {A, B}.
        (
            [(COMPATIBLE, 0.8, 4, 0), (COMPATIBLE, 0.7, 1, 4), (COMPATIBLE, 0.3, 4, 2)],
            RECOVERY,
            4000,
            [],
            [("A", "B", "X"), ("C", "D")],
            ["Y"],
        ),
        # Without recovery nothing changes place.
        ([(COMPATIBLE, 0.8, 4, 0)], [], 4000, [], [("A", "B"), ("C", "D")], ["X", "Y"]),
        # One member contradicts X: never a candidate for that span.
        (
            [(COMPATIBLE, 0.8, 4, 0), (INCOMPATIBLE, 0.0, 4, 1)],
            RECOVERY,
            4000,
            [],
            [("A", "B"), ("C", "D")],
            ["X", "Y"],
        ),
        # 0.85 against 0.81 is within the margin of 0.05.
        (
            [(COMPATIBLE, 0.85, 4, 0), (COMPATIBLE, 0.81, 4, 2)],
            RECOVERY,
            4000,
            [],
            [("A", "B"), ("C", "D")],
            ["X", "Y"],
        ),
        # Two hours past the span's last observation: joins only with two hours of extrapolation.
        ([(COMPATIBLE, 0.8, 4, 0)], [7199.0, 25.0, 8], 1000 + 2 * HOUR_NS, [], [("A", "B"), ("C", "D")], ["X", "Y"]),
        ([(COMPATIBLE, 0.8, 4, 0)], [7200.0, 25.0, 8], 1000 + 2 * HOUR_NS, [], [("A", "B", "X"), ("C", "D")], ["Y"]),
        # The joint fit refuses the union.
        ([(COMPATIBLE, 0.8, 4, 0)], RECOVERY, 4000, [(4, 1)], [("A", "B"), ("C", "D")], ["X", "Y"]),
        # X and Y both verify against {A, B} but contradict each other: only the better (Y) joins.
        (
            [(COMPATIBLE, 0.7, 4, 0), (COMPATIBLE, 0.8, 5, 1), (INCOMPATIBLE, 0.0, 4, 5)],
            RECOVERY,
            4000,
            [],
            [("A", "B", "Y"), ("C", "D")],
            ["X"],
        ),
    ],
)
def test_leftover_recovery(testing, verdicts, recovery, x_ns, refused, expected_spans, expected_left):
    ids = ["A", "B", "C", "D", "X", "Y"]
    epochs = [[60000, 1000 * k] for k in range(6)]
    epochs[4] = [60000 + x_ns // (24 * HOUR_NS), x_ns % (24 * HOUR_NS)]
    spans, left, tally = assemble(
        testing,
        ids,
        BASE + verdicts,
        JOINT,
        margin=0.05,
        epochs=epochs,
        ungrouped=[4, 5],
        refused=refused,
        leftover=recovery,
    )
    assert member_sets(spans) == expected_spans and left == expected_left
    # Recovery's verifications are timed but not tallied: only the two merges of the loop count.
    assert sum(tally) == 2
