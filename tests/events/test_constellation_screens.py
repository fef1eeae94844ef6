"""Constellation screens: the pair sets, times and distances of the close-approach screens
against a brute-force python-sgp4 oracle on a crowded 200-member population, their independence
of the thread count, and the proximity, maneuver and one-satellite forms."""

import logging
import math

import numpy as np
import pytest

from norvane.bodies import Constellation, Satellite
from norvane.elements import CartesianState, CartesianVector, Ephemeris
from norvane.enums import ReferenceFrame
from norvane.time import TimeSpan
from support.encounter_cases import (
    PRIMARY,
    SECONDARY,
    brute_force_pairs,
    cached_track,
    catalogue,
    constellation,
    epoch_at,
    satellite,
    seconds_of,
    state_of,
    two_body_states,
)
from support.processes import run_python

START_S, END_S, GATE = 0.0, 7200.0, 50.0
WINDOW = (epoch_at(START_S), epoch_at(END_S))
MINUTE = TimeSpan.from_seconds(60.0)
SETS = catalogue(201)
PROBE = SETS.pop("S0200")
BORDER_KM = 0.05  # pairs this close to the gate may fall either side of it


@pytest.fixture(scope="module")
def truth():
    return {
        "within": brute_force_pairs(SETS, None, START_S, END_S, GATE),
        "probe": brute_force_pairs(SETS, {"probe": PROBE}, START_S, END_S, GATE),
    }


def cached_population(ids):
    population = constellation({i: SETS[i] for i in ids})
    population.cache_ephemeris(*WINDOW, MINUTE)
    return population


def assert_matches(approaches, expected, least=20):
    sure = {pair for pair, (_, km) in expected.items() if km <= GATE - BORDER_KM}
    either = {pair for pair, (_, km) in expected.items() if abs(km - GATE) < BORDER_KM}
    found = {(a.primary_id, a.secondary_id): a for a in approaches}
    assert len(found) == len(approaches)  # at most one approach per pair
    assert sure <= set(found) and set(found) - sure <= either
    for pair in sure:
        tca_s, km = expected[pair]
        assert abs(seconds_of(found[pair].epoch) - tca_s) < 0.010, pair
        assert abs(found[pair].distance - km) < 0.005, pair
    assert len(sure) >= least  # the population is crowded enough to mean something


def test_screen_within_finds_the_brute_force_pairs(truth):
    population = cached_population(SETS)
    report = population.get_ca_report_vs_many(*WINDOW, GATE)
    assert (report.start, report.end, report.distance_threshold) == (*WINDOW, GATE)
    assert_matches(report.close_approaches, truth["within"])
    pairs = [(a.primary_id, a.secondary_id) for a in report.close_approaches]
    assert pairs == sorted(pairs)


def test_cross_screen_pairs_members_of_the_two_sides_only(truth):
    ids = sorted(SETS)
    this, other = cached_population(ids[0::2]), cached_population(ids[1::2])
    report = this.get_ca_report_vs_many(*WINDOW, GATE, other)
    expected = {}
    for (a, b), value in truth["within"].items():
        if (ids.index(a) % 2, ids.index(b) % 2) == (0, 1):
            expected[(a, b)] = value
        elif (ids.index(a) % 2, ids.index(b) % 2) == (1, 0):
            expected[(b, a)] = value
    assert_matches(report.close_approaches, expected)


@pytest.mark.parametrize("probe_offset_s", [0.0, 30.0])
def test_screen_against_one_satellite_finds_the_brute_force_pairs(truth, probe_offset_s):
    # A probe cached on a grid 30 s off the members' must not be scanned knot against knot.
    population = cached_population(SETS)
    probe = satellite(PROBE, "probe")
    probe.cache_ephemeris(epoch_at(START_S - probe_offset_s), epoch_at(END_S + 120.0 - probe_offset_s), MINUTE)
    report = population.get_ca_report_vs_one(probe, *WINDOW, GATE)
    expected = {(member, "probe"): value for (member, _), value in truth["probe"].items()}
    assert_matches(report.close_approaches, expected, least=4)


def test_screen_results_do_not_depend_on_the_thread_count():
    code = """
        import norvane
        norvane.set_thread_count({threads})
        from support.encounter_cases import catalogue, constellation, epoch_at
        population = constellation(catalogue(200))
        report = population.get_ca_report_vs_many(epoch_at(0.0), epoch_at(7200.0), 50.0)
        for a in report.close_approaches:
            print(a.primary_id, a.secondary_id, a.epoch.days, a.epoch.nanoseconds, repr(a.distance))
        report = population.get_proximity_report_vs_many(epoch_at(0.0), epoch_at(600.0), 200.0)
        for e in report.events:
            print(e.primary_id, e.secondary_id, repr(e.minimum_distance), repr(e.maximum_distance))
    """
    import os

    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = {"PYTHONPATH": tests}
    one = run_python(code.format(threads=1), env=env).stdout
    eight = run_python(code.format(threads=8), env=env).stdout
    assert one == eight and one.count("\n") > 20


def test_vs_one_leaves_the_satellite_as_it_was():
    population = cached_population(sorted(SETS)[:20])
    probe = satellite(PROBE, "probe")
    assert probe.ephemeris is None
    first = population.get_ca_report_vs_one(probe, *WINDOW, GATE)
    # The 300 s arc the screen builds stays on its copy: left on the satellite, it would answer
    # its later state queries up to a few hundred metres off its own propagator.
    assert probe.ephemeris is None
    again = population.get_ca_report_vs_one(probe, *WINDOW, GATE)
    assert [a.distance for a in again.close_approaches] == [a.distance for a in first.close_approaches]
    cached = satellite(PROBE, "probe")
    cached.cache_ephemeris(*WINDOW, MINUTE)
    before = cached.ephemeris.get_states()
    population.get_ca_report_vs_one(cached, *WINDOW, GATE)
    assert [s.epoch for s in cached.ephemeris.get_states()] == [s.epoch for s in before]
    with pytest.raises(TypeError):
        population.get_ca_report_vs_one(probe, *WINDOW, GATE, device=None)


def test_screens_of_tiny_populations_and_same_ids():
    single = cached_population(["S0000"])
    assert single.get_ca_report_vs_many(*WINDOW, GATE).close_approaches == []
    assert single.get_proximity_report_vs_many(*WINDOW, GATE).events == []
    # A member is never screened against a satellite with its id, nor against its namesake.
    member = satellite(SETS["S0000"], "S0000")
    assert single.get_ca_report_vs_one(member, *WINDOW, 1e6).close_approaches == []
    twin = cached_population(["S0000"])
    assert single.get_ca_report_vs_many(*WINDOW, 1e6, twin).close_approaches == []


def test_proximity_screens_report_pairs_that_stay_together():
    # Two members on one orbit a few km apart in phase stay together; the rest drift away.
    sets = {"near-a": SETS["S0000"], "near-b": SETS["S0000"], "far": SETS["S0001"]}
    population = constellation(sets)
    population.cache_ephemeris(epoch_at(0.0), epoch_at(1800.0), MINUTE)
    report = population.get_proximity_report_vs_many(epoch_at(0.0), epoch_at(1800.0), 1.0)
    [event] = report.events
    assert (event.primary_id, event.secondary_id) == ("near-a", "near-b")
    assert (event.minimum_distance, event.maximum_distance) == (0.0, 0.0)
    report = population.get_proximity_report_vs_one(
        satellite(SETS["S0000"], "probe"), epoch_at(0.0), epoch_at(1800.0), 1.0
    )
    assert [(e.primary_id, e.secondary_id) for e in report.events] == [("near-a", "probe"), ("near-b", "probe")]


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        if record.name == "norvane.bodies.constellation":
            self.lines.append(record.getMessage())


def test_maneuver_screen_matches_ids_in_byte_order_and_logs_counts():
    current = Constellation()
    future = Constellation()
    for sat_id, key in (("b", "S0001"), ("a", "S0002"), ("ab", "S0003"), ("only-now", "S0004")):
        current[sat_id] = satellite(SETS[key], sat_id)
    for sat_id, key in (("ab", "S0003"), ("a", "S0002"), ("b", "S0001"), ("only-later", "S0005")):
        future[sat_id] = satellite(SETS[key], sat_id)
    handler = Records()
    logging.getLogger("norvane").addHandler(handler)
    try:
        report = current.get_maneuver_events(future, epoch_at(0.0), epoch_at(1800.0), 1.0, 0.0)
    finally:
        logging.getLogger("norvane").removeHandler(handler)
    # Identical twins meet at the window start with no velocity jump.
    assert [(m.satellite_id, tuple(m.delta_v)) for m in report.maneuvers] == [
        (i, (0.0, 0.0, 0.0)) for i in ("a", "ab", "b")
    ]
    assert report.maneuvers[0].epoch == epoch_at(0.0)
    assert (report.distance_threshold, report.velocity_threshold) == (1.0, 0.0)
    assert "3 satellites matched between current and future constellations" in handler.lines
    assert "Screening 4 current satellites against 4 future satellites for maneuver events" in handler.lines
    assert current.get_maneuver_events(future, epoch_at(0.0), epoch_at(1800.0), 1.0, 1e-6).maneuvers == []
    # The constellation itself is already borrowed by the call.
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        current.get_maneuver_events(current, epoch_at(0.0), epoch_at(1800.0), 1.0, 0.0)
    with pytest.raises(TypeError, match="future_sats"):
        current.get_maneuver_events(None, epoch_at(0.0), epoch_at(1800.0), 1.0, 0.0)


def straight_track(sat_id, offset_km, velocity_km_s, knots=11):
    """A satellite whose cache moves on a straight line through (7000, offset, 0) at t = 0,
    knots every 60 s."""
    states = [
        CartesianState(
            epoch_at(60.0 * k),
            ReferenceFrame.TEME,
            CartesianVector(7000.0 + velocity_km_s[0] * 60.0 * k, offset_km + velocity_km_s[1] * 60.0 * k, 0.0),
            CartesianVector(*velocity_km_s, 0.0),
        )
        for k in range(knots)
    ]
    return Satellite().with_id(sat_id).with_ephemeris(Ephemeris.from_teme_states(sat_id, states))


@pytest.mark.parametrize("start_s", [0.0, 330.0])
def test_knot_scan_and_pairwise_search_agree_on_straight_tracks(start_s):
    # The member passes the probe 3 km off exactly at a knot (300 s): the epoch is that knot's,
    # not an interior point. From 330 s the pair only separates: the run of knots bracketing the
    # window starts at the 300 s knot, which is closer still but outside the window, so the
    # window's start is reported.
    probe = straight_track("probe", 0.0, (0.0, 0.0))
    member = (
        Satellite()
        .with_id("m")
        .with_ephemeris(
            Ephemeris.from_teme_states(
                "m",
                [
                    CartesianState(
                        epoch_at(60.0 * k),
                        ReferenceFrame.TEME,
                        CartesianVector(7003.0, -3.0 + 0.01 * 60.0 * k, 0.0),
                        CartesianVector(0.0, 0.01, 0.0),
                    )
                    for k in range(11)
                ],
            )
        )
    )
    population = Constellation()
    population["m"] = member
    window = (epoch_at(start_s), epoch_at(600.0))
    scanned = population.get_ca_report_vs_one(probe, *window, 10.0).close_approaches
    searched = member.get_close_approach(probe, *window, 10.0)
    deepest_s = max(300.0, start_s)
    for found in (scanned[0], searched):
        assert found.epoch == epoch_at(deepest_s)
        assert found.distance == pytest.approx(math.hypot(3.0, 0.01 * (deepest_s - 300.0)), abs=1e-9)
    # A gate equal to the distance reports it; a hair below does not.
    exact = searched.distance
    assert member.get_close_approach(probe, *window, exact) is not None
    assert member.get_close_approach(probe, *window, exact * (1 - 1e-12)) is None
    assert population.get_ca_report_vs_one(probe, *window, exact * (1 - 1e-12)).close_approaches == []


def test_a_declared_window_without_covering_arcs_is_cached_before_screening(truth):
    # The window is declared but no member holds an arc: the screen caches them (at its own
    # 300 s step) rather than trusting the declaration, and finds the brute-force pairs.
    population = constellation(SETS)
    population.set_ephemeris_cache_range(*WINDOW)
    report = population.get_ca_report_vs_many(*WINDOW, GATE)
    assert population["S0000"].ephemeris is not None
    found = {(a.primary_id, a.secondary_id): a for a in report.close_approaches}
    expected = truth["within"]
    sure = {pair for pair, (_, km) in expected.items() if km <= GATE - BORDER_KM}
    either = {pair for pair, (_, km) in expected.items() if abs(km - GATE) < BORDER_KM}
    assert sure <= set(found) and set(found) - sure <= either
    for pair in sure:
        assert abs(found[pair].distance - expected[pair][1]) < 0.1, pair


def test_the_interpolation_error_of_the_default_cache_decides_no_pair_at_the_gate(truth):
    """Arcs on the default 300 s grid are off by up to hundreds of metres between knots. They only
    decide which pairs are located: every reported approach is the true one, and a gate set just
    above or below a pair's true distance keeps or drops it."""

    def screened(gate):
        population = constellation(SETS)
        return {
            (a.primary_id, a.secondary_id): a for a in population.get_ca_report_vs_many(*WINDOW, gate).close_approaches
        }

    within = {pair: found for pair, found in truth["within"].items() if found[1] < GATE}
    found = screened(GATE + 10.0)
    for pair, (tca, km) in within.items():
        assert abs(found[pair].distance - km) < 2e-4, pair
        assert abs(seconds_of(found[pair].epoch) - tca) < 0.01, pair
    for pair in (min(within, key=lambda p: within[p][1]), max(within, key=lambda p: within[p][1])):
        true_km = within[pair][1]
        assert pair in screened(true_km + 1e-3) and pair not in screened(true_km - 1e-3), pair


def test_screens_name_members_by_key_when_two_carry_one_id():
    population = Constellation()
    population["first"] = satellite(PRIMARY, "same")
    population["second"] = satellite(SECONDARY, "same")
    day = (epoch_at(0.0), epoch_at(86400.0))
    for prepare in (lambda: None, lambda: population.cache_ephemeris(*day, MINUTE)):
        prepare()
        report = population.get_ca_report_vs_many(*day, 50.0)
        assert [(a.primary_id, a.secondary_id) for a in report.close_approaches] == [("first", "second")]
    future = Constellation()
    future["first"] = satellite(PRIMARY, "same")
    [event] = population.get_maneuver_events(future, *day, 1.0, 0.0).maneuvers
    assert event.satellite_id == "first"


def test_maneuver_screen_compares_a_coarse_element_set_arc_with_a_fine_twin_on_one_grid():
    """The member is an element set, cached by the screen on its default 300 s grid; its
    post-burn twin is a two-body arc on 30 s knots. Compared knot for knot on one fine grid,
    the burn's epoch and velocity jump come back."""
    burn_s, end_s = 2717.0, 5400.0
    r, v = state_of(PRIMARY, burn_s)
    delta_v = np.array([0.6e-3, -0.3e-3, 0.5e-3])  # km/s, about 0.84 m/s
    grid = np.arange(0.0, end_s + 1.0, 30.0)
    rows = two_body_states(np.concatenate([r, v + delta_v]), burn_s, grid)
    current = Constellation()
    current["a"] = satellite(PRIMARY, "a")
    future = Constellation()
    future["a"] = cached_track("a", rows, grid)
    window = (epoch_at(0.0), epoch_at(end_s))
    [event] = current.get_maneuver_events(future, *window, 1.0, 0.1).maneuvers
    assert abs(seconds_of(event.epoch) - burn_s) < 0.5
    assert np.allclose(tuple(event.delta_v), delta_v * 1000.0, atol=0.02, rtol=0.0)
