"""Sensor audits of external records (`audit_velda_doa`, `audit_velda_radar`,
`audit_velda_optical`, `audit_velda_sensors`): statistics against numpy and scipy, a fleet with
injected per-sensor bias and noise, windows and verdicts at their exact bounds, block layout, logs,
failures, and independence from the thread count."""

import copy
import logging
import math
import re
import resource
import time
import uuid

import numpy as np
import pytest
from scipy.stats import median_abs_deviation

from norvane.constants import MAD_TO_SIGMA
from norvane.schemas import audit_velda_doa, audit_velda_optical, audit_velda_radar, audit_velda_sensors
from norvane.time import TimeSpan
from support.velda_fleet import ELSETS, MEDIAN_EFFICIENCY, Fleet, epoch_text, site_keys

AUDIT = "norvane.bindings.schemas.audit"
SAMPLE = "norvane.schemas.audit_sample"
ZERO = TimeSpan(0, 0)
DAY = TimeSpan(1, 0)
HEAD = ["id", "sensor_id", "sensor_type", "audit_type", "uncorrelated_observation_count",
        "correlated_observation_count", "observed_satellite_count", "first_epoch", "last_epoch"]  # fmt: skip


def seconds(s):
    return TimeSpan(0, round(s * 1e9))


def radar(i, ns, antenna="A", **more):
    """An uncorrelated radar record at 06:00 + `ns` nanoseconds (no satellite, no residual)."""
    return {"id": f"r{i}", "epoch": epoch_text(ns), "antenna_id": antenna, "range": 1000.0, **site_keys("R1"), **more}


def delayed(i, ns, delay_ns, antenna="A", **more):
    """An uncorrelated radar record whose ingest delay is exactly `delay_ns` nanoseconds."""
    return radar(i, ns, antenna, creation_epoch=epoch_text(ns + delay_ns), **more)


def field_keys(fields, with_status=True):
    keys = []
    for f in fields:
        keys += [f"{f}_bias", f"{f}_noise"] + ([f"{f}_status"] if with_status and f != "ingest_delay" else [])
    return keys


def ulps(a, b):
    return abs(a - b) / math.ulp(max(abs(a), abs(b)))


@pytest.fixture(scope="module")
def radar_fleet():
    fleet = Fleet(2024)
    one = fleet.radar("R1", 5000, range_bias=0.05, range_sigma=0.1, rate_bias=-0.002, rate_sigma=0.01)
    two = fleet.radar("R2", 5000, range_bias=-0.2, range_sigma=0.03, rate_bias=0.004, rate_sigma=0.002)
    return {"R1": one, "R2": two}


def test_radar_fleet_recovers_each_sensors_bias_and_noise(radar_fleet):
    records = radar_fleet["R2"][0] + radar_fleet["R1"][0]
    blocks = audit_velda_radar(ELSETS, records, ZERO, ZERO)
    assert [b["sensor_id"] for b in blocks] == ["R1", "R2"]
    injected = {"R1": (0.05, 0.1, -0.002, 0.01), "R2": (-0.2, 0.03, 0.004, 0.002)}
    for block in blocks:
        _, d_range, d_rate = radar_fleet[block["sensor_id"]]
        range_bias, range_sigma, rate_bias, rate_sigma = injected[block["sensor_id"]]
        n = len(d_range)
        assert (block["correlated_observation_count"], block["observed_satellite_count"]) == (n, 2)
        # The residuals are read from a 60 s cubic cache, some 0.3 m and 0.01 m/s from direct states.
        assert block["range_bias"] == pytest.approx(np.median(d_range), abs=5e-4)
        assert block["range_noise"] == pytest.approx(median_abs_deviation(d_range) * MAD_TO_SIGMA, abs=5e-4)
        assert block["range_rate_bias"] == pytest.approx(np.median(d_rate), abs=2e-5)
        assert block["range_rate_noise"] == pytest.approx(median_abs_deviation(d_rate) * MAD_TO_SIGMA, abs=2e-5)
        for bias, sigma, got_bias, got_noise in [
            (range_bias, range_sigma, block["range_bias"], block["range_noise"]),
            (rate_bias, rate_sigma, block["range_rate_bias"], block["range_rate_noise"]),
        ]:
            assert abs(got_bias - bias) < 4 * MEDIAN_EFFICIENCY * sigma / math.sqrt(n)
            assert got_noise == pytest.approx(sigma, rel=0.05)
        assert all(block[k] is None for k in ("angular_bias", "angular_noise", "ingest_delay_bias"))
        assert block["audit_type"] == "baseline" and block["status"] == "nominal"


def test_records_no_detection_can_have_are_left_out_and_counted_with_their_reason(radar_fleet, caplog, native_debug):
    """A record with a NaN range or a latitude past the pole was scored (or failed the whole audit
    through its residual): it is left out, and the log counts it with its reason."""
    caplog.set_level(logging.DEBUG)
    records = copy.deepcopy(radar_fleet["R1"][0][:501])
    [clean] = audit_velda_radar(ELSETS, records, ZERO, ZERO)
    bad = [
        dict(records[0], id="x0", range=math.nan),
        dict(records[0], id="x1", range=-math.inf),
        dict(records[0], id="x2", range=-5.0),
        dict(records[0], id="x3", sensor_latitude=95.0),
        dict(records[0], id="x4", sensor_altitude=1e12),
    ]
    missing = {k: v for k, v in records[1].items() if k != "range"} | {"id": "norange"}
    caplog.clear()
    [dirty] = audit_velda_radar(ELSETS, bad[:2] + records + [missing] + bad[2:], ZERO, ZERO)
    # The record without a range still counts and feeds the range-rate pool; the five are gone.
    assert dirty["correlated_observation_count"] == clean["correlated_observation_count"] + 1
    assert (dirty["range_bias"], dirty["range_noise"]) == (clean["range_bias"], clean["range_noise"])
    assert dirty["range_rate_bias"] != clean["range_rate_bias"]
    messages = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == AUDIT]
    reasons = [
        "range of observation 'x0' is not finite (nan)",
        "range of observation 'x1' is not finite (-inf)",
        "range of observation 'x2' is negative (-5)",
        "sensor_latitude of observation 'x3' is outside -90 to 90 deg (95)",
        "sensor_altitude of observation 'x4' is outside the Earth's neighbourhood of -12 to 1500000 km (1000000000000)",
    ]
    assert [m for level, m in messages if level == "DEBUG" and "leaving out" in m] == [
        f"audit: leaving out radar record: {reason}" for reason in reasons
    ]
    assert (
        "WARNING",
        f"audit: 5 of 507 radar records left out with values no detection can have; first: {reasons[0]}",
    ) in messages
    # The fleet audit leaves them out the same way, family by family.
    caplog.clear()
    optical_bad = {"id": "o", "epoch": records[0]["epoch"], "telescope_id": "T", "right_ascension": 0.0,
                   "declination": math.nan, "angular_noise": 1.0, **site_keys("T1")}  # fmt: skip
    blocks = audit_velda_sensors(ELSETS, {}, {"radar": bad + records, "optical": [optical_bad]}, ZERO, ZERO)
    assert [b["sensor_id"] for b in blocks] == ["R1"]
    assert blocks[0]["correlated_observation_count"] == clean["correlated_observation_count"]
    warnings = [
        m
        for level, m in ((r.levelname, r.getMessage()) for r in caplog.records if r.name == AUDIT)
        if level == "WARNING"
    ]
    assert warnings == [
        "audit: 1 of 1 optical records left out with values no detection can have; first: declination of "
        "observation 'o' is not finite (nan)",
        f"audit: 5 of 506 radar records left out with values no detection can have; first: {reasons[0]}",
    ]


def test_optical_angles_and_doa_differences_against_numpy():
    fleet = Fleet(7)
    optical, separations = fleet.optical("T1", 5000, sigma_deg=0.001)
    [telescope] = audit_velda_optical(ELSETS, optical, ZERO, ZERO)
    assert list(telescope) == HEAD + field_keys(["time", "angular", "angular_rate", "ingest_delay"]) + ["status"]
    # The cache's 0.3 m in LEO is up to 2e-5 deg at the shortest ranges; a missing light time or a
    # misplaced site would be 1e-3 deg.
    assert telescope["angular_bias"] == pytest.approx(np.median(separations), abs=5e-6)
    assert telescope["angular_noise"] == pytest.approx(median_abs_deviation(separations) * MAD_TO_SIGMA, abs=5e-6)
    # An isotropic error of sigma per axis has a Rayleigh separation with median sigma * sqrt(2 ln 2).
    assert telescope["angular_bias"] == pytest.approx(0.001 * math.sqrt(2 * math.log(2)), rel=0.03)
    assert telescope["time_bias"] is not None and telescope["angular_rate_bias"] is None

    doa, tdoa = fleet.doa("R1", "R1b", 5000, bias=2e-7, sigma=1e-7)
    [antenna] = audit_velda_doa(ELSETS, doa, ZERO, ZERO)
    assert list(antenna) == HEAD + field_keys(["tdoa", "ingest_delay"]) + ["status"]
    assert antenna["tdoa_bias"] == pytest.approx(np.median(tdoa), abs=1e-11)
    assert antenna["tdoa_noise"] == pytest.approx(median_abs_deviation(tdoa) * MAD_TO_SIGMA, abs=1e-11)
    assert abs(antenna["tdoa_bias"] - 2e-7) < 4 * MEDIAN_EFFICIENCY * 1e-7 / math.sqrt(len(tdoa))
    assert antenna["tdoa_noise"] == pytest.approx(1e-7, rel=0.05)


def test_fleet_audit_pools_radar_and_doa_of_one_antenna(radar_fleet, caplog):
    caplog.set_level(logging.INFO)
    fleet = Fleet(11)
    doa, tdoa = fleet.doa("R1", "R1b", 2000, bias=-3e-7, sigma=1e-7)
    optical, _ = fleet.optical("T1", 500, sigma_deg=0.002)
    radar_records = radar_fleet["R1"][0]
    sensors = {"telescopes": [{"id": "T1", "x": 1}, {"id": "T-idle"}], "antennas": [{"id": "R1"}]}
    observations = {"optical": optical, "radar": radar_records, "doa": doa}
    blocks = audit_velda_sensors(ELSETS, sensors, observations, ZERO, ZERO)
    assert [(b["sensor_type"], b["sensor_id"]) for b in blocks] == [("telescope", "T1"), ("antenna", "R1")]
    telescope, antenna = blocks
    fields = ["range", "range_rate", "angular", "angular_rate", "tdoa", "ingest_delay"]
    assert list(antenna) == HEAD + field_keys(fields) + ["status"]
    assert antenna["correlated_observation_count"] == len(radar_records) + len(doa)
    [radar_only] = audit_velda_radar(ELSETS, radar_records, ZERO, ZERO)
    [doa_only] = audit_velda_doa(ELSETS, doa, ZERO, ZERO)
    [optical_only] = audit_velda_optical(ELSETS, optical, ZERO, ZERO)
    # One cache over all three families: the same grid as far as the windows agree, so the
    # statistics agree to the cache's interpolation differences.
    for key in ("range_bias", "range_noise", "range_rate_bias", "range_rate_noise"):
        assert antenna[key] == pytest.approx(radar_only[key], abs=5e-4)
    assert antenna["tdoa_bias"] == pytest.approx(doa_only["tdoa_bias"], abs=1e-11)
    assert antenna["tdoa_noise"] == pytest.approx(doa_only["tdoa_noise"], abs=1e-11)
    assert telescope["angular_bias"] == pytest.approx(optical_only["angular_bias"], abs=5e-6)
    assert abs(antenna["tdoa_bias"] + 3e-7) < 4 * MEDIAN_EFFICIENCY * 1e-7 / math.sqrt(len(tdoa))
    messages = [(r.name, r.getMessage()) for r in caplog.records if r.name in (AUDIT, SAMPLE)]
    assert messages[:2] == [
        (AUDIT, "auditing sensors: 2 telescopes / 1 antennas; 500 optical / 5000 radar / 2000 doa observations "
                "against 2 elsets"),
        (SAMPLE, "audit satellite cache: 2/2 satellites built"),
    ]  # fmt: skip
    assert (AUDIT, "audit_velda_sensors: collected 500 telescope samples, 7000 antenna samples") in messages


@pytest.mark.parametrize("count", [1000, 1001])
def test_pool_statistics_equal_numpy_and_scipy(count):
    """Ingest delays are exact (creation minus epoch in nanoseconds), so their pool is known bit
    for bit: the median and the scaled median absolute deviation match numpy and scipy to 1 ulp."""
    rng = np.random.default_rng(count)
    delays_ns = rng.integers(-5 * 10**11, 10**12, count)
    records = [delayed(i, 60 * 10**9 * (i % 300), int(d)) for i, d in enumerate(delays_ns)]
    [block] = audit_velda_radar([], records, ZERO, ZERO)
    # A span is kept as floor-normalised days and nanoseconds and read as days x 86400 + ns / 1e9.
    days, ns = np.divmod(delays_ns, 86_400 * 10**9)
    pool = days * 86400.0 + ns / 1e9
    assert ulps(block["ingest_delay_bias"], float(np.median(pool))) <= 1
    assert ulps(block["ingest_delay_noise"], float(median_abs_deviation(pool)) * MAD_TO_SIGMA) <= 1
    assert block["uncorrelated_observation_count"] == count and block["range_bias"] is None


@pytest.mark.parametrize(
    "delays_s, bias, noise",
    [
        ([1, 2, 3, 10], 2.5, 1.0 * MAD_TO_SIGMA),
        ([1, 3], 2.0, 1.482602218505602),
        ([-7], -7.0, 0.0),  # a negative median stays signed
        ([-4, -1, -2], -2.0, 1.0 * MAD_TO_SIGMA),
    ],
)
def test_small_pools(delays_s, bias, noise):
    records = [delayed(i, 0, d * 10**9) for i, d in enumerate(delays_s)]
    [block] = audit_velda_radar([], records, ZERO, ZERO)
    assert (block["ingest_delay_bias"], block["ingest_delay_noise"]) == (bias, noise)


def test_mad_to_sigma_is_the_normal_consistency_factor():
    from scipy.stats import norm

    assert ulps(MAD_TO_SIGMA, 1.0 / norm.ppf(0.75)) <= 1


def test_trend_window_and_baseline_history_at_the_nanosecond():
    last = 4 * 3600 * 10**9
    span = 3600 * 10**9
    records = [
        delayed(0, last - span - 1, 1),  # one nanosecond before the window start
        delayed(1, last - span, 2),  # exactly at the start: inside
        delayed(2, last, 3),
        delayed(3, 10**9, 4, antenna="B"),  # B's own latest epoch is far earlier
        delayed(4, 2 * 10**9, 5, antenna="B"),
    ]
    listed = [{"sensor_id": "A"}, {"sensor_id": "B"}]
    a, b = audit_velda_radar([], records, TimeSpan(0, span), DAY, listed)
    assert (a["uncorrelated_observation_count"], a["first_epoch"], a["last_epoch"]) == (
        2, "2017-01-01T09:00:00.000000000Z", "2017-01-01T10:00:00.000000000Z")  # fmt: skip
    assert (b["uncorrelated_observation_count"], b["audit_type"]) == (2, "trend")
    # Unlisted: the history (10:00 minus first sample) must reach full_span, and then all samples count.
    history = TimeSpan(0, last - (last - span - 1))
    assert [x["sensor_id"] for x in audit_velda_radar([], records[:3], history, history)] == ["A"]
    [whole] = audit_velda_radar([], records[:3], ZERO, history)
    assert (whole["audit_type"], whole["uncorrelated_observation_count"]) == ("baseline", 3)
    longer = TimeSpan(0, last - (last - span - 1) + 1)
    assert audit_velda_radar([], records[:3], ZERO, longer) == []
    # A single sample has no history; a zero full_span admits it, a negative latest_span empties trend windows.
    assert len(audit_velda_radar([], records[:1], ZERO, ZERO)) == 1
    assert audit_velda_radar([], records[:1], TimeSpan(-1, 0), ZERO, listed) == []
    [single] = audit_velda_radar([], records[:1], ZERO, ZERO, listed)
    assert single["first_epoch"] == single["last_epoch"]


def test_epochs_order_as_stored_across_time_systems():
    """S_last is the greatest epoch as stored (days, nanoseconds, system), so 06:00:30 TAI comes
    after 06:00:10 UTC although it is 17 s earlier; the baseline history converts, and is -17 s."""
    tai = radar(0, 0, epoch="2017-01-01T06:00:30 TAI", creation_epoch="2017-01-01T06:00:31 TAI")
    utc = radar(1, 0, epoch="2017-01-01T06:00:10Z", creation_epoch="2017-01-01T06:00:12Z")
    [trend] = audit_velda_radar([], [utc, tai], ZERO, ZERO, [{"sensor_id": "A"}])
    assert (trend["first_epoch"], trend["last_epoch"]) == (
        "2017-01-01T06:00:30.000000000 TAI", "2017-01-01T06:00:30.000000000 TAI")  # fmt: skip
    assert audit_velda_radar([], [utc, tai], ZERO, ZERO) == []
    [baseline] = audit_velda_radar([], [utc, tai], seconds(-17), seconds(-17))
    assert baseline["first_epoch"] == "2017-01-01T06:00:10.000000000Z"
    assert baseline["ingest_delay_bias"] == 1.5
    assert audit_velda_radar([], [utc, tai], seconds(-16.5), seconds(-16.5)) == []


@pytest.mark.parametrize(
    "limits, status",
    [
        ({}, "nominal"),
        ({"ingest_delay_noise": 0.0, "ingest_delay_bias": 0.0}, "nominal"),  # no verdict on ingest delay
        ({"range_bias": 0.0}, "nominal"),  # no expected noise, no bound
        ({"range_noise": 0.0}, "nominal"),  # noise 0 is not above 2 x 0; no expected bias
        ({"range_noise": 0.0, "range_bias": "bias"}, "nominal"),  # |bias| is not above |bias| + 0
        ({"range_noise": 0.0, "range_bias": "-bias"}, "nominal"),
        ({"range_noise": 0.0, "range_bias": "below"}, "degraded"),  # one ulp short
        ({"range_noise": math.nan, "range_bias": 0.0}, "nominal"),  # NaN trips nothing
        ({"range_noise": 0.0, "range_bias": math.nan}, "nominal"),
        ({"range_noise": -1.0, "range_bias": "bias"}, "degraded"),  # |B| + 2N below |bias|; noise above -2
    ],
)
def test_verdict_bounds_are_strict(limits, status):
    """A single correlated sample: its bias is its residual and its noise is exactly 0."""
    record = {"id": "r", "epoch": epoch_text(0), "antenna_id": "A", "satellite_id": "sat-1", "range": 7600.0,
              **site_keys("R1")}  # fmt: skip
    [base] = audit_velda_radar(ELSETS, [record], ZERO, ZERO)
    bias = base["range_bias"]
    assert base["range_noise"] == 0.0 and bias > 0
    named = {"bias": bias, "-bias": -bias, "below": math.nextafter(bias, 0.0)}
    entry = {"sensor_id": "A", **{k: named.get(v, v) if isinstance(v, str) else v for k, v in limits.items()}}
    [block] = audit_velda_radar(ELSETS, [record], ZERO, ZERO, [entry])
    assert (block["audit_type"], block["range_status"], block["status"]) == ("trend", status, status)
    assert all(block[f"{f}_status"] == "nominal" for f in ("range_rate", "angular", "angular_rate"))


def test_noise_bound_is_strict(radar_fleet):
    records = radar_fleet["R1"][0][:300]
    [base] = audit_velda_radar(ELSETS, records, ZERO, ZERO)
    noise = base["range_noise"]
    verdict = lambda n: audit_velda_radar(ELSETS, records, DAY, DAY, [{"sensor_id": "R1", "range_noise": n}])[0]  # noqa: E731
    assert verdict(noise / 2)["range_status"] == "nominal"
    assert verdict(math.nextafter(noise / 2, 0.0))["range_status"] == "degraded"
    assert verdict(math.nextafter(noise / 2, 0.0))["status"] == "degraded"


def test_block_order_ids_and_previous_output_passed_back():
    records = [delayed(i, i * 10**9, 10**9, antenna=a) for i, a in enumerate(["ab", "a", "B", "a", "\u00e9"])]
    first = audit_velda_radar([], records, ZERO, ZERO)
    assert [b["sensor_id"] for b in first] == ["B", "a", "ab", "\u00e9"]
    second = audit_velda_radar([], list(reversed(records)), ZERO, ZERO)
    assert all(uuid.UUID(b["id"]).version == 4 and len(b["id"]) == 36 for b in first + second)
    assert {b["id"] for b in first}.isdisjoint(b["id"] for b in second)
    assert [{**b, "id": None} for b in first] == [{**b, "id": None} for b in second]
    # A previous result as limits: every sensor becomes "trend", extra keys ignored.
    again = audit_velda_radar([], records, DAY, DAY, first)
    assert [b["audit_type"] for b in again] == ["trend"] * 4


@pytest.fixture
def native_debug():
    import norvane

    previous = norvane.get_native_log_level()
    norvane.set_native_log_level("debug")
    yield
    norvane.set_native_log_level(previous)


def test_sample_evaluation_edges(caplog, native_debug):
    caplog.set_level(logging.DEBUG)
    base = {"antenna_id": "A", "range": 7000.0, **site_keys("R1")}
    records = [
        {"id": "k", "epoch": epoch_text(0), "satellite_id": "sat-1", **base},
        {"id": "k2", "epoch": epoch_text(600 * 10**9), "satellite_id": "sat-1", **base},
        {"id": "unknown", "epoch": epoch_text(60 * 10**9), "satellite_id": "nobody", **base},
        {"id": "empty-id", "epoch": epoch_text(60 * 10**9), "satellite_id": "", **base},
        {"id": "u", "epoch": epoch_text(0), "creation_epoch": epoch_text(10**9), **base},
        # A site that is not finite: the record alone is left out, before any residual.
        {"id": "no\nsite", "epoch": epoch_text(0), "satellite_id": "sat-1", **base, "sensor_latitude": math.nan},
    ]
    bad = {**ELSETS[1], "satellite_id": "broken", "epoch": "not an epoch"}
    duplicate = {**ELSETS[0], "semi_major_axis": 9000.0}
    [block] = audit_velda_radar([ELSETS[0], duplicate, bad], records, ZERO, ZERO)
    assert (block["correlated_observation_count"], block["uncorrelated_observation_count"]) == (2, 1)
    [first_wins] = audit_velda_radar([ELSETS[0]], records, ZERO, ZERO)
    assert first_wins["range_bias"] == block["range_bias"]
    messages = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == SAMPLE]
    assert ("WARNING", "audit satellite cache: 1/2 satellites built, 1 skipped") in messages
    assert any(level == "DEBUG" and m.startswith("audit: skipping satellite broken; from_velda_elset failed: ")
               for level, m in messages)  # fmt: skip
    assert ("WARNING", "audit samples: 2/4 correlated observations retained, 2 dropped (uncached satellite or "
            "residual failure)") in messages  # fmt: skip
    assert not [m for level, m in messages if m.startswith("audit: dropping observation")]
    left_out = [r.getMessage() for r in caplog.records if r.name == AUDIT and "leaving out" in r.getMessage()]
    assert set(left_out) == {
        "audit: leaving out radar record: sensor_latitude of observation 'no\\nsite' is not finite (nan)"
    }
    # No element sets: every correlated observation is dropped, the uncorrelated one stays.
    [alone] = audit_velda_radar([], records, ZERO, ZERO)
    assert (alone["correlated_observation_count"], alone["uncorrelated_observation_count"]) == (0, 1)
    assert (alone["ingest_delay_bias"], alone["range_bias"]) == (1.0, None)
    # Without its ingest delay the uncorrelated sample fills no pool: no block.
    assert audit_velda_radar([], records[:4] + [radar(9, 0)], ZERO, ZERO) == []


def test_empty_and_failing_calls_log_as_they_should(caplog):
    caplog.set_level(logging.DEBUG)
    assert audit_velda_doa(ELSETS, [], ZERO, ZERO) == []
    with pytest.raises(ValueError, match=r"^latest_span must be <= full_span$"):
        audit_velda_doa(ELSETS, [], seconds(1), ZERO)
    audit = [r.getMessage() for r in caplog.records if r.name == AUDIT]
    assert audit[:2] == ["auditing 0 doa observations against 2 elsets", "audit_velda_doa: collected 0 samples"]
    assert [r.getMessage() for r in caplog.records if r.name == SAMPLE][:2] == [
        "audit satellite cache: 2/2 satellites built", "audit samples: 0/0 correlated observations retained"]  # fmt: skip
    caplog.clear()
    records = [radar(0, 0), radar(1, 10**9, epoch="2017-13-45T00:00:00Z"), radar(2, 0)]
    # A record that does not convert wins over the inverted spans.
    with pytest.raises(ValueError) as raised:
        audit_velda_radar(ELSETS, records, seconds(1), ZERO)
    errors = [r for r in caplog.records if r.name == AUDIT and r.levelno == logging.ERROR]
    assert [e.getMessage() for e in errors] == [f"audit_velda_radar failed: {raised.value}"]
    assert "2017-13-45" in str(raised.value)
    caplog.clear()
    bad_creation = radar(0, 0, creation_epoch="yesterday\n")
    no_creation = radar(1, 0)
    audit_velda_radar([], [bad_creation, no_creation], ZERO, ZERO)
    warnings = [r.getMessage() for r in caplog.records if r.name == AUDIT and r.levelno == logging.WARNING]
    assert len(warnings) == 1
    assert warnings[0].startswith("ingest_delay: failed to parse creation_epoch 'yesterday\\n': ")
    caplog.clear()
    fleet_failure = {"optical": [{"id": "o", "epoch": "bad", "telescope_id": "T", "right_ascension": 0.0,
                                  "declination": 0.0, "angular_noise": 1.0, **site_keys("T1")}],
                     "radar": [radar(0, 0)]}  # fmt: skip
    with pytest.raises(ValueError) as raised:
        audit_velda_sensors(ELSETS, {}, fleet_failure, seconds(1), ZERO)
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [
        f"audit_velda_sensors failed: {raised.value}"]  # fmt: skip
    with pytest.raises(ValueError, match="latest_span must be <= full_span"):
        audit_velda_sensors(ELSETS, {"telescopes": None}, {"radar": [radar(0, 0)]}, seconds(1), ZERO)
    assert audit_velda_sensors(ELSETS, {}, {}, ZERO, ZERO) == []


def test_a_mistyped_epoch_caches_only_what_the_records_need(radar_fleet):
    """One record epoch moved by months once had every element set cached over the whole window
    (200 sets over six months: 3.65 GB, then MemoryError): only the satellites some record names
    are cached, each over the span its records need."""
    records = radar_fleet["R1"][0]
    first = min(records, key=lambda r: r["epoch"])
    # Sixty-one days early, whole minutes from the other records: the window's 60 s grid then
    # still passes through the same epochs, so a cache of the whole window would read the same
    # knots, and the results must be the same bit for bit.
    stray = {**first, "id": "stray", "antenna_id": "R9", "epoch": first["epoch"].replace("2017-01-01", "2016-11-01")}
    crowd = ELSETS + [{**ELSETS[0], "satellite_id": f"unnamed-{k}"} for k in range(200)]
    alone = audit_velda_radar(ELSETS, records, ZERO, ZERO)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    began = time.perf_counter()
    blocks = audit_velda_radar(crowd, records + [stray], ZERO, ZERO)
    assert time.perf_counter() - began < 10.0
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 200 * 1024  # KiB; was gigabytes
    assert [b["sensor_id"] for b in blocks] == ["R1", "R9"]
    assert {**blocks[0], "id": None} == {**alone[0], "id": None}
    assert blocks[1]["correlated_observation_count"] == 1


def test_records_needing_too_many_states_are_refused_before_caching(caplog):
    """700 satellites each named at both ends of the four months the fixture tables cover pass
    the bound on states of one request; the refusal comes before anything is cached."""
    caplog.set_level(logging.ERROR)
    elsets = [{**ELSETS[0], "satellite_id": f"sat-{k}"} for k in range(700)]
    records = [
        radar(2 * k + end, 0, satellite_id=f"sat-{k}", epoch=epoch)
        for k in range(700)
        for end, epoch in enumerate(("2016-11-01T00:00:00Z", "2017-02-25T00:00:00Z"))
    ]
    refusal = r"^A request of \d+ states over 700 satellites exceeds the limit of 100000000 states per request$"
    with pytest.raises(ValueError, match=refusal) as raised:
        audit_velda_radar(elsets, records, ZERO, ZERO)
    assert [r.getMessage() for r in caplog.records] == [f"audit_velda_radar failed: {raised.value}"]
    with pytest.raises(ValueError, match=refusal):
        audit_velda_sensors(elsets, {}, {"radar": records}, ZERO, ZERO)
    # The same records of fewer satellites are cached.
    assert len(audit_velda_radar(elsets[:2], records[:4], ZERO, ZERO)) == 1


@pytest.mark.parametrize(
    "call, exception, text",
    [
        (lambda: audit_velda_radar((), [], ZERO, ZERO), TypeError, "argument 'velda_elsets'"),
        (lambda: audit_velda_radar([], (), ZERO, ZERO), TypeError, "argument 'velda_observations'"),
        (lambda: audit_velda_radar([], [], 0, ZERO), TypeError, "argument 'latest_span'"),
        (lambda: audit_velda_radar([], [], ZERO, None), TypeError, "argument 'full_span'"),
        (lambda: audit_velda_radar([], [], ZERO, ZERO, ()), TypeError, "argument 'expected_limits'"),
        (lambda: audit_velda_radar([], [], ZERO, ZERO, {}), TypeError, "argument 'expected_limits'"),
        (lambda: audit_velda_radar([], ["x"], ZERO, ZERO), TypeError, "'str' object cannot be cast as 'PyDict'"),
        (lambda: audit_velda_radar([], [{"id": "r"}], ZERO, ZERO), KeyError, "epoch"),
        (lambda: audit_velda_radar([{"id": 1}], [], ZERO, ZERO), TypeError, "'int' object cannot be cast as 'str'"),
        (lambda: audit_velda_sensors((), {}, {}, ZERO, ZERO), TypeError, "argument 'velda_elsets'"),
        (lambda: audit_velda_sensors([], [], {}, ZERO, ZERO), TypeError, "argument 'sensors'"),
        (lambda: audit_velda_sensors([], {}, [], ZERO, ZERO), TypeError, "argument 'observations'"),
        (lambda: audit_velda_sensors([], {}, {}, ZERO, ZERO, ()), TypeError, "argument 'expected_limits'"),
        (lambda: audit_velda_sensors([], {"telescopes": ()}, {}, ZERO, ZERO), TypeError, "'tuple' object cannot be cast as 'PyList'"),
        (lambda: audit_velda_sensors([], {"antennas": [1]}, {}, ZERO, ZERO), TypeError, "'int' object cannot be cast as 'PyDict'"),
        (lambda: audit_velda_sensors([], {"antennas": [{}]}, {}, ZERO, ZERO), KeyError, "id"),
        (lambda: audit_velda_sensors([], {"antennas": [{"id": 3}]}, {}, ZERO, ZERO), TypeError, "int"),
        (lambda: audit_velda_sensors([], {}, {"doa": ()}, ZERO, ZERO), TypeError, "PyList"),
    ],
)  # fmt: skip
def test_argument_and_record_errors(call, exception, text):
    with pytest.raises(exception, match=re.escape(text)):
        call()


@pytest.mark.parametrize(
    "limits, exception, text",
    [
        ([1], TypeError, "expected_limits[0] must be a dict with a `sensor_id` and optional `<field>_bias` / "
                         "`<field>_noise` keys"),
        ([{}, {}], KeyError, "expected_limits[0] is missing required `sensor_id` field"),
        ([{"sensor_id": "A"}, {"sensor_id": 5}], TypeError, 'expected_limits[1]["sensor_id"] must be a string'),
        ([{"sensor_id": "A", "range_bias": "1"}], TypeError,
         'expected_limits[0]["range_bias"] must be a real number, got str'),
        ([{"sensor_id": "A", 'q"_noise': []}], TypeError, 'expected_limits[0]["q\\"_noise"] must be a real number, '
                                                          "got list"),
        ([{"sensor_id": "A", 3: 1.0}], TypeError, "'int' object cannot be cast as 'str'"),
    ],
)  # fmt: skip
def test_expected_limits_errors(limits, exception, text):
    with pytest.raises(exception) as raised:
        audit_velda_radar([], [], ZERO, ZERO, limits)
    assert raised.value.args[0] == text


def test_expected_limits_last_entry_wins_and_none_and_other_keys_are_ignored():
    record = delayed(0, 0, 10**9)
    entries = [
        {"sensor_id": "A", "range_noise": math.nan},
        {"sensor_id": "A", "range_bias": None, "range_noise": None, "status": 3, "x": "y", "tdoa_noise": True},
    ]
    [block] = audit_velda_radar([], [record], ZERO, ZERO, entries)
    assert block["audit_type"] == "trend"
    assert audit_velda_radar([], [record], ZERO, ZERO, [])[0]["audit_type"] == "baseline"


THREADED = """
import hashlib, sys
sys.path.insert(0, {tests!r})
import norvane
from norvane.schemas import audit_velda_sensors
from norvane.time import TimeSpan
from support.velda_fleet import ELSETS, Fleet
norvane.set_thread_count({threads})
fleet = Fleet(5)
radar, _, _ = fleet.radar("R1", 3000, 0.1, 0.05, 0.0, 0.01)
more, _, _ = fleet.radar("R2", 3000, 0.0, 0.05, 0.0, 0.01)
doa, _ = fleet.doa("R2", "R1b", 2000, 0.0, 1e-7)
optical, _ = fleet.optical("T1", 2000, 0.001)
elsets = ELSETS + [dict(ELSETS[0], satellite_id=f"x{{k}}") for k in range(40)]
blocks = audit_velda_sensors(elsets, {{}}, {{"optical": optical, "radar": radar + more, "doa": doa}},
                             TimeSpan(0, 3600 * 10**9), TimeSpan(0, 7200 * 10**9), [{{"sensor_id": "R2", "range_noise": 0.01}}])
print(repr([dict(b, id=None) for b in blocks]))
"""


def test_one_and_eight_threads_give_the_same_blocks():
    from support.paths import TESTS
    from support.processes import run_python

    one = run_python(THREADED.format(tests=TESTS, threads=1)).stdout
    eight = run_python(THREADED.format(tests=TESTS, threads=8)).stdout
    assert one == eight
    assert "'sensor_id': 'R2', 'sensor_type': 'antenna', 'audit_type': 'trend'" in one and "'degraded'" in one


def test_ctrl_c_stops_the_satellite_cache():
    from support.interrupts import interrupt_child

    out = interrupt_child(
        """
        import norvane
        from norvane.schemas import audit_velda_radar
        from norvane.time import TimeSpan
        from support.interrupts import interrupted
        from support.velda_fleet import ELSETS, epoch_text, site_keys
        norvane.set_thread_count(1)
        elsets = [dict(ELSETS[0], satellite_id=f"s{k}") for k in range(8000)]
        # Every satellite named at both ends of 12 hours: 8,000 arcs to cache on one thread.
        records = [
            {"id": f"{n}-{k}", "epoch": epoch_text(k * 12 * 3600 * 10**9), "antenna_id": "A", "range": 1.0,
             "satellite_id": f"s{n}", **site_keys("R1")}
            for n in range(8000)
            for k in (0, 1)
        ]
        print(interrupted(lambda: audit_velda_radar(elsets, records, TimeSpan(0, 0), TimeSpan(0, 0)), 0.3))
        """,
        timeout=300,
    )
    latency = out.stdout.strip().splitlines()[-1]
    assert latency != "None" and float(latency) < 2.0, out.stdout


def test_ctrl_c_while_records_are_read_with_logging_on_ends_the_call():
    """Reading the records holds the interpreter lock and runs no Python code, so Ctrl-C's handler
    first runs inside the call's first log record, in Python logging: its KeyboardInterrupt must
    end the call rather than be dropped as a failing handler would be."""
    from support.interrupts import interrupt_child

    out = interrupt_child(
        """
        import logging
        from norvane.schemas import audit_velda_radar
        from norvane.time import TimeSpan
        from support.interrupts import interrupted
        from support.velda_fleet import ELSETS, epoch_text, site_keys
        logging.basicConfig(level=logging.INFO)
        record = {"id": "r", "epoch": epoch_text(0), "antenna_id": "A", "range": 1.0, **site_keys("R1")}
        # Reading a million records takes some tenths of a second; the signal comes early in it.
        records = [record] * 10**6
        print(interrupted(lambda: audit_velda_radar(ELSETS, records, TimeSpan(0, 0), TimeSpan(0, 0)), 0.1))
        """,
        timeout=300,
    )
    latency = out.stdout.strip().splitlines()[-1]
    assert latency != "None" and float(latency) < 2.0, out.stdout


@pytest.mark.parametrize(
    "function, signature",
    [
        (audit_velda_doa, "(velda_elsets, velda_observations, latest_span, full_span, expected_limits=None)"),
        (audit_velda_radar, "(velda_elsets, velda_observations, latest_span, full_span, expected_limits=None)"),
        (audit_velda_optical, "(velda_elsets, velda_observations, latest_span, full_span, expected_limits=None)"),
        (audit_velda_sensors, "(velda_elsets, sensors, observations, latest_span, full_span, expected_limits=None)"),
    ],
)
def test_signatures_and_keywords(function, signature):
    import inspect

    assert str(inspect.signature(function)) == signature
    assert "latest_span" in function.__doc__ and "Raises:" in function.__doc__
    names = signature.strip("()").replace("=None", "").split(", ")
    values = [[], {}, {}, ZERO, ZERO, None] if function is audit_velda_sensors else [[], [], ZERO, ZERO, None]
    assert function(**dict(zip(names, values))) == []


class Hostile:
    """A number-like value whose conversion changes the containers being read, or fails."""

    def __init__(self, victim, mode):
        self.victim, self.mode = victim, mode

    def __float__(self):
        if self.mode == 0:
            self.victim.clear()
            return 1.0
        if self.mode == 1:
            raise RuntimeError("no number here")
        if self.mode == 2:
            return "not a float"
        return 2.0


def random_value(rng, depth=0):
    kinds = ["none", "str", "int", "float", "bool", "bytes", "tuple", "list", "dict", "huge"]
    kind = rng.choice(kinds if depth < 3 else kinds[:6])
    if kind == "none":
        return None
    if kind == "str":
        return rng.choice(["A", "range_bias", "tdoa_noise", "id", "sensor_id", "x_noise", "", "\x00_bias"])
    if kind == "int":
        return rng.randint(-5, 5)
    if kind == "float":
        return rng.choice([math.nan, math.inf, -0.0, 1e308, 0.5])
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "bytes":
        return b"range_bias"
    if kind == "huge":
        return 10**400
    items = [random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    if kind == "tuple":
        return tuple(items)
    if kind == "list":
        return items
    return {random_value(rng, 3) if rng.random() < 0.3 else rng.choice(["sensor_id", "id", "range_bias",
            "range_noise", "tdoa_bias", "q_noise"]): v for v in items}  # fmt: skip


def test_limit_and_sensor_readers_end_every_hostile_input_cleanly():
    import random

    rng = random.Random(53)
    record = delayed(0, 0, 10**9)
    for _ in range(600):
        limits = random_value(rng)
        if isinstance(limits, list) and limits and isinstance(limits[0], dict) and rng.random() < 0.5:
            limits[0]["range_noise"] = Hostile(limits if rng.random() < 0.5 else limits[0], rng.randrange(4))
            limits[0].setdefault("sensor_id", "A")
        sensors = {"telescopes": random_value(rng), "antennas": random_value(rng)}
        for call in (
            lambda: audit_velda_radar([], [record], ZERO, ZERO, limits),
            lambda: audit_velda_sensors([], sensors, {"radar": [record]}, ZERO, ZERO, limits),
        ):
            try:
                result = call()
            except (TypeError, KeyError, ValueError, OverflowError, RuntimeError):
                continue
            assert isinstance(result, list)
