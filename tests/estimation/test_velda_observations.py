"""Observations built from external detection records (optical, radar, DOA, RF dictionaries)."""

import math
import random
import re

import erfa
import numpy as np
import pytest

from norvane.elements import GeodeticPosition
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.estimation import Observation

DEG = math.pi / 180.0
EARTH_RATE = 7.292115146706979e-5  # rad/s
EPOCH = "2017-01-01T06:00:00Z"  # inside the fixture Earth-orientation tables

SITE = {"sensor_latitude": 32.5, "sensor_longitude": -106.6, "sensor_altitude": 1.5}

OPTICAL = {
    "id": "opt-1",
    "satellite_id": "25544",
    "telescope_id": "telescope-7",
    "epoch": EPOCH,
    "right_ascension": 180.0,
    "declination": -12.5,
    "angular_noise": 1.0,
    **SITE,
}
RADAR = {"id": "rad-1", "antenna_id": "antenna-3", "epoch": EPOCH, **SITE}
SECONDARY = {"secondary_sensor_latitude": 35.0, "secondary_sensor_longitude": -100.0, "secondary_sensor_altitude": 0.2}
DOA = {
    "id": "doa-1",
    "primary_antenna_id": "primary",
    "secondary_antenna_id": "secondary",
    "epoch": EPOCH,
    "tdoa": 1.5e-4,
    "tdoa_noise": 1e-7,
    "primary_sensor_latitude": 32.5,
    "primary_sensor_longitude": -106.6,
    "primary_sensor_altitude": 1.5,
    **SECONDARY,
}
RF = {"id": "rf-1", "antenna_id": "antenna-9", "epoch": EPOCH, **SITE}

BUILDERS = {
    "optical": (Observation.from_velda_optical_observation, OPTICAL),
    "radar": (Observation.from_velda_radar_observation, RADAR),
    "doa": (Observation.from_velda_doa_observation, DOA),
    "rf": (Observation.from_velda_rf_observation, RF),
}

NOISES = ("angular_noise", "range_noise", "range_rate_noise", "angular_rate_noise", "tdoa_noise", "fdoa_noise")
ELEMENTS = ("range", "range_rate", "right_ascension", "declination", "right_ascension_rate", "declination_rate")


def build(kind, **changes):
    builder, base = BUILDERS[kind]
    payload = {**base, **changes}
    for key in [k for k, v in changes.items() if v is _DROP]:
        del payload[key]
    return builder(payload)


_DROP = object()

# (kind, changes to the base record, expected sensor noises, expected measured elements, payload)
# Noises and elements not listed must be absent; "payload" is None or the expected (tdoa, fdoa,
# frequency) of the signal measurement.
CASES = [
    (
        "optical, angles only",
        "optical",
        {},
        {"angular_noise": DEG},
        {"right_ascension": math.pi, "declination": -12.5 * DEG},
        None,
    ),
    (
        "optical with rates",
        "optical",
        {"right_ascension_rate": 0.01, "declination_rate": -0.02, "angular_rate_noise": 0.001},
        {"angular_noise": DEG, "angular_rate_noise": 0.001 * DEG},
        {
            "right_ascension": math.pi,
            "declination": -12.5 * DEG,
            "right_ascension_rate": 0.01 * DEG,
            "declination_rate": -0.02 * DEG,
        },
        None,
    ),
    ("radar, range only", "radar", {"range": 1200.0}, {"range_noise": 0.1}, {"range": 1200.0}, None),
    (
        "radar, right ascension alone",
        "radar",
        {"right_ascension": 45.0},
        {"angular_noise": 8.726646259971648e-06},
        {"right_ascension": 45.0 * DEG},
        None,
    ),
    ("radar, reported range noise without range", "radar", {"range_noise": 0.5}, {"range_noise": 0.5}, {}, None),
    (
        "radar, every channel with its noise",
        "radar",
        {
            "range": 900.0,
            "range_rate": -2.5,
            "range_noise": 0.02,
            "range_rate_noise": 3e-4,
            "right_ascension": 10.0,
            "declination": 20.0,
            "right_ascension_rate": 0.1,
            "declination_rate": 0.2,
            "angular_noise": 0.01,
            "angular_rate_noise": 0.002,
        },
        {"range_noise": 0.02, "range_rate_noise": 3e-4, "angular_noise": 0.01 * DEG, "angular_rate_noise": 0.002 * DEG},
        {
            "range": 900.0,
            "range_rate": -2.5,
            "right_ascension": 10.0 * DEG,
            "declination": 20.0 * DEG,
            "right_ascension_rate": 0.1 * DEG,
            "declination_rate": 0.2 * DEG,
        },
        None,
    ),
    (
        "radar, range rate and angle rates default only where defaults exist",
        "radar",
        {"range_rate": 1.0, "declination_rate": 0.3},
        {"range_rate_noise": 0.001},
        {"range_rate": 1.0, "declination_rate": 0.3 * DEG},
        None,
    ),
    (
        "radar, bistatic",
        "radar",
        {"range": 2500.0, **SECONDARY},
        {"range_noise": 0.1},
        {"range": 2500.0},
        (None, None, None),
    ),
    (
        "radar, two of three secondary keys is monostatic",
        "radar",
        {"range": 2500.0, **SECONDARY, "secondary_sensor_altitude": _DROP},
        {"range_noise": 0.1},
        {"range": 2500.0},
        None,
    ),
    ("doa, tdoa only", "doa", {}, {"tdoa_noise": 1e-7}, {}, (1.5e-4, None, None)),
    (
        "doa, fdoa and frequency",
        "doa",
        {"fdoa": 12.5, "fdoa_noise": 0.25, "frequency": 2.2e9, "snr": 14.0},
        {"tdoa_noise": 1e-7, "fdoa_noise": 0.25},
        {},
        (1.5e-4, 12.5, 2.2e9),
    ),
    ("rf, nothing measured", "rf", {}, {}, {}, None),
    (
        "rf, range rate",
        "rf",
        {"range_rate": -0.75, "frequency": 4e8, "snr": 3.0},
        {"range_rate_noise": 0.001},
        {"range_rate": -0.75},
        None,
    ),
    ("rf, reported noise without range rate", "rf", {"range_rate_noise": 0.004}, {"range_rate_noise": 0.004}, {}, None),
]


@pytest.mark.parametrize(
    ("kind", "changes", "noises", "elements", "payload"), [c[1:] for c in CASES], ids=[c[0] for c in CASES]
)
def test_record_rules(kind, changes, noises, elements, payload):
    o = build(kind, **changes)
    base = BUILDERS[kind][1]
    assert o.id == base["id"]
    assert o.sensor.id == base[{"optical": "telescope_id", "doa": "primary_antenna_id"}.get(kind, "antenna_id")]
    assert o.sensor.id != o.id
    assert o.observed_satellite_id == base.get("satellite_id")
    assert o.expected_satellite_id is None and o.visual_magnitude is None and o.radar_cross_section is None
    assert o.light_time_correction is True
    assert o.topocentric_state.reference_frame == ReferenceFrame.TEME
    for name in NOISES:
        assert getattr(o.sensor, name) == noises.get(name), name
    assert o.sensor.name is None and o.sensor.angular_resolution is None and o.sensor.steering_constraints is None
    c = o.sensor.constraints
    assert (c.maximum_target_angle, c.minimum_sun_angle, c.minimum_earth_angle, c.minimum_moon_angle) == (
        math.pi,
        0,
        0,
        0,
    )
    assert c.maximum_range == math.inf and c.allow_target_eclipse and c.allow_sensor_eclipse
    measured = o.topocentric_state.elements
    for name in ELEMENTS:
        assert getattr(measured, name) == elements.get(name), name
    if payload is None:
        assert o.signal_measurement is None
    else:
        s = o.signal_measurement
        assert (s.tdoa, s.fdoa, s.transmission_frequency) == payload
        assert s.second_origin_state.reference_frame == ReferenceFrame.TEME


def _itrf_site(lat, lon, alt):
    return np.array(erfa.gd2gc(1, lon * DEG, lat * DEG, alt * 1000.0)) / 1000.0


@pytest.mark.parametrize("kind", sorted(BUILDERS))
def test_sites_are_the_geodetic_points_carried_into_teme(kind):
    o = build(kind)
    base = BUILDERS[kind][1]
    prefix = "primary_" if kind == "doa" else ""
    lat, lon, alt = (base[f"{prefix}sensor_{k}"] for k in ("latitude", "longitude", "altitude"))
    sites = [(o.topocentric_state.origin_state, (lat, lon, alt))]
    if kind == "doa":
        second = tuple(SECONDARY[f"secondary_sensor_{k}"] for k in ("latitude", "longitude", "altitude"))
        sites.append((o.signal_measurement.second_origin_state, second))
    for state, (lat, lon, alt) in sites:
        assert state.epoch == o.epoch
        r = np.array([state.position.x, state.position.y, state.position.z])
        v = np.array([state.velocity.x, state.velocity.y, state.velocity.z])
        itrf = _itrf_site(lat, lon, alt)
        # TEME differs from ITRF by a turn about z and the sub-arcsecond polar motion.
        assert np.linalg.norm(r) == pytest.approx(np.linalg.norm(itrf), abs=1e-9)
        assert r[2] == pytest.approx(itrf[2], abs=0.05)
        assert np.linalg.norm(v) == pytest.approx(EARTH_RATE * math.hypot(*itrf[:2]), rel=1e-4)
        assert abs(np.dot(r, v)) < 1e-3
        # The same site as the geodetic class places it, to the last bit.
        want = GeodeticPosition(lat * DEG, lon * DEG, alt).get_state_at_epoch(o.epoch, ReferenceFrame.TEME)
        assert (state.position.x, state.position.y, state.position.z, state.velocity.x) == (
            want.position.x,
            want.position.y,
            want.position.z,
            want.velocity.x,
        )


@pytest.mark.parametrize(
    ("suffix", "system"),
    [("Z", TimeSystem.UTC), ("", TimeSystem.UTC), (" TAI", TimeSystem.TAI), (" GPS", TimeSystem.GPS)],
)
def test_epoch_suffix_selects_the_time_system(suffix, system):
    o = build("radar", epoch=f"  2017-01-01T06:00:00{suffix}  ")
    assert o.epoch.time_system == system
    assert o.topocentric_state.origin_state.epoch == o.epoch
    assert (o.epoch.days, o.epoch.nanoseconds) == (57754, 6 * 3600 * 10**9)


def test_unused_and_unknown_keys():
    plain = build("optical")
    extra = build("optical", creation_epoch="not a date at all", colour="blue", something=[1, 2])
    assert extra.topocentric_state.origin_state.position.x == plain.topocentric_state.origin_state.position.x
    assert extra.epoch == plain.epoch
    # Keys that are read but not used are still converted.
    with pytest.raises(TypeError):
        build("optical", creation_epoch=5)
    with pytest.raises(TypeError):
        build("rf", bandwidth="wide")
    with pytest.raises(TypeError):
        build("doa", secondary_antenna_id=7)


class _Record(dict):
    pass


def test_payload_type_and_missing_keys():
    for builder, base in BUILDERS.values():
        with pytest.raises(TypeError, match="payload"):
            builder(list(base.items()))
        assert builder(_Record(base)).id == base["id"]
    with pytest.raises(KeyError, match="angular_noise"):
        build("optical", angular_noise=_DROP)
    # The first missing key in reading order.
    with pytest.raises(KeyError, match="telescope_id"):
        build("optical", telescope_id=_DROP, sensor_altitude=_DROP)
    with pytest.raises(KeyError, match="secondary_sensor_latitude"):
        build("doa", secondary_sensor_latitude=_DROP)
    # A radar record needs nothing but its site; absent angles take no default noise.
    assert build("radar", angular_noise=_DROP).sensor.angular_noise is None
    with pytest.raises(TypeError):
        build("optical", id=42)
    assert build("optical", id="any text, not a UUID").id == "any text, not a UUID"


@pytest.mark.parametrize(
    ("kind", "changes", "error", "text"),
    [
        # A constructor reads the sensor ids before the epoch (a listed record reads its epoch first).
        ("optical", {"epoch": _DROP, "telescope_id": _DROP}, KeyError, "'telescope_id'"),
        ("radar", {"epoch": _DROP, "antenna_id": _DROP}, KeyError, "'antenna_id'"),
        ("doa", {"epoch": _DROP, "secondary_antenna_id": _DROP}, KeyError, "'secondary_antenna_id'"),
        ("rf", {"epoch": _DROP, "satellite_id": 25544}, TypeError, "int"),
        # The payload's keys only: a listing's brightness and review status are not read here.
        ("optical", {"visual_magnitude": "bright", "review_status": 5, "sensor_altitude": _DROP}, KeyError, "altitude"),
    ],
)
def test_constructors_read_keys_in_the_record_order(kind, changes, error, text):
    with pytest.raises(error, match=text):
        build(kind, **changes)


@pytest.mark.parametrize(
    ("epoch", "message"),
    [
        ("2017-13-45T00:00:00Z", None),
        ("yesterday", None),
        ("2017-01-01T06:00:00 MARS", None),
        # Outside the fixture Earth-orientation tables: the frame conversion's text.
        ("2024-01-01T00:00:00Z", "MJD must be between"),
    ],
)
def test_bad_epochs_are_value_errors(epoch, message):
    for kind in BUILDERS:
        with pytest.raises(ValueError, match=message) as raised:
            build(kind, epoch=epoch)
        assert str(raised.value)


# Every record with every numeric key the conversion uses present, so that each can be spoiled.
FULL = {
    "optical": {**OPTICAL, "right_ascension_rate": 0.01, "declination_rate": -0.02, "angular_rate_noise": 1e-4},
    "radar": {
        **RADAR,
        "range": 1200.0,
        "range_rate": -3.5,
        "range_noise": 0.05,
        "range_rate_noise": 1e-4,
        "right_ascension": 40.0,
        "declination": 10.0,
        "right_ascension_rate": 0.01,
        "declination_rate": 0.02,
        "angular_noise": 0.01,
        "angular_rate_noise": 1e-4,
        **SECONDARY,
    },
    "doa": {**DOA, "fdoa": 12.0, "fdoa_noise": 0.5, "frequency": 2.2e9},
    "rf": {**RF, "range_rate": 1.25, "range_rate_noise": 1e-3},
}
# Keys read but not used by the conversion carry no meaning here and are not checked.
UNUSED = {"snr", "frequency_shift", "bandwidth"}


def value_rule(kind, key):
    """The domain of a numeric key: "finite", "non-negative", "within 90" or "altitude"."""
    if key.endswith("latitude") or key == "declination":
        return "within 90"
    if key.endswith("altitude"):
        return "altitude"
    if key.endswith("noise") or key in ("range", "frequency"):
        return "non-negative"
    return "finite"


NEIGHBOURHOOD = "is outside the Earth's neighbourhood of -12 to 1500000 km"
# (rule, value, what the refusal says after the field and the record)
BAD_VALUES = {
    "finite": [(math.nan, "is not finite (nan)"), (math.inf, "is not finite (inf)"), (-math.inf, "is not finite (-inf)")],
    "non-negative": [(-5.0, "is negative (-5)"), (-1e-300, "is negative (-1e-300)")],
    "within 90": [(95.0, "is outside -90 to 90 deg (95)"), (-200.0, "is outside -90 to 90 deg (-200)"),
                  (90.000001, "is outside -90 to 90 deg (90.000001)")],
    "altitude": [(-7000.0, f"{NEIGHBOURHOOD} (-7000)"), (1e12, f"{NEIGHBOURHOOD} (1000000000000)"),
                 (-12.5, f"{NEIGHBOURHOOD} (-12.5)")],
}  # fmt: skip


def bad_value_cases():
    for kind, record in FULL.items():
        for key, value in record.items():
            if not isinstance(value, float) or key in UNUSED:
                continue
            rule = value_rule(kind, key)
            for bad, what in BAD_VALUES["finite"] + (BAD_VALUES[rule] if rule != "finite" else []):
                yield pytest.param(
                    kind, key, bad, f"{key} of observation '{record['id']}' {what}", id=f"{kind}-{key}-{bad}"
                )


@pytest.mark.parametrize("kind, key, bad, text", list(bad_value_cases()))
def test_values_no_detection_can_have_are_refused_by_name(kind, key, bad, text):
    """NaN latitudes gave an observer at (nan, nan, nan), a range of -5 km a range of -5 km and a
    declination of 95 degrees an angle past the pole, all as success."""
    builder, _ = BUILDERS[kind]
    assert builder(FULL[kind]).id == FULL[kind]["id"]
    with pytest.raises(ValueError, match=f"^{re.escape(text)}$"):
        builder({**FULL[kind], key: bad})


@pytest.mark.parametrize(
    "kind, changes",
    [
        ("optical", {"declination": 90.0, "sensor_latitude": -90.0, "angular_noise": 0.0, "right_ascension": -400.0}),
        ("radar", {"range": 0.0, "declination": -90.0, "sensor_altitude": -12.0, "secondary_sensor_altitude": 1.5e6}),
        ("doa", {"tdoa": -0.01, "fdoa": -50.0, "frequency": 0.0, "tdoa_noise": 0.0, "primary_sensor_latitude": 90.0}),
        ("rf", {"range_rate": -7.5, "range_rate_noise": 0.0, "sensor_longitude": 720.0, "snr": math.nan}),
    ],
    ids=["optical", "radar", "doa", "rf"],
)
def test_values_at_the_edges_of_their_domains_are_taken(kind, changes):
    """The bounds themselves pass, wrapping angles and signed differences are any finite value,
    a noise or frequency of zero passes (readers of the sensor take a noise that is not positive
    as unknown), and keys read but not used are not judged."""
    builder, _ = BUILDERS[kind]
    o = builder({**FULL[kind], **changes})
    origin = o.topocentric_state.origin_state
    assert all(math.isfinite(c) for c in (*origin.position, *origin.velocity))


def test_a_partial_secondary_site_is_ignored_but_its_values_are_judged():
    """A radar record with one or two secondary keys stays monostatic; a value it carries is
    still the record's, and NaN there is refused like anywhere else."""
    partial = {**RADAR, "range": 1000.0, "secondary_sensor_latitude": 35.0}
    assert Observation.from_velda_radar_observation(partial).signal_measurement is None
    with pytest.raises(ValueError, match=r"^secondary_sensor_latitude of observation 'rad-1' is not finite \(nan\)$"):
        Observation.from_velda_radar_observation({**partial, "secondary_sensor_latitude": math.nan})


_JUNK = [
    None,
    0,
    -1.5,
    -1e-300,
    95.0,
    -7000.0,
    1e308,
    -math.inf,
    float("nan"),
    float("inf"),
    "",
    "x" * 300,
    "2017-01-01T06:00:00Z",
    "\x00",
    b"bytes",
    [],
    {},
    object(),
]


def _mutated_epoch(rng, text):
    chars = list(text)
    for _ in range(rng.randint(1, 4)):
        op = rng.random()
        if op < 0.3 and chars:
            del chars[rng.randrange(len(chars)) :]
        elif op < 0.6 and chars:
            chars[rng.randrange(len(chars))] = chr(rng.choice([0, 32, 45, 58, 84, 90, 0x1F600, rng.randint(33, 126)]))
        else:
            chars.insert(rng.randrange(len(chars) + 1), chr(rng.randint(0, 0x2FF)))
    return "".join(chars)


def test_fuzzed_records_end_in_clean_errors():
    """Dropped keys, values of every type and mutated or truncated epochs end in a Python error or a
    valid observation, never a crash or a hang."""
    rng = random.Random(20260212)
    outcomes = {"ok": 0, "error": 0}
    for _ in range(1500):
        kind = rng.choice(sorted(BUILDERS))
        builder, _ = BUILDERS[kind]
        base = FULL[kind]
        payload = dict(base)
        for key in rng.sample(sorted(payload), rng.randint(0, 3)):
            action = rng.random()
            if action < 0.3:
                del payload[key]
            elif action < 0.7:
                payload[key] = rng.choice(_JUNK)
            elif key in ("epoch", "creation_epoch"):
                payload[key] = _mutated_epoch(rng, base.get(key, EPOCH))
        if rng.random() < 0.3:
            payload["epoch"] = _mutated_epoch(rng, EPOCH)
        try:
            o = builder(payload)
        except (KeyError, TypeError, ValueError, OverflowError):
            outcomes["error"] += 1
        else:
            assert o.id == payload["id"]
            # Whatever is taken is a place and a measurement: nothing non-finite, nothing past a pole.
            origin = o.topocentric_state.origin_state
            assert all(math.isfinite(c) for c in (*origin.position, *origin.velocity))
            elements = o.topocentric_state.elements
            measured = [getattr(elements, k) for k in ELEMENTS if getattr(elements, k) is not None]
            assert all(math.isfinite(v) for v in measured)
            assert elements.declination is None or abs(elements.declination) <= math.pi / 2
            assert elements.range is None or elements.range >= 0.0
            noises = [getattr(o.sensor, k) for k in NOISES if getattr(o.sensor, k) is not None]
            assert all(math.isfinite(v) and v >= 0.0 for v in noises)
            outcomes["ok"] += 1
    assert outcomes["ok"] > 100 and outcomes["error"] > 100
