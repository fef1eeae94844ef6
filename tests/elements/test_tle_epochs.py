"""Element-set lines hold the record's instant whatever time system the record was made in: sets
converted from states, fitted to them, ingested from records and converted from messages, each
in UTC, TAI, TT, GPS, TDB and UT1, with the written day of year checked against ERFA's reading of
the same instant, and the inserted leap second, which a day of year cannot name."""

import json
import math
import os
import re
from datetime import date

import erfa
import numpy as np
import pytest
from sgp4.api import Satrec

from norvane.bodies import Satellite
from norvane.elements import TLE, CartesianState, CartesianVector
from norvane.enums import KeplerianType, ReferenceFrame, TimeSystem
from norvane.propagation import SGP4
from norvane.schemas import OMM, NDMHeader
from norvane.time import ModifiedJulianDate
from support.paths import DATA
from support.processes import run_python
from support.sgp4_cases import iss_omm_kvn
from support.velda_fleet import elset

NS_PER_DAY = 86_400_000_000_000
MJD0 = 2400000.5
SYSTEMS = [TimeSystem.UTC, TimeSystem.TAI, TimeSystem.TT, TimeSystem.GPS, TimeSystem.TDB, TimeSystem.UT1]


def epoch_in(system):
    """2017-01-10T10:17:36.123456789 in `system`: inside the fixture's Earth-orientation rows."""
    return ModifiedJulianDate(57763, 37_056_123_456_789, system)


# A circular 500 km orbit at 51.6°.
R = CartesianVector(6878.137, 0.0, 0.0)
V = CartesianVector(0.0, 7.612606 * math.cos(0.9006), 7.612606 * math.sin(0.9006))
HEADER = NDMHeader("2.0", ModifiedJulianDate(57763, 0, TimeSystem.UTC), "TEST")


def ut1_minus_utc_s(mjd):
    """UT1 - UTC of the Bulletin A rows of the fixture finals file (an excerpt of astropy's)."""
    from astropy.utils import iers

    table = iers.IERS_A.open(iers.IERS_A_FILE)
    table["UT1_UTC"] = table["UT1_UTC_A"]
    return float(table.ut1_utc(MJD0, mjd).to_value("s"))


def erfa_tai(epoch):
    """The epoch as an ERFA two-part TAI Julian date."""
    d1, d2 = MJD0 + epoch.days, epoch.nanoseconds / NS_PER_DAY
    s = epoch.time_system
    if s == TimeSystem.UTC:
        return erfa.utctai(d1, d2)
    if s == TimeSystem.TAI:
        return d1, d2
    if s == TimeSystem.GPS:
        return d1, d2 + 19.0 / 86400.0
    if s == TimeSystem.TT:
        return erfa.tttai(d1, d2)
    if s == TimeSystem.TDB:
        return erfa.tttai(*erfa.tdbtt(d1, d2, erfa.dtdb(d1, d2, 0.0, 0.0, 0.0, 0.0)))
    assert s == TimeSystem.UT1
    return erfa.utctai(*erfa.ut1utc(d1, d2, ut1_minus_utc_s(epoch.days + d2)))


def erfa_utc_mjd(epoch):
    """The epoch's UTC as a modified Julian date, by ERFA (not inside a leap second)."""
    u1, u2 = erfa.taiutc(*erfa_tai(epoch))
    return (u1 - MJD0) + u2


def line_utc_mjd(line1):
    """The UTC modified Julian date the epoch columns of line 1 name."""
    yy, doy = int(line1[18:20]), float(line1[20:32])
    year = 2000 + yy if yy < 57 else 1900 + yy
    return date(year, 1, 1).toordinal() - date(1858, 11, 17).toordinal() + doy - 1.0


def sgp4_position(line1, line2, utc_mjd):
    """python-sgp4's TEME position from the written lines at a UTC modified Julian date."""
    satrec = Satrec.twoline2rv(line1, line2)
    error, r, _ = satrec.sgp4(MJD0 + math.floor(utc_mjd), utc_mjd - math.floor(utc_mjd))
    assert error == 0
    return np.array(r)


def km_between(state, r):
    return float(np.linalg.norm(np.array(tuple(state.position)) - r))


def satellite_at(epoch):
    return Satellite().with_cartesian_state(CartesianState(epoch, ReferenceFrame.TEME, R, V))


def velda_record(epoch):
    return elset("sat-1", 6878.137, 51.6, 12.0, 0.0012, 80.0, 200.0, epoch=epoch.to_iso(), b_star=0.0001)


def ingested(epoch):
    return Satellite.from_velda_elset(velda_record(epoch)).tle


ENTRY_POINTS = {
    "osculating": lambda epoch: satellite_at(epoch).to_tle(KeplerianType.Osculating),
    "ingested": ingested,
    "message of an ingested set": lambda epoch: OMM.from_kvn(OMM.from_tle(ingested(epoch), HEADER).to_kvn()).to_tle(),
    "message built from an ingested set": lambda epoch: OMM.from_tle(ingested(epoch), HEADER).to_tle(),
}


def assert_round_trip(tle):
    again = TLE(tle.line1, tle.line2)
    assert (again.line1, again.line2) == (tle.line1, tle.line2)
    assert again.epoch.time_system == TimeSystem.UTC


@pytest.mark.parametrize("system", SYSTEMS, ids=[str(s) for s in SYSTEMS])
@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_written_epochs_are_the_records_instant_in_utc(entry, system):
    epoch = epoch_in(system)
    tle = ENTRY_POINTS[entry](epoch)
    assert abs(line_utc_mjd(tle.line1) - erfa_utc_mjd(epoch)) <= 1e-8, tle.line1
    # The record keeps the instant, whichever system it shows it in.
    held = tle.epoch.to_system(system)
    assert abs((held.days - epoch.days) * NS_PER_DAY + held.nanoseconds - epoch.nanoseconds) <= 1000
    assert_round_trip(tle)
    if entry == "osculating":
        assert tle.epoch.time_system == TimeSystem.UTC
    else:
        # The record's theory, propagated by SGP4 to the instant, is where the lines put it.
        at_instant = SGP4(tle).get_state_at_epoch(epoch)
        assert km_between(at_instant, sgp4_position(tle.line1, tle.line2, erfa_utc_mjd(epoch))) < 0.05


def test_sets_fitted_to_a_tai_state_are_written_at_its_epoch():
    # Integrating the state reads the tabulated Sun and Moon of the 2019 fixture directory.
    epoch = ModifiedJulianDate(58600, 37_056_123_456_789, TimeSystem.TAI)
    out = run_python(
        f"""
        import json
        from norvane.bodies import Satellite
        from norvane.elements import CartesianState, CartesianVector
        from norvane.enums import KeplerianType, ReferenceFrame, TimeSystem
        from norvane.time import ModifiedJulianDate
        state = CartesianState(ModifiedJulianDate({epoch.days}, {epoch.nanoseconds}, TimeSystem.TAI),
                               ReferenceFrame.TEME, CartesianVector{tuple(R)!r}, CartesianVector{tuple(V)!r})
        satellite = Satellite().with_cartesian_state(state)
        sets = [satellite.to_tle(KeplerianType.MeanKozaiGP), satellite.to_advanced_state_bundle().mean_brouwer_xp]
        print(json.dumps([[t.line1, t.line2, t.epoch.days, t.epoch.nanoseconds, str(t.epoch.time_system),
                           list(t.cartesian_state.position)] for t in sets]))
        """,
        env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")},
    ).stdout
    utc = erfa_utc_mjd(epoch)
    for line1, line2, days, nanoseconds, system, position in json.loads(out.splitlines()[-1]):
        assert system == "UTC"
        assert ModifiedJulianDate(days, nanoseconds, TimeSystem.UTC).to_system(TimeSystem.TAI) == epoch
        assert abs(line_utc_mjd(line1) - utc) <= 1e-8, line1
        # The lines flown to the state's instant give the set's own epoch state (37 s along the
        # track was 280 km): python-sgp4 for the classic theory, this SGP4 for the extended one.
        tle = TLE(line1, line2)
        if tle.ephemeris_type == 0:
            flown = sgp4_position(line1, line2, utc)
        else:
            flown = np.array(tuple(SGP4(tle).get_state_at_epoch(epoch).position))
        assert np.linalg.norm(flown - np.array(position)) < 0.05, line1
        assert_round_trip(tle)


# ---- the inserted leap second ------------------------------------------------------------------

LEAP_TAI = ModifiedJulianDate(57754, 36_000_000_000, TimeSystem.TAI)  # 2016-12-31T23:59:60 UTC


def omm_xml(epoch_text):
    xml = OMM.from_kvn(iss_omm_kvn("2017-01-01T00:00:00")).to_xml()
    return re.sub(r"<EPOCH>[^<]*</EPOCH>", f"<EPOCH>{epoch_text}</EPOCH>", xml)


def into_leap_second(ns):
    return ModifiedJulianDate(LEAP_TAI.days, LEAP_TAI.nanoseconds + ns, TimeSystem.TAI)


LEAP_ENTRY_POINTS = {
    "kvn": lambda ns: OMM.from_kvn(iss_omm_kvn(f"2016-12-31T23:59:60.{ns:09}")).to_tle(),
    "xml": lambda ns: OMM.from_xml(omm_xml(f"2016-12-31T23:59:60.{ns:09}")).to_tle(),
    "osculating, TAI": lambda ns: satellite_at(into_leap_second(ns)).to_tle(KeplerianType.Osculating),
    "osculating, TT": lambda ns: satellite_at(into_leap_second(ns).to_system(TimeSystem.TT)).to_tle(
        KeplerianType.Osculating
    ),
}


@pytest.mark.parametrize("ns", [0, 500_000_000, 999_999_999])
@pytest.mark.parametrize("entry", LEAP_ENTRY_POINTS)
def test_an_epoch_inside_a_leap_second_is_held_and_written_at_most_a_second_late(entry, ns):
    instant = into_leap_second(ns)
    year, month, day, (hour, minute, second, fraction) = erfa.d2dtf("UTC", 9, *erfa.taiutc(*erfa_tai(instant)))
    assert (year, month, day, hour, minute, second, fraction) == (2016, 12, 31, 23, 59, 60, ns)
    tle = LEAP_ENTRY_POINTS[entry](ns)
    # The record holds the instant itself: UTC cannot, so it shows it in TAI.
    assert tle.epoch == instant
    # 23:59:60 + f is 1 - f seconds before the next midnight.
    late_s = (line_utc_mjd(tle.line1) - 57754.0) * 86400.0 + (1.0 - ns * 1e-9)
    assert 1.0 - 86400e-8 < late_s <= 1.0, tle.line1
    assert "never more than one second late" in " ".join(TLE.__doc__.split())
    assert_round_trip(tle)
    if tle.ephemeris_type == 0:
        # SGP4 takes the record from the instant the lines name.
        written = line_utc_mjd(tle.line1)
        assert km_between(SGP4(tle).get_state_at_epoch(instant), sgp4_position(tle.line1, tle.line2, written)) < 0.05


@pytest.mark.parametrize(
    "made",
    [
        lambda: satellite_at(ModifiedJulianDate(57753, 86_399_999_800_000, TimeSystem.UTC)).to_tle(
            KeplerianType.Osculating
        ),
        lambda: satellite_at(ModifiedJulianDate(57754, 35_999_600_000, TimeSystem.TAI)).to_tle(
            KeplerianType.Osculating
        ),
        lambda: OMM.from_kvn(iss_omm_kvn("2016-12-31T23:59:59.9998")).to_tle(),
        lambda: ingested(ModifiedJulianDate(57754, 35_999_600_000, TimeSystem.TAI)),
    ],
    ids=["osculating, UTC", "osculating, TAI", "kvn", "ingested, TAI"],
)
def test_the_last_instants_before_a_leap_second_are_not_written_after_it(made):
    # 2016-12-31T23:59:59.9996 and .9998 UTC: rounded to the eighth decimal they would name the
    # next midnight, which the inserted second puts a whole second later; cut, the line is at
    # most 0.864 ms early.
    tle = made()
    assert tle.line1[18:32] == "16366.99999999"
    assert_round_trip(tle)


# ---- epochs the two-digit year cannot name, or that have no UTC -----------------------------------


@pytest.mark.parametrize(
    "epoch, written",
    [
        # 2057 in TAI and TT, still 2056 in UTC.
        (ModifiedJulianDate(72364, 10_000_000_000, TimeSystem.TAI), "56366.99968750"),
        (ModifiedJulianDate(72364, 60_000_000_000, TimeSystem.TT), "56366.99989370"),
    ],
)
def test_the_two_digit_year_is_that_of_the_utc_epoch(epoch, written):
    tle = satellite_at(epoch).to_tle(KeplerianType.Osculating)
    assert tle.line1[18:32] == written
    assert_round_trip(tle)


YEARS = "TLE epoch must fall in the years 1957 to 2056 that a two-digit year names, got "


@pytest.mark.parametrize(
    "epoch, message",
    [
        (ModifiedJulianDate(72364, 40_000_000_000, TimeSystem.TAI), YEARS + "2057-01-01T00:00:03.000000000Z"),
        (ModifiedJulianDate(10**6, 0, TimeSystem.TDB), YEARS + "4596-10-12T23:58:50.8"),
        (ModifiedJulianDate(10**12, 0, TimeSystem.GPS), YEARS + "2147483647-"),
        # 1957, 1858 and beyond the Earth-orientation rows: no UTC to count a day of year in.
        (ModifiedJulianDate(35845, 0, TimeSystem.TT), "TLE epoch 1957-01-07T00:00:00.000000000 TT has no UTC: "),
        (ModifiedJulianDate(0, 0, TimeSystem.GPS), "TLE epoch 1858-11-17T00:00:00.000000000 GPS has no UTC: "),
        (ModifiedJulianDate(60310, 0, TimeSystem.UT1), "TLE epoch 2024-01-01T00:00:00.000000000 UT1 has no UTC: "),
    ],
)
def test_epochs_without_a_two_digit_year_in_utc_fail_by_name(epoch, message):
    # An ingested set keeps its epoch's system and the writer refuses it; a satellite's state
    # is refused when the set is made.
    for made in (ingested, lambda e: satellite_at(e).to_tle(KeplerianType.Osculating)):
        with pytest.raises(ValueError, match="^" + re.escape(message)):
            made(epoch).line1
