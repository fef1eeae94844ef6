"""Batch propagation of extended-theory element sets on the pool."""

import pytest

from support.xp_batch_cases import EPOCH, lines

DAY_NS = 86_400_000_000_000


@pytest.fixture(scope="module")
def t(testing_module):
    return testing_module


SETS = [
    lines(4),
    lines(1, mean_motion="14.20000000"),
    lines(5, inclination="98.1000"),
    lines(7, mean_motion="01.00270000", inclination="00.0500"),
    lines(0),
]
IDS = ["a", "b", "c", "d", "e"]


def run(
    t,
    sets=SETS,
    ids=IDS,
    start=(EPOCH[0] - 1, 0),
    end=(EPOCH[0] + 1, 3_600_000_000_000),
    step=(0, 3 * 3_600_000_000_000),
    frame="TEME",
    device="cpu",
    schedule="auto",
    threads=0,
):
    return t.xp_batch_propagate(ids, sets, *start, *end, *step, frame, device, schedule, threads)


def test_batch_equals_single_set_propagation_bit_for_bit(t):
    for schedule in ("per_satellite", "epoch_parallel"):
        results = run(t, schedule=schedule)
        assert [r[0] for r in results] == IDS
        for (_, kind, text, rows), set_lines in zip(results, SETS):
            assert kind == -1, text
            # The grid straddles the epoch; the single propagator takes the epochs in grid order.
            single = t.xp_single_states(*set_lines, [[int(r[0]), int(r[1])] for r in rows])
            assert rows == single


def test_grid_shape_ends_exactly_at_end(t):
    ((_, _, _, rows),) = run(t, sets=SETS[:1], ids=["a"])
    epochs = [(int(r[0]), int(r[1])) for r in rows]
    assert epochs[0] == (EPOCH[0] - 1, 0) and epochs[-1] == (EPOCH[0] + 1, 3_600_000_000_000)
    assert len(epochs) == 18  # 17 steps of 3 h, then the shorter last interval of 1 h
    for start, end in [((EPOCH[0], 0), (EPOCH[0], 0)), ((EPOCH[0] + 1, 0), (EPOCH[0], 0))]:
        ((_, kind, _, rows),) = run(t, sets=SETS[:1], ids=["a"], start=start, end=end)
        assert kind == -1 and [(int(r[0]), int(r[1])) for r in rows] == [end]


@pytest.mark.parametrize("schedule", ["auto", "per_satellite", "epoch_parallel"])
def test_results_do_not_depend_on_threads_or_schedule(t, schedule):
    reference = run(t, schedule="per_satellite", threads=1)
    for threads in (1, 2, 8):
        assert run(t, schedule=schedule, threads=threads) == reference
    # Few satellites on many threads (the epoch-parallel case) agree as well.
    few = run(t, sets=SETS[:3], ids=IDS[:3], schedule="per_satellite", threads=1)
    for threads in (1, 2, 8):
        assert run(t, sets=SETS[:3], ids=IDS[:3], schedule=schedule, threads=threads) == few


FAILING = lines(4, mean_motion="16.40000000", bstar="50000-0")


def test_failures_are_per_satellite_in_input_order(t):
    sets = [SETS[0], FAILING, SETS[2]]
    end = (EPOCH[0] + 60, 0)
    step = (1, 0)
    for schedule in ("per_satellite", "epoch_parallel", "auto"):
        for threads in (1, 2, 8):
            results = run(
                t,
                sets=sets,
                ids=["ok1", "bad", "ok2"],
                start=(EPOCH[0], 0),
                end=end,
                step=step,
                schedule=schedule,
                threads=threads,
            )
            assert [r[0] for r in results] == ["ok1", "bad", "ok2"]
            assert results[0][1] == -1 and results[2][1] == -1
            assert results[1][1] != -1
            assert results[1][2].startswith("Satellite bad XP propagation ")
            assert " when propagated to " in results[1][2]
            assert results == run(
                t,
                sets=sets,
                ids=["ok1", "bad", "ok2"],
                start=(EPOCH[0], 0),
                end=end,
                step=step,
                schedule="per_satellite",
                threads=1,
            )


def test_whole_call_errors_reach_every_satellite(t):
    for step, value in [((0, 0), "0"), ((0, -1_000_000_000), "-1")]:
        results = run(t, step=step)
        assert all(r[2] == f"Integrator step size {value} is not valid" for r in results)
    results = run(t, device="gpu", frame="ITRF")
    assert all(
        r[2] == "GPU propagation does not support XP GPU output frame ITRF; only TEME is supported" for r in results
    )
    results = run(t, frame="RIC")
    assert all(
        r[2] == "State conversion failed because TEMEFrameTransform does not support target frame RIC" for r in results
    )
    assert run(t, sets=[], ids=[]) == []
    # Auto never hands the batch to a device.
    assert run(t, device="auto") == run(t)
