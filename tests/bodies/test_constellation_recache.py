"""Replacing calls of Constellation.cache_ephemeris over element-set members: the arcs of every
generation are each member's own arc bit for bit whatever the pool size, an arc held from Python
outlives the generation that made it, and a call that runs out of memory part-way leaves the
previous generation whole. Each check runs in a fresh interpreter (the pool size and the address
space limit are process-wide)."""

from support.paths import TESTS
from support.processes import run_python


def child(threads, check):
    code = (
        f"import sys; sys.path.insert(0, {TESTS!r})\nimport norvane\nnorvane.set_thread_count({threads})\n"
        f"import support.recache_checks as r\n{check}\n"
    )
    return run_python(code).stdout.strip().splitlines()[-1]


def test_replacing_calls_give_each_member_its_own_arc_for_any_pool_size():
    digests = {threads: child(threads, "r.check_replacing_calls()") for threads in (1, 8)}
    assert len(set(digests.values())) == 1, digests


def test_a_replacing_call_out_of_memory_keeps_the_previous_arcs():
    failed, kept, replaced = child(
        8, "import resource\nr.check_a_call_out_of_memory_keeps_the_previous_arcs(resource)"
    ).split()
    assert failed == "True" and kept == "True" and replaced == "True"
