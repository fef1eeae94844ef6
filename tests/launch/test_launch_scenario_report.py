"""The launch scenario report's JSON object: the compact writer, the strict reader with its
messages and positions, and round trips of every family (non-finite numbers included)."""

import json
import math

import pytest

from norvane.enums import InterceptEndgame, LaunchScenarioKind
from norvane.events import LaunchScenarioReport
from support.launch import REPORT_KEYS

EPOCH = {"days": 60000, "nanoseconds": 0, "time_system": "UTC"}
LATER = {"days": 60000, "nanoseconds": 3600000000000, "time_system": "TAI"}
KEYS = REPORT_KEYS
CO_ORBITAL = {
    "kind": "CoOrbital",
    "launch_epoch": EPOCH,
    "injection_epoch": LATER,
    "tail_end_epoch": LATER,
    "intercept_epoch": LATER,
    "departure_delta_v": 1.25,
    "closing_speed": 0.003,
    "transfer_burn_epochs": [],
    "settle_epoch": None,
    "staged": None,
    "departure_burn_duration": 120.5,
    "propellant_consumed": 80.0,
    "endgame": "Rendezvous",
}
NEW_LAUNCH = {
    **CO_ORBITAL,
    "kind": "NewLaunch",
    "intercept_epoch": None,
    "departure_delta_v": None,
    "closing_speed": None,
    "transfer_burn_epochs": [EPOCH, LATER],
    "settle_epoch": LATER,
    "staged": True,
    "endgame": "KineticHit",
}
HIGH_VELOCITY = {**CO_ORBITAL, "kind": "HighVelocity", "injection_epoch": None, "endgame": "KineticHit"}


def text(report, **changes):
    return json.dumps({**report, **changes}, separators=(",", ":"))


@pytest.mark.parametrize("report", [CO_ORBITAL, NEW_LAUNCH, HIGH_VELOCITY])
def test_round_trip_is_byte_exact_with_keys_in_field_order(report):
    compact = text(report)
    read = LaunchScenarioReport.from_json(compact)
    assert read.to_json() == compact
    assert [k for k, _ in json.loads(read.to_json(), object_pairs_hook=list)] == KEYS
    assert LaunchScenarioReport.from_json(compact + " \n\t\r").to_json() == compact
    assert repr(read) == f"LaunchScenarioReport(kind='{report['kind']}')"


def test_getters():
    r = LaunchScenarioReport.from_json(text(NEW_LAUNCH))
    assert r.kind == LaunchScenarioKind.NewLaunch and r.endgame == InterceptEndgame.KineticHit
    assert r.intercept_epoch is None and r.departure_delta_v is None and r.closing_speed is None
    assert [e.nanoseconds for e in r.transfer_burn_epochs] == [0, 3600000000000]
    assert r.staged is True and r.settle_epoch.days == 60000 and r.departure_burn_duration == 120.5
    assert r.transfer_burn_epochs is not r.transfer_burn_epochs


def test_absent_and_null_optionals_read_alike_and_reverse_order_reads():
    optional = ["injection_epoch", "intercept_epoch", "departure_delta_v", "closing_speed", "settle_epoch", "staged"]
    left_out = {k: v for k, v in CO_ORBITAL.items() if k not in optional}
    nulls = {**CO_ORBITAL, **dict.fromkeys(optional)}
    assert LaunchScenarioReport.from_json(json.dumps(left_out)).to_json() == text(nulls)
    reverse = json.dumps({"comment": [1, {"x": None}], **dict(reversed(list(CO_ORBITAL.items()))), "Kind": 3})
    assert LaunchScenarioReport.from_json(reverse).to_json() == text(CO_ORBITAL)
    as_array = json.dumps([CO_ORBITAL[k] for k in KEYS])
    assert LaunchScenarioReport.from_json(as_array).to_json() == text(CO_ORBITAL)
    assert (
        LaunchScenarioReport.from_json(text(CO_ORBITAL, departure_burn_duration=120)).departure_burn_duration == 120.0
    )
    one_key = text(CO_ORBITAL, kind={"CoOrbital": None})
    assert LaunchScenarioReport.from_json(one_key).to_json() == text(CO_ORBITAL)


def test_non_finite_numbers_read_back():
    """Non-finite numbers are written as the strings the project's readers accept in place of a
    number (null would be refused for the two required numbers), so every written report reads."""
    for value, written in [(math.nan, '"NaN"'), (math.inf, '"inf"'), (-math.inf, '"-inf"')]:
        source = text(CO_ORBITAL).replace('"propellant_consumed":80.0', f'"propellant_consumed":{written}')
        source = source.replace('"departure_delta_v":1.25', f'"departure_delta_v":{written}')
        report = LaunchScenarioReport.from_json(source)
        assert report.to_json() == source
        for got in (report.propellant_consumed, report.departure_delta_v):
            assert (math.isnan(got) and math.isnan(value)) or got == value


ARRAY = [CO_ORBITAL[k] for k in KEYS]


@pytest.mark.parametrize(
    "payload, message",
    [
        ("", "EOF while parsing a value at line 1 column 1"),
        ("   ", "EOF while parsing a value at line 1 column 3"),
        ("3", "invalid type: integer `3`, expected struct LaunchScenarioReport at line 1 column 1"),
        (json.dumps({k: v for k, v in CO_ORBITAL.items() if k not in ("kind", "endgame")}), "missing field `kind`"),
        (text(CO_ORBITAL, departure_burn_duration=None), "invalid type: null, expected f64"),
        (text(CO_ORBITAL, transfer_burn_epochs=None), "invalid type: null, expected a sequence"),
        (text(CO_ORBITAL, staged="yes"), 'invalid type: string "yes", expected a boolean'),
        (text(CO_ORBITAL)[:-1] + ',"staged":null}', "duplicate field `staged`"),
        (
            text(CO_ORBITAL, kind="coorbital"),
            "unknown variant `coorbital`, expected one of `CoOrbital`, `HighVelocity`, `NewLaunch`",
        ),
        (text(CO_ORBITAL, endgame="kinetic"), "unknown variant `kinetic`, expected `KineticHit` or `Rendezvous`"),
        (text(CO_ORBITAL, endgame={"Rendezvous": {}}), "invalid type: map, expected unit"),
        (text(CO_ORBITAL, kind=None), "expected value"),
        (text(CO_ORBITAL, kind=0), "expected value"),
        (json.dumps(ARRAY[:12]), "invalid length 12, expected struct LaunchScenarioReport with 13 elements"),
        (json.dumps([*ARRAY, 1]), "trailing characters"),
        (text(CO_ORBITAL) + " {}", "trailing characters at line 1 column"),
        (text(CO_ORBITAL).replace("null", "nul", 1), "expected ident"),
        (text(CO_ORBITAL).replace('"staged":null', '"staged":tru'), "expected ident"),
        (text(CO_ORBITAL)[:40], "EOF while parsing"),
        ('{"kind":"CoOrbital",}', "trailing comma"),
    ],
)
def test_reader_messages(payload, message):
    with pytest.raises(ValueError) as caught:
        LaunchScenarioReport.from_json(payload)
    assert message in str(caught.value)
    assert " at line " in str(caught.value)


def test_payload_must_be_a_str():
    with pytest.raises(TypeError, match="payload"):
        LaunchScenarioReport.from_json(b"{}")


def test_error_positions_count_lines():
    payload = "{\n" + text(CO_ORBITAL, kind="Nope")[1:]
    with pytest.raises(ValueError, match=r"at line 2 column \d+$"):
        LaunchScenarioReport.from_json(payload)


def test_fuzzed_reports_fail_cleanly():
    import random

    from support.fuzz import edit_characters, mutate

    rng = random.Random(54)
    base = text(NEW_LAUNCH)
    tokens = ["{", "}", "[", "]", ",", ":", "null", "true", '"NaN"', "1e999", "-0", '"\\u0000"', '"kind"', "[" * 200]
    for i in range(4000):
        damaged = mutate(rng, base, tokens) if i % 2 else edit_characters(rng, base, '{}[],:"0e-.ntf\\', 4, 300)
        try:
            LaunchScenarioReport.from_json(damaged)
        except ValueError as e:
            assert " at line " in str(e)
