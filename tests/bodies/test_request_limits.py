"""Bounded requests: every windowed call refuses a grid past its stated bound with the figures,
before anything is allocated; one integration refuses a step count past its bound before it
steps; and running out of memory names what was being allocated while a constellation whose
caching failed part-way keeps every member's previous arc and its window."""

import math
import re
import resource
import time

import pytest

from norvane import enums, propagation
from norvane.bodies import Constellation, Satellite
from norvane.elements import TLE, CartesianState, CartesianVector
from norvane.enums import DevicePreference, PerformancePriority, ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan
from support import sgp4_cases
from support.coverage_cases import sensor
from support.horizon_cases import site
from support.paths import TESTS
from support.processes import run_python

NEAR = TLE(*sgp4_cases.NEAR)


# The same orbit re-issued 20 minutes later: a history of two sets inside the hour.
LATER_NEAR = TLE(
    sgp4_cases.with_checksum(sgp4_cases.NEAR[0].replace("00179.78495062", "00179.79883951")), sgp4_cases.NEAR[1]
)
START = NEAR.epoch
HOUR = START + TimeSpan.from_seconds(3600.0)
NANOSECOND = TimeSpan(0, 1)
# A tenth of a millisecond: 36,000,001 epochs in an hour, within the per-satellite bound, so
# three satellites pass only the bound on a whole request.
TENTH_MS = TimeSpan(0, 100_000)
PER_SATELLITE = "^A window of 3600000000001 epochs exceeds the limit of 50000000 epochs per satellite$"
PER_REQUEST = (
    "^A request of 108000003 states \\(3 satellites x 36000001 epochs\\) exceeds the limit of "
    "100000000 states per request$"
)

EPOCH = ModifiedJulianDate(58700, 0, TimeSystem.UTC)


def orbit(radius=6800.0, inclination=0.5):
    speed = math.sqrt(398600.4415 / radius)
    return CartesianState(
        EPOCH,
        ReferenceFrame.TEME,
        CartesianVector(radius, 0.0, 0.0),
        CartesianVector(0.0, speed * math.cos(inclination), speed * math.sin(inclination)),
    )


def vector_satellite(sat_id):
    s = Satellite()
    s.id, s.cartesian_state = sat_id, orbit()
    return s


def cached_satellite(end=HOUR):
    satellite = Satellite.from_tle(NEAR)
    satellite.cache_ephemeris(START, end, TimeSpan.from_seconds(60.0))
    return satellite


def members(count):
    constellation = Constellation()
    for i in range(count):
        constellation[f"m{i}"] = Satellite.from_tle(NEAR).with_id(f"m{i}")
    return constellation


def refused_quickly(call, pattern, exception=ValueError):
    """The refusal comes at once and without a large allocation (a 1e-9 s grid over an hour would
    need hundreds of terabytes, the 1e-4 s grid of three satellites 13 GB)."""
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    began = time.perf_counter()
    with pytest.raises(exception, match=pattern):
        call()
    assert time.perf_counter() - began < 5.0  # seconds at most even on a busy machine
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 100 * 1024  # KiB


@pytest.mark.parametrize(
    "call",
    [
        lambda: Satellite.from_tle(NEAR).cache_ephemeris(START, HOUR, NANOSECOND),
        lambda: Satellite.from_tle(NEAR).get_plot_data(START, HOUR, NANOSECOND),
        lambda: cached_satellite().cache_ephemeris(START, HOUR, NANOSECOND),
        lambda: cached_satellite().get_plot_data(START, HOUR, NANOSECOND),
        lambda: members(1).cache_ephemeris(START, HOUR, NANOSECOND),
        lambda: members(1).get_ephemeris(START, HOUR, NANOSECOND),
        lambda: members(1).get_plot_data(START, HOUR, NANOSECOND),
        lambda: Satellite.from_tles("s", [NEAR], START, HOUR, NANOSECOND),
        lambda: Satellite.from_tles("s", [NEAR, LATER_NEAR], START, HOUR, NANOSECOND),
    ],
    ids=[
        "satellite cache",
        "satellite plot",
        "cached satellite cache",
        "cached satellite plot",
        "constellation cache",
        "constellation ephemeris",
        "constellation plot",
        "element-set history",
        "element-set history of two sets",
    ],
)
def test_a_window_past_the_epoch_bound_is_refused_with_its_figures(call):
    refused_quickly(call, PER_SATELLITE)


def test_plot_samples_of_a_wider_cache_are_bounded_by_the_cache_they_sample():
    """The samples run over the whole cache in place (a day), not only the minute asked for: a
    millisecond step is 60,001 epochs of the window but 86,400,001 of the cache."""
    satellite = cached_satellite(START + TimeSpan.from_seconds(86400.0))
    refused_quickly(
        lambda: satellite.get_plot_data(START, START + TimeSpan.from_seconds(60.0), TimeSpan(0, 1_000_000)),
        "^A window of 86400001 epochs exceeds the limit of 50000000 epochs per satellite$",
    )


@pytest.mark.parametrize("seconds", [0.0, -60.0])
def test_a_cached_satellite_refuses_the_steps_a_fresh_one_refuses_and_keeps_its_cache(seconds):
    step = TimeSpan.from_seconds(seconds)
    calls = {
        "cache_ephemeris": lambda s: s.cache_ephemeris(START, HOUR, step),
        "get_plot_data": lambda s: s.get_plot_data(START, HOUR, step),
        "get_coverage_grid": lambda s: s.get_coverage_grid(sensor("s"), [site("boulder")], START, HOUR, step),
    }
    for name, call in calls.items():
        with pytest.raises(ValueError) as fresh:
            call(Satellite.from_tle(NEAR))
        satellite = cached_satellite()
        with pytest.raises(ValueError) as cached:
            call(satellite)
        assert str(cached.value) == str(fresh.value), name
        assert satellite.ephemeris.number_of_states == 61, name


@pytest.mark.parametrize("call", ["cache_ephemeris", "get_ephemeris", "get_plot_data"])
def test_a_constellation_request_past_the_state_bound_is_refused_and_changes_nothing(call):
    constellation = members(3)
    constellation.cache_ephemeris(START, START + TimeSpan.from_seconds(600.0), TimeSpan.from_seconds(60.0))
    window = (constellation.ephemeris_cache_start, constellation.ephemeris_cache_end)
    refused_quickly(lambda: getattr(constellation, call)(START, HOUR, TENTH_MS), PER_REQUEST)
    assert (constellation.ephemeris_cache_start, constellation.ephemeris_cache_end) == window
    assert all(constellation[key].ephemeris.number_of_states == 11 for key in constellation.keys())


def test_the_bounds_leave_real_requests_alone():
    """A member a second for a day, and a satellite's grid just inside the bound (50,000,000
    epochs is refused only past it: checked on the count, not by allocating it)."""
    constellation = members(2)
    constellation.cache_ephemeris(START, START + TimeSpan.from_seconds(86400.0), TimeSpan.from_seconds(1.0))
    assert constellation["m0"].ephemeris.number_of_states == 86401
    with pytest.raises(ValueError, match="^A window of 50000001 epochs exceeds"):
        Satellite.from_tle(NEAR).cache_ephemeris(
            START, START + TimeSpan.from_seconds(50_000_000.0), TimeSpan.from_seconds(1.0)
        )


def test_batch_integrator_refuses_an_oversized_window_before_integrating():
    batch = propagation.BatchIntegrator(PerformancePriority.Speed, False)
    batch.add_satellite(vector_satellite("a"))
    end = EPOCH + TimeSpan.from_seconds(3600.0)
    refused_quickly(
        lambda: batch.propagate_ephemeris(EPOCH, end, NANOSECOND, ReferenceFrame.TEME, DevicePreference.CPU),
        "^A window of 3600000000002 epochs exceeds the limit of 50000000 epochs per satellite$",
    )
    for name in ("b", "c"):
        batch.add_satellite(vector_satellite(name))
    refused_quickly(
        lambda: batch.propagate_ephemeris(EPOCH, end, TENTH_MS, ReferenceFrame.TEME, DevicePreference.CPU),
        "^A request of 108000006 states \\(3 satellites x 36000002 epochs\\) exceeds the limit",
    )


@pytest.mark.parametrize(
    "method",
    [enums.IntegratorType.RungeKutta4, enums.IntegratorType.DormandPrince54, enums.IntegratorType.GaussJackson8],
)
def test_one_integration_past_the_step_bound_is_refused_before_stepping(method):
    settings = propagation.IntegratorSettings(PerformancePriority.Balanced)
    settings.integrator_type, settings.step_size = method, 1e-9
    integrator = propagation.Integrator(settings)
    refused_quickly(
        lambda: integrator.get_state_at_epoch(EPOCH + TimeSpan.from_seconds(3600.0), orbit(), Satellite()),
        "^A propagation of 3600000000000 steps \\(3600 s at a step of 1e-09 s\\) exceeds the limit of 1000000000 "
        "integration steps$",
        RuntimeError,
    )


def test_running_out_of_memory_names_the_arcs_and_leaves_every_member_as_it_was():
    """2,000 members cached over an hour, then over ten days with the address space capped a few
    hundred MB above its use (the ten days need about 3 GB): the MemoryError names the states
    being allocated, and every member still holds its one-hour arc under the one-hour window."""
    out = run_python(f"""
        import resource, sys
        sys.path.insert(0, {TESTS!r})
        from support import sgp4_cases
        from norvane.bodies import Constellation, Satellite
        from norvane.elements import TLE
        from norvane.time import TimeSpan
        near = TLE(*sgp4_cases.NEAR)
        c = Constellation()
        for i in range(2000):
            c[f"m{{i}}"] = Satellite.from_tle(near).with_id(f"m{{i}}")
        start, minute = near.epoch, TimeSpan.from_seconds(60)
        c.cache_ephemeris(start, start + TimeSpan.from_seconds(3600), minute)
        arcs = {{k: c[k].ephemeris.positions for k in c.keys()}}
        window = (c.ephemeris_cache_start, c.ephemeris_cache_end)
        size = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + 300 * 2**20, resource.RLIM_INFINITY))
        try:
            c.cache_ephemeris(start, start + TimeSpan.from_seconds(86400 * 10), minute)
            print("completed")
        except MemoryError as error:
            print("MemoryError:", error)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(sorted(c.keys()) == sorted(arcs), all(c[k].ephemeris.positions == arcs[k] for k in arcs),
              (c.ephemeris_cache_start, c.ephemeris_cache_end) == window)
    """).stdout.splitlines()
    assert out[0] == "MemoryError: Out of memory allocating 28802000 SGP4 states (2000 satellites x 14401 epochs)"
    assert out[1] == "True True True"


# ---- window spans -----------------------------------------------------------------------------

DAY = TimeSpan.from_days(1.0)
SPAN_REFUSAL = r"^end must be at most 366 days after start; got (\d+(\.\d+)?) days$"
# Windows from a mistyped epoch: the year 1858 or 1584 up to the element set, or a century on.
LONG_WINDOWS = {
    "from MJD 0": (ModifiedJulianDate(0, 0, TimeSystem.UTC), START),
    "from MJD -100000": (ModifiedJulianDate(-100000, 0, TimeSystem.UTC), START),
    "a century on": (START, START + TimeSpan.from_days(36525.0)),
}


def pair():
    return Satellite.from_tle(NEAR), Satellite.from_tle(LATER_NEAR).with_id("twin")


SPAN_CALLS = {
    "get_close_approach": lambda a, b: pair()[0].get_close_approach(pair()[1], a, b, 10.0),
    "get_proximity_report": lambda a, b: pair()[0].get_proximity_report(pair()[1], a, b, 10.0),
    "get_maneuver_event": lambda a, b: pair()[0].get_maneuver_event(pair()[1], a, b, 10.0, 5.0),
    "Satellite.get_plot_data": lambda a, b: Satellite.from_tle(NEAR).get_plot_data(a, b, DAY),
    "Satellite.get_coverage_grid": lambda a, b: Satellite.from_tle(NEAR).get_coverage_grid(
        sensor("s"), [site("boulder")], a, b, DAY
    ),
    "Satellite.optimize_sensor_locations": lambda a, b: Satellite.from_tle(NEAR).optimize_sensor_locations(
        [sensor("s")], [site("boulder")], a, b, DAY
    ),
    "get_ca_report_vs_many": lambda a, b: members(3).get_ca_report_vs_many(a, b, 10.0),
    "get_ca_report_vs_many against another": lambda a, b: members(2).get_ca_report_vs_many(a, b, 10.0, members(2)),
    "get_proximity_report_vs_many": lambda a, b: members(3).get_proximity_report_vs_many(a, b, 10.0),
    "get_ca_report_vs_one": lambda a, b: members(2).get_ca_report_vs_one(pair()[1], a, b, 10.0),
    "get_proximity_report_vs_one": lambda a, b: members(2).get_proximity_report_vs_one(pair()[1], a, b, 10.0),
    "get_maneuver_events": lambda a, b: members(2).get_maneuver_events(members(2), a, b, 10.0, 5.0),
    "Constellation.get_plot_data": lambda a, b: members(2).get_plot_data(a, b, DAY),
    "Constellation.get_coverage_grid": lambda a, b: members(2).get_coverage_grid(
        sensor("s"), [site("boulder")], a, b, DAY
    ),
    "Constellation.get_coverage_grids": lambda a, b: members(2).get_coverage_grids(
        [sensor("s")], [site("boulder")], a, b, DAY
    ),
    "Constellation.optimize_sensor_locations": lambda a, b: members(2).optimize_sensor_locations(
        [sensor("s")], [site("boulder")], a, b, DAY
    ),
}


@pytest.mark.parametrize("window", LONG_WINDOWS.values(), ids=LONG_WINDOWS.keys())
@pytest.mark.parametrize("call", SPAN_CALLS.values(), ids=SPAN_CALLS.keys())
def test_a_window_longer_than_a_year_is_refused_before_any_work(call, window):
    """These searches and samplings once ran for hours on such windows (one plot ran into a
    MemoryError after 1.58 GB); the refusal names the argument and the span asked for."""
    start, end = window
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    began = time.perf_counter()
    with pytest.raises(ValueError, match=SPAN_REFUSAL) as raised:
        call(start, end)
    assert time.perf_counter() - began < 5.0
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 100 * 1024  # KiB
    days = float(re.match(SPAN_REFUSAL, str(raised.value)).group(1))
    assert days == pytest.approx(end.days - start.days + (end.nanoseconds - start.nanoseconds) / 8.64e13, abs=1e-3)


def test_366_days_is_the_longest_window_served():
    """A lone member is cached over the window and has no pair: the screen of exactly 366 days
    runs, one second more is refused."""
    year = START + TimeSpan.from_days(366.0)
    assert len(members(1).get_ca_report_vs_many(START, year, 10.0).close_approaches) == 0
    with pytest.raises(ValueError, match=SPAN_REFUSAL):
        members(1).get_ca_report_vs_many(START, year + TimeSpan.from_seconds(1.0), 10.0)
