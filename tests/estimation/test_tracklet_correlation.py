"""Exclusive correlation of tracklet arcs with a constellation's cached members: a night's arcs
against its objects among 2,000 members (and the same arcs through the per-arc association), the
exclusivity cases, the cache refusals, the records, and UCT validity from tracklets."""

import logging
import math
import re
from pathlib import Path

import pytest

from norvane.bodies import Constellation, Satellite
from norvane.elements import TLE, Tracklet
from norvane.enums import ReferenceFrame, TrackletModality, UCTObservability
from norvane.estimation import TrackletAssociationConfig
from norvane.time import TimeSpan
from support import tracklet_catalogue as tc
from support.interrupts import interrupt_child
from support.processes import run_python

TESTS = str(Path(__file__).resolve().parents[1])

RESIDUAL_FIELDS = [
    "angular_position",
    "angular_rate",
    "right_ascension",
    "declination",
    "right_ascension_slope",
    "declination_slope",
    "range",
    "range_slope",
    "range_rate",
]


@pytest.fixture(scope="module")
def night():
    return tc.build(seed=7, objects=12, sites=6, hours=3.0, catalogued=10)


@pytest.fixture(scope="module")
def crowded(night):
    return tc.with_decoys(night, 2000 - night.catalogued)


def candidates(correlation):
    return ([correlation.best] if correlation.best else []) + correlation.alternates


def test_catalogued_arcs_find_their_object_among_2000_members(night, crowded):
    assert len(crowded) == 2000
    report = crowded.get_tracklet_correlation_report(night.tracklets)
    assert [c.tracklet_id for c in report.correlations] == [t.id for t in night.tracklets]
    uncatalogued = sorted({t.id for t, k in zip(night.tracklets, night.objects) if k >= night.catalogued})
    assert uncatalogued and report.uncorrelated_tracklet_ids == uncatalogued
    for correlation, k in zip(report.correlations, night.objects):
        if k < night.catalogued:
            assert correlation.best.satellite_id == tc.satellite_id(k)
            assert tc.satellite_id(k) in correlation.covered_satellite_ids
        assert correlation.covered_satellite_ids == sorted(correlation.covered_satellite_ids)
    assert report.unique_satellite_ids == sorted({tc.satellite_id(k) for k in night.objects if k < night.catalogued})
    assert report.get_uncorrelated_count() == len(uncatalogued)


def test_candidates_equal_the_per_arc_association(night, crowded):
    report = crowded.get_tracklet_correlation_report(night.tracklets)
    compared = 0
    for tracklet, correlation in list(zip(night.tracklets, report.correlations))[:12]:
        # Every gate-passing member lies within the low angular cutoff of the arc, far inside the
        # prefilter's widened lanes, so the prefilter drops none of them.
        expected = {a.satellite_id: a for a in tracklet.get_associations(crowded)}
        found = {a.satellite_id: a for a in candidates(correlation)}
        assert set(found) | set(correlation.excluded_satellite_ids) == set(expected)
        for key, a in found.items():
            b = expected[key]
            assert a.confidence == b.confidence
            assert a.residual.mid_epoch == b.residual.mid_epoch
            for name in RESIDUAL_FIELDS:
                x, y = getattr(a.residual, name), getattr(b.residual, name)
                assert (x is None) == (y is None) and (x is None or abs(x - y) <= 1e-9), name
            compared += 1
    assert compared >= 10


def split(tracklet, case):
    """Two arcs from one tracklet: overlapping, touching (sharing one observation), disjoint, or
    the whole arc from two sensors."""
    obs, m = tracklet.observations, len(tracklet) // 2
    sensor = tracklet.sensor_id
    if case == "overlap":
        return Tracklet(sensor, obs[: m + 2], tracklet.modality), Tracklet(sensor, obs[m - 1 :], tracklet.modality)
    if case == "touch":
        return Tracklet(sensor, obs[: m + 1], tracklet.modality), Tracklet(sensor, obs[m:], tracklet.modality)
    if case == "disjoint":
        return Tracklet(sensor, obs[:m], tracklet.modality), Tracklet(sensor, obs[m:], tracklet.modality)
    return Tracklet(sensor, obs, tracklet.modality), Tracklet("other", obs, tracklet.modality)


def normalized_offset(association, config):
    r = association.residual
    return max(r.angular_position / config.low_angle, r.angular_rate / config.low_angle_rate)


@pytest.mark.parametrize(
    ("case", "exclusive"), [("overlap", True), ("touch", True), ("disjoint", False), ("two sensors", False)]
)
@pytest.mark.parametrize("clone", [False, True])
def test_one_sensor_never_holds_one_object_twice_over_overlapping_spans(night, case, exclusive, clone):
    k = night.objects[0]
    s, twin = tc.satellite_id(k), tc.satellite_id(k) + "~"  # the twin sorts after the original
    constellation = Constellation()
    constellation[s] = Satellite.from_tle(TLE(*night.lines[k]))
    if clone:
        constellation[twin] = Satellite.from_tle(TLE(*night.lines[k]))
    first, second = split(night.tracklets[0], case)
    constellation.cache_ephemeris(
        first.start_epoch - TimeSpan.from_seconds(60),
        second.end_epoch + TimeSpan.from_seconds(60),
        TimeSpan.from_seconds(10),
        reference_frame=ReferenceFrame.TEME,
    )
    config = TrackletAssociationConfig.default()
    report = constellation.get_tracklet_correlation_report([first, second], config)
    a, b = report.correlations
    if not exclusive:
        assert a.best.satellite_id == b.best.satellite_id == s and report.get_arc_count(s) == 2
        assert a.excluded_satellite_ids == b.excluded_satellite_ids == [] and not report.get_displaced_tracklet_ids()
        assert [x.satellite_id for x in a.alternates] == ([twin] if clone else [])
        assert report.get_arc_count(twin) == 0
        return
    offsets = [normalized_offset(c.best or tc_first(constellation, t), config) for c, t in ((a, first), (b, second))]
    winner, loser = (a, b) if (offsets[0], first.id) < (offsets[1], second.id) else (b, a)
    assert winner.best.satellite_id == s and winner.alternates == []
    if clone:
        # The loser falls through to the twin; each arc lists the other's satellite as withheld.
        assert loser.best.satellite_id == twin and loser.excluded_satellite_ids == [s]
        assert winner.excluded_satellite_ids == [twin] and loser.alternates == []
        assert report.get_displaced_tracklet_ids() == sorted([first.id, second.id])
        assert report.uncorrelated_tracklet_ids == []
    else:
        assert loser.best is None and loser.is_uncorrelated() and loser.excluded_satellite_ids == [s]
        assert report.uncorrelated_tracklet_ids == [loser.tracklet_id]
        assert repr(loser) == (
            f"TrackletCorrelation(tracklet_id='{loser.tracklet_id}', best=None, candidates=0, "
            f"covered={len(loser.covered_satellite_ids)}, excluded=1)"
        )
    assert report.unique_satellite_ids == sorted({s, twin} if clone else {s})


def tc_first(constellation, tracklet):
    return tracklet.get_associations(constellation)[0]


def test_cache_refusals_and_batches_without_measurements(night, caplog):
    uncached = Constellation()
    uncached["x"] = Satellite.from_tle(TLE(*night.lines[0]))
    empty = uncached.get_tracklet_correlation_report([])
    assert (
        empty.correlations == []
        and repr(empty) == "TrackletCorrelationReport(arcs=0, unique_satellites=0, uncorrelated=0)"
    )
    blank = Tracklet("S", [], TrackletModality.OpticalAngles)
    with caplog.at_level(logging.INFO, logger="norvane"):
        report = uncached.get_tracklet_correlation_report([blank, blank, Tracklet("T", [], TrackletModality.Radar)])
    assert any(
        r.getMessage()
        == "Correlating 3 arcs to 1 cached satellites; no arc holds a measurement, so every arc is uncorrelated"
        for r in caplog.records
    )
    assert [c.tracklet_id for c in report.correlations] == [
        blank.id,
        blank.id,
        Tracklet("T", [], TrackletModality.Radar).id,
    ]
    assert report.uncorrelated_tracklet_ids == sorted({blank.id, Tracklet("T", [], TrackletModality.Radar).id})
    assert all(c.get_candidate_count() == 0 and c.covered_satellite_ids == [] for c in report.correlations)
    assert report.get_correlation(blank.id).sensor_id == "S" and report.get_correlation("absent") is None
    first, last = night.tracklets[0].start_epoch, night.tracklets[0].end_epoch
    missing = f"1 satellites missing valid ephemeris cache bounds for association range {first} to {last}"
    with pytest.raises(ValueError, match=re.escape(missing)):
        uncached.get_tracklet_correlation_report([night.tracklets[0]])
    with pytest.raises(TypeError, match="config"):
        uncached.get_tracklet_correlation_report([], config=3)


def test_report_lookups(night):
    constellation = Constellation()
    k = night.objects[0]
    constellation["a"] = Satellite.from_tle(TLE(*night.lines[k]))
    constellation["b"] = Satellite.from_tle(TLE(*night.lines[k]))
    arc = night.tracklets[0]
    constellation.cache_ephemeris(
        arc.start_epoch - TimeSpan.from_seconds(60),
        arc.end_epoch + TimeSpan.from_seconds(60),
        TimeSpan.from_seconds(10),
        reference_frame=ReferenceFrame.TEME,
    )
    # The same arc twice: one id, so no conflict; both keep "a", "b" stays an alternate.
    report = constellation.get_tracklet_correlation_report([arc, arc])
    assert report.get_arc_count("a") == 2 and report.get_arc_count("b") == 0 and report.get_arc_count("zz") == 0
    first = report.get_correlation(arc.id)
    assert first.get_candidate_count() == 2 and [x.satellite_id for x in first.alternates] == ["b"]
    assert repr(first) == f"TrackletCorrelation(tracklet_id='{arc.id}', best='a', candidates=2, covered=2, excluded=0)"
    listed = report.correlations
    listed.clear()
    assert len(report.correlations) == 2
    with pytest.raises(TypeError, match="satellite_id"):
        report.get_arc_count(1)


def test_uct_validity_from_tracklets_observability(night):
    k = night.objects[0]
    members = Constellation()
    other = next(j for j in range(night.catalogued) if j != k)
    members["other"] = Satellite.from_tle(TLE(*night.lines[other]))
    start = min(t.start_epoch for t in night.tracklets) - TimeSpan.from_seconds(300)
    end = max(t.end_epoch for t in night.tracklets) + TimeSpan.from_seconds(300)
    members.cache_ephemeris(start, end, TimeSpan.from_seconds(60), reference_frame=ReferenceFrame.TEME)
    uct = Satellite.from_tle(TLE(*night.lines[k]))
    own = [t for t, j in zip(night.tracklets, night.objects) if j == k]
    elsewhere = [t for t, j in zip(night.tracklets, night.objects) if j != k][:3]
    cases = [
        (own[:1], own[:1], UCTObservability.Confirmed),
        (own[:1], [], UCTObservability.Possible),
        (elsewhere + [Tracklet("R", [], TrackletModality.RangeOnly)], [], UCTObservability.Unavailable),
        ([], [], UCTObservability.Unavailable),
    ]
    for all_tracklets, orphans, expected in cases:
        report = members.get_uct_validity_from_tracklets(uct, all_tracklets, orphans)
        assert report.observability == expected
        assert (len(report.associations) > 0) == (expected == UCTObservability.Confirmed)
    report = members.get_uct_validity_from_tracklets(uct, [], own[:1])
    assert {a.observation_id for a in report.associations} <= {o.id for o in own[0].observations}
    assert all(a.satellite_id == uct.id for a in report.associations)
    with pytest.raises(TypeError, match="orphan_tracklets"):
        members.get_uct_validity_from_tracklets(uct, [], "arcs")


def test_results_do_not_depend_on_the_thread_count():
    code = (
        f"import sys; sys.path.insert(0, {TESTS!r})\nimport norvane\nnorvane.set_thread_count({{threads}})\n"
        "from support import tracklet_catalogue as tc\n"
        "night = tc.build(seed=7, objects=12, sites=6, hours=3.0, catalogued=10)\n"
        "members = tc.with_decoys(night, 300)\n"
        "report = members.get_tracklet_correlation_report(night.tracklets)\n"
        "for c in report.correlations:\n"
        "    print(repr(c), [(a.satellite_id, str(a.confidence), a.residual.angular_position.hex()) for a in\n"
        "        ([c.best] if c.best else []) + c.alternates], c.covered_satellite_ids, c.excluded_satellite_ids)\n"
        "for t in night.tracklets:\n"
        "    print([(a.satellite_id, a.residual.angular_rate.hex()) for a in t.get_associations(members)])\n"
    )
    outputs = {threads: run_python(code.format(threads=threads), timeout=300).stdout for threads in (1, 8)}
    assert outputs[1] == outputs[8] and "best='sat0" in outputs[1]


# Cutoffs that are not finite are refused when set (tests/bindings/test_finite_records.py).
@pytest.mark.parametrize("value", [0.0, -1.0, 1e300])
def test_absurd_cutoffs_grade_or_reject_without_failing(night, value):
    config = TrackletAssociationConfig.default()
    for name in ("high_angle", "medium_angle", "low_angle", "low_angle_rate"):
        setattr(config, name, value)
    arcs = night.tracklets[:4]
    report = night.constellation.get_tracklet_correlation_report(arcs, config)
    found = [a for t in arcs for a in t.get_associations(night.constellation, config)]
    assert len(report.correlations) == len(arcs)
    # A negative low cutoff rejects every arc; a huge one accepts the truth at least.
    if value == 1e300:
        assert found and report.unique_satellite_ids
    elif value != 0.0:
        assert found == [] and report.unique_satellite_ids == []
    for c in report.correlations:
        for a in candidates(c):
            assert math.isfinite(a.residual.angular_position)


INTERRUPT = """
from support import tracklet_catalogue as tc
from support.interrupts import interrupted

night = tc.build(seed=7, objects=12, sites=6, hours=3.0, catalogued=10)
members = tc.with_decoys(night, 5000)
arcs = night.tracklets * 200
latency = interrupted(lambda: members.get_tracklet_correlation_report(arcs), 0.5)
again = members.get_tracklet_correlation_report(night.tracklets[:2])
print(latency, len(again.correlations))
"""


def test_ctrl_c_stops_a_long_correlation():
    latency, count = interrupt_child(INTERRUPT, timeout=300).stdout.split()
    assert latency != "None" and float(latency) < 2.0 and count == "2"
