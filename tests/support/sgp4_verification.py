"""The classic SGP4 verification element sets as the test-only module's step takes them, each with
an AFSPC-mode python-sgp4 oracle, and the sets the verification file expects to fail."""

import datetime
import os

from sgp4.api import WGS72, Satrec

from support.paths import DATA

SGP4_DATA = os.path.join(DATA, "sgp4")
REV_PER_DAY_PER_RAD_PER_MIN = 229.1831180523293
MJD_ZERO = datetime.date(1858, 11, 17).toordinal()
NS_PER_DAY = 86_400_000_000_000


def epoch_mjd(line1):
    """(days, nanoseconds) of the line's epoch, exactly as written (rounded to the nanosecond)."""
    yy = int(line1[18:20])
    year = 1900 + yy if yy >= 57 else 2000 + yy
    day_text, fraction = line1[20:32].strip().split(".")
    ns = (int(fraction) * NS_PER_DAY * 2 + 10 ** len(fraction)) // (2 * 10 ** len(fraction))
    days = datetime.date(year, 1, 1).toordinal() - MJD_ZERO + int(day_text) - 1
    return days + ns // NS_PER_DAY, ns % NS_PER_DAY


class ElementSet:
    """One verification set: the native inputs and an AFSPC-mode python-sgp4 oracle built from
    the same values (its own epoch in days since 1950 computed as the native side does)."""

    def __init__(self, line1, line2, ephemeris_type=0):
        parsed = Satrec.twoline2rv(line1, line2[:69], WGS72)
        self.lines = (line1, line2[:69])
        self.satnum = int(line1[2:7])
        self.days, self.ns = epoch_mjd(line1)
        self.ds50 = float(self.days) + float(self.ns) / 86_400_000_000_000.0 - 33281.0
        self.elements = [
            parsed.inclo,
            parsed.nodeo,
            parsed.ecco,
            parsed.argpo,
            parsed.mo,
            parsed.no_kozai * REV_PER_DAY_PER_RAD_PER_MIN,
            parsed.bstar,
        ]
        self.ephemeris_type = ephemeris_type
        self.oracle = Satrec()
        self.oracle.sgp4init(
            WGS72,
            "a",
            parsed.satnum,
            self.ds50,
            parsed.bstar,
            parsed.ndot,
            parsed.nddot,
            parsed.ecco,
            parsed.argpo,
            parsed.inclo,
            parsed.mo,
            parsed.no_kozai,
            parsed.nodeo,
        )
        start, stop, step = (float(x) for x in line2[69:].split()) if len(line2) > 69 else (0.0, 0.0, 1.0)
        # The verification driver: the epoch first, then start to stop by step, the last step cut at stop.
        grid = [] if start == 0.0 else [0.0]
        x = start
        while True:
            grid.append(x)
            if x >= stop:
                break
            x = min(x + step, stop)
        self.grid = grid

    def run(self, t, minutes, elements=None, ephemeris_type=None):
        return t.sgp4_propagate(
            self.days,
            self.ns,
            elements or self.elements,
            self.ephemeris_type if ephemeris_type is None else ephemeris_type,
            minutes,
        )


def verification_sets():
    with open(os.path.join(SGP4_DATA, "SGP4-VER.TLE")) as f:
        lines = [line.rstrip("\n") for line in f if line[:2] in ("1 ", "2 ")]
    return [ElementSet(a, b) for a, b in zip(lines[::2], lines[1::2])]


SETS = verification_sets()


# The sets the verification file expects to fail: first failing offset, kind, text, code.
EXPECTED_FAILURES = {
    22312: (494.2028672, "InvalidSGP4State", "produced an invalid eccentricity", 1),
    28350: (1560.0, "InvalidSGP4State", "produced an invalid eccentricity", 1),
    28872: (55.0, "SatelliteDecayed", "produced a decayed state with radius below one Earth radius", 6),
    29141: (440.0, "SatelliteDecayed", "produced a decayed state with radius below one Earth radius", 6),
    33333: (25.0, "InvalidSGP4State", "produced a negative semilatus rectum", 4),
    33334: (0.0, "InvalidSGP4State", "produced a perturbed eccentricity outside the valid range", 3),
    20413: (1844345.0, "SatelliteDecayed", "produced a decayed state with radius below one Earth radius", 6),
}
