"""The access and field-of-view report records: construction, copies, column getters."""

import math

import pytest

from norvane.bodies import SensorConstraints
from norvane.elements import CartesianVector, TopocentricElements
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.events import FieldOfViewCandidate, FieldOfViewReport, SensorAccess, SensorAccessReport
from norvane.time import ModifiedJulianDate

T0 = ModifiedJulianDate(60000, 0, TimeSystem.UTC)
T1 = ModifiedJulianDate(60000, 5_000_000_000, TimeSystem.UTC)


def test_sensor_access_holds_its_fields_unchecked():
    # An end before the start and an empty id are stored as given.
    access = SensorAccess("", "tgt", T1, T0)
    assert (access.observer_id, access.target_id) == ("", "tgt")
    assert access.start_epoch == T1 and access.end_epoch == T0
    with pytest.raises(TypeError, match="start_epoch"):
        SensorAccess("o", "t", 1.0, T0)
    with pytest.raises(AttributeError):
        access.target_id = "other"


def test_sensor_access_report_starts_empty_with_a_copy_of_its_constraints():
    constraints = SensorConstraints(maximum_target_angle=0.5)
    report = SensorAccessReport(T0, T1, constraints)
    constraints.maximum_target_angle = 0.25
    assert report.constraints.maximum_target_angle == 0.5
    assert len(report) == 0
    assert report.accesses == [] and report.observer_ids == [] and report.start_epochs == []
    assert report.start == T0 and report.end == T1
    report.accesses.append(SensorAccess("o", "t", T0, T1))
    assert len(report) == 0 and report.accesses == []
    with pytest.raises(TypeError, match="constraints"):
        SensorAccessReport(T0, T1, None)


def test_field_of_view_report_starts_empty_and_keeps_its_inputs():
    direction = TopocentricElements(0.1, -0.2)
    report = FieldOfViewReport(T0, CartesianVector(1.0, 2.0, 3.0), direction, -0.5, ReferenceFrame.J2000)
    assert len(report) == 0
    assert report.candidates == [] and report.satellite_ids == []
    assert report.right_ascensions == [] and report.declinations == []
    assert report.fov_angle == -0.5  # not range-checked
    assert report.reference_frame == ReferenceFrame.J2000
    assert report.epoch == T0
    assert (report.sensor_position.x, report.sensor_position.z) == (1.0, 3.0)
    assert (report.sensor_direction.right_ascension, report.sensor_direction.declination) == (0.1, -0.2)
    with pytest.raises(TypeError, match="reference_frame"):
        FieldOfViewReport(T0, CartesianVector(1.0, 2.0, 3.0), direction, 0.5, "J2000")


def test_field_of_view_candidate_copies_its_direction():
    direction = TopocentricElements(0.3, None)
    candidate = FieldOfViewCandidate("sat", direction)
    direction.right_ascension = 1.0
    assert candidate.satellite_id == "sat"
    assert candidate.direction.right_ascension == 0.3
    assert candidate.direction.declination is None
    with pytest.raises(TypeError, match="direction"):
        FieldOfViewCandidate("sat", None)
    assert math.isfinite(candidate.direction.right_ascension)
