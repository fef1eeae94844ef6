"""The Python surface of the scheduling records: requests and their expansion, the options and
their defaults, the schedule records with their totals, utilisations and shared task objects."""

import math

import pytest

from norvane.bodies import GroundStation, Satellite, Sensor, SensorNetwork
from norvane.elements import GeodeticPosition
from norvane.enums import (
    CreditKind,
    SensorOptimizer,
    SensorPlatform,
    SensorSlotSelectionHeuristic,
    SensorTaskProvenance,
    SensorTaskType,
    TimeSystem,
)
from norvane.events import (
    AchievedEffect,
    ScheduledSensorTask,
    SensorSchedule,
    SensorSchedulingOptions,
    SensorTask,
    SensorTaskRequest,
    UnscheduledSensorTask,
)
from norvane.time import ModifiedJulianDate, TimeSpan


def iss():
    satellite = Satellite()
    satellite.id = "iss"
    return satellite


def test_options_defaults_and_unchecked_values():
    options = SensorSchedulingOptions()
    assert (options.hard_band_cutoff, options.local_search_pass_cap, options.effect_weighted_chains) == (1, 2, 1)
    assert options.slot_selection_heuristic == SensorSlotSelectionHeuristic.EarliestFeasible
    assert options.optimizer == SensorOptimizer.Greedy
    assert options.downtime_strategy is None
    assert options.minimum_revisit_gap.in_seconds() == 3600.0
    options = SensorSchedulingOptions(effect_weighted_chains=0)
    assert options.effect_weighted_chains == 0
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError):
            SensorSchedulingOptions(hard_band_cutoff=bad)


def test_request_expansion_copies_and_setters():
    satellite = iss()
    types = [SensorTaskType.Sample, SensorTaskType.Dwell(TimeSpan(0, 60_000_000_000)), SensorTaskType.Resolve(1.0)]
    request = SensorTaskRequest(satellite, 3, types, [])
    satellite.id = "changed"
    assert request.satellite.id != "changed"
    assert request.allowed_sensors == []
    assert request.requested_task_type_count == 3 and request.absorbed_task_type is None
    request.effect_weight = -2.5
    tasks = request.expand()
    assert [t.task_type.get_value() for t in tasks] == [0, 1, 4]
    assert all(t.effect_weight == -2.5 and t.priority == 3 for t in tasks)
    assert tasks[0].target is not tasks[0].target
    with pytest.raises(ValueError, match="^effect_weight must be a finite value, got NaN$"):
        request.effect_weight = math.nan
    assert request.effect_weight == -2.5
    with pytest.raises(AttributeError):
        del request.effect_weight
    with pytest.raises(TypeError, match="task_types"):
        SensorTaskRequest(satellite, 1, "Sample")
    task = SensorTask(satellite, SensorTaskType.GridSearch, 2)
    assert (task.effect_weight, task.occurrence_index, task.earliest_start) == (1.0, None, None)
    with pytest.raises(ValueError, match="^effect_weight must be a finite value, got -inf$"):
        task.effect_weight = -math.inf


def empty_look(start_ns, end_ns):
    task = SensorTask(iss(), SensorTaskType.Sample, 2)
    sensor = Sensor().with_id("a")
    epoch = lambda ns: ModifiedJulianDate(58000, ns, TimeSystem.UTC)  # noqa: E731
    platform = SensorPlatform.GroundStation(GroundStation(GeodeticPosition(0.1, 0.2, 0.0)))
    return ScheduledSensorTask(task, sensor, platform, epoch(start_ns), epoch(end_ns))


def test_empty_schedule_and_shared_objects():
    schedule = SensorSchedule()
    assert schedule.horizon is None and schedule.sensor_ids == [] and schedule.searches_cut_short == []
    assert math.copysign(1.0, schedule.total_effect_weight) == -1.0 and schedule.total_effect_weight == 0.0
    assert (schedule.requested_effect_count, schedule.satisfied_effect_count) == (0, 0)
    assert schedule.get_aggregate_utilization() == 0.0
    assert schedule.get_sensor_utilization("a") == 0.0
    look = empty_look(10, 5)  # an end before the start is accepted
    entry = UnscheduledSensorTask(SensorTask(iss(), SensorTaskType.Sample, 2), "any text")
    filled = schedule.with_scheduled_tasks([look, look]).with_unscheduled_tasks([entry])
    first, second = filled.scheduled_tasks, filled.scheduled_tasks
    assert first[0] is second[0] and first[0] is not first[1]
    assert filled.total_effect_weight == 2.0
    copy = filled.with_scheduled_tasks(filled.scheduled_tasks)
    assert copy.scheduled_tasks[0] is not filled.scheduled_tasks[0]
    assert copy.unscheduled_tasks[0] is filled.unscheduled_tasks[0]
    assert copy.unscheduled_tasks[0].reason == "any text"


def test_achieved_effect_builder():
    request = SensorTaskRequest(iss(), 1, [SensorTaskType.Sample] * 3)
    looks = [empty_look(0, 10)] * 3
    report = AchievedEffect(request, True, 0.5, looks)
    assert report.credit_kinds == [CreditKind.Dedicated] * 3
    assert report.count_credits(CreditKind.Dedicated) == 3
    assert report.requested_effect_weight == 3.0 and report.achieved_effect_weight == 1.5
    assert [kind for _, kind in report.credits] == [CreditKind.Dedicated] * 3
    message = "^credit_kinds must carry one kind per contributing observation: got 2 for 3 observations$"
    with pytest.raises(ValueError, match=message):
        report.with_credit_kinds([CreditKind.Collateral] * 2)
    other = report.with_credit_kinds([CreditKind.Collateral] * 3)
    assert other.count_credits(CreditKind.Collateral) == 3 and report.count_credits(CreditKind.Collateral) == 0
    with pytest.raises(TypeError, match="kind"):
        report.count_credits(1)
    with pytest.raises(AttributeError):
        report.satisfied = False


def test_context_surface():
    network = SensorNetwork()
    start = ModifiedJulianDate(57755, 0, TimeSystem.UTC)
    end = ModifiedJulianDate(57755, 3_600_000_000_000, TimeSystem.UTC)
    context = network.prepare_scheduling_context([], start, end)
    assert repr(context) == "SensorSchedulingContext(access_pair_count=0)"
    assert (context.start, context.end) == (start, end) and context.start is not context.start
    schedule = network.schedule_with_context(context, [], SensorSchedulingOptions())
    assert schedule.horizon == (start, end) and schedule.sensor_ids == []
    assert schedule.get_sensor_utilization_by_provenance("x", SensorTaskProvenance.Backfill) == 0.0


def test_total_order_keys_match_the_bit_pattern_transcription(testing_module):
    import struct

    def key(value_bits):
        bits = struct.unpack("<q", struct.pack("<Q", value_bits))[0]
        return bits ^ 0x7FFFFFFFFFFFFFFF if bits < 0 else bits

    patterns = [
        0x0000000000000000,  # +0
        0x8000000000000000,  # -0
        0x0000000000000001,  # smallest subnormal
        0x8000000000000001,
        0x000FFFFFFFFFFFFF,  # largest subnormal
        0x3FF0000000000000,  # 1
        0xBFF0000000000000,  # -1
        0x7FEFFFFFFFFFFFFF,  # largest finite
        0xFFEFFFFFFFFFFFFF,
        0x7FF0000000000000,  # +inf
        0xFFF0000000000000,  # -inf
        0x7FF8000000000000,  # quiet NaN
        0xFFF8000000000000,  # negative quiet NaN
        0x7FF8000000000123,  # NaN with a payload
    ]
    values = [struct.unpack("<d", struct.pack("<Q", p))[0] for p in patterns]
    keys = testing_module.scheduling_total_order_keys(values)
    assert keys == [key(struct.unpack("<Q", struct.pack("<d", v))[0]) for v in values]
    ordered = sorted(zip(keys, patterns))
    assert [p for _, p in ordered][:3] == [0xFFF8000000000000, 0xFFF0000000000000, 0xFFEFFFFFFFFFFFFF]
    assert [p for _, p in ordered][-3:] == [0x7FF0000000000000, 0x7FF8000000000000, 0x7FF8000000000123]
    assert keys[patterns.index(0x8000000000000000)] < keys[patterns.index(0x0000000000000000)]
