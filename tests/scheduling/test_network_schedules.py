"""Schedules of seeded random networks on real orbits (run in children that read their own copy of
the Earth-orientation tables), checked against python-sgp4 visibility
and the rules every schedule keeps, for every optimizer with local search and backfill on and
off; the same schedule for pools of 1 and 8 threads; the refusals of the entry points."""

import json
import math
import os
import shutil

import numpy as np
import pytest

from norvane.bodies import GroundStation, Sensor, SensorNetwork
from norvane.elements import GeodeticPosition
from norvane.enums import SDAMissionEffect, SensorOptimizer, SensorTaskType, TimeSystem
from norvane.events import SDAEffectRequest, SensorSchedulingOptions, SensorTaskRequest
from norvane.time import ModifiedJulianDate, TimeSpan
from support.interrupts import interrupt_child
from support.paths import DATA, TESTS
from support.processes import run_python
from support.schedules import MASK, Scenario, asset_environment, check_schedule, site_itrf

VALIDATE = """
import sys
sys.path.insert(0, {tests!r})
from norvane.enums import SensorDowntimeStrategy, SensorOptimizer
from norvane.events import SensorSchedulingOptions
from norvane.time import TimeSpan
from support.schedules import Scenario, check_schedule

seed = {seed}
scenario = Scenario(seed, sensors=2 + 5 * (seed - 1), targets=5 + 20 * (seed - 1), hours=3)
requests = scenario.requests()
network = scenario.network
context = network.prepare_scheduling_context(requests, scenario.start(), scenario.end())
optimizers = [SensorOptimizer.Greedy, SensorOptimizer.ConstraintProgramming, SensorOptimizer.EffectWeighted]
totals = {{}}
for optimizer in optimizers:
    for passes in (0, 2):
        for backfill in (None, SensorDowntimeStrategy.Hybrid):
            options = SensorSchedulingOptions(
                local_search_pass_cap=passes,
                optimizer=optimizer,
                downtime_strategy=backfill,
                minimum_revisit_gap=TimeSpan(0, 600_000_000_000),
                effect_weighted_chains=3,
            )
            schedule = network.schedule_with_context(context, requests, options)
            check_schedule(scenario, requests, schedule)
            goal = sum(look.effect_weight for look in schedule.scheduled_tasks if look.provenance.get_name() == "Goal")
            totals[(optimizer.get_name(), passes, backfill is None)] = goal
# Local search and the optimizers never score below greedy.
greedy = totals[("Greedy", 0, True)]
assert all(total >= greedy for total in totals.values()), totals
# One call equals a prepared context.
options = SensorSchedulingOptions()
direct = network.schedule(requests, scenario.start(), scenario.end(), options)
again = network.schedule_with_context(context, requests, options)
key = lambda s: [(t.sensor.id, t.target.id, t.start, t.end) for t in s.scheduled_tasks]
assert key(direct) == key(again)
print(len(direct.scheduled_tasks))
"""


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_schedules_keep_visibility_gaps_and_allowlists(seed, tmp_path):
    # In a child reading its own copy of the tables.
    out = run_python(VALIDATE.format(tests=TESTS, seed=seed), env=asset_environment(str(tmp_path)))
    assert int(out.stdout.split()[-1]) > 0


THREADS = """
import sys
sys.path.insert(0, {tests!r})
import norvane
norvane.set_thread_count({threads})
from norvane.enums import SensorOptimizer
from norvane.events import SensorSchedulingOptions
from support.schedules import Scenario
scenario = Scenario(5, sensors=4, targets=14, hours=2)
requests = scenario.requests()
options = SensorSchedulingOptions(optimizer=SensorOptimizer.EffectWeighted, effect_weighted_chains=9)
schedule = scenario.network.schedule(requests, scenario.start(), scenario.end(), options)
print([(t.sensor.id, t.target.id, t.start.nanoseconds, t.end.nanoseconds) for t in schedule.scheduled_tasks])
"""


def test_chains_give_one_schedule_for_any_pool_size(tmp_path):
    env = asset_environment(str(tmp_path))
    outputs = {run_python(THREADS.format(tests=TESTS, threads=n), env=env).stdout for n in (1, 8)}
    assert len(outputs) == 1


def test_refusals():
    station = GroundStation(GeodeticPosition(0.5, 0.5, 0.0))
    station.add_sensor(Sensor().with_id("a"))
    network = SensorNetwork()
    network.add_ground_station(station)
    start = ModifiedJulianDate(57755, 0, TimeSystem.UTC)
    with pytest.raises(ValueError, match="^scheduling horizon end epoch must be >= start epoch$"):
        network.schedule([], start, ModifiedJulianDate(57754, 0, TimeSystem.UTC), SensorSchedulingOptions())
    context = SensorNetwork().prepare_scheduling_context([], start, start)
    with pytest.raises(ValueError, match="other sensors"):
        network.schedule_with_context(context, [], SensorSchedulingOptions())
    # 101 requests revisiting every second for two days: 10^7 lowered requests are refused up front.
    scenario = Scenario(9, sensors=1, targets=1, hours=1)
    revisit = SensorTaskType.Sample.with_revisit_interval(TimeSpan(0, 1_000_000_000))
    requests = [SensorTaskRequest(scenario.targets[0], 2, [revisit])] * 101
    end = ModifiedJulianDate(57757, 0, TimeSystem.UTC)
    context = scenario.network.prepare_scheduling_context(requests[:1], start, end)
    with pytest.raises(ValueError, match="over the limit of 10000000"):
        scenario.network.schedule_with_context(context, requests, SensorSchedulingOptions())


def two_site_scenario(first_id, second_id):
    """Sites at +33.8 and -7.9 degrees latitude, one sensor each with the given ids."""
    scenario = Scenario(11, sensors=0, targets=16, hours=3)
    for sensor_id, latitude, longitude in ((first_id, 33.8, -117.0), (second_id, -7.9, 110.0)):
        lat, lon = math.radians(latitude), math.radians(longitude)
        station = GroundStation(GeodeticPosition(lat, lon, 0.0))
        sensor = Sensor().with_id(sensor_id)
        constraints = sensor.constraints
        constraints.minimum_earth_angle = math.pi / 2 + MASK
        sensor.constraints = constraints
        station.add_sensor(sensor)
        scenario.network.add_ground_station(station)
        scenario.sensors[sensor_id] = (site_itrf(lat, lon, 0.0), 0.0)
    return scenario


def test_sensors_sharing_an_id_are_refused_and_each_site_looks_only_where_it_sees():
    shared = two_site_scenario("radar", "radar")
    requests = [SensorTaskRequest(target, 2, [SensorTaskType.Sample]) for target in shared.targets]
    effects = [SDAEffectRequest(target, 2, SDAMissionEffect.Identification) for target in shared.targets]
    start, end = shared.start(), shared.end()
    refusal = "^sensor id 'radar' is held by more than one collecting sensor of the network"
    for call in (
        lambda: shared.network.prepare_scheduling_context(requests, start, end),
        lambda: shared.network.schedule(requests, start, end, SensorSchedulingOptions()),
        lambda: shared.network.schedule_effects(effects, start, end, SensorSchedulingOptions()),
    ):
        with pytest.raises(ValueError, match=refusal):
            call()
    # With an id of their own, every look lies in its own site's visibility, and both sites look.
    apart = two_site_scenario("radar-north", "radar-south")
    requests = [SensorTaskRequest(target, 2, [SensorTaskType.Sample]) for target in apart.targets]
    schedule = apart.network.schedule(requests, start, end, SensorSchedulingOptions())
    per_sensor = check_schedule(apart, requests, schedule)
    assert set(per_sensor) == {"radar-north", "radar-south"}


INTERRUPTS = {
    # Far more chains than the pool runs at once, each a full annealing search of 60 targets.
    "chains": """
from support.interrupts import interrupted
from norvane.enums import SensorOptimizer
from norvane.events import SensorSchedulingOptions
from support.schedules import Scenario
scenario = Scenario(4, sensors=3, targets=60, hours=2)
requests = scenario.requests(hard_fraction=0.0)
context = scenario.network.prepare_scheduling_context(requests, scenario.start(), scenario.end())
options = SensorSchedulingOptions(optimizer=SensorOptimizer.EffectWeighted, effect_weighted_chains=1024)
print(interrupted(lambda: scenario.network.schedule_with_context(context, requests, options), 1.0))
""",
    # A million cadence occurrences (one-second revisits over six hours) for greedy alone.
    "greedy": """
from support.interrupts import interrupted
from norvane.enums import SensorTaskType
from norvane.events import SensorSchedulingOptions, SensorTaskRequest
from norvane.time import TimeSpan
from support.schedules import Scenario
scenario = Scenario(5, sensors=4, targets=46, hours=6)
revisit = SensorTaskType.Sample.with_revisit_interval(TimeSpan(0, 1_000_000_000))
requests = [SensorTaskRequest(target, 2, [revisit]) for target in scenario.targets]
context = scenario.network.prepare_scheduling_context(requests, scenario.start(), scenario.end())
options = SensorSchedulingOptions(local_search_pass_cap=0)
print(interrupted(lambda: scenario.network.schedule_with_context(context, requests, options), 1.0))
""",
    # The access fill of 3,000 targets on 20 sensors over a day.
    "prepare": """
from support.interrupts import interrupted
from norvane.enums import SensorTaskType
from norvane.events import SensorTaskRequest
from support.schedules import Scenario
scenario = Scenario(6, sensors=20, targets=3000, hours=24)
requests = [SensorTaskRequest(target, 2, [SensorTaskType.Sample]) for target in scenario.targets]
print(interrupted(lambda: scenario.network.prepare_scheduling_context(requests, scenario.start(), scenario.end()), 1.5))
""",
}


@pytest.mark.parametrize("case", sorted(INTERRUPTS))
def test_ctrl_c_stops_a_run(case, tmp_path):
    printed = interrupt_child(INTERRUPTS[case], env=asset_environment(str(tmp_path))).stdout.split()[-1]
    assert printed != "None", f"the {case} call finished before the signal"
    assert float(printed) < 2.0


def test_chain_counts_are_bounded_before_work():
    scenario = Scenario(4, sensors=2, targets=3, hours=1)
    requests = scenario.requests()
    context = scenario.network.prepare_scheduling_context(requests, scenario.start(), scenario.end())
    options = SensorSchedulingOptions(optimizer=SensorOptimizer.EffectWeighted, effect_weighted_chains=2**32 - 1)
    with pytest.raises(ValueError, match="^effect_weighted_chains of 4294967295 is over the limit of 1024 chains"):
        scenario.network.schedule_with_context(context, requests, options)
    # The bound itself runs, and a count the optimizer never reads is not refused.
    options.effect_weighted_chains = 1024
    assert scenario.network.schedule_with_context(context, requests, options).sensor_ids == ["sensor-0", "sensor-1"]
    plain = SensorSchedulingOptions(effect_weighted_chains=2**32 - 1)
    assert scenario.network.schedule_with_context(context, requests, plain).sensor_ids == ["sensor-0", "sensor-1"]


ALL_HARD = """
import sys, time
sys.path.insert(0, {tests!r})
import norvane
from norvane.enums import SensorTaskType
from norvane.events import SensorSchedulingOptions, SensorTaskRequest
from norvane.time import TimeSpan
from support.schedules import Scenario
# One thread: the processor seconds are then the search's own work, not also what the pool's
# idle workers spend waiting on a machine busy with other tests.
norvane.set_thread_count(1)
scenario = Scenario(73, sensors=10, targets=3000, hours=6)
# A minute's dwell on each: more than the sensors can see, so the exact search backtracks.
dwell = SensorTaskType.Dwell(TimeSpan(0, 60_000_000_000))
requests = [SensorTaskRequest(target, 1, [dwell]) for target in scenario.targets]
context = scenario.network.prepare_scheduling_context(requests, scenario.start(), scenario.end())
began = time.process_time()
schedule = scenario.network.schedule_with_context(context, requests, SensorSchedulingOptions())
print("cpu", time.process_time() - began)
for note in schedule.searches_cut_short:
    print("note", note)
for left in schedule.unscheduled_tasks:
    print("left", left.reason)
print("placed", len(schedule.scheduled_tasks))
"""

STOPPED = (
    "the exact hard-band search stopped at its work budget before showing whether this task fits; the "
    "most-urgent-first placement that followed left it out"
)


def test_an_all_hard_band_of_thousands_ends_within_seconds_and_says_the_search_stopped(tmp_path):
    # 3,000 priority-1 dwells on 10 sensors over 6 h once searched for 11 s of CPU (up to a minute on
    # other bands) and then blamed the tasks the fallback left out on a missing slot, which the search
    # never showed. The placements are the same either way: the fallback starts afresh.
    out = run_python(ALL_HARD.format(tests=TESTS), env=asset_environment(str(tmp_path)), timeout=300).stdout
    lines = out.splitlines()
    cpu = float(next(line for line in lines if line.startswith("cpu")).split()[1])
    notes = [line[5:] for line in lines if line.startswith("note ")]
    reasons = [line[5:] for line in lines if line.startswith("left ")]
    # The schedule, its exact search stopped at the budget, takes about 7 s of one thread here and a
    # second or so more on a loaded machine; the search before the budget took 11 s or more.
    assert cpu < 10.0, out[-2000:]
    assert any(note.startswith("the exact hard-band search stopped at its budget") for note in notes), notes
    reachable = [reason for reason in reasons if reason != "no feasible access window"]
    assert reachable and set(reachable) == {STOPPED}, set(reasons)


# ---- no look through the Earth -------------------------------------------------------------

EARTH_SIGHT = """
import json, math, sys
sys.path.insert(0, {tests!r})
from norvane.bodies import GroundStation, Satellite, Sensor, SensorNetwork
from norvane.elements import TLE, GeodeticPosition
from norvane.enums import SDAMissionEffect, SensorTaskType, TimeSystem
from norvane.events import SDAEffectRequest, SensorSchedulingOptions, SensorTaskRequest
from norvane.time import ModifiedJulianDate, TimeSpan
from support.schedules import checksum, leo_lines
import random

lines = [({iss!r}, {iss2!r})]
rng = random.Random(7)
for k in range(5):
    a, b = leo_lines(k, rng)
    lines.append((a.replace("17002.00000000", "18152.00000000"), b))
lines = [(checksum(a), checksum(b)) for a, b in lines]
targets = []
for k, (a, b) in enumerate(lines):
    satellite = Satellite.from_tle(TLE(a, b))
    satellite.id = f"target-{{k}}"
    targets.append(satellite)
START = ModifiedJulianDate(58270, 0, TimeSystem.UTC)

def network(earth_angle=None):
    station = GroundStation(GeodeticPosition(math.radians(32.9), math.radians(-105.5), 2.2))
    sensor = Sensor().with_id("site")
    if earth_angle is not None:
        constraints = sensor.constraints
        constraints.minimum_earth_angle = earth_angle
        sensor.constraints = constraints
    station.add_sensor(sensor)
    net = SensorNetwork()
    net.add_ground_station(station)
    return net

def looks(schedule):
    return [(t.target.id, t.start.days, t.start.nanoseconds, t.end.days, t.end.nanoseconds)
            for t in schedule.scheduled_tasks]

dwell = SensorTaskType.Dwell(TimeSpan(0, 60_000_000_000))
out = {{}}
# The reproducer: ten minutes from 00:00, the station holding a plain sensor, then one whose Earth
# angle was set as if it were an elevation.
for name, angle in (("plain", None), ("earth angle 0.17", 0.17)):
    net = network(angle)
    end = START + TimeSpan.from_seconds(600.0)
    out[name] = looks(net.schedule([SensorTaskRequest(targets[0], 1, [dwell])], START, end, SensorSchedulingOptions()))
    effects = [SDAEffectRequest(targets[0], 1, SDAMissionEffect.Identification)]
    out[name + " effects"] = looks(net.schedule_effects(effects, START, end, SensorSchedulingOptions()))
# A window around a pass (given by the parent) is still used, by both entry points.
pass_start, pass_end = {pass_span!r}
begin, finish = START + TimeSpan.from_seconds(pass_start), START + TimeSpan.from_seconds(pass_end)
net = network()
out["pass"] = looks(net.schedule([SensorTaskRequest(targets[0], 1, [dwell])], begin, finish, SensorSchedulingOptions()))
effects = [SDAEffectRequest(targets[0], 1, SDAMissionEffect.Identification)]
out["pass effects"] = looks(net.schedule_effects(effects, begin, finish, SensorSchedulingOptions()))
# A day of revisits of every target, and of effects.
day_end = START + TimeSpan.from_seconds(86400.0)
revisit = SensorTaskType.Sample.with_revisit_interval(TimeSpan(0, 1800 * 10**9))
requests = [SensorTaskRequest(t, 1 + k % 3, [revisit, dwell]) for k, t in enumerate(targets)]
out["day"] = looks(net.schedule(requests, START, day_end, SensorSchedulingOptions()))
effects = [SDAEffectRequest(t, 1 + k % 3, SDAMissionEffect.Identification) for k, t in enumerate(targets)]
out["day effects"] = looks(net.schedule_effects(effects, START, day_end, SensorSchedulingOptions()))
out["lines"] = lines
print(json.dumps(out))
"""

# An element set of the station's orbit, three hours before 2018-06-01 00:00 UTC.
ISS = (
    "1 25544U 98067A   18151.91666667  .00001764  00000-0  34123-4 0  9998",
    "2 25544  51.6413 134.4250 0004257 150.3150 340.4110 15.54049847115999",
)
SITE = (32.9, -105.5, 2.2)  # degrees, degrees, km


def _sight(lines, seconds):
    """The geodetic elevation [deg] of the target at `seconds` after 2018-06-01 00:00 UTC as seen
    from the site, and how far [km] the straight line between them passes above the WGS-84
    ellipsoid (negative through it), by skyfield (its own SGP4, Earth orientation and ITRS) and a
    segment test written here."""
    from skyfield.api import EarthSatellite, load, wgs84
    from skyfield.framelib import itrs

    ts = load.timescale(builtin=True)
    t = ts.utc(2018, 6, 1, 0, 0, np.asarray(seconds, dtype=float))
    satellite = EarthSatellite(*lines, ts=ts)
    site = wgs84.latlon(SITE[0], SITE[1], elevation_m=SITE[2] * 1000.0)
    elevation = (satellite - site).at(t).altaz()[0].degrees
    target = satellite.at(t).frame_xyz(itrs).km.T
    here = np.broadcast_to(site.itrs_xyz.km, target.shape)
    scale = np.array([6378.137, 6378.137, 6378.137 * (1.0 - 1.0 / 298.257223563)])
    p, d = here / scale, (target - here) / scale
    s = np.clip(-np.sum(p * d, axis=1) / np.sum(d * d, axis=1), 0.0, 1.0)
    clearance = (np.linalg.norm(p + s[:, None] * d, axis=1) - 1.0) * scale[0]
    return elevation, clearance


def test_schedules_never_look_through_the_earth(tmp_path):
    """Before: a plain sensor on the ground (and one whose Earth angle was set as if it were an
    elevation) got a look at the station's orbit at 00:00, when it stood 27.9 degrees below the
    site's horizon; now neither entry point places it. A window around a pass is still used, and a
    day of revisits and effects over six orbits places no look whose line of sight meets the Earth
    at any second."""
    seconds = np.arange(0.0, 43200.0, 10.0)
    elevation, clearance = _sight(ISS, seconds)
    assert elevation[0] < -20.0 and clearance[0] < -1000.0
    # The first pass the site sees: its samples above the horizon.
    up = np.flatnonzero(elevation > 0.0)
    first = up[: np.argmax(np.diff(up) > 1) + 1] if np.any(np.diff(up) > 1) else up
    pass_span = (float(seconds[first[0]]), float(seconds[first[-1]]))
    assert pass_span[1] - pass_span[0] > 120.0
    tables = shutil.copytree(os.path.join(DATA, "eop"), tmp_path / "eop")
    shutil.copy(os.path.join(DATA, "eop_2018", "finals.1980"), tables / "finals.1980")
    script = EARTH_SIGHT.format(tests=TESTS, iss=ISS[0], iss2=ISS[1], pass_span=pass_span)
    out = json.loads(run_python(script, env={"NORVANE_ASSET_DIRECTORY": str(tables)}).stdout)
    for name in ("plain", "earth angle 0.17"):
        assert out[name] == [] and out[name + " effects"] == [], name
    assert len(out["pass"]) == 1 and len(out["pass effects"]) == 1
    assert len(out["day"]) > 20 and len(out["day effects"]) > 5
    lines = {f"target-{k}": tuple(pair) for k, pair in enumerate(out["lines"])}
    for name in ("pass", "pass effects", "day", "day effects"):
        for target, start_day, start_ns, end_day, end_ns in out[name]:
            start = (start_day - 58270) * 86400.0 + start_ns * 1e-9
            end = (end_day - 58270) * 86400.0 + end_ns * 1e-9
            epochs = np.append(np.arange(start, end, 1.0), end)
            elevation, clearance = _sight(lines[target], epochs)
            # The site stands 2.2 km up: it sees some 1.5 degrees past its own horizon. At the
            # edge of a window the line grazes the ground; the two models' orbits and Earth
            # orientation may put it some metres apart there (a look through the Earth misses it by
            # thousands of km).
            assert clearance.min() > -0.05 and elevation.min() > -1.6, (name, target, start, clearance.min())
