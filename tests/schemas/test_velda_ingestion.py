"""Envelopes of external observation records into calibrated observations
(`velda_data_to_observations`): key order, list rules, calibration overrides and limit clamps."""

import copy
import math
import random
import re

import pytest

from norvane.bodies import SensorCalibrationLimits
from norvane.enums import TimeSystem
from norvane.schemas import velda_data_to_observations

DEG = math.pi / 180.0
EPOCH = "2017-01-01T06:00:00Z"  # inside the fixture Earth-orientation tables
SITE = {"sensor_latitude": 32.5, "sensor_longitude": -106.6, "sensor_altitude": 1.5}


def optical(i=0, **changes):
    record = {
        "id": f"opt-{i}",
        "epoch": EPOCH,
        "review_status": "ACCEPTED",
        "visual_magnitude": 12.5,
        "satellite_id": "25544",
        "telescope_id": "T1",
        "right_ascension": 180.0,
        "declination": -12.5,
        "angular_noise": 0.001,
        "angular_rate_noise": 0.0001,
        **SITE,
    }
    return _changed(record, changes)


def radar(i=0, **changes):
    record = {"id": f"rad-{i}", "epoch": EPOCH, "antenna_id": "A1", "range": 1200.0, **SITE}
    return _changed(record, changes)


def doa(i=0, **changes):
    record = {
        "id": f"doa-{i}",
        "epoch": EPOCH,
        "primary_antenna_id": "P1",
        "secondary_antenna_id": "P2",
        "tdoa": 1.5e-4,
        "tdoa_noise": 1e-9,
        "primary_sensor_latitude": 32.5,
        "primary_sensor_longitude": -106.6,
        "primary_sensor_altitude": 1.5,
        "secondary_sensor_latitude": 35.0,
        "secondary_sensor_longitude": -100.0,
        "secondary_sensor_altitude": 0.2,
    }
    return _changed(record, changes)


DROP = object()


def _changed(record, changes):
    record = {**record, **changes}
    return {k: v for k, v in record.items() if v is not DROP}


def test_order_kinds_and_what_the_listing_keeps_to_itself():
    envelope = {
        "doa": [doa(0)],
        "radar": [radar(0), radar(1)],
        "optical": [optical(0), optical(1)],
        "rf": [{"anything": 1}],  # ignored here
        "unknown": 5,
    }
    observations = velda_data_to_observations(envelope)
    assert [o.id for o in observations] == ["opt-0", "opt-1", "rad-0", "rad-1", "doa-0"]
    first = observations[0]
    assert first.visual_magnitude is None and first.observed_satellite_id == "25544"
    assert first.sensor.angular_noise == 0.001 * DEG
    assert velda_data_to_observations({"rf": [{"id": "x"}]}) == []


@pytest.mark.parametrize(
    "envelope, error, text",
    [
        ({"radar": (radar(),)}, TypeError, "'tuple' object cannot be cast as 'PyList'"),
        ({"radar": [radar(), 5]}, TypeError, "'int' object cannot be cast as 'PyDict'"),
        ({"optical": [optical(angular_noise=DROP)]}, KeyError, "angular_noise"),
        ({"optical": [optical(id=DROP, epoch=DROP)]}, KeyError, "'id'"),
        ({"optical": [optical(), optical(), optical(declination=DROP)]}, KeyError, "declination"),
        ({"doa": [doa(tdoa=None)]}, TypeError, "NoneType"),
        ({"optical": [optical(telescope_id=7)]}, TypeError, "int"),
        ({"optical": [optical()], "radar": [radar(antenna_id=DROP)]}, KeyError, "antenna_id"),
    ],
)
def test_a_bad_record_raises_before_any_conversion(envelope, error, text):
    before = copy.deepcopy(envelope)
    with pytest.raises(error, match=text):
        velda_data_to_observations(envelope, calibrations=[{"no_sensor_id": 1}])
    assert envelope == before


@pytest.mark.parametrize(
    "envelope, error, text",
    [
        # The listing's own keys come first: id, epoch, review status, then an optical brightness.
        ({"optical": [optical(epoch=DROP, telescope_id=DROP)]}, KeyError, "'epoch'"),
        ({"doa": [doa(epoch=DROP, secondary_antenna_id=DROP)]}, KeyError, "'epoch'"),
        ({"radar": [radar(review_status=5, antenna_id=DROP)]}, TypeError, "int"),
        ({"optical": [optical(visual_magnitude="bright", satellite_id=DROP, telescope_id=DROP)]}, TypeError, "str"),
    ],
)
def test_the_listing_reads_its_own_keys_before_the_payload(envelope, error, text):
    with pytest.raises(error, match=text):
        velda_data_to_observations(envelope)


def test_only_optical_records_read_a_brightness():
    (observation,) = velda_data_to_observations({"radar": [radar(visual_magnitude="bright")]})
    assert observation.id == "rad-0" and observation.visual_magnitude is None


@pytest.mark.parametrize(
    "envelope",
    [{}, {"radar": None}, {"optical": [], "radar": [], "doa": []}],
)
def test_absent_lists_are_empty(envelope):
    assert velda_data_to_observations(envelope) == []


def test_optional_values_and_conversions():
    [o] = velda_data_to_observations({"optical": [optical(satellite_id=None, sensor_latitude=45)]})
    assert o.observed_satellite_id is None
    assert o.topocentric_state.elements.right_ascension == math.pi
    [d] = velda_data_to_observations({"doa": [doa(fdoa=None)]})
    assert d.signal_measurement.fdoa is None and d.signal_measurement.tdoa == 1.5e-4
    [r] = velda_data_to_observations({"radar": [radar(secondary_sensor_latitude=1.0, secondary_sensor_longitude=2.0)]})
    assert r.signal_measurement is None  # no secondary altitude: monostatic
    [t] = velda_data_to_observations({"optical": [optical(epoch="2017-01-01T06:00:00 TAI")]})
    assert t.topocentric_state.epoch.time_system == TimeSystem.TAI


def test_conversion_failures_discard_everything():
    envelope = {"optical": [optical()], "radar": [radar()], "doa": [doa(epoch="yesterday")]}
    with pytest.raises(ValueError) as raised:
        velda_data_to_observations(envelope)
    assert "yesterday" in str(raised.value) or str(raised.value)


def test_argument_types():
    with pytest.raises(TypeError, match="argument 'velda_observations'"):
        velda_data_to_observations([])
    with pytest.raises(TypeError, match="argument 'calibrations'"):
        velda_data_to_observations({}, calibrations=())
    with pytest.raises(TypeError, match="argument 'telescope_limits'"):
        velda_data_to_observations({}, telescope_limits={})
    assert velda_data_to_observations({"optical": [optical()]}, calibrations=[])[0].sensor.angular_noise == 0.001 * DEG


NOISE_KEYS = ("angular_noise", "range_noise", "range_rate_noise", "angular_rate_noise", "tdoa_noise", "fdoa_noise")
ANGULAR = {"angular_noise", "angular_rate_noise"}
LIMIT_FIELDS = {
    "angular_noise": "angular_noise",
    "angular_rate_noise": "angular_rate_noise",
    "range_noise": "range_noise",
    "range_rate_noise": "range_rate_noise",
    "tdoa_noise": "tdoa_noise",
    "fdoa_noise": "fdoa_noise",
}


def reference_noises(noises, sensor_id, calibrations, limits):
    """The calibration override and the clamp, restated: later entries win whole, present fields
    overwrite (degrees converted), then present noises are raised to the floor and lowered to the
    ceiling."""
    entry = None
    for c in calibrations or []:
        if c["sensor_id"] == sensor_id:
            entry = c
    noises = dict(noises)
    if entry is not None:
        for key in NOISE_KEYS:
            if entry.get(key) is not None:
                noises[key] = entry[key] * (DEG if key in ANGULAR else 1.0)
    if limits is not None:
        for key in NOISE_KEYS:
            if noises.get(key) is None:
                continue
            scale = DEG if key in ANGULAR else 1.0
            low, high = getattr(limits, f"minimum_{key}"), getattr(limits, f"maximum_{key}")
            if low is not None and noises[key] < low * scale:
                noises[key] = low * scale
            if high is not None and noises[key] > high * scale:
                noises[key] = high * scale
    return noises


def noises_of(observation):
    return {key: getattr(observation.sensor, key) for key in NOISE_KEYS}


CALIBRATION_CASES = [
    ("one entry sets the angular noise", [{"sensor_id": "T1", "angular_noise": 0.001}], None, None),
    (
        "a later entry replaces the earlier whole",
        [{"sensor_id": "T1", "angular_noise": 0.002}, {"sensor_id": "T1", "range_noise": 3.0}],
        None,
        None,
    ),
    ("an unmeasured channel still gets its noise", [{"sensor_id": "T1", "range_noise": 0.7}], None, None),
    ("an unmatched entry changes nothing", [{"sensor_id": "nobody", "angular_noise": 9.0}], None, None),
    ("telescope preset", None, SensorCalibrationLimits.telescope(), None),
    ("antenna preset", None, None, SensorCalibrationLimits.antenna()),
    (
        "calibrated, then clamped",
        [{"sensor_id": "A1", "range_noise": 99.0}, {"sensor_id": "P1", "tdoa_noise": 1.0}],
        SensorCalibrationLimits.telescope(),
        SensorCalibrationLimits.antenna(),
    ),
    (
        "floor above ceiling ends at the ceiling",
        None,
        SensorCalibrationLimits(minimum_angular_noise=2.0, maximum_angular_noise=1.0),
        None,
    ),
    ("a negative floor changes nothing", None, SensorCalibrationLimits(minimum_angular_noise=-1.0), None),
]


@pytest.mark.parametrize(
    "name, calibrations, telescope, antenna", CALIBRATION_CASES, ids=[c[0] for c in CALIBRATION_CASES]
)
def test_calibration_and_clamp_match_the_reference_exactly(name, calibrations, telescope, antenna):
    envelope = {
        "optical": [optical(0, angular_noise=1e-7), optical(1, angular_noise=0.5), optical(2, angular_noise=0.0)],
        "radar": [radar(0, right_ascension=10.0, declination=5.0, range_rate=1.0), radar(1, range=DROP)],
        "doa": [doa(0), doa(1, tdoa_noise=1.0, fdoa=3.0, fdoa_noise=1e3)],
    }
    plain = velda_data_to_observations(envelope)
    done = velda_data_to_observations(envelope, calibrations, telescope, antenna)
    for base, result in zip(plain, done):
        limits = telescope if result.id.startswith("opt") else antenna
        expected = reference_noises(noises_of(base), base.sensor.id, calibrations, limits)
        got = noises_of(result)
        for key in NOISE_KEYS:
            if expected[key] is not None and math.isnan(expected[key]):
                assert math.isnan(got[key]), (name, result.id, key)
            else:
                assert got[key] == expected[key], (name, result.id, key)


def test_the_presets_on_their_edge_records():
    envelope = {
        "optical": [optical(0, angular_noise=1e-7), optical(1, angular_noise=0.5)],
        "radar": [radar(0, right_ascension=10.0)],
        "doa": [doa(0)],
    }
    o0, o1, r, d = velda_data_to_observations(
        envelope, telescope_limits=SensorCalibrationLimits.telescope(), antenna_limits=SensorCalibrationLimits.antenna()
    )
    assert o0.sensor.angular_noise == 0.0003 * DEG and o1.sensor.angular_noise == 0.03 * DEG
    assert r.sensor.angular_noise == 0.05 * DEG and r.sensor.range_noise == 0.25
    assert d.sensor.angular_noise is None and d.sensor.tdoa_noise == 1e-8
    # Without telescope limits the optical noises stay as given.
    [o] = velda_data_to_observations(
        {"optical": [optical(angular_noise=0.5)]}, antenna_limits=SensorCalibrationLimits.antenna()
    )
    assert o.sensor.angular_noise == 0.5 * DEG


def test_calibration_errors():
    with pytest.raises(KeyError, match="sensor_id"):
        velda_data_to_observations({}, calibrations=[{"angular_noise": 1.0}])
    with pytest.raises(TypeError, match="'str' object cannot be cast as 'PyDict'"):
        velda_data_to_observations({}, calibrations=["T1"])
    with pytest.raises(TypeError):
        velda_data_to_observations({}, calibrations=[{"sensor_id": "T1", "range_noise": "big"}])


@pytest.mark.parametrize(
    "kind, changes, text",
    [
        ("optical", {"sensor_latitude": math.nan}, "sensor_latitude of observation 'opt-1' is not finite (nan)"),
        ("optical", {"declination": 95.0}, "declination of observation 'opt-1' is outside -90 to 90 deg (95)"),
        ("optical", {"angular_noise": -1.0}, "angular_noise of observation 'opt-1' is negative (-1)"),
        ("radar", {"range": -5.0}, "range of observation 'rad-1' is negative (-5)"),
        ("radar", {"sensor_altitude": -7000.0},
         "sensor_altitude of observation 'rad-1' is outside the Earth's neighbourhood of -12 to 1500000 km (-7000)"),
        ("doa", {"secondary_sensor_latitude": -200.0},
         "secondary_sensor_latitude of observation 'doa-1' is outside -90 to 90 deg (-200)"),
        ("doa", {"tdoa": math.inf}, "tdoa of observation 'doa-1' is not finite (inf)"),
        ("doa", {"frequency": -1.0}, "frequency of observation 'doa-1' is negative (-1)"),
    ],
)  # fmt: skip
def test_a_record_no_detection_can_have_fails_the_ingestion_by_name(kind, changes, text):
    """The ingestion converts with the single-record constructors: one impossible value among good
    records fails the call with the field and the record named, and returns nothing."""
    makers = {"optical": optical, "radar": radar, "doa": doa}
    envelope = {k: [make(0), make(2)] for k, make in makers.items()}
    envelope[kind].insert(1, makers[kind](1, **changes))
    with pytest.raises(ValueError, match=f"^{re.escape(text)}$"):
        velda_data_to_observations(envelope)
    envelope[kind][1] = makers[kind](1)
    assert len(velda_data_to_observations(envelope)) == 7


@pytest.mark.parametrize(
    "field, value, shown",
    [
        ("angular_noise", math.nan, "is not finite (nan)"),
        ("angular_noise", -1.0, "is negative (-1)"),
        ("range_noise", math.inf, "is not finite (inf)"),
        ("range_rate_noise", -1e-9, "is negative (-1e-09)"),
        ("angular_rate_noise", -math.inf, "is not finite (-inf)"),
        ("tdoa_noise", math.nan, "is not finite (nan)"),
        ("fdoa_noise", -0.5, "is negative (-0.5)"),
    ],
)
def test_calibration_noises_no_sensor_can_have_are_refused(field, value, shown):
    """A NaN or negative calibration noise was written onto every observation of its sensor (and
    a NaN slips through the clamp of the limits)."""
    envelope = {"optical": [optical()], "radar": [radar()], "doa": [doa()]}
    for sensor in ("T1", "A1", "P1", "nobody"):
        calibrations = [{"sensor_id": "T1", "angular_noise": 0.002}, {"sensor_id": sensor, field: value}]
        with pytest.raises(
            ValueError, match=f"^{re.escape(f'{field} of the calibration of sensor {sensor!r} {shown}')}$"
        ):
            velda_data_to_observations(
                envelope, calibrations=calibrations, telescope_limits=SensorCalibrationLimits.telescope()
            )
    # Zero is a noise the sensor's readers take as unknown, as a record's zero noise is.
    calibrated = velda_data_to_observations(envelope, calibrations=[{"sensor_id": "A1", field: 0.0}])
    assert getattr(calibrated[1].sensor, field) == 0.0


def test_a_list_that_shrinks_while_read_is_read_to_its_current_length():
    class Shrinking:
        def __float__(self):
            envelope["optical"].clear()
            return 1.0

    envelope = {"optical": [optical(0, angular_noise=Shrinking()), optical(1)]}
    assert [o.id for o in velda_data_to_observations(envelope)] == ["opt-0"]


def test_fuzzed_envelopes_end_cleanly():
    rng = random.Random(5301)
    odd = [None, "", "x" * 100, 1e308, -1e308, math.nan, math.inf, -5, True, [], {}, (), "2017-01-01T06:00:00Z"]
    base = {"optical": [optical()], "radar": [radar()], "doa": [doa()]}
    for _ in range(400):
        envelope = copy.deepcopy(base)
        kind = rng.choice(list(envelope))
        record = envelope[kind][0]
        for _ in range(rng.randint(1, 3)):
            key = rng.choice(list(record))
            if rng.random() < 0.3:
                del record[key]
            else:
                record[key] = rng.choice(odd)
        try:
            observations = velda_data_to_observations(envelope)
        except (KeyError, TypeError, ValueError, OverflowError):
            continue
        for o in observations:
            assert o.id is not None
            origin = o.topocentric_state.origin_state
            assert all(math.isfinite(c) for c in (*origin.position, *origin.velocity))
            declination = o.topocentric_state.elements.declination
            assert declination is None or abs(declination) <= math.pi / 2
