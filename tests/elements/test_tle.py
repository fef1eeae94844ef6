"""Two-line element sets: fields against an independent parser for every verification set,
write-read round trips, the reader's messages, the Python surface and the conversions."""

import logging
import math
import os
import random
import re
from datetime import date
from fractions import Fraction

import pytest
from sgp4.earth_gravity import wgs72
from sgp4.io import twoline2rv

from norvane.elements import (
    TLE,
    TLEForceTerms,
    brouwer_to_kozai,
    kozai_to_brouwer,
    mean_motion_from_semi_major_axis,
    semi_major_axis_from_mean_motion,
)
from norvane.enums import Classification, KeplerianType
from norvane.propagation import b_star_to_drag_coefficient, drag_coefficient_to_b_star
from norvane.schemas import OMM
from support.sgp4_cases import ISS_2008, iss_omm_kvn

DATA = os.path.join(os.path.dirname(os.path.dirname(__file__)), "data", "sgp4", "SGP4-VER.TLE")
ISS1, ISS2 = ISS_2008
MINUTES_PER_DAY = 1440.0
XPDOTP = MINUTES_PER_DAY / (2.0 * math.pi)  # rev/day per rad/min


def verification_sets():
    """(line 1, line 2 cut at column 69) of every set; line 2 carries its time grid beyond."""
    with open(DATA) as f:
        lines = [line.rstrip("\n") for line in f if not line.startswith("#")]
    ones = [line for line in lines if line.startswith("1 ")]
    twos = [line[:69] for line in lines if line.startswith("2 ")]
    assert len(ones) == len(twos) == 33
    return list(zip(ones, twos))


SETS = verification_sets()


def put(line, column, text):
    """The line with columns column.. (numbered from 1) replaced by text."""
    return line[: column - 1] + text + line[column - 1 + len(text) :]


def close(a, b, rel=1e-12, abs_=0.0):
    return a == b or abs(a - b) <= max(rel * max(abs(a), abs(b)), abs_)


@pytest.mark.parametrize("line1,line2", SETS, ids=[s[0][2:7] for s in SETS])
def test_fields_match_an_independent_parser(line1, line2):
    tle = TLE(line1, line2)
    sat = twoline2rv(line1, line2, wgs72, opsmode="a")
    assert tle.satellite_number == sat.satnum
    # One double MJD holds the epoch to ~0.3 µs (3.5e-12 days) before it is rounded to the
    # nanosecond; the line's own value is exact in fractions.
    yy = int(line1[18:20])
    year = yy + (2000 if yy < 57 else 1900)
    exact = Fraction(date(year, 1, 1).toordinal() - date(1858, 11, 17).toordinal()) + Fraction(line1[20:32]) - 1
    ours = Fraction(tle.epoch.days) + Fraction(tle.epoch.nanoseconds, 86_400_000_000_000)
    assert abs(ours - exact) < Fraction(4, 10**12)
    assert close(tle.eccentricity, sat.ecco)
    for ours, theirs in [
        (tle.inclination, sat.inclo),
        (tle.raan, sat.nodeo),
        (tle.argument_of_perigee, sat.argpo),
        (tle.mean_anomaly, sat.mo),
    ]:
        assert close(ours, theirs)
    assert close(tle.b_star, sat.bstar)
    assert close(tle.mean_motion_dot, sat.ndot * XPDOTP * MINUTES_PER_DAY)
    assert close(tle.mean_motion_dot_dot, sat.nddot * XPDOTP * MINUTES_PER_DAY**2)
    assert close(tle.mean_motion / XPDOTP, sat.no_kozai)
    assert tle.revolution_number == int(sat.revnum)
    assert tle.element_set_number == (int(sat.elnum) if line1[64:68].strip() else 99999)
    # The un-Kozai step of the independent initialisation.
    brouwer = kozai_to_brouwer(tle.eccentricity, tle.inclination, tle.mean_motion)
    assert close(brouwer / XPDOTP, sat.no_unkozai)
    assert close(brouwer_to_kozai(tle.eccentricity, tle.inclination, brouwer), tle.mean_motion)


@pytest.mark.parametrize("line1,line2", SETS, ids=[s[0][2:7] for s in SETS])
def test_written_lines_read_back_to_the_same_set(line1, line2):
    tle = TLE(line1, line2)
    again = TLE(tle.line1, tle.line2)
    assert (again.line1, again.line2) == (tle.line1, tle.line2)
    assert again.epoch == tle.epoch
    assert again.force_terms.b_term == tle.b_term
    assert (again.satellite_number, again.element_set_number) == (tle.satellite_number, tle.element_set_number)
    # Well-formed lines come back unchanged but for the number columns (written blank-padded)
    # and the exponent fields (zero as " 00000-0", a zero exponent with '+').
    if line1[9:17].strip() and line1[62] != " ":
        assert (tle.line1[7:44], tle.line1[61:68], tle.line2[7:68]) == (line1[7:44], line1[61:68], line2[7:68])


@pytest.mark.parametrize(
    "number,field", [(100001, "A0001"), (339999, "Z9999"), (99999, "99999"), (42, "   42"), (180000, "J0000")]
)
def test_alpha5_numbers_write_back(number, field):
    tle = TLE(put(ISS1, 3, field.lower() if number == 100001 else field), put(ISS2, 3, field))
    assert tle.satellite_number == tle.norad_id == number
    assert tle.line1[2:7] == field and tle.line2[2:7] == field
    assert TLE(tle.line1, tle.line2).satellite_number == number


def test_unnumbered_sets_survive_a_round_trip():
    blank = TLE(put(ISS1, 65, "    "), ISS2)
    assert blank.element_set_number == 99999
    assert TLE(blank.line1, blank.line2).element_set_number == 99999


@pytest.mark.parametrize(
    "year_day,iso",
    [
        ("57001.00000000", "1957-01-01T00:00:00"),
        ("56366.50000000", "2056-12-31T12:00:00"),
        ("23365.99999999", "2023-12-31T23:59:59.99"),
        ("24366.25000000", "2024-12-31T06:00:00"),
    ],
)
def test_epochs_at_the_ends_of_the_two_digit_years_and_of_a_year_round_trip(year_day, iso):
    tle = TLE(put(ISS1, 19, year_day), ISS2)
    assert tle.epoch.to_iso().startswith(iso)
    assert tle.line1[18:32] == year_day
    assert TLE(tle.line1, tle.line2).epoch == tle.epoch


@pytest.mark.parametrize(
    "year_day,limit,year,got",
    [
        ("56367.25000000", 367, 2056, "367.25"),
        ("23366.00000000", 366, 2023, "366"),
        ("086175.4600000", 367, 2008, "6175.46"),
    ],
)
def test_days_past_the_end_of_their_year_are_refused(year_day, limit, year, got):
    # Once read as epochs up to ten years on: a shifted column is a misread line, not a date.
    line = put(ISS1, 19, year_day)
    with pytest.raises(ValueError) as raised:
        TLE(line, ISS2)
    assert str(raised.value) == f"TLE epoch day-of-year must be < {limit} in {year} (got {got}) in line: {line}"


def omm_tle(epoch):
    """The element set of a minimal OMM at `epoch`: the way to a record with any epoch."""
    return OMM.from_kvn(iss_omm_kvn(epoch)).to_tle()


@pytest.mark.parametrize(
    "epoch,shown",
    [
        ("2057-01-01T00:00:00", "2057-01-01T00:00:00.000000000Z"),
        ("1956-12-31T23:59:59", "1956-12-31T23:59:59.000000000Z"),
        ("2070-06-01T00:00:00", "2070-06-01T00:00:00.000000000Z"),
    ],
)
def test_epochs_a_two_digit_year_cannot_name_are_refused_by_the_writer(epoch, shown):
    # A 1956 epoch would read back in 2056, a 2057 one in 1957.
    tle = omm_tle(epoch)
    message = f"TLE epoch must fall in the years 1957 to 2056 that a two-digit year names, got {shown}"
    with pytest.raises(ValueError) as raised:
        tle.line1
    assert str(raised.value) == message
    assert len(tle.line2) == 69
    assert repr(tle) == f"TLE(name={tle.name}, line_error='{message}')"
    # Inside the window the same path writes lines that read back to the epoch.
    inside = omm_tle("2056-12-31T23:59:59")
    assert TLE(inside.line1, inside.line2).epoch.to_iso().startswith("2056-12-31T23:59:59")


def test_exponent_fields_and_negative_drag_terms_round_trip():
    for field, value, written in [
        ("-99999-9", -0.99999e-9, "-99999-9"),
        (" 12345+3", 123.45, " 12345+3"),
        ("-11606-4", -1.1606e-5, "-11606-4"),
        (" 10000-0", 0.1, " 10000+0"),
        (" 00000+0", 0.0, " 00000-0"),
        ("        ", 0.0, " 00000-0"),
    ]:
        tle = TLE(put(ISS1, 54, field), ISS2)
        assert math.isclose(tle.b_star, value, rel_tol=1e-15)
        assert tle.line1[53:61] == written
        assert TLE(tle.line1, tle.line2).b_star == tle.b_star


def test_extended_types():
    type4 = TLE(put(put(ISS1, 45, " 12345-1"), 63, "4"), ISS2)
    assert type4.keplerian_type == KeplerianType.MeanBrouwerXP
    assert type4.keplerian_state.mu == 398600.4415
    assert type4.mean_motion_dot_dot == 0.0 and math.isclose(type4.agom, 0.012345)
    assert TLE(put(put(ISS1, 45, "        "), 63, "4"), ISS2).agom == 0.0
    type6 = TLE(put(put(put(ISS1, 34, "   12345-3"), 45, " 0.00120"), 63, "6"), ISS2)
    assert type6.keplerian_type == KeplerianType.Osculating
    assert type6.mean_motion_dot == 0.0 and math.isclose(type6.mean_motion_dot_dot, 0.0012)
    assert math.isclose(type6.b_term, 1.2345e-4) and math.isclose(type6.agom, -1.1606e-5)
    for tle in (type4, type6):
        again = TLE(tle.line1, tle.line2)
        assert again.force_terms.agom == tle.agom and again.b_term == tle.b_term
        assert again.mean_motion_dot_dot == tle.mean_motion_dot_dot
    for digit in "15789":
        other = TLE(put(ISS1, 63, digit), ISS2)
        assert other.keplerian_type == KeplerianType.MeanKozaiGP and other.keplerian_state.mu == 398600.8
        assert other.agom is None


def test_python_surface():
    tle = TLE(ISS1, ISS2, name="ISS (ZARYA)")
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", tle.id)
    assert TLE(ISS1, ISS2).id != tle.id
    copy = tle.with_id("X")
    assert (copy.id, copy.name, copy.line1) == ("X", "ISS (ZARYA)", ISS1) and tle.id != "X"
    tle.id = "mine"
    assert tle.id == "mine"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del tle.id
    # A setter names its value "value", as every setter does.
    with pytest.raises(TypeError, match="^argument 'value': ") as info:
        tle.id = 5
    assert isinstance(info.value.__cause__, TypeError) and tle.id == "mine"
    with pytest.raises(TypeError, match="argument 'id'"):
        tle.with_id(5)
    for args, name in [((1, ISS2), "line1"), ((ISS1, None), "line2"), ((ISS1, ISS2, 3), "name")]:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            TLE(*args)
    assert repr(tle) == f"TLE(name=ISS (ZARYA), line1='{ISS1}', line2='{ISS2}')"
    assert repr(TLE(ISS1, ISS2)) == f"TLE(name=None, line1='{ISS1}', line2='{ISS2}')"
    assert tle.classification == Classification.Unclassified
    assert TLE(put(ISS1, 8, "s"), ISS2).classification == Classification.Secret
    assert tle.international_designator == "98067A  " and tle.ephemeris_type == 0
    assert tle.b_star == tle.b_term == tle.force_terms.b_term
    terms = tle.force_terms
    assert isinstance(terms, TLEForceTerms) and terms.agom is None
    assert (terms.mean_motion_dot, terms.mean_motion_dot_dot) == (tle.mean_motion_dot, tle.mean_motion_dot_dot)
    with pytest.raises(TypeError):
        TLEForceTerms()
    state = tle.keplerian_state
    assert (state.keplerian_type, state.mu, state.epoch) == (KeplerianType.MeanKozaiGP, 398600.8, tle.epoch)
    assert math.isclose(tle.apoapsis - tle.periapsis, 2 * tle.semi_major_axis * tle.eccentricity, rel_tol=1e-12)
    assert math.isclose(tle.period, 86400.0 / tle.mean_motion, rel_tol=1e-14)
    circular = TLE(ISS1, put(ISS2, 27, "0000000"))
    assert circular.apoapsis == circular.periapsis == circular.semi_major_axis


def test_satellite_number_zero_reads_but_does_not_write():
    tle = TLE(put(ISS1, 3, "00000"), put(ISS2, 3, "00000"))
    assert tle.satellite_number == 0
    for attribute in ("line1", "line2"):
        with pytest.raises(ValueError, match="^NORAD ID must be > 0 and < 340000, got 0$"):
            getattr(tle, attribute)
    assert repr(tle) == "TLE(name=None, line_error='NORAD ID must be > 0 and < 340000, got 0')"


@pytest.mark.parametrize(
    "line1,line2,message",
    [
        (ISS1[:67], ISS2, f"TLE line1 is too short to parse (len=67, need 68): {ISS1[:67]}"),
        ("", ISS2, f"TLE line numbers must start with '1' and '2', got:\n  line1: \n  line2: {ISS2}"),
        (
            put(ISS1, 3, "I0001"),
            ISS2,
            f"Invalid Alpha-5 satellite number leading character (got 'I0001') in line: {put(ISS1, 3, 'I0001')}",
        ),
        (put(ISS1, 21, "000.5"), ISS2, "TLE epoch day-of-year must be >= 1"),
        (
            put(ISS1, 21, "nan         "),
            ISS2,
            f"TLE epoch day-of-year must be finite (got 'nan') in line: {put(ISS1, 21, 'nan         ')}",
        ),
        (
            ISS1,
            put(ISS2, 9, "     inf"),
            f"TLE inclination must be finite (got 'inf') in line: {put(ISS2, 9, '     inf')}",
        ),
        (
            put(ISS1, 54, " nan  -3"),
            ISS2,
            f"TLE b term must be finite (got ' nan  -3') in line: {put(ISS1, 54, ' nan  -3')}",
        ),
        (
            ISS1,
            put(ISS2, 53, "        0.0"),
            f"0 mean motion from TLE line must be positive: {put(ISS2, 53, '        0.0')}",
        ),
        (
            ISS1,
            put(ISS2, 53, "15.7x125391"),
            f"Unable to parse mean motion from TLE line: {put(ISS2, 53, '15.7x125391')}",
        ),
        (put(ISS1, 54, " 1234.5-"), ISS2, "Unable to parse TLE b term"),
        (put(ISS1, 8, "X"), ISS2, "unrecognized classification code 'X'; expected one of 'U', 'C', 'S'"),
        # The ISS's line 1 with another object's line 2 is no element set of either.
        (
            ISS1,
            SETS[-1][1],
            "TLE lines belong to different satellites: line 1 has number 25544 and line 2 has "
            f"{int(SETS[-1][1][2:7])}:\n  line1: {ISS1}\n  line2: {SETS[-1][1]}",
        ),
    ],
)
def test_reader_messages(line1, line2, message):
    with pytest.raises(ValueError) as raised:
        TLE(line1, line2)
    assert str(raised.value) == message


def test_bad_checksum_is_warned_and_the_line_still_read(caplog):
    caplog.set_level(logging.WARNING, logger="norvane")
    bad = ISS1[:68] + "0"
    tle = TLE(bad, ISS2)
    assert tle.line1 == ISS1
    warnings = [r.getMessage() for r in caplog.records if r.name == "norvane.elements.tle"]
    assert warnings == [f"TLE line 1 checksum is '0' but its columns 1-68 give 7; the line is read anyway: {bad}"]
    caplog.clear()
    TLE(ISS1, ISS2)
    TLE(ISS1[:68], ISS2[:68])
    assert not [r for r in caplog.records if r.name == "norvane.elements.tle"]


def test_fuzzed_lines_end_in_a_value_or_a_value_error():
    rng = random.Random(13)
    alphabet = "0123456789 +-.eEAIOZUCSxnaif\t\r\né\u00a0"
    # Words the decimal reader takes as numbers, and digits that shift a field across columns.
    words = ["nan", "inf", "-INF", "e999", "9999", "366.", "367"]
    # Numbers a field reads that no element has, written over a whole field of line 2.
    absurd = ["1e300", "1e-300", "1e-9", "100.0", "4e-9", "1e308", "5e-324"]
    for _ in range(3000):
        lines = [ISS1, ISS2]
        k = rng.randrange(2)
        line = lines[k]
        for _ in range(rng.randint(1, 4)):
            op = rng.randrange(6)
            at = rng.randrange(len(line) + 1)
            if op == 5 and k == 1:
                start, end = rng.choice([(9, 16), (18, 25), (35, 42), (44, 51), (53, 63), (53, 63)])
                line = put(line, start, rng.choice(absurd).rjust(end - start + 1))
            elif op >= 4:
                word = rng.choice(words)
                line = line[:at] + word + line[at + len(word) :]
            elif op == 0 and line:
                at = min(at, len(line) - 1)
                line = line[:at] + rng.choice(alphabet) + line[at + 1 :]
            elif op == 1:
                line = line[:at]
            elif op == 2:
                line = line[:at] + rng.choice(alphabet) + line[at:]
            else:
                line = line[:at] + line[at + 1 :]
        lines[k] = line
        try:
            tle = TLE(*lines)
        except ValueError as error:
            assert str(error)
            continue
        values = [
            tle.inclination,
            tle.raan,
            tle.argument_of_perigee,
            tle.mean_anomaly,
            tle.mean_motion_dot,
            tle.mean_motion_dot_dot,
            tle.b_term,
            tle.mean_motion,
        ]
        assert all(math.isfinite(v) for v in values), lines
        assert "1957" <= tle.epoch.to_iso()[:4] <= "2056", lines
        # What reads writes back as lines that read again, or is refused by name.
        written = []
        for attribute in ("line1", "line2"):
            try:
                written.append(getattr(tle, attribute))
                assert len(written[-1]) == 69
            except ValueError as error:
                assert re.match(r"NORAD ID must be|TLE [a-z ]+ \S+( rev/day| deg)? cannot be written: ", str(error)), (
                    lines
                )
        if len(written) == 2:
            again = TLE(*written)
            assert (again.line1, again.line2) == tuple(written), lines


def test_mean_motion_conversions():
    a = semi_major_axis_from_mean_motion(15.5, 398600.8)
    assert a == TLE(ISS1, put(ISS2, 53, "15.50000000")).semi_major_axis
    assert math.isclose(mean_motion_from_semi_major_axis(a, 398600.8), 15.5, rel_tol=1e-14)
    assert semi_major_axis_from_mean_motion(15, 398600) > 0  # integers convert
    with pytest.raises(ValueError, match="^Mean motion must be positive$"):
        semi_major_axis_from_mean_motion(0.0, 398600.8)
    with pytest.raises(ValueError, match="^Semi-major axis must be positive$"):
        mean_motion_from_semi_major_axis(-7000.0, 398600.8)
    assert math.isnan(semi_major_axis_from_mean_motion(float("nan"), 398600.8))
    with pytest.raises(TypeError, match="argument 'mu'"):
        mean_motion_from_semi_major_axis(7000.0, "x")


def test_kozai_brouwer_conversions():
    critical = 0.9553166181245093
    assert math.isclose(kozai_to_brouwer(0.1, critical, 15.0), 15.0, rel_tol=1e-14)
    assert math.isclose(brouwer_to_kozai(0.1, critical, 15.0), 15.0, rel_tol=1e-14)
    assert kozai_to_brouwer(0.01, 0.5, 15.0) < 15.0 < kozai_to_brouwer(0.01, 1.5, 15.0)
    assert math.isnan(kozai_to_brouwer(1.0, 0.5, 15.0))
    with pytest.raises(TypeError, match="argument 'mean_motion_kozai'"):
        kozai_to_brouwer(0.1, 0.5, None)


def test_drag_term_conversions():
    assert b_star_to_drag_coefficient(1e-4) == 1e-4 * 12.741621
    assert math.isclose(drag_coefficient_to_b_star(b_star_to_drag_coefficient(-3.7e-5)), -3.7e-5, rel_tol=1e-15)
    assert math.isinf(drag_coefficient_to_b_star(float("inf")))
    with pytest.raises(TypeError, match="argument 'b_star'"):
        b_star_to_drag_coefficient("1")


@pytest.mark.parametrize(
    "field, shown",
    [
        ("200.0000", "200"),
        ("180.0001", "180.0001"),
        ("9999.999", "9999.999"),
        ("-10.0000", "-10"),
        ("-0.00001", "-0.00001"),
        ("180.0000", None),
        ("  0.0000", None),
        ("-0.00000", None),
        (" 98.7000", None),
    ],
)
def test_an_inclination_no_orbit_has_is_refused_by_every_reader(tmp_path, field, shown):
    """The column holds four digits before the point: 200.0000 read as an orbit of 3.49 rad.
    The element-set parser refuses it, so the catalogue files and the database rows do too."""
    from norvane.catalogs import TLECatalog
    from norvane.schemas import qrl_postgres_elset_df_to_constellation
    from norvane.time import TimeSpan
    from support.sgp4_cases import with_checksum

    pa = pytest.importorskip("pyarrow")
    line1, line2 = ISS1, with_checksum(ISS2[:8] + field + ISS2[16:])
    path = tmp_path / "sets.tle"
    path.write_text(f"{line1}\n{line2}\n")
    rows = pa.table({"qrl_id": ["A"], "elset_line_1": [line1], "elset_line_2": [line2]})
    start = TLE(ISS1, ISS2).epoch
    end = start + TimeSpan.from_seconds(120.0)
    readers = [
        lambda: TLE(line1, line2),
        lambda: TLECatalog.from_tle_file(str(path)),
        lambda: qrl_postgres_elset_df_to_constellation(rows, start, end, TimeSpan.from_seconds(60.0), False),
    ]
    if shown is None:
        assert TLE(line1, line2).inclination == pytest.approx(math.radians(float(field)), abs=1e-15)
        for read in readers:
            read()
        return
    text = f"TLE inclination {shown} deg is outside 0 to 180 deg in line: {line2}"
    for read in readers:
        with pytest.raises(ValueError) as raised:
            read()
        assert str(raised.value).endswith(text)


@pytest.mark.parametrize(
    "field, shown",
    [
        ("      1e300", "1" + "0" * 300),
        ("     1e-300", "0." + "0" * 299 + "1"),
        ("   100.0000", "100"),
        ("123.4567890", "123.456789"),
        ("       1e-9", "0.000000001"),
        ("0.000000004", "0.000000004"),
        # What the field writes: a decaying object, a deep-space one, and the field's two ends.
        ("16.90000000", None),
        (" 0.00271000", None),
        ("99.99999999", None),
        (" 0.00000001", None),
    ],
)
def test_a_mean_motion_no_orbit_has_is_refused_by_every_reader(tmp_path, field, shown):
    """1e300 rev/day read as a set with a semi-major axis of 0 and a NaN mean motion, 1e-300
    as one with an infinite axis; neither wrote its own lines back. Every reader that makes an
    element set refuses such a field by name; the field's own range still reads and writes."""
    from norvane.catalogs import TLECatalog
    from norvane.schemas import qrl_postgres_elset_df_to_constellation
    from norvane.time import TimeSpan
    from support.sgp4_cases import with_checksum

    pa = pytest.importorskip("pyarrow")
    line1, line2 = ISS1, with_checksum(ISS2[:52] + field + ISS2[63:68])
    path = tmp_path / "sets.tle"
    path.write_text(f"{line1}\n{line2}\n")
    rows = pa.table({"qrl_id": ["A"], "elset_line_1": [line1], "elset_line_2": [line2]})
    start = TLE(ISS1, ISS2).epoch
    end = start + TimeSpan.from_seconds(120.0)
    omm = iss_omm_kvn().replace("MEAN_MOTION = 15.5 [rev/day]", f"MEAN_MOTION = {field.strip()} [rev/day]")
    readers = [
        lambda: TLE(line1, line2),
        lambda: TLECatalog.from_tle_file(str(path)),
        lambda: qrl_postgres_elset_df_to_constellation(rows, start, end, TimeSpan.from_seconds(60.0), False),
    ]
    if shown is None:
        for tle in (TLE(line1, line2), OMM.from_kvn(omm).to_tle()):
            assert tle.mean_motion == pytest.approx(float(field), rel=1e-12)
            assert 0 < tle.semi_major_axis < math.inf and 0 < tle.period < math.inf
            assert TLE(tle.line1, tle.line2).line2 == tle.line2
        TLECatalog.from_tle_file(str(path))
        return
    text = f"TLE mean motion {shown} rev/day is outside 0.00000001 to 99.99999999 rev/day in line: {line2}"
    for read in readers:
        with pytest.raises(ValueError) as raised:
            read()
        assert str(raised.value).endswith(text)
    with pytest.raises(ValueError) as raised:
        OMM.from_kvn(omm).to_tle()
    assert str(raised.value) == (
        f"invalid value {shown} for MEAN_MOTION: mean motion is outside 0.00000001 to 99.99999999 rev/day"
    )
