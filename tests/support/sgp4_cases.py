"""Element sets for the propagator classes and the tests that fly a satellite: the ISS, the verification sets with their minute grids, the
sets they are known to fail on, an AFSPC-mode python-sgp4 oracle and helpers that edit TLE lines."""

from sgp4.api import WGS72, Satrec

import support.sgp4_verification as step_tests

NEAR = (
    "1 00005U 58002B   00179.78495062  .00000023  00000-0  28098-4 0  4753",
    "2 00005  34.2682 348.7242 1859667 331.7664  19.3264 10.82419157413667",
)
DEEP_RESONANT = (
    "1 09880U 77021A   06176.56157475  .00000421  00000-0  10000-3 0  9814",
    "2 09880  64.5968 349.3786 7069051 270.0229  16.3320  2.00813614112380",
)
DECAYS = 28872  # decays 55 minutes after its epoch
# The ISS in low orbit, at the end of 2016: the set the sensor, observation, association and
# scheduling tests fly. The same elements at their first epoch (2008) are the set the TLE reader,
# the catalogue and the message files read and write.
ISS = (
    "1 25544U 98067A   16366.51782528 -.00002182  00000-0 -11606-4 0  2925",
    "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537",
)
ISS_2008 = (
    "1 25544U 98067A   08264.51782528 -.00002182  00000-0 -11606-4 0  2927",
    "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.72125391563537",
)


def iss_omm_kvn(epoch="2024-03-01T10:30:00"):
    """A minimal KVN OMM of the ISS's elements at `epoch` (its text as written): the way to an
    element set with any epoch."""
    return f"""CCSDS_OMM_VERS = 2.0
CREATION_DATE = 2024-03-01T12:00:00
ORIGINATOR = TEST
META_START
OBJECT_NAME = ISS
OBJECT_ID = 1998-067A
CENTER_NAME = EARTH
REF_FRAME = TEME
TIME_SYSTEM = UTC
MEAN_ELEMENT_THEORY = SGP4
META_STOP
EPOCH = {epoch}
MEAN_MOTION = 15.5 [rev/day]
ECCENTRICITY = 0.0006703
INCLINATION = 51.6416 [deg]
RA_OF_ASC_NODE = 247.4627 [deg]
ARG_OF_PERICENTER = 130.5360 [deg]
MEAN_ANOMALY = 325.0288 [deg]
EPHEMERIS_TYPE = 0
NORAD_CAT_ID = 25544
BSTAR = 0.00012345
"""


# The sets the verification file expects to fail: first failing offset, exception type, text.
DECAYED = "produced a decayed state with radius below one Earth radius"
EXPECTED_FAILURES = {
    22312: (494.2028672, RuntimeError, "produced an invalid eccentricity"),
    28350: (1560.0, RuntimeError, "produced an invalid eccentricity"),
    28872: (55.0, RuntimeError, DECAYED),
    29141: (440.0, RuntimeError, DECAYED),
    33333: (25.0, RuntimeError, "produced a negative semilatus rectum"),
    33334: (0.0, ValueError, "produced a perturbed eccentricity outside the valid range"),
    20413: (1844345.0, RuntimeError, DECAYED),
}


def with_type(line1, ephemeris_type):
    """Line 1 with another ephemeris type digit and its checksum recomputed."""
    body = line1[:62] + str(ephemeris_type) + line1[63:68]
    checksum = sum(int(c) if c.isdigit() else 1 if c == "-" else 0 for c in body) % 10
    return body + str(checksum)


def put(line, column, text):
    """The line with columns column.. (numbered from 1) replaced by text."""
    return line[: column - 1] + text + line[column - 1 + len(text) :]


# Type 6 sets lay out line 1's drag fields differently.
OSCULATING_LINE1 = with_type(put(put(NEAR[0], 34, "   12345-3"), 45, " 0.00120"), 6)


def oracle(line1, line2):
    """python-sgp4's own parse, re-initialised in AFSPC mode at the epoch it holds."""
    parsed = Satrec.twoline2rv(line1, line2, WGS72)
    sat = Satrec()
    epoch = parsed.jdsatepoch - 2433281.5 + parsed.jdsatepochF
    sat.sgp4init(
        WGS72,
        "a",
        parsed.satnum,
        epoch,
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
    return sat


def verification_sets():
    """(line1, line2, minute grid) per set, the grid as the verification driver walks it."""
    return [(es.lines[0], es.lines[1], es.grid) for es in step_tests.SETS]


SETS = verification_sets()


def state_tuple(state):
    return tuple(state.position) + tuple(state.velocity)


def with_checksum(line):
    body = line[:68]
    return body + str(sum(int(c) if c.isdigit() else 1 if c == "-" else 0 for c in body) % 10)
