"""Close-approach screens of a constellation on the device (lavapipe here, accepted through the
software opt-in) against the same screens on the CPU: the approaches after refinement, the
results-buffer overflow handling with its three warnings, members on one set of knots, the grid
and Auto conditions that keep a screen on the CPU, and device failures and corrupted candidate
indices that the screen survives.

Populations are crowded element sets in one shell (support.encounter_cases), so that a day holds
thousands of approaches. The device's record order varies between runs; results are compared as
sets of pairs."""

import logging
import re
import textwrap

import pytest

from support.encounter_cases import EPOCH_MJD, catalogue
from support.gpu import ALLOW_SOFTWARE, gpu, wgpu_libraries  # noqa: F401 (fixture)
from support.interrupts import interrupt_child
from support.paths import TESTS
from support.processes import run_python

TARGET = "norvane.gpu.conjunction_screen"
DAY_NS = 86_400_000_000_000
TCA_TOL_S = 1e-3
DISTANCE_TOL_KM = 1e-3
# A pair this close to the threshold may fall either side of it on either path.
BORDER_KM = 1e-3


def population(count, seed=7):
    sets = catalogue(count, seed)
    ids = sorted(sets)
    return ids, [list(sets[i]) for i in ids]


def screen(t, ids, sets, seconds, threshold, device, other=-1, offset_s=0.0, step_s=60.0):
    end_ns = round(seconds * 1e9)
    found = t.ca_screen(
        ids,
        sets,
        EPOCH_MJD,
        0,
        EPOCH_MJD + end_ns // DAY_NS,
        end_ns % DAY_NS,
        step_s,
        threshold,
        device,
        other,
        offset_s,
    )
    pairs = {(a, b): (days * 86400.0 + ns / 1e9, km) for a, b, days, ns, km in found}
    assert len(pairs) == len(found)  # one approach per pair
    return pairs


def ran_on_device(t):
    return t.ca_screen_timings()[1] > 0.0


def assert_same_approaches(device, cpu, threshold):
    either = {pair for pair, (_, km) in {**cpu, **device}.items() if abs(km - threshold) < BORDER_KM}
    assert set(device) - either == set(cpu) - either
    for pair in set(device) & set(cpu):
        assert abs(device[pair][0] - cpu[pair][0]) < TCA_TOL_S, pair
        assert abs(device[pair][1] - cpu[pair][1]) < DISTANCE_TOL_KM, pair


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.name == TARGET and r.levelno == logging.WARNING]


@pytest.fixture
def limits(gpu):  # noqa: F811
    yield gpu.ca_screen_limits
    gpu.ca_screen_limits(0, 0)


# --- the kernels on small fixtures ----------------------------------------------------------------

STEP_S, KNOTS = 10.0, 5


def straight(p0, v, knots=KNOTS, step=STEP_S):
    """Satellite-major knots of a straight-line motion: position p0 + v t (km), velocity v (km/s)."""
    return [value for k in range(knots) for value in (*[p + w * k * step for p, w in zip(p0, v)], *v)]


PASSER = straight((0.0, 0.0, 0.0), (0.0, 0.0, 0.0))  # at rest at the origin
# Crosses the origin along x at 1 km/s, 0.5 km off in y: closest exactly at knot 2 (t = 20 s).
CROSSER = straight((-20.0, 0.5, 0.0), (1.0, 0.0, 0.0))
NEAR = [0.0, 30.0]  # radius bounds (km) whose shells meet


def rounded(records):
    """Records sorted, offsets and distances to 0.1 ms and 0.1 m (32-bit arithmetic differs in its
    last bits between devices)."""
    return sorted((i, j, round(t, 4), round(km, 4)) for i, j, t, km in records)


def test_same_knots_flag_every_interval_at_its_midpoint(gpu):  # noqa: F811
    records, overflowed, emitted, failure = gpu.ca_kernel_all_pairs(
        CROSSER + CROSSER, NEAR + NEAR, 2, KNOTS, STEP_S, 1.0, 100, 0, 1, False
    )
    assert failure == "" and not overflowed and emitted == KNOTS - 1
    assert rounded(records) == [(0, 1, (k + 0.5) * STEP_S, 0.0) for k in range(KNOTS - 1)]


def test_an_approach_on_a_knot_is_emitted_by_both_of_its_intervals(gpu):  # noqa: F811
    """Interval 1 ends at its minimum (tau 1), interval 2 starts there (tau 0): one offset twice."""
    records, _, emitted, _ = gpu.ca_kernel_all_pairs(
        PASSER + CROSSER, NEAR * 2, 2, KNOTS, STEP_S, 1.0, 100, 0, 1, False
    )
    assert emitted == 2 and rounded(records) == [(0, 1, 20.0, 0.5)] * 2
    # Against one external satellite: the member's index, second word 0, the same records.
    records, _, emitted, _ = gpu.ca_kernel_vs_one(CROSSER, PASSER, NEAR, NEAR, 1, KNOTS, STEP_S, 1.0, 100, False)
    assert emitted == 2 and rounded(records) == [(0, 0, 20.0, 0.5)] * 2


@pytest.mark.parametrize(
    "bounds",
    [[0.0, 10.0, 12.0, 20.0], [12.0, 20.0, 0.0, 10.0]],
    ids=["second shell above", "first shell above"],
)
def test_shells_farther_apart_than_the_threshold_emit_nothing_whatever_the_knots(gpu, bounds):  # noqa: F811
    records, _, emitted, _ = gpu.ca_kernel_all_pairs(CROSSER + CROSSER, bounds, 2, KNOTS, STEP_S, 1.0, 100, 0, 1, False)
    assert (records, emitted) == ([], 0)
    member, external = bounds[:2], bounds[2:]
    records, _, emitted, _ = gpu.ca_kernel_vs_one(CROSSER, CROSSER, member, external, 1, KNOTS, STEP_S, 1.0, 100, False)
    assert (records, emitted) == ([], 0)


def test_a_full_results_buffer_reports_the_whole_count(gpu):  # noqa: F811
    args = (CROSSER + CROSSER, NEAR + NEAR, 2, KNOTS, STEP_S, 1.0, 3, 0, 1)
    assert gpu.ca_kernel_all_pairs(*args, False)[:3] == ([], True, 4)
    records, overflowed, emitted, _ = gpu.ca_kernel_all_pairs(*args, True)
    assert (len(records), overflowed, emitted) == (3, False, 4)
    assert set(rounded(records)) <= {(0, 1, (k + 0.5) * STEP_S, 0.0) for k in range(KNOTS - 1)}


def test_tile_pair_ranges_cover_every_pair_once(gpu):  # noqa: F811
    """600 satellites (tiles of 512 and 88) with the twin of each satellite 300 places on: the
    pairs (s, s + 300) fall in tile pairs (0,0), (0,1) and none in (1,1); run one tile pair at a
    time, they add up to the whole range."""
    n, knots = 600, 2
    sats = [straight((100.0 * s, 0.0, 0.0), (0.0, 1.0, 0.0), knots) for s in range(300)]
    flat = [v for sat in sats + sats for v in sat]
    bounds = [0.0, 1e5] * n
    whole = gpu.ca_kernel_all_pairs(flat, bounds, n, knots, STEP_S, 0.5, 1000, 0, 3, False)
    assert sorted(r[:2] for r in whole[0]) == [(s, s + 300) for s in range(300)]
    parts = [gpu.ca_kernel_all_pairs(flat, bounds, n, knots, STEP_S, 0.5, 1000, t, 1, False)[0] for t in range(3)]
    assert sorted(parts[0] + parts[1] + parts[2]) == sorted(whole[0])
    assert parts[2] == [] and len(parts[1]) == 88 and len(parts[0]) == 212


# --- against the CPU at users' scale -------------------------------------------------------------


@pytest.fixture(scope="module")
def thousand():
    return population(1001)


def test_all_pairs_screen_of_a_thousand_members_over_a_day_matches_the_cpu(gpu, thousand):  # noqa: F811
    ids, sets = thousand[0][:1000], thousand[1][:1000]
    cpu = screen(gpu, ids, sets, 86_400.0, 10.0, "cpu")
    assert not ran_on_device(gpu)
    device = screen(gpu, ids, sets, 86_400.0, 10.0, "gpu")
    assert ran_on_device(gpu)
    assert len(cpu) > 1000  # crowded enough to mean something
    assert_same_approaches(device, cpu, 10.0)


def test_vs_one_screen_of_a_thousand_members_over_a_day_matches_the_cpu(gpu, thousand):  # noqa: F811
    ids, sets = thousand
    cpu = screen(gpu, ids, sets, 86_400.0, 100.0, "cpu", other=1000)
    device = screen(gpu, ids, sets, 86_400.0, 100.0, "gpu", other=1000)
    assert ran_on_device(gpu)
    assert len(cpu) > 10 and all(b == ids[1000] for _, b in cpu)
    assert_same_approaches(device, cpu, 100.0)


# --- overflow of the results buffer ---------------------------------------------------------------

# 600 members: tiles of 512 and 88, tile pairs (0,0), (0,1), (1,1).
WINDOW_S, GATE_KM = 7200.0, 50.0


@pytest.fixture(scope="module")
def crowd(gpu):  # noqa: F811
    ids, sets = population(600, seed=3)
    cpu = screen(gpu, ids, sets, WINDOW_S, GATE_KM, "cpu")
    device = screen(gpu, ids, sets, WINDOW_S, GATE_KM, "gpu")
    assert_same_approaches(device, cpu, GATE_KM)
    return ids, sets, cpu


DOUBLING = re.compile(
    r"Conjunction screen result buffer overflow \((\d+) > (\d+)\), retrying tile-pair range \[(\d+), (\d+)\) "
    r"with max_results=(\d+)"
)
HALVING = re.compile(
    r"Conjunction screen tile-pair range \[(\d+), (\d+)\) exceeds the (\d+)-entry device buffer cap \((\d+) results\); "
    r"tiling into two halves"
)
CAPPED = re.compile(
    r"Conjunction screen tile-pair (\d+) alone yields (\d+) results, over the (\d+)-entry device buffer cap; "
    r"keeping the capped prefix and dropping (\d+) results"
)


def test_overflow_doubles_then_halves_the_range_keeping_every_approach(gpu, crowd, limits, caplog):  # noqa: F811
    ids, sets, cpu = crowd
    limits(0, 8)  # the device's cap, a small start: doubling alone
    with caplog.at_level(logging.WARNING):
        doubled = screen(gpu, ids, sets, WINDOW_S, GATE_KM, "gpu")
    steps = [DOUBLING.fullmatch(m) for m in warnings_of(caplog)]
    assert steps and all(steps)
    emitted = int(steps[0][1])
    assert [(int(s[2]), int(s[5])) for s in steps] == [(8 << k, 16 << k) for k in range(len(steps))]
    assert all((s[3], s[4], int(s[1])) == ("0", "3", emitted) for s in steps) and 16 << (len(steps) - 1) >= emitted
    assert_same_approaches(doubled, cpu, GATE_KM)

    caplog.clear()
    cap = emitted * 9 // 10  # the whole range overflows at the cap, each half fits
    limits(cap, cap)
    with caplog.at_level(logging.WARNING):
        halved = screen(gpu, ids, sets, WINDOW_S, GATE_KM, "gpu")
    assert warnings_of(caplog) == [
        f"Conjunction screen tile-pair range [0, 3) exceeds the {cap}-entry device buffer cap ({emitted} results); "
        "tiling into two halves"
    ]
    assert_same_approaches(halved, cpu, GATE_KM)


def test_a_tile_pair_past_the_cap_keeps_its_capped_prefix(gpu, crowd, limits, caplog):  # noqa: F811
    ids, sets, cpu = crowd
    limits(12, 3)
    with caplog.at_level(logging.WARNING):
        capped = screen(gpu, ids, sets, WINDOW_S, GATE_KM, "gpu")
    messages = warnings_of(caplog)
    assert {
        ("doubling", "halving", "capped")[k]
        for m in messages
        for k, r in enumerate((DOUBLING, HALVING, CAPPED))
        if r.fullmatch(m)
    } == {"doubling", "halving", "capped"}
    assert all(any(r.fullmatch(m) for r in (DOUBLING, HALVING, CAPPED)) for m in messages)
    prefixes = [CAPPED.fullmatch(m) for m in messages if CAPPED.fullmatch(m)]
    assert sorted(int(p[1]) for p in prefixes) == [0, 1, 2]  # every tile pair of the crowd is that full
    for p in prefixes:
        assert int(p[3]) == 12 and int(p[4]) == int(p[2]) - 12
    # At most 12 candidates per tile pair survive, each refined as the CPU finds its pair.
    assert 0 < len(capped) <= 36 and set(capped) <= set(cpu)
    for pair, (tca, km) in capped.items():
        assert km >= cpu[pair][1] - DISTANCE_TOL_KM
        if abs(km - cpu[pair][1]) < DISTANCE_TOL_KM:
            assert abs(tca - cpu[pair][0]) < TCA_TOL_S


def test_vs_one_overflow_doubles_to_the_cap_then_keeps_the_prefix(gpu, thousand, limits, caplog):  # noqa: F811
    ids, sets = thousand
    limits(64, 16)
    with caplog.at_level(logging.WARNING):
        capped = screen(gpu, ids, sets, 86_400.0, 100.0, "gpu", other=1000)
    messages = warnings_of(caplog)
    emitted = int(re.search(r"\((\d+) >", messages[0])[1])
    assert emitted > 64
    assert messages == [
        f"Conjunction screen vs-one result buffer overflow ({emitted} > 16), retrying with max_results=32",
        f"Conjunction screen vs-one result buffer overflow ({emitted} > 32), retrying with max_results=64",
        f"Conjunction screen vs-one yields {emitted} results, over the 64-entry device buffer cap; keeping the capped "
        f"prefix and dropping {emitted - 64} results",
    ]
    assert capped and set(capped) <= set(screen(gpu, ids, sets, 86_400.0, 100.0, "cpu", other=1000))


# --- geometry and device choice -------------------------------------------------------------------


@pytest.mark.parametrize("other", [-1, 2], ids=["pairs", "vs one"])
def test_members_on_the_same_knots_meet_at_zero_distance(gpu, other):  # noqa: F811
    """Zero separation and zero relative velocity at every knot: every interval is flagged and
    emits a record at its midpoint; one approach at 0 km remains."""
    ids, sets = population(2)
    ids, sets = ["a", "b", "twin"], [sets[0], sets[1], sets[0]]
    device = screen(gpu, ids, sets, 3600.0, 1.0, "gpu", other=other)
    assert ran_on_device(gpu)
    pair = ("a", "twin")
    assert list(device) == [pair] and device[pair][1] < 1e-9
    assert 0.0 <= device[pair][0] - EPOCH_MJD * 86400.0 <= 3600.0
    assert screen(gpu, ids, sets, 3600.0, 1.0, "cpu", other=other)[pair][1] < 1e-9


def test_members_on_shifted_grids_are_screened_on_the_cpu(gpu, thousand):  # noqa: F811
    """Equal steps and knot counts are not one grid when knot 0 falls at another epoch: knot k of
    one member would be compared with another time of the next."""
    ids, sets = thousand[0][:200], thousand[1][:200]
    seconds = 7200.0 - 30.0  # a window of 119.5 steps: the shifted member has the same knot count
    for other in (-1, 199):
        cpu = screen(gpu, ids, sets, seconds, 50.0, "cpu", other=other, offset_s=30.0)
        device = screen(gpu, ids, sets, seconds, 50.0, "gpu", other=other, offset_s=30.0)
        assert not ran_on_device(gpu)
        assert device == cpu and cpu


def test_a_population_past_the_device_is_refused_before_its_knots_are_copied(gpu):  # noqa: F811
    """600 members over 7 days at 60 s hold 145 MB of screening knots, past lavapipe's 128 MiB
    binding: the GPU request is screened on the CPU without first packing every member's knots
    (the device is set up by a small screen before the peak is read). Members sit in shells far
    apart, so the CPU screen itself is quick and finds nothing."""
    body = f"""
    import sys
    sys.path.insert(0, {TESTS!r})
    from norvane.bodies import Constellation
    from norvane.enums import DevicePreference
    from norvane.time import TimeSpan
    from support.encounter_cases import epoch_at, satellite, tle_lines

    def peak_mb():
        for line in open("/proc/self/status"):
            if line.startswith("VmHWM"):
                return int(line.split()[1]) / 1024

    population = Constellation()
    for k in range(600):
        population[f"m{{k}}"] = satellite(tle_lines(10000 + k, 51.6, 3.0 * (k % 120), 0.0, 14.0 - k / 150), f"m{{k}}")
    start, end = epoch_at(0.0), epoch_at(7 * 86400.0)
    population.cache_ephemeris(start, end, TimeSpan.from_seconds(60.0))
    pair = Constellation()
    for k in range(2):
        pair[f"p{{k}}"] = satellite(tle_lines(20000 + k, 51.6, 0.0, 0.0, 15.0), f"p{{k}}")
    pair.cache_ephemeris(start, epoch_at(600.0), TimeSpan.from_seconds(60.0))
    pair.get_ca_report_vs_many(start, epoch_at(600.0), 1.0, device=DevicePreference.GPU)
    before = peak_mb()
    found = population.get_ca_report_vs_many(start, end, 0.01, device=DevicePreference.GPU)
    print(len(found.close_approaches), peak_mb() - before)
    """
    env = {**ALLOW_SOFTWARE, "NORVANE_WGPU_LIBRARY": wgpu_libraries()[0]}
    approaches, growth_mb = run_python(textwrap.dedent(body), env=env).stdout.split()
    assert int(approaches) == 0
    assert float(growth_mb) < 50.0  # the knots alone are 145 MB


def test_auto_takes_the_device_from_the_configured_work_size(gpu, crowd):  # noqa: F811
    ids, sets, cpu = crowd
    threshold = gpu.ca_screen_auto_threshold()
    small = ids[:3], sets[:3]  # 3 pairs x 121 knots
    assert 3 * 121 < threshold < 600 * 599 // 2 * 121
    screen(gpu, *small, WINDOW_S, GATE_KM, "auto")
    assert not ran_on_device(gpu)
    screen(gpu, *small, WINDOW_S, GATE_KM, "gpu")  # an explicit preference skips the test
    assert ran_on_device(gpu)
    assert_same_approaches(screen(gpu, ids, sets, WINDOW_S, GATE_KM, "auto"), cpu, GATE_KM)
    assert ran_on_device(gpu)


# --- failures -------------------------------------------------------------------------------------


@pytest.mark.parametrize("other", [-1, 1000], ids=["pairs", "vs one"])
@pytest.mark.parametrize("failure", ["mapping", "deadline", "validation"])
def test_a_failing_device_leaves_the_screen_to_the_cpu(gpu, thousand, other, failure, caplog):  # noqa: F811
    ids, sets = (thousand[0][:300], thousand[1][:300]) if other < 0 else (thousand[0][700:], thousand[1][700:])
    other = other if other < 0 else len(ids) - 1
    cpu = screen(gpu, ids, sets, 7200.0, 50.0, "cpu", other=other)
    if failure == "mapping":
        gpu.gpu_fail_next_mapping()
    elif failure == "validation":
        gpu.ca_screen_break_next_binding()
    else:
        gpu.gpu_set_read_back_deadline_ms(0)
    try:
        with caplog.at_level(logging.WARNING):
            device = screen(gpu, ids, sets, 7200.0, 50.0, "gpu", other=other)
    finally:
        gpu.gpu_set_read_back_deadline_ms(30 * 60 * 1000)
    assert device == cpu and cpu
    assert [m.split(" (")[0] for m in warnings_of(caplog)] == ["GPU close-approach screen failed"]
    assert warnings_of(caplog)[0].endswith("; screening on the CPU")
    # The device still serves the next screen.
    assert_same_approaches(screen(gpu, ids, sets, 7200.0, 50.0, "gpu", other=other), cpu, 50.0)
    assert ran_on_device(gpu)


@pytest.mark.parametrize("other", [-1, 1000], ids=["pairs", "vs one"])
def test_a_candidate_naming_no_member_is_dropped_with_a_warning(gpu, thousand, other, caplog):  # noqa: F811
    ids, sets = (thousand[0][:300], thousand[1][:300]) if other < 0 else thousand
    clean = screen(gpu, ids, sets, 7200.0, 50.0, "gpu", other=other)
    gpu.ca_screen_corrupt_next_index()
    with caplog.at_level(logging.WARNING):
        device = screen(gpu, ids, sets, 7200.0, 50.0, "gpu", other=other)
    screened = len(ids) - (0 if other < 0 else 1)
    (message,) = warnings_of(caplog)
    assert re.fullmatch(
        rf"Dropped a GPU close-approach candidate with member indices \(4294967295, \d+\) outside the {screened} "
        r"screened members",
        message,
    )
    assert set(device) <= set(clean) and len(clean) - len(device) <= 1


def test_the_python_screens_take_the_device_when_asked(gpu):  # noqa: F811
    """The shipped module's Constellation screens with DevicePreference.GPU, in a process whose
    only adapter is the software one: the reports name the same pairs as on the CPU, and the CPU
    screens' radius-filter lines (which the device branches do not write) appear only on the CPU."""
    body = f"""
    import logging, sys
    logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="log %(message)s")
    sys.path.insert(0, {TESTS!r})
    from norvane.enums import DevicePreference
    from norvane.time import TimeSpan
    from support.encounter_cases import catalogue, constellation, epoch_at, satellite
    sets = catalogue(301)
    probe = satellite(sets.pop("S0300"), "probe")
    population = constellation(sets)
    start, end = epoch_at(0.0), epoch_at(7200.0)
    population.cache_ephemeris(start, end, TimeSpan.from_seconds(60.0))
    probe.cache_ephemeris(start, end, TimeSpan.from_seconds(60.0))
    for device in (DevicePreference.CPU, DevicePreference.GPU):
        print("device", device)
        within = population.get_ca_report_vs_many(start, end, 50.0, device=device)
        against = population.get_ca_report_vs_one(probe, start, end, 100.0, device=device)
        print("pairs", sorted((a.primary_id, a.secondary_id, round(a.distance, 3)) for a in within.close_approaches))
        print("probe", sorted((a.primary_id, a.secondary_id, round(a.distance, 3)) for a in against.close_approaches))
    """
    env = {**ALLOW_SOFTWARE, "NORVANE_WGPU_LIBRARY": wgpu_libraries()[0]}
    out = run_python(textwrap.dedent(body), env=env).stdout
    cpu, device = out.split("device GPU")
    results = [[line for line in part.splitlines() if line.startswith(("pairs", "probe"))] for part in (cpu, device)]
    assert results[0] == results[1] and results[0][0].count("(") > 20 and results[0][1].count("(") > 0
    assert "passed radius filter" in cpu and "passed radius filter" not in device


def test_ctrl_c_stops_a_screen_waiting_for_the_device(gpu):  # noqa: F811
    """A day of 1,500 members keeps lavapipe busy for about half a minute; SIGINT raises
    KeyboardInterrupt within two seconds, without the CPU path taking over. A dispatch already on the
    device cannot be abandoned, so the bound is one dispatch on a loaded machine, not the wait's
    5 ms poll."""
    body = """
    from norvane.enums import DevicePreference
    from norvane.time import TimeSpan
    from support.encounter_cases import catalogue, constellation, epoch_at
    from support.interrupts import interrupted
    population = constellation(catalogue(1500))
    population.cache_ephemeris(epoch_at(0.0), epoch_at(86400.0), TimeSpan.from_seconds(60.0))
    latency = interrupted(
        lambda: population.get_ca_report_vs_many(epoch_at(0.0), epoch_at(86400.0), 10.0, device=DevicePreference.GPU),
        1.0)
    print("finished" if latency is None else latency)
    """
    env = {**ALLOW_SOFTWARE, "NORVANE_WGPU_LIBRARY": wgpu_libraries()[0]}
    result = interrupt_child(body, env=env)
    assert float(result.stdout.strip()) < 2.0
    assert "GPU close-approach screen failed" not in result.stderr
