"""Population screens of catalogues whose members stop flying part-way through the window (element
sets at about 190 km that decay 5 and 30 hours after their epoch, one whose perigee lies below the
surface at its epoch): the close-approach, proximity and maneuver screens against a constellation
or within it remove those members, as their re-caching prescribes, but report what each met while
it flew, against python-sgp4, and name every member removed, with why, in a warning.

Before, a member that failed took every approach it had made with it (seven of the eight pairs of
the catalogue within 50 km, one at 0.7 km 44 minutes into the window by a member flying 4 hours
more), its twin's proximity and its maneuver, and nothing named it, not even at trace level."""

import itertools
import logging
import math

import pytest

from support.decaying_cases import (
    CATALOGUE,
    EARLY,
    FAILING,
    LATE,
    LATE_BURNT,
    TWIN_EARLY,
    flown_pairs,
    flown_seconds,
    matches_minimum,
    separation_extremes,
    velocity_jump_at,
)
from support.encounter_cases import brute_force_tca, constellation, epoch_at, seconds_of

LOGGER = "norvane.bodies.constellation"
WINDOW_S = 32 * 3600.0  # LATE decays 30.4 hours in; EARLY and its twin after 4.7 hours
WINDOW = (epoch_at(0.0), epoch_at(WINDOW_S))
GATE_KM = 50.0

# (members of the screened constellation, members of the other one or None for the screen within)
FORMS = {
    "within": (sorted(CATALOGUE), None),
    "cross": (["EARLY", "MEETS-LATE", "SUNK", "P", "TWIN-EARLY"], ["MEETS-EARLY", "LATE", "Q"]),
    "within, every member failing": (sorted(FAILING), None),
}


@pytest.fixture(scope="module")
def truth():
    return flown_pairs(CATALOGUE, WINDOW_S, GATE_KM, itertools.combinations(sorted(CATALOGUE), 2))


def expected_pairs(truth, this, other):
    if other is None:
        return {pair: found for pair, found in truth.items() if set(pair) <= set(this)}
    return {(a, b): truth[tuple(sorted((a, b)))] for a in this for b in other if tuple(sorted((a, b))) in truth}


def removal_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]


def assert_named_once(messages, key, copy):
    """One warning names the member, its constellation and why; a member of the screen's copy of
    the other constellation is not said to be removed (the caller's object keeps it)."""
    named = [m for m in messages if m.split(" ")[1] == key]
    assert len(named) == 1, (key, messages)
    (message,) = named
    if copy:
        assert message.startswith((f"Screening {key} of constellation ", f"Left {key} of constellation "))
    else:
        assert message.startswith(f"Removed {key} from constellation ")
    if key == "SUNK":
        assert "could not initialise" in message and message.endswith("it flew none of the window")
    else:
        assert (
            "decayed state with radius below one Earth radius" in message
            and "the part of the window it flew" in message
        )


def screened(this_ids, other_ids, call):
    this = constellation({k: CATALOGUE[k] for k in this_ids})
    other = None if other_ids is None else constellation({k: CATALOGUE[k] for k in other_ids})
    return this, other, call(this, other)


@pytest.mark.parametrize("form", list(FORMS))
def test_close_approaches_made_before_a_member_fails_are_reported(truth, form, caplog):
    this_ids, other_ids = FORMS[form]
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        this, other, report = screened(this_ids, other_ids, lambda c, o: c.get_ca_report_vs_many(*WINDOW, GATE_KM, o))
    expected = expected_pairs(truth, this_ids, other_ids)
    # The catalogue holds pairs of a failing member with a sound one and with another failing
    # one, early and late in the window, and a sound pair.
    assert len(expected) >= 3 and any(set(pair) <= FAILING for pair in expected)
    if "P" in this_ids:
        assert {("EARLY", "MEETS-EARLY"), ("P", "Q")} <= set(expected) and len(expected) >= 6
    found = {(a.primary_id, a.secondary_id): a for a in report.close_approaches}
    assert len(found) == len(report.close_approaches)
    assert set(found) == set(expected)
    for (a, b), (tca_s, km) in expected.items():
        approach = found[(a, b)]
        assert matches_minimum(CATALOGUE[a], CATALOGUE[b], seconds_of(approach.epoch), approach.distance, tca_s, km)
    assert list(found) == sorted(found)
    # Exactly the members that fail leave the screened constellation; the caller's other one
    # keeps every member.
    assert sorted(this.keys()) == sorted(set(this_ids) - FAILING)
    if other is not None:
        assert sorted(other.keys()) == sorted(other_ids)
    messages = removal_warnings(caplog)
    for key in sorted(FAILING & set(this_ids)):
        assert_named_once(messages, key, copy=False)
    for key in sorted(FAILING & set(other_ids or [])):
        assert_named_once(messages, key, copy=True)
    assert len(messages) == len(FAILING)


@pytest.mark.parametrize("form", ["within", "cross"])
def test_proximity_over_the_part_of_the_window_both_flew(form):
    """EARLY and its twin stay within 6 km of each other until they decay: one event from the
    window's start to where the first of them stopped flying."""
    this_ids, other_ids = (
        (["EARLY", "TWIN-EARLY", "SUNK", "P"], None) if form == "within" else (["EARLY", "SUNK"], ["TWIN-EARLY", "P"])
    )
    this, other, report = screened(this_ids, other_ids, lambda c, o: c.get_proximity_report_vs_many(*WINDOW, 20.0, o))
    until_s = min(flown_seconds(EARLY, WINDOW_S), flown_seconds(TWIN_EARLY, WINDOW_S))
    least, greatest = separation_extremes(EARLY, TWIN_EARLY, until_s)
    (event,) = report.events
    assert (event.primary_id, event.secondary_id) == ("EARLY", "TWIN-EARLY")
    assert event.start_epoch == WINDOW[0]
    assert abs(seconds_of(event.end_epoch) - until_s) < 0.01
    assert abs(event.minimum_distance - least) < 0.005 and abs(event.maximum_distance - greatest) < 0.005
    assert sorted(this.keys()) == sorted(set(this_ids) - FAILING)


def test_maneuver_of_a_member_that_decays_later_in_the_window():
    """LATE against its twin after a burn at the epoch: the jump where they are closest while both
    fly; SUNK, failing at its epoch on both sides, is matched with nothing."""
    current = constellation({"LATE": LATE, "SUNK": CATALOGUE["SUNK"], "P": CATALOGUE["P"]})
    future = constellation({"LATE": LATE_BURNT, "SUNK": CATALOGUE["SUNK"], "P": CATALOGUE["P"]})
    report = current.get_maneuver_events(future, *WINDOW, 1.0, 1.0)
    until_s = min(flown_seconds(LATE, WINDOW_S), flown_seconds(LATE_BURNT, WINDOW_S))
    tca_s, _ = brute_force_tca(LATE, LATE_BURNT, 0.0, 600.0)
    (event,) = report.maneuvers
    assert event.satellite_id == "LATE"
    assert seconds_of(event.epoch) < until_s
    jump = math.sqrt(event.delta_v.x**2 + event.delta_v.y**2 + event.delta_v.z**2)
    assert abs(jump - velocity_jump_at(LATE, LATE_BURNT, seconds_of(event.epoch))) < 0.01
    assert abs(jump - velocity_jump_at(LATE, LATE_BURNT, tca_s)) < 0.05
    assert sorted(current.keys()) == ["P"] and sorted(future.keys()) == ["LATE", "P", "SUNK"]
