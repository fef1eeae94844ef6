"""Pairwise encounter searches of Satellite: closest approach on each of its three evaluation
paths against a brute-force python-sgp4 oracle, proximity over a window, and maneuver detection
against a post-burn twin."""

import math

import numpy as np
import pytest
from sgp4.api import SatrecArray

from norvane.bodies import Satellite
from norvane.time import TimeSpan
from support.encounter_cases import (
    EPOCH_MJD,
    MU,
    PRIMARY,
    SECONDARY,
    brute_force_pairs,
    brute_force_tca,
    cached_track,
    catalogue,
    epoch_at,
    positions,
    satellite,
    seconds_of,
    tle_lines,
    two_body_states,
)
from support.sgp4_cases import oracle, with_checksum

DAY = 86400.0
MINUTE = TimeSpan.from_seconds(60.0)


@pytest.fixture(scope="module")
def truth():
    return brute_force_tca(PRIMARY, SECONDARY, 0.0, DAY)


def cached(lines, sat_id, start_s, end_s, step=MINUTE, frame=None):
    sat = satellite(lines, sat_id)
    sat.cache_ephemeris(epoch_at(start_s), epoch_at(end_s), step, frame)
    return sat


# (primary, secondary, window) builders per evaluation path. The offset grid has the same step
# as the primary's but starts 30 s earlier: pairing knot k with knot k there would compare
# states 30 s apart, so it must take the cached walk.
PATHS = {
    "propagated": lambda t: (satellite(PRIMARY, "a"), satellite(SECONDARY, "b"), (t - 900.0, t + 900.0)),
    "one grid": lambda t: (cached(PRIMARY, "a", 0, DAY), cached(SECONDARY, "b", 0, DAY), (0.0, DAY)),
    "offset grids": lambda t: (cached(PRIMARY, "a", 0, DAY), cached(SECONDARY, "b", -30, DAY + 30), (0.0, DAY)),
    "different steps": lambda t: (
        cached(PRIMARY, "a", 0, DAY),
        cached(SECONDARY, "b", 0, DAY, TimeSpan.from_seconds(45.0)),
        (0.0, DAY),
    ),
}


@pytest.mark.parametrize("path", PATHS)
def test_close_approach_matches_brute_force_on_every_path(path, truth):
    tca_s, distance_km = truth
    a, b, (start_s, end_s) = PATHS[path](tca_s)
    found = a.get_close_approach(b, epoch_at(start_s), epoch_at(end_s), 50.0)
    assert (found.primary_id, found.secondary_id) == ("a", "b")
    assert abs(seconds_of(found.epoch) - tca_s) < 0.010
    assert abs(found.distance - distance_km) < 0.005


def test_close_approach_reports_nothing_beyond_the_threshold(truth):
    tca_s, distance_km = truth
    a, b = satellite(PRIMARY, "a"), satellite(SECONDARY, "b")
    window = (epoch_at(tca_s - 900.0), epoch_at(tca_s + 900.0))
    assert a.get_close_approach(b, *window, distance_km - 0.01) is None
    assert a.get_close_approach(b, *window, distance_km + 0.01) is not None


@pytest.mark.parametrize(
    ("threshold", "end_offset_ns", "text"),
    [
        (-0.5, 0, "distance_threshold must be finite and not negative, got -0.5 km"),
        (math.nan, 0, "distance_threshold must be finite and not negative, got NaN km"),
        (math.inf, 0, "distance_threshold must be finite and not negative, got inf km"),
        (1.0, -1, "start must not come after end; got start 2016-10-31T00:00:00.000000000Z and end "),
    ],
)
def test_searches_refuse_bad_gates_and_reversed_windows(threshold, end_offset_ns, text):
    a, b = satellite(PRIMARY, "a"), satellite(SECONDARY, "b")
    start = epoch_at(0.0)
    end = start + TimeSpan(0, 0) if end_offset_ns == 0 else start - TimeSpan(0, 1)
    for call in (
        lambda: a.get_close_approach(b, start, end, threshold),
        lambda: a.get_proximity_report(b, start, end, threshold),
        lambda: a.get_maneuver_event(b, start, end, threshold, 0.0),
    ):
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value).startswith(text)


def test_threshold_zero_and_empty_window_are_accepted():
    a = satellite(PRIMARY, "a")
    start = epoch_at(100.0)
    found = a.get_close_approach(a.with_id("twin"), start, start, 0.0)
    assert found.distance == 0.0 and found.epoch == start
    assert a.get_close_approach(satellite(SECONDARY, "b"), start, start, 0.0) is None
    report = a.get_proximity_report(a.with_id("twin"), start, start, 0.0)
    [event] = report.events
    assert (event.start_epoch, event.end_epoch, event.maximum_distance) == (start, start, 0.0)


def test_secondary_without_a_source_fails_with_its_propagation_error():
    a = satellite(PRIMARY, "a")
    with pytest.raises(ValueError, match="^Satellite ghost has neither a TLE nor a Cartesian state$"):
        a.get_close_approach(Satellite().with_id("ghost"), epoch_at(0.0), epoch_at(60.0), 1.0)


def oracle_separations(grid):
    r = positions([PRIMARY, SECONDARY], grid)
    return np.linalg.norm(r[0] - r[1], axis=-1)


def separations(a, b, grid):
    def at(sat, t):
        return np.array(tuple(sat.get_state_at_epoch(epoch_at(t)).position))

    return np.array([np.linalg.norm(at(a, t) - at(b, t)) for t in grid])


@pytest.mark.parametrize("path", ["cached", "propagated"])
def test_proximity_catches_a_pair_leaving_the_gate_between_samples(path):
    # The planes cross at the nodes and are far apart a quarter orbit later; samples 600 s apart
    # placed 300 s either side of that maximum hide it, and it must still be located.
    grid = np.arange(0.0, 3000.0, 1.0)
    peak_s = float(grid[np.argmax(oracle_separations(grid))])
    start_s, end_s = peak_s - 900.0, peak_s + 900.0
    if path == "cached":
        a = cached(PRIMARY, "a", start_s, end_s, TimeSpan.from_seconds(600.0))
        b = cached(SECONDARY, "b", start_s, end_s, TimeSpan.from_seconds(600.0))
    else:
        a, b = satellite(PRIMARY, "a"), satellite(SECONDARY, "b")
    fine = np.arange(start_s, end_s + 0.5, 1.0)
    on_samples = separations(a, b, np.arange(start_s, end_s + 0.5, 600.0)).max()
    between = separations(a, b, fine).max() if path == "cached" else oracle_separations(fine).max()
    assert between - on_samples > 1.0  # the fixture really hides the maximum between samples
    window = (epoch_at(start_s), epoch_at(end_s))
    assert a.get_proximity_report(b, *window, (on_samples + between) / 2).events == []
    [event] = a.get_proximity_report(b, *window, between + 1.0).events
    assert (event.start_epoch, event.end_epoch) == window
    assert abs(event.maximum_distance - between) < 0.005
    assert event.minimum_distance == pytest.approx(separations(a, b, fine).min(), abs=0.005)


def test_proximity_of_co_located_pair_spans_the_window():
    a = cached(PRIMARY, "a", 0, 3600.0)
    report = a.get_proximity_report(a.with_id("same"), epoch_at(0.0), epoch_at(3600.0), 0.0)
    [event] = report.events
    assert (event.primary_id, event.secondary_id) == ("a", "same")
    assert (event.minimum_distance, event.maximum_distance) == (0.0, 0.0)
    assert report.distance_threshold == 0.0 and report.start == epoch_at(0.0)


DELTA_V = np.array([0.3e-3, -0.2e-3, 0.4e-3])  # km/s, about 0.54 m/s


@pytest.mark.parametrize("twin_offset_s", [0.0, 30.0])
def test_maneuver_event_returns_the_applied_delta_v(twin_offset_s):
    # A burn between knots: on one grid the knot scan refines it, on grids 30 s apart the cached
    # walk does; both read the two velocities interpolated at the found epoch.
    burn_s = 1817.0
    r, v = positions_and_velocities(burn_s)
    grid = np.arange(0.0, 3601.0, 60.0)
    sat = cached_track("a", two_body_states(np.concatenate([r, v]), burn_s, grid), grid)
    twin_grid = grid - twin_offset_s
    twin_grid = np.append(twin_grid, twin_grid[-1] + 60.0) if twin_offset_s else twin_grid
    twin = cached_track("twin", two_body_states(np.concatenate([r, v + DELTA_V]), burn_s, twin_grid), twin_grid)
    window = (epoch_at(600.0), epoch_at(3000.0))
    event = sat.get_maneuver_event(twin, *window, 1.0, 0.001)
    assert event.satellite_id == "a"
    # At 0.54 m/s of relative speed, the decimetre interpolation errors of two grids 30 s apart
    # move the meeting by up to a few tenths of a second; on one grid they cancel.
    assert abs(seconds_of(event.epoch) - burn_s) < (0.010 if twin_offset_s == 0.0 else 0.3)
    # Velocities interpolated at different phases of their grids carry a few cm/s each.
    tolerance = 1e-3 if twin_offset_s == 0.0 else 0.05
    assert np.allclose(tuple(event.delta_v), DELTA_V * 1000.0, atol=tolerance, rtol=0.0)
    # The velocity gate is in m/s: a jump just above the applied one is not reported, and
    # trajectories that never meet within the distance gate report nothing at all.
    jump = float(np.linalg.norm(DELTA_V)) * 1000.0
    assert sat.get_maneuver_event(twin, *window, 1.0, jump + 2 * tolerance) is None
    assert (
        sat.get_maneuver_event(
            cached_track("far", two_body_states(np.concatenate([r + 50.0, v]), burn_s, grid), grid), *window, 1.0, 0.0
        )
        is None
    )


def positions_and_velocities(seconds):
    sats = SatrecArray([oracle(*PRIMARY)])
    error, r, v = sats.sgp4(np.array([2400000.5 + EPOCH_MJD]), np.array([seconds / 86400.0]))
    assert not error.any()
    return r[0, 0], v[0, 0]


def test_identical_twin_has_zero_delta_v_only_under_a_zero_gate():
    sat = satellite(PRIMARY, "a")
    window = (epoch_at(0.0), epoch_at(600.0))
    event = sat.get_maneuver_event(sat, *window, 1.0, 0.0)
    assert tuple(event.delta_v) == (0.0, 0.0, 0.0) and event.epoch == window[0]
    assert sat.get_maneuver_event(sat, *window, 1.0, 1e-9) is None


# Sun-synchronous neighbours: one node and period, planes 0.1 degrees apart in inclination and
# 0.02 degrees apart in phase. They come within a few km twice an orbit at 13.5 m/s, so many
# shallow dips compete and the deepest lies away from the closest coarse sample.
SUN_SYNCHRONOUS = (
    tle_lines(90011, 97.5, 100.0, 0.0, 14.9),
    tle_lines(90012, 97.6, 100.0, 0.02, 14.9),
)


def test_uncached_search_returns_the_deepest_of_many_shallow_dips():
    a, b = SUN_SYNCHRONOUS
    tca_s, km = brute_force_tca(a, b, 0.0, DAY)
    found = satellite(a, "a").get_close_approach(satellite(b, "b"), epoch_at(0.0), epoch_at(DAY), 10.0)
    # At 13.5 m/s a dip is flat: a millimetre of depth spans seconds of time.
    assert abs(found.distance - km) < 1e-4
    assert abs(seconds_of(found.epoch) - tca_s) < 1.0


CROWD = catalogue(60, seed=11)
CROWD_GATE_KM, CROWD_END_S = 30.0, 7200.0


def test_uncached_search_finds_crossings_that_pass_between_coarse_samples():
    # Crossings at kilometres per second stay inside the gate for seconds: a scan at a fixed
    # coarse step passes over them. Every pair within the gate by brute force is found, at its
    # distance and time.
    expected = brute_force_pairs(CROWD, None, 0.0, CROWD_END_S, CROWD_GATE_KM)
    inside = {pair: v for pair, v in expected.items() if v[1] <= CROWD_GATE_KM}
    assert len(inside) >= 5
    window = (epoch_at(0.0), epoch_at(CROWD_END_S))
    for (id_a, id_b), (tca_s, km) in inside.items():
        found = satellite(CROWD[id_a], id_a).get_close_approach(satellite(CROWD[id_b], id_b), *window, CROWD_GATE_KM)
        assert found is not None, (id_a, id_b, km)
        assert abs(found.distance - km) < 1e-3, (id_a, id_b)
        assert abs(seconds_of(found.epoch) - tca_s) < 0.01, (id_a, id_b)


# An extended-theory set (ephemeris type 4) whose B term of 0.1 brings it down some 5,400 s after
# its epoch: over its last minutes it serves a velocity more than 1 km/s off the rate of its own
# position.
FALLING_XP = tle_lines(93001, 51.6, 100.0, 0.0, 16.4)
FALLING_XP = (with_checksum(FALLING_XP[0][:53] + " 10000+0 4" + FALLING_XP[0][63:68]), FALLING_XP[1])


def crossing_partner(falling, seconds, angle_deg, radial_km):
    """A satellite on a two-body arc (knots 10 s apart) that crosses `falling` at `seconds`,
    `radial_km` above it, at the circular speed and `angle_deg` from the direction its position
    moves in."""
    at = lambda s: np.array(tuple(falling.get_state_at_epoch(epoch_at(s)).position))  # noqa: E731
    r = at(seconds)
    rate = (at(seconds + 0.01) - at(seconds - 0.01)) / 0.02
    up = r / np.linalg.norm(r)
    along = rate - rate.dot(up) * up
    along /= np.linalg.norm(along)
    angle = math.radians(angle_deg)
    v = math.sqrt(MU / np.linalg.norm(r)) * (math.cos(angle) * along + math.sin(angle) * np.cross(up, along))
    grid = np.arange(seconds - 100.0, seconds + 100.5, 10.0)
    return cached_track("P", two_body_states(np.concatenate([r + radial_km * up, v]), seconds, grid), grid)


def brute_force_on_states(a, b, start_s, end_s):
    """(s, km) of the least separation of the two satellites' own states: every 50 ms over the
    window, then every millisecond around the least."""

    def separations(grid):
        return [
            math.dist(a.get_state_at_epoch(epoch_at(s)).position, b.get_state_at_epoch(epoch_at(s)).position)
            for s in grid
        ]

    coarse = np.arange(start_s, end_s, 0.05)
    k = int(np.argmin(separations(coarse)))
    fine = np.arange(max(coarse[k] - 0.05, start_s), min(coarse[k] + 0.05, end_s), 0.001)
    d = separations(fine)
    return float(fine[int(np.argmin(d))]), float(min(d))


@pytest.mark.parametrize(
    "tca_s, angle_deg",
    [(1000.0, 60.0), (5200.0, 90.0), (5350.0, 30.0), (5350.0, 150.0), (5385.0, 10.0)],
)
def test_uncached_search_settles_on_the_separation_when_a_velocity_is_off(tca_s, angle_deg):
    # Settled on the velocities, the search stopped where the closing rate they give vanishes: up to
    # tens of metres and tens of milliseconds from the least separation of the same states in the
    # set's last minutes (1 km/s off); 1,000 s after its epoch (350 m/s off) it already held.
    falling = satellite(FALLING_XP, "XP")
    partner = crossing_partner(falling, tca_s, angle_deg, 0.78)
    start_s, end_s = tca_s - 45.0, min(tca_s + 49.0, 5399.0)
    found = satellite(FALLING_XP, "XP").get_close_approach(partner, epoch_at(start_s), epoch_at(end_s), 10.0)
    when, km = brute_force_on_states(satellite(FALLING_XP, "XP"), partner, start_s, end_s)
    assert abs(found.distance - km) < 5e-4, (found.distance, km)
    assert abs(seconds_of(found.epoch) - when) < 2e-3, (seconds_of(found.epoch), when)
