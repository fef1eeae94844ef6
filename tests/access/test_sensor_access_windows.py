"""Access windows of the Ephemeris access methods against an independent 1 s scan of the same
margins in numpy on the same ephemerides, and the crossing refinement against brentq."""

import json
import math

import numpy as np
import pytest
from scipy.optimize import brentq

from norvane.bodies import SensorConstraints
from norvane.elements import HorizonElements, TopocentricElements
from norvane.events import SensorAccessReport
from norvane.time import TimeSpan
from support.access_windows import (
    analytic_sun_track,
    ephemeris,
    fixtures,
    horizon_bore,
    reference_windows,
    seconds_of,
    sun_track,
)
from support.sensor_access import circular_orbit_knots

SPAN = 86400.0
EPHEMERIDES, TRACKS = fixtures(SPAN)


def constraints(max_angle, min_earth, max_range, min_sun=0.0, minimum_duration=None):
    return SensorConstraints(max_angle, min_sun, min_earth, 0.0, max_range, True, True, minimum_duration)


def inertial(ra, dec):
    direction = np.array([math.cos(dec) * math.cos(ra), math.cos(dec) * math.sin(ra), math.sin(dec)])
    return TopocentricElements(ra, dec), lambda s, o: np.tile(direction, (len(o), 1))


def horizon(azimuth, elevation):
    return HorizonElements(azimuth, elevation), lambda s, o: horizon_bore(o, azimuth, elevation)


CASES = [
    ("inertial", "meo", inertial(2.0, -0.4), (1.2, 1.2, 40000.0)),
    ("inertial", "geo", inertial(1.0, 0.1), (0.8, 1.0, 60000.0)),
    ("horizon", "leo", horizon(1.0, 0.4), (1.5, 1.2, 15000.0)),
    ("horizon", "meo", horizon(0.0, 1.2), (1.0, 1.2, 40000.0)),
    ("horizon", "geo", horizon(4.0, 0.1), (1.2, 0.5, 60000.0)),
    ("target", "meo", "leo", (0.8, 1.2, 45000.0)),
    ("target", "geo", "meo", (1.0, 0.5, 60000.0)),
    ("target", "leo", "geo", (1.0, 1.2, 60000.0)),
]


def native_windows(kind, target, bore, gates):
    observer = EPHEMERIDES["obs"]
    c = constraints(*gates[:3], min_sun=gates[3] if len(gates) > 3 else 0.0)
    if kind == "inertial":
        return observer.get_inertial_sensor_access(bore[0], EPHEMERIDES[target], c)
    if kind == "horizon":
        return observer.get_horizon_sensor_access(bore[0], EPHEMERIDES[target], c)
    return observer.get_target_sensor_access(EPHEMERIDES[bore], EPHEMERIDES[target], c)


# A range gate (km) and an angle gate (rad) crossing within a sample interval of each other put a
# kink in the margin next to the edge, where a plain secant search stalls seconds from the root
# (up to 3.7 s in these cases). A fourth gate is a binding Sun keep-out.
MULTI_GATE_CASES = [
    ("inertial", "leo", inertial(0.5, 0.2), (1.0, 0.5, 9000.0, 1.2)),
    ("inertial", "meo", inertial(2.0, -0.4), (1.0, 0.5, 30000.0, 2.0)),
    ("inertial", "geo", inertial(1.0, 0.1), (1.0, 0.5, 45000.0)),
    ("horizon", "leo", horizon(1.0, 0.4), (1.2, 1.2, 5000.0, 1.0)),
    ("horizon", "geo", horizon(4.0, 0.1), (1.0, 0.5, 45000.0)),
    ("target", "geo", "meo", (0.8, 1.0, 45000.0)),
    ("target", "leo", "geo", (1.0, 0.5, 9000.0)),
    ("target", "meo", "leo", (1.0, 0.5, 30000.0, 1.2)),
]


@pytest.fixture(scope="module")
def sun(testing_module):
    return sun_track(testing_module, SPAN)


@pytest.mark.parametrize(
    "kind, target, bore, gates",
    CASES + MULTI_GATE_CASES,
)
def test_windows_match_a_one_second_numpy_scan(kind, target, bore, gates, request):
    report = native_windows(kind, target, bore, gates)
    assert isinstance(report, SensorAccessReport)
    if kind == "target":
        primary = TRACKS[bore]
        bore_of = lambda s, o: primary(s) - o  # noqa: E731
    else:
        bore_of = bore[1]
    sun = request.getfixturevalue("sun") if len(gates) > 3 else None
    expected = reference_windows(0.0, SPAN, TRACKS["obs"], TRACKS[target], bore_of, gates, sun)
    # The native scan samples once a minute: every reference window is longer than that, so
    # both scans must find the same ones.
    assert len(expected) >= 4 and all(b - a > 60.0 for a, b in expected), expected
    got = [(seconds_of(a.start_epoch), seconds_of(a.end_epoch)) for a in report.accesses]
    assert len(got) == len(expected), (got, expected)
    np.testing.assert_allclose(np.array(got), np.array(expected), atol=0.01, rtol=0)
    assert set(report.observer_ids) == {"obs"} and set(report.target_ids) == {target}
    assert seconds_of(report.start) == 0.0 and seconds_of(report.end) == SPAN
    assert report.constraints.maximum_target_angle == gates[0]


# Gates narrow enough that windows or gaps last less than the one-minute sample step: a 5° cone
# crossed in seconds, and Sun keep-outs just above the deepest approach of the line of sight to
# the Sun inside a long window, which cut a gap of some 20 s out of it (pointing at the Sun must
# never count as access).
FIVE_DEGREES = math.radians(5.0)
SHORT_CASES = [
    ("inertial", "leo", inertial(4.2, 0.7), (FIVE_DEGREES, 0.5, 1e9)),
    ("horizon", "leo", horizon(0.0, -0.3), (FIVE_DEGREES, 0.5, 1e9)),
    ("horizon", "geo", horizon(1.0, 0.4), (FIVE_DEGREES, 0.5, 1e9)),
    ("horizon", "meo", horizon(0.0, 1.2), (1.0, 1.2, 40000.0, 1.80545)),
    ("horizon", "geo", horizon(4.0, 0.1), (1.2, 0.5, 60000.0, 0.36523)),
    ("inertial", "meo", inertial(2.0, -0.4), (1.2, 1.2, 40000.0, 1.81403)),
    ("target", "meo", "geo", (1.0, 0.5, 60000.0, 0.96957)),
]


@pytest.fixture(scope="module")
def analytic_sun():
    return analytic_sun_track(SPAN)


@pytest.mark.parametrize("kind, target, bore, gates", SHORT_CASES)
def test_windows_and_gaps_shorter_than_a_sample_are_found(kind, target, bore, gates, analytic_sun):
    bore_of = (lambda s, o: TRACKS[bore](s) - o) if kind == "target" else bore[1]
    sun = analytic_sun if len(gates) > 3 else None
    # A 0.1 s reference scan sees everything longer than that.
    expected = reference_windows(0.0, SPAN, TRACKS["obs"], TRACKS[target], bore_of, gates, sun, step=0.1)
    lengths = [b - a for a, b in expected]
    gaps = [b[0] - a[1] for a, b in zip(expected, expected[1:])]
    # Some window or gap lies wholly between two samples (a whole number of minutes from the start).
    between = [(a, b) for a, b in expected if a // 60 == b // 60 and a % 60 != 0]
    between += [(a[1], b[0]) for a, b in zip(expected, expected[1:]) if a[1] // 60 == b[0] // 60]
    assert between and min(lengths + gaps) < 60.0, (lengths, gaps)
    report = native_windows(kind, target, bore, gates)
    got = [(seconds_of(a.start_epoch), seconds_of(a.end_epoch)) for a in report.accesses]
    assert len(got) == len(expected), (got, expected)
    np.testing.assert_allclose(np.array(got), np.array(expected), atol=1e-3, rtol=0)


def test_minimum_duration_keeps_windows_at_least_that_long():
    kind, target, bore, gates = CASES[0]
    all_windows = native_windows(kind, target, bore, gates).accesses
    lengths = sorted(seconds_of(w.end_epoch) - seconds_of(w.start_epoch) for w in all_windows)
    assert len(lengths) >= 2
    threshold = lengths[len(lengths) // 2]
    c = constraints(*gates, minimum_duration=TimeSpan.from_seconds(threshold))
    kept = EPHEMERIDES["obs"].get_inertial_sensor_access(bore[0], EPHEMERIDES[target], c).accesses
    kept_lengths = sorted(seconds_of(w.end_epoch) - seconds_of(w.start_epoch) for w in kept)
    assert kept_lengths == pytest.approx([x for x in lengths if x >= threshold - 1e-9])


def test_argument_checks_and_a_single_instant():
    c = constraints(1.0, 0.0, math.inf)
    observer, target = EPHEMERIDES["obs"], EPHEMERIDES["leo"]
    with pytest.raises(ValueError, match="^inertial bore requires right_ascension and declination$"):
        observer.get_inertial_sensor_access(TopocentricElements(0.1, None), target, c)
    with pytest.raises(TypeError):
        observer.get_horizon_sensor_access(TopocentricElements(0.0, 0.0), target, c)
    # A one-knot table spans a single instant: no windows, whatever the geometry.
    single = ephemeris("single", circular_orbit_knots(7000.0, 0.9, 0.0, 0.0, 0.0))
    report = single.get_horizon_sensor_access(HorizonElements(0.0, 0.5), target, constraints(math.pi, 0.0, math.inf))
    assert len(report) == 0 and report.accesses == []
    assert seconds_of(report.start) == 0.0 and seconds_of(report.end) == 0.0
    # A span beyond the grid's sample budget is refused before anything is sampled.
    far = ephemeris("far", [(57750, 0, 7000.0, 0, 0, 0, 0, 0), (58550, 0, 7000.0, 0, 0, 0, 0, 0)])
    with pytest.raises(ValueError, match="^an access grid of 1152001 samples .* exceeds the limits"):
        far.get_inertial_sensor_access(TopocentricElements(0.0, 0.0), far, c)


def test_tables_that_do_not_overlap_give_an_empty_report_ending_before_its_start():
    early = ephemeris("early", circular_orbit_knots(7000.0, 0.9, 0.0, 0.0, 600.0))
    late_knots = [(k[0], k[1] + 3_600_000_000_000, *k[2:]) for k in circular_orbit_knots(7300.0, 1.0, 0.0, 0.0, 600.0)]
    late = ephemeris("late", late_knots)
    report = early.get_inertial_sensor_access(TopocentricElements(0.0, 0.0), late, constraints(math.pi, 0.0, math.inf))
    assert len(report) == 0
    assert seconds_of(report.start) == 3600.0 and seconds_of(report.end) == 600.0


@pytest.mark.parametrize(
    "margin, lo, hi",
    [
        (lambda s: math.sin(s / 9.0) - 0.3, 0.0, 20.0),
        (lambda s: (s - 12.345678) ** 3 / 1e4 + 0.5 * (s - 12.345678), 0.0, 60.0),
        (lambda s: math.exp((s - 40.0) / 30.0) - 1.0, 0.0, 60.0),
        (lambda s: 0.2 - math.hypot(s - 30.0, 3.0) / 100.0, 0.0, 29.0),
        # The gates of a pass: a cone angle and a range crossed within one sample interval.
        (lambda s: 0.1 - math.atan(abs(20.0 * s - 700.0) / 1000.0), 0.0, 33.0),
        (lambda s: 1500.0 - math.hypot(1000.0, 30.0 * (s - 10.0)), 0.0, 60.0),
    ],
)
def test_refinement_matches_brentq_on_analytic_margins(testing_module, margin, lo, hi):
    root = brentq(margin, lo, hi, xtol=1e-12)
    days, nanoseconds, evaluations = testing_module.refine_crossing_epoch(
        (57750, round(lo * 1e9)), (57750, round(hi * 1e9)), margin(lo), margin(hi), lambda s: margin(lo + s)
    )
    assert days == 57750
    assert nanoseconds * 1e-9 == pytest.approx(root, abs=1e-6)
    assert evaluations <= 10


BATCH_RUN = """
import json, math, sys
sys.path.insert(0, {tests!r})
import _norvane_testing as testing
from support.sensor_access import circular_orbit_knots
observer = circular_orbit_knots(7000.0, 0.9, 0.0, 0.0, 86400.0, step=60.0)
targets = [
    circular_orbit_knots(7200.0 + 300.0 * (k % 50), 0.2 + 0.03 * k, 0.1 * k, 0.37 * k, 86400.0, step=60.0)
    for k in range(100)
]
constraints = (1.0, 0.0, 1.2, 0.0, 30000.0, 1.0, 1.0)
threads, windows = testing.access_batch({threads}, observer, targets, (57750, 0), (57751, 0), constraints, 0.3, 0.2)
print(json.dumps([threads, windows]))
"""


def test_batch_windows_are_identical_for_one_and_eight_threads():
    from support.paths import TESTS
    from support.processes import run_python

    runs = [json.loads(run_python(BATCH_RUN.format(tests=TESTS, threads=n)).stdout) for n in (1, 8)]
    assert [r[0] for r in runs] == [1, 8]
    assert runs[0][1] == runs[1][1]
    windows = runs[0][1]
    assert len(windows) > 100
    # Candidate order, and each candidate's windows in time order.
    ids = [int(w[0]) for w in windows]
    assert ids == sorted(ids)
    for a, b in zip(windows, windows[1:]):
        if a[0] == b[0]:
            assert (a[3], a[4]) <= (b[1], b[2])


def test_a_long_call_stops_on_ctrl_c():
    from support.interrupts import interrupt_child

    code = """
    from support.interrupts import interrupted
    from norvane.bodies import SensorConstraints
    from norvane.elements import CartesianState, CartesianVector, Ephemeris, TopocentricElements
    from norvane.enums import ReferenceFrame, TimeSystem
    from norvane.time import ModifiedJulianDate
    states = [
        CartesianState(ModifiedJulianDate(57750 + d, 0, TimeSystem.UTC), ReferenceFrame.TEME,
                       CartesianVector(7000.0, 0.0, 0.0), CartesianVector(0.0, 0.0, 0.0))
        for d in (0, 600)
    ]
    e = Ephemeris.from_teme_states("x", states)
    # The unstopped call takes about a second; the signal comes early so that it lands inside
    # it on a fast machine too, and the stop must follow within five seconds of the call's start.
    latency = interrupted(lambda: e.get_inertial_sensor_access(TopocentricElements(0.0, 0.0), e, SensorConstraints()), 0.05)
    print("finished" if latency is None else f"interrupted {latency < 4.7}")
    """
    assert interrupt_child(code).stdout.strip() == "interrupted True"
