"""AssociationConfig, ObservationAssociation and CollectionAssociationReport: the Python surface
of the association records."""

import inspect

import pytest

from norvane.enums import AssociationConfidence, TimeSystem
from norvane.estimation import (
    AssociationConfig,
    CollectionAssociationReport,
    ObservationAssociation,
    ObservationResidual,
)
from norvane.time import ModifiedJulianDate

FAMILIES = ("range", "range_rate", "angle_rate", "fdoa")
BUILT_IN = {
    "range": (5.0, 50.0, 500.0),
    "range_rate": (1e-4, 1e-3, 1e-2),
    "angle_rate": (1e-8, 1e-7, 1e-6),
    "fdoa": (0.5, 5.0, 50.0),
}


def triples(config):
    return {f: tuple(getattr(config, f"{level}_{f}") for level in ("high", "medium", "low")) for f in FAMILIES}


def test_default_and_constructor_fill_the_families_in_order():
    assert triples(AssociationConfig.default()) == BUILT_IN
    given = {f: (i + 0.25, i + 1.5, 10 * i + 7) for i, f in enumerate(FAMILIES)}
    by_position = AssociationConfig(*given.values())
    by_keyword = AssociationConfig(**given)
    for config in (by_position, by_keyword):
        assert triples(config) == {f: tuple(map(float, t)) for f, t in given.items()}
        assert all(type(v) is float for t in triples(config).values() for v in t)
    # Values are stored as given: nothing checks their order or sign.
    assert triples(AssociationConfig((-1, 2, 1), *list(BUILT_IN.values())[1:]))["range"] == (-1.0, 2.0, 1.0)
    assert list(inspect.signature(AssociationConfig).parameters) == list(FAMILIES)
    assert AssociationConfig.default() is not AssociationConfig.default()


@pytest.mark.parametrize(
    ("args", "named"),
    [
        (([5, 50, 500], (1, 2, 3), (1, 2, 3), (1, 2, 3)), "range"),
        (((5, 50), (1, 2, 3), (1, 2, 3), (1, 2, 3)), "range"),
        (((5, 50, 500), (1, 2, 3, 4), (1, 2, 3), (1, 2, 3)), "range_rate"),
        (((5, 50, 500), (1, 2, 3), (1, "x", 3), (1, 2, 3)), "angle_rate"),
        (((5, 50, 500), (1, 2, 3), (1, 2, 3), None), "fdoa"),
        ((["bad"], (1, 2), "x", None), "range"),  # the first failure in signature order
    ],
)
def test_constructor_refuses_non_triples_naming_the_argument(args, named):
    with pytest.raises(TypeError, match=named):
        AssociationConfig(*args)


def test_properties_set_convert_and_refuse():
    config = AssociationConfig.default()
    config.low_angle_rate = 2
    assert config.low_angle_rate == 2.0 and type(config.low_angle_rate) is float
    config.high_fdoa = 0.125
    assert triples(config)["fdoa"] == (0.125, 5.0, 50.0)
    assert AssociationConfig.default().high_fdoa == 0.5  # a fresh default is unaffected
    with pytest.raises(TypeError, match="value"):
        config.medium_range = "far"
    assert config.medium_range == 50.0
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del config.low_range
    with pytest.raises(AttributeError):
        config.extra = 1


def residual():
    return ObservationResidual(
        ModifiedJulianDate(60000, 0, TimeSystem.UTC), 1.5, 2.0, 0.1, 0.2, 0.3, 1e-3, 1e-4, 2e-4, 3e-4, 0.01, 0.5
    )


def test_observation_association_record():
    made = ObservationAssociation("obs-1", "sat-9", residual(), AssociationConfidence.Medium)
    by_keyword = ObservationAssociation(
        confidence=AssociationConfidence.High, residual=residual(), satellite_id="s", observation_id="o"
    )
    assert (made.observation_id, made.satellite_id) == ("obs-1", "sat-9")
    assert made.confidence == AssociationConfidence.Medium and made.confidence.get_value() == 1
    assert (by_keyword.observation_id, by_keyword.satellite_id, by_keyword.confidence.get_value()) == ("o", "s", 2)
    assert made.residual.cross_line_of_sight == 1.5 and made.residual.height == 0.5
    assert made.residual is not made.residual  # each read is a fresh copy
    assert list(inspect.signature(ObservationAssociation).parameters) == [
        "observation_id",
        "satellite_id",
        "residual",
        "confidence",
    ]
    for attribute in ("observation_id", "satellite_id", "residual", "confidence"):
        with pytest.raises(AttributeError):
            setattr(made, attribute, getattr(made, attribute))
        with pytest.raises(AttributeError):
            delattr(made, attribute)


@pytest.mark.parametrize(
    ("args", "named"),
    [
        ((1, "s", residual(), AssociationConfidence.High), "observation_id"),
        (("o", None, residual(), AssociationConfidence.High), "satellite_id"),
        (("o", "s", "residual", AssociationConfidence.High), "residual"),
        (("o", "s", residual(), 2), "confidence"),
        ((None, None, None, None), "observation_id"),
    ],
)
def test_observation_association_refuses_arguments_in_order(args, named):
    with pytest.raises(TypeError, match=named):
        ObservationAssociation(*args)


def test_collection_association_report_has_no_constructor():
    with pytest.raises(TypeError):
        CollectionAssociationReport()
