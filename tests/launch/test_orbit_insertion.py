"""Orbit insertion as truth (full force, in a child interpreter with Sun and Moon tables): the
staged sequence and the direct trim against a numpy transcription of the target elements' point,
the perigee floor, the once-made ephemeris; the element refusal and the configuration in process."""

import math

import pytest

from norvane import _norvane as nv
from support import launch as L
from support.launch_truth import run_truth

ev = nv.events
MODE = nv.enums.BurnExecutionMode


@pytest.mark.parametrize(
    "check",
    [
        "check_staged_insertion",
        "check_insertion_modes",
        "check_insertion_refusals",
        "check_cleared_arc_and_concurrent_reads",
        "check_insertion_arcs_stay_above_the_ground",
        "check_settled_tails_end_where_asked",
    ],
)
def test_insertions(check, tmp_path):
    run_truth(check, tmp_path)


# Insertions of other dates, over the fixture with that date's tables laid over it.
def test_geo_insertions_converge_where_neighbours_do(tmp_path):
    run_truth("check_geo_insertions_converge_where_neighbours_do", tmp_path, overlay="launch_truth_2017_december")


def test_staged_insertions_converge_where_neighbours_do(tmp_path):
    run_truth("check_staged_insertions_converge_where_neighbours_do", tmp_path, overlay="launch_truth_2017_december")


def state():
    v = nv.elements.CartesianVector
    return nv.elements.CartesianState(L.epoch(), nv.enums.ReferenceFrame.TEME, v(7000.0, 0.0, 0.0), v(0.0, 7.5, 0.0))


@pytest.mark.parametrize(
    "elements, position, detail",
    [
        ((7000.0, 1.5, 0.1, 0.0, 0.0, 0.0), (7000.0, 0.0, 0.0), "eccentricity must be in [0,1)"),
        # NaN elements give a NaN point, which the mode tests cannot catch: not a trim onto it.
        ((math.nan, 0.0, 0.1, 0.0, 0.0, 0.0), (7000.0, 0.0, 0.0), "target state is not finite"),
        ((7000.0, 0.0, 0.1, 0.0, 0.0, 0.0), (math.nan, 0.0, 0.0), "injection state is not finite"),
    ],
)
def test_ill_formed_elements_are_refused_with_the_bare_text(elements, position, detail):
    v = nv.elements.CartesianVector
    injection = nv.elements.CartesianState(L.epoch(), nv.enums.ReferenceFrame.TEME, v(*position), v(0.0, 7.5, 0.0))
    with pytest.raises(ValueError) as raised:
        ev.insert_onto_orbit(injection, nv.elements.KeplerianElements(*elements), ev.InsertionConfig())
    assert str(raised.value).startswith("ill-formed injection or target elements: ")
    assert detail in str(raised.value)


def test_config_surface():
    c = ev.InsertionConfig()
    assert c.burn_mode == MODE.Finite
    assert c.with_dispersion().burn_mode == MODE.Finite
    assert c.with_dispersion(ev.BurnDispersion(0.1, 0.0, 0.0, 1)).with_dispersion() is not c
    assert c.with_staged_energy_gap_fraction(math.nan).with_burn_mode(MODE.Impulsive).burn_mode == MODE.Impulsive
    with pytest.raises(TypeError, match="config"):
        ev.insert_onto_orbit(state(), nv.elements.KeplerianElements(7000.0, 0.0, 0.1, 0, 0, 0), None)
    with pytest.raises(TypeError):
        ev.LaunchInsertion()


@pytest.mark.parametrize(
    "tail_s, shown", [(3e7, "30000000"), (30.0 * 86400.0 + 1.0, "2592001"), (1e12, "1000000000000")]
)
def test_a_settled_tail_beyond_the_longest_one_is_refused_before_anything_flies(tail_s, shown):
    """As a new launch refuses it: with the tail and the bound, at once, for a direct trim and a
    staged transfer alike. Before, 3e7 s failed after the burns with a step size nobody set."""
    config = ev.InsertionConfig().with_settled_tail(nv.time.TimeSpan.from_seconds(tail_s))
    longest = "is beyond the longest tail, 2592000 s (30 days)"
    for target in ((7000.0, 0.0, 0.1, 0.0, 0.0, 0.0), (7400.0, 0.001, 0.1, 0.0, 0.0, 0.0)):
        with pytest.raises(ValueError) as raised:
            ev.insert_onto_orbit(state(), nv.elements.KeplerianElements(*target), config)
        assert str(raised.value) == f"settled_tail {shown} s {longest}"
