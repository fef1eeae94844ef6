"""Coverage grids and sensor placement of Satellite and Constellation: grids against the passes
skyfield finds, the batch against single calls, the metrics against one another, placement
against a restatement of both selection rules on the same site records, the bistatic route and
the edge cases of the inputs."""

import math

import numpy as np
import pytest

from norvane.bodies import BistaticLinkBudget, Constellation, Satellite, Transmitter
from norvane.elements import GeodeticGrid, GeodeticPosition
from norvane.enums import CoverageMetric
from norvane.events import CoverageGrid, SensorPlacementReport
from norvane.time import TimeSpan
from support.coverage_cases import END, HALF_DAY, START, STEP, population, sensor, single, site_records
from support.horizon_cases import LEO, POLAR, site, skyfield_passes

METRICS = [
    CoverageMetric.UniqueSatellitesCovered,
    CoverageMetric.PassCount,
    CoverageMetric.TotalAccessTime,
    CoverageMetric.MultiSensorCoverage,
    CoverageMetric.UniqueThenAccessTime,
    CoverageMetric.TotalVisibilitiesThenAccessTime,
]


@pytest.fixture(scope="module")
def members():
    return population()


@pytest.fixture(scope="module")
def sites():
    return GeodeticGrid.global_grid(30.0)


@pytest.fixture(scope="module")
def sensors():
    return [
        sensor("radar", elevation_deg=5.0, maximum_range=3000.0),
        sensor("telescope", elevation_deg=30.0),
        sensor("wide", elevation_deg=0.0),
    ]


@pytest.mark.parametrize("member, name", [("leo", "boulder"), ("leo", "perth"), ("polar", "kiruna")])
def test_access_time_of_a_site_matches_skyfield_passes(member, name):
    # The Earth gate measures elevation from the geocentric nadir, skyfield from the geodetic
    # vertical: the two differ by under 0.2 degrees, a few seconds per pass.
    passes, _ = skyfield_passes({"leo": LEO, "polar": POLAR}[member], name, 10.0)
    # From shortly before the first rise to shortly after the last set: whole passes only.
    start = START + TimeSpan.from_seconds(passes[0][0] - 300.0)
    end = START + TimeSpan.from_seconds(passes[-1][1] + 300.0)
    leo = single(member)
    args = (sensor("s", 10.0), [site(name)], start, end, STEP)
    count = leo.get_coverage_grid(*args, CoverageMetric.PassCount).scores[0]
    total = leo.get_coverage_grid(*args, CoverageMetric.TotalAccessTime).scores[0]
    long_passes = [p for p in passes if p[1] - p[0] > 120.0]
    assert len(long_passes) <= count <= len(passes)
    assert total == pytest.approx(sum(b - a for a, b in passes), abs=15.0 * len(passes))


def test_grid_positions_are_degrees_in_site_order(members):
    sites = [GeodeticPosition(math.pi / 2, 0.0, 0.0), GeodeticPosition(-0.3, 4.0, 1.0), site("perth")]
    grid = members.get_coverage_grid(sensor("s"), sites, START, HALF_DAY, STEP)
    assert isinstance(grid, CoverageGrid) and len(grid) == 3
    assert grid.latitudes == [s.latitude * 57.29577951308232 for s in sites]
    assert grid.longitudes == [s.longitude * 57.29577951308232 for s in sites]
    assert grid.latitudes[0] == 90.0 and grid.longitudes[1] > 180.0  # not wrapped
    assert grid.scores is not grid.scores


def test_batch_equals_one_call_per_sensor(members, sites, sensors):
    for metric in (CoverageMetric.TotalAccessTime, CoverageMetric.UniqueSatellitesCovered):
        batch = members.get_coverage_grids(sensors, sites, START, END, STEP, metric)
        alone = [members.get_coverage_grid(s, sites, START, END, STEP, metric) for s in sensors]
        assert [g.scores for g in batch] == [g.scores for g in alone]
        assert [g.latitudes for g in batch] == [g.latitudes for g in alone]
    assert members.get_coverage_grids([], sites, START, END, STEP) == []


def test_metrics_are_views_of_one_record(members, sites, sensors):
    records = site_records(members, sensors, sites)
    for s, rows in enumerate(records):
        grids = [members.get_coverage_grid(sensors[s], sites, START, END, STEP, m).scores for m in METRICS]
        covered_counts = [float(len(ids)) for ids, *_ in rows]
        assert grids[0] == grids[3] == grids[5] == covered_counts  # the three unique-satellite metrics
        for ids, passes, total, covered in rows:
            assert passes == int(passes) and covered <= total + 1e-9
            assert (passes == 0) == (total == 0.0)
    # The sensors really grade the sites differently.
    assert len({tuple(r[1] for r in rows) for rows in records}) == len(sensors)


def test_min_observations_thresholds(members, sites):
    s = sensor("s")
    passes = members.get_coverage_grid(s, sites, START, END, STEP, CoverageMetric.PassCount).scores
    total = members.get_coverage_grid(s, sites, START, END, STEP, CoverageMetric.TotalAccessTime).scores
    for m in (0, 1):
        covered = members.get_coverage_grid(s, sites, START, END, STEP, CoverageMetric.UniqueThenAccessTime, m)
        assert covered.scores == total  # every window belongs to a covered target
    # One member: covered at exactly its pass count, not one above.
    leo = Constellation()
    leo["leo"] = single("leo")
    counts = leo.get_coverage_grid(s, sites, START, END, STEP, CoverageMetric.PassCount).scores
    busiest = int(np.argmax(counts))
    n = int(counts[busiest])
    for threshold, expected in [(n, 1.0), (n + 1, 0.0), (0, 1.0)]:
        grid = leo.get_coverage_grid(s, [sites[busiest]], START, END, STEP, min_observations=threshold)
        assert grid.scores == [expected]
    assert max(passes) > n


def test_one_satellite_saturates_the_unique_metrics_and_additive_ones_grade(sites):
    leo = Constellation()
    leo["leo"] = single("leo")
    s = sensor("s")
    for metric in (
        CoverageMetric.UniqueSatellitesCovered,
        CoverageMetric.MultiSensorCoverage,
        CoverageMetric.TotalVisibilitiesThenAccessTime,
    ):
        assert set(leo.get_coverage_grid(s, sites, START, END, STEP, metric).scores) == {0.0, 1.0}
    assert len(set(leo.get_coverage_grid(s, sites, START, END, STEP, CoverageMetric.PassCount).scores)) > 2
    assert len(set(leo.get_coverage_grid(s, sites, START, END, STEP, CoverageMetric.TotalAccessTime).scores)) > 2


def test_boresight_never_gates_but_the_other_gates_do(members, sites):
    wide = members.get_coverage_grid(sensor("s", 10.0), sites, START, END, STEP, CoverageMetric.TotalAccessTime)
    narrow = members.get_coverage_grid(
        sensor("s", 10.0, target_angle=1e-3), sites, START, END, STEP, CoverageMetric.TotalAccessTime
    )
    assert narrow.scores == wide.scores
    higher = members.get_coverage_grid(sensor("s", 40.0), sites, START, END, STEP, CoverageMetric.TotalAccessTime)
    near = members.get_coverage_grid(
        sensor("s", 10.0, maximum_range=1500.0), sites, START, END, STEP, CoverageMetric.TotalAccessTime
    )
    for gated in (higher, near):
        assert all(g <= w for g, w in zip(gated.scores, wide.scores)) and sum(gated.scores) < sum(wide.scores)
    s = sensor("s", 10.0)
    constraints = s.constraints
    constraints.minimum_duration = TimeSpan.from_seconds(1200.0)  # no LEO pass lasts 20 minutes
    s.constraints = constraints
    long_only = members.get_coverage_grid(s, sites, START, END, STEP)
    assert set(long_only.scores) <= {0.0, 1.0}  # the geostationary member alone
    assert max(long_only.scores) == 1.0


def test_empty_inputs_and_sites_that_cannot_be_evaluated(members, sites):
    empty = members.get_coverage_grid(sensor("s"), [], START, END, STEP)
    assert len(empty) == 0 and empty.latitudes == empty.longitudes == empty.scores == []
    for metric in METRICS:
        assert set(Constellation().get_coverage_grid(sensor("s"), sites, START, END, STEP, metric).scores) == {0.0}
    good = [site("perth"), site("boulder")]
    broken = [GeodeticPosition(math.nan, 0.0, 0.0)]
    both = members.get_coverage_grid(sensor("s"), good[:1] + broken + good[1:], START, END, STEP)
    alone = members.get_coverage_grid(sensor("s"), good, START, END, STEP)
    assert both.scores[1] == 0.0 and [both.scores[0], both.scores[2]] == alone.scores


def test_window_and_size_refusals(members, sites):
    with pytest.raises(ValueError, match="start epoch must be <= end epoch"):
        members.get_coverage_grid(sensor("s"), sites, END, START, STEP)
    with pytest.raises(ValueError, match="start epoch must be <= end epoch"):
        members.optimize_sensor_locations([sensor("s")], sites, END, START, STEP)
    # A satellite refuses a reversed window as a constellation does, bistatic or not, instead of
    # scoring every site zero.
    for call in (
        lambda: single("leo").get_coverage_grid(sensor("s"), sites, END, START, STEP),
        lambda: single("leo").optimize_sensor_locations([sensor("s")], sites, END, START, STEP),
        lambda: single("leo").get_coverage_grid(
            sensor("s"),
            sites,
            END,
            START,
            STEP,
            transmitters=[illuminator("perth", 0.0)],
            link_budget=BistaticLinkBudget.illustrative(),
        ),
    ):
        with pytest.raises(ValueError, match="^start epoch must be <= end epoch$"):
            call()
    with pytest.raises(ValueError):
        members.get_coverage_grid(sensor("s"), sites, START, START + TimeSpan.from_seconds(6e9), STEP)
    with pytest.raises(ValueError):  # the satellite's window propagation refuses it
        single("leo").get_coverage_grid(sensor("s"), sites, START, START + TimeSpan.from_seconds(6e10), STEP)
    many = GeodeticGrid.global_grid(0.25)
    text = "a coverage request of 2 sensors at 1038240 sites exceeds the limit of 2000000 sensor-site pairs"
    with pytest.raises(ValueError, match=text):
        members.get_coverage_grids([sensor("a"), sensor("b")], many, START, END, STEP)
    with pytest.raises(ValueError, match=text):
        single("leo").optimize_sensor_locations([sensor("a"), sensor("b")], many, START, END, STEP)
    with pytest.raises(TypeError, match="metric"):
        members.get_coverage_grid(sensor("s"), sites, START, END, STEP, metric=1)
    with pytest.raises(TypeError, match="link_budget"):
        members.get_coverage_grid(sensor("s"), sites, START, END, STEP, link_budget=1.0)


# ---- placement ---------------------------------------------------------------------------


def colocated_value(column, metric, bonus):
    distinct = set().union(*(ids for ids, *_ in column))
    covered_time = sum(c for *_, c in column)
    if metric == CoverageMetric.UniqueSatellitesCovered:
        return (len(distinct), 0.0)
    if metric == CoverageMetric.PassCount:
        return (sum(p for _, p, _, _ in column), 0.0)
    if metric == CoverageMetric.TotalAccessTime:
        return (sum(t for _, _, t, _ in column), 0.0)
    if metric == CoverageMetric.MultiSensorCoverage:
        value = 0.0
        for sat in sorted(distinct):
            k = float(sum(sat in ids for ids, *_ in column))
            value += k + bonus * k * (k - 1.0) / 2.0
        return (value, 0.0)
    if metric == CoverageMetric.UniqueThenAccessTime:
        return (len(distinct), covered_time)
    return (sum(len(ids) for ids, *_ in column), covered_time)


def marginal_value(record, union, counts, metric, bonus):
    ids, passes, total, covered = record
    if metric == CoverageMetric.UniqueSatellitesCovered:
        return (len(ids - union), 0.0)
    if metric == CoverageMetric.PassCount:
        return (passes, 0.0)
    if metric == CoverageMetric.TotalAccessTime:
        return (total, 0.0)
    if metric == CoverageMetric.MultiSensorCoverage:
        value = 0.0
        for sat in sorted(ids):
            value += 1.0 + bonus * counts.get(sat, 0)
        return (value, 0.0)
    if metric == CoverageMetric.UniqueThenAccessTime:
        return (len(ids - union), covered)
    return (len(ids), covered)


def reference_placement(records, metric, multisite, bonus):
    """Both selection rules restated: strictly better replaces, so the earliest equal site wins."""
    sensors, sites = len(records), len(records[0])
    if not multisite:
        best = None
        for site_index in range(sites):
            value = colocated_value([records[s][site_index] for s in range(sensors)], metric, bonus)
            if best is None or value > best[1]:
                best = (site_index, value)
        chosen = [best[0]] * sensors
    else:
        used, union, counts, chosen = set(), set(), {}, []
        for s in range(sensors):
            best = None
            for site_index in range(sites):
                if site_index in used:
                    continue
                value = marginal_value(records[s][site_index], union, counts, metric, bonus)
                if best is None or value > best[1]:
                    best = (site_index, value)
            used.add(best[0])
            for sat in records[s][best[0]][0]:
                union.add(sat)
                counts[sat] = counts.get(sat, 0) + 1
            chosen.append(best[0])
    covered = sorted(set().union(*(records[s][chosen[s]][0] for s in range(sensors))), key=lambda x: x.encode())
    return chosen, covered


@pytest.fixture(scope="module")
def records(members, sites, sensors):
    return site_records(members, sensors, sites)


# Every metric in both modes; the bonus acts only on MultiSensorCoverage.
PLACEMENT_CASES = [(m, multisite, 1.0) for m in METRICS for multisite in (False, True)]
PLACEMENT_CASES += [
    (CoverageMetric.MultiSensorCoverage, multisite, b) for b in (0.0, 2.5) for multisite in (False, True)
]


@pytest.mark.parametrize("metric, multisite, bonus", PLACEMENT_CASES)
def test_placement_matches_both_rules_restated(members, sites, sensors, records, metric, multisite, bonus):
    report = members.optimize_sensor_locations(
        sensors, sites, START, END, STEP, metric, allow_multisite=multisite, co_detection_bonus=bonus
    )
    chosen, covered = reference_placement(records, metric, multisite, bonus)
    assert isinstance(report, SensorPlacementReport) and len(report) == len(sensors)
    assert [(s.latitude, s.longitude) for s in report.selected_sites] == [
        (sites[i].latitude, sites[i].longitude) for i in chosen
    ]
    assert report.covered_satellite_ids == covered
    assert report.covered_satellite_count == len(covered)
    assert report.selected_site_latitudes == [sites[i].latitude for i in chosen]
    assert report.selected_site_longitudes == [sites[i].longitude for i in chosen]
    assert report.selected_site_altitudes == [0.0] * len(sensors)
    grids = members.get_coverage_grids(sensors, sites, START, END, STEP, metric)
    assert [g.scores for g in report.per_sensor_grids] == [g.scores for g in grids]
    if multisite:
        assert len(set(chosen)) == len(sensors)


def test_placement_ids_sort_byte_wise_once_each(members, sites, records):
    ids = members.optimize_sensor_locations([sensor("a"), sensor("b")], sites, START, END, STEP).covered_satellite_ids
    assert ids == sorted(set(ids), key=lambda x: x.encode())
    if "SAT-10" in ids:
        assert ids.index("SAT-10") < ids.index("SAT-9")


def test_placement_ties_and_validation(members, sites):
    nothing = sensor("blind", maximum_range=1.0)
    colocated = members.optimize_sensor_locations([nothing, nothing], sites, START, HALF_DAY, STEP)
    assert [(s.latitude, s.longitude) for s in colocated.selected_sites] == [
        (sites[0].latitude, sites[0].longitude)
    ] * 2
    multi = members.optimize_sensor_locations([nothing] * 3, sites, START, HALF_DAY, STEP, allow_multisite=True)
    assert [s.longitude for s in multi.selected_sites] == [s.longitude for s in sites[:3]]
    assert multi.covered_satellite_ids == [] and multi.covered_satellite_count == 0
    named = [site("perth"), site("boulder"), site("kiruna")]
    exact = members.optimize_sensor_locations(
        [sensor("a"), sensor("b"), sensor("c")], named, START, HALF_DAY, STEP, allow_multisite=True
    )
    assert sorted(s.id for s in exact.selected_sites) == ["boulder", "kiruna", "perth"]
    assert members.optimize_sensor_locations([sensor("a")] * 3, named[:2], START, HALF_DAY, STEP) is not None
    cases = [
        (([], [], False), "optimize_sensor_locations requires at least one sensor"),
        (([sensor("a")], [], False), "optimize_sensor_locations requires at least one candidate site"),
        (
            ([sensor("a")] * 3, named[:2], True),
            r"multisite placement needs at least as many sites \(2\) as sensors \(3\)",
        ),
    ]
    for (sensor_list, site_list, multisite), message in cases:
        for target in (members, single("leo")):
            with pytest.raises(ValueError, match=message):
                target.optimize_sensor_locations(
                    sensor_list, site_list, START, HALF_DAY, STEP, allow_multisite=multisite
                )


def test_multi_sensor_bonus_counts_co_detections():
    leo = Constellation()
    leo["leo"] = single("leo")
    perth = [site("perth")]
    for bonus, expected in [(0.0, 2.0), (1.0, 3.0)]:
        # Co-located, two sensors that both see the one satellite: k = 2 gives 2 + bonus.
        report = leo.optimize_sensor_locations(
            [sensor("a"), sensor("b")],
            perth,
            START,
            END,
            STEP,
            CoverageMetric.MultiSensorCoverage,
            co_detection_bonus=bonus,
        )
        assert report.covered_satellite_ids == ["leo"]
        chosen, _ = reference_placement(
            [[({"leo"}, 1, 1.0, 1.0)], [({"leo"}, 1, 1.0, 1.0)]], CoverageMetric.MultiSensorCoverage, False, bonus
        )
        assert colocated_value([({"leo"}, 1, 1.0, 1.0)] * 2, CoverageMetric.MultiSensorCoverage, bonus)[0] == expected
        assert chosen == [0, 0]


# ---- bistatic ----------------------------------------------------------------------------


def illuminator(name, minimum_elevation):
    return Transmitter(site(name), 1.0e6, 1.0e8, minimum_elevation)


def test_transmitters_without_a_budget_and_a_budget_without_transmitters_are_monostatic(members, sites):
    s = sensor("rx", 5.0, maximum_range=4000.0)
    mono = members.get_coverage_grid(s, sites, START, HALF_DAY, STEP, CoverageMetric.TotalAccessTime)
    no_budget = members.get_coverage_grid(
        s, sites, START, HALF_DAY, STEP, CoverageMetric.TotalAccessTime, transmitters=[illuminator("perth", 0.0)]
    )
    no_transmitters = members.get_coverage_grid(
        s, sites, START, HALF_DAY, STEP, CoverageMetric.TotalAccessTime, link_budget=BistaticLinkBudget.illustrative()
    )
    placed = members.optimize_sensor_locations(
        [s], sites, START, HALF_DAY, STEP, CoverageMetric.TotalAccessTime, transmitters=[illuminator("perth", 0.0)]
    )
    assert mono.scores == no_budget.scores == no_transmitters.scores == placed.per_sensor_grids[0].scores


def test_bistatic_gate_replaces_the_range_gate(members, sites):
    s = sensor("rx", 5.0)
    args = (sites, START, HALF_DAY, STEP, CoverageMetric.TotalAccessTime)
    mono = members.get_coverage_grid(s, *args)
    everywhere = illuminator("perth", -math.pi / 2)
    # A budget no geometry can exceed: the gate is only the transmitter's own horizon mask.
    huge = BistaticLinkBudget(1e30, 1.0, 1.0, 1.0, 1.0, 1.0)
    assert members.get_coverage_grid(s, *args, transmitters=[everywhere], link_budget=huge).scores == mono.scores
    tiny = BistaticLinkBudget(1e-30, 290.0, 1e6, 2.0, 10.0, 1.0)
    assert set(members.get_coverage_grid(s, *args, transmitters=[everywhere], link_budget=tiny).scores) == {0.0}
    # The transmitter must see the target too: masked at Perth, it lights only what Perth sees.
    lit = members.get_coverage_grid(s, *args, transmitters=[illuminator("perth", math.radians(10.0))], link_budget=huge)
    assert 0 < sum(lit.scores) < sum(mono.scores)
    report = members.optimize_sensor_locations(
        [s],
        sites,
        START,
        HALF_DAY,
        STEP,
        CoverageMetric.TotalAccessTime,
        co_detection_bonus=0.0,
        transmitters=[illuminator("perth", math.radians(10.0))],
        link_budget=huge,
    )
    assert report.per_sensor_grids[0].scores == lit.scores


# ---- the Satellite methods ---------------------------------------------------------------


def test_satellite_methods_agree_with_a_one_member_constellation(sites):
    # The satellite propagates its own copy; the constellation its batch: the same windows.
    polar = single("polar")
    alone = Constellation()
    alone["polar"] = polar
    s = sensor("s", 10.0)
    for metric in (CoverageMetric.PassCount, CoverageMetric.UniqueSatellitesCovered):
        assert polar.get_coverage_grid(s, sites, START, END, STEP, metric).scores == (
            alone.get_coverage_grid(s, sites, START, END, STEP, metric).scores
        )
    time_own = polar.get_coverage_grid(s, sites, START, END, STEP, CoverageMetric.TotalAccessTime).scores
    time_member = alone.get_coverage_grid(s, sites, START, END, STEP, CoverageMetric.TotalAccessTime).scores
    np.testing.assert_allclose(time_own, time_member, atol=1e-3)
    for multisite in (False, True):
        own = polar.optimize_sensor_locations(
            [s, sensor("t", 30.0)], sites, START, END, STEP, CoverageMetric.PassCount, allow_multisite=multisite
        )
        member = alone.optimize_sensor_locations(
            [s, sensor("t", 30.0)], sites, START, END, STEP, CoverageMetric.PassCount, allow_multisite=multisite
        )
        assert own.selected_site_longitudes == member.selected_site_longitudes
        assert own.covered_satellite_ids == member.covered_satellite_ids == ["polar"]
    assert polar.ephemeris is None  # the satellite itself is not changed


def test_satellite_without_a_source_fails_before_placement_checks(sites):
    with pytest.raises(ValueError) as grid_error:
        Satellite().get_coverage_grid(sensor("s"), sites, START, END, STEP)
    with pytest.raises(ValueError) as placement_error:
        Satellite().optimize_sensor_locations([], [], START, END, STEP)  # the ephemeris fails first
    assert str(grid_error.value) == str(placement_error.value)
    assert "requires at least one" not in str(placement_error.value)


def test_constellation_skips_failing_members_and_serves_a_covering_cache(sites):
    s = sensor("s", 10.0)
    args = (sites, START, HALF_DAY, STEP, CoverageMetric.TotalAccessTime)
    healthy = population(3)
    expected = healthy.get_coverage_grid(s, *args).scores
    with_dead = population(3)
    with_dead["dead"] = Satellite()  # no source: its ephemeris cannot be built
    assert with_dead.get_coverage_grid(s, *args).scores == expected
    assert with_dead.optimize_sensor_locations([s], *args).covered_satellite_ids == (
        healthy.optimize_sensor_locations([s], *args).covered_satellite_ids
    )
    cached = population(3)
    cached.cache_ephemeris(START, END, STEP)
    assert cached.get_coverage_grid(s, *args).scores == expected
