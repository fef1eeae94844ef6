"""Integrated satellites near re-entry give one answer whatever they were asked before: a state
asked after another equals a fresh satellite's at that instant (a 150 km circular orbit, one
decaying from 160 km, one whose perigee lies below the surface).

Before, a satellite asked first 30 s before its re-entry refused an earlier instant it flies as
"produced a decayed state" (flying back from its last state through dense air), and one asked
first 300 s before it answered kilometres from a fresh satellite."""

import json
import os

import pytest

from support.paths import DATA, TESTS
from support.processes import run_python

CHILD = (
    f"import sys\nsys.path.insert(0, {TESTS!r})\n"
    + """
import json, math
from support.state_outcomes import outcome
from norvane.bodies import Satellite
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

S = ModifiedJulianDate(57763, 0, TimeSystem.UTC)
MU = 398600.4418


def at(seconds):
    return S + TimeSpan.from_seconds(seconds)


def member(position, velocity):
    return lambda: Satellite().with_id("X").with_cartesian_state(
        CartesianState(S, ReferenceFrame.TEME, CartesianVector(*position), CartesianVector(*velocity)))


def circular(height_km, inclination=0.95):
    r = 6378.137 + height_km
    v = math.sqrt(MU / r)
    return member((r, 0.0, 0.0), (0.0, v * math.cos(inclination), v * math.sin(inclination)))


MEMBERS = {
    "150 km": member((5653.532481385134, 3264.0684999999994, 0.0),
                     (-2.4268291328299925, 4.203391359349867, 6.123792674891148)),
    "160 km": circular(160.0),
    "perigee below the surface": member((6778.137, 0.0, 0.0), (0.0, 4.6, 6.0)),
}


def last_flown(make):
    lo, hi = 0.0, 30000.0
    while hi - lo > 1.0:
        mid = (lo + hi) / 2.0
        if outcome(lambda: make().get_state_at_epoch(at(mid)))[0] == "ok":
            lo = mid
        else:
            hi = mid
    return lo


out = {}
for name, make in MEMBERS.items():
    end = last_flown(make)
    # (asked first, asked then), seconds before the last instant flown
    for first, then in [(30, 700), (30, 120), (5, 1500), (300, 0.4 * end), (700, 30), (1200, 600)]:
        reused = make()
        reused.get_state_at_epoch(at(end - first))
        out[f"{name}: {first} then {then}"] = [
            outcome(lambda: reused.get_state_at_epoch(at(end - then))),
            outcome(lambda: make().get_state_at_epoch(at(end - then))),
        ]
print(json.dumps(out))
"""
)


@pytest.fixture(scope="module")
def answers():
    env = {"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "launch_truth")}
    return json.loads(run_python(CHILD, env=env).stdout.splitlines()[-1])


def test_a_satellite_near_re_entry_answers_as_a_fresh_one_whatever_it_was_asked_before(answers):
    assert len(answers) == 18
    for case, (reused, fresh) in answers.items():
        assert fresh[0] == "ok", (case, fresh)
        assert reused[0] == "ok", (case, reused)
        apart = sum((a - b) ** 2 for a, b in zip(reused[1], fresh[1])) ** 0.5
        assert apart < 1e-6, (case, apart)
