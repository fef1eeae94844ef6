"""The vs-many screens asked for the GPU (lavapipe here, accepted through the software opt-in) on a
catalogue whose members stop flying part-way through the window: the device caches and screens the
members that fly the whole window, and the approaches, the proximity and the maneuver of the
members that fail are still reported over the part of the window they flew, against python-sgp4;
the failing members leave the constellation, each named in a warning.

Before, the device path lost them as the CPU path did: no approach, proximity or maneuver of a
member that fails. The shipped module runs in a fresh process: the device is chosen once per
process."""

import itertools
import textwrap

import pytest

from support.decaying_cases import CATALOGUE, EARLY, FAILING, TWIN_EARLY, flown_pairs, flown_seconds, matches_minimum
from support.gpu import ALLOW_SOFTWARE, wgpu_libraries
from support.paths import TESTS
from support.processes import run_python

WINDOW_S, GATE_KM = 32 * 3600.0, 50.0

BODY = f"""
import logging, sys
sys.path.insert(0, {TESTS!r})
from norvane.enums import DevicePreference
from support.decaying_cases import CATALOGUE, LATE_BURNT
from support.encounter_cases import constellation, epoch_at, seconds_of

records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append((record.name, record.levelno, record.getMessage()))
logging.getLogger("norvane").addHandler(Keep())
logging.getLogger("norvane").setLevel(logging.INFO)

start, end = epoch_at(0.0), epoch_at({WINDOW_S})
gpu = DevicePreference.GPU
within = constellation(CATALOGUE)
ca = within.get_ca_report_vs_many(start, end, {GATE_KM}, device=gpu)
near = constellation(CATALOGUE)
proximity = near.get_proximity_report_vs_many(start, end, 20.0, device=gpu)
moved = constellation(CATALOGUE)
maneuvers = moved.get_maneuver_events(constellation({{**CATALOGUE, "LATE": LATE_BURNT}}), start, end, 1.0, 1.0, device=gpu)
print(repr({{
    "approaches": {{(a.primary_id, a.secondary_id): (seconds_of(a.epoch), a.distance) for a in ca.close_approaches}},
    "proximity": [(e.primary_id, e.secondary_id, seconds_of(e.end_epoch), e.minimum_distance) for e in proximity.events],
    "maneuvers": [m.satellite_id for m in maneuvers.maneuvers],
    "kept": [sorted(c.keys()) for c in (within, near, moved)],
    "warnings": [m for name, level, m in records if name == "norvane.bodies.constellation" and level == logging.WARNING],
    "cpu closing lines": [m for name, level, m in records if m.endswith(" close approaches found")],
}}))
"""


def test_device_screens_report_what_failing_members_met_while_they_flew():
    libraries = wgpu_libraries()
    if not libraries:
        pytest.skip("the wgpu package (test extras) is not installed")
    env = {**ALLOW_SOFTWARE, "NORVANE_WGPU_LIBRARY": libraries[0]}
    out = eval(run_python(textwrap.dedent(BODY), env=env).stdout.strip().splitlines()[-1])
    truth = flown_pairs(CATALOGUE, WINDOW_S, GATE_KM, itertools.combinations(sorted(CATALOGUE), 2))
    # The pairs of the members flying the whole window were screened on the device (that path
    # writes no closing line).
    assert out["cpu closing lines"] == []
    assert set(out["approaches"]) == set(truth) and len(truth) >= 6
    for (a, b), (tca_s, km) in truth.items():
        assert matches_minimum(CATALOGUE[a], CATALOGUE[b], *out["approaches"][(a, b)], tca_s, km), (a, b)
    until_s = min(flown_seconds(EARLY, WINDOW_S), flown_seconds(TWIN_EARLY, WINDOW_S))
    ((first, second, end_s, least),) = out["proximity"]
    assert (first, second) == ("EARLY", "TWIN-EARLY") and abs(end_s - until_s) < 0.01 and least < 0.02
    assert out["maneuvers"] == ["LATE"]
    sound = sorted(set(CATALOGUE) - FAILING)
    assert out["kept"] == [sound, sound, sound]
    # Each screen names each member it removed: three screens, and the maneuver screen's copy of
    # the post-maneuver constellation loses the same members.
    for key in FAILING:
        assert sum(1 for m in out["warnings"] if f" {key} " in m) == 4, key
