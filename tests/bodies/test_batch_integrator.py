"""BatchIntegrator: one configuration over a roster, equal to single-satellite runs.

The presets read the tabulated Sun and Moon, so the checks run in a fresh interpreter whose
asset directory holds those tables (tests/support/batch_integrator_checks.py)."""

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
