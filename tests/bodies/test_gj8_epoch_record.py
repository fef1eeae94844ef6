"""The 48-float epoch record of the batch Gauss-Jackson 8 kernels: the Earth-fixed rotation against
ERFA's GMST and rotations with the fixture's finals.1980 pole and UT1 - UTC, the UTC calendar against Python's
datetime, the space-weather inputs against the fixture's CSV rows."""

import csv
import datetime
import os

import erfa
import numpy as np
import pytest

from support.paths import DATA

MJD_EPOCH = datetime.datetime(1858, 11, 17)
NS_PER_DAY = 86_400_000_000_000
TT_MINUS_UTC_2017 = 69.184  # 37 leap seconds + 32.184 s


def record(t, days, ns=0, tt=False, sun=False, moon=False, tabulated=False, nrlmsise=False):
    return np.asarray(t.gpu_gj8_epoch_record(days, ns, tt, sun, moon, tabulated, nrlmsise))


def pairs(floats):
    return floats[0::2] + floats[1::2]


def expected_rotation(mjd_utc, dut1=0.0, xp=0.0, yp=0.0):
    """R2(-xp) R1(-yp) R3(GMST82(UT1)) built with ERFA."""
    theta = erfa.gmst82(2400000.5, mjd_utc + dut1 / 86400.0)
    m = erfa.rz(theta, np.eye(3))
    m = erfa.rx(-yp, m)
    return erfa.ry(-xp, m)


def finals_row(mjd):
    """Pole (rad) and UT1 - UTC (s) of the fixture's finals.1980 row of an integral MJD (Bulletin A)."""
    arcsec = np.pi / (180 * 3600)
    with open(os.path.join(DATA, "eop", "finals.1980"), encoding="ascii") as f:
        for line in f:
            if float(line[7:15]) == mjd:
                return float(line[18:27]) * arcsec, float(line[37:46]) * arcsec, float(line[58:68])
    raise AssertionError(mjd)


@pytest.mark.parametrize(
    ("days", "ns", "with_pole"),
    [(57760, 0, True), (60000, NS_PER_DAY // 4, False)],
    ids=["inside-finals", "outside-finals-gmst-only"],
)
def test_rotation_is_the_pole_and_gmst_of_the_utc_instant(testing_module, days, ns, with_pole):
    mjd = days + ns / NS_PER_DAY
    if with_pole:
        xp, yp, dut1 = finals_row(mjd)
        want = expected_rotation(mjd, dut1, xp, yp)
    else:
        want = expected_rotation(mjd)
    got = np.asarray(testing_module.gpu_gj8_teme_to_itrf_rotation(days, ns)).reshape(3, 3)
    # 2e-9 rad is 30 us of Earth rotation: far below a missing UT1 - UTC (4e-5) or pole (1e-6).
    np.testing.assert_allclose(got, want, rtol=0, atol=2e-9)
    # The record carries the same matrix as double-single pairs.
    floats = record(testing_module, days, ns)
    assert len(floats) == 48
    np.testing.assert_allclose(pairs(floats[:18]).reshape(3, 3), got, rtol=0, atol=1e-13)
    if with_pole:
        assert np.abs(got - expected_rotation(mjd)).max() > 1e-7  # the pole and UT1 - UTC were applied


def test_an_epoch_in_tt_gets_the_rotation_and_calendar_of_its_utc_instant(testing_module):
    utc = record(testing_module, 57760, NS_PER_DAY // 2)
    tt = record(testing_module, 57760, NS_PER_DAY // 2 + int(TT_MINUS_UTC_2017 * 1e9), tt=True)
    # 69 s of Earth rotation would move the matrix by about 5e-3.
    np.testing.assert_allclose(pairs(tt[:18]), pairs(utc[:18]), rtol=0, atol=1e-12)
    np.testing.assert_array_equal(tt[31:33], utc[31:33])
    # Just after midnight TT is still the previous UTC day (before the leap second TT - UTC was 68.184 s).
    tt_new_year = record(testing_module, 57754, 30 * 10**9, tt=True)
    assert tt_new_year[31:33].tolist() == [366.0, pytest.approx(86400 - 38.184, abs=4e-3)]


@pytest.mark.parametrize(
    "moment",
    [
        datetime.datetime(2000, 1, 1),
        datetime.datetime(2023, 3, 1, 6),
        datetime.datetime(2024, 12, 31, 23, 59, 59, 500000),
        datetime.datetime(2100, 3, 1, 12),
    ],
)
def test_calendar_fields_are_the_utc_day_of_year_and_seconds(testing_module, moment):
    delta = moment - MJD_EPOCH
    floats = record(testing_module, delta.days, (delta.seconds * 10**6 + delta.microseconds) * 1000)
    seconds = delta.seconds + delta.microseconds / 1e6
    assert floats[31] == moment.timetuple().tm_yday
    assert floats[32] == pytest.approx(seconds, abs=4e-3)  # one f32 near 86400 s


def test_days_from_j2000_are_in_tt(testing_module):
    floats = record(testing_module, 57760, NS_PER_DAY // 2)
    assert floats[30] == np.float32(57760.5 + TT_MINUS_UTC_2017 / 86400 + 2400000.5 - 2451545)


def space_weather_row(date):
    with open(os.path.join(DATA, "eop", "space-weather.csv"), encoding="ascii") as f:
        return next(row for row in csv.DictReader(f) if row["DATE"] == date)


def test_space_weather_inputs(testing_module):
    defaults = [150.0, 150.0] + [4.0] * 7
    jan_1 = (datetime.datetime(2017, 1, 1) - MJD_EPOCH).days
    at_0130 = 5_400 * 10**9
    assert record(testing_module, jan_1, at_0130)[33:42].tolist() == defaults  # not asked for
    # The first day of the table has no 57-hour history: the day's values (interpolated a sixteenth
    # of the way to the next day's), with the bins of 01:30, 22:30, 19:30 and 16:30 of that same day.
    rows = space_weather_row("2017-01-01"), space_weather_row("2017-01-02")

    def value(key):
        return float(rows[0][key]) + (float(rows[1][key]) - float(rows[0][key])) / 16

    keys = ("F10.7_ADJ_CENTER81", "F10.7_ADJ", "AP_AVG", "AP1", "AP8", "AP7", "AP6", "AP_AVG", "AP_AVG")
    want = [value(k) for k in keys]
    np.testing.assert_allclose(record(testing_module, jan_1, at_0130, nrlmsise=True)[33:42], want, rtol=1e-6)
    # Inside the table the history comes from the 57-hour samples: the 3-hour value now is moved
    # the same sixteenth of the way to its value one day later.
    jan_10 = jan_1 + 9
    days = [space_weather_row(f"2017-01-{d:02d}") for d in (10, 11)]
    want = float(days[0]["AP1"]) + (float(days[1]["AP1"]) - float(days[0]["AP1"])) / 16
    assert record(testing_module, jan_10, at_0130, nrlmsise=True)[36] == pytest.approx(want, rel=1e-6)
    # Outside the table: the defaults again.
    assert record(testing_module, 60000, at_0130, nrlmsise=True)[33:42].tolist() == defaults
    assert record(testing_module, jan_10, at_0130, nrlmsise=True)[42:].tolist() == [0.0] * 6


def test_sun_and_moon_follow_the_options(testing_module):
    days = 57760
    assert record(testing_module, days)[18:30].tolist() == [0.0] * 12
    series = record(testing_module, days, sun=True, moon=True)
    assert 1.47e8 < np.linalg.norm(pairs(series[18:24])) < 1.53e8
    assert 3.5e5 < np.linalg.norm(pairs(series[24:30])) < 4.1e5
    # This process has no Sun or Moon table: no position rather than the series.
    assert record(testing_module, days, sun=True, moon=True, tabulated=True)[18:30].tolist() == [0.0] * 12


def test_the_integrators_earth_fixed_rotations_turn_through_an_inserted_leap_second(testing_module):
    """Inside 2016-12-31T23:59:60 UTC the batch kernels' epoch record and the force model took
    the next day's UT1 - UTC, so the Earth stood still for that second and its gravity field
    jumped back at midnight. Both now turn a point 7,000 km from the axis by 0.51 km a second
    through the second before, inside and after the leap second, by GMST of astropy's UT1."""
    from support.leap_second_ut1 import INSTANTS_NS, MIDNIGHT, astropy_ut1

    tt_minus_tai_ns = 32_184_000_000
    rotations = {
        # TEME to Earth-fixed, from an epoch in TT.
        "GJ8 epoch record": lambda n: pairs(record(testing_module, MIDNIGHT, n + tt_minus_tai_ns, tt=True)[:18]),
        # Earth-fixed to TEME, from an epoch in TAI.
        "force model": lambda n: (
            np.asarray(testing_module.force_model_earth_fixed_rotation(MIDNIGHT, n, "TAI")).reshape(3, 3).T.ravel()
        ),
    }
    teme = np.array([7000.0, 0.0, 300.0])
    speed = 7.2921158e-5 * 7000.0  # km/s
    xp, yp, _ = finals_row(MIDNIGHT)
    for name, rotation in rotations.items():
        fixed = [np.asarray(rotation(n)).reshape(3, 3) @ teme for n in INSTANTS_NS]
        for k in range(1, len(fixed)):
            step = (INSTANTS_NS[k] - INSTANTS_NS[k - 1]) * 1e-9
            moved = np.linalg.norm(fixed[k] - fixed[k - 1])
            assert moved == pytest.approx(speed * step, rel=2e-3, abs=2e-6), (name, INSTANTS_NS[k])
        for n in (36_250_000_000, 36_750_000_000):
            days, fraction = astropy_ut1(n)
            want = expected_rotation(days + fraction, 0.0, xp, yp)
            np.testing.assert_allclose(np.asarray(rotation(n)).reshape(3, 3), want, rtol=0, atol=2e-9, err_msg=name)
