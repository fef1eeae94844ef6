"""Where close approaches are located: on both propagators unless both caches cover the window,
never on a coarse arc of one side, never outside the asked window, and without leaving a screen's
arc on the caller's satellite. Checked against python-sgp4 with scipy's bounded minimum."""

import numpy as np
import pytest
from scipy.optimize import minimize_scalar

from norvane.bodies import Constellation, Satellite
from norvane.elements import TLE
from norvane.enums import TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan
from support.sgp4_cases import oracle, with_checksum


def element_set(number, epoch, inclination, raan, mean_anomaly, mean_motion, eccentricity, perigee):
    line1 = with_checksum(f"1 {number:05d}U 98067A   {epoch}  .00000000  00000-0  00000-0 0  9990")
    line2 = with_checksum(
        f"2 {number:05d} {inclination:8.4f} {raan:8.4f} {eccentricity} {perigee:8.4f} {mean_anomaly:8.4f} "
        f"{mean_motion:11.8f}    10"
    )
    return line1, line2


# The space station on 2019 day 152.5, and a member on its node and mean motion at 60 degrees that
# trails it by 0.01 degree: they cross within about a kilometre twice a revolution.
ISS = element_set(25544, "19152.50000000", 51.6437, 353.1127, 152.9632, 15.51226585, "0007868", 318.6420)
TRAILER = element_set(90060, "19152.50000000", 60.0, 353.1127, 152.9732, 15.51226585, "0007868", 318.6420)
ISS_START = ModifiedJulianDate(58635, 43_200 * 10**9, TimeSystem.UTC)

# A head-on pair on 2018 day 100.0, at their closest a few kilometres apart 30 s after the start.
HEAD_ON_A = element_set(91003, "18100.00000000", 45.0, 100.0, 0.0, 15.2, "0001000", 0.0)
HEAD_ON_B = element_set(91004, "18100.00000000", 135.0, 280.0, 180.02, 15.2, "0001000", 0.0)
HEAD_ON_START = ModifiedJulianDate(58218, 0, TimeSystem.UTC)

DAY = 86_400.0


def at(start, seconds):
    return start + TimeSpan.from_seconds(seconds)


def seconds_after(start, epoch):
    return (epoch.days - start.days) * DAY + (epoch.nanoseconds - start.nanoseconds) / 1e9


def sat(lines, sat_id):
    return Satellite.from_tle(TLE(*lines)).with_id(sat_id)


def separations(a, b, seconds):
    """python-sgp4 separations (km) of two sets sharing an epoch, `seconds` after that epoch."""
    seconds = np.atleast_1d(np.asarray(seconds, dtype=float))
    ra, rb = (oracle(*lines) for lines in (a, b))
    r = []
    for s in (ra, rb):
        error, position, _ = s.sgp4_array(np.full(seconds.shape, s.jdsatepoch), s.jdsatepochF + seconds / DAY)
        assert not error.any()
        r.append(position)
    return np.linalg.norm(r[0] - r[1], axis=-1)


def deepest(a, b, lo, hi):
    """(seconds, km) of the deepest separation in [lo, hi]: one-second samples, every dip within
    a kilometre of the best refined by scipy, the window's ends included."""
    grid = np.append(np.arange(lo, hi, 1.0), hi)
    d = separations(a, b, grid)
    best = min((float(d[0]), lo), (float(d[-1]), hi))
    for k in np.nonzero(d <= d.min() + 1.0)[0]:
        bounds = (max(grid[k] - 1.0, lo), min(grid[k] + 1.0, hi))
        found = minimize_scalar(
            lambda t: separations(a, b, t)[0], bounds=bounds, method="bounded", options={"xatol": 1e-7}
        )
        best = min(best, (float(found.fun), float(found.x)))
    return best[1], best[0]


@pytest.fixture(scope="module")
def iss_truth():
    return deepest(ISS, TRAILER, 0.0, DAY)


def assert_at_truth(found, truth, start, km=1e-5, seconds=1e-3):
    tca, distance = truth
    assert found is not None
    assert abs(found.distance - distance) < km
    assert abs(seconds_after(start, found.epoch) - tca) < seconds


@pytest.mark.parametrize(("cached_side", "step_s"), [("secondary", 60.0), ("secondary", 300.0), ("primary", 300.0)])
def test_one_cached_side_does_not_place_the_approach(iss_truth, cached_side, step_s):
    # With one cache the search ran on that side's interpolated arc: 1.32 km instead of 1.13 at a
    # 300 s step, and 0.2 m off even at 60 s.
    iss, trailer = sat(ISS, "iss"), sat(TRAILER, "trailer")
    cached = trailer if cached_side == "secondary" else iss
    cached.cache_ephemeris(ISS_START, at(ISS_START, DAY), TimeSpan.from_seconds(step_s))
    found = iss.get_close_approach(trailer, ISS_START, at(ISS_START, DAY), 20.0)
    assert (found.primary_id, found.secondary_id) == ("iss", "trailer")
    assert_at_truth(found, iss_truth, ISS_START)


def test_screen_against_one_satellite_locates_on_propagators_and_leaves_it_as_it_was(iss_truth):
    iss = sat(ISS, "iss")
    population = Constellation()
    population["trailer"] = sat(TRAILER, "trailer")
    # Epochs between the 300 s knots of the arc the screen builds, where the arc strays most.
    probes = [at(ISS_START, 150.0 + 3_600.0 * k) for k in range(24)]
    before = [tuple(iss.get_state_at_epoch(t).position) for t in probes]
    apogee_before = iss.get_next_apogee_epoch()

    report = population.get_ca_report_vs_one(iss, ISS_START, at(ISS_START, DAY), 1.2)
    [found] = report.close_approaches
    assert (found.primary_id, found.secondary_id) == ("trailer", "iss")
    assert_at_truth(found, iss_truth, ISS_START)

    assert iss.ephemeris is None
    after = [tuple(iss.get_state_at_epoch(t).position) for t in probes]
    assert np.abs(np.subtract(after, before)).max() < 1e-6
    assert iss.get_next_apogee_epoch() == apogee_before


def test_screen_within_a_population_locates_on_propagators(iss_truth):
    population = Constellation()
    population["iss"] = sat(ISS, "iss")
    population["trailer"] = sat(TRAILER, "trailer")
    [found] = population.get_ca_report_vs_many(ISS_START, at(ISS_START, DAY), 1.2).close_approaches
    assert_at_truth(found, iss_truth, ISS_START)


def cached_pair(step_s):
    a, b = sat(HEAD_ON_A, "a"), sat(HEAD_ON_B, "b")
    for s in (a, b):
        s.cache_ephemeris(HEAD_ON_START, at(HEAD_ON_START, 3_600.0), TimeSpan.from_seconds(step_s))
    return a, b


def head_on_searches(a, b, start, end, threshold):
    """The pair's approach from each search that takes a window: the pairwise one and the three
    screens (the population ones on copies of the cached satellites)."""
    one = Constellation()
    one["b"] = b
    both = Constellation()
    both["a"], both["b"] = a, b
    other = Constellation()
    other["b"] = b
    within = Constellation()
    within["a"] = a
    return {
        "pairwise": [a.get_close_approach(b, start, end, threshold)],
        "vs one": one.get_ca_report_vs_one(a, start, end, threshold).close_approaches,
        "vs many": both.get_ca_report_vs_many(start, end, threshold).close_approaches,
        "vs other": within.get_ca_report_vs_many(start, end, threshold, other).close_approaches,
    }


@pytest.mark.parametrize("step_s", [60.0, 300.0])
def test_approaches_outside_the_window_are_never_reported(step_s):
    # The caches' grid starts before the window: its knot 30 s before the start, where the pair
    # passes within 3 km, used to be reported although inside the window they stay 30 km apart.
    lo, hi = 30.0, 3_000.0
    tca, distance = deepest(HEAD_ON_A, HEAD_ON_B, lo, hi)
    assert distance > 25.0 and deepest(HEAD_ON_A, HEAD_ON_B, 0.0, hi)[1] < 5.0
    start, end = at(HEAD_ON_START, lo), at(HEAD_ON_START, hi)
    a, b = cached_pair(step_s)
    for name, found in head_on_searches(a, b, start, end, 20.0).items():
        assert found in ([None], []), name
    for name, found in head_on_searches(a, b, start, end, 40.0).items():
        [approach] = found
        assert start <= approach.epoch <= end, name
        # Both caches cover the window: the pairwise search answers from them, the screens from
        # the propagators; at the window's start both agree with the truth closely.
        assert_at_truth(approach, (tca, distance), HEAD_ON_START, km=0.05 if step_s > 60 else 1e-3), name
