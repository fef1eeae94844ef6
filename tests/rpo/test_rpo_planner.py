"""RPOPlanner.solve end to end on satellites flown by the default force model (in a fresh
interpreter that reads the fixture tables: support/rpo_planner_checks.py): a chaser 2 km behind a
500 km circular target, the crossing prune, the refusals and their texts, the far field from 300 km,
and Ctrl-C."""

import os

from support.paths import DATA, TESTS
from support.processes import run_python

ASSETS = {"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}


def run_check(name):
    out = run_python(
        f"import sys; sys.path.insert(0, {TESTS!r})\nimport support.rpo_planner_checks as c\nc.{name}()\n",
        env=ASSETS,
    )
    assert out.stdout.strip().splitlines()[-1] == "ok", out.stdout
    return out.stdout


def test_a_chaser_two_km_behind_plans_verified_perch_first_and_the_prune_rejects_first():
    run_check("check_near_field")


def test_refusals_carry_their_texts_and_classes():
    run_check("check_refusals")


def test_a_chaser_300_km_behind_plans_through_a_far_field_handoff():
    run_check("check_far_field")


def test_a_long_solve_stops_on_ctrl_c():
    from support.interrupts import interrupt_child

    code = """
    from support.interrupts import interrupted
    import support.rpo_planner_checks as c
    from norvane.time import TimeSpan
    slow = c.planner().with_scan_step(TimeSpan.from_seconds(0.01))
    print("seconds", interrupted(slow.solve, 1.0))
    """
    out = interrupt_child(code, env=ASSETS)
    seconds = float(out.stdout.split("seconds")[-1])
    assert seconds < 5.0, out.stdout


def test_verification_that_stops_early_leaves_a_debug_record_and_the_seed_ranking():
    run_check("check_verification_stops_with_a_record")


def test_waypoints_off_every_geometry_are_visited_by_verified_hop_tours():
    run_check("check_waypoint_tours")


def test_hop_tours_across_a_forbidden_bar_are_refused_with_that_bar_named():
    run_check("check_hop_tours_across_a_forbidden_bar")


def test_retrograde_targets_cost_what_their_prograde_mirrors_cost():
    run_check("check_retrograde_targets_cost_what_their_mirrors_cost")


def test_truth_verification_of_an_eccentric_target_stays_near_its_seed():
    run_check("check_truth_verification_of_an_eccentric_target")


def test_far_field_legs_never_pass_through_the_earth():
    run_check("check_far_field_legs_stay_above_the_ground")


def test_far_field_coasts_stay_above_the_sensible_atmosphere():
    run_check("check_far_field_coasts_stay_above_the_atmosphere")
