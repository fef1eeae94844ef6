"""Scenario artifacts: construction and event order, the compact document and its strict reader
(messages, positions, nesting bound, the data-before-type path), byte-exact round trips of random
artifacts with non-finite numbers, playback, and a fuzz loop over the reader."""

import inspect
import json
import random
import re

import pytest

from norvane.bodies import Satellite
from norvane.elements import TLE, ScenarioArtifact, TruthObject
from norvane.events import LaunchScenarioReport, ManeuverEvent, SeparationEvent
from norvane.time import TimeSpan
from support.satellite_window_cases import BASE, element_set

EMPTY = '{"schema_version":1,"truth_objects":[],"events":[]}'
TIME_SYSTEMS = ["UTC", "TAI", "TT", "UT1", "TDB", "GPS"]


def epoch(days=60000, ns=0, system="UTC"):
    return {"days": days, "nanoseconds": ns, "time_system": system}


def maneuver(sat="sat", e=None, dv=(1.5, -0.25, 1e-7)):
    return {"satellite_id": sat, "epoch": e or epoch(), "delta_v": {"inner": list(dv)}}


def state(days=60000):
    return {
        "epoch": epoch(days),
        "position": {"inner": [7000.0, 1.0, -2.0]},
        "velocity": {"inner": [0.0, 7.5, 0.001]},
        "acceleration": None,
        "reference_frame": "TEME",
    }


def separation(e=None, frame="RIC"):
    return {
        "parent_id": "parent",
        "child_id": "child",
        "epoch": e or epoch(),
        "delta_v": {"inner": [0.001, 0.0, -0.002]},
        "delta_v_frame": frame,
        "parent_state_at_separation": state(),
        "child_state_at_separation": state(60001),
    }


def launch(e=None, kind="CoOrbital"):
    return {
        "kind": kind,
        "launch_epoch": e or epoch(),
        "injection_epoch": None,
        "tail_end_epoch": epoch(60005),
        "intercept_epoch": epoch(60003),
        "departure_delta_v": 1.25,
        "closing_speed": None,
        "transfer_burn_epochs": [],
        "settle_epoch": None,
        "staged": None,
        "departure_burn_duration": 120.0,
        "propellant_consumed": 80.0,
        "endgame": "KineticHit",
    }


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def document(events, truths=(), version=1):
    return compact({"schema_version": version, "truth_objects": list(truths), "events": list(events)})


def written(value):
    """`value` compact, as the project's writer spells its numbers."""
    return python_form(compact(value))


def separation_event(value):
    return SeparationEvent.from_json(compact({**value, "child_mass": 12.5}))


@pytest.fixture(scope="module")
def truth():
    satellite = Satellite.from_tle(TLE(*element_set()))
    satellite.id = "truth-1"
    satellite.cache_ephemeris(BASE, BASE + TimeSpan.from_minutes(20), TimeSpan.from_minutes(10))
    return TruthObject.from_satellite(satellite)


def test_empty_artifact():
    a = ScenarioArtifact()
    assert (a.schema_version, a.truth_object_count, a.event_count) == (1, 0, 0)
    assert a.truth_objects == [] and a.event_json == [] and a.playback_satellites() == []
    assert a.to_json() == EMPTY and ScenarioArtifact.from_json(EMPTY).to_json() == EMPTY
    assert ScenarioArtifact.__doc__.startswith(
        "Serializable container of truth objects and time-ordered scenario events."
    )
    assert list(inspect.signature(ScenarioArtifact).parameters) == [
        "truth_objects",
        "maneuver_events",
        "separation_events",
        "launch_reports",
    ]


def test_events_sort_by_stored_epoch_with_kind_and_argument_order_as_tie_breaks():
    same = epoch(60000, 10)
    m1, m2 = (
        ManeuverEvent.from_json(compact(maneuver("a", same))),
        ManeuverEvent.from_json(compact(maneuver("b", same))),
    )
    s = separation_event(separation(same))
    # A launch sorts by its launch epoch (its other epochs are later than everything here).
    l_early = LaunchScenarioReport.from_json(compact(launch(epoch(59999))))
    l_same = LaunchScenarioReport.from_json(compact(launch(same)))
    a = ScenarioArtifact(launch_reports=(l_same, l_early), separation_events=[s], maneuver_events=[m1, m2])
    kinds = [json.loads(t)["type"] for t in a.event_json]
    assert kinds == ["launch", "maneuver", "maneuver", "separation", "launch"]
    assert [json.loads(t)["data"].get("satellite_id") for t in a.event_json[1:3]] == ["a", "b"]
    # Epochs are not converted: 12:00:10 TAI sorts after 12:00:00 UTC of the same day, and equal
    # days and nanoseconds order by the time system.
    half = 43200 * 10**9
    tai = ManeuverEvent.from_json(compact(maneuver("tai", epoch(60000, half + 10 * 10**9, "TAI"))))
    utc = ManeuverEvent.from_json(compact(maneuver("utc", epoch(60000, half, "UTC"))))
    systems = [ManeuverEvent.from_json(compact(maneuver(s, epoch(1, 0, s)))) for s in reversed(TIME_SYSTEMS)]
    b = ScenarioArtifact(maneuver_events=[tai, utc, *systems])
    assert [json.loads(t)["data"]["satellite_id"] for t in b.event_json] == [*TIME_SYSTEMS, "utc", "tai"]


def test_event_strings_are_the_document_elements_and_separations_drop_the_child(truth):
    a = ScenarioArtifact(
        [truth, truth],
        [ManeuverEvent.from_json(compact(maneuver()))],
        [separation_event(separation())],
        [LaunchScenarioReport.from_json(compact(launch()))],
    )
    text = a.to_json()
    events = json.loads(text, object_pairs_hook=list)[2][1]
    assert [written(dict(e)) for e in json.loads(text)["events"]] == a.event_json
    assert (
        text
        == '{"schema_version":1,"truth_objects":['
        + ",".join([truth.to_json()] * 2)
        + '],"events":['
        + ",".join(a.event_json)
        + "]}"
    )
    assert [k for k, _ in events[1]] == ["type", "data"]
    assert "child_mass" not in text and json.loads(a.event_json[1])["data"] == separation()
    assert ScenarioArtifact.from_json(text).to_json() == text
    first, second = a.truth_objects, a.truth_objects
    assert first[0] is not second[0] and first[0].to_json() == truth.to_json()
    satellites = a.playback_satellites()
    assert [s.id for s in satellites] == ["truth-1", "truth-1"]


def test_document_order_version_and_extra_keys_are_kept_as_read():
    out_of_order = [{"type": "maneuver", "data": maneuver(e=epoch(60002))}, {"type": "maneuver", "data": maneuver()}]
    text = python_form(document(out_of_order, version=7))
    a = ScenarioArtifact.from_json(text)
    assert a.schema_version == 7 and a.to_json() == text
    spaced = (
        '{ "events" :\n'
        + compact(out_of_order)
        + ',\r\n\t"comment": {"x": [null]}, "schema_version": 7,\n "truth_objects": [] }'
    )
    assert ScenarioArtifact.from_json(spaced).to_json() == text
    assert ScenarioArtifact.from_json(compact([7, [], out_of_order])).to_json() == text
    # Event arrays, one-key tag objects and data before type read like the plain form.
    plain = document([{"type": "launch", "data": launch()}])
    for event in (
        ["launch", launch()],
        {"type": {"launch": None}, "data": launch()},
        {"data": launch(), "extra": 1, "type": "launch"},
        {"data": [launch()[k] for k in launch()], "type": "launch"},
    ):
        assert ScenarioArtifact.from_json(document([event])).to_json() == plain


def test_data_before_type_reads_every_kind_and_its_enumeration_forms():
    for tag, data in [("maneuver", maneuver()), ("separation", separation()), ("launch", launch())]:
        assert ScenarioArtifact.from_json(document([{"data": data, "type": tag}])).to_json() == python_form(
            document([{"type": tag, "data": data}])
        )
    buffered = ScenarioArtifact.from_json(
        document([{"data": {**separation(), "delta_v_frame": {"RIC": {}}}, "type": "separation"}])
    )
    assert buffered.to_json() == python_form(document([{"type": "separation", "data": separation()}]))
    rendezvous = {**launch(), "endgame": {"Rendezvous": {}}}
    assert (
        json.loads(ScenarioArtifact.from_json(document([{"data": rendezvous, "type": "launch"}])).event_json[0])[
            "data"
        ]["endgame"]
        == "Rendezvous"
    )


def test_non_finite_numbers_read_back():
    """Written as the "NaN"/"inf"/"-inf" strings every record reader here accepts, so a vector
    component, a launch metric and an optional metric all come back."""
    text = document(
        [
            {"type": "maneuver", "data": maneuver(dv=("NaN", "inf", "-inf"))},
            {"type": "launch", "data": {**launch(), "departure_delta_v": "NaN", "propellant_consumed": "-inf"}},
        ]
    )
    a = ScenarioArtifact.from_json(text)
    assert a.to_json() == text
    null_optional = document([{"type": "launch", "data": {**launch(), "departure_delta_v": None}}])
    assert json.loads(ScenarioArtifact.from_json(null_optional).event_json[0])["data"]["departure_delta_v"] is None


def random_string(rng):
    pool = ['"', "\\", "\b", "\t", "\n", "\f", "\r", "\x00", "\x1f", "a", "é", "€", "😀", " ", "/"]
    return "".join(rng.choice(pool) for _ in range(rng.randrange(6)))


def random_number(rng):
    return rng.choice(
        [
            rng.uniform(-1e4, 1e4),
            rng.choice([0.0, -0.0, 1e-7, 1e16, 1.5e300, 5e-324, 0.1, 100.0]),
            "NaN",
            "inf",
            "-inf",
            float(rng.randrange(-(10**6), 10**6)),
            rng.uniform(-1, 1) * 10 ** rng.randrange(-30, 30),
        ]
    )


def random_epoch(rng):
    return epoch(rng.randrange(-(10**9), 10**9), rng.randrange(86400 * 10**9), rng.choice(TIME_SYSTEMS))


def random_event(rng):
    kind = rng.randrange(3)
    if kind == 0:
        return {
            "type": "maneuver",
            "data": maneuver(random_string(rng), random_epoch(rng), [random_number(rng) for _ in range(3)]),
        }
    if kind == 1:
        value = separation(random_epoch(rng), rng.choice(["TEME", "ITRF", "PEF", "J2000", "GCRS", "RIC"]))
        value["parent_id"], value["child_id"] = random_string(rng), random_string(rng)
        value["delta_v"] = {"inner": [random_number(rng) for _ in range(3)]}
        return {"type": "separation", "data": value}
    value = launch(random_epoch(rng), rng.choice(["CoOrbital", "HighVelocity", "NewLaunch"]))
    value.update(
        injection_epoch=rng.choice([None, random_epoch(rng)]),
        departure_delta_v=rng.choice([None, random_number(rng)]),
        transfer_burn_epochs=[random_epoch(rng) for _ in range(rng.randrange(3))],
        staged=rng.choice([None, True, False]),
        departure_burn_duration=random_number(rng),
        endgame=rng.choice(["KineticHit", "Rendezvous"]),
    )
    return {"type": "launch", "data": value}


def python_form(text):
    """The document as the writer should spell it: Python's strings, floats as repr with the
    exponent normalised (1e-07 -> 1e-7, 1e+16 -> 1e16), except that the writer keeps the fixed
    form down to 1e-5 (repr's 8.5e-05 is written 0.000085)."""

    def fixed(m):
        digits = m.group(2) + (m.group(3) or "")
        return f"{m.group(1)}0.0000{digits}"

    text = re.sub(r"(?<![\w.])(-?)(\d)(?:\.(\d+))?e-05(?![\d])", fixed, text)
    return re.sub(r"e([+-])0*(\d)", lambda m: "e" + ("-" if m.group(1) == "-" else "") + m.group(2), text)


def test_random_artifacts_round_trip_byte_exact(truth):
    rng = random.Random(2854)
    for _ in range(300):
        events = [random_event(rng) for _ in range(rng.randrange(5))]
        truths = [json.loads(truth.to_json())] * rng.randrange(2)
        text = document(events, truths, version=rng.randrange(2**32))
        expected = python_form(text)
        a = ScenarioArtifact.from_json(text)
        assert a.to_json() == expected
        assert ScenarioArtifact.from_json(a.to_json()).to_json() == expected


def nested(depth):
    return "[" * depth + "]" * depth


def outcome(text):
    try:
        ScenarioArtifact.from_json(text)
        return "read"
    except ValueError as e:
        return str(e)


@pytest.mark.parametrize(
    "make, outer",
    [
        (lambda inner: f'{{"schema_version":1,"truth_objects":[],"events":[],"x":{inner}}}', 1),
        (lambda inner: f'{{"x":{inner}}}', 1),
        (lambda inner: f'{{"schema_version":1,"truth_objects":[],"events":[{{"data":{inner},"type":"maneuver"}}]}}', 3),
    ],
    ids=["skipped", "top-level-skipped", "buffered"],
)
def test_nesting_bound_counts_skipped_and_buffered_values(make, outer):
    # `outer` containers are open around the value: 127 at once read, the 128th is refused.
    assert "recursion limit" not in outcome(make(nested(127 - outer)))
    assert outcome(make(nested(128 - outer))).startswith("recursion limit exceeded at line 1 column ")


EV = {"type": "maneuver", "data": maneuver()}


@pytest.mark.parametrize(
    "payload, message",
    [
        ("", "EOF while parsing a value at line 1 column 1"),
        ("3", "invalid type: integer `3`, expected struct ScenarioArtifact"),
        ("{}", "missing field `schema_version`"),
        ('{"truth_objects":[],"events":[]}', "missing field `schema_version`"),
        ('{"schema_version":1,"events":[]}', "missing field `truth_objects`"),
        ('{"schema_version":1,"schema_version":1}', "duplicate field `schema_version`"),
        (document([], version=4294967296), "invalid value: integer `4294967296`, expected u32"),
        (document([], version=-1), "invalid value: integer `-1`, expected u32"),
        ('{"schema_version":2.0,"truth_objects":[],"events":[]}', "invalid type: floating point `2.0`, expected u32"),
        ('{"schema_version":1,"truth_objects":{},"events":[]}', "invalid type: map, expected a sequence"),
        ("[1,[]]", "invalid length 2, expected struct ScenarioArtifact with 3 elements"),
        ("[1,[],[],4]", "trailing characters"),
        (EMPTY + "{}", "trailing characters at line 1 column"),
        (document([["maneuver"]]), "invalid length 1, expected adjacently tagged enum ScenarioEvent"),
        (document([[]]), "invalid length 0, expected adjacently tagged enum ScenarioEvent"),
        (document([["maneuver", maneuver(), 3]]), "trailing characters"),
        (document([3]), "invalid type: integer `3`, expected adjacently tagged enum ScenarioEvent"),
        (
            document([{"type": "burn", "data": maneuver()}]),
            "unknown variant `burn`, expected one of `maneuver`, `separation`, `launch`",
        ),
        (document([{"type": 3, "data": maneuver()}]), "invalid type: integer `3`, expected variant identifier"),
        (document([{"type": {"maneuver": 1}, "data": maneuver()}]), "invalid type: integer `1`, expected unit"),
        (document([{"type": "maneuver", "x": 1}]), "missing field `data`"),
        (document([{"data": maneuver()}]), "missing field `type`"),
        (document([{"type": "maneuver", "data": maneuver()}])[:-3] + ',"type":"launch"}]}', "duplicate field `type`"),
        (document([{"type": "maneuver", "data": maneuver()}])[:-3] + ',"data":1}]}', "duplicate field `data`"),
        (document([{"type": "maneuver", "data": "x"}]), 'invalid type: string "x", expected struct ManeuverEvent'),
        (document([{"data": "x", "type": "maneuver"}]), 'invalid type: string "x", expected struct ManeuverEvent'),
        (document([{"type": "separation", "data": 1}]), "invalid type: integer `1`, expected struct SeparationRecord"),
        (
            document([{"type": "separation", "data": {**separation(), "delta_v_frame": "EME2000"}}]),
            "unknown variant `EME2000`",
        ),
        (
            document([{"type": "separation", "data": list(separation().values())[:6]}]),
            "invalid length 6, expected struct SeparationRecord with 7 elements",
        ),
        (
            document([{"data": [*separation().values(), 1], "type": "separation"}]),
            "invalid length 8, expected 7 elements in sequence",
        ),
        (document([{"type": "separation", "data": [*separation().values(), 1]}]), "trailing characters"),
        (
            document([{"data": [*maneuver().values(), 1, 2], "type": "maneuver"}]),
            "invalid length 5, expected 3 elements in sequence",
        ),
        (document([{"type": "launch", "data": {**launch(), "kind": None}}]), "expected value"),
        (
            document([{"data": {**launch(), "kind": None}, "type": "launch"}]),
            "invalid type: null, expected string or map",
        ),
        (document([{"type": "maneuver", "data": maneuver(dv=(None, 0, 0))}]), "invalid type: null, expected f64"),
        ('{"schema_version":tru}', "expected ident"),
        ('{"schema_version":tru', "EOF while parsing a value"),
        ('{"schema_version":1,"truth_objects":[],"events":[}', "expected value"),
        ('{"schema_version":1,}', "trailing comma"),
        ('{"schema_version" 1}', "expected `:`"),
        ('{"schema_version":1', "EOF while parsing an object"),
        ('{"schema_version":1,"truth_objects":[', "EOF while parsing a list"),
        ('{"schema_version":1,"x":"abc', "EOF while parsing a string"),
        ('{"schema_version":01}', "invalid number"),
        ('{"x":"\\q"}', "invalid escape"),
        ('{"x":"\x01"}', "control character (\\u0000-\\u001F) found while parsing a string"),
        ("{1:2}", "key must be a string"),
    ],
)
def test_reader_messages(payload, message):
    with pytest.raises(ValueError) as caught:
        ScenarioArtifact.from_json(payload)
    assert message in str(caught.value)
    assert " at line " in str(caught.value)


def test_buffered_errors_carry_the_position_after_the_type():
    text = '{"schema_version":1,"truth_objects":[],"events":[{"data":"x",\n  "type":"maneuver" }]}'
    with pytest.raises(ValueError, match=r"at line 2 column 19$"):
        ScenarioArtifact.from_json(text)


def test_arguments():
    for name in ("truth_objects", "maneuver_events", "separation_events", "launch_reports"):
        with pytest.raises(TypeError, match=name):
            ScenarioArtifact(**{name: None})
        with pytest.raises(TypeError, match=name):
            ScenarioArtifact(**{name: "abc"})
        with pytest.raises(TypeError, match=name):
            ScenarioArtifact(**{name: [3]})
    with pytest.raises(TypeError, match="payload"):
        ScenarioArtifact.from_json(None)


def test_playback_refuses_a_truth_object_without_states_by_name(truth):
    document_ = json.loads(truth.to_json())
    empty = json.loads(json.dumps(document_).replace('"truth-1"', '"hollow"'))
    empty["ephemeris"]["states"] = []
    a = ScenarioArtifact.from_json(document([], [document_, empty]))
    with pytest.raises(ValueError, match="truth object 1 \\('hollow'\\)"):
        a.playback_satellites()


def test_fuzzed_documents_fail_cleanly(truth):
    from support.fuzz import edit_characters, mutate

    rng = random.Random(54)
    base = document(
        [EV, {"data": launch(), "type": "launch"}, ["separation", separation()]], [json.loads(truth.to_json())]
    )
    tokens = ["{", "}", "[", "]", ",", ":", "null", "true", '"NaN"', "1e999", "-0", '"type"', '"data"', "[" * 130]
    for i in range(3000):
        damaged = mutate(rng, base, tokens) if i % 2 else edit_characters(rng, base, '{}[],:"0e-.ntf\\', 4, 300)
        try:
            ScenarioArtifact.from_json(damaged)
        except ValueError as e:
            assert " at line " in str(e)
