"""Ctrl-C during a constellation screen and a long run of pairwise searches: SIGINT sent to a fresh
interpreter raises KeyboardInterrupt there within a fraction of a second."""

from support.interrupts import interrupt_child

CODE = """
    from support.interrupts import interrupted
    from support.encounter_cases import PRIMARY, catalogue, constellation, epoch_at, satellite

    # Ten days of 3,000 members propagated by the screen itself: seconds of work even on a fast
    # machine, so that the signal always lands inside it.
    population = constellation(catalogue(3000))
    screen = interrupted(lambda: population.get_ca_report_vs_many(epoch_at(0.0), epoch_at(10 * 86400.0), 10.0), 0.3)
    # A window is at most 366 days, which one pairwise search through SGP4 covers in a twentieth
    # of a second: the long search is every member against one satellite over that year (over a
    # minute of pairwise searches). Its members are fresh: the screen above may have cached its
    # arcs before the signal came, and their radius shells keep every member of that population
    # away from this satellite's lower orbit, which would end the search in milliseconds.
    uncached = constellation(catalogue(3000))
    a = satellite(PRIMARY, "a")
    search = interrupted(lambda: uncached.get_ca_report_vs_one(a, epoch_at(0.0), epoch_at(366 * 86400.0), 1.0), 0.3)
    print(screen, search)
"""


def test_screen_and_search_stop_on_ctrl_c():
    out = interrupt_child(CODE).stdout.split()
    screen, search = (float(v) for v in out)
    assert screen < 2.0 and search < 2.0
