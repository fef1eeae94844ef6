"""The sensor-access queries of HorizonState and TopocentricState: the observer held fixed to the
Earth, the report against an independent 1 s numpy scan of the same margins, candidate order,
thread-count independence, argument errors and Ctrl-C."""

import json
import math
import os
import shutil

import numpy as np
import pytest

from norvane.bodies import SensorConstraints
from norvane.elements import HorizonElements, HorizonState, TopocentricElements, TopocentricState
from norvane.enums import ReferenceFrame
from support.access_windows import epoch_at, fixtures, horizon_bore, reference_windows, seconds_of
from support.observation_access import FixedObserver, site_state

SPAN = 21600.0
EPHEMERIDES, TRACKS = fixtures(SPAN)
OBSERVER = FixedObserver(SPAN)
START, END = epoch_at(0.0), epoch_at(SPAN)


def constraints(max_angle, min_earth, max_range):
    return SensorConstraints(max_angle, 0.0, min_earth, 0.0, max_range, True, True, None)


def horizon_state(azimuth, elevation):
    return HorizonState(START, HorizonElements(azimuth, elevation), site_state())


def topocentric_state(ra, dec, frame=ReferenceFrame.TEME):
    return TopocentricState(START, TopocentricElements(ra, dec), frame, site_state())


def inertial_bore(ra, dec):
    d = np.array([math.cos(dec) * math.cos(ra), math.cos(dec) * math.sin(ra), math.sin(dec)])
    return lambda s, o: np.tile(d, (len(o), 1))


# (observation, tracked body or None, reference bore, target, gates)
CASES = [
    (
        "horizon",
        lambda: horizon_state(1.0, 0.5),
        None,
        lambda s, o: horizon_bore(o, 1.0, 0.5),
        "meo",
        (1.2, 0.0, 40000.0),
    ),
    (
        "horizon-leo",
        lambda: horizon_state(0.0, 1.2),
        None,
        lambda s, o: horizon_bore(o, 0.0, 1.2),
        "leo",
        (1.5, 0.0, 15000.0),
    ),
    ("inertial", lambda: topocentric_state(2.0, 0.3), None, inertial_bore(2.0, 0.3), "meo", (1.2, 0.0, 40000.0)),
    ("tracking", lambda: horizon_state(0.0, 0.0), "meo", lambda s, o: TRACKS["meo"](s) - o, "leo", (1.5, 0.0, 60000.0)),
]


@pytest.mark.parametrize("name, observation, tracked, bore, target, gates", CASES, ids=[c[0] for c in CASES])
def test_windows_match_a_one_second_numpy_scan(name, observation, tracked, bore, target, gates):
    tracking = EPHEMERIDES[tracked] if tracked else None
    report = observation().get_sensor_access_report([EPHEMERIDES[target]], START, END, constraints(*gates), tracking)
    expected = reference_windows(0.0, SPAN, OBSERVER, TRACKS[target], bore, gates)
    # The native scan samples once a minute: every reference window is longer than that.
    assert len(expected) >= 1 and all(b - a > 60.0 for a, b in expected), expected
    got = [(seconds_of(a.start_epoch), seconds_of(a.end_epoch)) for a in report.accesses]
    assert len(got) == len(expected), (got, expected)
    # The observer moves with the Earth between its samples (a chord would put edges up to 50 ms off).
    np.testing.assert_allclose(np.array(got), np.array(expected), atol=1e-3, rtol=0)
    assert set(report.observer_ids) == {"earth_fixed_observer"} and set(report.target_ids) == {target}
    assert (seconds_of(report.start), seconds_of(report.end)) == (0.0, SPAN)
    assert report.constraints.maximum_target_angle == gates[0]


def windows(report):
    return [(a.target_id, seconds_of(a.start_epoch), seconds_of(a.end_epoch)) for a in report.accesses]


def test_candidates_are_concatenated_in_caller_order_and_equal_single_queries():
    observation = topocentric_state(2.0, 0.3)
    gates = constraints(1.4, 0.0, 60000.0)
    order = ["meo", "leo", "geo"]
    together = observation.get_sensor_access_report([EPHEMERIDES[n] for n in order], START, END, gates)
    alone = [windows(observation.get_sensor_access_report((EPHEMERIDES[n],), START, END, gates)) for n in order]
    assert windows(together) == [w for single in alone for w in single]
    assert all(alone), alone


def test_inertial_bore_ignores_the_frame_of_the_observation():
    gates = constraints(1.2, 0.0, 40000.0)
    teme = topocentric_state(2.0, 0.3).get_sensor_access_report([EPHEMERIDES["meo"]], START, END, gates)
    j2000 = topocentric_state(2.0, 0.3, ReferenceFrame.J2000)
    other = j2000.get_sensor_access_report([EPHEMERIDES["meo"]], START, END, gates)
    assert windows(teme) == windows(other) and windows(teme)


def test_edges_of_the_search_range():
    gates = constraints(1.2, 0.0, 40000.0)
    observation = horizon_state(1.0, 0.5)
    empty = observation.get_sensor_access_report([], START, END, gates)
    assert empty.accesses == [] and seconds_of(empty.end) == SPAN
    assert observation.get_sensor_access_report([EPHEMERIDES["meo"]], START, START, gates).accesses is not None
    for candidates in ([], [EPHEMERIDES["meo"]]):
        with pytest.raises(ValueError, match="^start epoch must be <= end epoch$"):
            observation.get_sensor_access_report(candidates, END, START, gates)


def test_inertial_bore_needs_both_angles_unless_tracking():
    gates = constraints(1.2, 0.0, 60000.0)
    observation = TopocentricState(START, TopocentricElements(None, None), ReferenceFrame.TEME, site_state())
    with pytest.raises(ValueError, match="^inertial bore requires right_ascension and declination$"):
        observation.get_sensor_access_report([EPHEMERIDES["meo"]], START, END, gates)
    tracked = observation.get_sensor_access_report([EPHEMERIDES["meo"]], START, END, gates, EPHEMERIDES["geo"])
    assert tracked.accesses


@pytest.mark.parametrize(
    "args, name",
    [
        (("meo", START, END, "gates"), "candidates"),
        (([1], START, END, "gates"), "candidates"),
        (([], 0.0, END, "gates"), "start"),
        (([], START, None, "gates"), "end"),
        (([], START, END, 1.0), "constraints"),
    ],
)
def test_argument_errors_name_the_argument(args, name):
    gates = constraints(1.2, 0.0, 40000.0)
    args = tuple(gates if a == "gates" else a for a in args)
    for observation in (horizon_state(1.0, 0.5), topocentric_state(2.0, 0.3)):
        with pytest.raises(TypeError, match=name):
            observation.get_sensor_access_report(*args)
    with pytest.raises(TypeError, match="tracking_ephemeris"):
        horizon_state(1.0, 0.5).get_sensor_access_report([], START, END, gates, "geo")


THREADS_RUN = """
import json, sys
sys.path.insert(0, {tests!r})
import norvane
norvane.set_thread_count({threads})
from norvane.bodies import SensorConstraints
from norvane.elements import HorizonElements, HorizonState
from support.access_windows import ephemeris, epoch_at, seconds_of
from support.observation_access import site_state
from support.sensor_access import circular_orbit_knots
targets = [
    ephemeris(f"t{{k}}", circular_orbit_knots(7200.0 + 300.0 * (k % 50), 0.2 + 0.03 * k, 0.1 * k, 0.37 * k, 86400.0))
    for k in range(60)
]
observation = HorizonState(epoch_at(0.0), HorizonElements(0.5, 0.9), site_state())
gates = SensorConstraints(1.2, 0.0, 0.0, 0.0, 30000.0, True, True, None)
report = observation.get_sensor_access_report(targets, epoch_at(0.0), epoch_at(86400.0), gates)
print(json.dumps([norvane.get_thread_count(),
                  [(a.target_id, seconds_of(a.start_epoch), seconds_of(a.end_epoch)) for a in report.accesses]]))
"""


def test_windows_are_identical_for_one_and_eight_threads():
    from support.paths import TESTS
    from support.processes import run_python

    runs = [json.loads(run_python(THREADS_RUN.format(tests=TESTS, threads=n)).stdout) for n in (1, 8)]
    assert [r[0] for r in runs] == [1, 8]
    assert runs[0][1] == runs[1][1] and len(runs[0][1]) > 60
    ids = [int(w[0][1:]) for w in runs[0][1]]
    assert ids == sorted(ids)


def test_a_long_call_stops_on_ctrl_c():
    from support.interrupts import interrupt_child

    code = """
    from support.interrupts import interrupted
    from norvane.bodies import SensorConstraints
    from norvane.elements import (CartesianState, CartesianVector, Ephemeris, TopocentricElements,
                                  TopocentricState)
    from norvane.enums import ReferenceFrame, TimeSystem
    from norvane.time import ModifiedJulianDate
    start, end = ModifiedJulianDate(57750, 0, TimeSystem.UTC), ModifiedJulianDate(57805, 0, TimeSystem.UTC)
    states = [
        CartesianState(e, ReferenceFrame.TEME, CartesianVector(7000.0, 0.0, 0.0), CartesianVector(0.0, 0.0, 0.0))
        for e in (start, end)
    ]
    target = Ephemeris.from_teme_states("x", states)
    site = CartesianState(start, ReferenceFrame.ITRF, CartesianVector(6378.0, 0.0, 0.0), None)
    observation = TopocentricState(start, TopocentricElements(0.0, 0.0), ReferenceFrame.TEME, site)
    # Within five seconds of the call's start.
    latency = interrupted(lambda: observation.get_sensor_access_report([target] * 5000, start, end, SensorConstraints()), 0.3)
    print("finished" if latency is None else f"interrupted {latency < 4.7}")
    """
    assert interrupt_child(code).stdout.strip() == "interrupted True"


def satellite(member_id, ephemeris_name=None):
    from norvane.bodies import Satellite
    from support.horizon_cases import LEO, tle

    s = Satellite.from_tle(tle(LEO)).with_id(member_id)
    return s.with_ephemeris(EPHEMERIDES[ephemeris_name]) if ephemeris_name else s


@pytest.mark.parametrize("observation", [lambda: horizon_state(1.0, 0.5), lambda: topocentric_state(2.0, 0.3)])
def test_satellite_and_constellation_queries_equal_the_candidate_query(observation):
    from norvane.bodies import Constellation

    observation, gates = observation(), constraints(1.4, 0.0, 60000.0)
    alone = windows(observation.get_sensor_access_to_satellite(satellite("x", "meo"), START, END, gates))
    assert alone == windows(observation.get_sensor_access_report([EPHEMERIDES["meo"]], START, END, gates)) and alone
    tracked = observation.get_sensor_access_to_satellite(satellite("x", "leo"), START, END, gates, EPHEMERIDES["meo"])
    assert windows(tracked) == windows(
        observation.get_sensor_access_report([EPHEMERIDES["leo"]], START, END, gates, EPHEMERIDES["meo"])
    )
    with pytest.raises(ValueError, match=r"^satellite 'x' has no cached ephemeris; call cache_ephemeris\(start, end"):
        observation.get_sensor_access_to_satellite(satellite("x"), START, END, gates)

    constellation = Constellation()
    # Inserted out of id order; "a" is a prefix of "ab" and comes first.
    for member_id, name in (("c", "geo"), ("ab", "leo"), ("a", "meo")):
        constellation[member_id] = satellite(member_id, name)
    report = observation.get_sensor_access_to_constellation(constellation, START, END, gates)
    expected = observation.get_sensor_access_report([EPHEMERIDES[n] for n in ("meo", "leo", "geo")], START, END, gates)
    assert windows(report) == windows(expected)
    order = [("meo", "leo", "geo").index(w[0]) for w in windows(report)]
    assert order == sorted(order) and len(set(order)) >= 2
    assert observation.get_sensor_access_to_constellation(Constellation(), START, END, gates).accesses == []
    with pytest.raises(ValueError, match="^start epoch must be <= end epoch$"):
        observation.get_sensor_access_to_constellation(Constellation(), END, START, gates)

    partial = Constellation()
    for member_id, name in (("c", None), ("b", "leo"), ("a", None)):
        partial[member_id] = satellite(member_id, name)
    with pytest.raises(ValueError, match="^satellite 'a' has no cached ephemeris"):
        observation.get_sensor_access_to_constellation(partial, START, END, gates)
    with pytest.raises(TypeError, match="constellation"):
        observation.get_sensor_access_to_constellation([EPHEMERIDES["meo"]], START, END, gates)
    with pytest.raises(TypeError, match="satellite"):
        observation.get_sensor_access_to_satellite(EPHEMERIDES["meo"], START, END, gates)


def test_constellation_query_logs_entry_and_exit(caplog):
    import logging

    import norvane
    from norvane.bodies import Constellation

    constellation = Constellation()
    constellation["m"] = satellite("m", "meo")
    previous = norvane.get_native_log_level()
    norvane.set_native_log_level("debug")
    try:
        with caplog.at_level(logging.DEBUG, logger="norvane"):
            topocentric_state(2.0, 0.3).get_sensor_access_to_constellation(
                constellation, START, END, constraints(1.4, 0.0, 60000.0)
            )
    finally:
        norvane.set_native_log_level(previous)
    texts = [(r.name, r.getMessage()) for r in caplog.records]
    assert any(
        n.endswith("topocentric_state")
        and m.startswith("TopocentricState::get_sensor_access_to_constellation: entry sat_count=1 window=[")
        and m.endswith("tracking=false")
        for n, m in texts
    ), texts
    assert any(
        n.endswith("elements") and m == 'collect_sorted_constellation_ephemerides: collected 1 ephemerides ["m"]'
        for n, m in texts
    ), texts
    assert any(m.startswith("TopocentricState::get_sensor_access_to_constellation: exit sat_count=1") for _, m in texts)


def test_candidate_count_is_bounded_before_the_scan():
    observation = horizon_state(1.0, 0.5)
    with pytest.raises(ValueError, match="^an access batch of 1000001 targets exceeds the limit of 1000000$"):
        observation.get_sensor_access_report([EPHEMERIDES["meo"]] * 1_000_001, START, END, constraints(1.0, 0.0, 1e5))


def test_no_bore_outside_the_tracked_table():
    short, _ = fixtures(7200.0)
    gates = constraints(1.5, 0.0, 60000.0)
    report = horizon_state(0.0, 0.0).get_sensor_access_report([EPHEMERIDES["leo"]], START, END, gates, short["meo"])
    full = horizon_state(0.0, 0.0).get_sensor_access_report([EPHEMERIDES["leo"]], START, END, gates, EPHEMERIDES["meo"])
    inside = [w for w in windows(full) if w[2] <= 7200.0]
    assert len(inside) < len(windows(full))
    assert windows(report) == inside


SUN_GAP_RUN = """
import math, os, sys
sys.path.insert(0, {tests!r})
from support.sgp4_cases import with_checksum
from norvane.bodies import Satellite, SensorConstraints
from norvane.elements import TLE, CartesianState, CartesianVector, HorizonElements, HorizonState
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

l1 = with_checksum("1 40000U 18001A   18151.70000000  .00000000  00000-0  35000-4 0  9990")
l2 = with_checksum("2 40000  51.6412 210.2000 0003900  90.1000 270.0500 15.54100000    00")
start, end = ModifiedJulianDate(58270, 0, TimeSystem.UTC), ModifiedJulianDate(58271, 0, TimeSystem.UTC)
satellite = Satellite.from_tle(TLE(l1, l2))
satellite.cache_ephemeris(start, end, TimeSpan.from_seconds(10.0))
a, f = 6378.137, 1 / 298.257223563
lat, lon = math.radians(-30.0), math.radians(120.0)
n = a / math.sqrt(1 - f * (2 - f) * math.sin(lat) ** 2)
site = CartesianVector(n * math.cos(lat) * math.cos(lon), n * math.cos(lat) * math.sin(lon),
                       n * (1 - f) ** 2 * math.sin(lat))
observer = HorizonState(start, HorizonElements(0.0, 0.5), CartesianState(start, ReferenceFrame.ITRF, site, None))
gates = SensorConstraints(math.pi, math.radians(40.0), math.pi / 2 + math.radians(5.0), 0.0, math.inf, False, True,
                          None)
for w in observer.get_sensor_access_to_satellite(satellite, start, end, gates).accesses:
    print((w.start_epoch - start).in_seconds(), (w.end_epoch - start).in_seconds())
"""


def test_a_sun_keep_out_gap_shorter_than_a_sample_splits_the_window(tmp_path):
    # A station-like orbit over (-30°, 120°) on 2018-06-01 with its line of sight within 40° of the
    # Sun for 20.7 s, between two samples: pointing at the Sun is no access. Reference edges of
    # that gap from an independent fine-grid computation: 10,745.564 s and 10,766.238 s.
    from support.paths import DATA, TESTS
    from support.processes import run_python

    tables = shutil.copytree(os.path.join(DATA, "eop"), tmp_path / "eop")
    shutil.copy(os.path.join(DATA, "eop_2018", "finals.1980"), tables / "finals.1980")
    out = run_python(SUN_GAP_RUN.format(tests=TESTS), env={"NORVANE_ASSET_DIRECTORY": str(tables)}).stdout
    got = [tuple(float(x) for x in line.split()) for line in out.strip().splitlines()]
    gaps = [(a[1], b[0]) for a, b in zip(got, got[1:])]
    assert len(got) == 5, got
    assert gaps[0] == pytest.approx((10745.564, 10766.238), abs=1e-3)
