"""Truth objects: capture from a satellite's cached ephemeris, the JSON document read back
bit-exact, the reader's messages, replay as a satellite, and random damage to the document."""

import json
import random

import numpy as np
import pytest

from norvane.bodies import Satellite
from norvane.elements import TLE, ScenarioArtifact, TruthObject
from norvane.enums import PerformancePriority, ReferenceFrame
from norvane.time import TimeSpan
from support.satellite_window_cases import BASE, element_set

SEPARATION = BASE + TimeSpan.from_seconds(0.125)


@pytest.fixture(scope="module")
def cached():
    """A satellite with a three-knot cache and physical properties set away from the defaults
    (one not exactly representable in decimal, to catch a lossy number round trip)."""
    satellite = Satellite.from_tle(TLE(*element_set()))
    satellite.id = 'sat "one"\n'
    satellite.cache_ephemeris(BASE, BASE + TimeSpan.from_minutes(20), TimeSpan.from_minutes(10))
    satellite.drag_area, satellite.drag_coefficient = 0.1 + 0.2, 2.25
    satellite.srp_area, satellite.srp_coefficient, satellite.mass = 3.5e-7, 1.0 / 3.0, 123.456
    return satellite


def knots(ephemeris):
    return ephemeris.positions, ephemeris.velocities, [e.to_iso() for e in ephemeris.epochs]


def test_capture_round_trips_bit_exact(cached):
    for truth in (TruthObject.from_satellite(cached), TruthObject.from_satellite(cached, "parent", SEPARATION)):
        text = truth.to_json()
        again = TruthObject.from_json(text)
        assert again.to_json() == text
        assert (again.schema_version, again.id, again.parent_id) == (1, cached.id, truth.parent_id)
        assert knots(again.ephemeris) == knots(cached.ephemeris)
        document = json.loads(text)
        assert list(document) == ["schema_version", "id", "provenance", "ephemeris", "replay_properties"]
        assert document["replay_properties"] == {
            "drag_area": 0.1 + 0.2,
            "drag_coefficient": 2.25,
            "srp_area": 3.5e-7,
            "srp_coefficient": 1.0 / 3.0,
            "mass": 123.456,
        }
    assert '"provenance":null' in TruthObject.from_satellite(cached).to_json()
    assert truth.parent_id == "parent"
    assert json.loads(truth.to_json())["provenance"]["parent_id"] == "parent"


def test_capture_is_independent_of_the_satellite_and_of_ephemeris_reads(cached):
    satellite = Satellite.from_tle(TLE(*element_set()))
    satellite.cache_ephemeris(BASE, BASE + TimeSpan.from_minutes(10), TimeSpan.from_minutes(10))
    truth = TruthObject.from_satellite(satellite)
    before = truth.to_json()
    satellite.cache_ephemeris(BASE, BASE + TimeSpan.from_minutes(40), TimeSpan.from_minutes(10))
    first, second = truth.ephemeris, truth.ephemeris
    assert first is not second and knots(first) == knots(second)
    first.add_state(cached.ephemeris.get_states()[-1])
    assert second.number_of_states == 2 and truth.ephemeris.number_of_states == 2
    assert truth.to_json() == before


@pytest.mark.parametrize(
    "parent_id, epoch, with_cache, message",
    [
        ("parent", None, False, "parent_id and separation_epoch must be supplied together"),
        (None, SEPARATION, False, "parent_id and separation_epoch must be supplied together"),
        ("parent", None, True, "parent_id and separation_epoch must be supplied together"),
        (None, None, False, "satellite 'bare' has no cached ephemeris"),
    ],
)
def test_capture_errors(cached, parent_id, epoch, with_cache, message):
    satellite = cached if with_cache else Satellite()
    if not with_cache:
        satellite.id = "bare"
    with pytest.raises(ValueError) as raised:
        TruthObject.from_satellite(satellite, parent_id, epoch)
    assert str(raised.value) == message


def test_argument_types_and_no_constructor(cached):
    with pytest.raises(TypeError, match="payload"):
        TruthObject.from_json(b"{}")
    with pytest.raises(TypeError, match="satellite"):
        TruthObject.from_satellite(cached.ephemeris)
    with pytest.raises(TypeError, match="separation_epoch"):
        TruthObject.from_satellite(cached, "parent", 1.0)
    with pytest.raises(TypeError):
        TruthObject()


def test_replay_satellite(cached):
    truth = TruthObject.from_satellite(cached, "parent", SEPARATION)
    replay = truth.to_satellite()
    last = cached.ephemeris.get_states()[-1]
    assert replay.id == cached.id
    assert (replay.name, replay.norad_id, replay.tle) == (Satellite().name, Satellite().norad_id, None)
    assert replay.cartesian_state.epoch.to_iso() == last.epoch.to_iso()
    assert replay.cartesian_state.position.x == last.position.x
    assert knots(replay.ephemeris) == knots(cached.ephemeris)
    properties = ("drag_area", "drag_coefficient", "srp_area", "srp_coefficient", "mass")
    assert [getattr(replay, p) for p in properties] == [getattr(cached, p) for p in properties]
    # Inside the recorded span the state comes from the recording.
    middle = cached.ephemeris.get_states()[1]
    state = replay.get_state_at_epoch(middle.epoch)
    assert (state.position.x, state.position.y) == (middle.position.x, middle.position.y)


@pytest.mark.parametrize("mass, shown", [(0.0, "0"), (-123.456, "-123.456")])
def test_replay_refuses_a_mass_drag_and_radiation_pressure_cannot_divide_by(cached, mass, shown):
    text = json.loads(TruthObject.from_satellite(cached).to_json())
    text["replay_properties"]["mass"] = mass
    truth = TruthObject.from_json(json.dumps(text))
    with pytest.raises(ValueError) as raised:
        truth.to_satellite()
    assert str(raised.value) == (
        f"mass must be finite and positive where drag or radiation pressure is on, got {shown} kg"
    )


def document(cached, **changes):
    text = json.loads(TruthObject.from_satellite(cached, "parent", SEPARATION).to_json())
    for key, value in changes.items():
        if value is KeyError:
            del text[key]
        else:
            text[key] = value
    return text


def read(text):
    return TruthObject.from_json(text if isinstance(text, str) else json.dumps(text, separators=(",", ":")))


def test_member_forms(cached):
    full = document(cached)
    assert read(document(cached, schema_version=7)).schema_version == 7
    assert read(document(cached, schema_version=4294967295)).schema_version == 4294967295
    without = read(document(cached, provenance=KeyError))
    assert without.parent_id is None
    assert without.to_json() == read(document(cached, provenance=None)).to_json()
    # Arrays of member values, unknown members skipped, white space after the document.
    provenance = full["provenance"]
    as_arrays = [
        full["schema_version"],
        full["id"],
        [provenance["parent_id"], provenance["separation_epoch"]],
        full["ephemeris"],
        list(full["replay_properties"].values()),
    ]
    assert read(as_arrays).to_json() == read(full).to_json()
    assert read(dict(full, extra={"x": [1, 2]})).to_json() == read(full).to_json()
    assert read("  " + json.dumps(full) + " \n\t\r\n").id == cached.id
    empty = read(document(cached, ephemeris=dict(full["ephemeris"], states=[])))
    assert empty.ephemeris.number_of_states == 0
    with pytest.raises(ValueError, match="^a serialized ephemeris always contains at least one state$"):
        empty.to_satellite()


@pytest.mark.parametrize(
    "change, message",
    [
        ({"schema_version": KeyError}, "missing field `schema_version`"),
        ({"schema_version": KeyError, "id": KeyError}, "missing field `schema_version`"),
        ({"id": KeyError}, "missing field `id`"),
        ({"ephemeris": KeyError}, "missing field `ephemeris`"),
        ({"replay_properties": KeyError}, "missing field `replay_properties`"),
        ({"provenance": {"unknown": None}}, "missing field `parent_id`"),
        ({"provenance": {"parent_id": "p"}}, "missing field `separation_epoch`"),
        ({"replay_properties": {"drag_area": 1}}, "missing field `drag_coefficient`"),
        (
            {"replay_properties": {"drag_area": 1, "drag_coefficient": 2, "srp_area": 3, "srp_coefficient": 4}},
            "missing field `mass`",
        ),
        ({"schema_version": -1}, "invalid value: integer `-1`, expected u32"),
        ({"schema_version": 4294967296}, "invalid value: integer `4294967296`, expected u32"),
        ({"schema_version": 1.5}, "invalid type: floating point `1.5`, expected u32"),
        ({"provenance": ["p"]}, "invalid length 1, expected struct TruthProvenance with 2 elements"),
        ({"provenance": "p"}, 'invalid type: string "p", expected struct TruthProvenance'),
        ({"replay_properties": [1, 2, 3]}, "invalid length 3, expected struct TruthReplayProperties with 5 elements"),
        ({"replay_properties": 4}, "invalid type: integer `4`, expected struct TruthReplayProperties"),
        ({"replay_properties": {"drag_area": None}}, "invalid type: null, expected f64"),
    ],
)
def test_reader_messages(cached, change, message):
    with pytest.raises(ValueError) as raised:
        read(document(cached, **change))
    assert str(raised.value).startswith(message + " at line 1 column ")


def test_ephemeris_states_out_of_time_order_are_refused(cached):
    # Lookups assume ascending knots: a document with them swapped answered the wrong knot.
    full = document(cached)
    states = full["ephemeris"]["states"]
    assert len(states) >= 3
    swapped = states[:1] + [states[2], states[1]] + states[3:]
    with pytest.raises(ValueError) as raised:
        read(document(cached, ephemeris=dict(full["ephemeris"], states=swapped)))
    epochs = [s.epoch.to_iso() for s in cached.ephemeris.get_states()]
    assert str(raised.value).startswith(
        f"ephemeris states out of time order: state 2 at {epochs[1]} precedes state 1 at {epochs[2]} at line 1 column "
    )


def vector6(state):
    return [*state.position, *state.velocity]


def lookups(ephemeris):
    """Interpolated states between and at the knots of the 20-minute recording."""
    return [vector6(ephemeris.get_state_at_epoch(BASE + TimeSpan.from_minutes(m))) for m in (2.5, 5, 10, 13, 17.5, 20)]


def test_a_state_tagged_in_another_frame_is_brought_into_the_frame_of_the_others(cached):
    # A correct state tagged ITRF among TEME ones was interpolated as if it were TEME: thousands
    # of km off.
    full = document(cached)
    third = cached.ephemeris.get_states()[2]
    itrf = third.to_reference_frame(ReferenceFrame.ITRF, PerformancePriority.Precision)
    states = full["ephemeris"]["states"]
    states[2] = dict(
        states[2],
        position={"inner": list(itrf.position)},
        velocity={"inner": list(itrf.velocity)},
        reference_frame="ITRF",
    )
    truth = read(full)
    assert [s.reference_frame for s in truth.ephemeris.get_states()] == [ReferenceFrame.TEME] * 3
    assert np.allclose(vector6(truth.ephemeris.get_states()[2]), vector6(third), rtol=0, atol=1e-9)
    assert np.allclose(lookups(truth.ephemeris), lookups(cached.ephemeris), rtol=0, atol=1e-9)
    # A state no frame chain reaches is refused, naming it.
    states[2] = dict(states[2], reference_frame="RIC")
    with pytest.raises(ValueError) as raised:
        read(full)
    assert str(raised.value).startswith(
        "ephemeris state 2 in RIC cannot be brought into TEME, the frame of state 0: "
        "Unsupported reference frame transformation from RIC to TEME at line 1 column "
    )


@pytest.mark.parametrize(
    "timeline, bounds",
    [
        ([30.0, 630.0, 1230.0], None),  # tags shifted by 30 s
        ([0.0, 1200.0, 2400.0], None),  # tags doubled
        (None, [42164.0, 42165.0]),  # GEO radii on a LEO recording
        (None, [7000.0, 6000.0]),  # reversed
        ([0.0, 1200.0, 2400.0], [1.0, 2.0]),
    ],
)
def test_derived_fields_follow_the_states_not_the_document(cached, timeline, bounds):
    # A shifted time line answered the wrong bracket (hundreds of km off) and wrong radius bounds
    # let a screen pass over a close approach.
    full = document(cached)
    untouched = read(full)
    if timeline is not None:
        anchor = full["ephemeris"]["states"][0]["epoch"]
        full["ephemeris"]["continuous_timeline"] = {"anchor_utc": anchor, "leap_steps": [], "tags_seconds": timeline}
    if bounds is not None:
        full["ephemeris"]["cached_radius_bounds"] = bounds
    # Alone and inside a scenario artifact, which embeds truth objects.
    artifact = json.dumps({"schema_version": 1, "truth_objects": [full], "events": []})
    for truth in (read(full), ScenarioArtifact.from_json(artifact).truth_objects[0]):
        assert np.allclose(lookups(truth.ephemeris), lookups(untouched.ephemeris), rtol=0, atol=1e-6)
        assert truth.ephemeris.radius_bounds() == untouched.ephemeris.radius_bounds()
        if timeline is not None:
            written = json.loads(truth.to_json())["ephemeris"]["continuous_timeline"]
            assert written["tags_seconds"] == [0.0, 600.0, 1200.0]


@pytest.mark.parametrize(
    "text, message",
    [
        ('[1, "x"]', "invalid length 2, expected struct TruthObject with 5 elements at line 1 column 8"),
        ("true", "invalid type: boolean `true`, expected struct TruthObject at line 1 column 1"),
        ('{"id":"a",\n "id":"b"}', "duplicate field `id` at line 2 column 6"),
    ],
)
def test_whole_document_messages(text, message):
    with pytest.raises(ValueError) as raised:
        TruthObject.from_json(text)
    assert str(raised.value) == message


def test_trailing_values_and_non_finite_properties(cached):
    text = TruthObject.from_satellite(cached).to_json()
    with pytest.raises(ValueError, match="^trailing characters at line 1 column "):
        TruthObject.from_json(text + text)
    satellite = Satellite.from_tle(TLE(*element_set()))
    satellite.cache_ephemeris(BASE, BASE + TimeSpan.from_minutes(10), TimeSpan.from_minutes(10))
    # A satellite refuses every property no body has (a NaN area among them), so no satellite
    # writes a non-finite property; a document holding one as null is still refused on reading.
    with pytest.raises(ValueError, match="^drag_area must be finite and non-negative; got NaN m\\^2$"):
        satellite.drag_area = float("nan")
    written = TruthObject.from_satellite(satellite).to_json()
    assert '"replay_properties":{"drag_area":10.0,' in written
    with pytest.raises(ValueError, match="^invalid type: null, expected f64 at line 1 column "):
        TruthObject.from_json(
            written.replace('"replay_properties":{"drag_area":10.0,', '"replay_properties":{"drag_area":null,')
        )


def test_fuzzed_documents_fail_cleanly(cached):
    """Truncations and random byte damage give a ValueError or a record, never a crash or hang."""
    text = TruthObject.from_satellite(cached, "parent", SEPARATION).to_json()
    rng = random.Random(20261213)
    alphabet = '{}[]",:0123456789.eE-+ntfalsenull\\u "'
    cases = [text[:n] for n in range(0, len(text), 7)]
    for _ in range(1500):
        chars = list(text)
        for _ in range(rng.randint(1, 4)):
            position = rng.randrange(len(chars))
            action = rng.random()
            if action < 0.4:
                chars[position] = rng.choice(alphabet)
            elif action < 0.7:
                del chars[position]
            else:
                chars.insert(position, rng.choice(alphabet))
        cases.append("".join(chars))
    cases += ["[" * 10000, '{"ephemeris":' * 5000, '{"schema_version":99999999999999999999999}']
    for case in cases:
        try:
            TruthObject.from_json(case).to_json()
        except ValueError:
            pass
