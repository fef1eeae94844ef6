"""A constellation of every member kind through cache_ephemeris and get_ephemeris, each arc
against the member's own propagation.

The integrated members read the tabulated Sun and Moon, so the checks run in a fresh interpreter
whose asset directory holds those tables (tests/support/constellation_mixed_checks.py)."""

import os

import pytest

from support.paths import DATA, TESTS
from support.processes import run_python


def run_check(call):
    run_python(
        f"import sys; sys.path.insert(0, {TESTS!r})\nimport support.constellation_mixed_checks as c\n{call}\n",
        env={"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")},
    )


@pytest.mark.parametrize("device", ["CPU", "Auto"])
def test_cache_ephemeris_matches_each_members_own_propagation(device):
    run_check(f"c.test_cache_ephemeris_matches_each_members_own_propagation({device!r})")


@pytest.mark.parametrize(
    "name",
    [
        "test_purge_removes_only_the_member_without_a_source",
        "test_get_ephemeris_matches_each_members_own_propagation",
        "test_an_xp_member_with_a_cartesian_state_is_propagated_once",
    ],
)
def test_mixed_population(name):
    run_check(f"c.{name}()")
