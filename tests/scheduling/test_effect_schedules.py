"""Effect scheduling end to end: collateral collects of a narrow staring sensor under a
python-sgp4 geosynchronous target and a second object a few km behind it, the same-target merge,
the goal qualities of the account, the credit-and-residual pass, an effect run against the plain
run of the same lowered requests, one schedule for any pool size, Ctrl-C, and epochs that cannot
be subtracted."""

import math

import numpy as np
import pytest
from sgp4.api import Satrec

from norvane.bodies import GroundStation, Satellite, Sensor, SensorNetwork, SensorSteeringConstraints
from norvane.elements import TLE, CartesianState, CartesianVector, GeodeticPosition
from norvane.enums import (
    CovarianceType,
    ReferenceFrame,
    SDAMissionEffect,
    SensorDowntimeStrategy,
    SensorOptimizer,
    SensorTaskType,
    TimeSystem,
)
from norvane.estimation import CovarianceMatrix
from norvane.events import SDAEffectRequest, SensorSchedulingOptions
from norvane.time import ModifiedJulianDate, TimeSpan
from support.interrupts import interrupt_child
from support.paths import TESTS
from support.processes import run_python
from support.schedules import START_MJD, Scenario, check_schedule, checksum, gmst, site_itrf

START = ModifiedJulianDate(START_MJD, 0, TimeSystem.UTC)
JD = 2400000.5 + START_MJD
HORIZON = 1800.0


def geo_lines(number, anomaly):
    line1 = checksum(f"1 {number}U 17001A   17001.00000000  .00000000  00000-0  00000-0 0  9990")
    line2 = checksum(f"2 {number}   0.0500  80.0000 0001000  90.0000 {anomaly:8.4f}  1.00273791    00")
    return line1, line2


A_LINES = geo_lines(70001, 200.0)
# The same orbit 0.0041 degrees of anomaly behind: some 3 km.
B_LINES = geo_lines(70002, 199.9959)


def subpoint():
    _, r, _ = Satrec.twoline2rv(*A_LINES).sgp4(JD, 0.0)
    theta = gmst(JD)
    x = math.cos(theta) * r[0] + math.sin(theta) * r[1]
    y = -math.sin(theta) * r[0] + math.cos(theta) * r[1]
    return math.atan2(r[2], math.hypot(x, y)), math.atan2(y, x)


LATITUDE, LONGITUDE = subpoint()


def staring_network(field_of_view=math.radians(0.5), angular_resolution=None, setup=3600.0):
    """One zenith-staring sensor under target A whose setup time leaves room for one look in the
    horizon."""
    station = GroundStation(GeodeticPosition(LATITUDE, LONGITUDE, 0.0))
    sensor = Sensor().with_id("narrow")
    constraints = sensor.constraints
    constraints.maximum_target_angle = field_of_view
    sensor.constraints = constraints
    sensor.steering_constraints = SensorSteeringConstraints(math.inf, 0.0, setup)
    if angular_resolution is not None:
        sensor.angular_resolution = angular_resolution
    station.add_sensor(sensor)
    network = SensorNetwork()
    network.add_ground_station(station)
    return network


def tracked(lines, name, sigma=None):
    """A python-sgp4 element set; with `sigma`, also its state at the start and a covariance."""
    satellite = Satellite.from_tle(TLE(*lines))
    satellite.id = name
    if sigma is not None:
        _, r, v = Satrec.twoline2rv(*lines).sgp4(JD, 0.0)
        satellite = satellite.with_covariance(
            CovarianceMatrix.from_matrix(
                np.diag([sigma**2] * 3 + [1e-10] * 3).tolist(), CovarianceType.Inertial(ReferenceFrame.TEME)
            )
        )
        satellite.cartesian_state = CartesianState(START, ReferenceFrame.TEME, CartesianVector(*r), CartesianVector(*v))
    return satellite


def end(seconds=HORIZON):
    return START + TimeSpan.from_seconds(seconds)


def kinds(report):
    return [kind.get_name() for kind in report.credit_kinds]


# ---- collateral collects ------------------------------------------------------------------


@pytest.mark.parametrize(
    "field_of_view, sigma, caught",
    [
        (math.radians(0.5), 0.1, True),
        # A sensor left at the permissive default never catches.
        (math.pi, 0.1, False),
        # A 3-sigma radius beyond the range bound.
        (math.radians(0.5), 5e4, False),
        # No covariance: no growth model.
        (math.radians(0.5), None, False),
    ],
)
def test_collateral_collect_of_an_object_behind_the_target(field_of_view, sigma, caught):
    a = tracked(A_LINES, "A")
    b = tracked(B_LINES, "B", sigma)
    effects = [
        SDAEffectRequest(a, 1, SDAMissionEffect.Identification),
        SDAEffectRequest(b, 2, SDAMissionEffect.Identification),
    ]
    schedule = staring_network(field_of_view).schedule_effects(effects, START, end(), SensorSchedulingOptions())
    ((look,),) = [schedule.scheduled_tasks]
    assert look.target.id == "A"
    # B's own look finds no room after A's.
    assert [u.task.target.id for u in schedule.unscheduled_tasks] == ["B"]
    first, second = schedule.achieved_effects
    assert kinds(first) == ["Dedicated"] and first.satisfied
    if caught:
        assert kinds(second) == ["Collateral"] and second.satisfied and second.achieved_quality == 1.0
        assert second.contributing_tasks[0].target.id == "A"
    else:
        assert kinds(second) == [] and not second.satisfied


# ---- the credit-and-residual pass ------------------------------------------------------------

# A third object 0.3 degrees ahead: in view of the staring sensor, outside no look's field of view
# that matters, and without a covariance, so never caught.
C_LINES = geo_lines(70003, 200.3)
COVERED = "demand already covered by credited looks"


@pytest.mark.parametrize("with_c", [True, False])
def test_residual_schedule_frees_room_that_credited_demand_held(with_c):
    a, b, c = tracked(A_LINES, "A"), tracked(B_LINES, "B", 0.1), tracked(C_LINES, "C")
    effects = [
        SDAEffectRequest(a, 1, SDAMissionEffect.Identification),
        SDAEffectRequest(b, 2, SDAMissionEffect.Identification),
    ]
    if with_c:
        effects.append(SDAEffectRequest(c, 3, SDAMissionEffect.Identification))
    # Room for two looks: A's (hard), then one soft look.
    network = staring_network(setup=1000.0)
    schedule = network.schedule_effects(effects, START, end(), SensorSchedulingOptions())
    targets = [look.target.id for look in schedule.scheduled_tasks]
    reports = schedule.achieved_effects
    if with_c:
        # B's demand is already served by A's look, which caught B: the residual run gives its
        # room to C and scores 3 against 2.
        assert targets == ["A", "C"]
        assert [(u.task.target.id, u.reason) for u in schedule.unscheduled_tasks] == [("B", COVERED)]
        assert kinds(reports[1]) == ["Collateral"] and reports[1].satisfied
        assert kinds(reports[2]) == ["Dedicated"]
        assert schedule.achieved_effect_objective == 3.0
    else:
        # Nothing to gain: the tie keeps the first schedule, B's own look included.
        assert targets == ["A", "B"]
        assert schedule.unscheduled_tasks == []
        assert kinds(reports[1]) == ["Dedicated"]


def test_failed_targets_are_marked_whatever_the_run_decided():
    a = tracked(A_LINES, "A")
    _, r, v = Satrec.twoline2rv(*B_LINES).sgp4(JD, 0.0)
    # A Cartesian state alone needs the Sun and Moon tables to fly, which this process lacks.
    lost = Satellite().with_id("lost")
    lost = lost.with_cartesian_state(
        CartesianState(START, ReferenceFrame.TEME, CartesianVector(*r), CartesianVector(*v))
    )
    effects = [
        SDAEffectRequest(a, 1, SDAMissionEffect.Identification),
        SDAEffectRequest(lost, 2, SDAMissionEffect.Identification),
    ]
    schedule = staring_network().schedule_effects(effects, START, end(), SensorSchedulingOptions())
    assert [(u.task.target.id, u.reason) for u in schedule.unscheduled_tasks] == [
        ("lost", "target ephemeris propagation failed")
    ]


# ---- the same-target merge ----------------------------------------------------------------


def merged(effects, network=None):
    network = network or staring_network()
    return network.schedule_effects(effects, START, end(), SensorSchedulingOptions()).achieved_effects


def absorbed(report):
    t = report.request.absorbed_task_type
    return None if t is None else t


def test_merge_table():
    a = tracked(A_LINES, "A")
    arc = lambda s: SDAMissionEffect.Characterization(TimeSpan.from_seconds(s))  # noqa: E731
    ident = SDAMissionEffect.Identification

    # The earlier sample hosts with both values; the host takes the smaller priority number,
    # which moves it into the hard band.
    host, donor = merged([SDAEffectRequest(a, 4, ident, 2.0), SDAEffectRequest(a, 1, ident, 1.5)])
    assert absorbed(donor) == SensorTaskType.Sample and donor.request.task_types == []
    assert host.request.task_effect_weight == 3.5 and host.request.priority == 1
    assert kinds(host) == ["Dedicated"] and kinds(donor) == ["Contributing"]
    assert donor.request.requested_task_type_count == 1 and donor.satisfied

    # A sample is absorbed into a dwell whichever comes first.
    for order in ((ident, arc(200.0)), (arc(200.0), ident)):
        reports = merged([SDAEffectRequest(a, 2, e) for e in order])
        sample = [r for r in reports if r.request.mission_effect == ident][0]
        assert absorbed(sample) == SensorTaskType.Sample

    # The shorter dwell goes into the longer; of equal dwells into the earlier.
    short, long_ = merged([SDAEffectRequest(a, 2, arc(100.0)), SDAEffectRequest(a, 2, arc(300.0))])
    assert absorbed(short) is not None and absorbed(long_) is None
    first, later = merged([SDAEffectRequest(a, 2, arc(300.0)), SDAEffectRequest(a, 2, arc(300.0))])
    assert absorbed(first) is None and absorbed(later) is not None

    # Resolve demands merge whatever their separations.
    first, later = merged(
        [SDAEffectRequest(a, 2, SDAMissionEffect.Discrimination(d)) for d in (1.0, 5.0)],
        staring_network(angular_resolution=1e-6),
    )
    assert absorbed(first) is None and absorbed(later) == SensorTaskType.Resolve(5.0)

    # Cadence revisits never merge; their first occurrence may host.
    reports = merged(
        [
            SDAEffectRequest(a, 2, SDAMissionEffect.ChangeDetection(TimeSpan.from_seconds(600.0))),
            SDAEffectRequest(a, 2, ident),
        ]
    )
    occurrences, identification = reports[:3], reports[3]
    assert [absorbed(r) for r in occurrences] == [None, None, None]
    assert identification.request.absorbed_task_type == SensorTaskType.Sample
    assert occurrences[0].request.task_effect_weight == 2.0 and occurrences[1].request.task_effect_weight == 1.0


@pytest.mark.parametrize(
    "donor, host, merges",
    [
        (None, ["narrow"], True),
        (["narrow"], None, False),
        (["narrow", "other"], ["narrow"], True),
        (["other"], ["narrow"], False),
        ([], [], True),
        ([], ["narrow"], False),
    ],
)
def test_merge_needs_the_host_allowlist_within_the_donor(donor, host, merges):
    a = tracked(A_LINES, "A")
    lowered = [SDAEffectRequest(a, 2, SDAMissionEffect.Identification).deconstruct(START, end()) for _ in range(2)]
    lowered[0].allowed_sensors = host
    lowered[1].allowed_sensors = donor
    # The plain path merges effect-lowered requests too.
    reports = staring_network().schedule(lowered, START, end(), SensorSchedulingOptions()).achieved_effects
    assert (reports[1].request.absorbed_task_type is not None) == merges


# ---- goal qualities -----------------------------------------------------------------------


def test_characterization_half_the_arc():
    a = tracked(A_LINES, "A")
    effect = SDAMissionEffect.Characterization(TimeSpan.from_seconds(600.0))
    (report,) = merged([SDAEffectRequest(a, 1, effect)])
    # One of the two 300 s dwells fits.
    assert report.achieved_quality == 0.5 and not report.satisfied and kinds(report) == ["Dedicated"]


def slant_range_at_start():
    _, r, _ = Satrec.twoline2rv(*A_LINES).sgp4(JD, 0.0)
    theta = gmst(JD)
    site = site_itrf(LATITUDE, LONGITUDE, 0.0)
    teme = np.array(
        [
            math.cos(theta) * site[0] - math.sin(theta) * site[1],
            math.sin(theta) * site[0] + math.cos(theta) * site[1],
            site[2],
        ]
    )
    return float(np.linalg.norm(np.array(r) - teme))


@pytest.mark.parametrize("resolution, quality", [(2e-5, "margin"), (None, 0.0)])
def test_discrimination_margin(resolution, quality):
    a = tracked(A_LINES, "A")
    effect = SDAMissionEffect.Discrimination(1.0)
    network = staring_network(angular_resolution=resolution) if resolution else staring_network()
    (report,) = merged([SDAEffectRequest(a, 1, effect)], network)
    if quality == "margin":
        theta = 1.0 / slant_range_at_start()
        assert kinds(report) == ["Dedicated"]
        assert report.achieved_quality == pytest.approx((theta - resolution) / theta, rel=1e-5)
    else:
        # No resolution on the sensor: the Resolve cannot be placed at all.
        assert report.achieved_quality == 0.0 and not report.satisfied


def test_custody_quality_at_the_first_look():
    sigma = 0.2
    a = tracked(A_LINES, "A", sigma)
    sigma0 = math.sqrt(3.0) * sigma
    effect = SDAMissionEffect.Custody(4.0 * sigma0, 0.0)
    reports = merged([SDAEffectRequest(a, 1, effect)])
    # The look at the horizon start meets the error at its start value, whatever the growth.
    first = reports[0]
    assert kinds(first) == ["Dedicated"]
    assert first.achieved_quality == pytest.approx(1.0 - sigma0 / (4.0 * sigma0), rel=1e-12)
    # Later occurrences have no room and no credit.
    assert all(kinds(r) == [] and r.achieved_quality == 0.0 for r in reports[1:])


def test_no_sibling_credit_but_credit_across_effects():
    a = tracked(A_LINES, "A")
    threat = SDAMissionEffect.ThreatAssessment(TimeSpan.from_seconds(1200.0), TimeSpan.from_seconds(20.0))
    reports = merged([SDAEffectRequest(a, 1, threat), SDAEffectRequest(a, 3, SDAMissionEffect.Identification)])
    dwell, first_sample, second_sample, identification = reports
    assert kinds(dwell) == ["Dedicated"]
    # The dwell covers the sample, but it was tasked for the same effect.
    assert kinds(first_sample) == [] and kinds(second_sample) == []
    # Another effect's sample was folded into the dwell and credited through it.
    assert identification.request.absorbed_task_type == SensorTaskType.Sample
    assert kinds(identification) == ["Contributing"] and identification.satisfied
    assert dwell.request.task_effect_weight == 2.0


# ---- effect runs against plain runs -------------------------------------------------------


def effect_mix(scenario, rng, hard):
    effects = []
    for k, target in enumerate(scenario.targets):
        choice = k % 3
        if choice == 0:
            effect = SDAMissionEffect.Identification
        elif choice == 1:
            effect = SDAMissionEffect.Characterization(TimeSpan.from_seconds(float(rng.choice([30, 90, 400]))))
        else:
            effect = SDAMissionEffect.OutcomeAssessment(TimeSpan.from_seconds(15.0), TimeSpan.from_seconds(30.0))
        if not hard and k % 4 == 3:
            effect = SDAMissionEffect.ThreatAssessment(TimeSpan.from_seconds(1800.0), TimeSpan.from_seconds(30.0))
        priority = 1 if hard else int(rng.integers(1, 5))
        effects.append(SDAEffectRequest(target, priority, effect, float(rng.integers(1, 4))))
    return effects


def look_keys(schedule):
    return [(t.sensor.id, t.target.id, t.start, t.end, t.provenance.get_name()) for t in schedule.scheduled_tasks]


@pytest.mark.parametrize("optimizer", [SensorOptimizer.Greedy, SensorOptimizer.EffectWeighted])
def test_an_effect_run_without_soft_demand_or_merge_is_the_plain_run(optimizer):
    scenario = Scenario(7, sensors=3, targets=12, hours=2)
    effects = effect_mix(scenario, np.random.default_rng(1), hard=True)
    lowered = [e.deconstruct(scenario.start(), scenario.end()) for e in effects]
    options = SensorSchedulingOptions(optimizer=optimizer)
    plain = scenario.network.schedule(lowered, scenario.start(), scenario.end(), options)
    effect = scenario.network.schedule_effects(effects, scenario.start(), scenario.end(), options)
    assert look_keys(plain) == look_keys(effect)
    assert [(u.task.target.id, u.reason) for u in plain.unscheduled_tasks] == [
        (u.task.target.id, u.reason) for u in effect.unscheduled_tasks
    ]
    assert [(kinds(r), r.achieved_quality, r.satisfied) for r in plain.achieved_effects] == [
        (kinds(r), r.achieved_quality, r.satisfied) for r in effect.achieved_effects
    ]
    check_schedule(scenario, lowered, effect)


@pytest.mark.parametrize("seed", [3, 4])
def test_effect_runs_with_soft_demand_and_backfill_keep_every_rule(seed):
    scenario = Scenario(seed, sensors=3, targets=15, hours=3)
    effects = effect_mix(scenario, np.random.default_rng(seed), hard=False)
    lowered = [e.deconstruct(scenario.start(), scenario.end()) for e in effects]
    context = scenario.network.prepare_scheduling_context(lowered, scenario.start(), scenario.end())
    for optimizer in (SensorOptimizer.Greedy, SensorOptimizer.ConstraintProgramming):
        for backfill in (None, SensorDowntimeStrategy.Hybrid, SensorDowntimeStrategy.RedundantCollection):
            options = SensorSchedulingOptions(
                optimizer=optimizer, downtime_strategy=backfill, minimum_revisit_gap=TimeSpan(0, 600 * 10**9)
            )
            schedule = scenario.network.schedule_effects_with_context(context, effects, options)
            check_schedule(scenario, lowered, schedule)
            for report in schedule.achieved_effects:
                assert len(report.credit_kinds) == len(report.contributing_tasks)
                assert 0.0 <= report.achieved_quality <= 1.0
            # Hard demand is never pruned.
            for entry in schedule.unscheduled_tasks:
                if entry.reason == "demand already covered by credited looks":
                    assert entry.task.priority > options.hard_band_cutoff


def test_one_effect_schedule_for_any_pool_size():
    code = (
        "import sys\n"
        f"sys.path.insert(0, {TESTS!r})\n"
        "import numpy as np\n"
        "import norvane\n"
        "norvane.set_thread_count({threads})\n"
        "from norvane.enums import SDAMissionEffect, SensorDowntimeStrategy, SensorOptimizer\n"
        "from norvane.events import SDAEffectRequest, SensorSchedulingOptions\n"
        "from norvane.time import TimeSpan\n"
        "from support.schedules import Scenario\n"
        "scenario = Scenario(6, sensors=3, targets=10, hours=2)\n"
        "rng = np.random.default_rng(6)\n"
        "effects = []\n"
        "for k, t in enumerate(scenario.targets):\n"
        "    e = SDAMissionEffect.ThreatAssessment(TimeSpan.from_seconds(1800.0), TimeSpan.from_seconds(20.0))\n"
        "    if k % 2: e = SDAMissionEffect.Identification\n"
        "    effects.append(SDAEffectRequest(t, int(rng.integers(1, 4)), e, float(rng.integers(1, 4))))\n"
        "    effects.append(SDAEffectRequest(t, 3, SDAMissionEffect.Identification))\n"
        "options = SensorSchedulingOptions(optimizer=SensorOptimizer.EffectWeighted, effect_weighted_chains=6,\n"
        "    downtime_strategy=SensorDowntimeStrategy.Hybrid, minimum_revisit_gap=TimeSpan(0, 600 * 10**9))\n"
        "s = scenario.network.schedule_effects(effects, scenario.start(), scenario.end(), options)\n"
        "print([(t.sensor.id, t.target.id, t.start.nanoseconds, t.end.nanoseconds) for t in s.scheduled_tasks])\n"
        "print([(u.task.target.id, u.reason) for u in s.unscheduled_tasks])\n"
        "print([([k.get_name() for k in r.credit_kinds], r.achieved_quality) for r in s.achieved_effects])\n"
    )
    outputs = {run_python(code.replace("{threads}", str(n))).stdout for n in (1, 8)}
    assert len(outputs) == 1


INTERRUPT = """
from support.interrupts import interrupted
from norvane.enums import SDAMissionEffect, SensorOptimizer
from norvane.events import SDAEffectRequest, SensorSchedulingOptions
from support.schedules import Scenario
scenario = Scenario(4, sensors=3, targets=60, hours=2)
effects = [SDAEffectRequest(t, 2 + k % 3, SDAMissionEffect.Identification) for k, t in enumerate(scenario.targets)]
lowered = [e.deconstruct(scenario.start(), scenario.end()) for e in effects]
context = scenario.network.prepare_scheduling_context(lowered, scenario.start(), scenario.end())
# The most chains a run takes, each an annealing search of sixty targets, would run for many
# seconds; Ctrl-C ends the run within moments.
options = SensorSchedulingOptions(optimizer=SensorOptimizer.EffectWeighted, effect_weighted_chains=1024)
print(interrupted(lambda: scenario.network.schedule_effects_with_context(context, effects, options), 1.0))
"""


def test_ctrl_c_stops_an_effect_run():
    printed = interrupt_child(INTERRUPT).stdout.split()[-1]
    assert printed != "None", "the run finished before the signal"
    assert float(printed) < 5.0


def test_epochs_that_cannot_be_subtracted_raise_value_error():
    a = tracked(A_LINES, "A", 0.1)
    # The end in UT1 beyond the fixture's Earth-orientation table.
    start = ModifiedJulianDate(58000, 0, TimeSystem.UTC)
    stop = ModifiedJulianDate(58000, 3_600 * 10**9, TimeSystem.UT1)
    effects = [SDAEffectRequest(a, 1, SDAMissionEffect.Custody(1.0, 0.0))]
    with pytest.raises(ValueError, match="^ModifiedJulianDate subtraction across time systems requires the EOP"):
        staring_network().schedule_effects(effects, start, stop, SensorSchedulingOptions())
