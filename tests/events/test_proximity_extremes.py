"""The minimum and maximum of every proximity event a constellation screen reports come from the
satellites' propagators, not from the arcs the screen or the caller cached: co-planar overtakes,
circular and eccentric, screened one satellite against the members and pair by pair, with none,
some and all of the population cached, against python-sgp4 with scipy."""

import numpy as np
import pytest
from scipy.optimize import minimize_scalar

from norvane.bodies import Constellation
from norvane.time import TimeSpan
from support.encounter_cases import epoch_at, satellite, separation, tle_lines

START_S = 0.0
END_S = 6 * 3600.0
TOLERANCE_KM = 0.010

# One plane, the second satellite a little behind and a little faster, so it overtakes the first
# within the window while their eccentricities make the range swing every orbit: on 300 s arcs
# the eccentric pair's minimum comes out about 100 m low.
GEOMETRIES = {
    "circular": (
        tle_lines(91001, 51.6, 100.0, 0.0, 15.5, eccentricity="0001000"),
        tle_lines(91002, 51.6, 100.0, 359.99, 15.5008, eccentricity="0002000"),
    ),
    "eccentric": (
        tle_lines(91003, 51.6, 100.0, 0.0, 15.9, eccentricity="0200000"),
        tle_lines(91004, 51.6, 100.0, 359.995, 15.9005, eccentricity="0200500"),
    ),
}
CACHE_STEP = TimeSpan.from_seconds(60.0)


def true_extremes(a, b):
    """(minimum, maximum) km of the pair's separation over the window: every second, the best
    sample of each refined by scipy."""
    grid = np.arange(START_S, END_S + 0.5, 1.0)
    d = separation(a, b, grid)
    extremes = []
    for sign in (1.0, -1.0):
        k = int(np.argmin(sign * d))
        lo, hi = max(grid[k] - 1.0, START_S), min(grid[k] + 1.0, END_S)
        found = minimize_scalar(
            lambda t: sign * separation(a, b, t)[0], bounds=(lo, hi), method="bounded", options={"xatol": 1e-6}
        )
        extremes.append(sign * min(found.fun, sign * d[k]))
    return extremes


@pytest.fixture(scope="module")
def truths():
    return {name: true_extremes(*pair) for name, pair in GEOMETRIES.items()}


def member(lines, sat_id, cached):
    sat = satellite(lines, sat_id)
    if cached:
        sat.cache_ephemeris(epoch_at(START_S), epoch_at(END_S), CACHE_STEP)
    return sat


def population(members, cached):
    constellation = Constellation()
    for sat_id, lines in members.items():
        constellation[sat_id] = satellite(lines, sat_id)
    if cached:
        constellation.cache_ephemeris(epoch_at(START_S), epoch_at(END_S), CACHE_STEP)
    return constellation


def threshold_for(truth):
    # Above the largest separation, with room for no more: the pair stays within it.
    return truth[1] + 1.0


def check(report, truth, count=1):
    assert len(report.events) == count
    for event in report.events:
        assert event.minimum_distance == pytest.approx(truth[0], abs=TOLERANCE_KM)
        assert event.maximum_distance == pytest.approx(truth[1], abs=TOLERANCE_KM)


@pytest.mark.parametrize("satellite_cached", [False, True], ids=["satellite uncached", "satellite cached"])
@pytest.mark.parametrize("members_cached", [False, True], ids=["members uncached", "members cached"])
@pytest.mark.parametrize("geometry", list(GEOMETRIES))
def test_vs_one_locates_the_extremes_on_the_propagators(truths, geometry, members_cached, satellite_cached):
    a, b = GEOMETRIES[geometry]
    truth = truths[geometry]
    constellation = population({"B": b}, members_cached)
    other = member(a, "A", satellite_cached)
    report = constellation.get_proximity_report_vs_one(other, epoch_at(START_S), epoch_at(END_S), threshold_for(truth))
    check(report, truth)


@pytest.mark.parametrize("cached", [False, True], ids=["screen's arcs", "caller's cache"])
@pytest.mark.parametrize("geometry", list(GEOMETRIES))
def test_vs_many_locates_the_extremes_on_the_propagators(truths, geometry, cached):
    a, b = GEOMETRIES[geometry]
    truth = truths[geometry]
    threshold = threshold_for(truth)
    within = population({"A": a, "B": b}, cached)
    check(within.get_proximity_report_vs_many(epoch_at(START_S), epoch_at(END_S), threshold), truth)
    # Across two constellations, one cached by the caller and the other left to the screen.
    first = population({"A": a}, cached)
    second = population({"B": b}, not cached)
    check(first.get_proximity_report_vs_many(epoch_at(START_S), epoch_at(END_S), threshold, second), truth)


@pytest.mark.parametrize("geometry", list(GEOMETRIES))
def test_a_pair_that_leaves_the_threshold_by_metres_is_not_reported(truths, geometry):
    # The arcs decide with a widened gate; the propagators decide the event itself.
    a, b = GEOMETRIES[geometry]
    truth = truths[geometry]
    below = truth[1] - 0.02
    constellation = population({"B": b}, True)
    report = constellation.get_proximity_report_vs_one(satellite(a, "A"), epoch_at(START_S), epoch_at(END_S), below)
    assert report.events == []
    pair = population({"A": a, "B": b}, False)
    assert pair.get_proximity_report_vs_many(epoch_at(START_S), epoch_at(END_S), below).events == []
