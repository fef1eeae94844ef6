"""OEM reading and writing of a 100,000-row message beside ccsds-ndm on the same text.

Run on demand:  python3 -m pytest benchmarks/bench_oem.py -s
Both libraries read the same KVN and XML texts and write the message they read; norvane uses
the process-wide pool for the rows. Prints the time of each and the ratio (goal: at least 20x).
"""

import math
import time

from ccsds_ndm.ndm_io import NDMFileFormats, NdmIo

from norvane.elements import CartesianState, CartesianVector, Ephemeris
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.schemas import OEM, NDMHeader
from norvane.time import ModifiedJulianDate, TimeSpan

ROWS = 100_000


def message():
    t0 = ModifiedJulianDate(60310, 0, TimeSystem.UTC)
    states = [
        CartesianState(
            t0 + TimeSpan.from_seconds(10.0 * i),
            ReferenceFrame.TEME,
            CartesianVector(7000 * math.cos(i / 600), 7000 * math.sin(i / 600), 0.5 * i),
            CartesianVector(-7.5 * math.sin(i / 600), 7.5 * math.cos(i / 600), 0.001),
        )
        for i in range(ROWS)
    ]
    header = NDMHeader("2.0", t0, "BENCH")
    return Ephemeris.from_teme_states("SAT", states).to_oem(ReferenceFrame.TEME, TimeSystem.UTC, header, "2024-001A")


def seconds(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def test_oem_read_and_write_against_ccsds_ndm():
    oem = message()
    io = NdmIo()
    for name, text, fmt in (("KVN", oem.to_kvn(), NDMFileFormats.KVN), ("XML", oem.to_xml(), NDMFileFormats.XML)):
        ours_read, ours = seconds(lambda: OEM.from_str_any(text))
        theirs_read, theirs = seconds(lambda: io.from_string(text))
        write = ours.to_kvn if name == "KVN" else ours.to_xml
        ours_write, _ = seconds(write)
        theirs_write, _ = seconds(lambda: io.to_string(theirs, fmt))
        print(
            f"\n{name} {ROWS} rows: read norvane {ours_read:.3f} s, ccsds-ndm {theirs_read:.3f} s, "
            f"ratio {theirs_read / ours_read:.1f}x; write norvane {ours_write:.3f} s, "
            f"ccsds-ndm {theirs_write:.3f} s, ratio {theirs_write / ours_write:.1f}x"
        )
        assert len(ours.segments[0].states) == ROWS
