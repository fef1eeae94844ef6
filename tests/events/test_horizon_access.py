"""Horizon access: passes against skyfield's find_events, the three entry points against each
other, and the edge rules of the scan (thresholds, range ends, failures, ordering)."""

import json
import logging
import math
import os

import numpy as np
import pytest

import norvane
from norvane.bodies import Constellation, Satellite
from norvane.enums import TimeSystem
from norvane.events import HorizonAccess, HorizonAccessReport
from norvane.time import ModifiedJulianDate, TimeSpan
from support.horizon_cases import (
    END,
    GEO,
    LEO,
    POLAR,
    START,
    seconds_after_start,
    site,
    skyfield_culminations,
    skyfield_passes,
    tle,
)
from support.horizon_reference import load_reference
from support.processes import run_python
from support.sgp4_cases import with_checksum

ZERO = TimeSpan(0, 0)
TEN_DEGREES = math.radians(10.0)


def windows(report):
    return [(seconds_after_start(a.start.epoch), seconds_after_start(a.end.epoch)) for a in report.accesses]


@pytest.mark.parametrize(
    ("lines", "site_name"),
    [(LEO, "boulder"), (LEO, "perth"), (POLAR, "kiruna"), (POLAR, "boulder"), (GEO, "perth"), (GEO, "boulder")],
)
def test_passes_match_skyfield(lines, site_name):
    expected, always_above = skyfield_passes(lines, site_name, 10.0)
    report = site(site_name).get_horizon_access_report(Satellite.from_tle(tle(lines)), START, END, TEN_DEGREES, ZERO)
    found = windows(report)
    if always_above:
        assert found == [(0.0, 86400.0)]
        return
    inside = [(rise, set_) for rise, set_ in found if rise > 0.0 and set_ < 86400.0 and set_ - rise > 120.0]
    expected = [(rise, set_) for rise, set_ in expected if set_ - rise > 120.0]
    if lines is not GEO:
        assert expected, "the case should hold passes"
    assert len(inside) == len(expected)
    for (rise, set_), (sky_rise, sky_set) in zip(inside, expected):
        assert abs(rise - sky_rise) < 1.0
        assert abs(set_ - sky_set) < 1.0
    for access in report.accesses:
        # Crossings sit on the threshold to the bisection's resolution (60 s / 2^20 at a low
        # orbit's elevation rate); the range ends are where the scan cut the window.
        for snapshot in (access.start, access.end):
            if snapshot.epoch not in (START, END):
                assert abs(snapshot.elements.elevation - TEN_DEGREES) < 1e-7


@pytest.mark.parametrize(("lines", "site_name"), [(LEO, "perth"), (POLAR, "kiruna")])
def test_passes_shorter_than_the_sample_step_are_found(lines, site_name):
    # A threshold just under a culmination leaves a pass of seconds, which rises and sets between
    # two one-minute samples.
    culminations = [(t, alt) for t, alt in skyfield_culminations(lines, site_name) if 5.0 < alt < 60.0]
    assert culminations
    _, peak = culminations[0]
    threshold = peak - 0.01
    expected, _ = skyfield_passes(lines, site_name, threshold)
    assert any(a // 60 == b // 60 for a, b in expected), expected
    satellite = Satellite.from_tle(tle(lines))
    for report in (
        site(site_name).get_horizon_access_report(satellite, START, END, math.radians(threshold), ZERO),
        satellite.get_horizon_access_report([site(site_name)], START, END, math.radians(threshold), ZERO),
    ):
        found = [w for w in windows(report) if 0.0 < w[0] and w[1] < 86400.0]
        assert len(found) == len(expected), (found, expected)
        np.testing.assert_allclose(np.array(found), np.array(expected), atol=1.0, rtol=0)
        for access in report.accesses:
            for snapshot in (access.start, access.end):
                if snapshot.epoch not in (START, END):
                    assert abs(snapshot.elements.elevation - math.radians(threshold)) < 1e-7


def test_the_three_entry_points_agree():
    satellite = Satellite.from_tle(tle(LEO)).with_id("leo").with_name("station")
    polar = Satellite.from_tle(tle(POLAR)).with_id("polar")
    sites = [site("perth"), site("boulder")]
    sites[1].name = "flatirons"
    per_site = [s.get_horizon_access_report(satellite, START, END, TEN_DEGREES, ZERO) for s in sites]
    combined = satellite.get_horizon_access_report(sites, START, END, TEN_DEGREES, ZERO)
    # Grouped by observer in the given order, each observer's windows in time order.
    assert [a.observer_id for a in combined.accesses] == ["perth"] * len(per_site[0]) + ["boulder"] * len(per_site[1])
    assert combined.start_epochs == per_site[0].start_epochs + per_site[1].start_epochs
    assert combined.end_epochs == per_site[0].end_epochs + per_site[1].end_epochs
    assert combined.start_elevations == per_site[0].start_elevations + per_site[1].start_elevations
    assert combined.accesses[-1].observer_name == "flatirons"
    assert combined.accesses[0].target_name == "station"

    constellation = Constellation()
    constellation["polar"] = polar
    constellation["leo"] = satellite
    everyone = constellation.get_horizon_access_report(sites, START, END, TEN_DEGREES, ZERO)
    polar_report = polar.get_horizon_access_report(sites, START, END, TEN_DEGREES, ZERO)
    keyed = sorted(
        [(a.target_id, a.observer_id, a.start.epoch, a.end.epoch) for a in combined.accesses + polar_report.accesses],
        key=lambda k: (k[0], k[1], k[2].days + k[2].nanoseconds / 8.64e13),
    )
    assert [(a.target_id, a.observer_id, a.start.epoch, a.end.epoch) for a in everyone.accesses] == keyed
    assert len(everyone) == len(keyed) > 0


@pytest.mark.parametrize("threshold", [2.0, math.pi / 2 + 1e-3, -2.0, -math.pi / 2, math.radians(60.0)])
def test_the_rotated_samples_decide_like_the_full_conversion_at_any_threshold(threshold):
    # The satellite entry point tests its samples through the grid's rotations and the sine of the
    # elevation; past ±90° a threshold's sine would wrap round and mark passes above it.
    satellite = Satellite.from_tle(tle(LEO))
    perth = site("perth")
    full = perth.get_horizon_access_report(satellite, START, END, threshold, ZERO)
    rotated = satellite.get_horizon_access_report([perth], START, END, threshold, ZERO)
    assert [(a.start.epoch, a.end.epoch) for a in rotated.accesses] == [
        (a.start.epoch, a.end.epoch) for a in full.accesses
    ]
    if abs(threshold) > math.pi / 2:
        assert len(full) == (0 if threshold > 0 else 1)


def test_report_records_and_columns():
    report = HorizonAccessReport(START, END, 0.25, TimeSpan.from_seconds(30.0))
    assert len(report) == 0 and report.accesses == []
    assert (report.start, report.end, report.elevation_threshold) == (START, END, 0.25)
    assert report.duration_threshold.in_seconds() == 30.0
    found = site("perth").get_horizon_access_report(
        Satellite.from_tle(tle(LEO)), START, END, TEN_DEGREES, TimeSpan.from_seconds(30.0)
    )
    first = found.accesses[0]
    copy = HorizonAccess(first.target_id, first.observer_id, first.start, first.end)
    assert (copy.target_name, copy.observer_name) == (None, None)
    assert copy.start.epoch == first.start.epoch and copy.end.elements.azimuth == first.end.elements.azimuth
    assert found.start_azimuths[0] == first.start.elements.azimuth
    assert found.end_elevations[0] == first.end.elements.elevation
    assert found.target_ids == [a.target_id for a in found.accesses]
    assert found.duration_threshold.in_seconds() == 30.0
    with pytest.raises(TypeError, match="start"):
        HorizonAccess("a", "b", 1.0, first.end)


def test_thresholds_and_range_ends():
    satellite = Satellite.from_tle(tle(LEO))
    perth = site("perth")
    full = perth.get_horizon_access_report(satellite, START, END, TEN_DEGREES, ZERO)
    assert len(full) > 0
    # Below the Earth everything is above: one window over the whole range.
    whole = perth.get_horizon_access_report(satellite, START, END, -math.pi / 2, ZERO)
    assert [(a.start.epoch, a.end.epoch) for a in whole.accesses] == [(START, END)]
    assert len(perth.get_horizon_access_report(satellite, START, END, math.nan, ZERO)) == 0
    # A duration equal to the shortest window's still admits it; a negative one admits all.
    shortest_ns = min(round((a.end.epoch - a.start.epoch).in_seconds() * 1e9) for a in full.accesses)
    same = perth.get_horizon_access_report(satellite, START, END, TEN_DEGREES, TimeSpan(0, shortest_ns))
    assert len(same) == len(full)
    longer = perth.get_horizon_access_report(satellite, START, END, TEN_DEGREES, TimeSpan(0, shortest_ns + 1))
    assert len(longer) == len(full) - 1
    assert len(perth.get_horizon_access_report(satellite, START, END, TEN_DEGREES, TimeSpan(-1, 0))) == len(full)
    # One sample: a zero-length window, admitted only without a minimum duration.
    instant = perth.get_horizon_access_report(satellite, START, START, -math.pi / 2, ZERO)
    assert [(a.start.epoch, a.end.epoch) for a in instant.accesses] == [(START, START)]
    assert len(perth.get_horizon_access_report(satellite, START, START, -math.pi / 2, TimeSpan(0, 1))) == 0


def test_failures_and_refusals():
    satellite = Satellite.from_tle(tle(LEO))
    perth = site("perth")
    with pytest.raises(ValueError, match="start epoch must be <= end epoch"):
        perth.get_horizon_access_report(satellite, END, START, 0.0, ZERO)
    with pytest.raises(ValueError, match="start epoch must be <= end epoch"):
        satellite.get_horizon_access_report([perth], END, START, 0.0, ZERO)
    assert satellite.get_horizon_access_report([], START, END, 0.0, ZERO) is None
    empty = Satellite.from_tle(tle(GEO)).get_horizon_access_report([site("kiruna")], START, END, math.radians(30), ZERO)
    assert empty is not None and empty.accesses == []
    # Ranges whose sample tables would not fit are refused before anything is allocated.
    far = ModifiedJulianDate(57755 + 4000, 0, TimeSystem.UTC)
    with pytest.raises(ValueError, match="exceeds the limit"):
        perth.get_horizon_access_report(satellite, START, far, 0.0, ZERO)
    with pytest.raises(ValueError, match="exceeds the limits"):
        satellite.get_horizon_access_report([perth], START, far, 0.0, ZERO)
    # Each observer holds a table of the samples: observers times samples is bounded as well.
    early, late = ModifiedJulianDate(57700, 0, TimeSystem.UTC), ModifiedJulianDate(57800, 0, TimeSystem.UTC)
    crowd = [perth] * 700  # 700 x 144,001 samples: just above 100 million states
    with pytest.raises(ValueError, match="states per request"):
        satellite.get_horizon_access_report(crowd, early, late, 0.0, ZERO)
    with pytest.raises(ValueError, match="states per request"):
        Constellation().get_horizon_access_report(crowd, early, late, 0.0, ZERO)
    stateless = Satellite().with_id("nothing")
    with pytest.raises(ValueError):
        perth.get_horizon_access_report(stateless, START, END, 0.0, ZERO)
    with pytest.raises(ValueError):
        stateless.get_horizon_access_report([perth], START, END, 0.0, ZERO)


def test_constellation_skips_failing_members_and_logs(caplog):
    constellation = Constellation()
    constellation["leo"] = Satellite.from_tle(tle(LEO)).with_id("leo")
    constellation["nothing"] = Satellite().with_id("nothing")
    previous = norvane.get_native_log_level()
    norvane.set_native_log_level("debug")
    try:
        with caplog.at_level(logging.DEBUG, logger="norvane"):
            report = constellation.get_horizon_access_report([site("perth")], START, END, TEN_DEGREES, ZERO)
    finally:
        norvane.set_native_log_level(previous)
    assert len(report) > 0 and {a.target_id for a in report.accesses} == {"leo"}
    messages = [r.getMessage() for r in caplog.records if r.name.endswith("constellation")]
    assert any(m.startswith("Computing horizon access report for 2 satellites, 1 observers from ") for m in messages)
    assert any(m.endswith("(min elevation 10.0°)") for m in messages)
    assert any(m.startswith("Skipped satellite in horizon access report: ") for m in messages)
    assert f"Horizon access report: 1/2 satellites succeeded, 1 skipped ({len(report)} accesses)" in messages


# Drag ends this element set 8,700 s after START (SGP4 finds it below one Earth radius), with
# passes over Perth before then.
DECAYING = (
    with_checksum("1 99001U 17001A   17001.50000000  .00000000  00000-0  20000-1 0  9990"),
    with_checksum("2 99001  51.6000  20.0000 0005000  69.9862  25.2906 16.10000000    10"),
)


def test_a_decay_keeps_the_passes_before_it_and_is_reported(caplog):
    decaying = Satellite.from_tle(tle(DECAYING)).with_id("decaying")
    perth = site("perth")
    before = START + TimeSpan.from_seconds(8640.0)
    expected = windows(perth.get_horizon_access_report(decaying, START, before, 0.0, ZERO))
    assert expected and expected[-1][1] < 8640.0
    constellation = Constellation()
    constellation["leo"] = Satellite.from_tle(tle(LEO)).with_id("leo")
    constellation["decaying"] = decaying
    with caplog.at_level(logging.WARNING, logger="norvane"):
        reports = [
            perth.get_horizon_access_report(decaying, START, END, 0.0, ZERO),
            decaying.get_horizon_access_report([perth], START, END, 0.0, ZERO),
        ]
        together = constellation.get_horizon_access_report([perth], START, END, 0.0, ZERO)
    for report in reports:
        assert windows(report) == expected
    assert [w for a, w in zip(together.accesses, windows(together)) if a.target_id == "decaying"] == expected
    assert {a.target_id for a in together.accesses} == {"leo", "decaying"}
    gone = [r.getMessage() for r in caplog.records if "satellite decaying is gone by" in r.getMessage()]
    assert len(gone) == 3 and all("passes over perth before then are kept" in m for m in gone), gone


def test_windows_match_the_recorded_reference_at_one_and_eight_threads():
    # A catalogue of 21 element sets (deep-space ones and one that decays during the day) over
    # eight sites: every entry point, with and without cached arcs, finds the recorded windows
    # within a microsecond, whatever the pool size.
    code = """
        import json
        import norvane
        norvane.set_thread_count({threads})
        from support.horizon_reference import load_reference, reports
        print(json.dumps(reports(load_reference()["lines"])))
    """
    env = {"PYTHONPATH": os.path.dirname(os.path.dirname(os.path.abspath(__file__)))}
    one, eight = (run_python(code.format(threads=n), env=env).stdout for n in (1, 8))
    assert one == eight
    found = json.loads(one)
    recorded = load_reference()["windows"]
    assert sorted(found) == sorted(recorded)
    for case, expected in recorded.items():
        assert [row[:2] for row in found[case]] == [row[:2] for row in expected], case
        offsets = np.array([row[2:] for row in found[case]]) - np.array([row[2:] for row in expected])
        assert np.abs(offsets).max() <= 1000, (case, np.abs(offsets).max())
