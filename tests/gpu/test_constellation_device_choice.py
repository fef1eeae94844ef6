"""A constellation's caching and screens asked to use the GPU: without a usable adapter, and with one
(lavapipe, accepted through the software opt-in) that declines none, some or all of the members
(resonant and near-180-degree deep-space orbits) or cannot hold a batch in one buffer. A missing or
declining device is no member's failure: the screens give the CPU's answer with every member kept,
and a caching request the process cannot serve says so before touching any member. Integrated
members given before the window are cached on its grid, whichever device is asked.

The shipped module runs in fresh processes: the device is chosen once per process."""

import os
import textwrap

import pytest

from support.gpu import ALLOW_SOFTWARE, gpu, wgpu_libraries  # noqa: F401 (fixture)
from support.paths import DATA, TESTS
from support.processes import run_python
from support.sgp4_batch import add_ns, near_earth_sets, run, step_ns
from support.sgp4_verification import NS_PER_DAY

HEAD = f"""
import sys
sys.path.insert(0, {TESTS!r})
from norvane.bodies import Constellation
from norvane.enums import DevicePreference
from norvane.time import TimeSpan
from support.encounter_cases import PRIMARY, SECONDARY, catalogue, constellation, epoch_at, tle_lines
"""


def fresh(body, env):
    return run_python(HEAD + textwrap.dedent(body), env=env).stdout.strip().splitlines()[-1]


def answers_body(sets_expression, seconds, threshold):
    """Prints whether every screen gives the same answer with device GPU as with CPU, and what."""
    return f"""
    sets = {sets_expression}
    start, end = epoch_at(0.0), epoch_at({seconds})
    def answers(device):
        within = constellation(sets)
        ca = within.get_ca_report_vs_many(start, end, {threshold}, device=device)
        near = constellation(sets)
        proximity = near.get_proximity_report_vs_many(start, end, {threshold}, device=device)
        moved = constellation(sets)
        maneuvers = moved.get_maneuver_events(constellation(sets), start, end, 1.0, 0.0, device=device)
        return [
            (len(within), len(near), len(moved)),
            sorted((a.primary_id, a.secondary_id, round(a.distance, 6)) for a in ca.close_approaches),
            sorted((e.primary_id, e.secondary_id, round(e.minimum_distance, 6)) for e in proximity.events),
            sorted(m.satellite_id for m in maneuvers.maneuvers),
        ]
    print(repr((answers(DevicePreference.CPU), answers(DevicePreference.GPU))))
    """


def assert_same_answers(cpu, gpu, tolerance_km):
    """The same members, pairs and maneuvers; distances within the tolerance (near-earth caches
    made on the device agree with the CPU's to a few metres)."""
    assert gpu[0] == cpu[0] and gpu[3] == cpu[3]
    for c, g in ((cpu[1], gpu[1]), (cpu[2], gpu[2])):
        assert [x[:2] for x in g] == [x[:2] for x in c]
        assert all(abs(x[2] - y[2]) <= tolerance_km for x, y in zip(c, g))


# A crowded shell, a pair that crosses within a few kilometres and a follower 6 km behind the
# first of them all day.
NEAR_SETS = '{**catalogue(4), "P": PRIMARY, "Q": SECONDARY, "R": tle_lines(90003, 51.6, 100.0, 0.05, 15.5)}'


def no_gpu(case):
    """A process without a usable adapter: the library named is missing, or the only adapter is
    the software one and the opt-in is off."""
    if case == "library missing":
        return {**ALLOW_SOFTWARE, "NORVANE_WGPU_LIBRARY": "/nonexistent/libwgpu_native.so"}
    libraries = wgpu_libraries()
    if not libraries:
        pytest.skip("the wgpu package (test extras) is not installed")
    return {"NORVANE_GPU_ALLOW_SOFTWARE": "0", "NORVANE_WGPU_LIBRARY": libraries[0]}


@pytest.mark.parametrize("case", ["library missing", "software not accepted"])
def test_without_a_gpu_the_screens_give_the_cpu_answer_and_caching_refuses(case):
    """Before: every member removed, no approach, no proximity event, no maneuver, and
    cache_ephemeris(device=GPU, purge_on_fail=True) emptied the constellation."""
    env = no_gpu(case)
    cpu, gpu = eval(fresh(answers_body(NEAR_SETS, 86400.0, 50.0), env))
    assert_same_answers(cpu, gpu, 0.0)
    assert cpu[0] == (7, 7, 7) and len(cpu[1]) >= 2 and len(cpu[2]) >= 1 and len(cpu[3]) == 7
    out = fresh(
        """
        population = constellation({"P": PRIMARY, "Q": SECONDARY})
        try:
            population.cache_ephemeris(epoch_at(0.0), epoch_at(3600.0), TimeSpan.from_seconds(60.0),
                                       purge_on_fail=True, device=DevicePreference.GPU)
            print(repr(("cached", len(population))))
        except RuntimeError as error:
            print(repr((str(error), len(population))))
        """,
        env,
    )
    assert eval(out) == ("No GPU is available for propagation", 2)


# GEO (resonant, one-day), Molniya (resonant, half-day) and a three-revolution orbit at 180 degrees
# (its perturbed inclination passes within a milliradian of 180): none runs on the device.
DECLINED_SETS = """{
    "GEO-A": tle_lines(91001, 0.05, 80.0, 10.0, 1.00270000, eccentricity="0001000"),
    "GEO-B": tle_lines(91002, 0.05, 80.0, 10.2, 1.00270000, eccentricity="0001000"),
    "MOLNIYA": tle_lines(91003, 63.4, 200.0, 30.0, 2.00600000, eccentricity="7400000", perigee=270.0),
    "RETRO": tle_lines(91004, 180.0, 10.0, 50.0, 3.00000000, eccentricity="1000000"),
    "P": PRIMARY,
    "Q": SECONDARY,
}"""
DECLINED_SETS = " ".join(DECLINED_SETS.split())  # one line, to sit in an indented body


# Twelve geosynchronous orbits 0.05 degrees (37 km) apart along one track: resonant, so the
# device takes none of them; neighbours approach and stay within 50 km all day.
GEO_SETS = (
    "{"
    + ", ".join(
        f'"GEO-{k:02d}": tle_lines({91100 + k}, 0.05, 80.0, {10.0 + 0.05 * k:.2f}, 1.00270000)' for k in range(12)
    )
    + "}"
)
# The device takes every member, some of them, or none.
# (population, members, screening threshold km)
DECLINED_SHARES = {"none": (NEAR_SETS, 7, 50.0), "some": (DECLINED_SETS, 6, 200.0), "all": (GEO_SETS, 12, 50.0)}


@pytest.mark.parametrize("share", list(DECLINED_SHARES))
def test_members_the_device_declines_are_screened_on_the_cpu(gpu, share):  # noqa: F811
    """Whatever share of the population the device declines, the screens and the caching under
    GPU keep every member and give the CPU's answers. Before: the members declined were removed
    when the device took none of the population (all GEO: "0/12 satellites succeeded, 12
    skipped", no approach, an emptied constellation), and before that whenever it took only some
    (the GEO pair, the Molniya orbit and the retrograde one of the mixed population)."""
    sets, count, threshold = DECLINED_SHARES[share]
    env = {**ALLOW_SOFTWARE, "NORVANE_WGPU_LIBRARY": wgpu_libraries()[0]}
    cpu, gpu = eval(fresh(answers_body(sets, 43200.0, threshold), env))
    assert_same_answers(cpu, gpu, 1e-3)
    assert cpu[0] == (count, count, count) and len(cpu[3]) == count
    if share == "all":
        assert len(cpu[1]) == len(cpu[2]) == 11
    if share == "some":
        assert ("GEO-A", "GEO-B") in [x[:2] for x in cpu[1]]
    out = fresh(
        f"""
        start, end, step = epoch_at(0.0), epoch_at(43200.0), TimeSpan.from_seconds(120.0)
        states = []
        for device in (DevicePreference.CPU, DevicePreference.GPU):
            population = constellation({sets})
            population.cache_ephemeris(start, end, step, purge_on_fail=True, device=device)
            states.append({{k: population[k].get_state_at_epoch(end).position for k in sorted(population.keys())}})
        cpu, gpu = states
        gap = max(((a.x - b.x) ** 2 + (a.y - b.y) ** 2 + (a.z - b.z) ** 2) ** 0.5
                  for a, b in ((cpu[k], gpu[k]) for k in cpu))
        print(repr((sorted(cpu), sorted(gpu), gap)))
        """,
        env,
    )
    cached_on_cpu, kept, gap = eval(out)
    assert kept == cached_on_cpu and len(kept) == count
    assert gap < 1e-2


# Two integrated members given `lead` minutes before the window (or at its start), cached at 60 s,
# and each cached state against the member's own propagation.
GIVEN_EARLY_BODY = """
import math
from norvane.bodies import Satellite
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate

START = ModifiedJulianDate(58700, 3_600_000_000_000, TimeSystem.UTC)
END = START + TimeSpan.from_hours(1.0)

def member(key, lead):
    radius, inclination = {"low": (6878.0, 0.9), "high": (7300.0, 1.7)}[key]
    speed = math.sqrt(398600.4415 / radius)
    state = CartesianState(START - TimeSpan.from_minutes(lead), ReferenceFrame.TEME, CartesianVector(radius, 0.0, 0.0),
                           CartesianVector(0.0, speed * math.cos(inclination), speed * math.sin(inclination)))
    return Satellite().with_id(key).with_cartesian_state(state)

# Every 10 s over the first ten minutes, where a gap after the member's epoch would lie, then
# every five minutes.
offsets = list(range(0, 600, 10)) + list(range(600, 3601, 300))
worst = {}
for device in ("Auto", "GPU"):
    for lead in (0.0, 10.0, 50.0):
        population = Constellation()
        for key in ("low", "high"):
            population[key] = member(key, lead)
        population.cache_ephemeris(START, END, TimeSpan.from_seconds(60.0), device=getattr(DevicePreference, device))
        own = {key: member(key, lead) for key in ("low", "high")}
        worst[(device, lead)] = max(
            math.dist(tuple(population[key].get_state_at_epoch(epoch).position),
                      tuple(own[key].get_state_at_epoch(epoch).position))
            for key in own
            for epoch in (START + TimeSpan.from_seconds(float(s)) for s in offsets)
        )
print(repr(worst))
"""


def test_members_given_before_the_window_are_cached_on_it_on_every_device(gpu):  # noqa: F811
    """Cartesian members given before the window's start: every cached state within a metre of
    the member's own propagation under Auto and GPU, for states given 10 and 50 minutes early and
    at the start. Before: under Auto the batch integrator's arc (the member's own epoch, then
    start + 60 s) was cached and interpolated across the gap, 554 m off for a state 10 minutes
    early and 11 km for one 50 minutes early."""
    env = {
        **ALLOW_SOFTWARE,
        "NORVANE_WGPU_LIBRARY": wgpu_libraries()[0],
        # The integrated members read the tabulated Sun and Moon.
        "NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir"),
    }
    worst = eval(fresh(GIVEN_EARLY_BODY, env))
    assert sorted(worst) == [(d, lead) for d in ("Auto", "GPU") for lead in (0.0, 10.0, 50.0)]
    assert max(worst.values()) < 1e-3, worst


def test_a_group_larger_than_the_device_buffer_runs_in_slices(gpu):  # noqa: F811
    """With the device's buffer limit lowered so that two satellites' states fill it, the
    near-earth sets take several dispatches and match the CPU; with a limit no satellite fits, the
    group runs on the CPU. Before: a group past the limit failed every satellite under GPU."""
    every = near_earth_sets(gpu)
    start = (every[0].days, every[0].ns)
    end = add_ns(*start, NS_PER_DAY // 24)
    step = step_ns(5.0)
    sets = [es for es, r in zip(every, run(gpu, every, start, end, step, device="CPU")) if not r[1]]
    assert len(sets) >= 3
    cpu = run(gpu, sets, start, end, step, device="CPU")
    epochs = len(cpu[0][3])
    try:
        gpu.gpu_sgp4_dispatch_bytes(2 * epochs * 48)
        sliced = run(gpu, sets, start, end, step, device="GPU")
        gpu.gpu_sgp4_dispatch_bytes(epochs * 48 - 1)
        none_fits = run(gpu, sets, start, end, step, device="GPU")
    finally:
        gpu.gpu_sgp4_dispatch_bytes(0)
    whole = run(gpu, sets, start, end, step, device="GPU")
    assert none_fits == cpu
    assert sliced == whole and sliced != cpu
    for c, d in zip(cpu, sliced):
        assert c[:3] == d[:3] and len(c[3]) == len(d[3]) == epochs
        assert max(sum((a - b) ** 2 for a, b in zip(x[2:5], y[2:5])) ** 0.5 for x, y in zip(c[3], d[3])) < 1e-2
