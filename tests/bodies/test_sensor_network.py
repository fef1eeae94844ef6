"""SensorNetwork as a container of copies, and the access fill of a scheduling context: the same
entries in the same order on pools of 1, 2 and 8 threads (fresh processes)."""

import math

import pytest

from norvane.bodies import GroundStation, Satellite, Sensor, SensorNetwork
from norvane.elements import TLE, GeodeticPosition
from support.paths import TESTS
from support.processes import run_python
from support.sgp4_cases import ISS

LINE1, LINE2 = ISS


def test_network_holds_independent_copies():
    network = SensorNetwork()
    assert network.ground_stations == [] and network.observer_satellites == []
    station = GroundStation(GeodeticPosition(0.3, 1.2, 0.1))
    sensor = Sensor()
    sensor.id = "first"
    station.add_sensor(sensor)
    network.add_ground_station(station)
    network.add_ground_station(station)
    station.add_sensor(Sensor())
    network.ground_stations[0].add_sensor(Sensor())
    stations = network.ground_stations
    assert len(stations) == 2 and stations[0] is not stations[1]
    assert [[s.id for s in st.sensors] for st in stations] == [["first"], ["first"]]
    observer = Satellite.from_tle(TLE(LINE1, LINE2))
    network.add_observer_satellite(observer)
    observer.add_sensor(sensor)
    (copy,) = network.observer_satellites
    assert copy.id == observer.id and copy.sensors == []


def checksum(line):
    total = sum(int(c) if c.isdigit() else 1 if c == "-" else 0 for c in line[:68])
    return line[:68] + str(total % 10)


def element_set(k):
    """A LEO element set per k: 12 planes of raan and 3 phases, two inclinations."""
    inclination = 51.6 if k % 2 else 97.8
    raan = 30.0 * (k % 12)
    anomaly = 120.0 * (k // 12)
    line1 = checksum(f"1 {70000 + k:05d}U 17001A   17001.50000000  .00000000  00000-0  00000-0 0  9990")
    line2 = checksum(
        f"2 {70000 + k:05d} {inclination:8.4f} {raan:8.4f} 0010000  90.0000 {anomaly:8.4f} 15.20000000    00"
    )
    return [f"target-{k}", line1, line2]


SCRIPT = """
import sys, hashlib
sys.path.insert(0, {tests!r})
import _norvane_testing as t
threads, failed, entries = t.scheduling_access_fill({threads}, {stations!r}, {observers!r}, {ids!r}, {sensors!r},
                                                     {targets!r}, (57755, 0), (57756, 0))
windows = sum(len(e[4]) for e in entries)
print(threads, len(entries), windows, failed, hashlib.sha256(repr(entries).encode()).hexdigest())
"""


def test_access_fill_is_identical_for_any_pool_size():
    rad = math.pi / 180.0
    stations = [(-31.95 * rad, 115.86 * rad, 0.02), (40.0 * rad, -105.27 * rad, 1.6)]
    observers = [element_set(99)]
    # Host index, maximum range [km], minimum Earth angle [rad], sensor eclipse allowed, minimum duration [s].
    ids = ["wide", "dark", "co", "eye"]
    sensors = [
        (0, 3000.0, 95.0 * rad, 1.0, 0.0),
        (0, 2500.0, 92.0 * rad, 0.0, 120.0),
        (1, 3500.0, 93.0 * rad, 1.0, 0.0),
        (2, 5000.0, 0.0, 1.0, 0.0),
    ]
    targets = [element_set(k) for k in range(36)] + [element_set(3)]  # one target requested twice
    outputs = {}
    # The digest covers every field of every entry: ids, spans, windows and first lines of sight.
    for threads in (1, 2, 8):
        code = SCRIPT.format(
            tests=TESTS,
            threads=threads,
            stations=stations,
            observers=observers,
            ids=ids,
            sensors=sensors,
            targets=targets,
        )
        pool, pairs, windows, failed, digest = run_python(code).stdout.split(maxsplit=4)
        assert int(pool) == threads
        outputs[threads] = (pairs, windows, failed, digest)
    assert len(set(outputs.values())) == 1, outputs
    pairs, windows, failed, _ = outputs[1]
    assert int(pairs) == 4 * 36 and failed.strip() == "[]"
    assert int(windows) > 100


def decayed_element_set():
    """Perigee below the Earth's surface: the propagator refuses it."""
    line1 = checksum("1 79999U 17001A   17001.50000000  .00000000  00000-0  00000-0 0  9990")
    line2 = checksum("2 79999  51.6000  10.0000 2500000  90.0000  10.0000 15.20000000    00")
    return ["decayed", line1, line2]


def test_a_target_that_fails_to_propagate_is_left_out_and_logged(testing_module, caplog):
    site = [(0.5, 1.0, 0.0)]
    sensors = [(0, 3000.0, 0.0, 1.0, 0.0), (0, 2000.0, 0.0, 1.0, 0.0)]
    targets = [element_set(1), decayed_element_set(), element_set(2)]
    testing_module.set_level(4)  # debug, in the test module's own copy of the core
    try:
        with caplog.at_level("DEBUG", logger="norvane.bodies.sensor_network"):
            _, failed, entries = testing_module.scheduling_access_fill(
                0, site, [], ["a", "b"], sensors, targets, (57755, 0), (57755, 3600 * 10**9)
            )
    finally:
        testing_module.set_level(3)
    assert failed == ["decayed"]
    assert [(e[0], e[1]) for e in entries] == [
        ("a", "target-1"),
        ("a", "target-2"),
        ("b", "target-1"),
        ("b", "target-2"),
    ]
    records = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "norvane.bodies.sensor_network"]
    assert records[0][0] == "DEBUG" and records[0][1].startswith(
        "Skipped target decayed in scheduler ephemeris preload: "
    )
    assert records[1] == ("WARNING", "scheduler ephemeris preload: 2/3 targets propagated, 1 skipped")
    # A failing observer satellite fails the whole build with its own text.
    with pytest.raises(ValueError, match="could not initialise its SGP4 propagator"):
        testing_module.scheduling_access_fill(
            0, site, [decayed_element_set()], ["a"], [(1, 3000.0, 0.0, 1.0, 0.0)], targets, (57755, 0), (57756, 0)
        )
