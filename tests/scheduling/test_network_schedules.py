"""Schedules of seeded random networks on real orbits (run in children that read their own copy of
the Earth-orientation tables), checked against python-sgp4 visibility
and the rules every schedule keeps, for every optimizer with local search and backfill on and
off; the same schedule for pools of 1 and 8 threads; the refusals of the entry points."""

import pytest

from norvane.bodies import GroundStation, Sensor, SensorNetwork
from norvane.elements import GeodeticPosition
from norvane.enums import SensorTaskType, TimeSystem
from norvane.events import SensorSchedulingOptions, SensorTaskRequest
from norvane.time import ModifiedJulianDate, TimeSpan
from support.interrupts import interrupt_child
from support.paths import TESTS
from support.processes import run_python
from support.schedules import Scenario, asset_environment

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


INTERRUPT = """
from support.interrupts import interrupted
from norvane.enums import SensorOptimizer
from norvane.events import SensorSchedulingOptions
from support.schedules import Scenario
scenario = Scenario(4, sensors=3, targets=12, hours=2)
requests = scenario.requests()
context = scenario.network.prepare_scheduling_context(requests, scenario.start(), scenario.end())
# Four billion chains would run for days; Ctrl-C ends the run within moments.
options = SensorSchedulingOptions(optimizer=SensorOptimizer.EffectWeighted, effect_weighted_chains=2**32 - 1)
print(interrupted(lambda: scenario.network.schedule_with_context(context, requests, options), 1.0))
"""


def test_ctrl_c_stops_a_run(tmp_path):
    seconds = float(interrupt_child(INTERRUPT, env=asset_environment(str(tmp_path))).stdout.split()[-1])
    assert seconds < 5.0
