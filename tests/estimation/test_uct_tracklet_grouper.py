"""The incremental grouper: after any sequence of seeds, screens and drops it equals one batch
grouping of the tracklets it holds; the span-id differences it reports; redeliveries and unknown
drops; identical results for one and eight threads."""

import json
import os
import random

import pytest

from norvane.elements import Tracklet
from norvane.enums import AdmissibleRegionSampling, TrackletModality, UCTPairBlocking
from norvane.estimation import UCTCandidateGroupingConfig, UCTScreeningReport, UCTTrackletGrouper
from support import uct_grouping_truth as gt
from support.processes import run_python

C = UCTCandidateGroupingConfig
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAST = AdmissibleRegionSampling.quasi_monte_carlo(32)
CONFIGS = {
    "measurement_first": C.measurement_first(),
    "default_sky_blocked": C(
        C.default().pair_scoring, C.default().assembly, ar_sampling=FAST, blocking=UCTPairBlocking.sky_rate_time()
    ),
    "default": C(C.default().pair_scoring, C.default().assembly, ar_sampling=FAST),
}


@pytest.fixture(scope="module")
def truth():
    return gt.simulate()


def summary(report):
    tally = report.verification
    return (
        [(s.id, s.tracklet_ids, s.score) for s in report.spans],
        report.ungrouped_tracklet_ids,
        (report.compatible_pair_count, report.incompatible_pair_count, report.cannot_judge_pair_count),
        None if tally is None else repr(tally),
    )


def batch(tracklets, config):
    return summary(Tracklet.get_candidate_grouping_report(tracklets, config))


@pytest.mark.parametrize("name", list(CONFIGS))
def test_random_sequences_equal_the_batch_grouping_of_the_pool(truth, name):
    config = CONFIGS[name]
    tracklets = truth.tracklets
    sequences = 20 if name == "measurement_first" else 4
    for seed in range(sequences):
        rng = random.Random(seed)
        grouper = UCTTrackletGrouper(config)
        previous = set()
        result = grouper.seed(rng.sample(tracklets, rng.randrange(0, 8)))
        for _ in range(12):
            now = {s.id for s in result.report.spans}
            assert result.superseded_span_ids == sorted(previous - now)
            assert result.new_span_ids == sorted(now - previous)
            assert summary(result.report) == batch(grouper.tracklets, config)
            assert len(grouper) == len(grouper.tracklets) == result.report.get_accounted_tracklet_count()
            previous = now
            step = rng.random()
            if step < 0.6:
                result = grouper.screen(rng.choice(tracklets))
            elif step < 0.9:
                held = [t.id for t in grouper.tracklets]
                result = grouper.drop_tracklets(rng.sample(held, min(len(held), rng.randrange(1, 3))) + ["unknown"])
            else:
                result = grouper.seed(rng.sample(tracklets, rng.randrange(3, 10)))


def test_screening_never_rescores_a_withheld_pair():
    from support import tracklet_truth as tt

    # Two nights of a busy sky under the sky scope: chains of compatible verdicts join arcs the
    # scope kept apart, and assembly scores the withheld pairs inside those groups. A screening
    # call once scored them all again; the pool now keeps their verdicts, so a screen's assembly
    # costs a small part of the seed's, with the batch grouping's result.
    config = C.default().with_blocking(UCTPairBlocking.sky_rate_time())
    nights = tt.simulate_nights(2, objects=16, sites=4, hours=4.0, bursts_per_object=6.0)
    tracklets = tt.cascade_tracklets(nights[0].observations + nights[1].observations)
    grouper = UCTTrackletGrouper(config)
    seeded = grouper.seed(tracklets[:-1]).report.stages.assembly.in_seconds()
    screened = grouper.screen(tracklets[-1])
    assert screened.report.stages.assembly.in_seconds() < 0.25 * seeded, (seeded, screened.report.stages.assembly)
    assert summary(screened.report) == batch(tracklets, config)


def test_span_differences_redeliveries_and_drops(truth):
    config = C.measurement_first()
    grouper = UCTTrackletGrouper(config)
    assert (len(grouper), grouper.is_empty, grouper.tracklets) == (0, True, [])
    nothing = grouper.drop_tracklets(["x"])
    assert isinstance(nothing, UCTScreeningReport)
    assert (nothing.accepted, nothing.is_noop(), len(nothing.report)) == (False, True, 0)

    # The first two GEO arcs of site 0, 15 minutes apart, share a span under measurement_first.
    geo = sorted((truth.sites[t.id], truth.starts[t.id], t) for t in truth.tracklets if truth.objects[t.id] == 2)
    a, b = geo[0][2], geo[1][2]
    leo = next(t for t in truth.tracklets if truth.objects[t.id] == 0)
    seeded = grouper.seed([a])
    (alone,) = seeded.report.spans
    assert (seeded.accepted, seeded.superseded_span_ids, seeded.new_span_ids) == (True, [], [alone.id])
    again = grouper.screen(a)
    assert (again.accepted, again.is_noop(), summary(again.report)) == (False, True, summary(seeded.report))
    assert repr(again.report.stages) == (
        "UCTGroupingStageDurations(evidence=0.000000s, scoring=0.000000s, assembly=0.000000s, verification=0.000000s)"
    )
    grown = grouper.screen(b)
    (pair,) = grown.report.spans
    assert pair.tracklet_ids == sorted([a.id, b.id])
    assert (grown.superseded_span_ids, grown.new_span_ids) == ([alone.id], [pair.id])
    other = grouper.screen(leo)
    assert other.superseded_span_ids == [] and len(other.new_span_ids) == 1
    bridged = other
    span = bridged.report.spans[0]
    members = grouper.get_span_members(span)
    assert [t.id for t in members] == span.tracklet_ids

    # An unfittable arc is accepted, ungrouped and mints nothing.
    empty = Tracklet("site00", [], TrackletModality.OpticalAngles)
    lone = grouper.screen(empty)
    assert (lone.accepted, lone.is_noop()) == (True, True) and empty.id in lone.report.ungrouped_tracklet_ids

    dropped = grouper.drop_tracklets([span.tracklet_ids[0], "unknown"])
    assert dropped.accepted and span.id in dropped.superseded_span_ids
    assert grouper.get_span_members(span) is None
    assert grouper.drop_tracklets([span.tracklet_ids[0]]).accepted is False
    assert summary(dropped.report) == batch(grouper.tracklets, config)


def test_a_seeded_duplicate_is_ungrouped_until_dropped_whole(truth):
    config = C.measurement_first()
    a, b = truth.tracklets[3], truth.tracklets[4]
    grouper = UCTTrackletGrouper(config)
    seeded = grouper.seed([a, b, a])
    assert seeded.report.ungrouped_tracklet_ids == [a.id, a.id] and len(grouper) == 3
    assert summary(seeded.report) == batch([a, b, a], config)
    dropped = grouper.drop_tracklets([a.id])
    assert len(grouper) == 1 and not grouper.holds_tracklet_id(a.id)
    assert dropped.report.ungrouped_tracklet_ids == []
    back = grouper.screen(a)
    assert back.accepted and summary(back.report) == batch([b, a], config)


def test_cross_sensor_arcs_are_never_paired_under_measurement_space(truth):
    config = C.measurement_first()
    by_site = [[t for t in truth.tracklets if truth.sites[t.id] == j] for j in (0, 1)]
    grouper = UCTTrackletGrouper(config)
    grouper.seed(by_site[0])
    result = grouper.screen(by_site[1][0])
    # Only same-sensor pairs are offered: the arrival from the other site adds no verdict.
    alone = grouper.seed(by_site[0]).report
    assert (result.report.compatible_pair_count, result.report.incompatible_pair_count) == (
        alone.compatible_pair_count,
        alone.incompatible_pair_count,
    )


THREADS_CODE = """
import sys, json, random
sys.path.insert(0, {tests!r})
import norvane
norvane.set_thread_count({threads})
from support import uct_grouping_truth as gt
from norvane.enums import AdmissibleRegionSampling, UCTPairBlocking
from norvane.estimation import UCTCandidateGroupingConfig as C, UCTTrackletGrouper

truth = gt.simulate()
config = C(C.default().pair_scoring, C.default().assembly,
           ar_sampling=AdmissibleRegionSampling.quasi_monte_carlo(32), blocking=UCTPairBlocking.sky_rate_time())
grouper = UCTTrackletGrouper(config)
rng = random.Random(4)
out = []
r = grouper.seed(truth.tracklets[:12])
for t in truth.tracklets[12:]:
    r = grouper.screen(t)
    out.append([[s.id for s in r.report.spans], r.superseded_span_ids, r.new_span_ids])
r = grouper.drop_tracklets([t.id for t in truth.tracklets[::5]])
out.append([[[s.id, s.score] for s in r.report.spans], r.report.ungrouped_tracklet_ids,
            r.report.compatible_pair_count, r.report.incompatible_pair_count, r.report.cannot_judge_pair_count])
print(json.dumps(out))
"""


def test_grouper_is_identical_for_one_and_eight_threads():
    one = json.loads(run_python(THREADS_CODE.format(tests=TESTS, threads=1), timeout=600).stdout.strip())
    eight = json.loads(run_python(THREADS_CODE.format(tests=TESTS, threads=8), timeout=600).stdout.strip())
    assert one == eight and len(one[-1][0]) > 1
