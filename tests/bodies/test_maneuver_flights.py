"""Finite burns and trial flights of a satellite under the default force model, in a fresh
interpreter whose asset directory holds the Sun and Moon tables (support/maneuver_checks.py):
the rocket equation, the connection draws, the centred arc, the commit, and trial flights flown
chronologically on a copy that leaves the satellite and its cache untouched."""

import os

import pytest

from support.paths import DATA, TESTS
from support.processes import run_python


@pytest.mark.parametrize("check", ["check_finite_burn", "check_symmetric_arc", "check_trial_flights"])
def test_flights_under_the_default_force_model(check):
    out = run_python(
        f"import sys; sys.path.insert(0, {TESTS!r})\nimport support.maneuver_checks as c\nc.{check}()\n",
        env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")},
    )
    assert out.stdout.strip().splitlines()[-1] == "ok"
