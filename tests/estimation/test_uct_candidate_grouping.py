"""Candidate-span grouping through `Tracklet.get_candidate_grouping_report`: the accounting of
every input occurrence, the report classes, purity and completeness on tracklets of known
objects, identical reports for any thread count, and Ctrl-C."""

import json
import math
import os
import shutil

import pytest

from norvane.elements import Tracklet
from norvane.enums import AdmissibleRegionSampling, TrackletModality, UCTSpanAssembly
from norvane.estimation import UCTCandidateGroupingConfig, UCTGroupingStageDurations, UCTVerificationTally
from support import tracklet_truth as tt
from support import uct_grouping_truth as gt
from support.paths import DATA
from support.processes import run_python

C = UCTCandidateGroupingConfig
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOC = [
    "Groups tracklets into deterministic candidate spans.",
    "",
    "Every input tracklet appears in exactly one span or in the explicit",
    "ungrouped-id list. Isolated valid tracklets become size-one spans.",
    "",
    "Args:",
    "    tracklets (list[Tracklet]): Fitted-tracklet inputs to group.",
    "    config (UCTCandidateGroupingConfig): Pair scoring, assembly, and",
    "        ambiguity policy.",
    "",
    "Returns:",
    "    UCTCandidateGroupingReport: Spans and complete accounting.",
]


@pytest.fixture(scope="module")
def truth():
    return gt.simulate()


def group(tracklets, config):
    return Tracklet.get_candidate_grouping_report(tracklets, config)


def occurrences(report):
    return sorted([i for s in report.spans for i in s.tracklet_ids] + list(report.ungrouped_tracklet_ids))


def assert_timings(report):
    stages = report.stages
    seconds = [s.in_seconds() for s in (stages.evidence, stages.scoring, stages.assembly)]
    assert sum(seconds) <= report.duration.in_seconds() + 1e-9
    assert stages.verification.in_seconds() <= stages.assembly.in_seconds()


def test_docstring_and_argument_errors(truth):
    method = Tracklet.get_candidate_grouping_report
    assert method.__text_signature__ == "(tracklets, config)"
    assert method.__doc__.split("\n") == DOC
    for tracklets, config, name in [
        ("abc", C.measurement_first(), "tracklets"),
        ([truth.tracklets[0], 3], C.measurement_first(), "tracklets"),
        (truth.tracklets[:2], "measurement_first", "config"),
    ]:
        with pytest.raises(TypeError, match=name):
            group(tracklets, config)


def test_every_occurrence_is_accounted_for(truth):
    a, b, c = truth.tracklets[:3]  # three bursts of the LEO and MEO objects
    empty = Tracklet("site00", [], TrackletModality.OpticalAngles)
    report = group([], C.measurement_first())
    assert (len(report), report.spans, report.ungrouped_tracklet_ids) == (0, [], [])
    assert (report.compatible_pair_count, report.incompatible_pair_count, report.cannot_judge_pair_count) == (0, 0, 0)
    assert report.get_accounted_tracklet_count() == 0 and report.get_ungrouped_observation_ids([a]) == []
    # A duplicated id leaves every occurrence ungrouped; the third tracklet stands alone.
    report = group([a, c, a], C.measurement_first())
    assert report.ungrouped_tracklet_ids == [a.id, a.id]
    assert [s.tracklet_ids for s in report.spans] == [[c.id]] and report.spans[0].score == 1.0
    assert report.get_ungrouped_observation_ids([c, a, a]) == sorted(o.id for o in a.observations)
    with pytest.raises(TypeError, match="tracklets"):
        report.get_ungrouped_observation_ids("abc")
    # A tracklet without observations has no fit: it is ungrouped, the others pair as before.
    alone = group([a, b, c], C.measurement_first())
    with_empty = group([empty, a, b, c], C.measurement_first())
    assert with_empty.ungrouped_tracklet_ids == [empty.id] + alone.ungrouped_tracklet_ids
    assert [s.id for s in with_empty.spans] == [s.id for s in alone.spans]
    for r, inputs in [(report, [a, c, a]), (with_empty, [empty, a, b, c])]:
        assert occurrences(r) == sorted(t.id for t in inputs) == sorted([t.id for t in inputs])
        assert r.get_accounted_tracklet_count() == len(inputs)
        assert_timings(r)


@pytest.mark.parametrize(
    "assembly, verifying",
    [
        (UCTSpanAssembly.chaining, False),
        (UCTSpanAssembly.contradiction_split, False),
        (UCTSpanAssembly.fit_check_split(5.0), False),
        (UCTSpanAssembly.joint_fit_verify(25.0, 4), True),
    ],
)
def test_verification_tally_only_for_verifying_assemblies(truth, assembly, verifying):
    fast = AdmissibleRegionSampling.quasi_monte_carlo(64)
    config = C(C.default().pair_scoring, assembly, ar_sampling=fast)
    report = group(truth.tracklets[:6], config)
    assert (report.verification is not None) == verifying
    if verifying:
        tally = report.verification
        assert isinstance(tally, UCTVerificationTally)
        assert len(tally) == tally.verified + tally.get_refused()
        assert tally.is_empty == (len(tally) == 0)
        assert repr(tally).startswith(f"UCTVerificationTally(verified={tally.verified}, unhypothesizable=")
    assert isinstance(report.stages, UCTGroupingStageDurations)
    assert occurrences(report) == sorted(t.id for t in truth.tracklets[:6])
    assert_timings(report)


def test_an_empty_admissible_region_refuses_every_merge_without_evidence(truth):
    from norvane.elements import ARBounds

    # Measurement-space verdicts propose merges; no orbit has its perigee 100000 km up, so every
    # endpoint's region is empty and each judged merge is refused for want of evidence.
    nowhere = ARBounds(100000.0, 100001.0, 0.1, None)
    config = C(C.measurement_first().pair_scoring, UCTSpanAssembly.joint_fit_verify(25.0, 4), ar_bounds=nowhere)
    report = group(truth.tracklets, config)
    tally = report.verification
    assert len(tally) > 0 and tally.empty_region == len(tally) == tally.get_refused()
    assert tally.get_evidence_starved_fraction() == 1.0 and not tally.is_empty
    assert all(len(s) == 1 for s in report.spans) and report.compatible_pair_count > 0
    assert_timings(report)


@pytest.mark.parametrize("profile", ["measurement_first", "accuracy_first", "default"])
def test_spans_never_mix_objects_of_the_simulated_nights(truth, profile):
    report = group(truth.tracklets, getattr(C, profile)())
    assert occurrences(report) == sorted(t.id for t in truth.tracklets)
    assert_timings(report)
    pure, mixed, _, _ = gt.purity(report, truth)
    # Measured on this fixture: no mixed span under any profile. Spans (and ungrouped ids) per
    # object LEO/MEO/GEO: default 1/1/1 (complete), measurement_first 2/3/7 (its two LEO arcs 24
    # minutes apart are too far apart for the angle fits to judge), accuracy_first
    # 2/9/12: this process's tables hold no 1980-model Earth orientation for these 2018 epochs, so
    # the propagation of every joint fit is refused and each proposed merge counts as unverifiable
    # (the verifying test below runs in a child with tables that cover them).
    assert mixed == 0
    assert pure >= {"measurement_first": 4, "accuracy_first": 0, "default": 3}[profile]
    if profile == "measurement_first":
        span_of = {i: s.id for s in report.spans for i in s.tracklet_ids}
        geo = sorted((truth.sites[t.id], truth.starts[t.id], t.id) for t in truth.tracklets if truth.objects[t.id] == 2)
        together = [
            span_of.get(x[2]) is not None and span_of.get(x[2]) == span_of.get(y[2])
            for x, y in zip(geo, geo[1:])
            if x[0] == y[0] and y[1] - x[1] == gt.REVISIT_NS
        ]
        assert len(together) == 8 and sum(together) >= 4


VERIFYING_CODE = """
import sys, json
sys.path.insert(0, {tests!r})
from support import uct_grouping_truth as gt
from norvane.elements import Tracklet
from norvane.enums import UCTSpanAssembly
from norvane.estimation import UCTCandidateGroupingConfig as C
from norvane.time import TimeSpan

truth = gt.simulate()
accurate = C.accuracy_first()
out = []
for config in [accurate, C(accurate.pair_scoring, UCTSpanAssembly.time_ordered_verify(TimeSpan.from_seconds(3600.0), 1, 100.0, 12))]:
    r = Tracklet.get_candidate_grouping_report(truth.tracklets, config)
    t = r.verification
    ids = sorted([i for s in r.spans for i in s.tracklet_ids] + list(r.ungrouped_tracklet_ids))
    out.append([ids == sorted(x.id for x in truth.tracklets), gt.purity(r, truth),
                sorted(gt.spans_per_object(r, truth).items()), [t.verified, t.unverifiable, t.contradicted, len(t)]])
print(json.dumps(out))
"""


def test_verified_assemblies_merge_arcs_of_one_object_only(tmp_path):
    # Earth orientation and Sun and Moon tables for the simulated nights (March 2018), so that the
    # joint fits fly and each proposed merge is verified or contradicted.
    tables = shutil.copytree(os.path.join(DATA, "eop"), tmp_path / "eop")
    for name in ("finals.1980", "sun.441", "moon.441"):
        shutil.copy(os.path.join(DATA, "eop_2018_march", name), tables / name)
    out = run_python(VERIFYING_CODE.format(tests=TESTS), env={"NORVANE_ASSET_DIRECTORY": str(tables)}, timeout=300)
    (accounted, purity, per_object, tally), (ordered_accounted, ordered_purity, _, ordered_tally) = json.loads(
        out.stdout.strip().splitlines()[-1]
    )
    assert accounted and ordered_accounted
    # Measured: accuracy_first verifies all 11 judged merges; spans per object LEO/MEO/GEO 1/3/3,
    # nothing ungrouped (2/9/12 when every fit is refused). time_ordered_verify with a same-sensor
    # degree of 1 verifies 12 and leaves 1/5/5.
    assert purity[1] == 0 and ordered_purity[1] == 0
    assert tally[0] >= 8 and tally[1] == 0 and ordered_tally[0] >= 8 and ordered_tally[1] == 0
    spans = dict(per_object)
    assert spans[0] == 1 and sum(spans.values()) <= 9


def test_formation_fixture_under_measurement_first_is_pure():
    from norvane.enums import TrackletFormation
    from norvane.estimation import TrackletFormationConfig

    night = tt.simulate_night(objects=60, sites=8, hours=4.0)
    formed = Tracklet.get_formation_report(
        night.observations, config=TrackletFormationConfig(TrackletFormation.regime_cascade())
    )
    objects = {t.id: {night.truth[o.id] for o in t.observations} for t in formed.tracklets}
    report = group(formed.tracklets, C.measurement_first())
    assert report.get_accounted_tracklet_count() == len(formed.tracklets)
    grouped = sum(len(s.tracklet_ids) for s in report.spans)
    pure = sum(
        len(s.tracklet_ids) for s in report.spans if len(set().union(*(objects[i] for i in s.tracklet_ids))) == 1
    )
    assert grouped > 0.9 * len(formed.tracklets)
    assert pure >= 0.995 * grouped


def test_two_nights_cost_a_few_times_one_night_per_tracklet():
    import time

    from norvane.enums import UCTPairBlocking

    # The pipeline's normal input: the sky of two nights, where the blocking offers each arc its
    # arcs of the same night within the gap and of the other night near the sidereal fold. Those
    # cross-night pairs compare clouds carried over a day, whose covariances dwarf the other
    # side's; each such pair once cost a factorisation per particle pair, about seven times the
    # one-night cost per tracklet (1.6 times now).
    config = C.default().with_blocking(UCTPairBlocking.sky_rate_time())
    nights = tt.simulate_nights(2, objects=20, sites=8, hours=12.0, bursts_per_object=3.0)
    truth = {**nights[0].truth, **nights[1].truth}
    one = tt.cascade_tracklets(nights[0].observations)
    two = tt.cascade_tracklets(nights[0].observations + nights[1].observations)

    def per_tracklet(tracklets, repeats):
        best, report = math.inf, None
        for _ in range(repeats):
            start = time.process_time()
            report = group(tracklets, config)
            best = min(best, time.process_time() - start)
        return best / len(tracklets), report

    single, _ = per_tracklet(one, 3)
    double, report = per_tracklet(two, 2)
    assert double < 4.5 * single, (double, single)
    assert report.get_accounted_tracklet_count() == len(two)
    # Exactly the grouping the scorer gave when it factorised every particle pair (measured, with
    # the sites' velocity derived from the Earth's rotation; these observers carry positions only):
    # nineteen spans of two to four arcs, six of which join two objects (this profile's particle
    # gate cannot tell LEO arcs a day apart), no ambiguous arc, and these pair counts. The 112
    # bursts are 112 whole tracklets (the cascade once split five of them into nine pieces, which
    # gave two more spans and more pairs).
    observations = {t.id: t.observations for t in two}
    objects = [len({truth[o.id] for i in s.tracklet_ids for o in observations[i]}) for s in report.spans if len(s) > 1]
    assert len(two) == 112
    assert objects == [2, 1, 2, 1, 2, 1, 1, 1, 2, 2, 1, 1, 1, 2, 1, 1, 1, 1, 1]
    assert len(report.ungrouped_tracklet_ids) == 0
    counts = (report.compatible_pair_count, report.incompatible_pair_count, report.cannot_judge_pair_count)
    assert counts == (31, 333, 5852)


THREADS_CODE = """
import sys, json
sys.path.insert(0, {tests!r})
import norvane
norvane.set_thread_count({threads})
from support import tracklet_truth as tt
from norvane.elements import Tracklet
from norvane.enums import AdmissibleRegionSampling, TrackletFormation, UCTPairBlocking
from norvane.estimation import TrackletFormationConfig, UCTCandidateGroupingConfig as C

night = tt.simulate_night(seed=5, objects=12, sites=4, hours=3.0, bursts_per_object=4)
tracklets = Tracklet.get_formation_report(
    night.observations, config=TrackletFormationConfig(TrackletFormation.regime_cascade())).tracklets
out = [len(tracklets)]
for config in [
    C.measurement_first(),
    C(C.default().pair_scoring, C.default().assembly, ar_sampling=AdmissibleRegionSampling.quasi_monte_carlo(32),
      blocking=UCTPairBlocking.sky_rate_time()),
    C.accuracy_first().with_blocking(UCTPairBlocking.sky_rate_time()),
]:
    r = Tracklet.get_candidate_grouping_report(tracklets, config)
    tally = r.verification
    out.append([[[s.id, s.tracklet_ids, s.score] for s in r.spans], r.ungrouped_tracklet_ids,
                [r.compatible_pair_count, r.incompatible_pair_count, r.cannot_judge_pair_count],
                None if tally is None else repr(tally)])
# 4100 short arcs of 64 sensors: fits and angles fits run on the pool from 4096 tracklets.
import math, random
rng = random.Random(9)
sensors = [tt.make_sensor(j) for j in range(64)]
arcs = []
for k in range(4100):
    s = sensors[k % 64]
    ra, dec, start = rng.uniform(0, 2 * math.pi), rng.uniform(-1, 1), rng.randrange(0, 4 * 3600) * 10**9
    obs = [tt.observation(s, start + 10**10 * j, ra + 7e-5 * 10 * j, dec, (6378.0, 0.0, 0.0), f"w{{k}}-{{j}}")
           for j in range(3)]
    arcs.append(Tracklet(s.id, obs, tracklets[0].modality))
r = Tracklet.get_candidate_grouping_report(arcs, C.measurement_first())
out.append([len(arcs), [[s.id, s.score] for s in r.spans if len(s) > 1], r.ungrouped_tracklet_ids,
            [r.compatible_pair_count, r.incompatible_pair_count, r.cannot_judge_pair_count]])
print(json.dumps(out))
"""


def test_reports_are_identical_for_one_and_eight_threads():
    one = json.loads(run_python(THREADS_CODE.format(tests=TESTS, threads=1), timeout=600).stdout.strip())
    eight = json.loads(run_python(THREADS_CODE.format(tests=TESTS, threads=8), timeout=600).stdout.strip())
    assert one == eight
    # Enough tracklets that the clouds and their preparation run on the pool.
    assert one[0] >= 32 and all(len(r[0]) > 1 for r in one[1:4])
    assert one[4][0] == 4100 and one[4][3][0] > 0


def test_ctrl_c_stops_a_grouping_pass():
    from support.interrupts import interrupt_child

    result = interrupt_child(
        """
        from support import tracklet_truth as tt
        from support.interrupts import interrupted
        from norvane.elements import Tracklet
        from norvane.enums import TrackletFormation
        from norvane.estimation import TrackletFormationConfig, UCTCandidateGroupingConfig as C

        night = tt.simulate_night(seed=5, objects=12, sites=4, hours=6.0, bursts_per_object=4)
        tracklets = Tracklet.get_formation_report(
            night.observations, config=TrackletFormationConfig(TrackletFormation.regime_cascade())).tracklets
        run = lambda: Tracklet.get_candidate_grouping_report(tracklets, C.accuracy_first())
        print(interrupted(run, 0.1))
        """
    )
    seconds = result.stdout.split()[-1]
    # The unstopped pass scores every pair with joint fits and takes about a second and a half.
    assert seconds != "None" and float(seconds) < 2.0
