"""norvane.time: epochs, spans and calendar components, checked against pyerfa and datetime.

Checks that need the reference tables run in a subprocess whose data directory is the fixture
directory tests/data/eop, so that the process-wide tables of this test process stay untouched.
"""

import datetime
import json
import math
import os
import random
import subprocess
import sys
import textwrap
import warnings

import erfa
import numpy as np
import pytest

from norvane.enums import TimeSystem
from norvane.time import CalendarComponents, ModifiedJulianDate, TimeSpan

NS_PER_DAY = 86_400_000_000_000
MAX_EPOCH_DAYS = 106_751_991_167_300
EOP_DIR = os.path.join(os.path.dirname(os.path.dirname(__file__)), "data", "eop")


def run_with_tables(code, data_dir=EOP_DIR, **env):
    """Runs `code` in a fresh interpreter with the given data directory; returns its JSON output."""
    environment = dict(os.environ)
    environment.pop("NORVANE_DATA_DIR", None)
    environment["NORVANE_ASSET_DIRECTORY"] = data_dir
    environment["PYTHONPATH"] = os.pathsep.join(sys.path)
    environment.update(env)
    prelude = (
        "import json, sys\n"
        "from norvane.enums import TimeSystem\n"
        "from norvane.time import ModifiedJulianDate, TimeSpan\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        env=environment,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


# ---- records and special methods --------------------------------------------------------------


@pytest.mark.parametrize(
    "days, ns, system, want_days, want_ns",
    [
        (0, -1, TimeSystem.UTC, -1, NS_PER_DAY - 1),
        (0, NS_PER_DAY * 3, TimeSystem.TT, 3, 0),
        (MAX_EPOCH_DAYS, NS_PER_DAY, TimeSystem.UTC, MAX_EPOCH_DAYS, NS_PER_DAY - 1),
        (-(2**63), -(2**63), TimeSystem.GPS, -MAX_EPOCH_DAYS, 0),
    ],
)
def test_constructor_normalises(days, ns, system, want_days, want_ns):
    epoch = ModifiedJulianDate(days, ns, system)
    assert (epoch.days, epoch.nanoseconds, epoch.time_system) == (want_days, want_ns, system)


def test_constructor_argument_errors():
    with pytest.raises(OverflowError):
        ModifiedJulianDate(2**63, 0, TimeSystem.UTC)
    with pytest.raises(TypeError, match="time_system"):
        ModifiedJulianDate(1, 0, 0)
    with pytest.raises(TypeError, match="days"):
        ModifiedJulianDate(1.5, 0, TimeSystem.UTC)


def test_comparison_hash_and_repr():
    utc = ModifiedJulianDate(60310, 0, TimeSystem.UTC)
    tai = ModifiedJulianDate(60310, 0, TimeSystem.TAI)
    assert utc != tai and utc < tai and tai >= utc and not utc > tai
    assert utc == ModifiedJulianDate(60310, 0, TimeSystem.UTC)
    assert hash(utc) == hash(tai)
    assert len({utc, ModifiedJulianDate(60310, 0, TimeSystem.UTC)}) == 1
    assert repr(utc) == "ModifiedJulianDate(days=60310, nanoseconds=0, time_system='UTC')"
    assert str(tai) == "2024-01-01T00:00:00.000000000 TAI"
    assert float(ModifiedJulianDate(60310, NS_PER_DAY // 4, TimeSystem.TT)) == 60310.25
    assert (utc == 5) is False
    with pytest.raises(TypeError):
        utc < 5  # noqa: B015


def test_hash_is_sipash_of_packed_fields():
    """The epoch hash equals Python's own bytes hash of the packed fields under a zero key."""
    cases = [(60310, 0), (-1, NS_PER_DAY - 1), (MAX_EPOCH_DAYS, 12345), (0, 0), (-MAX_EPOCH_DAYS, 7)]
    code = f"""
        import struct
        cases = {cases!r}
        print(json.dumps([[hash(struct.pack('<qq', d, n)),
                           hash(ModifiedJulianDate(d, n, TimeSystem.UTC))] for d, n in cases]))
    """
    for packed, epoch in run_with_tables(code, PYTHONHASHSEED="0"):
        assert packed == epoch
    # Without the fixed seed the epoch hash does not move.
    assert hash(ModifiedJulianDate(60310, 0, TimeSystem.UTC)) == run_with_tables(
        "print(json.dumps(hash(ModifiedJulianDate(60310, 0, TimeSystem.UTC))))"
    )


def test_span_arithmetic():
    epoch = ModifiedJulianDate(60310, 0, TimeSystem.UTC)
    span = epoch - ModifiedJulianDate(60309, 43_200_000_000_000, TimeSystem.UTC)
    assert repr(span) == "TimeSpan(days=0, nanoseconds=43200000000000)"
    minute = TimeSpan.from_seconds(60)
    assert minute + epoch == epoch + minute
    assert (epoch + minute) - minute == epoch
    assert (epoch - TimeSpan(0, 1)).days == 60309
    assert (ModifiedJulianDate(MAX_EPOCH_DAYS, 0, TimeSystem.UTC) + TimeSpan(1, 5)).nanoseconds == 5
    with pytest.raises(TypeError, match="^unsupported operand type for -: expected TimeSpan or ModifiedJulianDate$"):
        epoch - 5
    with pytest.raises(TypeError, match="unsupported operand"):
        epoch + 5
    with pytest.raises(TypeError):
        5 - epoch
    with pytest.raises(TypeError):
        minute - epoch


def test_time_span_surface():
    assert TimeSpan(1, 0) != TimeSpan(1, 0)  # identity
    assert TimeSpan(0, 90_000_000_000_000).in_days() == 1.0416666666666667
    assert str(TimeSpan.from_hours(-1)) == "-1d 82800000000000ns"
    assert str(TimeSpan.from_seconds(-1.5)) == "-1d 86398500000000ns"
    assert TimeSpan.from_days(float("nan")).in_seconds() == 0.0
    assert repr(TimeSpan.from_seconds(float("inf"))) == f"TimeSpan(days={MAX_EPOCH_DAYS}, nanoseconds={NS_PER_DAY - 1})"
    assert TimeSpan.from_minutes(1.5).in_seconds() == 90.0
    assert TimeSpan(36525, 0).in_centuries() == 1.0
    assert TimeSpan(0, 7_200_000_000_000).in_hours() == 2.0
    assert TimeSpan(0, 120_000_000_000).in_minutes() == 2.0
    # Whole seconds read back exactly (a product with 1e-9 would give 120.00000000000001).
    assert [TimeSpan.from_seconds(s).in_seconds() for s in (120, 0.1, 86399.5)] == [120.0, 0.1, 86399.5]
    with pytest.raises(TypeError):

        class Sub(TimeSpan):  # noqa: F841
            pass

    with pytest.raises(AttributeError):
        TimeSpan(0, 0).x = 1


@pytest.mark.parametrize("cls", [ModifiedJulianDate, TimeSpan, CalendarComponents])
def test_every_member_has_its_own_docstring(cls):
    # Each member documents itself: a copy of the class text or of a sibling's is a slip.
    docs = {name: getattr(cls, name).__doc__ for name in dir(cls) if not name.startswith("_")}
    docs = {name: doc for name, doc in docs.items() if isinstance(doc, str)}
    assert len(docs) >= 3 and all(doc.strip() for doc in docs.values())
    assert len(set(docs.values())) == len(docs) and cls.__doc__ not in docs.values()


def test_calendar_components_surface():
    assert repr(CalendarComponents(2024, 1, 5, 12, 30)) == "CalendarComponents(2024-01-05T12:30:00.000000000)"
    assert repr(CalendarComponents(-5, 13, 1, nanosecond=-3)) == "CalendarComponents(-005-13-01T00:00:00.-00000003)"
    c = ModifiedJulianDate(60310, 45_296_789_000_123, TimeSystem.UTC).to_calendar_components()
    assert (c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond) == (2024, 1, 1, 12, 34, 56, 789_000_123)
    leap = ModifiedJulianDate.from_calendar_components(CalendarComponents(2024, 2, 30), TimeSystem.UTC)
    assert str(leap) == "2024-03-01T00:00:00.000000000Z"
    with pytest.raises(OverflowError):
        CalendarComponents(2**31, 1, 1)


@pytest.mark.parametrize(
    "text, want",
    [
        ("2024-01-01T00:00:00Z", (60310, 0, TimeSystem.UTC)),
        ("2024-01-01 12:30:00.5 TAI", (60310, 45_000_500_000_000, TimeSystem.TAI)),
        ("  2024-06-01T00:00:00 GPS\n", (60462, 0, TimeSystem.GPS)),
        ("2024-01-01T00:00:00.123456789123 TDB", (60310, 123_456_789, TimeSystem.TDB)),
    ],
)
def test_from_iso(text, want):
    epoch = ModifiedJulianDate.from_iso(text)
    assert (epoch.days, epoch.nanoseconds, epoch.time_system) == want
    assert ModifiedJulianDate.from_iso(epoch.to_iso()) == epoch


@pytest.mark.parametrize(
    "text",
    [
        "2024-13-01T00:00:00Z",
        "2024-01-01T00:00:00+00:00",
        "2024-01-01T00:00:00 tai",
        "",
        # Days the month does not have, and second 60 where no leap second is inserted.
        "2017-02-30T00:00:00Z",
        "2017-02-29T00:00:00Z",
        "2017-04-31T00:00:00Z",
        "1900-02-29T00:00:00 TAI",
        "2017-01-01T12:00:60Z",
        "2024-01-01T23:59:60Z",
        "2016-12-31T12:59:60Z",
        "2016-12-31T23:59:60 TAI",
        "2016-12-31T23:59:60 GPS",
    ],
)
def test_from_iso_errors(text):
    with pytest.raises(ValueError) as error:
        ModifiedJulianDate.from_iso(text)
    assert str(error.value) == "Invalid ISO 8601 format: " + text.strip()


def test_leap_years_and_month_ends_are_read():
    for text in [
        "2016-02-29T00:00:00Z",
        "2000-02-29T23:59:59.999999999Z",
        "2017-04-30T00:00:00Z",
        "2017-12-31T00:00:00Z",
    ]:
        assert ModifiedJulianDate.from_iso(text).to_iso().startswith(text[:10])


@pytest.mark.parametrize("fraction", ["", ".5", ".999999999"])
def test_a_leap_second_text_is_read_as_the_instant_it_names(fraction):
    # A UTC epoch cannot hold 23:59:60.x, so the instant comes back in TAI; ERFA places it.
    epoch = ModifiedJulianDate.from_iso(f"2016-12-31T23:59:60{fraction}Z")
    seconds = 60.0 + float(fraction or 0.0)
    utc1, utc2 = erfa.dtf2d("UTC", 2016, 12, 31, 23, 59, seconds)
    tai1, tai2 = erfa.utctai(utc1, utc2)
    want_ns = round(((tai1 - 2400000.5 - 57754) + tai2) * 86400.0 * 1e9 / 1000) * 1000  # ERFA to a microsecond
    assert epoch.time_system == TimeSystem.TAI and epoch.days == 57754
    assert abs(epoch.nanoseconds - want_ns) <= 1000
    nanoseconds = int((fraction or ".0")[1:].ljust(9, "0"))
    assert epoch == ModifiedJulianDate(57754, 36_000_000_000 + nanoseconds, TimeSystem.TAI)
    # Written in UTC the instant is second 60 again, and reads back as itself.
    text = epoch.to_iso(TimeSystem.UTC)
    assert text == f"2016-12-31T23:59:60.{nanoseconds:09d}Z"
    assert ModifiedJulianDate.from_iso(text) == epoch


def test_the_edges_of_the_leap_second_written_in_utc():
    tai = [ModifiedJulianDate(57754, n, TimeSystem.TAI) for n in (35_999_999_999, 36_000_000_000, 37_000_000_000)]
    assert [e.to_iso(TimeSystem.UTC) for e in tai] == [
        "2016-12-31T23:59:59.999999999Z",
        "2016-12-31T23:59:60.000000000Z",
        "2017-01-01T00:00:00.000000000Z",
    ]
    assert tai[0].to_iso(TimeSystem.GPS) == "2017-01-01T00:00:16.999999999 GPS"
    assert tai[0].to_iso() == tai[0].to_iso(TimeSystem.TAI) == "2017-01-01T00:00:35.999999999 TAI"


@pytest.mark.parametrize(
    "gps_seconds, want",
    [
        (1167264018.0, "2017-01-01T00:00:18.000000000 GPS"),
        (1167264017.5, "2017-01-01T00:00:17.500000000 GPS"),
        (1e9, "2011-09-14T01:46:40.000000000 GPS"),
        (-86400.25, "1980-01-04T23:59:59.750000000 GPS"),
    ],
)
def test_whole_gps_seconds_stay_whole(gps_seconds, want):
    assert ModifiedJulianDate.from_gps_seconds(gps_seconds).to_iso() == want


def test_day_counts_keep_their_fraction_after_the_day_offset():
    from fractions import Fraction

    # The exact binary value of each count, split and rounded once to the nanosecond.
    def exact(base_days, count):
        value = Fraction(count)
        whole = value.numerator // value.denominator
        return base_days + whole, round((value - whole) * 86_400_000_000_000)

    for ds50 in (24837.123456789, 12345.999999999, 0.000000001):
        epoch = ModifiedJulianDate.from_saal_ds50(ds50, TimeSystem.UTC)
        assert (epoch.days, epoch.nanoseconds) == exact(33281, ds50)


def test_floating_forms():
    assert ModifiedJulianDate.from_float(60000.5, TimeSystem.UT1) == ModifiedJulianDate(
        60000, 43_200_000_000_000, TimeSystem.UT1
    )
    assert ModifiedJulianDate.from_float(float("nan"), TimeSystem.TT) == ModifiedJulianDate(0, 0, TimeSystem.TT)
    assert ModifiedJulianDate.from_float(-math.inf, TimeSystem.TT).days == -MAX_EPOCH_DAYS
    assert ModifiedJulianDate.from_saal_ds50(1.0, TimeSystem.UTC).to_iso() == "1950-01-01T00:00:00.000000000Z"
    assert ModifiedJulianDate.from_gps_seconds(0) == ModifiedJulianDate(44244, 0, TimeSystem.GPS)
    noon = ModifiedJulianDate.from_year_doy(2024, 1.5, TimeSystem.UTC)
    assert noon == ModifiedJulianDate(60310, 43_200_000_000_000, TimeSystem.UTC)
    assert noon.to_yydoy() == (24, 1.5)
    j2000 = ModifiedJulianDate(51544, 43_200_000_000_000, TimeSystem.TT)
    assert j2000.as_julian_date() == 2451545.0
    assert j2000.as_julian_centuries_past_j2000() == 0.0


# ---- datetime bridge and calendar vs Python's calendar ------------------------------------------

MJD_EPOCH = datetime.datetime(1858, 11, 17, tzinfo=datetime.timezone.utc)


def test_calendar_matches_datetime():
    rng = random.Random(4)
    for _ in range(2000):
        dt = datetime.datetime(
            rng.randint(1, 9999),
            rng.randint(1, 12),
            rng.randint(1, 28),
            rng.randint(0, 23),
            rng.randint(0, 59),
            rng.randint(0, 59),
            rng.randint(0, 999_999),
            tzinfo=datetime.timezone.utc,
        )
        delta = dt - MJD_EPOCH
        expected_ns = (delta.seconds * 1_000_000 + delta.microseconds) * 1000
        components = CalendarComponents(dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, dt.microsecond * 1000)
        epoch = ModifiedJulianDate.from_calendar_components(components, TimeSystem.UTC)
        assert (epoch.days, epoch.nanoseconds) == (delta.days, expected_ns), dt
        if dt.year >= 1583:  # the writer is Julian before the Gregorian reform
            assert epoch.to_datetime() == dt
            assert ModifiedJulianDate.from_datetime(dt) == epoch


def test_datetime_bridge():
    plus_two = datetime.timezone(datetime.timedelta(hours=2))
    dt = datetime.datetime(2024, 1, 1, 12, 0, 0, 123456, tzinfo=plus_two)
    epoch = ModifiedJulianDate.from_datetime(dt)
    assert (epoch.days, epoch.nanoseconds, epoch.time_system) == (60310, 36_000_123_456_000, TimeSystem.UTC)
    back = epoch.to_datetime()
    assert str(back) == "2024-01-01 10:00:00.123456+00:00" and back.tzinfo is datetime.timezone.utc
    assert (epoch + TimeSpan(0, 999)).to_datetime() == back  # sub-microsecond digits are dropped
    with pytest.raises(ValueError, match="^to_datetime\\(\\) only supports UTC time system$"):
        ModifiedJulianDate(60310, 0, TimeSystem.TAI).to_datetime()
    with pytest.raises(ValueError, match="out of range"):
        ModifiedJulianDate(MAX_EPOCH_DAYS, 0, TimeSystem.UTC).to_datetime()
    with pytest.raises(TypeError, match="^Expected datetime.datetime instance$"):
        ModifiedJulianDate.from_datetime(datetime.date(2024, 1, 1))
    before = datetime.datetime.now(datetime.timezone.utc)
    now = ModifiedJulianDate.now().to_datetime()
    assert before <= now <= datetime.datetime.now(datetime.timezone.utc)


# ---- conversions against pyerfa --------------------------------------------------------------


def utc_samples():
    """UTC epochs from 1960 to 2030: every 13th day at a pseudo-random time of day."""
    rng = random.Random(1)
    start = ModifiedJulianDate.from_iso("1960-01-01T00:00:00Z").days
    end = ModifiedJulianDate.from_iso("2030-12-31T00:00:00Z").days
    return [(d, rng.randrange(NS_PER_DAY)) for d in range(start, end, 13)]


def test_utc_tai_against_erfa_dat():
    samples = utc_samples()
    code = f"""
        out = []
        for d, n in {samples!r}:
            try:
                tai = ModifiedJulianDate(d, n, TimeSystem.UTC).to_system(TimeSystem.TAI)
            except ValueError as error:
                out.append(str(error)); continue
            back = tai.to_system(TimeSystem.UTC)
            out.append([tai.days, tai.nanoseconds, back.days, back.nanoseconds])
        print(json.dumps(out))
    """
    results = run_with_tables(code)
    first_entry = ModifiedJulianDate.from_iso("1961-01-01T00:00:00Z").days
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", erfa.ErfaWarning)
        for (d, n), result in zip(samples, results):
            if d < first_entry:
                assert result.startswith("Stale or limited leap seconds data cannot support"), result
                continue
            # The offset applies at the start of the UTC day (the pre-1972 drift uses no time of day).
            iy, im, iday, _ = erfa.jd2cal(2400000.5, float(d))
            expected_ns = float(erfa.dat(iy, im, iday, 0.0)) * 1e9
            offset_ns = (result[0] - d) * NS_PER_DAY + result[1] - n
            if d >= 41317:  # 1972 on: whole seconds, exactly
                assert offset_ns == round(expected_ns)
            else:
                assert abs(offset_ns - expected_ns) <= 0.5 + 1e-6
            if d >= 41317:
                assert result[2:] == [d, n]
            else:
                # Before 1972 UTC->TAI evaluates the drift at the start of the UTC day and TAI->UTC
                # at the instant, so the round trip moves by the drift over the time of day.
                drift_ns = (result[2] - d) * NS_PER_DAY + result[3] - n
                assert abs(drift_ns) <= 0.002592 * 1e9 * n / NS_PER_DAY + 1


def test_tt_tdb_against_erfa_dtdb():
    rng = np.random.default_rng(2)
    start = ModifiedJulianDate.from_iso("1900-01-01T00:00:00 TT").days
    end = ModifiedJulianDate.from_iso("2100-01-01T00:00:00 TT").days
    days = rng.integers(start, end, 3000)
    nanos = rng.integers(0, NS_PER_DAY, 3000)
    for d, n in zip(days.tolist(), nanos.tolist()):
        tt = ModifiedJulianDate(d, n, TimeSystem.TT)
        tdb = tt.to_tdb()
        offset_ns = (tdb - ModifiedJulianDate(d, n, TimeSystem.TDB)).in_seconds() * 1e9
        jd = (n / NS_PER_DAY + d) + 2400000.5
        reference_ns = erfa.dtdb(jd, 0.0, 0.0, 0.0, 0.0, 0.0) * 1e9
        assert abs(offset_ns - reference_ns) <= 1.0
        assert tdb.to_system(TimeSystem.TT) == tt


def test_tdb_at_j2000():
    tt = ModifiedJulianDate(51544, 43_200_000_000_000, TimeSystem.TT)
    assert tt.to_tdb() == ModifiedJulianDate(51544, 43_199_999_900_693, TimeSystem.TDB)
    assert tt.to_tdb().to_system(TimeSystem.TT) == tt


def test_gmst_against_erfa_gmst82():
    rng = np.random.default_rng(3)
    for d, n in zip(rng.integers(15000, 88000, 500).tolist(), rng.integers(0, NS_PER_DAY, 500).tolist()):
        angle = ModifiedJulianDate(d, n, TimeSystem.UT1).greenwich_angle
        reference = erfa.gmst82(d + 2400000.5, n / NS_PER_DAY)
        assert 0.0 <= angle < 2 * math.pi
        assert abs(angle - reference) <= 1e-12


def test_fixed_offsets_need_no_tables():
    code = """
        e = ModifiedJulianDate(60000, 86_390_000_000_000, TimeSystem.GPS)
        tai = e.to_system(TimeSystem.TAI)
        tt = e.to_system(TimeSystem.TT)
        try:
            e.to_system(TimeSystem.UTC)
            missing = None
        except ValueError as error:
            missing = str(error)
        print(json.dumps([tai.days, tai.nanoseconds, tt.nanoseconds, missing]))
    """
    tai_days, tai_ns, tt_ns, missing = run_with_tables(code, data_dir="/nonexistent-norvane-data")
    assert (tai_days, tai_ns, tt_ns) == (60001, 9_000_000_000, 41_184_000_000)
    assert missing == (
        "Data file tai-utc.dat is not available at /nonexistent-norvane-data/tai-utc.dat: No such file or directory "
        "(os error 2). Run norvane.data.load_data_files() first or configure NORVANE_ASSET_DIRECTORY/NORVANE_DATA_DIR."
    )


# ---- UT1 against astropy's reading of the same finals file -------------------------------------


def test_ut1_against_astropy_interpolation():
    from astropy.utils import iers

    # The fixture rows are an excerpt of astropy's own bundled finals2000A file.
    # The loader reads the Bulletin A columns; astropy prefers Bulletin B where present.
    table = iers.IERS_A.open(iers.IERS_A_FILE)
    table["UT1_UTC"] = table["UT1_UTC_A"]
    rng = random.Random(5)
    # Through the leap second of 2017-01-01, where UT1-UTC steps by one second.
    samples = [(d, rng.randrange(NS_PER_DAY)) for d in range(57692, 57808)]
    samples += [(d, 0) for d in range(57700, 57710)] + [(57753, NS_PER_DAY - 1_000_000_000), (57754, 1_000_000_000)]
    code = f"""
        out = []
        for d, n in {samples!r}:
            ut1 = ModifiedJulianDate(d, n, TimeSystem.UTC).to_system(TimeSystem.UT1)
            out.append((ut1.days - d) * 86_400_000_000_000 + ut1.nanoseconds - n)
            assert ut1.to_system(TimeSystem.UTC) == ModifiedJulianDate(d, n, TimeSystem.UTC)
        print(json.dumps(out))
    """
    offsets_ns = run_with_tables(code)
    rows = {int(m): float(v) for m, v in zip(table["MJD"].value, table["UT1_UTC"].to_value("s"))}
    for (d, n), ours in zip(samples, offsets_ns):
        theirs = float(table.ut1_utc(2400000.5, d + n / NS_PER_DAY).to_value("s"))

        # astropy interpolates linearly; the cubic stencil differs from it by at most the
        # linear method's own error, h^2/8 times the second difference of the rows.
        def steady(k, ref):  # a row with the leap-second step toward row `ref` removed
            return rows[k] - round(rows[k] - rows[ref])

        curvature = max(abs(steady(k - 1, k) - 2 * rows[k] + steady(k + 1, k)) for k in (d, d + 1))
        tolerance = 0.125 * curvature + 1e-9
        assert abs(ours * 1e-9 - theirs) <= tolerance, (d, n, ours, theirs)
        if n == 0:
            assert ours == round(rows[d] * 1e9)


@pytest.mark.parametrize("before_midnight_ns", [1000, 2])
def test_ut1_at_the_end_of_a_day_before_a_leap_second_is_that_day_s(before_midnight_ns):
    from astropy.utils import iers

    # 2016-12-31 ends with a leap second: its UT1-UTC is the next day's row minus one second, up
    # to its last nanosecond (a single floating MJD rounds the last 314 ns onto the next day).
    table = iers.IERS_A.open(iers.IERS_A_FILE)
    table["UT1_UTC"] = table["UT1_UTC_A"]
    n = NS_PER_DAY - before_midnight_ns
    code = f"""
        from norvane.data import NorVaneData
        e = ModifiedJulianDate(57753, {n}, TimeSystem.UTC)
        ut1 = e.to_system(TimeSystem.UT1)
        print(json.dumps([(ut1.days - 57753) * 86_400_000_000_000 + ut1.nanoseconds - {n},
                          NorVaneData.finals2000.at(e).ut1_utc, NorVaneData.finals1980.at(e).ut1_utc]))
    """
    offset_ns, at_2000, at_1980 = run_with_tables(code)
    next_day = float(table.ut1_utc(2400000.5, 57754.0).to_value("s"))
    assert abs(offset_ns * 1e-9 - (next_day - 1.0)) < 1e-6
    if before_midnight_ns >= 1000:  # astropy's own lookup holds the day apart only this far
        theirs = float(table.ut1_utc(2400000.5 + 57753, n / NS_PER_DAY).to_value("s"))
        assert abs(offset_ns * 1e-9 - theirs) < 1e-6
    assert abs(at_2000 - (next_day - 1.0)) < 1e-6 and abs(at_1980 - (next_day - 1.0)) < 1e-3


# ---- UT1 through an inserted leap second -------------------------------------------------------


def test_ut1_runs_on_through_an_inserted_leap_second():
    """In 2016-12-31T23:59:60 UTC floats onto the next day, whose UT1 - UTC is a second larger:
    UT1 ran a second ahead through the leap second and stepped back at midnight. UT1 is
    continuous in TAI: from the second before the leap second to the second after it, from every
    system that reaches UT1 through TAI, it matches astropy's within a microsecond, advances as
    TAI does, and comes back to the same instant and the same UTC text."""
    from support.leap_second_ut1 import INSTANTS_NS, MIDNIGHT, astropy_ut1, ut1_seconds_after_midnight

    previous = None
    for n in INSTANTS_NS:
        tai = ModifiedJulianDate(MIDNIGHT, n, TimeSystem.TAI)
        text = tai.to_iso(TimeSystem.UTC)
        sources = [(system, tai.to_system(system)) for system in (TimeSystem.TT, TimeSystem.GPS, TimeSystem.TDB)]
        sources += [(TimeSystem.TAI, tai), ("text", ModifiedJulianDate.from_iso(text))]
        ut1 = tai.to_system(TimeSystem.UT1)
        assert all(source.to_system(TimeSystem.UT1) == ut1 for _, source in sources), text
        ours = ut1_seconds_after_midnight(ut1.days, ut1.nanoseconds)
        if n % 100_000_000 == 0:  # astropy's own reading of the second's last nanoseconds slips
            days, fraction = astropy_ut1(n)
            assert ours == pytest.approx((days - MIDNIGHT + fraction) * 86400.0, abs=1e-6), text
        if previous is not None:
            step = (n - previous[0]) * 1e-9
            assert 0 < ours - previous[1] and abs(ours - previous[1] - step) <= 2e-9 + 1e-6 * step, text
        previous = (n, ours)
        # Back from UT1 to the same instant in every system, and to the same UTC reading.
        for system, source in sources:
            if system != "text":
                assert ut1.to_system(system) == source, (text, system)
        assert ut1.to_system(TimeSystem.UTC) == tai.to_system(TimeSystem.UTC)
        assert ut1.to_iso(TimeSystem.UTC) == text
        assert ut1.greenwich_angle == tai.greenwich_angle


# ---- errors and tables in a fresh process --------------------------------------------------------


def test_table_dependent_methods_and_error_texts():
    code = """
        out = {}
        noon = ModifiedJulianDate(57720, 43_200_000_000_000, TimeSystem.UTC)
        out["doy"] = list(noon.doy_and_local_solar_time(-90.0))
        out["gmst_utc"] = noon.greenwich_angle
        out["gmst_ut1"] = noon.to_system(TimeSystem.UT1).greenwich_angle
        errors = []
        for call in (lambda: ModifiedJulianDate(30000, 0, TimeSystem.UTC).to_system(TimeSystem.TAI),
                     lambda: ModifiedJulianDate(60310, 0, TimeSystem.UTC).greenwich_angle,
                     lambda: ModifiedJulianDate(30000, 0, TimeSystem.TT).doy_and_local_solar_time(0.0),
                     lambda: ModifiedJulianDate(60310, 0, TimeSystem.UTC) - ModifiedJulianDate(30000, 0, TimeSystem.TAI)):
            try:
                call()
                errors.append(None)
            except ValueError as error:
                errors.append(str(error))
        out["errors"] = errors
        print(json.dumps(out))
    """
    out = run_with_tables(code)
    assert out["doy"][1] == 6.0 and math.isclose(out["doy"][0], 333.5)
    assert out["gmst_utc"] == out["gmst_ut1"]
    assert out["errors"] == [
        "Stale or limited leap seconds data cannot support 30000. Minimum MJD is 37300.",
        "Stale or limited finals data cannot support 60310. MJD must be between 57690 and 57810.",
        "Stale or limited leap seconds data cannot support 29999.9996275. Minimum MJD is 37300.",
        "Stale or limited leap seconds data cannot support 30000. Minimum MJD is 37300.",
    ]


@pytest.mark.parametrize(
    "epoch, with_tables, want",
    [
        # The leap-second table starts in 1961.
        (
            "ModifiedJulianDate(30000, 0, TimeSystem.TAI)",
            True,
            "Stale or limited leap seconds data cannot support 30000. Minimum MJD is 37300.",
        ),
        # UT1 reaches UTC through the finals table, which covers MJD 57690 to 57810 here.
        (
            "ModifiedJulianDate(60310, 0, TimeSystem.UT1)",
            True,
            "Stale or limited finals data cannot support 60310. MJD must be between 57690 and 57810.",
        ),
        # Inside every table's coverage, but no table file to load.
        (
            "ModifiedJulianDate(57720, 0, TimeSystem.TAI)",
            False,
            "UTC conversion unavailable: required EOP tables are not loaded",
        ),
    ],
)
def test_doy_and_local_solar_time_names_why_utc_is_unavailable(epoch, with_tables, want, tmp_path):
    code = f"""
        try:
            {epoch}.doy_and_local_solar_time(0.0)
            print(json.dumps(None))
        except ValueError as error:
            print(json.dumps(str(error)))
    """
    assert run_with_tables(code, data_dir=EOP_DIR if with_tables else str(tmp_path)) == want
