"""Window propagation into a satellite's ephemeris cache, the plot columns over it, and the
satellite stitched from an element-set history, against python-sgp4 on the same element sets."""

import math
import re
import time

import pytest

from norvane.bodies import Satellite
from norvane.elements import TLE, CartesianState, CartesianVector
from norvane.enums import ReferenceFrame
from norvane.time import ModifiedJulianDate, TimeSpan
from support import sgp4_cases
from support.processes import load_factor
from support.satellite_window_cases import BASE, element_set

MINUTE = TimeSpan.from_minutes(1)


def tle(lines):
    return TLE(*lines)


def oracle_state(lines, epoch):
    sat = sgp4_cases.oracle(*lines)
    error, r, v = sat.sgp4_tsince((epoch - tle(lines).epoch).in_minutes())
    assert error == 0
    return tuple(r) + tuple(v)


def as_tuple(state):
    return tuple(state.position) + tuple(state.velocity)


def apart(a, b):
    """Distances between two (position, velocity) tuples: km and km/s."""
    return math.dist(a[:3], b[:3]), math.dist(a[3:], b[3:])


def offsets_minutes(epochs, start):
    return [round((e - start).in_seconds() / 60.0, 9) for e in epochs]


# ---- the window grid ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "span, step, expected",
    [
        (25, 10, [0, 10, 20, 25]),  # last interval shorter than the step
        (20, 10, [0, 10, 20]),  # an exact multiple: end once
        (0, 10, [0]),  # start equal to end: one state
    ],
)
def test_cache_grid_and_states_match_python_sgp4(span, step, expected):
    lines = element_set()
    satellite = Satellite.from_tle(tle(lines))
    start = BASE + TimeSpan.from_minutes(30)
    returned = satellite.cache_ephemeris(start, start + TimeSpan.from_minutes(span), TimeSpan.from_minutes(step))
    assert offsets_minutes(returned.epochs, start) == expected
    assert offsets_minutes(satellite.ephemeris_epochs, start) == expected
    assert returned.satellite_id == satellite.id and returned.norad_id == 5
    for state in returned.get_states():
        assert state.reference_frame == ReferenceFrame.TEME
        dr, dv = apart(as_tuple(state), oracle_state(lines, state.epoch))
        assert dr <= 1e-6 and dv <= 1e-9
    # Queries inside the window now come from the cache and equal the knots.
    for state in returned.get_states():
        assert as_tuple(satellite.get_state_at_epoch(state.epoch)) == as_tuple(state)


def test_bad_steps_fail_whether_or_not_a_cache_covers_the_window():
    satellite = Satellite.from_tle(tle(element_set()))
    start, end = BASE, BASE + TimeSpan.from_minutes(60)
    satellite.cache_ephemeris(start, end, TimeSpan.from_minutes(10))
    # A covering cache answers a good step whatever it is, and refuses a bad one as a fresh
    # satellite does, keeping its knots.
    again = satellite.cache_ephemeris(
        start + TimeSpan.from_minutes(10), start + TimeSpan.from_minutes(20), TimeSpan.from_seconds(1.0)
    )
    assert offsets_minutes(again.epochs, start) == [0, 10, 20, 30, 40, 50, 60]
    for step, text in ((TimeSpan(0, 0), "0"), (TimeSpan.from_seconds(-5.0), "-5")):
        with pytest.raises(ValueError, match=f"^Integrator step size {text} is not valid$"):
            satellite.cache_ephemeris(start + TimeSpan.from_minutes(10), start + TimeSpan.from_minutes(20), step)
    assert offsets_minutes(satellite.ephemeris.epochs, start) == [0, 10, 20, 30, 40, 50, 60]
    fresh = Satellite.from_tle(tle(element_set()))
    cases = [
        (start, end, TimeSpan(0, 0), "Integrator step size 0 is not valid"),
        (start, end, TimeSpan.from_seconds(-5.0), "Integrator step size -5 is not valid"),
        # A reversed window is named as such, not as a bad step.
        (end, start, TimeSpan.from_seconds(600.0), f"start must not come after end; got start {end.to_iso()} and end "),
    ]
    for a, b, step, text in cases:
        with pytest.raises(ValueError, match=f"^{re.escape(text)}"):
            fresh.cache_ephemeris(a, b, step)
        with pytest.raises(ValueError, match=f"^{re.escape(text)}"):
            fresh.get_plot_data(a, b, step)
    assert fresh.ephemeris is None


def test_teme_cache_asked_for_in_j2000_is_rebuilt_in_j2000():
    satellite = Satellite.from_tle(tle(element_set()))
    start, end = BASE, BASE + TimeSpan.from_minutes(30)
    satellite.cache_ephemeris(start, end, TimeSpan.from_minutes(10))
    # The rebuild walks the dispatch, which answers from the old cache inside it: on the old
    # knots that is the propagator's own state.
    rebuilt = satellite.cache_ephemeris(start, end, TimeSpan.from_minutes(10), ReferenceFrame.J2000)
    assert offsets_minutes(rebuilt.epochs, start) == [0, 10, 20, 30]
    assert all(s.reference_frame == ReferenceFrame.J2000 for s in satellite.ephemeris.get_states())
    direct = Satellite.from_tle(tle(element_set()))
    for state in rebuilt.get_states():
        dr, dv = apart(as_tuple(state), as_tuple(direct.get_state_at_epoch(state.epoch, ReferenceFrame.J2000)))
        assert dr <= 1e-9 and dv <= 1e-12


def test_cache_ephemeris_returns_a_copy():
    satellite = Satellite.from_tle(tle(element_set()))
    start = BASE
    returned = satellite.cache_ephemeris(start, start + TimeSpan.from_minutes(20), TimeSpan.from_minutes(10))
    probe = start + TimeSpan.from_minutes(5)
    before = as_tuple(satellite.get_state_at_epoch(probe))
    returned.add_state(
        CartesianState(probe, ReferenceFrame.TEME, CartesianVector(7000.0, 0.0, 0.0), CartesianVector(0.0, 7.5, 0.0))
    )
    assert len(returned.epochs) == 4 and len(satellite.ephemeris_epochs) == 3
    assert as_tuple(satellite.get_state_at_epoch(probe)) == before


def test_argument_types_are_named():
    satellite = Satellite.from_tle(tle(element_set()))
    step = TimeSpan.from_minutes(1)
    with pytest.raises(TypeError, match="start"):
        satellite.cache_ephemeris(1.0, BASE, step)
    with pytest.raises(TypeError, match="step"):
        satellite.get_plot_data(BASE, BASE, 60.0)
    with pytest.raises(TypeError, match="reference_frame"):
        satellite.cache_ephemeris(BASE, BASE, step, "TEME")
    with pytest.raises(TypeError, match="tles"):
        Satellite.from_tles("x", "not a list", BASE, BASE, step)
    with pytest.raises(TypeError, match="tles"):
        Satellite.from_tles("x", [1], BASE, BASE, step)


# ---- plot data ---------------------------------------------------------------------------


def test_plot_data_samples_the_window_and_a_wider_cache_whole():
    lines = element_set()
    satellite = Satellite.from_tle(tle(lines))
    start = BASE
    data = satellite.get_plot_data(start, start + TimeSpan.from_minutes(25), TimeSpan.from_minutes(10))
    expected_epochs = [str(start + TimeSpan.from_minutes(m)) for m in (0, 10, 20)]
    assert list(data.epochs) == expected_epochs  # samples stop at the last knot's epoch, 25 min
    for i, radius in enumerate(data.radii):
        r = oracle_state(lines, start + TimeSpan.from_minutes(10 * i))[:3]
        assert abs(radius - math.sqrt(sum(x * x for x in r))) <= 1e-6
        a, e = data.semi_major_axes[i], data.eccentricities[i]
        assert data.apogee_radii[i] == pytest.approx(a * (1 + e)) and data.perigee_radii[i] == pytest.approx(
            a * (1 - e)
        )
        assert -math.pi / 2 <= data.latitudes[i] <= math.pi / 2
    week = Satellite.from_tle(tle(lines))
    week.cache_ephemeris(start, start + TimeSpan.from_days(7), TimeSpan.from_hours(12))
    wide = week.get_plot_data(start + TimeSpan.from_days(1), start + TimeSpan.from_days(2), TimeSpan.from_days(1))
    assert list(wide.epochs) == [str(start + TimeSpan.from_days(d)) for d in range(8)]


def test_plot_data_failures_are_errors_not_skipped_samples():
    with pytest.raises(ValueError, match="^Satellite lone has neither a TLE nor a Cartesian state$"):
        Satellite().with_id("lone").get_plot_data(BASE, BASE, MINUTE)
    # The original set's epoch (2000) lies outside the fixture Earth-orientation tables: the
    # sub-point cannot be computed and the call fails instead of dropping the samples.
    satellite = Satellite.from_tle(TLE(*sgp4_cases.NEAR))
    epoch = satellite.tle.epoch
    with pytest.raises(ValueError, match="MJD"):
        satellite.get_plot_data(epoch, epoch + TimeSpan.from_minutes(10), MINUTE)


# ---- stitched from several element sets --------------------------------------------------


def window_source(satellite, candidates):
    """For every cached knot, the index of the candidate set whose python-sgp4 state it equals."""
    used = []
    for state in satellite.ephemeris.get_states():
        matches = [
            i
            for i, lines in enumerate(candidates)
            if apart(as_tuple(state), oracle_state(lines, state.epoch))[0] <= 1e-6
        ]
        assert len(matches) == 1, state.epoch
        used.append(matches[0])
    return used


# The epoch field resolves 1e-8 day (0.864 ms); the 1 ms boundary itself is pinned natively.
@pytest.mark.parametrize(
    "offsets_ms, kept",
    [
        ([0.0, 0.864], 1),  # within 1 ms: one set, the later
        ([0.0, 1.728], 0),  # beyond: both stay, the earlier answers before both
        ([0.0, 0.864, 1.728], 2),  # a chain of close sets collapses into its latest
    ],
)
def test_near_duplicate_sets_collapse_into_the_latest(offsets_ms, kept):
    sets = [element_set(extra_ms=ms, anomaly_shift_deg=0.01 * i) for i, ms in enumerate(offsets_ms)]
    start = BASE - TimeSpan.from_hours(2)
    satellite = Satellite.from_tles(
        "dup", [tle(s) for s in sets], start, start + TimeSpan.from_minutes(30), TimeSpan.from_minutes(10)
    )
    assert set(window_source(satellite, sets)) == {kept}


def test_window_before_the_oldest_set_and_input_order():
    sets = [element_set(d) for d in (0.0, 1.0, 2.0)]
    start, end, step = BASE - TimeSpan.from_hours(6), BASE - TimeSpan.from_hours(5), TimeSpan.from_minutes(20)
    oldest_first = Satellite.from_tles("hist", [tle(s) for s in sets], start, end, step)
    newest_first = Satellite.from_tles("hist", [tle(s) for s in reversed(sets)], start, end, step)
    assert set(window_source(oldest_first, sets)) == {0}
    assert oldest_first.ephemeris_positions == newest_first.ephemeris_positions
    assert oldest_first.id == "hist" and oldest_first.ephemeris.satellite_id == "hist"
    # Sources from the freshest set: outside the window it answers.
    assert oldest_first.tle.epoch == tle(sets[2]).epoch
    later = BASE + TimeSpan.from_days(3)
    assert apart(as_tuple(oldest_first.get_state_at_epoch(later)), oracle_state(sets[2], later))[0] <= 1e-6


def test_stitched_arcs_are_continuous_at_the_crossovers():
    """Sets at days 0, 1, 2 and a window from day 0.5 to 1.5: all three sets take part, every
    knot is one set's own state, the sets follow in order, and where one set hands over to the
    next the two agree within their disagreement over the overlap."""
    sets = [element_set(d) for d in (0.0, 1.0, 2.0)]
    start, end, step = BASE + TimeSpan.from_hours(12), BASE + TimeSpan.from_hours(36), TimeSpan.from_hours(1)
    satellite = Satellite.from_tles("stitched", [tle(s) for s in sets], start, end, step)
    epochs = satellite.ephemeris_epochs
    assert offsets_minutes(epochs, start) == [60.0 * h for h in range(25)]
    assert satellite.ephemeris.norad_id == 5
    used = window_source(satellite, sets)
    assert used == sorted(used) and set(used) >= {0, 1}
    switches = [i for i in range(1, len(used)) if used[i] != used[i - 1]]
    assert switches
    for i in switches:
        k = used[i]
        a, b = sets[k - 1], sets[k]
        # Arcs k-1 and k overlap from set k-1's epoch to set k's, clipped to the window.
        overlap = [e for e in epochs if max(tle(a).epoch, start) <= e <= min(tle(b).epoch, end)]
        best = min(apart(oracle_state(a, e), oracle_state(b, e))[0] for e in overlap)
        at_switch = [apart(oracle_state(a, e), oracle_state(b, e)) for e in (epochs[i - 1], epochs[i])]
        assert min(d[0] for d in at_switch) <= best + 1e-9
        # The table's own step across the hand-over is no larger than a step within one set
        # plus the propagators' disagreement there.
        jump = apart(as_tuple(satellite.ephemeris.get_states()[i]), as_tuple(satellite.ephemeris.get_states()[i - 1]))
        own = apart(oracle_state(b, epochs[i]), oracle_state(b, epochs[i - 1]))
        assert jump[0] <= own[0] + max(d[0] for d in at_switch) + 1e-6
        assert jump[1] <= own[1] + max(d[1] for d in at_switch) + 1e-9


class SetStates:
    """python-sgp4 states of several element sets, each set initialised once."""

    def __init__(self, sets):
        self.sets = [(sgp4_cases.oracle(*lines), tle(lines).epoch) for lines in sets]

    def closest(self, state):
        """The index of the set whose own state at the state's epoch is nearest, and the
        (position, velocity) distances to it."""
        found = []
        for i, (sat, epoch) in enumerate(self.sets):
            error, r, v = sat.sgp4_tsince((state.epoch - epoch).in_minutes())
            assert error == 0
            found.append((apart(as_tuple(state), tuple(r) + tuple(v)), i))
        distances, i = min(found)
        return i, distances


# Set epochs one quarter-day apart plus whole multiples of 9 minutes (exact in the epoch field),
# which the field's 1e-8-day resolution leaves some hundred nanoseconds off the minute grid of
# their neighbours: two arcs' knots then lie nanoseconds apart at a hand-over, and a grid epoch
# between them used to be interpolated across both sets, at about 2e8 km/s.
NANOSECOND_SEAMS = (
    [
        1.00044191,
        1.17544191,
        1.46919191,
        1.76919191,
        2.01294191,
        2.24419191,
        2.47544191,
        2.76294191,
        2.98794191,
        3.28169191,
    ],
    [0.0157, -0.0113, -0.0144, -0.0144, -0.0162, 0.012, 0.0195, 0.0013, 0.0082, 0.0041],
)
# Irregular epochs: the window grid falls between any arc's knots, so a blend of two sets was
# tens of km off either of them.
IRREGULAR = (
    [-0.13, 0.21, 0.37, 0.58, 0.91, 1.04, 1.33, 1.62, 1.75, 2.08],
    [0.015, -0.015, 0.01, -0.01, 0.02, -0.02, 0.005, -0.005, 0.015, -0.015],
)


@pytest.mark.parametrize("history", [NANOSECOND_SEAMS, IRREGULAR], ids=["nanosecond-seams", "irregular"])
def test_every_resampled_state_is_its_owning_sets_own_state(history):
    """Each grid epoch takes one set's state: within 1 m and 1 mm/s of that set's python-sgp4
    state, and the owning sets follow in epoch order."""
    sets = [element_set(day, anomaly_shift_deg=shift) for day, shift in zip(*history)]
    first = tle(sets[0]).epoch
    # A start on a whole microsecond puts grid epochs between knots of different sets.
    start = ModifiedJulianDate(first.days, first.nanoseconds - first.nanoseconds % 1000, first.time_system)
    start = max(start, BASE)
    end = start + TimeSpan.from_days(2)
    satellite = Satellite.from_tles("history", [tle(s) for s in sets], start, end, MINUTE)
    states = satellite.ephemeris.get_states()
    assert offsets_minutes([s.epoch for s in states], start)[:3] == [0.0, 1.0, 2.0] and states[-1].epoch == end
    assert max(math.sqrt(sum(c * c for c in s.velocity)) for s in states) < 12.0
    oracle = SetStates(sets)
    owners = []
    for state in states:
        owner, (dr, dv) = oracle.closest(state)
        assert dr <= 1e-3 and dv <= 1e-6, (state.epoch, owner, dr, dv)
        owners.append(owner)
    assert owners == sorted(owners) and len(set(owners)) >= 6


def test_a_year_of_two_thousand_sets_merges_in_linear_time():
    """2,000 sets over a year at 60 s (525,601 states): the merge used to copy the whole table
    once per set (78 s); one pass over sets and samples takes well under a second."""
    sets = [element_set(-2.0 + 364.0 * i / 2000 + 0.0123) for i in range(2000)]
    start = BASE - TimeSpan.from_days(2)
    end = start + TimeSpan.from_days(365)
    began = time.perf_counter()
    satellite = Satellite.from_tles("year", [tle(s) for s in sets], start, end, MINUTE)
    elapsed = time.perf_counter() - began
    assert elapsed < 10.0 * load_factor()
    states = satellite.ephemeris.get_states()
    assert len(states) == 365 * 1440 + 1 and states[0].epoch == start and states[-1].epoch == end
    oracle = SetStates(sets)
    for state in states[::5003]:
        assert oracle.closest(state)[1][0] <= 1e-3


def test_from_tles_errors():
    with pytest.raises(ValueError, match="^There is insufficient data for propagation$"):
        Satellite.from_tles("x", [], BASE, BASE, MINUTE)
    with pytest.raises(ValueError, match="^Integrator step size 0 is not valid$"):
        Satellite.from_tles("x", [tle(element_set())], BASE, BASE, TimeSpan(0, 0))
    with pytest.raises(ValueError, match="^start must not come after end; got start "):
        Satellite.from_tles("x", [tle(element_set())], BASE + MINUTE, BASE, MINUTE)
