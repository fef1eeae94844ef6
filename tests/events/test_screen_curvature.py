"""Close-approach screens where the motion curves between knots: at the perigee of an eccentric
orbit a low satellite's shell lies below every knot of the eccentric one (the perigee falls
between two of them), and a knot interval's relative motion can bend back to the other satellite
while neither knot is near it nor the range rate turns there. Every screen (against many members,
against one satellite, the pairwise search on caches, the device kernels) must still find such an
approach, at every cache step. Checked against python-sgp4 with scipy's bounded minimum."""

import ast
import textwrap

import numpy as np
import pytest
from scipy.optimize import minimize_scalar
from sgp4.api import WGS72, Satrec

from norvane.bodies import Constellation, Satellite
from norvane.elements import TLE, CartesianState, CartesianVector, Ephemeris
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan
from support.gpu import ALLOW_SOFTWARE, gpu, wgpu_libraries  # noqa: F401 (fixture)
from support.processes import run_python
from support.sgp4_cases import with_checksum

DAY = 86_400.0
EPOCH = ModifiedJulianDate(57758, 0, TimeSystem.UTC)  # 2017 day 5.0, the element sets' epoch
START_S, END_S = 3_600.0, 13 * 3_600.0
START = EPOCH + TimeSpan.from_seconds(START_S)
END = EPOCH + TimeSpan.from_seconds(END_S)
CACHE_STEPS = [None, 60.0, 120.0, 240.0, 300.0]

# A Molniya-like orbit (e = 0.72, perigee near 1,060 km) whose perigee passes 0.48 km from a
# satellite in a near-circular orbit at the same height, at 12:17:54 UTC.
ECCENTRIC = (
    "1 10021U 17001A   17005.00000000  .00000000  00000-0  00000-0 0  9996",
    "2 10021  63.4000  50.0000 7200000 270.0000 350.0000  2.00567634    14",
)
LOW = (
    "1 10022U 17001A   17005.00000000  .00000000  00000-0  00000-0 0  9997",
    "2 10022  77.2676 348.0617 0001000   0.0000 314.2626 13.55452361    12",
)


def positions(lines, seconds):
    """python-sgp4 TEME positions (km) `seconds` after the element set's epoch."""
    satrec = Satrec.twoline2rv(*lines, WGS72)
    seconds = np.atleast_1d(np.asarray(seconds, dtype=float))
    error, r, _ = satrec.sgp4_array(np.full(seconds.shape, satrec.jdsatepoch), satrec.jdsatepochF + seconds / DAY)
    assert not error.any()
    return r


def bounded_minimum(f, lo, hi):
    found = minimize_scalar(f, bounds=(lo, hi), method="bounded", options={"xatol": 1e-7})
    return float(found.x), float(found.fun)


def deepest(a, b, lo=START_S, hi=END_S):
    """(seconds after the epoch, km) of the pair's deepest separation in [lo, hi]."""
    grid = np.arange(lo, hi + 1.0, 2.0)
    d = np.linalg.norm(positions(a, grid) - positions(b, grid), axis=1)
    k = int(np.argmin(d))
    return bounded_minimum(
        lambda t: float(np.linalg.norm(positions(a, t) - positions(b, t))),
        grid[max(k - 1, 0)],
        grid[min(k + 1, len(grid) - 1)],
    )


def satellite(lines, sat_id):
    return Satellite.from_tle(TLE(*lines)).with_id(sat_id)


def population(members, step_s, frame=None):
    c = Constellation()
    for sat_id, lines in members.items():
        c[sat_id] = satellite(lines, sat_id)
    if step_s is not None:
        c.cache_ephemeris(START, END, TimeSpan.from_seconds(step_s), reference_frame=frame)
    return c


def seconds_after_epoch(epoch):
    return (epoch.days - EPOCH.days) * DAY + (epoch.nanoseconds - EPOCH.nanoseconds) / 1e9


def assert_found(report, pair, truth, km=1e-5, seconds=1e-3):
    [found] = report.close_approaches
    assert (found.primary_id, found.secondary_id) == pair
    assert abs(found.distance - truth[1]) < km
    assert abs(seconds_after_epoch(found.epoch) - truth[0]) < seconds


@pytest.fixture(scope="module")
def perigee_truth():
    truth = deepest(ECCENTRIC, LOW)
    assert abs(truth[1] - 0.4836) < 1e-4 and abs(truth[0] - 44_274.3) < 0.1
    return truth


@pytest.mark.parametrize("step_s", CACHE_STEPS, ids=lambda s: "no cache" if s is None else f"{s:.0f} s")
def test_a_perigee_crossing_is_found_by_the_screens_at_every_cache_step(perigee_truth, step_s):
    # Before, a 300 s arc (the screens' own for an uncached side) or a 240 s or 300 s cache put the
    # eccentric satellite's knots 30-45 km above its perigee: its shell passed over the low one by
    # more than the gate and the pair was never looked at.
    both = population({"e": ECCENTRIC, "l": LOW}, step_s)
    assert_found(both.get_ca_report_vs_many(START, END, 25.0), ("e", "l"), perigee_truth)
    # Against one satellite, either way round, cached like the members or not at all, with the
    # members' arcs in TEME or Earth-fixed.
    lines = {"e": ECCENTRIC, "l": LOW}
    for member, other in (("e", "l"), ("l", "e")):
        for frame in (None, ReferenceFrame.ITRF):
            alone = population({member: lines[member]}, step_s, frame)
            for cached in (False, True):
                probe = satellite(lines[other], other)
                if cached and step_s is not None:
                    probe.cache_ephemeris(START, END, TimeSpan.from_seconds(step_s))
                assert_found(alone.get_ca_report_vs_one(probe, START, END, 25.0), (member, other), perigee_truth)


# --- random perigee crossings ------------------------------------------------------------------

MU = 398600.8  # WGS-72, the element sets' own


def element_set(number, inclination, raan, eccentricity, perigee, mean_anomaly, mean_motion):
    line1 = with_checksum(f"1 {number:05d}U 17001A   17005.00000000  .00000000  00000-0  00000-0 0  9990")
    line2 = with_checksum(
        f"2 {number:05d} {inclination:8.4f} {raan % 360:8.4f} {round(eccentricity * 1e7):07d} {perigee % 360:8.4f} "
        f"{mean_anomaly % 360:8.4f} {mean_motion:11.8f}    10"
    )
    return line1, line2


def perigee_crossing(rng, number):
    """An orbit with e in [0.55, 0.74] and a near-circular low one that passes 0.2-3 km from one
    of its perigees inside the window: the low orbit's plane, phase and mean motion are set on
    python-sgp4 (Newton steps on the miss at the perigee epoch)."""
    e = rng.uniform(0.55, 0.74)
    a = rng.uniform(6_850.0, 7_500.0) / (1.0 - e)
    n = np.sqrt(MU / a**3) * DAY / (2.0 * np.pi)
    high = element_set(
        number, rng.uniform(30, 110), rng.uniform(0, 360), e, rng.uniform(0, 360), rng.uniform(0, 360), n
    )
    grid = np.arange(START_S + 1_800.0, END_S - 1_800.0, 10.0)
    k = int(np.argmin(np.linalg.norm(positions(high, grid), axis=1)))
    tp, _ = bounded_minimum(lambda t: float(np.linalg.norm(positions(high, t))), grid[k - 1], grid[k + 1])
    miss = rng.normal(size=3)
    target = positions(high, tp)[0] + miss / np.linalg.norm(miss) * rng.uniform(0.2, 3.0)
    radius = np.linalg.norm(target)
    latitude = np.arcsin(target[2] / radius)
    inclination = np.radians(rng.uniform(np.degrees(abs(latitude)) + 3.0, 100.0))
    shift = np.arcsin(np.clip(-np.tan(latitude) / np.tan(inclination), -1.0, 1.0))
    raan = np.arctan2(target[1], target[0]) + (shift if rng.random() < 0.5 else np.pi - shift)
    p = np.array([np.cos(raan), np.sin(raan), 0.0])
    q = np.array([-np.cos(inclination) * np.sin(raan), np.cos(inclination) * np.cos(raan), np.sin(inclination)])
    u = np.arctan2(target @ q, target @ p)
    n_low = np.sqrt(MU / radius**3)
    x = np.array([np.degrees(u - n_low * tp), np.degrees(raan), n_low * DAY / (2.0 * np.pi)])

    def low(x):
        return element_set(number + 1, np.degrees(inclination), x[1], 0.0001, 0.0, x[0], x[2])

    steps = np.array([0.01, 0.01, 1e-5])
    for _ in range(6):
        at = positions(low(x), tp)[0]
        if np.linalg.norm(at - target) < 0.02:
            break
        jacobian = np.column_stack(
            [(positions(low(x + steps[j] * np.eye(3)[j]), tp)[0] - at) / steps[j] for j in range(3)]
        )
        x = x - np.linalg.solve(jacobian, at - target)
    return high, low(x)


@pytest.fixture(scope="module")
def crossings():
    rng = np.random.default_rng(81)
    found = []
    for k in range(16):
        high, low = perigee_crossing(rng, 20_000 + 2 * k)
        truth = deepest(high, low)
        found.append((high, low, truth))
    # Every pair truly meets at its perigee within the 5 km gate, most within 2 km.
    assert all(truth[1] < 3.1 for _, _, truth in found)
    return found


@pytest.mark.parametrize("step_s", [None, 120.0, 240.0, 300.0], ids=lambda s: "no cache" if s is None else f"{s:.0f} s")
def test_random_perigee_crossings_are_all_found(crossings, step_s):
    # Before, the default screen missed 7 of these 16, 240 s caches 9 and 120 s caches 1.
    for high, low, truth in crossings:
        both = population({"h": high, "l": low}, step_s)
        assert_found(both.get_ca_report_vs_many(START, END, 5.0), ("h", "l"), truth, km=1e-4)
        probe = satellite(low, "l")
        if step_s is not None:
            probe.cache_ephemeris(START, END, TimeSpan.from_seconds(step_s))
        alone = population({"h": high}, step_s)
        assert_found(alone.get_ca_report_vs_one(probe, START, END, 5.0), ("h", "l"), truth, km=1e-4)


# --- a knot interval that bends back -----------------------------------------------------------

STEP_S = 300.0
BASE = np.array([7_000.0, 0.0, 0.0])
# Relative to a body at rest at BASE, a track 100 km off at rest at knot 0 that is 100 km off on
# the other side and closing at knot 1: on the cubic through these knots, 100 (5 tau^3 - 7 tau^2
# + 1) km along x and 0.5 km along y, it passes 0.5 km from the body at tau = 0.461, swings out
# to 103 km and turns back. Neither knot is within the straight-line reach of a 5 km gate and the
# range rate does not turn from closing to opening at the knots.
CURVED = [((100.0, 0.5, 0.0), (0.0, 0.0, 0.0)), ((-100.0, 0.5, 0.0), (100.0 / STEP_S, 0.0, 0.0))]
RESTING = [((0.0, 0.0, 0.0), (0.0, 0.0, 0.0))] * 2
CURVED_MISS_KM = 0.5
CURVED_TAU = 0.461  # where 5 tau^3 - 7 tau^2 + 1 = 0, to the third digit


def cached_track(sat_id, knots):
    states = [
        CartesianState(
            EPOCH + TimeSpan.from_seconds(STEP_S * k),
            ReferenceFrame.TEME,
            CartesianVector(*(BASE + position)),
            CartesianVector(*velocity),
        )
        for k, (position, velocity) in enumerate(knots)
    ]
    return Satellite().with_id(sat_id).with_ephemeris(Ephemeris.from_teme_states(sat_id, states))


def test_an_interval_that_bends_back_to_the_other_satellite_is_searched():
    end = EPOCH + TimeSpan.from_seconds(STEP_S)
    member, probe = cached_track("m", CURVED), cached_track("p", RESTING)
    c = Constellation()
    c["m"] = member
    c["p"] = probe
    found = [
        member.get_close_approach(probe, EPOCH, end, 5.0),
        c.get_ca_report_vs_many(EPOCH, end, 5.0).close_approaches[0],
    ]
    alone = Constellation()
    alone["m"] = member
    found += alone.get_ca_report_vs_one(probe, EPOCH, end, 5.0).close_approaches
    assert len(found) == 3
    for approach in found:
        assert approach.distance == pytest.approx(CURVED_MISS_KM, abs=1e-6)
        assert seconds_after_epoch(approach.epoch) == pytest.approx(CURVED_TAU * STEP_S, abs=0.5)


def satellite_major(knots):
    return [value for position, velocity in knots for value in (*position, *velocity)]


def test_the_device_kernels_flag_an_interval_that_bends_back(gpu):  # noqa: F811
    bounds = [0.0, 200.0] * 2
    records, _, emitted, failure = gpu.ca_kernel_all_pairs(
        satellite_major(RESTING) + satellite_major(CURVED), bounds, 2, 2, STEP_S, 5.0, 100, 0, 1, False
    )
    assert failure == "" and emitted == 1
    [(i, j, offset, km)] = records
    assert (i, j) == (0, 1) and km == pytest.approx(CURVED_MISS_KM, abs=1e-3)
    assert offset == pytest.approx(CURVED_TAU * STEP_S, abs=0.5)
    records, _, emitted, _ = gpu.ca_kernel_vs_one(
        satellite_major(CURVED), satellite_major(RESTING), bounds[:2], bounds[2:], 1, 2, STEP_S, 5.0, 100, False
    )
    assert emitted == 1 and records[0][3] == pytest.approx(CURVED_MISS_KM, abs=1e-3)


def test_the_device_screens_find_the_perigee_crossing(gpu, perigee_truth):  # noqa: F811
    """The shipped module's screens with DevicePreference.GPU on lavapipe, members cached at 300 s
    and 240 s: the device screens (no CPU radius-filter line in the log) report the crossing."""
    body = f"""
    import logging, sys
    logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="log %(message)s")
    from norvane.bodies import Constellation, Satellite
    from norvane.elements import TLE
    from norvane.enums import DevicePreference, TimeSystem
    from norvane.time import ModifiedJulianDate, TimeSpan
    epoch = ModifiedJulianDate({EPOCH.days}, 0, TimeSystem.UTC)
    start, end = epoch + TimeSpan.from_seconds({START_S}), epoch + TimeSpan.from_seconds({END_S})
    sets = {{"e": {ECCENTRIC!r}, "l": {LOW!r}}}
    for step in (300.0, 240.0):
        both, alone = Constellation(), Constellation()
        for key, lines in sets.items():
            both[key] = Satellite.from_tle(TLE(*lines)).with_id(key)
        alone["e"] = Satellite.from_tle(TLE(*sets["e"])).with_id("e")
        probe = Satellite.from_tle(TLE(*sets["l"])).with_id("l")
        for screened in (both, alone, probe):
            screened.cache_ephemeris(start, end, TimeSpan.from_seconds(step))
        for report in (both.get_ca_report_vs_many(start, end, 25.0, device=DevicePreference.GPU),
                       alone.get_ca_report_vs_one(probe, start, end, 25.0, device=DevicePreference.GPU)):
            print("found", [(a.primary_id, a.secondary_id, a.epoch.days, a.epoch.nanoseconds, a.distance)
                            for a in report.close_approaches])
    """
    env = {**ALLOW_SOFTWARE, "NORVANE_WGPU_LIBRARY": wgpu_libraries()[0]}
    out = run_python(textwrap.dedent(body), env=env).stdout
    assert "passed radius filter" not in out
    reports = [ast.literal_eval(line[len("found ") :]) for line in out.splitlines() if line.startswith("found ")]
    assert len(reports) == 4
    for [(primary, secondary, days, nanoseconds, distance)] in reports:
        assert (primary, secondary) == ("e", "l")
        assert abs(distance - perigee_truth[1]) < 1e-5
        assert abs((days - EPOCH.days) * DAY + nanoseconds / 1e9 - perigee_truth[0]) < 1e-3
