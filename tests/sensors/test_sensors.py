"""Sensor records of norvane.bodies: the sensor itself, its line-of-sight gates and steering
limits, the calibration clamp of ingested sensors, and the bistatic transmitter and link budget."""

import math
import re

import numpy as np
import pytest
import scipy.constants

from norvane.bodies import (
    BistaticLinkBudget,
    Satellite,
    Sensor,
    SensorCalibrationLimits,
    SensorConstraints,
    SensorSteeringConstraints,
    Transmitter,
)
from norvane.elements import GeodeticPosition
from norvane.time import TimeSpan

UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
NOISES = [
    "angular_noise",
    "range_noise",
    "range_rate_noise",
    "angular_rate_noise",
    "tdoa_noise",
    "fdoa_noise",
    "angular_resolution",
]


def constraint_values(c):
    return (
        c.maximum_target_angle,
        c.minimum_sun_angle,
        c.minimum_earth_angle,
        c.minimum_moon_angle,
        c.maximum_range,
        c.allow_target_eclipse,
        c.allow_sensor_eclipse,
        c.minimum_duration.in_seconds(),
    )


# ---- Sensor -------------------------------------------------------------------------------------


def test_new_sensors_have_fresh_v4_ids_and_permissive_defaults():
    a, b = Sensor(), Sensor(1e-5)
    assert UUID_V4.match(a.id) and UUID_V4.match(b.id) and a.id != b.id
    assert a.angular_noise is None and b.angular_noise == 1e-5
    assert all(getattr(a, name) is None for name in NOISES + ["name", "steering_constraints"])
    assert constraint_values(a.constraints) == (math.pi, 0.0, 0.0, 0.0, math.inf, True, True, 0.0)


@pytest.mark.parametrize("field", NOISES)
def test_noises_store_any_value_and_none_clears(field):
    sensor = Sensor()
    for value in (-5.0, 0.0, math.inf, 1e-8):
        setattr(sensor, field, value)
        assert getattr(sensor, field) == value
    setattr(sensor, field, float("nan"))
    assert math.isnan(getattr(sensor, field))
    setattr(sensor, field, None)
    assert getattr(sensor, field) is None
    assert math.isnan(Sensor(float("nan")).angular_noise) and Sensor(-1.0).angular_noise == -1.0


def test_records_read_from_a_sensor_are_copies():
    sensor = Sensor()
    sensor.constraints.maximum_range = 10.0
    assert sensor.constraints.maximum_range == math.inf
    constraints = sensor.constraints
    constraints.maximum_range = 10.0
    sensor.constraints = constraints
    assert sensor.constraints.maximum_range == 10.0
    constraints.maximum_range = 20.0
    assert sensor.constraints.maximum_range == 10.0

    sensor.steering_constraints = SensorSteeringConstraints(0.1, 2.0, 3.0)
    steering = sensor.steering_constraints
    steering.settle_time = 9.0
    assert (sensor.steering_constraints.slew_rate, sensor.steering_constraints.settle_time) == (0.1, 2.0)
    sensor.steering_constraints = None
    assert sensor.steering_constraints is None


def test_with_id_copies_every_field_and_leaves_the_receiver():
    sensor = Sensor(1e-5)
    sensor.name = "telescope"
    sensor.range_noise = 0.01
    sensor.constraints = SensorConstraints(minimum_earth_angle=1.8, minimum_duration=TimeSpan(0, 5))
    sensor.steering_constraints = SensorSteeringConstraints(0.5)
    copy = sensor.with_id("site-1")
    assert copy.id == "site-1" and sensor.id != "site-1"
    for field in NOISES + ["name"]:
        assert getattr(copy, field) == getattr(sensor, field)
    assert constraint_values(copy.constraints) == constraint_values(sensor.constraints)
    assert copy.steering_constraints.slew_rate == 0.5
    sensor.id = ""
    assert sensor.id == ""


def test_sensor_type_errors_name_their_argument_and_deletion_is_refused():
    sensor = Sensor()
    cases = [
        (lambda: Sensor("x"), "angular_noise"),
        (lambda: sensor.with_id(3), "id"),
        (lambda: setattr(sensor, "id", None), "id"),
        (lambda: setattr(sensor, "name", 3), "name"),
        (lambda: setattr(sensor, "range_noise", "x"), "value"),
        (lambda: setattr(sensor, "constraints", None), "value"),
    ]
    for call, name in cases:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            call()
    for field in NOISES + ["id", "name", "constraints", "steering_constraints"]:
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(sensor, field)
    assert Sensor() != Sensor() and "object at 0x" in repr(Sensor())


def test_satellite_hosts_sensors_in_insertion_order_as_copies():
    satellite = Satellite()
    assert satellite.sensors == []
    first, second = Sensor(1e-5).with_id("a"), Sensor().with_id("b")
    second.tdoa_noise = 1e-8
    assert satellite.add_sensor(first) is None
    satellite.add_sensor(second)
    satellite.add_sensor(first)
    assert [s.id for s in satellite.sensors] == ["a", "b", "a"]
    first.angular_noise = 1.0
    satellite.sensors[0].angular_noise = 2.0
    assert satellite.sensors[0].angular_noise == 1e-5 and satellite.sensors[1].tdoa_noise == 1e-8
    assert [s.id for s in satellite.with_id("copy").sensors] == ["a", "b", "a"]
    with pytest.raises(TypeError, match="argument 'sensor'"):
        satellite.add_sensor(None)


# ---- SensorConstraints and SensorSteeringConstraints --------------------------------------------


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"maximum_target_angle": -0.5}, "maximum_target_angle must be >= 0 rad (float('inf') allowed); got -0.5"),
        (
            {"maximum_target_angle": float("nan")},
            "maximum_target_angle must be >= 0 rad (float('inf') allowed); got NaN",
        ),
        (
            {"maximum_target_angle": -0.5, "maximum_range": float("nan")},
            "maximum_target_angle must be >= 0 rad (float('inf') allowed); got -0.5",
        ),
        (
            {"minimum_sun_angle": float("nan"), "minimum_moon_angle": float("nan")},
            "minimum_sun_angle must be a real number, not NaN",
        ),
        (
            {"minimum_earth_angle": float("nan"), "maximum_range": float("nan")},
            "minimum_earth_angle must be a real number, not NaN",
        ),
        ({"minimum_moon_angle": float("nan")}, "minimum_moon_angle must be a real number, not NaN"),
        ({"maximum_range": float("nan")}, "maximum_range must be a real number, not NaN"),
    ],
)
def test_constraints_validate_in_field_order(kwargs, message):
    with pytest.raises(ValueError) as raised:
        SensorConstraints(**kwargs)
    assert str(raised.value) == message


def test_constraints_accept_the_documented_edges_and_setters_keep_the_rule():
    c = SensorConstraints(0.0, -1.0, 3.5, 0.0, -1.0, False, False, TimeSpan(-1, 0))
    assert constraint_values(c) == (0.0, -1.0, 3.5, 0.0, -1.0, False, False, -86400.0)
    assert SensorConstraints(math.inf).maximum_target_angle == math.inf
    assert SensorConstraints(minimum_duration=None).minimum_duration.in_seconds() == 0
    for field, bad, message in [
        ("maximum_target_angle", -1.0, "maximum_target_angle must be >= 0 rad (float('inf') allowed); got -1"),
        ("minimum_sun_angle", math.nan, "minimum_sun_angle must be a real number, not NaN"),
        ("maximum_range", math.nan, "maximum_range must be a real number, not NaN"),
    ]:
        before = getattr(c, field)
        with pytest.raises(ValueError) as raised:
            setattr(c, field, bad)
        assert str(raised.value) == message and getattr(c, field) == before
    c.minimum_duration = TimeSpan(0, 7)
    c.allow_target_eclipse = True
    assert c.minimum_duration.in_seconds() == 7e-9 and c.allow_target_eclipse is True
    for field, bad in [("allow_target_eclipse", 1.0), ("minimum_duration", None), ("maximum_range", "far")]:
        with pytest.raises(TypeError, match="argument 'value'"):
            setattr(c, field, bad)
    with pytest.raises(TypeError, match="argument 'minimum_duration'"):
        SensorConstraints(minimum_duration=5.0)
    with pytest.raises(TypeError, match="argument 'allow_sensor_eclipse'"):
        SensorConstraints(allow_sensor_eclipse=None)


@pytest.mark.parametrize(
    "args, message",
    [
        ((0.0,), "slew_rate must be > 0 rad/s (float('inf') allowed); got 0"),
        ((-1.0, -1.0), "slew_rate must be > 0 rad/s (float('inf') allowed); got -1"),
        ((math.nan,), "slew_rate must be > 0 rad/s (float('inf') allowed); got NaN"),
        ((1.0, -0.5, -1.0), "settle_time must be >= 0 s (float('inf') allowed); got -0.5"),
        ((1.0, 0.0, -1.0), "setup_time must be >= 0 s (float('inf') allowed); got -1"),
        ((1.0, 0.0, -math.inf), "setup_time must be >= 0 s (float('inf') allowed); got -inf"),
    ],
)
def test_steering_constraints_validate_in_field_order(args, message):
    with pytest.raises(ValueError) as raised:
        SensorSteeringConstraints(*args)
    assert str(raised.value) == message


def test_steering_constraints_defaults_edges_and_setters():
    s = SensorSteeringConstraints()
    assert (s.slew_rate, s.settle_time, s.setup_time) == (math.inf, 0.0, 0.0)
    s = SensorSteeringConstraints(slew_rate=0.01, settle_time=math.inf, setup_time=2)
    assert (s.slew_rate, s.settle_time, s.setup_time) == (0.01, math.inf, 2.0)
    with pytest.raises(ValueError, match="^slew_rate must be > 0 rad/s"):
        s.slew_rate = 0.0
    with pytest.raises(ValueError, match="^settle_time must be >= 0 s"):
        s.settle_time = math.nan
    assert (s.slew_rate, s.settle_time) == (0.01, math.inf)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del s.setup_time


def test_text_signatures_show_the_defaults_python_cannot_spell():
    assert SensorConstraints.__text_signature__ == (
        "(maximum_target_angle=..., minimum_sun_angle=0.0, minimum_earth_angle=0.0, minimum_moon_angle=0.0, "
        "maximum_range=..., allow_target_eclipse=True, allow_sensor_eclipse=True, minimum_duration=None)"
    )
    assert SensorSteeringConstraints.__text_signature__ == "(slew_rate=..., settle_time=0.0, setup_time=0.0)"
    assert Sensor.__text_signature__ == "(angular_noise=None)"


# ---- SensorCalibrationLimits --------------------------------------------------------------------

BOUNDS = [
    "minimum_angular_noise",
    "maximum_angular_noise",
    "minimum_angular_rate_noise",
    "maximum_angular_rate_noise",
    "minimum_range_noise",
    "maximum_range_noise",
    "minimum_range_rate_noise",
    "maximum_range_rate_noise",
    "minimum_tdoa_noise",
    "maximum_tdoa_noise",
    "minimum_fdoa_noise",
    "maximum_fdoa_noise",
]


def test_calibration_presets_and_their_texts():
    antenna, telescope, empty = (
        SensorCalibrationLimits.antenna(),
        SensorCalibrationLimits.telescope(),
        SensorCalibrationLimits(),
    )
    assert [getattr(antenna, b) for b in BOUNDS] == [
        0.05,
        0.5,
        0.0001,
        0.1,
        0.25,
        5.0,
        0.001,
        0.05,
        1e-8,
        1e-7,
        0.1,
        100.0,
    ]
    assert [getattr(telescope, b) for b in BOUNDS] == [0.0003, 0.03, 0.00001, 0.01] + [None] * 8
    assert repr(antenna) == (
        "SensorCalibrationLimits(angular=[0.05, 0.5] deg, angular_rate=[0.0001, 0.1] deg/s, "
        "range=[0.25, 5] km, range_rate=[0.001, 0.05] km/s, tdoa=[0.00000001, 0.0000001] s, "
        "fdoa=[0.1, 100] Hz)"
    )
    assert repr(telescope) == (
        "SensorCalibrationLimits(angular=[0.0003, 0.03] deg, angular_rate=[0.00001, 0.01] "
        "deg/s, range=[None, None] km, range_rate=[None, None] km/s, tdoa=[None, None] s, "
        "fdoa=[None, None] Hz)"
    )
    assert repr(empty).count("None") == 12


def test_calibration_limits_take_every_bound_by_position_or_keyword():
    by_position = SensorCalibrationLimits(*range(1, 13))
    assert [getattr(by_position, b) for b in BOUNDS] == list(map(float, range(1, 13)))
    limits = SensorCalibrationLimits(maximum_fdoa_noise=-3.0)
    assert limits.maximum_fdoa_noise == -3.0 and limits.minimum_fdoa_noise is None
    limits.minimum_range_noise = 0.5
    limits.minimum_range_noise = None
    assert limits.minimum_range_noise is None
    with pytest.raises(TypeError, match="argument 'maximum_tdoa_noise'"):
        limits.maximum_tdoa_noise = "x"
    with pytest.raises(TypeError, match="argument 'minimum_angular_noise'"):
        SensorCalibrationLimits("x")
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del limits.maximum_fdoa_noise


# ---- Transmitter and BistaticLinkBudget ---------------------------------------------------------

BUDGET_FIELDS = [
    "receive_gain",
    "system_noise_temperature",
    "noise_bandwidth",
    "system_losses",
    "minimum_snr",
    "target_rcs",
]


def reference_range_product_squared(budget, eirp, frequency):
    wavelength = scipy.constants.c / frequency
    numerator = budget["target_rcs"] * budget["receive_gain"] * eirp * wavelength**2
    denominator = (
        budget["minimum_snr"]
        * (4 * np.pi) ** 3
        * scipy.constants.k
        * budget["system_noise_temperature"]
        * budget["noise_bandwidth"]
        * budget["system_losses"]
    )
    return 1e-12 * numerator / denominator


def site(name=None):
    position = GeodeticPosition(0.6, -1.2, 0.1)
    if name is not None:
        position.name = name
    return position


def test_illustrative_link_budget_closes_at_the_documented_bound():
    budget = BistaticLinkBudget.illustrative()
    assert repr(budget) == (
        "BistaticLinkBudget(receive_gain=1000, system_noise_temperature=290, "
        "noise_bandwidth=1000000, system_losses=2, minimum_snr=10, target_rcs=1)"
    )
    transmitter = Transmitter(site(), 1e6, 100e6, 0.0)
    assert transmitter.wavelength == 2.99792458
    value = budget.max_range_product_squared(transmitter)
    assert value == pytest.approx(
        1e-12 * (1 * 1000 * 1e6 * 2.99792458**2) / (10 * 2.739762233112273e-20 * 290 * 1e6 * 2), rel=1e-15
    )
    assert value == pytest.approx(5.656e7, rel=1e-3) and math.sqrt(value) == pytest.approx(7520.6, abs=0.05)


@pytest.mark.parametrize(
    "values, eirp, frequency",
    [
        ((1000.0, 290.0, 1e6, 2.0, 10.0, 1.0), 1e6, 100e6),
        ((31.6, 450.0, 5e4, 1.3, 13.0, 0.05), 2.5e5, 217.5e6),
        ((1e5, 60.0, 2e7, 7.0, 4.0, 12.0), 3e3, 3.1e9),
    ],
)
def test_link_budget_matches_the_radar_equation(values, eirp, frequency):
    budget = BistaticLinkBudget(*values)
    expected = reference_range_product_squared(dict(zip(BUDGET_FIELDS, values)), eirp, frequency)
    assert budget.max_range_product_squared(Transmitter(site(), eirp, frequency, 0.1)) == pytest.approx(
        expected, rel=1e-15
    )


def test_link_budget_scales_with_each_input():
    base = dict(zip(BUDGET_FIELDS, (1000.0, 290.0, 1e6, 2.0, 10.0, 1.0)))
    reference = BistaticLinkBudget(**base).max_range_product_squared(Transmitter(site(), 1e6, 100e6, 0.0))
    for field in BUDGET_FIELDS:
        budget = BistaticLinkBudget(**base)
        setattr(budget, field, getattr(budget, field) * 4)
        ratio = budget.max_range_product_squared(Transmitter(site(), 1e6, 100e6, 0.0)) / reference
        expected = 4.0 if field in ("receive_gain", "target_rcs") else 0.25
        assert ratio == pytest.approx(expected, rel=1e-15), field
    budget = BistaticLinkBudget(**base)
    assert budget.max_range_product_squared(Transmitter(site(), 4e6, 100e6, 0.0)) / reference == pytest.approx(4.0)
    assert budget.max_range_product_squared(Transmitter(site(), 1e6, 200e6, 0.0)) / reference == pytest.approx(0.25)
    budget.target_rcs = -1.0
    assert budget.max_range_product_squared(Transmitter(site(), 1e6, 100e6, 0.0)) == -reference
    budget.target_rcs = 0.0
    assert budget.max_range_product_squared(Transmitter(site(), 1e6, 100e6, 0.0)) == 0.0
    budget.target_rcs = 1.0
    assert math.isinf(budget.max_range_product_squared(Transmitter(site(), 1e6, 0.0, 0.0)))
    budget.noise_bandwidth = 0.0
    assert math.isinf(budget.max_range_product_squared(Transmitter(site(), 1e6, 100e6, 0.0)))


def test_transmitter_holds_a_copy_of_its_site_and_names_it():
    position = site("tx")
    transmitter = Transmitter(position, 5e5, 98.5e6, 0.05)
    assert repr(transmitter) == "Transmitter(eirp=500000, carrier_frequency=98500000, minimum_elevation=0.05)"
    position.name = "changed"
    assert transmitter.name == "tx" and transmitter.position.name == "tx"
    assert transmitter.position.id == position.id and transmitter.position.latitude == 0.6
    transmitter.name = "broadcast"
    assert transmitter.position.name == "broadcast"
    transmitter.position.name = "ignored"
    assert transmitter.name == "broadcast"
    transmitter.name = None
    assert transmitter.name is None and transmitter.position.name is None
    for field in ("position", "eirp", "carrier_frequency", "minimum_elevation", "wavelength"):
        with pytest.raises(AttributeError):
            setattr(transmitter, field, 1.0)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del transmitter.name
    with pytest.raises(TypeError, match="argument 'name'"):
        transmitter.name = 3


def test_link_records_store_every_finite_float_and_name_bad_arguments():
    budget = BistaticLinkBudget(-1.0, 0.0, 1e6, 0.5, 1.0, 2.0)
    assert repr(budget) == (
        "BistaticLinkBudget(receive_gain=-1, system_noise_temperature=0, noise_bandwidth=1000000, "
        "system_losses=0.5, minimum_snr=1, target_rcs=2)"
    )
    budget.minimum_snr = -0.0
    assert repr(budget).endswith("minimum_snr=-0, target_rcs=2)")
    with pytest.raises(TypeError, match="argument 'value'"):
        budget.receive_gain = None
    with pytest.raises(TypeError, match="argument 'position'"):
        Transmitter(None, 1.0, 1.0, 0.0)
    with pytest.raises(TypeError, match="argument 'carrier_frequency'"):
        Transmitter(site(), 1.0, "x", 0.0)
    with pytest.raises(TypeError, match="argument 'transmitter'"):
        budget.max_range_product_squared(budget)
    with pytest.raises(TypeError, match="'target_rcs'"):
        BistaticLinkBudget(1.0, 1.0, 1.0, 1.0, 1.0)
    assert repr(Transmitter(site(), -1.0, 0.0, -0.0)) == (
        "Transmitter(eirp=-1, carrier_frequency=0, minimum_elevation=-0)"
    )
