"""Constellations whose members cannot be flown (a start below the surface, a NaN velocity, absurd
areas on a vanishing mass, a 1e308 km/s burn): caching, states, close-approach screens and
horizon access end in an error or leave those members out, never in a crash; the sound members
keep their results.

Before, the force model dereferenced a null memo for a NaN position (SIGSEGV), so the calls run
in a child process and a crash shows as a failed test."""

import json
import os

from support.paths import DATA, TESTS
from support.processes import run_python

CHILD = f"""
import json, math, sys
sys.path.insert(0, {TESTS!r})
from norvane.bodies import Constellation, Satellite
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import ReferenceFrame
from norvane.propagation import Maneuver
from norvane.enums import TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan
from support.horizon_cases import site

START = ModifiedJulianDate(58700, 0, TimeSystem.UTC)  # inside the tables of tests/data/datadir
HOUR = TimeSpan.from_seconds(3600.0)
END = START + HOUR

def outcome(call):
    try:
        value = call()
        return ["ok", value]
    except Exception as e:
        return [type(e).__name__, str(e)]

def member(name, position, velocity, **fields):
    s = Satellite().with_id(name).with_cartesian_state(
        CartesianState(START, ReferenceFrame.TEME, CartesianVector(*position), CartesianVector(*velocity)))
    for field, value in fields.items():
        setattr(s, field, value)
    return s

speed = math.sqrt(398600.4415 / 6878.137)
members = {{
    "a": member("a", (6878.137, 0.0, 0.0), (0.0, speed * 0.6, speed * 0.8)),
    "b": member("b", (6878.137, 0.0, 0.0), (0.0, speed * 0.6, -speed * 0.8)),
    "below": member("below", (100.0, 0.0, 0.0), (0.0, 7.5, 0.0)),
    "nan": member("nan", (6878.137, 0.0, 0.0), (math.nan, speed, 0.0)),
    "light": member("light", (6878.137, 0.0, 0.0), (0.0, speed, 0.0), mass=5e-324, srp_area=1e308, drag_area=1e308),
}}
burnt = member("burnt", (6878.137, 0.0, 0.0), (0.0, speed, 0.0))
out = {{"burn": outcome(lambda: burnt.execute_maneuver(
    Maneuver(START, CartesianVector(0.0, 1.0, 0.0), ReferenceFrame.RIC, 1e308)) and None)}}
members["burnt"] = burnt

def constellation():
    c = Constellation()
    for key, s in members.items():
        c.add_satellite(key, s)
    return c

states = outcome(lambda: constellation().get_states_at_epoch(END))
out["states"] = [states[0], sorted(states[1]) if states[0] == "ok" else states[1]]
cached = constellation()
out["cache"] = outcome(lambda: cached.cache_ephemeris(START, END, TimeSpan.from_seconds(60.0)))
pruned = constellation()
out["cache purged"] = outcome(lambda: pruned.cache_ephemeris(START, END, TimeSpan.from_seconds(60.0), True))
report = outcome(lambda: constellation().get_ca_report_vs_many(START, END, 20000.0))
out["screen"] = [report[0], len(report[1].close_approaches) if report[0] == "ok" else report[1]]
ground = site("boulder")
for key in ("a", "below", "nan", "light", "burnt"):
    got = outcome(lambda: ground.get_horizon_access_report(members[key], START, END, 0.1, TimeSpan(0, 0)))
    out["horizon " + key] = [got[0], "" if got[0] == "ok" else got[1]]
got = outcome(lambda: constellation().get_horizon_access_report([ground], START, END, 0.1, TimeSpan(0, 0)))
out["horizon constellation"] = [got[0], "" if got[0] == "ok" else got[1]]
print(json.dumps(out))
"""


def test_members_that_cannot_be_flown_end_in_errors_not_a_crash():
    out = json.loads(run_python(CHILD, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}).stdout)
    for name, (kind, value) in out.items():
        assert kind in ("ok", "ValueError", "RuntimeError"), (name, kind, value)
    # The sound members are among the states; the unflyable ones are reported, not returned.
    if out["states"][0] == "ok":
        assert {"a", "b"} <= set(out["states"][1]) and not {"below", "nan"} & set(out["states"][1])
    # A member that cannot be flown either fails its horizon request or, as a satellite gone
    # before its first pass, reports the passes before that (none); either way the process lives.
    assert out["horizon a"][0] == "ok"
