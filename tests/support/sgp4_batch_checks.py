"""Batch SGP4 over a grid that outlasts the fixture's Earth-orientation tables, run by
propagation/test_sgp4_batch.py in a fresh interpreter per pool size (the pool is sized once per
process)."""

from support.sgp4_batch import COMMON, Shifted, add_ns, grid_of, run, step_ns
from support.sgp4_verification import NS_PER_DAY


def check_first_failures_when_the_frame_tables_run_out(t):
    """ITRF over a grid that outlasts the fixture's Earth-orientation tables: from the first epoch
    they do not cover, every satellite still flying fails with the table error, but one whose own
    state failed earlier keeps that failure, also when it falls just before that epoch. Each
    epoch of first failure is found by running the satellite alone over shorter grids."""
    base = (57808, 0)  # near the end of the fixture's finals tables
    sets = [
        Shifted(es, *add_ns(*base, copy * 3_600_000_000_000 + i * 7_919_000_000_000 - 2 * NS_PER_DAY))
        for copy in range(80)
        for i, es in enumerate(COMMON)
    ]
    start, end, step = add_ns(*base, -NS_PER_DAY), add_ns(*base, 3 * NS_PER_DAY), step_ns(151.0)
    epochs = grid_of(start, end, step)
    teme = run(t, sets, start, end, step)
    itrf = run(t, sets, start, end, step, frame="ITRF")

    def first_failure(es, frame):
        lo, hi = 1, len(epochs)
        while lo < hi:
            mid = (lo + hi) // 2
            if run(t, [es], start, epochs[mid - 1], step, frame=frame)[0][1]:
                hi = mid
            else:
                lo = mid + 1
        return lo - 1

    healthy = next(s for s, r in zip(sets, teme) if r[1] == "")
    uncovered = first_failure(healthy, "ITRF")
    assert 0 < uncovered < len(epochs) - 1
    table_error = run(t, [healthy], start, end, step, frame="ITRF")[0][1:3]
    assert table_error[0] == "InvalidSGP4State" and "finals" in table_error[1]

    just_before = 0
    for es, own, got in zip(sets, teme, itrf):
        fails_at = first_failure(es, "TEME") if own[1] else len(epochs)
        just_before += uncovered - 8 < fails_at < uncovered
        want = own[1:3] if fails_at < uncovered else table_error
        assert got[1:] == (*want, []), (es.satnum, fails_at, uncovered)
    assert just_before > 0
