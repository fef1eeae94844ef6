"""Pair scoring of candidate grouping on tracklets of known truth: the same-sensor overlap gate,
the measurement-space continuation, the orbit-based strategies on same- and different-object
pairs of a simulated night, the boundary-value residual against lamberthub, and the pair stage's
accounting and its independence from the thread count and the hash seed."""

import math

import numpy as np
import pytest

from support import tracklet_truth as tt
from support.processes import run_python
from support.uct_tracklets import NAN, NO_BLOCKING, PARTICLES, STRATEGIES, NightTracklets, burst_rows

COMPATIBLE, INCOMPATIBLE, CANNOT = 0, 1, 2
SKY = [2, 1800.0, 1800.0, 2.0, 0.003, 20000.0, 0.0, 0.0, 0.0]
TWO_STAGE = [3, 1800.0, 1800.0, 2.0, 0.003, 20000.0, 3 * 86400.0, 0.02, 2e-6]


@pytest.fixture(scope="module")
def testing(testing_module):
    return testing_module


@pytest.fixture(scope="module")
def night():
    return tt.simulate_night(seed=4801, objects=45, sites=5, hours=4.0, bursts_per_object=4.0)


@pytest.fixture(scope="module")
def tracklets(night):
    return NightTracklets(night)


def geo_and_site(night):
    """A GEO object (every third of the simulated objects), a site that saw it and when [ns]."""
    for obj, site, ids in night.bursts:
        if obj % 3 == 2:
            return night.satellites[obj], night.sites[site], min(night.epochs_ns[i] for i in ids)
    raise AssertionError("no GEO burst in the night")


def test_interleaved_objects_of_one_sensor_are_rejected_by_every_strategy(testing, night):
    sat, site, start = geo_and_site(night)
    rng = np.random.default_rng(1)
    a = burst_rows(sat, site, start, 13, 10.0, rng)
    # Another object 0.1° away, seen in between.
    b = [row.copy() for row in burst_rows(sat, site, start + 5 * 10**9, 13, 10.0, rng)]
    for row in b:
        row[3] += math.radians(0.1)
    for name, strategy in STRATEGIES.items():
        (verdicts, counts) = testing.score_tracklet_pairs(
            ["a", "b"], ["s", "s"], [tt.ARCSECOND] * 2, [a, b], strategy, NO_BLOCKING, PARTICLES, [(0, 1)]
        )
        assert [v[0] for v in verdicts] == [INCOMPATIBLE], name
        assert tuple(counts) == (0, 1, 0)
    # The same object seen in between is not touched by the gate.
    c = burst_rows(sat, site, start + 5 * 10**9, 13, 10.0, rng)
    (verdicts, _) = testing.score_tracklet_pairs(
        ["a", "c"],
        ["s", "s"],
        [tt.ARCSECOND] * 2,
        [a, c],
        STRATEGIES["MeasurementSpace"],
        NO_BLOCKING,
        PARTICLES,
        [(0, 1)],
    )
    assert [v[0] for v in verdicts] == [COMPATIBLE]


def test_geo_arcs_fifteen_minutes_apart_continue_under_measurement_first(testing, night):
    sat, site, start = geo_and_site(night)
    rng = np.random.default_rng(2)
    a = burst_rows(sat, site, start, 13, 10.0, rng)
    b = burst_rows(sat, site, start + 15 * 60 * 10**9, 13, 10.0, rng)
    lists = (["a", "b", "c"], ["s", "s", "t"], [tt.ARCSECOND] * 3, [a, b, b])
    (verdicts, counts) = testing.score_tracklet_pairs(
        *lists, STRATEGIES["MeasurementSpace"], NO_BLOCKING, PARTICLES, [(0, 1), (0, 2)]
    )
    assert [v[0] for v in verdicts] == [COMPATIBLE] and 0 < verdicts[0][1] <= 1
    assert tuple(counts) == (1, 0, 1)  # another sensor: cannot judge
    # Another object's arc in the same place 15 minutes later is not a continuation.
    moved = [row.copy() for row in b]
    for row in moved:  # beyond the 15-minute reach of a GEO rate, about 2° along and 0.6° across
        row[2] += math.radians(3.0)
        row[3] += math.radians(3.0)
    (verdicts, _) = testing.score_tracklet_pairs(
        ["a", "b"],
        ["s", "s"],
        [tt.ARCSECOND] * 2,
        [a, moved],
        STRATEGIES["MeasurementSpace"],
        NO_BLOCKING,
        PARTICLES,
        [(0, 1)],
    )
    assert [v[0] for v in verdicts] == [INCOMPATIBLE]


def plain(result):
    """Verdict rows with NaN scores as None, so that equal results compare equal."""
    verdicts, counts, *rest = result
    rows = [tuple(None if isinstance(x, float) and math.isnan(x) else x for x in v) for v in verdicts]
    return (rows, tuple(counts), *rest)


def pair_rates(testing, tracklets, strategy, pairs):
    """(compatible, incompatible, cannot-judge) shares of the pairs."""
    verdicts, counts = testing.score_tracklet_pairs(*tracklets.lists(), strategy, NO_BLOCKING, PARTICLES, pairs)
    assert sum(counts) == len(pairs)
    return tuple(c / len(pairs) for c in counts)


@pytest.fixture(scope="module")
def truth_pairs(tracklets):
    n = len(tracklets.ids)
    objects = tracklets.objects
    same = [(i, j) for i in range(n) for j in range(i + 1, n) if objects[i] == objects[j]]
    other = [(i, j) for i in range(n) for j in range(i + 1, n) if objects[i] != objects[j]]
    rng = np.random.default_rng(0)
    other = [other[k] for k in rng.choice(len(other), 300, replace=False)]
    return same, other


# Shares measured on this night (64 particles per cloud), asserted where a strategy separates the
# two populations: (same-object compatible at least, different-object incompatible at least).
FLOORS = {
    "ElementRangeOverlap": (0.75, 0.85),
    "ParticleMahalanobis": (0.97, 0.99),
    "WeightedParticleMahalanobis": (0.97, 0.99),
    "MeasurementThenParticle": (0.97, 0.99),
}


@pytest.mark.parametrize("name", [n for n in STRATEGIES if n not in ("MeasurementSpace", "JointFitChiSquared")])
def test_rates_on_pairs_of_known_truth(testing, tracklets, truth_pairs, name):
    same, other = truth_pairs
    assert len(same) >= 100
    same_rates = pair_rates(testing, tracklets, STRATEGIES[name], same)
    other_rates = pair_rates(testing, tracklets, STRATEGIES[name], other)
    print(f"{name}: same object {same_rates}, different objects {other_rates}")
    assert other_rates[0] <= 0.15
    if name in FLOORS:
        assert same_rates[0] >= FLOORS[name][0] and other_rates[1] >= FLOORS[name][1]


def apparent_rate(rows):
    """Mean angular rate [rad/s] of a tracklet's rows from its first to its last observation."""
    a, b = rows[0], rows[-1]
    seconds = ((b[0] - a[0]) * 86400e9 + b[1] - a[1]) / 1e9
    cos = math.sin(a[3]) * math.sin(b[3]) + math.cos(a[3]) * math.cos(b[3]) * math.cos(a[2] - b[2])
    return math.acos(min(1.0, cos)) / seconds


def test_measurement_space_rates_within_the_continuation_gap(testing, tracklets):
    n = len(tracklets.ids)
    start = [row[0][0] * 86400e9 + row[0][1] for row in tracklets.rows]
    near = [
        (i, j)
        for i in range(n)
        for j in range(i + 1, n)
        if tracklets.sites[i] == tracklets.sites[j] and abs(start[i] - start[j]) <= 1500e9
    ]
    same = [p for p in near if tracklets.objects[p[0]] == tracklets.objects[p[1]]]
    other = [p for p in near if tracklets.objects[p[0]] != tracklets.objects[p[1]]]
    assert len(other) >= 20
    other_rates = pair_rates(testing, tracklets, STRATEGIES["MeasurementSpace"], other)
    print(f"MeasurementSpace within 25 min: different objects {other_rates}")
    assert other_rates[0] <= 0.05
    # Low-orbit arcs minutes apart sweep tens of degrees: the angle fits cannot be extrapolated
    # that far, so no pair of different low-orbit objects may be accepted (ten were, measured).
    fast = [p for p in other if max(apparent_rate(tracklets.rows[k]) for k in p) > 1e-3]
    verdicts, counts = testing.score_tracklet_pairs(
        *tracklets.lists(), STRATEGIES["MeasurementSpace"], NO_BLOCKING, PARTICLES, fast
    )
    assert len(fast) >= 20 and counts[0] == 0 and counts[2] > 0
    if same:
        assert pair_rates(testing, tracklets, STRATEGIES["MeasurementSpace"], same)[0] == 1.0


def test_pool_and_calling_thread_give_the_same_verdicts(testing, tracklets):
    ids, sensors, noises, rows = tracklets.lists()
    strategy = STRATEGIES["ParticleMahalanobis"]
    members = list(range(33))
    pairs = [(a, b) for a in members for b in members if a < b]  # 528: at least the 512 of the pool
    assert len(pairs) == 528
    pooled = plain(testing.score_tracklet_pairs(ids, sensors, noises, rows, strategy, NO_BLOCKING, PARTICLES, pairs))
    halves = [
        plain(testing.score_tracklet_pairs(ids, sensors, noises, rows, strategy, NO_BLOCKING, PARTICLES, part))
        for part in (pairs[:264], pairs[264:])
    ]
    assert pooled[0] == halves[0][0] + halves[1][0]
    assert list(pooled[1]) == [x + y for x, y in zip(halves[0][1], halves[1][1], strict=True)]
    grouped = plain(testing.score_tracklet_groups(ids, sensors, noises, rows, strategy, PARTICLES, [members]))
    assert grouped == pooled
    # Groups are walked in order, pairs inside each in enumeration order.
    split = plain(
        testing.score_tracklet_groups(ids, sensors, noises, rows, strategy, PARTICLES, [members[:20], members[20:]])
    )
    expected = [v for v in pooled[0] if (v[2] < 20) == (v[3] < 20)]
    assert split[0] == expected and sum(split[1]) == 190 + 78
    assert testing.score_tracklet_groups(ids, sensors, noises, rows, strategy, PARTICLES, [[], [3]]) == ([], (0, 0, 0))
    # Several groups on the pool: each chunk finds its first pair by walking the groups.
    groups = [list(range(32)), [40], list(range(32, 39)), [50, 51]]
    listed = [(g[a], g[b]) for g in groups for a in range(len(g)) for b in range(a + 1, len(g))]
    assert len(listed) == 518
    walked = plain(testing.score_tracklet_groups(ids, sensors, noises, rows, strategy, PARTICLES, groups))
    assert walked == plain(
        testing.score_tracklet_pairs(ids, sensors, noises, rows, strategy, NO_BLOCKING, PARTICLES, listed)
    )
    assert sum(walked[1]) == 518


def stage(testing, tracklets, strategy, blocking, seed=0):
    return plain(testing.generate_and_score_pairs(*tracklets.lists(), strategy, blocking, PARTICLES, seed, 0))


def test_pair_stage_accounts_for_every_pair(testing, tracklets):
    n = len(tracklets.ids)
    total = n * (n - 1) // 2
    everything = stage(testing, tracklets, STRATEGIES["ParticleMahalanobis"], NO_BLOCKING)
    assert sum(everything[1]) == total
    for blocking in (SKY, TWO_STAGE, [1] + [0.0] * 8):
        verdicts, counts, pool = stage(testing, tracklets, STRATEGIES["ParticleMahalanobis"], blocking)
        assert sum(counts) == total
        assert counts[2] >= everything[1][2]  # pairs not offered are cannot-judge
        assert set(map(tuple, verdicts)) <= set(map(tuple, everything[0]))
    # Measurement space offers only same-sensor pairs.
    verdicts, counts, _ = stage(testing, tracklets, STRATEGIES["MeasurementSpace"], NO_BLOCKING)
    assert sum(counts) == total
    assert all(tracklets.sensors[v[2]] == tracklets.sensors[v[3]] for v in verdicts)
    same_sensor = stage(testing, tracklets, STRATEGIES["ParticleMahalanobis"], [1] + [0.0] * 8)[0]
    assert all(tracklets.sensors[v[2]] == tracklets.sensors[v[3]] for v in same_sensor)
    # The seed of the index's hashing never shows.
    assert stage(testing, tracklets, STRATEGIES["ParticleMahalanobis"], SKY, 0) == stage(
        testing, tracklets, STRATEGIES["ParticleMahalanobis"], SKY, 12345
    )


THREADS = """
import sys
sys.path.insert(0, {tests!r})
import _norvane_testing as testing
from support import tracklet_truth as tt
from support.uct_tracklets import NightTracklets, PARTICLES, STRATEGIES
tracklets = NightTracklets(tt.simulate_night(seed=4801, objects=45, sites=5, hours=4.0, bursts_per_object=4.0))
out = testing.generate_and_score_pairs(*tracklets.lists(), STRATEGIES[{name!r}], {blocking!r}, PARTICLES, 0, {threads})
print(out)
"""


@pytest.mark.parametrize(("name", "blocking"), [("ParticleMahalanobis", SKY), ("MeasurementSpace", NO_BLOCKING)])
def test_pair_stage_is_the_same_at_any_thread_count(name, blocking):
    import os

    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    outputs = {
        run_python(THREADS.format(tests=tests, name=name, blocking=blocking, threads=n), timeout=300).stdout
        for n in (1, 3)
    }
    assert len(outputs) == 1


def test_boundary_value_residual_against_lamberthub(testing, night):
    lamberthub = pytest.importorskip("lamberthub")
    from support.uct_rows import MU

    # Two hypotheses on one orbit 20 minutes apart, the second slightly off: the residual is the
    # RMS of the departure and arrival velocity differences of the transfer between them.
    r1, v1 = np.array([7000.0, 0.0, 0.0]), np.array([0.0, 6.5, 3.8])
    from scipy.integrate import solve_ivp

    def two_body(_t, y):
        return np.concatenate([y[3:], -MU * y[:3] / np.linalg.norm(y[:3]) ** 3])

    end = solve_ivp(two_body, (0, 1200.0), np.concatenate([r1, v1]), method="DOP853", rtol=1e-13, atol=1e-12).y[:, -1]
    r2, v2 = end[:3] + np.array([3.0, -2.0, 1.0]), end[3:] + np.array([0.01, 0.0, -0.02])
    dep, arr = lamberthub.izzo2015(MU, r1, r2, 1200.0, M=0, prograde=True, low_path=True)
    expected = math.sqrt((np.sum((dep - v1) ** 2) + np.sum((arr - v2) ** 2)) / 2)
    from support.uct_rows import hypothesis_row

    a = [hypothesis_row([*r1, *v1], np.eye(6))]
    b = [hypothesis_row([*r2, *v2], np.eye(6), epoch=(58200, 1200 * 10**9))]
    for vmax in (expected * 2, expected / 2):
        kind, score = testing.boundary_value_verdict((58200, 0), a, (58200, 1200 * 10**9), b, 4, vmax)
        assert kind == (COMPATIBLE if expected <= vmax else INCOMPATIBLE)
        if kind == COMPATIBLE:
            assert (1 - score) * vmax == pytest.approx(expected, abs=1e-8)


JOINT = """
import sys
sys.path.insert(0, {tests!r})
import _norvane_testing as testing
from support.uct_tracklets import STRATEGIES, NO_BLOCKING, two_object_arcs

lists = two_object_arcs()
print(testing.score_tracklet_pairs(*lists, STRATEGIES["JointFitChiSquared"], NO_BLOCKING, (256, 0), [(0, 1), (0, 2)]))
"""


def test_joint_fit_verdicts():
    """Two arcs of one MEO object ten minutes apart fit jointly; an arc of another object does
    not. In a child process with the full data directory: the joint fits fly the default force
    model, with the Sun and the Moon."""
    import os

    from support.paths import DATA

    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = run_python(
        JOINT.format(tests=tests), env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}, timeout=300
    ).stdout
    verdicts, counts = eval(out.replace("nan", "None"))
    kinds = {(v[2], v[3]): v[0] for v in verdicts}
    assert kinds.get((0, 1)) == COMPATIBLE, out
    assert kinds.get((0, 2), CANNOT) != COMPATIBLE, out


def obs_row(seconds_, ra=0.1, dec=0.2):
    ns = int(round(seconds_ * 1e9))
    return [58200.0, float(ns), ra, dec, 6378.0, 0.0, 0.0, NAN, NAN, NAN]


def test_motion_summary(testing):
    # Cadences 10, 20, 30, 40 s (shuffled) give the element at 4 // 2 of the sorted list.
    times = [0.0, 30.0, 40.0, 80.0, 100.0]
    has, median, rate = testing.motion_summary([obs_row(t, ra=1e-6 * t) for t in times], (0.0, 0.0), 0.0)
    assert has and median == 30.0
    assert rate == pytest.approx(1e-6 * math.cos(0.2), rel=1e-6)  # from the observations: the fit gives none
    # One epoch for every observation: no cadence, the rate from the fit alone.
    has, median, rate = testing.motion_summary([obs_row(5.0)] * 3, (2e-5, 1e-5), math.pi / 3)
    assert (has, median) == (False, 0.0)
    assert rate == pytest.approx(math.hypot(2e-5 * 0.5, 1e-5), rel=1e-12)
    assert testing.motion_summary([], (NAN, 0.0), 0.0) == (False, 0.0, 0.0)


def test_pool_order(testing):
    sat_rows = [obs_row(t, ra=0.1 + 1e-5 * t) for t in (0.0, 10.0, 20.0)]
    later = [obs_row(t, ra=0.1 + 1e-5 * t) for t in (60.0, 70.0, 80.0)]
    ids = ["b", "ab", "a", "0"]
    lists = (ids, ["s"] * 4, [tt.ARCSECOND] * 4, [sat_rows, sat_rows, sat_rows, later])
    *_, pool = testing.generate_and_score_pairs(*lists, STRATEGIES["MeasurementSpace"], NO_BLOCKING, PARTICLES, 0, 0)
    # Equal fit epochs in id byte order (a prefix first), whatever the input positions.
    assert [ids[i] for i in pool] == ["a", "ab", "b", "0"]


def test_element_range_overlap_and_boundary_value_edges(testing):
    from support.uct_rows import hypothesis_row

    state = [7000.0, 0.0, 0.0, 0.0, 6.5, 3.8]
    one = [hypothesis_row(state, np.eye(6))]
    # Identical single-point clouds with zero tolerances: a degenerate hull that overlaps fully.
    assert testing.element_overlap_verdict((58200, 0), one, (58200, 0), one, (0.0, 0.0, 0.0, 1.0)) == (COMPATIBLE, 1.0)
    higher = [hypothesis_row([7100.0, 0.0, 0.0, 0.0, 6.45, 3.77], np.eye(6))]
    kind, score = testing.element_overlap_verdict((58200, 0), one, (58200, 0), higher, (0.0, 0.0, 0.0, 0.5))
    assert (kind, score) == (INCOMPATIBLE, 0.0)
    # a within 50 km of each other: the padded intervals overlap by (100 - Δa) / (100 + Δa).
    a1 = testing.element_overlap_verdict((58200, 0), one, (58200, 0), higher, (150.0, 1.0, 1.0, 0.0))[1]
    from support.uct_rows import elements

    d = abs(elements(state[:3], state[3:])[0] - elements([7100.0, 0, 0], [0, 6.45, 3.77])[0])
    assert a1 == pytest.approx((300.0 - d) / (300.0 + d), rel=1e-9)
    assert testing.element_overlap_verdict((58200, 0), [], (58200, 0), one, (0.0, 0.0, 0.0, 0.5))[0] == CANNOT
    # Boundary value: an arrival before the departure, or beyond one period, abstains.
    late = [hypothesis_row(state, np.eye(6), epoch=(58200, 600 * 10**9))]
    assert testing.boundary_value_verdict((58200, 600 * 10**9), late, (58200, 0), one, 4, 1.0)[0] == CANNOT
    far = [hypothesis_row(state, np.eye(6), epoch=(58201, 0))]
    assert testing.boundary_value_verdict((58200, 0), one, (58201, 0), far, 4, 1.0)[0] == CANNOT
    assert testing.boundary_value_verdict((58200, 0), one, (58200, 600 * 10**9), late, 0, 1.0)[0] == CANNOT


def test_pair_scoring_past_its_work_budget_scores_the_first_pairs_and_counts_the_rest(testing, tracklets):
    # A budget of about twenty pairs of full clouds, spent within the first block of pairs: the
    # block's pairs keep the verdicts they have without it, every other pair is counted as not
    # judged, and none goes missing.
    n = len(tracklets.ids)
    total = n * (n - 1) // 2
    strategy = STRATEGIES["ParticleMahalanobis"]
    for blocking in (NO_BLOCKING, SKY):
        whole = stage(testing, tracklets, strategy, blocking)
        testing.set_pair_scoring_work_limit(20 * (1 + 2 * PARTICLES[0]))
        try:
            part = stage(testing, tracklets, strategy, blocking)
        finally:
            testing.set_pair_scoring_work_limit(0)
        assert sum(part[1]) == sum(whole[1]) == total
        assert 20 <= len(part[0]) < len(whole[0])
        assert set(part[0]) <= set(whole[0])
        assert part[1][2] > whole[1][2]
        assert stage(testing, tracklets, strategy, blocking) == whole


def formed_lists(sky):
    """The plain rows of the tracklets the cascade forms from a sky of `support.cascade_skies`."""
    from norvane.enums import TrackletFormation
    from support import cascade_skies
    from support.uct_tracklets import rows_of

    tracklets = cascade_skies.formed(sky, TrackletFormation.regime_cascade())[0]
    n = len(tracklets)
    return (
        [f"t{k:04d}" for k in range(n)],
        [t.sensor_id for t in tracklets],
        [tt.ARCSECOND] * n,
        [rows_of(t.observations) for t in tracklets],
    )


def test_reach_bounds_reject_only_pairs_the_exact_comparison_rejects(testing, tracklets):
    # The particle comparison rejects most pairs of unrelated arcs before flying a cloud (bounds
    # of the flight against the other cloud's capsule) and skips rows out of reach: the verdicts
    # and scores must be those of the exact loop, pair for pair, on the simulated night (arcs
    # hours apart, 216 compatible pairs) and on cascade tracklets of pure clutter, a cluttered
    # field, bursts with clutter and a sparse group.
    from support import cascade_skies

    pm, mtp = STRATEGIES["ParticleMahalanobis"], STRATEGIES["MeasurementThenParticle"]
    skies = [
        ("night", tracklets.lists(), pm),
        ("clutter", formed_lists(cascade_skies.clutter(1, frames=8, per_frame=60, field=0.2)), pm),
        ("clutter, measurement first", formed_lists(cascade_skies.clutter(2, frames=8, per_frame=60, field=0.2)), mtp),
        ("cluttered field", formed_lists(cascade_skies.cluttered_field(3, frames=12, clutter=30)), pm),
        ("bursts", formed_lists(cascade_skies.bursts(4, clutter=(10, 30))), pm),
        ("sparse", formed_lists(cascade_skies.sparse_group(2, clutter=(0, 5))), pm),
    ]
    for name, lists, strategy in skies:
        bounded = plain(testing.generate_and_score_pairs(*lists, strategy, NO_BLOCKING, PARTICLES, 0, 0))
        testing.set_particle_reach_bounds(False)
        try:
            exact = plain(testing.generate_and_score_pairs(*lists, strategy, NO_BLOCKING, PARTICLES, 0, 0))
        finally:
            testing.set_particle_reach_bounds(True)
        assert bounded == exact, name
        assert exact[1][1] > 0 and exact[1][2] == 0, name
        assert name != "night" or exact[1][0] > 200  # compatible pairs keep their scores too


def test_a_stare_of_clutter_is_judged_whole_within_the_work_budget():
    # 4,860 unrelated detections (18 frames of 270 in a 0.2 rad field) give some 480 pooled
    # cascade tracklets and 115,000 pairs under the default grouping: every pair gets a verdict,
    # none is left past the work budget, in seconds.
    from norvane.elements import Tracklet
    from norvane.enums import TrackletFormation
    from norvane.estimation import UCTCandidateGroupingConfig
    from support import cascade_skies

    tracklets = cascade_skies.formed(
        cascade_skies.clutter(1, frames=18, per_frame=270, field=0.2), TrackletFormation.regime_cascade()
    )[0]
    report = Tracklet.get_candidate_grouping_report(tracklets, UCTCandidateGroupingConfig.default())
    pooled = len(tracklets) - len(report.ungrouped_tracklet_ids)
    assert pooled > 450
    assert report.cannot_judge_pair_count == 0
    assert report.compatible_pair_count + report.incompatible_pair_count == pooled * (pooled - 1) // 2


CLOUD_REFUSAL = (
    r"the hypothesis clouds of (\d+) tracklets would take up to (\d+) bytes, more than the memory budget of "
    r"{budget} bytes; group fewer tracklets at a time or sample fewer particles"
)


def refused(message, budget):
    """(tracklet count, estimate) of a refusal under `budget`."""
    import re

    match = re.fullmatch(CLOUD_REFUSAL.format(budget=budget), message)
    assert match, message
    return int(match[1]), int(match[2])


def under_budget(testing, budget, call):
    """`call()` with the clouds' memory budget set to `budget` bytes, the budget restored after."""
    previous = testing.set_evidence_memory_budget(budget)
    try:
        return call()
    finally:
        assert testing.set_evidence_memory_budget(previous) == budget


def test_grouping_refuses_a_batch_exactly_when_its_clouds_pass_the_memory_budget(testing):
    # The clouds with their prepared forms are the bulk of grouping's memory (about 1.3 kB a
    # hypothesis). A clutter sky of 37 cascade tracklets at 64 particles holds some 2.9 MB: a budget
    # below what its clouds really take refuses the batch pass and a grouper's seed (naming the
    # count, the estimate and the budget); a budget just above it refuses nothing and groups as
    # without a budget. Screens count the pool they hold (each refused, the pool left as it was),
    # and once the budget is restored everything groups as before.
    from support import cascade_skies

    sky = cascade_skies.clutter(1, frames=8, per_frame=30, field=0.2)
    lists = formed_lists(sky)
    n = len(lists[0])
    pm = STRATEGIES["ParticleMahalanobis"]
    held, hypotheses = testing.grouping_cloud_bytes(*lists, pm, NO_BLOCKING, PARTICLES)
    assert 1000 * hypotheses < held < 2000 * hypotheses and hypotheses > 30 * n
    whole = testing.group_tracklet_rows(*lists, pm, NO_BLOCKING, PARTICLES, n - 3, 0)
    assert (whole[0], whole[2], whole[3], whole[4]) == ("", "", ["", "", ""], n)

    seeded_whole = testing.group_tracklet_rows(*lists, pm, NO_BLOCKING, PARTICLES, n, 0)
    for budget in (1 << 20, int(0.97 * held)):
        batch_error, spans, seed_error, screens, pooled = under_budget(
            testing, budget, lambda: testing.group_tracklet_rows(*lists, pm, NO_BLOCKING, PARTICLES, n, 0)
        )
        for message in (batch_error, seed_error):
            count, estimate = refused(message, budget)
            assert count == n and budget < estimate < 1.25 * held, (budget, message)
        assert (spans, screens, pooled) == (0, [], 0)
        with pytest.raises(ValueError, match="memory budget") as caught:
            under_budget(testing, budget, lambda: testing.grouping_cloud_bytes(*lists, pm, NO_BLOCKING, PARTICLES))
        assert refused(str(caught.value), budget)[0] == n
    just_within = int(1.01 * held)
    for seeded, expected in ((n, seeded_whole), (n - 3, whole)):
        assert (
            under_budget(
                testing, just_within, lambda: testing.group_tracklet_rows(*lists, pm, NO_BLOCKING, PARTICLES, seeded, 0)
            )
            == expected
        )

    # A seed past the budget leaves the pool empty; then one tracklet at a time fits.
    _, _, seed_error, screens, pooled = under_budget(
        testing, 1 << 20, lambda: testing.group_tracklet_rows(*lists, pm, NO_BLOCKING, PARTICLES, n - 3, 0)
    )
    assert refused(seed_error, 1 << 20)[0] == n - 3 and (screens, pooled) == (["", "", ""], 3)
    # Screens past a budget the seeded pool alone nearly spends: each is refused, the pool kept.
    screened = testing.group_tracklet_rows(*lists, pm, NO_BLOCKING, PARTICLES, n - 3, 1 << 20)
    assert screened[:3] == whole[:3] and screened[4] == n - 3
    for message in screened[3]:
        assert refused(message, 1 << 20)[0] == n - 2
    assert testing.group_tracklet_rows(*lists, pm, NO_BLOCKING, PARTICLES, n - 3, 0) == whole


def test_a_large_batch_is_judged_from_a_sample_of_its_clouds_without_refusing_what_fits(testing):
    # Ten copies of the clutter sky's tracklets under new ids (360, more than the sample) at 2,000
    # particles, of which some 560 a tracklet are kept, so that the sampling's own bound is far
    # above what the clouds take: a batch far past the budget is refused from a spread sample of its
    # clouds with an estimate close to what the whole would take; one just past it is refused as its
    # clouds are counted; one just within it is built whole.
    from support import cascade_skies

    ids, sensors, noises, rows = formed_lists(cascade_skies.clutter(1, frames=8, per_frame=30, field=0.2))
    copies = 10
    lists = ([f"{i}-{k}" for k in range(copies) for i in ids], sensors * copies, noises * copies, rows * copies)
    n = len(lists[0])
    pm = STRATEGIES["ParticleMahalanobis"]
    sampled = (2000, 0)
    held, hypotheses = testing.grouping_cloud_bytes(*lists, pm, NO_BLOCKING, sampled)
    assert n > 256 and 300 * n < hypotheses < 1000 * n
    for fraction, refusal in ((0.25, True), (0.9, True), (1.02, False)):
        budget = int(fraction * held)
        call = lambda: testing.grouping_cloud_bytes(*lists, pm, NO_BLOCKING, sampled)  # noqa: E731
        if not refusal:
            assert under_budget(testing, budget, call) == (held, hypotheses)
            continue
        with pytest.raises(ValueError, match="memory budget") as caught:
            under_budget(testing, budget, call)
        count, estimate = refused(str(caught.value), budget)
        # Far past the budget the refusal comes after the first eight sampled clouds, whose sizes
        # differ: their mean carries the spread of those eight over the root of eight.
        assert count == n and 0.85 * held < estimate < 1.15 * held, (fraction, estimate / held)


MACHINE_BUDGET = """
import json, os, resource, sys
# A bound that a regression would run into (it would try to build the clouds) long before the machine did:
# 3 GB beyond what is mapped already (a sanitizer's shadow alone maps more than that up front).
with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (3 << 30), resource.RLIM_INFINITY))
sys.path.insert(0, {tests!r})
import _norvane_testing as testing
from norvane.elements import Tracklet
from norvane.enums import AdmissibleRegionSampling, TrackletFormation
from norvane.estimation import UCTCandidateGroupingConfig as C, UCTTrackletGrouper
from support import cascade_skies
from support.uct_tracklets import NO_BLOCKING, STRATEGIES, rows_of

budget = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 2
sky = cascade_skies.clutter(1, frames=8, per_frame=30, field=0.2)
tracklets = cascade_skies.formed(sky, TrackletFormation.regime_cascade())[0]


def outcome(batch, sampling):
    config = C(C.default().pair_scoring, C.default().assembly, ar_sampling=sampling)
    out = {{}}
    for name, call in (
        ("report", lambda: Tracklet.get_candidate_grouping_report(batch, config)),
        ("seed", lambda: UCTTrackletGrouper(config).seed(batch)),
    ):
        try:
            call()
            out[name] = None
        except ValueError as error:
            out[name] = str(error)
    return out


def copies(count):
    return [Tracklet(f"{{t.sensor_id}}-{{k}}", t.observations, t.modality) for k in range(count) for t in tracklets]


# 100,000 quasi-Monte-Carlo particles keep a few hundred hypotheses a tracklet here: 333
# tracklets (nine of each, so that none is scored) take some 250 MB, which any machine holds.
qmc = outcome(tracklets * 9, AdmissibleRegionSampling.quasi_monte_carlo(100_000))
# The adaptive sampling keeps some 25,000 a tracklet: copies whose clouds would take four
# times the budget, measured on four of the sky's tracklets.
four = tracklets[::9][:4]
held, _ = testing.grouping_cloud_bytes(
    [t.id for t in four], [t.sensor_id for t in four], [4.84813681109536e-6] * 4, [rows_of(t.observations) for t in four],
    STRATEGIES["ParticleMahalanobis"], NO_BLOCKING, (50_000, 50_000),
)
count = -(-4 * budget * len(four) // (held * len(tracklets)))
adaptive = outcome(copies(count), AdmissibleRegionSampling.adaptive(50_000, 50_000))
print(json.dumps({{"budget": budget, "count": count * len(tracklets), "qmc": qmc, "adaptive": adaptive}}))
"""


def test_the_shipped_entries_refuse_only_batches_whose_clouds_would_pass_half_the_physical_memory():
    # The machine's own budget, in a process that may not take more than 3 GB: 333 tracklets at
    # 100,000 particles (a few hundred kept each) group; copies of the sky at the adaptive sampling
    # whose clouds would take four times half the physical memory are refused by the batch report
    # and a grouper's seed from the first clouds they build, not after filling the memory.
    import json
    import os

    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = json.loads(run_python(MACHINE_BUDGET.format(tests=tests), timeout=300).stdout.strip().splitlines()[-1])
    assert out["qmc"] == {"report": None, "seed": None}
    for name in ("report", "seed"):
        count, estimate = refused(out["adaptive"][name], out["budget"])
        assert count == out["count"] and estimate > 2.5 * out["budget"], name
