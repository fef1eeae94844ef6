"""Checks of a mixed constellation (classic and extended-theory element sets, Gauss-Jackson
vectors, a member without a source), run by test_constellation_mixed.py in a fresh interpreter
whose asset directory holds the Sun and Moon tables the integrated members read."""

import logging
import math

import numpy as np

from norvane.bodies import Constellation, Satellite
from norvane.elements import TLE, CartesianState, CartesianVector
from norvane.enums import DevicePreference, ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

TARGET = "norvane.bodies.constellation"
# Inside the Sun and Moon tables and the Earth-orientation and space-weather fixtures.
EPOCH = ModifiedJulianDate(58700, 0, TimeSystem.UTC)
START = EPOCH + TimeSpan.from_minutes(10.0)
END = START + TimeSpan.from_hours(1.0)
STEP = TimeSpan.from_seconds(60.0)
DEVICES = {"CPU": DevicePreference.CPU, "Auto": DevicePreference.Auto}


def tle(ephemeris_type, number, mean_motion="15.50000000", inclination="51.6400"):
    def checksum(line):
        return str(sum(int(c) if c.isdigit() else c == "-" for c in line[:68]) % 10)

    l1 = f"1 {number}U 98067A   19217.00000000  .00000000  00000-0  00000-0 {ephemeris_type}  999"
    l2 = f"2 {number} {inclination:>8} 208.9163 0006317  69.9862  25.2906 {mean_motion}10000"
    return TLE(l1 + checksum(l1), l2 + checksum(l2))


def orbit(radius, inclination):
    speed = math.sqrt(398600.4415 / radius)
    return CartesianState(
        EPOCH,
        ReferenceFrame.TEME,
        CartesianVector(radius, 0.0, 0.0),
        CartesianVector(0.0, speed * math.cos(inclination), speed * math.sin(inclination)),
    )


ANALYTIC = ("sgp4", "xp")
INTEGRATED = ("gj-low", "gj-high", "renamed")


def members():
    """Fresh satellites each time: a member's own propagation must not see the constellation's."""
    return {
        "sgp4": Satellite.from_tle(tle(0, "25544")).with_id("sgp4"),
        "xp": Satellite.from_tle(tle(4, "25545", mean_motion="14.20000000")).with_id("xp"),
        "gj-low": Satellite().with_id("gj-low").with_cartesian_state(orbit(6878.0, 0.9)),
        "gj-high": Satellite().with_id("gj-high").with_cartesian_state(orbit(7300.0, 1.7)),
        # Keyed apart from its own id: batched, matched and counted by the key.
        "renamed": Satellite().with_id("own-id").with_cartesian_state(orbit(7000.0, 0.3)),
        "none": Satellite().with_id("none"),
    }


def population():
    constellation = Constellation()
    for key, member in members().items():
        constellation[key] = member
    return constellation


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        if record.name == TARGET:
            self.lines.append((record.levelname, record.getMessage()))


def captured(call):
    handler = Records()
    logger = logging.getLogger("norvane")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    try:
        call()
    finally:
        logger.removeHandler(handler)
    return handler.lines


def positions(ephemeris):
    return np.array(ephemeris.positions).reshape(-1, 3)


def own_states_at(key, epochs):
    satellite = members()[key]
    return np.array([tuple(satellite.get_state_at_epoch(t).position) for t in epochs])


def assert_matches_own_propagation(key, arc, batch_arc=False):
    """Analytic members and the members integrated one by one give the member's own window arc;
    a batch-integrator arc of a report lies on the request grid and equals the member's own states
    there."""
    own = members()[key]
    own.cache_ephemeris(START, END, STEP)
    if key in ANALYTIC or not batch_arc:
        got, expected = positions(arc), positions(own.ephemeris)
        assert got.shape == expected.shape and len(got) > 1, key
        assert np.max(np.abs(got - expected)) <= 1e-9, key
        return
    epochs = [s.epoch for s in arc.get_states()]
    assert epochs[0] <= START and epochs[-1] == END
    assert {(b - a).in_seconds() for a, b in zip(epochs[1:], epochs[2:])} == {STEP.in_seconds()}
    assert np.max(np.abs(positions(arc) - own_states_at(key, epochs))) <= 1e-9, key


def test_cache_ephemeris_matches_each_members_own_propagation(device):
    constellation = population()
    lines = captured(lambda: constellation.cache_ephemeris(START, END, STEP, device=DEVICES[device]))
    assert sorted(constellation) == sorted(members())
    for key in ANALYTIC + INTEGRATED:
        assert_matches_own_propagation(key, constellation[key].ephemeris)
    assert constellation["none"].ephemeris is None
    info = [m for level, m in lines if level == "INFO"]
    cores = info[1].removeprefix("Dispatching 1 TLEs for SGP4 propagation with ")
    assert f"Dispatching 1 TLEs for XP propagation with {cores}" in info
    assert any(m.startswith("Propagated 1 TLEs with XP in ") for m in info)
    # The integrated members are given ten minutes before the window: the batch integrator would
    # give them no arc on the window's grid, so under Auto too they go to the CPU stage.
    assert not any("BatchIntegrator" in m for m in info)
    assert any(m.startswith("Dispatching 4 vectors for numerical propagation with ") for m in info), info
    # The member without a source is not cached: five are, and no window is recorded.
    assert info[-1].startswith("Propagated 5 satellites from ")
    assert constellation.ephemeris_cache_start is None and constellation.ephemeris_cache_end is None


def test_purge_removes_only_the_member_without_a_source():
    for device in DEVICES.values():
        constellation = population()
        constellation.cache_ephemeris(START, END, STEP, purge_on_fail=True, device=device)
        assert sorted(constellation) == sorted(k for k in members() if k != "none")


def test_get_ephemeris_matches_each_members_own_propagation():
    """Reports run under Auto: Gauss-Jackson vectors through the batch integrator."""
    constellation = population()
    lines = captured(lambda: constellation.get_ephemeris(START, END, STEP))
    arcs = constellation.get_ephemeris(START, END, STEP)
    assert sorted(arcs) == sorted(k for k in members() if k != "none")
    for key in ANALYTIC + INTEGRATED:
        assert_matches_own_propagation(key, arcs[key], batch_arc=True)
        assert constellation[key].ephemeris is None
    assert ("INFO", "Ephemeris dispatch: 1 GP, 1 XP, 4 integrator satellites") in lines
    assert ("INFO", "Dispatching 3 vectors for report ephemeris via BatchIntegrator (device=Auto)") in lines


def test_an_xp_member_with_a_cartesian_state_is_propagated_once():
    """The extended-theory batch handles it; the batch integrator does not run it again."""
    constellation = Constellation()
    member = Satellite.from_tle(tle(4, "25545", mean_motion="14.20000000")).with_id("both")
    member.cartesian_state = orbit(7000.0, 0.3)
    constellation["both"] = member
    lines = captured(lambda: constellation.cache_ephemeris(START, END, STEP, device=DevicePreference.Auto))
    assert not any("BatchIntegrator" in m or "numerically" in m for _, m in lines)
    own = Satellite.from_tle(tle(4, "25545", mean_motion="14.20000000"))
    own.cache_ephemeris(START, END, STEP)
    assert np.array_equal(positions(constellation["both"].ephemeris), positions(own.ephemeris))
