"""Records of cutoffs, bounds and link figures refuse numbers that are not finite, in their
constructors and in their setters, naming the field: a NaN cutoff made every comparison false,
so it silently rejected (or kept) everything it gated. A refused setter leaves the field as it
was; None still clears an optional field."""

import math

import pytest

from norvane.bodies import BistaticLinkBudget, SensorCalibrationLimits, Transmitter
from norvane.elements import GeodeticPosition
from norvane.estimation import AssociationConfig, TrackletAssociationConfig

BAD = [(math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")]
LEVELS = ("high", "medium", "low")
SITE = GeodeticPosition(0.7, -1.8, 1.6)


def triples(families, bad_field, value):
    """One (high, medium, low) tuple per family, 1.0 everywhere but at `bad_field`."""
    return [tuple(value if f"{level}_{family}" == bad_field else 1.0 for level in LEVELS) for family in families]


ASSOCIATION = ("range", "range_rate", "angle_rate", "fdoa")
TRACKLET = ("angle", "angle_rate", "range", "range_slope", "range_rate")
CALIBRATION = [
    f"{side}_{kind}_noise"
    for kind in ("angular", "angular_rate", "range", "range_rate", "tdoa", "fdoa")
    for side in ("minimum", "maximum")
]
BUDGET = ["receive_gain", "system_noise_temperature", "noise_bandwidth", "system_losses", "minimum_snr", "target_rcs"]
TRANSMITTER = ["eirp", "carrier_frequency", "minimum_elevation"]


def budget_with(field, value):
    return BistaticLinkBudget(*(value if name == field else 1.0 for name in BUDGET))


def transmitter_with(field, value):
    return Transmitter(SITE, *(value if name == field else 1.0 for name in TRANSMITTER))


# (record, a valid instance, {constructor field: build with that field set to a value}, setter fields)
RECORDS = [
    (
        "AssociationConfig",
        AssociationConfig.default,
        {f"{lv}_{fam}": (lambda f: lambda v: AssociationConfig(*triples(ASSOCIATION, f, v)))(f"{lv}_{fam}")
         for fam in ASSOCIATION for lv in LEVELS},
        [f"{lv}_{fam}" for fam in ASSOCIATION for lv in LEVELS],
    ),
    (
        "TrackletAssociationConfig",
        TrackletAssociationConfig.default,
        {f"{lv}_{fam}": (lambda f: lambda v: TrackletAssociationConfig(*triples(TRACKLET, f, v)))(f"{lv}_{fam}")
         for fam in TRACKLET for lv in LEVELS},
        [f"{lv}_{fam}" for fam in (*TRACKLET, "tdoa", "tdoa_slope", "fdoa", "fdoa_slope") for lv in LEVELS],
    ),
    (
        "SensorCalibrationLimits",
        SensorCalibrationLimits.antenna,
        {f: (lambda f: lambda v: SensorCalibrationLimits(**{f: v}))(f) for f in CALIBRATION},
        CALIBRATION,
    ),
    (
        "BistaticLinkBudget",
        BistaticLinkBudget.illustrative,
        {f: (lambda f: lambda v: budget_with(f, v))(f) for f in BUDGET},
        BUDGET,
    ),
    ("Transmitter", lambda: transmitter_with(None, 0.0), {f: (lambda f: lambda v: transmitter_with(f, v))(f) for f in TRANSMITTER}, []),
]  # fmt: skip


@pytest.mark.parametrize("record, valid, constructors, setters", RECORDS, ids=[r[0] for r in RECORDS])
def test_numbers_that_are_not_finite_are_refused_with_the_field_name(record, valid, constructors, setters):
    for field, build in constructors.items():
        assert math.isfinite(getattr(build(2.5), field)), field
        for value, text in BAD:
            with pytest.raises(ValueError) as raised:
                build(value)
            assert str(raised.value) == f"{field} must be finite; got {text}", (record, field)
    for field in setters:
        target = valid()
        before = getattr(target, field)
        for value, text in BAD:
            with pytest.raises(ValueError) as raised:
                setattr(target, field, value)
            assert str(raised.value) == f"{field} must be finite; got {text}", (record, field)
            assert getattr(target, field) == before, (record, field)
        setattr(target, field, -2.5)  # finite values keep their documented freedom, signs included
        assert getattr(target, field) == -2.5


def test_optional_cutoffs_still_clear_with_none():
    limits = SensorCalibrationLimits.antenna()
    limits.maximum_range_noise = None
    config = TrackletAssociationConfig.default()
    config.low_fdoa = 5.0
    config.low_fdoa = None
    assert limits.maximum_range_noise is None and config.low_fdoa is None
