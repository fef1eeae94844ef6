"""Ctrl-C during a constellation screen and a long pairwise search: SIGINT sent to a fresh
interpreter raises KeyboardInterrupt there within a fraction of a second."""

import textwrap

from support.paths import TESTS
from support.processes import run_python

CODE = """
    import os, signal, sys, threading, time
    sys.path.insert(0, {tests!r})
    from support.encounter_cases import PRIMARY, SECONDARY, catalogue, constellation, epoch_at, satellite
    from norvane.time import TimeSpan

    def interrupted(call, delay):
        sent = []
        def send():
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(delay, send).start()
        try:
            call()
        except KeyboardInterrupt:
            return time.perf_counter() - sent[0]
        time.sleep(delay + 1.0)
        return None

    population = constellation(catalogue(1500))
    population.cache_ephemeris(epoch_at(0.0), epoch_at(86400.0), TimeSpan.from_seconds(60.0))
    screen = interrupted(lambda: population.get_ca_report_vs_many(epoch_at(0.0), epoch_at(86400.0), 10.0), 0.3)
    # Fifty years sampled at 600 s through SGP4 on copies of both satellites.
    a, b = satellite(PRIMARY, "a"), satellite(SECONDARY, "b")
    search = interrupted(lambda: a.get_close_approach(b, epoch_at(0.0), epoch_at(50 * 365.25 * 86400.0), 1.0), 0.3)
    print(screen, search)
"""


def test_screen_and_search_stop_on_ctrl_c():
    out = run_python(textwrap.dedent(CODE.format(tests=TESTS))).stdout.split()
    screen, search = (float(v) for v in out)
    assert screen < 1.0 and search < 1.0
