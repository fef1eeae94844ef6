"""Ctrl-C while an ephemeris of a million states is written as an OEM (in GCRS, as KVN and as
XML) or an SP3 document, or while such a message is read back from text or from a file: every
call ends with KeyboardInterrupt well within its run time, a file writer leaves neither the file
nor a temporary beside it, and the next call works."""

import pytest

from support.interrupts import interrupt_child

CHILD = """
    import os, sys, tempfile, time
    from support.interrupts import interrupted
    from support.sgp4_cases import ISS
    from norvane.bodies import Satellite
    from norvane.elements import TLE
    from norvane.enums import ReferenceFrame, TimeSystem
    from norvane.schemas import OEM, NDMHeader
    from norvane.time import ModifiedJulianDate, TimeSpan

    START = ModifiedJulianDate(57754, 0, TimeSystem.UTC)  # inside the fixture tables for 50 days
    STEP = TimeSpan.from_seconds(2.0)
    HEADER = NDMHeader("2.0", START, "TESTER", [], None)
    satellite = Satellite.from_tle(TLE(*ISS))
    satellite.cache_ephemeris(START, START + TimeSpan.from_seconds(2.0 * ({states} - 1)), STEP)
    table = satellite.ephemeris
    teme = table.to_oem(ReferenceFrame.TEME, TimeSystem.UTC, HEADER, "X")
    folder = tempfile.mkdtemp()
    target = os.path.join(folder, "out")

    def report(name, call):
        latency = interrupted(call, 0.3)
        print(name, "finished" if latency is None else f"{{latency:.3f}}", sorted(os.listdir(folder)))

    report("to_oem", lambda: table.to_oem(ReferenceFrame.GCRS, TimeSystem.UTC, HEADER, "X"))
    report("to_oem_file", lambda: table.to_oem_file(target, ReferenceFrame.GCRS, TimeSystem.UTC, HEADER, "X", "kvn"))
    report("to_xml", teme.to_xml)
    report("to_sp3_string", lambda: table.to_sp3_string("L01"))
    report("to_sp3_file", lambda: table.to_sp3_file(target, "L01"))
    text = teme.to_kvn()
    report("from_kvn", lambda: OEM.from_kvn(text))
    source = os.path.join(tempfile.mkdtemp(), "large.oem")
    with open(source, "w") as out:
        out.write(text)
    report("from_file", lambda: OEM.from_file(source))
    # Still usable: a short table is written and read back.
    short = Satellite.from_tle(TLE(*ISS))
    short.cache_ephemeris(START, START + TimeSpan.from_seconds(60.0), STEP)
    oem = OEM.from_kvn(short.ephemeris.to_oem(ReferenceFrame.GCRS, TimeSystem.UTC, HEADER, "X").to_kvn())
    print("after", len(oem.segments[0].states), len(short.ephemeris.to_sp3_string("L01").splitlines()))
"""

CALLS = ["to_oem", "to_oem_file", "to_xml", "to_sp3_string", "to_sp3_file", "from_kvn", "from_file"]


@pytest.fixture(scope="module")
def stopped():
    # A million states: uninterrupted, each of these calls takes seconds (the GCRS writer tens).
    out = interrupt_child(CHILD.format(states=10**6), timeout=300).stdout.splitlines()
    return {line.split()[0]: line.split(maxsplit=2)[1:] for line in out}


@pytest.mark.parametrize("name", CALLS)
def test_a_long_write_or_read_stops_on_ctrl_c_and_leaves_no_file(stopped, name):
    latency, files = stopped[name]
    assert latency != "finished" and float(latency) < 2.0, stopped
    assert files == "[]", stopped


def test_the_writers_and_readers_work_after_a_stop(stopped):
    # 31 states: 31 epochs of three lines in the SP3 document, after its 22 header lines, and "EOF".
    assert stopped["after"] == ["31", "116"]
