"""The SP3-c writer through Ephemeris.to_sp3_*: the document re-read by a column parser written
here (calendar, GPS week and seconds against ERFA, km positions, dm/s velocities, the rotation of
TEME knots), the fixed header, and the refusals."""

import math

import erfa
import numpy as np
import pytest

from norvane.elements import CartesianState, CartesianVector, Ephemeris
from norvane.enums import PerformancePriority, ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

UTC0 = ModifiedJulianDate(57750, 0, TimeSystem.UTC)  # inside the Earth-orientation fixture


def knot(epoch, position, velocity=(0.1, 7.5, 1.0), frame=ReferenceFrame.ITRF):
    v = CartesianVector(*velocity) if velocity is not None else None
    return CartesianState(epoch, frame, CartesianVector(*position), v)


def parse(text):
    """The document by fixed columns, as a reader of the format would take it."""
    lines = text.split("\n")
    assert lines[-1] == "" and lines[-2] == "EOF"
    header, body = lines[:22], lines[22:-2]
    h1, h2 = header[0], header[1]
    doc = {
        "start": (int(h1[3:7]), int(h1[8:10]), int(h1[11:13]), int(h1[14:16]), int(h1[17:19]), float(h1[20:31])),
        "epochs": int(h1[32:39]),
        "tags": (h1[40:45], h1[46:51], h1[52:55], h1[56:60]),
        "week": int(h2[3:7]),
        "seconds_of_week": float(h2[8:23]),
        "interval": float(h2[24:38]),
        "mjd": int(h2[39:44]),
        "fraction": float(h2[45:60]),
        "header": header,
        "records": [],
    }
    assert len(body) % 3 == 0
    for k in range(0, len(body), 3):
        e, p, v = body[k : k + 3]
        assert e[:3] == "*  " and p[0] == "P" and v[0] == "V"
        fields = lambda line: [float(line[4 + 14 * i : 4 + 14 * (i + 1)]) for i in range(4)]  # noqa: E731
        doc["records"].append(
            {
                "calendar": (int(e[3:7]), int(e[8:10]), int(e[11:13]), int(e[14:16]), int(e[17:19]), float(e[20:31])),
                "sat": (p[1:4], v[1:4]),
                "p": fields(p),
                "v": fields(v),
            }
        )
    return doc


def gps_week_and_seconds(utc):
    """GPS week and seconds of week of a UTC epoch by ERFA (GPS = TAI - 19 s)."""
    tai1, tai2 = erfa.utctai(2400000.5 + utc.days, utc.nanoseconds / 86400e9)
    days_since_origin = (tai1 - 2444244.5) + tai2 - 19.0 / 86400.0
    week = math.floor(days_since_origin / 7.0)
    return week, (days_since_origin - 7 * week) * 86400.0


def test_itrf_knots_are_written_unchanged_with_gps_calendar_and_week():
    epochs = [UTC0 + TimeSpan.from_seconds(60.0 * k) for k in range(5)]
    knots = [knot(t, (7000.0 + k, -1234.5678901, 0.25 * k), (7.5, -0.001 * k, 0.0)) for k, t in enumerate(epochs)]
    doc = parse(Ephemeris.from_teme_states("x", knots).to_sp3_string("L01"))

    assert doc["epochs"] == 5 and doc["tags"] == ("ORBIT", "IGS20", "FIT", " NRV")
    assert doc["interval"] == 60.0
    week, sow = gps_week_and_seconds(UTC0)
    assert (doc["week"], doc["seconds_of_week"]) == (week, pytest.approx(sow, abs=1e-6))  # a double MJD of days
    gps = UTC0.to_system(TimeSystem.GPS)
    assert doc["mjd"] == gps.days and doc["fraction"] == pytest.approx(gps.nanoseconds / 86400e9, abs=1e-11)

    for k, (record, epoch) in enumerate(zip(doc["records"], epochs)):
        c = epoch.to_system(TimeSystem.GPS).to_calendar_components()
        assert record["calendar"][:5] == (c.year, c.month, c.day, c.hour, c.minute)
        assert record["calendar"][5] == pytest.approx(c.second, abs=1e-8)
        assert record["sat"] == ("L01", "L01")
        assert record["p"] == [7000.0 + k, -1234.567890, 0.25 * k, 999999.999999]
        assert record["v"] == pytest.approx([75000.0, -10.0 * k, 0.0, 999999.999999], abs=1e-6)


def test_calendar_edges_in_gps_time():
    first = ModifiedJulianDate(60310, 0, TimeSystem.GPS)  # 2024-01-01 00:00:00 GPS
    late = ModifiedJulianDate(60310, 86399_500_000_000, TimeSystem.GPS)
    text = Ephemeris.from_teme_states("x", [knot(first, (7000, 0, 0)), knot(late, (7000, 0, 0))]).to_sp3_string("G01")
    lines = text.split("\n")
    assert lines[0].startswith("#cV2024  1  1  0  0  0.00000000       2 ORBIT IGS20 FIT  NRV")
    assert lines[1] == "## 2295  86400.00000000 86399.50000000 60310 0.0000000000000"
    assert lines[-5] == "*  2024  1  1 23 59 59.50000000"

    single = Ephemeris("x", knot(first, (7000, 0, 0))).to_sp3_string("G01").split("\n")
    assert single[1][24:38] == "    0.00000000"
    assert len(single) == 22 + 3 + 2


@pytest.mark.parametrize(
    "before_minute_ns, want_line, want_mjd_line",
    [
        # Within 5 ns of the minute: the 10 ns field rounds up into the next day, never second 60.
        (4, "*  2024  1  2  0  0  0.00000000", "## 2295 172800.00000000     0.00000000 60311 0.0000000000000"),
        (1, "*  2024  1  2  0  0  0.00000000", "## 2295 172800.00000000     0.00000000 60311 0.0000000000000"),
        # Outside the half step the second stays below the minute.
        (6, "*  2024  1  1 23 59 59.99999999", "## 2295 172799.99999999     0.00000000 60310 0.9999999999999"),
    ],
)
def test_epochs_next_to_a_whole_minute_round_before_the_calendar_split(before_minute_ns, want_line, want_mjd_line):
    epoch = ModifiedJulianDate(60310, 86_400_000_000_000 - before_minute_ns, TimeSystem.GPS)
    lines = Ephemeris("x", knot(epoch, (7000, 0, 0))).to_sp3_string("G01").split("\n")
    assert lines[22] == want_line
    assert lines[1] == want_mjd_line
    # The first header line names the same instant as the first epoch line.
    assert lines[0][3:31] == want_line[3:31]


def test_header_is_fixed():
    lines = Ephemeris("x", knot(UTC0, (7000, 0, 0))).to_sp3_string("L01").split("\n")
    assert lines[2] == "+    1   L01" + "  0" * 16
    assert lines[3:7] == ["+        " + "  0" * 17] * 4
    assert lines[7:12] == ["++       " + "  0" * 17] * 5
    assert all(len(line) == 60 for line in lines[2:18])
    assert lines[16] == lines[17] == "%i    0    0    0    0      0      0      0      0         0"
    assert [line[:2] for line in lines[18:22]] == ["/*"] * 4
    assert lines[22].startswith("*  ")


def test_teme_knots_are_rotated_to_itrf():
    teme = [
        knot(UTC0 + TimeSpan.from_seconds(600.0 * k), (6000.0, 3000.0, 1500.0), (1.0, 6.0, 3.0), ReferenceFrame.TEME)
        for k in range(3)
    ]
    ephemeris = Ephemeris.from_teme_states("x", teme)
    doc = parse(ephemeris.to_sp3_string("L01"))
    for record, state in zip(doc["records"], teme):
        itrf = state.to_reference_frame(ReferenceFrame.ITRF, PerformancePriority.Speed)
        p = np.array(record["p"][:3])
        # A rotation keeps the radius and (to polar motion) the z component; the angle about z
        # is the sidereal angle at the epoch.
        assert np.linalg.norm(p) == pytest.approx(math.sqrt(6000.0**2 + 3000.0**2 + 1500.0**2), abs=2e-6)
        assert p == pytest.approx([itrf.position.x, itrf.position.y, itrf.position.z], abs=1e-4)
        assert np.array(record["v"][:3]) / 1e4 == pytest.approx(
            [itrf.velocity.x, itrf.velocity.y, itrf.velocity.z], abs=1e-7
        )
    assert doc["records"][0]["p"][:3] != doc["records"][1]["p"][:3]


def test_bytes_and_file_carry_the_same_text(tmp_path):
    ephemeris = Ephemeris("x", knot(UTC0, (7000, 0, 0)))
    text = ephemeris.to_sp3_string("É01")  # three characters, four bytes
    assert text.split("\n")[2].startswith("+    1   É01")
    assert ephemeris.to_sp3_bytes("É01") == text.encode()
    path = tmp_path / "out.sp3"
    path.write_text("older and longer content " * 100)
    ephemeris.to_sp3_file(str(path), "É01")
    assert path.read_bytes() == text.encode()
    with pytest.raises(OSError, match="^I/O error while writing SP3 file: "):
        ephemeris.to_sp3_file(str(tmp_path), "L01")


@pytest.mark.parametrize("sat_id", ["\n*\n", "L\x1b1", "\x00L1", "L\x7f1", "L\x851", "L\u20281"])
def test_satellite_id_must_not_hold_line_breaks_or_control_characters(sat_id):
    """ "\n*\n" would write an epoch-line record break into every position record."""
    with pytest.raises(ValueError) as raised:
        Ephemeris("x", knot(UTC0, (7000, 0, 0))).to_sp3_string(sat_id)
    assert str(raised.value).startswith("SP3 satellite id must not contain line breaks or control characters, got ")
    assert "\n" not in str(raised.value)


@pytest.mark.parametrize("sat_id", ["L0", "L012", ""])
def test_satellite_id_must_be_three_characters(sat_id):
    with pytest.raises(ValueError) as raised:
        Ephemeris("x", knot(UTC0, (7000, 0, 0))).to_sp3_string(sat_id)
    assert str(raised.value) == f'SP3 satellite id must be exactly 3 characters, got "{sat_id}"'


@pytest.mark.parametrize(
    "bad, message",
    [
        (knot(UTC0, (7000, 0, 0), None), "Cannot write SP3: state 1 has no velocity"),
        (knot(UTC0, (7000, math.nan, 0)), "Cannot write SP3: state 1 has a non-finite position or velocity"),
        (knot(UTC0, (7000, 0, 0), (0, math.inf, 0)), "Cannot write SP3: state 1 has a non-finite position or velocity"),
        (
            knot(UTC0, (7000, 0, 0), frame=ReferenceFrame.J2000),
            "SP3 TEME->ITRF frame conversion failed: SP3 export requires TEME (or ITRF) ephemeris states; got J2000",
        ),
        # Wider than the 14-column field, a value would run into the one before it.
        (
            knot(UTC0, (1e8, 0, 0)),
            "Cannot write SP3: the position x of state 1, 100000000 km, does not fit its 14-column field",
        ),
        (
            knot(UTC0, (7000, -1e6, 0)),
            "Cannot write SP3: the position y of state 1, -1000000 km, does not fit its 14-column field",
        ),
        (
            knot(UTC0, (7000, 0, 9999999.9999996)),
            "Cannot write SP3: the position z of state 1, 9999999.9999996 km, does not fit its 14-column field",
        ),
        (
            knot(UTC0, (7000, 0, 0), (0, 0, 1000.0)),
            "Cannot write SP3: the velocity z of state 1, 10000000 dm/s, does not fit its 14-column field",
        ),
    ],
)
def test_knots_the_format_cannot_carry_are_refused(bad, message):
    good = knot(UTC0 - TimeSpan.from_seconds(60.0), (7000, 0, 0))
    ephemeris = Ephemeris.from_teme_states("x", [good, bad])
    with pytest.raises(ValueError) as raised:
        ephemeris.to_sp3_string("L01")
    assert str(raised.value).startswith(message)


def test_the_widest_values_that_fit_read_back_by_column():
    widest = knot(UTC0, (9999999.999999, -999999.999999, 0), (999.9999999999, -99.9999999999, 0))
    record = parse(Ephemeris("x", widest).to_sp3_string("L01"))["records"][0]
    assert record["p"][:3] == [9999999.999999, -999999.999999, 0.0]
    assert record["v"][:3] == [9999999.999999, -999999.999999, 0.0]


def test_teme_outside_earth_orientation_coverage_fails():
    far = knot(ModifiedJulianDate(40000, 0, TimeSystem.UTC), (7000, 0, 0), frame=ReferenceFrame.TEME)
    with pytest.raises(ValueError, match="^SP3 TEME->ITRF frame conversion failed: "):
        Ephemeris("x", far).to_sp3_string("L01")
