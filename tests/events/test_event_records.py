"""The close-approach, proximity, maneuver and separation records: empty reports from Python,
the JSON forms of ManeuverEvent and SeparationEvent, and a fuzz loop over both readers."""

import json
import math
import random

import pytest

from norvane.enums import ReferenceFrame, TimeSystem
from norvane.events import (
    CloseApproach,
    CloseApproachReport,
    ManeuverEvent,
    ManeuverReport,
    ProximityEvent,
    ProximityReport,
    SeparationEvent,
)
from norvane.time import ModifiedJulianDate
from support.fuzz import edit_characters

START = ModifiedJulianDate(60000, 0, TimeSystem.UTC)
END = ModifiedJulianDate(59999, 5, TimeSystem.TAI)

EMPTY_REPORTS = [
    (
        lambda t: CloseApproachReport(START, END, t),
        ["close_approaches", "epochs", "distances", "primary_ids", "secondary_ids"],
    ),
    (
        lambda t: ProximityReport(START, END, t),
        [
            "events",
            "start_epochs",
            "end_epochs",
            "minimum_distances",
            "maximum_distances",
            "primary_ids",
            "secondary_ids",
        ],
    ),
    (lambda t: ManeuverReport(START, END, t, -t), ["maneuvers", "satellite_ids", "epochs", "delta_vs"]),
]


@pytest.mark.parametrize(("make", "lists"), EMPTY_REPORTS)
@pytest.mark.parametrize("threshold", [1.0, -3.0, float("nan")])
def test_reports_built_from_python_are_empty_and_keep_their_values(make, lists, threshold):
    report = make(threshold)
    assert len(report) == 0
    for name in lists:
        assert getattr(report, name) == []
    # Nothing is checked: start after end, any threshold.
    assert report.start == START and report.end == END
    assert report.end.time_system == TimeSystem.TAI
    assert report.distance_threshold == threshold or (math.isnan(threshold) and math.isnan(report.distance_threshold))
    with pytest.raises(AttributeError):
        report.start = END


def test_records_have_no_constructor_and_reports_check_argument_types():
    for cls in (CloseApproach, ProximityEvent, ManeuverEvent, SeparationEvent):
        with pytest.raises(TypeError, match=f"cannot create 'norvane.events.{cls.__name__}' instances"):
            cls()
    with pytest.raises(TypeError, match="distance_threshold"):
        CloseApproachReport(START, END, "far")
    with pytest.raises(TypeError, match="end"):
        ProximityReport(START, 5, 1.0)
    with pytest.raises(TypeError, match="velocity_threshold"):
        ManeuverReport(START, END, 1.0, None)


# ---- ManeuverEvent JSON -------------------------------------------------------------------

EPOCH = {"days": 60000, "nanoseconds": 43200000000000, "time_system": "TAI"}
MANEUVER = {"satellite_id": 'sat "7"\t\u00e9', "epoch": EPOCH, "delta_v": {"inner": [1.5, -0.25, 1e-7]}}


def test_maneuver_json_text_and_round_trip():
    zero = ManeuverEvent.from_json(
        '{"satellite_id":"s","epoch":{"days":0,"nanoseconds":0,"time_system":"UTC"},"delta_v":{"inner":[1,0,0]}}'
    )
    assert zero.to_json() == (
        '{"satellite_id":"s","epoch":{"days":0,"nanoseconds":0,"time_system":"UTC"},"delta_v":{"inner":[1.0,0.0,0.0]}}'
    )
    event = ManeuverEvent.from_json(json.dumps(MANEUVER, ensure_ascii=False))
    assert event.satellite_id == MANEUVER["satellite_id"]
    assert (event.epoch.days, event.epoch.nanoseconds, event.epoch.time_system) == (
        60000,
        43200000000000,
        TimeSystem.TAI,
    )
    assert (event.delta_v.x, event.delta_v.y, event.delta_v.z) == (1.5, -0.25, 1e-7)
    text = event.to_json()
    assert text.count(" ") == 1  # the one inside the identifier
    assert json.loads(text) == MANEUVER
    assert list(json.loads(text)) == ["satellite_id", "epoch", "delta_v"]
    again = ManeuverEvent.from_json(text)
    assert again.to_json() == text
    as_array = ManeuverEvent.from_json(json.dumps([MANEUVER["satellite_id"], EPOCH, MANEUVER["delta_v"]]))
    assert as_array.to_json() == text
    shuffled = {
        "extra": {"deep": [1, {"x": None}]},
        "delta_v": MANEUVER["delta_v"],
        "epoch": EPOCH,
        "satellite_id": MANEUVER["satellite_id"],
    }
    assert ManeuverEvent.from_json(" \n" + json.dumps(shuffled) + "\r\n\t").to_json() == text


@pytest.mark.parametrize(
    ("payload", "message"),
    [
        ('["s", ' + json.dumps(EPOCH) + "]", "invalid length 2, expected struct ManeuverEvent with 3 elements"),
        ('{"epoch":' + json.dumps(EPOCH) + ',"delta_v":{"inner":[1,2,3]}}', "missing field `satellite_id`"),
        ('{"satellite_id":"s","delta_v":{"inner":[1,2,3]}}', "missing field `epoch`"),
        ('{"satellite_id":"s","epoch":' + json.dumps(EPOCH) + "}", "missing field `delta_v`"),
        ('{"satellite_id":"s","satellite_id":"t"}', "duplicate field `satellite_id`"),
        (json.dumps(MANEUVER) + " x", "trailing characters"),
        ('{"satellite_id":7,"epoch":' + json.dumps(EPOCH) + ',"delta_v":{"inner":[1,2,3]}}', "invalid type"),
        ('{"satellite_id":"s","epoch":' + json.dumps(EPOCH) + ',"delta_v":{"inner":[1,null,3]}}', "invalid type"),
        ('{"x":' + "[" * 200 + "]" * 200 + "}", "recursion limit exceeded"),
        ("", "EOF|end of|expected"),
    ],
)
def test_maneuver_json_errors(payload, message):
    with pytest.raises(ValueError, match=message) as caught:
        ManeuverEvent.from_json(payload)
    assert " at line " in str(caught.value) and " column " in str(caught.value)


def test_maneuver_from_json_needs_a_string():
    with pytest.raises(TypeError, match="payload"):
        ManeuverEvent.from_json(b"{}")


# ---- SeparationEvent JSON -----------------------------------------------------------------


def state_json(days, velocity=True):
    return {
        "epoch": {"days": days, "nanoseconds": 0, "time_system": "UTC"},
        "position": {"inner": [7000.0, 1.0, -2.0]},
        "velocity": {"inner": [0.0, 7.5, 0.001]} if velocity else None,
        "acceleration": None,
        "reference_frame": "TEME",
    }


SEPARATION = {
    "parent_id": "parent",
    "child_id": "child-1",
    "epoch": {"days": 60000, "nanoseconds": 5, "time_system": "UTC"},
    "delta_v": {"inner": [0.001, 0.0, -0.002]},
    "delta_v_frame": "RIC",
    "parent_state_at_separation": state_json(60000),
    "child_state_at_separation": state_json(60001, velocity=False),
    "child_mass": 12.5,
}


def test_separation_json_round_trip_rebuilds_the_child():
    event = SeparationEvent.from_json(json.dumps(SEPARATION))
    text = event.to_json()
    assert json.loads(text) == SEPARATION and list(json.loads(text)) == list(SEPARATION)
    assert SeparationEvent.from_json(text).to_json() == text
    assert event.parent_id == "parent" and event.child_id == "child-1"
    assert event.delta_v_frame == ReferenceFrame.RIC
    child_state = event.child_state_at_separation
    assert child_state.velocity is None and child_state.epoch.days == 60001
    child = event.child
    assert child.id == "child-1" and child.mass == 12.5
    assert (child.drag_area, child.drag_coefficient, child.srp_area, child.srp_coefficient) == (0, 0, 0, 0)
    assert child.cartesian_state.position.x == 7000.0
    # Each read is an independent copy.
    other = event.child
    child.drag_area = 3.0
    assert other.drag_area == 0.0 and event.child.drag_area == 0.0
    as_array = SeparationEvent.from_json(json.dumps(list(SEPARATION.values())))
    assert as_array.to_json() == text


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (lambda d: d.pop("child_mass"), "missing field `child_mass`"),
        (lambda d: d.update(delta_v_frame="ECEF"), "unknown variant"),
        (lambda d: d.update(child_mass=None), "invalid type"),
        (lambda d: d["parent_state_at_separation"].pop("position"), "missing field `position`"),
    ],
)
def test_separation_json_errors(change, message):
    document = json.loads(json.dumps(SEPARATION))
    change(document)
    with pytest.raises(ValueError, match=message):
        SeparationEvent.from_json(json.dumps(document))


def test_separation_json_structural_errors():
    text = json.dumps(SEPARATION)
    with pytest.raises(ValueError, match="duplicate field `parent_id`"):
        SeparationEvent.from_json(text[:-1] + ',"parent_id":"x"}')
    with pytest.raises(ValueError, match="trailing characters"):
        SeparationEvent.from_json(text + "}")
    with pytest.raises(ValueError, match="invalid length 7, expected struct PersistedSeparationEvent with 8 elements"):
        SeparationEvent.from_json(json.dumps(list(SEPARATION.values())[:7]))


# ---- fuzz ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("reader", "text"),
    [(ManeuverEvent.from_json, json.dumps(MANEUVER)), (SeparationEvent.from_json, json.dumps(SEPARATION))],
)
def test_readers_survive_mutations_and_truncations(reader, text):
    rng = random.Random(20261214)
    alphabet = '{}[]",:0123456789.eE+-nultrfa \\\n\x00\u00e9'
    for cut in range(len(text)):
        with pytest.raises(ValueError):
            reader(text[:cut])
    for _ in range(3000):
        try:
            reader(edit_characters(rng, text, alphabet, max_edits=4, max_run=300))
        except ValueError:
            pass
