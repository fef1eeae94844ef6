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


def test_members_that_decay_or_lose_their_numbers_fail_alone():
    """One roster: a sound 400 km orbit, a 130 km circular orbit that drag brings down (before: |r| =
    1.3e10 km as success), a start below the surface, a NaN velocity and a 1 µg satellite. Before,
    the non-finite members crashed the whole batch; now each fails with its own error and the sound
    member is the one a batch of it alone gives."""
    out = run_python(
        f"""
        import json, math, sys
        sys.path.insert(0, {TESTS!r})
        import _norvane_testing as t
        from support.batch_integrator_cases import DAY, HOUR_NS, LOW, MINUTE_NS, run
        low_orbit = [DAY, 0, 6508.137, 0.0, 0.0, 0.0, math.sqrt(398600.4415 / 6508.137), 0.0]
        below = [DAY, 0, 100.0, 0.0, 0.0, 0.0, 7.5, 0.0]
        nan_velocity = [DAY, 0, 6778.137, 0.0, 0.0, math.nan, 4.764, 6.0093]
        light = [1.0, 2.2, 1.0, 1.3, 1e-9]
        window = [DAY, 0, DAY, 6 * HOUR_NS, 10 * MINUTE_NS]
        roster = [LOW, low_orbit, below, nan_velocity, LOW]
        props = [[1.0, 2.2, 0.0, 1.3, 500.0]] * 4 + [light]
        print(json.dumps([run(t, roster, "cpu", props=props, drag=True, window=window),
                          run(t, [LOW], "cpu", props=props[:1], drag=True, window=window)]))
        """,
        env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")},
    ).stdout
    batch, alone = json.loads(out)
    decayed = "produced a decayed state with radius below one Earth radius"
    assert batch[0] == alone[0]
    assert batch[0][1] == "" and len(batch[0][2]) == 37
    assert [r[1] for r in batch[1:3]] == [decayed, decayed]
    assert batch[3][1].startswith("integrator produced a non-finite state at ")
    assert batch[4][1] == decayed or batch[4][1].startswith("integrator produced a non-finite state at "), batch[4][1]
