"""Every member's TEME arc and plot columns over a window: served from a covering TEME cache,
computed afresh otherwise, never changing the members, and skipping members that fail."""

import logging

import numpy as np
import pytest

from norvane.bodies import Constellation
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import ReferenceFrame
from norvane.time import TimeSpan
from support.constellation_cases import CACHE_END, CACHE_START, CACHE_STEP, mixed_population, native_debug  # noqa: F401

TARGET = "norvane.bodies.constellation"
MID = CACHE_START + TimeSpan.from_minutes(30.0)


def positions(ephemeris):
    return np.array(ephemeris.positions)


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == TARGET and r.levelno == level]


def test_computed_arcs_equal_each_members_own_propagation_and_leave_members_alone(caplog, native_debug):
    constellation, members = mixed_population()
    with caplog.at_level(logging.DEBUG, logger="norvane"):
        arcs = constellation.get_ephemeris(CACHE_START, CACHE_END, CACHE_STEP)
    # The integrated vector cannot propagate here (no Sun and Moon tables), so it is skipped.
    assert sorted(arcs) == ["near", "renamed"]
    for key in arcs:
        own = members[key]
        own.cache_ephemeris(CACHE_START, CACHE_END, CACHE_STEP)
        assert np.max(np.abs(positions(arcs[key]) - positions(own.ephemeris))) <= 1e-9, key
        assert constellation[key].ephemeris is None, key
    assert "Ephemeris complete: 2/3 satellites succeeded, 1 skipped" in messages(caplog, logging.WARNING)
    assert any(m.startswith("Skipped satellite in ephemeris generation: ") for m in messages(caplog, logging.DEBUG))
    assert "Computing ephemeris for 3 satellites from" in messages(caplog, logging.INFO)[0]
    assert messages(caplog, logging.INFO)[0].endswith(" at 60.0s step")


def test_covering_teme_cache_is_served_whole_and_one_miss_makes_everyone_compute(caplog):
    constellation, _ = mixed_population()
    del constellation["vec"]
    constellation.cache_ephemeris(CACHE_START, CACHE_END, CACHE_STEP)
    cached = positions(constellation["near"].ephemeris)
    arcs = constellation.get_ephemeris(MID, MID + TimeSpan.from_minutes(5.0), TimeSpan.from_seconds(7.0))
    # Served as is: the whole wider cache on the cache's own grid, not the requested one.
    assert np.array_equal(positions(arcs["near"]), cached)
    # Each served arc is the result's own: changing it leaves the member's cache as it was.
    arcs["near"].push_teme_state(
        CartesianState(
            CACHE_END + TimeSpan.from_minutes(1.0), ReferenceFrame.TEME, CartesianVector(7000.0, 0.0, 0.0), None
        )
    )
    assert len(arcs["near"].positions) == cached.size + 3
    assert np.array_equal(positions(constellation["near"].ephemeris), cached)
    rows = constellation.get_plot_data(MID, MID + TimeSpan.from_minutes(5.0), TimeSpan.from_seconds(60.0))
    assert len(rows["near"].epochs) == 6
    # A member with no cache makes the whole call compute on the requested grid.
    constellation["extra"] = constellation["near"].with_id("extra")
    constellation["extra"] = constellation["extra"]
    fresh = constellation.get_ephemeris(MID, MID + TimeSpan.from_minutes(5.0), TimeSpan.from_seconds(60.0))
    assert sorted(fresh) == ["extra", "near", "renamed"]
    assert len(fresh["near"].positions) == 3 * 6


def test_covering_j2000_cache_warns_and_computes_in_teme(caplog):
    constellation, _ = mixed_population()
    del constellation["vec"]
    constellation.cache_ephemeris(CACHE_START, CACHE_END, CACHE_STEP, reference_frame=ReferenceFrame.J2000)
    with caplog.at_level(logging.INFO, logger="norvane"):
        arcs = constellation.get_ephemeris(CACHE_START, CACHE_END, CACHE_STEP)
        constellation.get_ephemeris(CACHE_START, CACHE_END, CACHE_STEP)
    warns = [m for m in messages(caplog, logging.WARNING) if "is not in TEME" in m]
    assert len(warns) == 2
    assert all(s.reference_frame == ReferenceFrame.TEME for s in arcs["near"].get_states())
    assert constellation["near"].ephemeris.get_states()[0].reference_frame == ReferenceFrame.J2000


def test_plot_grid_is_clamped_to_the_window_and_matches_the_members_own():
    constellation, _ = mixed_population()
    hour = CACHE_START + TimeSpan.from_minutes(60.0)
    data = constellation.get_plot_data(CACHE_START, hour, TimeSpan.from_seconds(600.0))
    assert sorted(data) == ["near", "renamed"]
    for key, plot in data.items():
        own = constellation[key].get_plot_data(CACHE_START, hour, TimeSpan.from_seconds(600.0))
        assert len(plot.epochs) == 7 == len(plot.latitudes)
        assert plot.epochs == own.epochs
        assert np.allclose(plot.latitudes, own.latitudes, atol=1e-9)


def test_zero_step_on_a_served_cache_gives_one_row_at_the_clamped_start():
    constellation, _ = mixed_population()
    del constellation["vec"]
    constellation.cache_ephemeris(CACHE_START, CACHE_END, CACHE_STEP)
    data = constellation.get_plot_data(MID, CACHE_END, TimeSpan.from_seconds(0.0))
    assert sorted(data) == ["near", "renamed"]
    assert all(len(plot.epochs) == 1 for plot in data.values())


def test_empty_constellation_and_argument_errors():
    assert Constellation().get_ephemeris(CACHE_START, CACHE_END, CACHE_STEP) == {}
    assert Constellation().get_plot_data(CACHE_START, CACHE_END, CACHE_STEP) == {}
    for method in ("get_ephemeris", "get_plot_data"):
        for args, name in [
            ((1, CACHE_END, CACHE_STEP), "start"),
            ((CACHE_START, "x", CACHE_STEP), "end"),
            ((CACHE_START, CACHE_END, 60), "step"),
        ]:
            with pytest.raises(TypeError, match=name):
                getattr(Constellation(), method)(*args)
