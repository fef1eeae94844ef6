"""The batch SGP4 driver against the single step: the verification sets one by one over their
own grids and all together over a common grid, every instruction-set kernel and several pool
sizes giving identical results, the partition and grid rules, the per-satellite failures and
the log records."""

import logging
import math
import random

import pytest

from support.paths import TESTS
from support.processes import run_python
from support.sgp4_batch import (
    COMMON,
    COMMON_END,
    COMMON_EPOCH,
    COMMON_START,
    COMMON_STEP,
    Shifted,
    add_ns,
    grid_of,
    run,
    step_ns,
)
from support.sgp4_verification import EXPECTED_FAILURES, NS_PER_DAY, SETS

KERNELS = ("baseline", "avx2", "avx512")
# Same offsets and the same arithmetic as the single step except the vector sine, cosine and
# arctangent: agreement to a picometre-scale tolerance in km and km/s.
POSITION_TOL_KM = 1e-9
VELOCITY_TOL_KM_S = 1e-12
ILL_CONDITIONED = {29141}


@pytest.fixture(scope="module")
def t(testing_module):
    return testing_module


@pytest.fixture
def kernel(t, request):
    if not t.sgp4_batch_force_kernel(request.param):
        pytest.skip(f"processor lacks {request.param}")
    yield request.param
    t.sgp4_batch_force_kernel("")


def minutes_since(days, ns, es):
    """The offset of a grid epoch the way the driver forms it: whole days and nanoseconds."""
    dd, dn = days - es.days, ns - es.ns
    if dn < 0:
        dn += NS_PER_DAY
        dd -= 1
    return (dn / 1e9 + float(dd * 86400)) / 60.0


def single_path(t, es, epochs):
    """The single step at the batch's offsets: the states up to the first failure, and it."""
    _, results, _ = es.run(t, [minutes_since(d, n, es) for d, n in epochs])
    states = []
    for (kind, message, _, state), epoch in zip(results, epochs):
        if kind:
            return states, (kind, message)
        states.append((epoch, state))
    return states, None


def assert_matches_single_path(t, es, result, epochs):
    _, kind, text, states = result
    expected, failure = single_path(t, es, epochs)
    if failure is None:
        assert kind == "", (es.satnum, kind, text)
        assert len(states) == len(expected)
        for got, ((days, ns), want) in zip(states, expected):
            assert (got[0], got[1]) == (days, ns)
            # 29141 decays within hours; run backwards its drag terms blow the orbit up to a
            # near-parabolic one, where Kepler's equation amplifies a last-bit difference of its
            # inputs (the single step is as sensitive to its own library's last bit): there the
            # bound is relative, 1e-9 of the radius.
            radius = math.dist(want[:3], (0, 0, 0))
            scale = max(1.0, 1e-9 * radius / POSITION_TOL_KM) if es.satnum in ILL_CONDITIONED else 1.0
            assert max(abs(a - b) for a, b in zip(got[2:5], want[:3])) <= POSITION_TOL_KM * scale, (
                es.satnum,
                got,
                want,
            )
            assert max(abs(a - b) for a, b in zip(got[5:8], want[3:])) <= VELOCITY_TOL_KM_S * scale, (
                es.satnum,
                got,
                want,
            )
    elif failure[0] == "SatelliteDecayed":
        assert (kind, text) == failure and states == []
    else:
        assert (kind, text, states) == ("InvalidSGP4State", "batch propagation error", [])


@pytest.mark.parametrize("index", range(len(SETS)), ids=[f"{s.satnum}-{i}" for i, s in enumerate(SETS)])
def test_verification_set_over_its_own_grid_matches_the_single_step(t, index):
    """Each set alone over its verification span: the states of the single step and, for the
    seven sets known to fail within the span, its failure (a decay stays a decay)."""
    es = SETS[index]
    if es.run(t, [0.0])[0][0]:
        pytest.skip("the set fails its initialisation; a batch is built from initialised records")
    start_min, stop_min = es.grid[1] if es.grid[0] == 0.0 and len(es.grid) > 1 else es.grid[0], es.grid[-1]
    step_min = es.grid[2] - es.grid[1] if len(es.grid) > 2 else max(stop_min - start_min, 1.0)
    start = add_ns(es.days, es.ns, step_ns(start_min))
    end = add_ns(es.days, es.ns, step_ns(stop_min))
    [result] = run(t, [es], start, end, step_ns(step_min))
    assert_matches_single_path(t, es, result, grid_of(start, end, step_ns(step_min)))
    expected = EXPECTED_FAILURES.get(es.satnum)
    failed = expected is not None and start_min <= expected[0] <= stop_min
    assert bool(result[1]) == failed, (es.satnum, result[1], result[2])


@pytest.mark.parametrize("kernel", KERNELS, indirect=True)
def test_all_sets_on_one_grid_match_the_single_step(t, kernel):
    results = run(t, COMMON, COMMON_START, COMMON_END, COMMON_STEP)
    epochs = grid_of(COMMON_START, COMMON_END, COMMON_STEP)
    assert [r[0] for r in results] == [str(i) for i in range(len(COMMON))]
    for es, result in zip(COMMON, results):
        assert_matches_single_path(t, es, result, epochs)
    # The sets known to fail within the grid's reach still fail (28350 fails after it ends).
    failed = {es.satnum for es, r in zip(COMMON, results) if r[1]}
    assert failed == {22312, 28872, 29141, 33333}
    decayed = {es.satnum for es, r in zip(COMMON, results) if r[1] == "SatelliteDecayed"}
    assert decayed == {22312, 28872, 29141}


def test_results_do_not_depend_on_kernel_or_pool_size(t):
    """Every kernel and 1, 2 and 8 threads (so different chunk boundaries) give the same bits."""
    outcomes = []
    for name in KERNELS:
        if not t.sgp4_batch_force_kernel(name):
            continue
        try:
            for threads in (1, 2, 8):
                outcomes.append(
                    ((name, threads), run(t, COMMON, COMMON_START, COMMON_END, COMMON_STEP, threads=threads))
                )
        finally:
            t.sgp4_batch_force_kernel("")
    first = outcomes[0][1]
    for label, outcome in outcomes[1:]:
        assert outcome == first, label


def test_partition_puts_non_resonant_deep_space_first_and_results_stay_in_input_order(t):
    sets = COMMON
    near, deep, non_resonant, xli, slice_xli = t.sgp4_batch_partition(
        [str(i) for i in range(len(sets))],
        [s.days for s in sets],
        [s.ns for s in sets],
        [s.elements for s in sets],
        [s.ephemeris_type for s in sets],
    )
    fields = [s.run(t, [0.0])[2] for s in sets]
    assert near == [i for i, f in enumerate(fields) if not f["method_deep"]]
    flat = [i for i, f in enumerate(fields) if f["method_deep"] and f["irez"] == 0]
    resonant = [i for i, f in enumerate(fields) if f["method_deep"] and f["irez"] != 0]
    assert deep == flat + resonant and non_resonant == len(flat) and resonant
    assert slice_xli == xli
    ids = [f"sat-{i}" for i in reversed(range(len(sets)))]
    results = run(t, sets, COMMON_EPOCH, add_ns(*COMMON_EPOCH, 600 * 10**9), 60 * 10**9, ids=ids)
    assert [r[0] for r in results] == ids


def test_resonant_states_are_the_same_over_one_grid_or_one_epoch_per_call(t):
    resonant = [es for es in COMMON if es.run(t, [0.0])[2]["irez"] != 0]
    start, end, step = COMMON_START, COMMON_END, step_ns(180.5)
    whole = run(t, resonant, start, end, step)
    for k, epoch in enumerate(grid_of(start, end, step)):
        single = run(t, resonant, epoch, epoch, step)
        for a, b in zip(whole, single):
            assert b[3] == [a[3][k]]


@pytest.mark.parametrize(
    "start, end, step, expected",
    [
        ((60000, 0), (60000, 0), 60, [(60000, 0)]),
        ((60001, 0), (60000, 0), 60, [(60000, 0)]),
        ((60000, 0), (60000, 30 * 10**9), 60, [(60000, 0), (60000, 30 * 10**9)]),
        ((60000, 0), (60000, 180 * 10**9), 60, [(60000, 60 * k * 10**9) for k in range(4)]),
        (
            (60000, 0),
            (60000, 150 * 10**9),
            60,
            [(60000, 0), (60000, 60 * 10**9), (60000, 120 * 10**9), (60000, 150 * 10**9)],
        ),
    ],
)
def test_epoch_grid(t, start, end, step, expected):
    [result] = run(t, [COMMON[0]], start, end, step * 10**9)
    assert [(int(s[0]), int(s[1])) for s in result[3]] == expected


def test_step_of_zero_or_negative_length_fails_every_satellite_without_a_record(t, caplog):
    caplog.set_level(logging.INFO, logger="norvane")
    for step, text in (
        (0, "Integrator step size 0 is not valid"),
        (-90 * 10**9, "Integrator step size -90 is not valid"),
    ):
        results = run(t, COMMON[:3], COMMON_START, COMMON_END, step)
        assert [r[1:] for r in results] == [("InvalidStepSize", text, [])] * 3
    records = [r.getMessage() for r in caplog.records if r.name == "norvane.propagation.sgp4_batch"]
    assert not [m for m in records if "propagating" in m or "complete" in m]


def test_frames_and_device_preferences(t):
    sets = COMMON[:4]
    ric = run(t, sets, COMMON_START, COMMON_END, COMMON_STEP, frame="RIC")
    assert {r[1:3] for r in ric} == {("InvalidSGP4State", "TEMEFrameTransform does not support target frame RIC")}
    assert run(t, sets, COMMON_START, COMMON_END, COMMON_STEP, device="Auto") == run(
        t, sets, COMMON_START, COMMON_END, COMMON_STEP, device="CPU"
    )
    # The explicit GPU request depends on the process having a device: tests/gpu/test_sgp4_gpu.py.


def test_log_records(t, caplog):
    caplog.set_level(logging.INFO, logger="norvane")

    def records():
        out = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "norvane.propagation.sgp4_batch"]
        caplog.clear()
        return out

    assert run(t, [], COMMON_EPOCH, COMMON_EPOCH, 60 * 10**9) == []
    assert records() == [
        (logging.INFO, "Building BatchSGP4 from 0 GP satellites"),
        (logging.INFO, "BatchSGP4 partitioned: 0 near-earth, 0 deep-space (0 non-resonant)"),
        (logging.INFO, "BatchSGP4 propagating 0 satellites over 0.00 days (1 epochs, frame=TEME)"),
        (logging.INFO, "BatchSGP4 propagation complete: all 0 satellites succeeded"),
    ]
    run(t, COMMON, COMMON_START, COMMON_END, COMMON_STEP)
    fields = [s.run(t, [0.0])[2] for s in COMMON]
    deep = sum(1 for f in fields if f["method_deep"])
    flat = sum(1 for f in fields if f["method_deep"] and f["irez"] == 0)
    epochs = len(grid_of(COMMON_START, COMMON_END, COMMON_STEP))
    n = len(COMMON)
    assert records() == [
        (logging.INFO, f"Building BatchSGP4 from {n} GP satellites"),
        (logging.INFO, f"BatchSGP4 partitioned: {n - deep} near-earth, {deep} deep-space ({flat} non-resonant)"),
        (logging.INFO, f"BatchSGP4 propagating {n} satellites over 4.00 days ({epochs} epochs, frame=TEME)"),
        (logging.WARNING, f"BatchSGP4 propagation complete: {n - 4}/{n} satellites succeeded, 4 skipped"),
    ]


def test_vector_math_kernels_are_within_a_few_units_in_the_last_place(t):
    rng = random.Random(7)
    xs = [rng.uniform(-1e5, 1e5) for _ in range(3000)] + [rng.uniform(-7, 7) for _ in range(3000)]
    xs += [0.0, -0.0, math.pi / 2, math.pi, 1e-300, 2 * math.pi * 1000]
    ys = [rng.uniform(-2, 2) for _ in xs]
    for name in KERNELS:
        if not t.sgp4_batch_force_kernel(name):
            continue
        try:
            s, c, a = t.sgp4_batch_vector_math(ys, xs)
        finally:
            t.sgp4_batch_force_kernel("")
        for x, y, si, ci, ai in zip(xs, ys, s, c, a):
            assert abs(si - math.sin(x)) <= 4e-16 * max(1.0, abs(x) * 1e-5), (name, x)
            assert abs(ci - math.cos(x)) <= 4e-16 * max(1.0, abs(x) * 1e-5), (name, x)
            assert abs(ai - math.atan2(y, x)) <= 3 * math.ulp(abs(math.atan2(y, x))) + 1e-300, (name, y, x)


def test_many_satellites_tile_by_tile_equal_few_per_chunk_and_the_single_step(t):
    """2,560 satellites: with one thread the chunks are large and run tile by tile; with eight
    they are small and run several epochs per pass. Both give the same bits, and the single
    step's states."""
    sets = [Shifted(es, *add_ns(es.days, es.ns, copy * 3_600_000_000_000)) for copy in range(80) for es in COMMON]
    start, end, step = COMMON_START, add_ns(*COMMON_START, 2 * NS_PER_DAY), step_ns(151.0)
    one = run(t, sets, start, end, step, threads=1)
    eight = run(t, sets, start, end, step, threads=8)
    assert one == eight
    epochs = grid_of(start, end, step)
    for es, result in list(zip(sets, one))[::7]:
        assert_matches_single_path(t, es, result, epochs)


@pytest.mark.parametrize("threads", [1, 8])
def test_a_satellite_keeps_its_first_failure_when_the_frame_tables_run_out_within_the_grid(threads):
    """The check of support/sgp4_batch_checks.py in its own process (the pool is sized once): with
    one thread the 2,560 satellites run in large chunks, tile by tile; with eight the chunks are
    small and one pass sets up several epochs before it delivers any."""
    out = run_python(
        f"import sys; sys.path.insert(0, {TESTS!r})\nimport _norvane_testing as t\n"
        f"t.sgp4_batch_build_pool({threads})\nimport support.sgp4_batch_checks as m\n"
        "m.check_first_failures_when_the_frame_tables_run_out(t)\nprint('checked')\n"
    )
    assert out.stdout.split()[-1] == "checked"
