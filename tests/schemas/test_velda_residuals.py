"""Residual reports of external records against one external element set
(`get_velda_residuals`): row order and keys, echoes, logs, failures, and the residuals against
numpy geometry on python-sgp4 states."""

import copy
import logging
import math

import numpy as np
import pytest
from sgp4.api import WGS72, Satrec

from norvane.schemas import get_velda_residuals, velda_data_to_observations
from support.observation_geometry import angles, light_time, retarded

LOGGER = "norvane.bindings.schemas.residuals"
MU_WGS72 = 398600.8
A_KM = 6790.0
ELSET = {
    "id": "elset-1",
    "satellite_id": "sat-1",
    "epoch": "2017-01-01T06:00:00Z",
    "type": "SGP4 with Kozai mean motion",
    "semi_major_axis": A_KM,
    "inclination": 51.6,
    "raan": 247.46,
    "eccentricity": 0.0007,
    "argument_of_perigee": 130.5,
    "mean_anomaly": 325.0,
    "mean_motion_dot": 0.0,
    "mean_motion_dot_dot": 0.0,
    "b_star": 0.0,
    "ballistic_coefficient": 0.0,
    "srp_coefficient": 0.0,
    "user_id": "u-1",
}
SITE = {"sensor_latitude": 32.5, "sensor_longitude": -106.6, "sensor_altitude": 1.5}
KEYS = [
    "satellite_id", "observation_id", "elset_id", "elset_username", "elset_user_group_name", "epoch", "total_error",
    "visual_magnitude", "review_status", "type", "range", "range_rate", "right_ascension", "declination",
    "right_ascension_rate", "declination_rate", "tdoa", "fdoa",
]  # fmt: skip


def satrec():
    sat = Satrec()
    no_kozai = math.sqrt(MU_WGS72 / A_KM**3) * 60.0  # rad/min
    deg = math.pi / 180.0
    epoch = 57754.25 - 33281.0  # days since 1949 December 31 00:00 UT
    sat.sgp4init(
        WGS72, "a", 99999, epoch, 0.0, 0.0, 0.0, 0.0007, 130.5 * deg, 51.6 * deg, 325.0 * deg, no_kozai, 247.46 * deg
    )
    return sat


def epoch_text(minutes):
    seconds = round(6 * 3600 + minutes * 60)
    return f"2017-01-01T{seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}Z"


def optical(i, minutes, ra=0.0, dec=0.0, **more):
    return {"id": f"o{i}", "epoch": epoch_text(minutes), "telescope_id": "T", "right_ascension": ra,
            "declination": dec, "angular_noise": 0.001, **SITE, **more}  # fmt: skip


def truth(minutes):
    """Right ascension, declination [deg] and range [km] of the satellite from the site, light
    time included, with python-sgp4 states and the site state norvane puts on the observation."""
    [o] = velda_data_to_observations({"optical": [optical(0, minutes)]})
    site = np.array(tuple(o.topocentric_state.origin_state.position))
    error, r, v = satrec().sgp4(2400000.5 + 57754, (6 * 60 + minutes) / 1440.0)
    assert error == 0
    rho = retarded(np.array(r) - site, np.array(v))
    ra, dec = angles(rho)
    return math.degrees(ra), math.degrees(dec), float(np.linalg.norm(rho))


def test_residuals_against_independent_geometry():
    minutes = [0.0, 3.0, 7.5]
    records = []
    for i, m in enumerate(minutes):
        ra, dec, _ = truth(m)
        records.append(optical(i, m, ra=ra + 0.01, dec=dec - 0.02))
    rows = get_velda_residuals(ELSET, {"optical": records})
    for row in rows:
        assert row["right_ascension"] == pytest.approx(0.01, abs=1e-6)
        assert row["declination"] == pytest.approx(-0.02, abs=1e-6)
        assert row["total_error"] > 0.0 and row["range"] is None


def test_row_order_keys_and_echoes(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    ra, dec, rng = truth(1.0)
    envelope = {
        "rf": [
            {
                "id": "f0",
                "epoch": epoch_text(2),
                "antenna_id": "F",
                "range_rate": 1.0,
                "frequency": 1e9,
                "snr": 3.0,
                **SITE,
            }
        ],
        "doa": [],
        "radar": [{"id": "r0", "epoch": epoch_text(1), "antenna_id": "A", "range": rng + 0.5, **SITE}],
        "optical": [
            optical(0, 1.0, ra, dec, visual_magnitude=12.5, review_status="OK"),
            optical(1, 0.0, ra, dec, epoch="2017-01-01T06:00:00.5000Z"),
        ],  # fmt: skip
    }
    before = copy.deepcopy(envelope)
    rows = get_velda_residuals(ELSET, envelope)
    assert envelope == before
    assert [r["observation_id"] for r in rows] == ["o0", "o1", "r0", "f0"]
    assert all(list(r) == KEYS for r in rows)
    assert [r["type"] for r in rows] == ["optical", "optical", "radar", "rf"]
    assert rows[1]["epoch"] == "2017-01-01T06:00:00.5000Z"
    assert (rows[0]["visual_magnitude"], rows[0]["review_status"], rows[2]["visual_magnitude"]) == (12.5, "OK", None)
    assert all(
        (r["satellite_id"], r["elset_id"], r["elset_username"], r["elset_user_group_name"])
        == ("sat-1", "elset-1", "u-1", None)
        for r in rows
    )
    assert rows[2]["range"] is not None and rows[2]["total_error"] is not None
    rf = rows[3]
    assert isinstance(rf["range_rate"], float)
    assert all(rf[k] is None for k in ("total_error", "range", "right_ascension", "declination", "right_ascension_rate",
                                        "declination_rate", "tdoa", "fdoa", "visual_magnitude"))  # fmt: skip
    quiet = copy.deepcopy(envelope)
    quiet["rf"][0].update(frequency=5.0, bandwidth=2.0, frequency_shift=9.0, snr=None)
    assert get_velda_residuals(ELSET, quiet)[3] == rf
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages[0] == "calculating 4 residuals for satellite sat-1 (2 optical / 1 radar / 0 doa / 1 rf)"
    assert messages[1] == "successfully calculated 4 residuals for satellite sat-1"


def test_empty_input_still_builds_the_satellite(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert get_velda_residuals(ELSET, {}) == []
    assert get_velda_residuals(ELSET, {"rf": None, "optical": []}) == []
    with pytest.raises(ValueError):
        get_velda_residuals({**ELSET, "type": "osculating", "eccentricity": 1.0}, {})
    one = get_velda_residuals(ELSET, {"optical": [optical(0, 1.0, 10.0, 10.0)] * 2})
    assert len(one) == 2 and one[0] == one[1]


def test_failures(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(TypeError, match="argument 'velda_elset'"):
        get_velda_residuals([], {})
    with pytest.raises(TypeError, match="argument 'velda_observations'"):
        get_velda_residuals(ELSET, None)
    with pytest.raises(TypeError, match="PyList"):
        get_velda_residuals(ELSET, {"rf": ()})
    with pytest.raises(KeyError, match="antenna_id"):
        get_velda_residuals(ELSET, {"rf": [{"id": "f", "epoch": "x"}]})
    with pytest.raises(KeyError, match="b_star"):
        get_velda_residuals({k: v for k, v in ELSET.items() if k != "b_star"}, {})
    assert not [r for r in caplog.records if r.name == LOGGER]
    records = [optical(0, 1.0), optical(1, 2.0, epoch="not an epoch"), optical(2, 3.0)]
    with pytest.raises(ValueError) as raised:
        get_velda_residuals(ELSET, {"optical": records, "radar": []})
    errors = [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]
    assert len(errors) == 1
    assert errors[0].getMessage() == (
        f"failed to calculate 3 residuals for satellite sat-1 (3 optical / 0 radar / 0 doa / 0 rf): {raised.value}"
    )


def test_records_naming_another_object_are_refused():
    # Records of another satellite were judged against this element set and reported as its rows,
    # with residuals of tens of degrees and no warning.
    ra, dec, rng = truth(1.0)
    own = optical(0, 1.0, ra, dec, satellite_id="sat-1")
    unnamed = optical(1, 1.0, ra, dec)
    assert [row["declination"] for row in get_velda_residuals(ELSET, {"optical": [own, unnamed]})] == [
        pytest.approx(0.0, abs=1e-6)
    ] * 2
    other_radar = {"id": "r7", "epoch": epoch_text(1), "antenna_id": "A", "range": rng, "satellite_id": "sat-2", **SITE}
    for envelope, named in [
        (
            {"optical": [own, optical(2, 1.0, ra, dec, satellite_id="sat-2")]},
            "optical record o2 names satellite 'sat-2'",
        ),
        ({"optical": [own], "radar": [other_radar]}, "radar record r7 names satellite 'sat-2'"),
        ({"optical": [optical(3, 1.0, ra, dec, satellite_id="sat-10")]}, "optical record o3 names satellite 'sat-10'"),
    ]:
        with pytest.raises(ValueError, match=f"^{named}, not the element set's satellite 'sat-1'$"):
            get_velda_residuals(ELSET, envelope)


@pytest.mark.parametrize(
    "record, error, text",
    [
        # id, epoch and review status before the payload's keys, which follow in its own order.
        ({"id": "f", "satellite_id": 7}, KeyError, "'epoch'"),
        ({"id": "f", "epoch": "x", "review_status": 1}, TypeError, "int"),
        ({"id": "f", "epoch": "x", "antenna_id": "a", "bandwidth": "wide"}, TypeError, "str"),
        ({"id": "f", "epoch": "x", "antenna_id": "a", "snr": 1.0}, KeyError, "'sensor_latitude'"),
    ],
)
def test_radio_frequency_records_are_read_key_by_key(record, error, text):
    with pytest.raises(error, match=text):
        get_velda_residuals(ELSET, {"rf": [record]})


def test_control_characters_of_ids_are_escaped_in_log_lines(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    get_velda_residuals({**ELSET, "satellite_id": "sat\n1\x1b"}, {})
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages[0] == "calculating 0 residuals for satellite sat\\n1\\x1b (0 optical / 0 radar / 0 doa / 0 rf)"


def test_radar_range_and_range_rate_are_geometric_at_the_record_epoch():
    """Only the angle channels are light-time corrected: a radar range is compared with the
    geometric site-to-satellite distance at the record epoch. A one-way light-time (retarded)
    reference range differs by the satellite's line-of-sight motion during the light time, some
    0.1 km in LEO, which is the whole gap between such a reference and the reported residual."""
    for minutes in (0.0, 1.0, 5.0, 9.0):
        [o] = velda_data_to_observations({"optical": [optical(0, minutes)]})
        site = o.topocentric_state.origin_state
        error, r, v = satrec().sgp4(2400000.5 + 57754, (6 * 60 + minutes) / 1440.0)
        assert error == 0
        rho = np.array(r) - np.array(tuple(site.position))
        rho_dot = np.array(v) - np.array(tuple(site.velocity))
        geometric = float(np.linalg.norm(rho))
        rate = float(rho @ rho_dot) / geometric
        record = {"id": "r", "epoch": epoch_text(minutes), "antenna_id": "A", "range": geometric + 0.5,
                  "range_rate": rate - 0.01, **SITE}  # fmt: skip
        [row] = get_velda_residuals(ELSET, {"radar": [record]})
        assert row["range"] == pytest.approx(0.5, abs=1e-8)
        assert row["range_rate"] == pytest.approx(-0.01, abs=1e-11)
        one_way = float(np.linalg.norm(retarded(rho, np.array(v))))
        tau = light_time(rho, np.array(v))
        assert geometric - one_way == pytest.approx(float(rho @ np.array(v)) / geometric * tau, rel=1e-3)
        assert 0.05 < abs(geometric - one_way) < 0.2


@pytest.mark.parametrize("epoch", ["2017-02-29T06:00:00Z", "2017-01-01T06:00:60Z"])
def test_detection_records_at_a_day_or_second_that_does_not_exist_are_refused(epoch):
    with pytest.raises(ValueError, match=epoch):
        velda_data_to_observations({"optical": [optical(0, 0.0, epoch=epoch)]})


def test_records_no_detection_can_have_get_no_row_and_are_counted(caplog):
    """One record with a NaN site or a negative range failed the whole report (or gave a row of
    NaN residuals); now it gets no row, and the log counts it with its reason."""
    caplog.set_level(logging.DEBUG)
    import norvane

    previous = norvane.get_native_log_level()
    norvane.set_native_log_level("debug")
    try:
        ra, dec, rng = truth(1.0)
        radar = {"id": "r0", "epoch": epoch_text(1), "antenna_id": "A", "range": rng, **SITE}
        rf = {"id": "f0", "epoch": epoch_text(1), "antenna_id": "A", "range_rate": 1.0, **SITE}
        envelope = {
            "optical": [optical(0, 1.0, ra, dec), optical(1, 1.0, ra, dec, sensor_latitude=math.nan),
                        optical(2, 1.0, ra, 95.0)],
            "radar": [radar, {**radar, "id": "r1", "range": -5.0}],
            "rf": [{**rf, "range_rate_noise": -1.0}, rf],
        }  # fmt: skip
        rows = get_velda_residuals(ELSET, envelope)
    finally:
        norvane.set_native_log_level(previous)
    assert [row["observation_id"] for row in rows] == ["o0", "r0", "f0"]
    assert rows[0]["declination"] == pytest.approx(0.0, abs=1e-6)
    assert rows[1]["range"] == pytest.approx(0.0, abs=0.5)
    messages = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    assert [m for level, m in messages if level == "WARNING"] == [
        "residuals: 2 of 3 optical records left out with values no detection can have; first: sensor_latitude of "
        "observation 'o1' is not finite (nan)",
        "residuals: 1 of 2 radar records left out with values no detection can have; first: range of observation "
        "'r1' is negative (-5)",
        "residuals: 1 of 2 rf records left out with values no detection can have; first: range_rate_noise of "
        "observation 'f0' is negative (-1)",
    ]
    assert ("DEBUG", "residuals: leaving out optical record: declination of observation 'o2' is outside -90 to 90 "
            "deg (95)") in messages  # fmt: skip
    assert messages[-1] == ("INFO", "successfully calculated 3 residuals for satellite sat-1")
