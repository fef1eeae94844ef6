"""Element sets written as two lines read back as the sets they came from: an element or term its
columns cannot hold is refused by name, never written as a line that reads back as another orbit
or not at all. Records come from OMMs, the way to a set with any values; python-sgp4's reader
checks that it reads what is written as this reader does."""

import math
import random
import re

import pytest
from sgp4.api import Satrec
from sgp4.earth_gravity import wgs72
from sgp4.io import twoline2rv

from norvane.elements import TLE
from norvane.enums import Classification
from norvane.schemas import OMM
from support.sgp4_cases import ISS_2008

XPDOTP = 1440.0 / (2.0 * math.pi)  # rev/day per rad/min
DEG = math.pi / 180.0
CLASSIFICATIONS = [(Classification.Unclassified, "U"), (Classification.Confidential, "C"), (Classification.Secret, "S")]

SOUND = {
    "epoch": "2024-03-01T10:30:00",
    "theory": "SGP4",
    "object_id": "1998-067A",
    "mean_motion": 15.5,
    "eccentricity": 0.0006703,
    "inclination": 51.6416,
    "raan": 247.4627,
    "argp": 130.536,
    "mean_anomaly": 325.0288,
    "ephemeris_type": 0,
    "classification": "U",
    "norad": 25544,
    "element_set": 999,
    "revolution": 1839,
    "bstar": 0.00012345,
    "bterm": 0.0,
    "ndot": 0.0,
    "nddot": 0.0,
    "agom": 0.0,
}


def omm_text(**changes):
    v = {**SOUND, **changes}
    return f"""CCSDS_OMM_VERS = 2.0
CREATION_DATE = 2024-03-01T12:00:00
ORIGINATOR = TEST
OBJECT_NAME = SAT
OBJECT_ID = {v["object_id"]}
CENTER_NAME = EARTH
REF_FRAME = TEME
TIME_SYSTEM = UTC
MEAN_ELEMENT_THEORY = {v["theory"]}
EPOCH = {v["epoch"]}
MEAN_MOTION = {v["mean_motion"]!r} [rev/day]
ECCENTRICITY = {v["eccentricity"]!r}
INCLINATION = {v["inclination"]!r} [deg]
RA_OF_ASC_NODE = {v["raan"]!r} [deg]
ARG_OF_PERICENTER = {v["argp"]!r} [deg]
MEAN_ANOMALY = {v["mean_anomaly"]!r} [deg]
EPHEMERIS_TYPE = {v["ephemeris_type"]}
CLASSIFICATION_TYPE = {v["classification"]}
NORAD_CAT_ID = {v["norad"]}
ELEMENT_SET_NO = {v["element_set"]}
REV_AT_EPOCH = {v["revolution"]}
BSTAR = {v["bstar"]!r}
BTERM = {v["bterm"]!r}
MEAN_MOTION_DOT = {v["ndot"]!r}
MEAN_MOTION_DDOT = {v["nddot"]!r}
AGOM = {v["agom"]!r}
"""


def element_set(**changes):
    return OMM.from_kvn(omm_text(**changes)).to_tle()


def exponent_tolerance(x):
    """Half the last of five mantissa digits; magnitudes below 1e-10 are written as zero."""
    return max(0.5e-5 * 10.0 ** (math.floor(math.log10(abs(x))) + 1), 1e-10) if x else 0.0


def wrapped_degrees(radians):
    """An angle as the writer wraps it into 0..360 degrees."""
    degrees = math.fmod(radians * (180.0 / math.pi), 360.0)
    return degrees + 360.0 if degrees < 0.0 else degrees


def assert_reads_back(tle, oracle=True):
    """Both lines have 69 columns and read back as `tle` within their written precision, and
    python-sgp4 reads from them what this reader does."""
    line1, line2 = tle.line1, tle.line2
    assert len(line1.encode()) == len(line2) == 69
    again = TLE(line1, line2)
    # Written once more the lines stay (an angle of 360.0000 is written 0 the second time).
    assert TLE(again.line1, again.line2).line1 == again.line1
    assert TLE(again.line1, again.line2).line2 == again.line2
    where = f"\n{line1}\n{line2}"
    assert abs((again.epoch - tle.epoch).in_seconds()) <= 0.5e-8 * 86400.0 + 1e-6, where
    assert (again.satellite_number, again.classification, again.ephemeris_type) == (
        tle.satellite_number,
        tle.classification,
        tle.ephemeris_type,
    ), where
    assert (again.element_set_number, again.revolution_number) == (tle.element_set_number, tle.revolution_number)
    # Half the last written digit, and a little for the arithmetic of reading.
    assert abs(again.mean_motion - tle.mean_motion) <= 0.5e-8 + 1e-13 * tle.mean_motion, where
    assert abs(again.eccentricity - tle.eccentricity) <= 0.5e-7 + 1e-15, where
    assert abs(again.inclination - tle.inclination) / DEG <= 0.5e-4 + 1e-10, where
    for name in ("raan", "argument_of_perigee", "mean_anomaly"):
        turn = (wrapped_degrees(getattr(again, name)) - wrapped_degrees(getattr(tle, name))) % 360.0
        assert min(turn, 360.0 - turn) <= 0.5e-4 + 1e-10, (name, where)
    assert abs(again.mean_motion_dot - tle.mean_motion_dot) <= 0.5e-8 + 1e-15, where
    for name in ("mean_motion_dot_dot", "b_term"):
        ours, before = getattr(again, name), getattr(tle, name)
        assert abs(ours - before) <= exponent_tolerance(before) * (1 + 1e-9), (name, where)
    # Types 4 and 6 carry the area-to-mass ratio (0 when absent), the others do not.
    assert (again.agom is None) == (tle.ephemeris_type not in (4, 6))
    before = tle.agom or 0.0
    assert abs((again.agom or 0.0) - before) <= exponent_tolerance(before) * (1 + 1e-9), where
    if oracle:
        assert_python_sgp4_reads_the_same(line1, line2, again)
    return again


def assert_python_sgp4_reads_the_same(line1, line2, ours):
    where = f"\n{line1}\n{line2}"
    sat = Satrec.twoline2rv(line1, line2)
    assert (sat.satnum, sat.elnum, sat.revnum) == (
        ours.satellite_number,
        ours.element_set_number,
        ours.revolution_number,
    ), where
    assert sat.intldesg == ours.international_designator.rstrip()
    assert (ours.classification, sat.classification) in CLASSIFICATIONS
    assert sat.ephtype == ours.ephemeris_type
    assert sat.jdsatepoch - 2400000.5 + sat.jdsatepochF == pytest.approx(
        ours.epoch.days + ours.epoch.nanoseconds / 86400e9, abs=2e-9
    ), where
    # Degrees times the same factor: the angles agree exactly.
    assert (sat.inclo, sat.nodeo, sat.argpo, sat.mo) == (
        ours.inclination,
        ours.raan,
        ours.argument_of_perigee,
        ours.mean_anomaly,
    ), where
    assert sat.ecco == pytest.approx(ours.eccentricity, rel=1e-15, abs=1e-22)
    assert sat.no_kozai * XPDOTP == pytest.approx(ours.mean_motion, rel=1e-14)
    assert sat.ndot * XPDOTP * 1440.0 == pytest.approx(ours.mean_motion_dot, rel=1e-14, abs=1e-30)
    if ours.ephemeris_type != 4:
        assert sat.nddot * XPDOTP * 1440.0**2 == pytest.approx(ours.mean_motion_dot_dot, rel=1e-14, abs=1e-30)
    assert sat.bstar == pytest.approx(ours.b_term, rel=1e-14, abs=1e-30)
    # The pure-Python reader also checks where each field's point and blanks stand.
    legacy = twoline2rv(line1, line2, wgs72)
    assert (legacy.inclo, legacy.nodeo, legacy.argpo, legacy.mo) == (sat.inclo, sat.nodeo, sat.argpo, sat.mo), where
    assert (legacy.ecco, legacy.no_kozai, legacy.bstar) == pytest.approx((sat.ecco, sat.no_kozai, sat.bstar), rel=1e-15)
    assert (legacy.ndot, legacy.nddot) == pytest.approx((sat.ndot, sat.nddot), rel=1e-15, abs=1e-40)
    assert int(legacy.revnum) == sat.revnum and legacy.elnum == sat.elnum


MEAN_MOTION_HELD = "its field holds 0.00000001 to 99.99999999 rev/day"
EXPONENT_HELD = "its field holds magnitudes up to 999990000"
DOT_HELD = "its field holds -0.99999999 to 9.99999999"
XP = {"theory": "SGP4-XP", "ephemeris_type": 4}


def assert_refused(tle, line, field, shown, held):
    """Writing `line` fails with the message naming `field`, its value and what the field holds."""
    with pytest.raises(ValueError) as raised:
        getattr(tle, line)
    message = str(raised.value)
    number = re.fullmatch(rf"TLE {field} (\S+)( rev/day| deg)? cannot be written: {re.escape(held)}", message)
    assert number, message
    # The value shown is the record's own (a mean motion is recomputed from the axis).
    assert float(number.group(1)) == pytest.approx(float(shown), rel=1e-12)
    assert repr(tle).endswith(f"line_error='{message}')")
    # The other line still writes.
    assert len(getattr(tle, "line1" if line == "line2" else "line2")) == 69


@pytest.mark.parametrize(
    "changes, line, field, shown, held",
    [
        # An exponent digit holds 9 at most: these read back as zero.
        ({"bstar": 1e20}, "line1", "b term", "100000000000000000000", EXPONENT_HELD),
        ({"bstar": -3e15}, "line1", "b term", "-3000000000000000", EXPONENT_HELD),
        ({"nddot": 1e10}, "line1", "mean motion dot dot", "10000000000", EXPONENT_HELD),
        ({**XP, "bterm": -1e12}, "line1", "b term", "-1000000000000", EXPONENT_HELD),
        ({**XP, "agom": 2e9}, "line1", "agom", "2000000000", EXPONENT_HELD),
        # Ten columns: a first derivative of -1 and below, or 10 and above, takes an eleventh.
        ({"ndot": -1.5}, "line1", "mean motion dot", "-1.5", DOT_HELD),
        ({"ndot": 12.0}, "line1", "mean motion dot", "12", DOT_HELD),
        # Each layout leaves one term out: the extended types the second derivative, the
        # classic ones the area-to-mass ratio.
        (
            {"ephemeris_type": 4, "nddot": 1e-5},
            "line1",
            "mean motion dot dot",
            "0.00001",
            "ephemeris type 4 has no field for it",
        ),
        ({**XP, "ephemeris_type": 0, "agom": 0.01}, "line1", "agom", "0.01", "ephemeris type 0 has no field for it"),
    ],
)
def test_an_element_its_columns_cannot_hold_is_refused_by_name(changes, line, field, shown, held):
    assert_refused(element_set(**changes), line, field, shown, held)


@pytest.mark.parametrize(
    "fits, columns, written, beyond, field, shown, held",
    [
        # Zero and what rounds to it keep " 00000-0"; the last exponent that fits is 9.
        ({"bstar": 9.99994e8}, (53, 61), " 99999+9", 9.99996e8, "b term", "999996000", EXPONENT_HELD),
        ({"bstar": -9.99994e8}, (53, 61), "-99999+9", -9.99996e8, "b term", "-999996000", EXPONENT_HELD),
        ({"bstar": 0.999996e-10}, (53, 61), " 10000-9", 1e9, "b term", "1000000000", EXPONENT_HELD),
        ({"bstar": 0.99999e-10}, (53, 61), " 00000-0", 1e10, "b term", "10000000000", EXPONENT_HELD),
        ({"bstar": -1e-12}, (53, 61), " 00000-0", -1e10, "b term", "-10000000000", EXPONENT_HELD),
        ({"bstar": 0.0}, (53, 61), " 00000-0", -1e29, "b term", "-1e29", EXPONENT_HELD),
        ({"nddot": 9.99994e8}, (44, 52), " 99999+9", 9.99996e8, "mean motion dot dot", "999996000", EXPONENT_HELD),
        ({**XP, "agom": 9.99994e8}, (44, 52), " 99999+9", 9.99996e8, "agom", "999996000", EXPONENT_HELD),
        ({**XP, "bterm": -9.99994e8}, (53, 61), "-99999+9", -9.99996e8, "b term", "-999996000", EXPONENT_HELD),
        ({"ndot": 9.99999999}, (33, 43), "9.99999999", 9.999999996, "mean motion dot", "9.999999996", DOT_HELD),
        ({"ndot": -0.99999999}, (33, 43), "-.99999999", -0.999999996, "mean motion dot", "-0.999999996", DOT_HELD),
        # Seven digits after an implied point: what rounds to 1 takes an eighth.
        (
            {"eccentricity": 0.99999994},
            (26, 33),
            "9999999",
            0.99999996,
            "eccentricity",
            "0.99999996",
            "its field holds 0 to 0.9999999",
        ),
    ],
)
def test_each_field_writes_up_to_its_end_and_refuses_past_it(fits, columns, written, beyond, field, shown, held):
    tle = element_set(**fits)
    line = "line2" if columns[0] in (8, 17, 26, 52) else "line1"
    assert getattr(tle, line)[columns[0] : columns[1]] == written
    assert_reads_back(tle)
    keyword = {
        "b term": "bterm" if "bterm" in fits else "bstar",
        "mean motion dot dot": "nddot",
        "mean motion dot": "ndot",
    }
    name = keyword.get(field, field.replace(" ", "_"))
    assert_refused(element_set(**{**fits, name: beyond}), line, field, shown, held)


@pytest.mark.parametrize("notation", ["kvn", "xml"])
def test_inclinations_from_0_to_180_degrees_write_and_others_are_refused_when_read(notation):
    for degrees, written in [(0.0, "  0.0000"), (180.0, "180.0000"), (179.99996, "180.0000"), (1e-300, "  0.0000")]:
        tle = element_set(inclination=degrees)
        assert tle.line2[8:16] == written
        assert_reads_back(tle)
    for degrees in (200.0, -5.0, 180.0001):
        text = omm_text(inclination=degrees)
        if notation == "xml":
            text = re.sub(r"(<INCLINATION[^>]*>)[^<]*<", rf"\g<1>{degrees!r}<", OMM.from_kvn(omm_text()).to_xml())
        with pytest.raises(ValueError) as raised:
            OMM.from_str_any(text)
        shown = f"{degrees:g}" if degrees != 180.0001 else "180.0001"
        assert str(raised.value) == f"invalid value {shown} for INCLINATION: inclination must be in [0, 180] deg"


def test_angles_wrap_into_their_circle_and_counters_are_cut_but_elements_are_refused():
    tle = element_set(raan=-1e-9, argp=719.99996, mean_anomaly=-359.99999, revolution=123456, element_set=12345)
    assert tle.line2[17:51] == "360.0000 0006703 360.0000   0.0000"
    # Catalogue counters, not elements: the digit past column 68 is dropped, as always.
    assert tle.line2[63:68] == "12345" and tle.line1[64:68] == "1234"
    again = TLE(tle.line1, tle.line2)
    assert (again.revolution_number, again.element_set_number) == (12345, 1234)
    # The mean motion of the set pushed that column into the checksum; now it is refused.
    with pytest.raises(ValueError, match="^invalid value 100 for MEAN_MOTION: mean motion is outside "):
        element_set(mean_motion=100.0, revolution=1839)


VELDA = {
    "id": "e-1",
    "satellite_id": "sat-1",
    "satellite_name": "ONE",
    "epoch": "2024-03-01T10:30:00Z",
    "type": "SGP4 with Kozai mean motion",
    "inclination": 51.6,
    "raan": 12.0,
    "eccentricity": 0.0012,
    "argument_of_perigee": 80.0,
    "mean_anomaly": 200.0,
    "mean_motion_dot": 0.0,
    "mean_motion_dot_dot": 0.0,
    "b_star": 0.0001,
    "ballistic_coefficient": 0.5,
    "srp_coefficient": 0.02,
}


def test_mean_motions_beyond_the_field_are_refused_when_read_and_when_written():
    """The field holds 0.00000001 to 99.99999999 rev/day (100 and more push the revolution
    number into the checksum column; below half the last decimal it reads back as no orbit). A
    message's mean motion beyond that makes no element set; a set made from a semi-major axis
    outside it reads, and its line 2 is refused by name."""
    from norvane.bodies import Satellite

    for mean_motion, written in [(99.99999999, "99.99999999"), (0.00000001, " 0.00000001")]:
        tle = element_set(mean_motion=mean_motion)
        assert tle.line2[52:63] == written
        assert_reads_back(tle)
    beyond = [
        (100.0, "100"),
        (250.5, "250.5"),
        (1e29, "1" + "0" * 29),
        (99.999999996, "99.999999996"),
        (4e-9, "0.000000004"),
    ]
    for mean_motion, shown in beyond:
        with pytest.raises(ValueError) as raised:
            element_set(mean_motion=mean_motion)
        assert str(raised.value) == (
            f"invalid value {shown} for MEAN_MOTION: mean motion is outside 0.00000001 to 99.99999999 rev/day"
        )
    for axis in (1900.0, 1e12):
        tle = Satellite.from_velda_elset({**VELDA, "semi_major_axis": axis}).tle
        assert_refused(tle, "line2", "mean motion", repr(tle.mean_motion), MEAN_MOTION_HELD)


def test_designators_of_any_characters_keep_the_columns():
    # Eight bytes, not eight characters: "é" is two, each of 日本語 three.
    for object_id, stored in [("é", "é      "), ("日本語", "日本  "), ("UNKNOWN-OBJECT", "UNKNOWN-")]:
        tle = element_set(object_id=object_id)
        assert assert_reads_back(tle, oracle=stored.isascii()).international_designator == stored


DESIGNATORS = ["1998-067A", "2024-001BC", "UNKNOWN", "", "é", "日本語", "Å-1", "ΔV-2024"]


def random_sound_set(rng):
    exponent = lambda low, high: rng.choice([-1, 1]) * 10.0 ** rng.uniform(low, high)  # noqa: E731
    year = rng.randrange(1957, 2057)
    theory, ephemeris_type = rng.choice([("SGP4", 0), ("SGP4", 2), ("SGP4-XP", 4), ("SGP4", 4)])
    return {
        "epoch": f"{year}-{rng.randrange(1, 13):02}-{rng.randrange(1, 29):02}T{rng.randrange(24):02}:"
        f"{rng.randrange(60):02}:{rng.uniform(0, 59.999):09.6f}",
        "theory": theory,
        "ephemeris_type": ephemeris_type,
        "object_id": rng.choice(DESIGNATORS),
        "mean_motion": rng.choice([rng.uniform(0.5, 17.0), 10.0 ** rng.uniform(-7.5, 1.999999)]),
        "eccentricity": rng.choice([0.0, rng.uniform(0.0, 0.9999999), 10.0 ** rng.uniform(-8, -0.0000001)]),
        "inclination": rng.choice([rng.uniform(0.0, 180.0), 0.0, 180.0, 90.0]),
        "raan": rng.uniform(-720.0, 720.0),
        "argp": rng.uniform(0.0, 360.0),
        "mean_anomaly": rng.uniform(-360.0, 1080.0),
        "classification": rng.choice("UCS"),
        "norad": rng.randrange(1, 340000),
        "element_set": rng.randrange(0, 10000),
        "revolution": rng.randrange(0, 100000),
        "bstar": rng.choice([0.0, exponent(-14, 8.999)]),
        "bterm": exponent(-14, 8.999),
        "ndot": rng.choice([rng.uniform(-0.99999999, 9.99999999), rng.uniform(-1e-3, 1e-3)]),
        # The classic theory's second derivative has no field in the type-4 layout.
        "nddot": 0.0 if (theory, ephemeris_type) == ("SGP4", 4) else exponent(-14, 8.999),
        "agom": exponent(-14, 8.999),
    }


def test_random_sound_sets_read_back_as_written():
    rng = random.Random(88)
    for _ in range(600):
        tle = element_set(**random_sound_set(rng))
        assert_reads_back(tle, oracle=tle.international_designator.isascii())


ABSURD = [
    1e308,
    -1e308,
    1e29,
    -1e29,
    1e10,
    -1e10,
    5e-324,
    -5e-324,
    1e-300,
    -0.0,
    -1.0,
    -360.0,
    99.999999995,
    100.0,
    1.0,
    0.99999995,
    9.999999995,
    -0.999999995,
    999995000.0,
    1e-10,
]
NUMBER_FIELDS = ["mean_motion", "eccentricity", "inclination", "raan", "argp", "mean_anomaly"] + [
    "bstar",
    "bterm",
    "ndot",
    "nddot",
    "agom",
]


def test_absurd_values_end_in_a_set_that_reads_back_or_a_clean_error():
    rng = random.Random(881)
    refused = written = 0
    for _ in range(1500):
        changes = {name: rng.choice(ABSURD) for name in rng.sample(NUMBER_FIELDS, rng.randint(1, 3))}
        if rng.random() < 0.4:
            changes.update(XP)
        try:
            tle = element_set(**changes)
        except ValueError as error:
            assert str(error).startswith("invalid value"), str(error)
            continue
        try:
            assert_reads_back(tle)
            written += 1
        except ValueError as error:
            assert re.fullmatch(r"TLE [a-z ]+ \S+( rev/day| deg)? cannot be written: .+", str(error)), str(error)
            refused += 1
    assert refused > 100 and written > 100


def test_lines_holding_what_no_field_can_write_are_read_and_refused_by_name():
    """The reader takes a few values as decimals wider than the writer's fixed forms; written
    back they are refused, not shifted."""
    line1, line2 = ISS_2008

    def put(line, column, text):
        return line[: column - 1] + text + line[column - 1 + len(text) :]

    cases = [
        (put(line1, 34, "-1.5000000"), line2, "line1", "TLE mean motion dot -1.5 "),
        (put(line1, 54, " 1.5e300"), line2, "line1", "TLE b term 15"),
        (put(put(put(line1, 34, "   12345-3"), 45, "-12.3456"), 63, "6"), line2, "line1", "TLE outgassing -12.3456 "),
    ]
    for first, second, attribute, start in cases:
        tle = TLE(first, second)
        with pytest.raises(ValueError) as raised:
            getattr(tle, attribute)
        assert str(raised.value).startswith(start) and " cannot be written: " in str(raised.value)
