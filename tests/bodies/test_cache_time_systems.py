"""Cached states asked for with an epoch in another time system than the cache's knots: the span is
compared with the epoch as the same instant, so that an epoch just outside the cache goes on to the
satellite's next source and one just inside is served, in every system, for one satellite and for
a constellation's members. Checked against python-sgp4."""

import numpy as np
import pytest

from norvane.bodies import Satellite
from norvane.enums import TimeSystem
from norvane.time import TimeSpan
from support.encounter_cases import PRIMARY, catalogue, constellation, epoch_at, positions, satellite

# Two to three hours after the element sets' epoch, at 60 s: LEO positions interpolate to well
# under a metre, and an end knot served for an instant 10 s away is off by about 75 km.
CACHE_START_S = 7200.0
CACHE_END_S = 10800.0
STEP = TimeSpan.from_seconds(60.0)
TOLERANCE_KM = 2e-3

# How far from a cache end each case lies, per system: within the system's offset from UTC (37 s
# TAI, 19 s GPS, 69 s TT and TDB, about -0.32 s UT1 here), where its tag falls on the other side
# of the end than its instant.
OFFSET_S = {"UTC": 10.0, "TAI": 10.0, "TT": 10.0, "GPS": 10.0, "TDB": 10.0, "UT1": 0.2}
SYSTEMS = list(OFFSET_S)
PLACES = ["before start", "after start", "before end", "after end"]


def instant_s(system, place):
    d = OFFSET_S[system]
    return {
        "before start": CACHE_START_S - d,
        "after start": CACHE_START_S + d,
        "before end": CACHE_END_S - d,
        "after end": CACHE_END_S + d,
    }[place]


def inside(place):
    return place in ("after start", "before end")


def in_system(seconds, system):
    return epoch_at(seconds).to_system(getattr(TimeSystem, system))


def xyz(state):
    p = state.position
    return np.array([p.x, p.y, p.z])


@pytest.fixture(scope="module")
def cached():
    sat = satellite(PRIMARY, "cached")
    arc = sat.cache_ephemeris(epoch_at(CACHE_START_S), epoch_at(CACHE_END_S), STEP)
    return sat, arc


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("system", SYSTEMS)
def test_a_cached_satellite_answers_the_instant_asked_in_any_time_system(cached, system, place):
    sat, arc = cached
    seconds = instant_s(system, place)
    expected = positions([PRIMARY], [seconds])[0, 0]
    state = sat.get_state_at_epoch(in_system(seconds, system))
    assert np.linalg.norm(xyz(state) - expected) < TOLERANCE_KM

    # A satellite whose only source is the cache serves the instants inside it and has nothing to
    # answer outside.
    only_cache = Satellite().with_id("arc only").with_ephemeris(arc)
    if inside(place):
        state = only_cache.get_state_at_epoch(in_system(seconds, system))
        assert np.linalg.norm(xyz(state) - expected) < TOLERANCE_KM
    else:
        with pytest.raises(ValueError, match="has neither a TLE nor a Cartesian state"):
            only_cache.get_state_at_epoch(in_system(seconds, system))


def test_the_table_itself_keeps_its_end_knot_answer(cached):
    # The table's own lookup is not a dispatch: outside its span it answers with its end knot.
    _, arc = cached
    before = arc.get_state_at_epoch(in_system(CACHE_START_S - 10.0, "GPS"))
    assert np.linalg.norm(xyz(before) - xyz(arc.get_state_at_epoch(epoch_at(CACHE_START_S)))) == 0.0


@pytest.fixture(scope="module")
def cached_population():
    sets = catalogue(300, seed=11)
    population = constellation(sets)
    population.cache_ephemeris(epoch_at(CACHE_START_S), epoch_at(CACHE_END_S), STEP)
    return sets, population


@pytest.mark.parametrize("system", SYSTEMS)
def test_constellation_states_answer_the_instant_asked_in_any_time_system(cached_population, system):
    sets, population = cached_population
    ids = sorted(sets)
    seconds = [instant_s(system, place) for place in PLACES]
    expected = positions([sets[i] for i in ids], seconds)
    for k, s in enumerate(seconds):
        states = population.get_states_at_epoch(in_system(s, system))
        assert sorted(states) == ids
        got = np.array([xyz(states[i]) for i in ids])
        worst = np.linalg.norm(got - expected[:, k], axis=1).max()
        assert worst < TOLERANCE_KM, (PLACES[k], worst)
