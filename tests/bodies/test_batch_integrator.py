"""BatchIntegrator: one configuration over a roster, equal to single-satellite runs.

The presets read the tabulated Sun and Moon, so the checks run in a fresh interpreter whose
asset directory holds those tables (tests/support/batch_integrator_checks.py)."""

import json
import os

import pytest

from support.paths import DATA, TESTS
from support.processes import run_python

CHECKS = [
    "test_batch_equals_single_runs_and_reports_the_failure",
    "test_frames_match_converting_the_teme_result",
    "test_window_edges",
    "test_whole_batch_failures",
    "test_roster_and_python_surface",
]


def run_check(call):
    run_python(
        f"import sys; sys.path.insert(0, {TESTS!r})\nimport support.batch_integrator_checks as c\n{call}\n",
        env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")},
    )


@pytest.mark.parametrize("name", CHECKS)
def test_batch_integrator(name):
    run_check(f"c.{name}()")


@pytest.mark.parametrize("frame", ["TEME", "ITRF", "GCRS"])
def test_results_do_not_depend_on_the_thread_count(testing_module, frame):
    run_check(f"c.test_results_do_not_depend_on_the_thread_count({frame!r})")


FLIGHTS = """
import json, math, warnings
from norvane import propagation
from norvane.bodies import Satellite
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import DevicePreference, PerformancePriority, ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

EPOCH = ModifiedJulianDate(58700, 0, TimeSystem.UTC)

def satellite(name, r, v, **fields):
    s = Satellite()
    s.id = name
    s.cartesian_state = CartesianState(EPOCH, ReferenceFrame.TEME, CartesianVector(*r), CartesianVector(*v))
    for field, value in fields.items():
        setattr(s, field, value)
    return s

speed = math.sqrt(398600.4415 / 6778.137)
sound = satellite("sound", (6778.137, 0, 0), (0, speed * 0.6, speed * 0.8))
roster = [sound,
          satellite("130 km", (6508.137, 0, 0), (0, math.sqrt(398600.4415 / 6508.137), 0)),
          satellite("below", (100.0, 0, 0), (0, 7.5, 0)),
          satellite("nan", (6778.137, 0, 0), (math.nan, 4.7, 6.0)),
          satellite("light", (6778.137, 0, 0), (0, speed * 0.6, speed * 0.8), mass=1e-6, drag_area=1.0)]

def run(members):
    batch = propagation.BatchIntegrator(PerformancePriority.Balanced, True)
    for member in members:
        batch.add_satellite(member)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        found = batch.propagate_ephemeris(EPOCH, EPOCH + TimeSpan.from_seconds(6 * 3600.0),
                                          TimeSpan.from_seconds(600.0), ReferenceFrame.TEME, DevicePreference.CPU)
    states = {k: [list(s.position.as_tuple()) for s in e.get_states()] for k, e in found.items()}
    return states, [str(w.message) for w in caught]

print(json.dumps([run(roster), run([sound])]))
"""


def test_members_that_decay_or_lose_their_numbers_fail_alone():
    """One roster: a sound 400 km orbit, a 130 km circular orbit that drag brings down (before: |r| =
    1.3e10 km as success), a start below the surface, a NaN velocity and a 1 mg satellite. Before,
    the non-finite members crashed the whole batch; now each fails with its own error and the sound
    member is the one a batch of it alone gives."""
    out = run_python(FLIGHTS, env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}).stdout
    (batch, warned), (alone, _) = json.loads(out)
    assert batch == alone and len(batch["sound"]) == 37
    (text,) = warned
    decayed = "produced a decayed state with a height below the WGS-84 ellipsoid"
    assert text.startswith(f"BatchIntegrator failed for some satellites: 130 km: {decayed}; below: {decayed}; ")
    assert "; nan: integrator produced a non-finite state at " in text
    assert f"; light: {decayed}" in text
