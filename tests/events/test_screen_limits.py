"""A screen of a constellation refuses a request past its pair bound, a distance gate that is not
finite or is negative, and a reversed window before any member is cached or any pair searched:
100,000 members ran for minutes and ended in an empty MemoryError."""

import json
import os
import resource
import time

import pytest

from norvane.bodies import Constellation, Satellite
from norvane.elements import TLE
from norvane.enums import DevicePreference
from norvane.time import TimeSpan
from support import sgp4_cases
from support.paths import DATA
from support.processes import run_python

NEAR = TLE(*sgp4_cases.NEAR)
START = NEAR.epoch
DAY = START + TimeSpan.from_seconds(86400.0)


@pytest.fixture(scope="module")
def crowd():
    """63,247 members: 2,000,059,881 pairs, the fewest past the bound of 2,000,000,000."""
    # A small screen first, so that whatever tables a screen reads are loaded in this process
    # before any refusal is timed (another worker may be loading them at the same moment).
    population(2).get_ca_report_vs_many(START, START + TimeSpan.from_seconds(60.0), 10.0)
    return population(63_247)


def population(count):
    satellite = Satellite.from_tle(NEAR)
    constellation = Constellation()
    for k in range(count):
        constellation[f"m{k}"] = satellite
    return constellation


@pytest.fixture(scope="module")
def half_crowd():
    """63,247 x 31,623 is again 2,000,059,881 pairs."""
    return population(31_623)


@pytest.mark.parametrize("call", ["get_ca_report_vs_many", "get_proximity_report_vs_many"])
@pytest.mark.parametrize("cross", [False, True], ids=["within", "against another"])
def test_a_screen_past_the_pair_bound_is_refused_before_caching(crowd, half_crowd, call, cross):
    members = "63247 x 31623" if cross else "63247"
    other = half_crowd if cross else None
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    began = time.perf_counter()
    with pytest.raises(
        ValueError,
        match=f"^A screen of 2000059881 pairs \\({members} members\\) exceeds the limit of 2000000000 pairs per "
        "screen$",
    ):
        getattr(crowd, call)(START, DAY, 10.0, other)
    # Caching either crowd over the day would take minutes; the refusal takes a fraction of a
    # second here, plus the copy of `other` (a second or two on a busy machine). The arcs are
    # checked below as well.
    assert time.perf_counter() - began < 10.0
    if not cross:  # `other` is copied as the call's argument, before any check can run
        assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 50 * 1024  # KiB
    assert crowd["m0"].ephemeris is None and crowd.ephemeris_cache_start is None


def _screens(device):
    """Every screen of a constellation as (name, call(constellation, start, end, threshold))."""
    other = Satellite.from_tle(NEAR).with_id("other")
    return [
        ("ca vs one", lambda c, s, e, t: c.get_ca_report_vs_one(other, s, e, t, device=device)),
        ("proximity vs one", lambda c, s, e, t: c.get_proximity_report_vs_one(other, s, e, t)),
        ("ca within", lambda c, s, e, t: c.get_ca_report_vs_many(s, e, t, device=device)),
        ("ca against", lambda c, s, e, t: c.get_ca_report_vs_many(s, e, t, population(2), device=device)),
        ("proximity within", lambda c, s, e, t: c.get_proximity_report_vs_many(s, e, t, device=device)),
        (
            "proximity against",
            lambda c, s, e, t: c.get_proximity_report_vs_many(s, e, t, population(2), device=device),
        ),
        ("maneuvers", lambda c, s, e, t: c.get_maneuver_events(population(2), s, e, t, 0.0, device=device)),
    ]


GATE = "distance_threshold must be finite and not negative, got {} km"
BAD_REQUESTS = [
    ("reversed", 1.0, -1, "start must not come after end; got start {start} and end {end}"),
    ("negative", -0.5, 0, GATE.format("-0.5")),
    ("NaN", float("nan"), 0, GATE.format("NaN")),
    ("inf", float("inf"), 0, GATE.format("inf")),
    ("-inf", float("-inf"), 0, GATE.format("-inf")),
]


@pytest.mark.parametrize("device", ["CPU", "GPU"])
@pytest.mark.parametrize(("case", "threshold", "end_ns", "text"), BAD_REQUESTS, ids=[r[0] for r in BAD_REQUESTS])
def test_every_screen_refuses_a_bad_gate_or_a_reversed_window_before_caching(device, case, threshold, end_ns, text):
    """Before: the pair screens returned empty reports (and the reversed one a report with a
    negative threshold), the one-satellite screens skipped every member; each pair search refused
    alone, behind the members' re-caching."""
    start = START + TimeSpan.from_seconds(600.0)
    end = start + TimeSpan(0, 3_600_000_000_000) if end_ns == 0 else start - TimeSpan(0, 1)
    expected = text.format(start=start, end=end)
    for name, screen in _screens(getattr(DevicePreference, device)):
        constellation = population(3)
        with pytest.raises(ValueError) as refused:
            screen(constellation, start, end, threshold)
        assert str(refused.value) == expected, name
        assert constellation.ephemeris_cache_start is None, name
        assert all(constellation[k].ephemeris is None for k in constellation.keys()), name


LONG_WINDOW = """
import json, math
from norvane.bodies import Constellation, Satellite
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

S = ModifiedJulianDate(58485, 0, TimeSystem.UTC)  # the tables of tests/data/datadir span 364 days
speed = math.sqrt(398600.4418 / 42164.0)


def flown(name, inclination):
    return Satellite().with_id(name).with_cartesian_state(CartesianState(
        S, ReferenceFrame.TEME, CartesianVector(42164.0, 0.0, 0.0),
        CartesianVector(0.0, speed * math.cos(inclination), speed * math.sin(inclination))))


out = {}
for days in (183.0, 362.0):
    window = (S, S + TimeSpan.from_days(days), 10.0)
    population = Constellation()
    population.add_satellite("a", flown("a", 0.001))
    for form, call in {
        "vs one": lambda: population.get_ca_report_vs_one(flown("b", 0.0012), *window),
        "vs many": lambda: population.get_ca_report_vs_many(*window),
    }.items():
        try:
            out[f"{form}, {days:.0f} days"] = ["ok", len(call().close_approaches), list(population.keys())]
        except Exception as e:
            out[f"{form}, {days:.0f} days"] = [type(e).__name__, str(e)]
print(json.dumps(out))
"""


def test_numerically_flown_satellites_are_screened_over_windows_as_long_as_the_door_admits():
    """Before, any window of 183 days or more was refused at once with "Integrator step size
    240.000000 (the walk would need more than 4194304 samples) is not valid", a step nobody set,
    and the screen within a population removed the member as if it had failed."""
    env = {"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}
    out = json.loads(run_python(LONG_WINDOW, env=env, timeout=300).stdout.splitlines()[-1])
    assert len(out) == 4
    for case, (kind, *rest) in out.items():
        assert kind == "ok", (case, rest)
        assert rest[1] == ["a"], (case, rest)
