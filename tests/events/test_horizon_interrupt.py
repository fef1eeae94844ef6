"""Ctrl-C during a long constellation horizon-access report: SIGINT sent to a fresh interpreter
raises KeyboardInterrupt there within a fraction of a second."""

import os
import textwrap

from support.interrupts import interrupt_child
from support.paths import DATA

CODE = """
    import math, time
    from support.interrupts import interrupted
    from norvane.bodies import Constellation, Satellite
    from norvane.elements import TLE, GeodeticPosition
    from norvane.enums import TimeSystem
    from norvane.time import ModifiedJulianDate, TimeSpan

    LINES = ("1 25544U 98067A   19230.00000000  .00002182  00000-0  40864-4 0  999",
             "2 25544  51.6415 138.4320 0006317  69.9862  25.2906 15.54225995 2010")

    def checksum(line):
        return line + str(sum(int(c) if c.isdigit() else 1 if c == "-" else 0 for c in line) % 10)

    start = ModifiedJulianDate(58710, 0, TimeSystem.UTC)
    end = start + TimeSpan.from_seconds(DAYS * 86400.0)
    c = Constellation()
    for i in range(MEMBERS):
        c[f"s{i}"] = Satellite.from_tle(TLE(checksum(LINES[0]), checksum(LINES[1]))).with_id(f"s{i}")
    sites = [GeodeticPosition(math.radians(10.0 * k), math.radians(20.0 * k), 0.0) for k in range(5)]

    def call():
        return c.get_horizon_access_report(sites, start, end, 0.0, TimeSpan.from_seconds(0.0))

    if DELAY is None:
        t = time.perf_counter()
        call()
        print(time.perf_counter() - t)
    else:
        print(interrupted(call, DELAY))
"""


def run(members, days, delay):
    code = f"MEMBERS, DAYS, DELAY = {members}, {days}, {delay}\n" + textwrap.dedent(CODE)
    out = interrupt_child(code, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")})
    return out.stdout.split()[-1]


def test_constellation_report_stops_on_ctrl_c():
    # 1,200 members over five sites for ten days take seconds uninterrupted even on a fast machine.
    latency = run(1200, 10, 0.5)
    assert latency != "None" and float(latency) < 2.0
