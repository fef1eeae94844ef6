"""The RPO profile's builders and their tolerant rules, the navigation sigmas' refusals and hash, and
the effect verdict's text."""

import math

import pytest

from norvane.enums import TimeSystem
from norvane.propagation import (
    DEFAULT_DWELL_RATIO,
    InspectionWaypoint,
    RPOConstraints,
    RPOEffectVerdict,
    RPONavigationSigmas,
    RPOProfile,
)
from norvane.time import ModifiedJulianDate
from support.rpo import T0, at, vec

DEADLINE = at(86400.0)


@pytest.mark.parametrize("boundary", [0.0, -1.0, math.nan, math.inf, -math.inf])
def test_a_boundary_that_is_not_finite_and_positive_is_refused(boundary):
    with pytest.raises(ValueError, match=r"^range_boundary must be finite and strictly positive, got "):
        RPOProfile(boundary, DEADLINE)


def test_a_fresh_profile_holds_the_defaults_and_prints_its_boundary_in_shortest_form():
    assert RPOProfile(1e-300, DEADLINE).range_boundary == 1e-300
    p = RPOProfile(2.0, DEADLINE)
    assert repr(p) == "RPOProfile(range_boundary=2, waypoints=0, dwell_ratio=0.5)"
    assert p.dwell_ratio == DEFAULT_DWELL_RATIO
    assert (p.execution_error_fraction, p.minimum_success_probability) == (0.01, 0.0)
    assert p.declared_earliest_start is None and p.navigation_sigmas is None and p.waypoints == []
    assert p.phasing_constraints == p.rendezvous_constraints == p.proximity_operations_constraints == RPOConstraints()
    with pytest.raises(TypeError, match="deadline"):
        RPOProfile(2.0, 60000.0)


@pytest.mark.parametrize(
    ("builder", "getter", "given", "expected"),
    [
        ("with_dwell_ratio", "dwell_ratio", -1.0, 0.5),
        ("with_dwell_ratio", "dwell_ratio", math.inf, 0.5),
        ("with_dwell_ratio", "dwell_ratio", math.nan, 0.5),
        ("with_dwell_ratio", "dwell_ratio", 0.0, 0.0),
        ("with_dwell_ratio", "dwell_ratio", 2.5, 2.5),
        ("with_execution_error_fraction", "execution_error_fraction", -0.2, 0.01),
        ("with_execution_error_fraction", "execution_error_fraction", math.nan, 0.01),
        ("with_execution_error_fraction", "execution_error_fraction", 0.05, 0.05),
        ("with_minimum_success_probability", "minimum_success_probability", 1.5, 1.0),
        ("with_minimum_success_probability", "minimum_success_probability", -0.2, 0.0),
        ("with_minimum_success_probability", "minimum_success_probability", math.nan, 0.0),
        ("with_minimum_success_probability", "minimum_success_probability", math.inf, 0.0),
        ("with_minimum_success_probability", "minimum_success_probability", 0.9, 0.9),
    ],
)
def test_number_builders_ignore_unusable_values_and_clamp_the_floor(builder, getter, given, expected):
    base = RPOProfile(2.0, DEADLINE)
    copy = getattr(base, builder)(given)
    assert getattr(copy, getter) == expected
    assert base == RPOProfile(2.0, DEADLINE)  # the receiver is unchanged


def test_a_non_finite_floor_keeps_the_previous_one_not_the_default():
    p = RPOProfile(2.0, DEADLINE).with_minimum_success_probability(0.7)
    assert p.with_minimum_success_probability(math.nan).minimum_success_probability == 0.7


def test_the_earliest_start_is_kept_as_declared_and_resolved_against_the_plan_epoch():
    p = RPOProfile(2.0, DEADLINE)
    assert p.get_earliest_start(at(100.0)) == at(100.0)
    early = p.with_earliest_start(at(50.0))
    assert early.declared_earliest_start == at(50.0)
    assert early.get_earliest_start(at(100.0)) == at(100.0)
    assert p.with_earliest_start(at(200.0)).get_earliest_start(at(100.0)) == at(200.0)
    # Later compares the stored fields: the same numbers in TAI sort after UTC, without conversion.
    tai = ModifiedJulianDate(T0.days, T0.nanoseconds, TimeSystem.TAI)
    assert p.with_earliest_start(tai).get_earliest_start(T0) == tai


def test_sets_waypoints_and_sigmas_are_replaced_whole_and_returned_as_copies():
    rendezvous, proximity = RPOConstraints(), RPOConstraints()
    rendezvous.minimum_range, proximity.maximum_range = 0.1, 5.0
    waypoints = [InspectionWaypoint(vec([0.0, 1.0, 0.0])), InspectionWaypoint(vec([1.0, 0.0, 0.0]))]
    p = (
        RPOProfile(2.0, DEADLINE)
        .with_rendezvous_constraints(rendezvous)
        .with_proximity_operations_constraints(proximity)
        .with_waypoints(waypoints)
        .with_waypoints(waypoints[1:])
        .with_navigation_sigmas(RPONavigationSigmas.isotropic(0.1))
    )
    assert p.waypoints == waypoints[1:]
    assert p.get_governing_constraints(True) == proximity and p.get_governing_constraints(False) == rendezvous
    assert p.navigation_sigmas == RPONavigationSigmas(0.1, 0.1, 0.1)
    held = p.rendezvous_constraints
    held.minimum_range = 3.0
    assert p.rendezvous_constraints == rendezvous
    assert repr(p) == "RPOProfile(range_boundary=2, waypoints=1, dwell_ratio=0.5)"
    assert p != RPOProfile(2.0, DEADLINE) and p == p.with_waypoints(waypoints[1:])
    classifier = p.with_dwell_ratio(0.25).get_classifier(5400.0)
    assert (classifier.range_boundary, classifier.target_period, classifier.dwell_ratio) == (2.0, 5400.0, 0.25)


def test_navigation_sigmas_refuse_what_is_not_finite_and_non_negative():
    ok = RPONavigationSigmas(0.1, 0.2, -0.0)
    assert (ok.radial, ok.in_track, ok.cross_track) == (0.1, 0.2, 0.0)
    with pytest.raises(ValueError, match=r"^navigation sigmas must be finite and non-negative, got 0.1, -0.2, 0 km$"):
        RPONavigationSigmas(0.1, -0.2, 0.0)
    with pytest.raises(ValueError, match=r"^a navigation sigma must be finite and non-negative, got NaN km$"):
        RPONavigationSigmas.isotropic(math.nan)
    with pytest.raises(ValueError, match="got inf, 0, 0 km"):
        RPONavigationSigmas(math.inf, 0.0, 0.0)
    assert RPONavigationSigmas(1.0, 2.0, 3.0).variances == (1.0, 4.0, 9.0)
    assert RPONavigationSigmas(0.0, -0.0, 0.0).is_exact and not ok.is_exact
    assert repr(RPONavigationSigmas(1.0, 0.5, 2.0)) == "RPONavigationSigmas(radial=1, in_track=0.5, cross_track=2)"


def test_equal_sigmas_hash_equally_whatever_the_sign_of_their_zeros():
    a, b = RPONavigationSigmas(0.0, 1.5, 2.0), RPONavigationSigmas(-0.0, 1.5, 2.0)
    assert a == b and hash(a) == hash(b)
    assert hash(a) != hash(RPONavigationSigmas(0.0, 2.0, 1.5))
    assert len({a, b, RPONavigationSigmas(0.0, 2.0, 1.5)}) == 2


@pytest.mark.parametrize(
    ("flags", "text"),
    [
        ((True, True, True, True), "effect achieved"),
        ((True, True, True, False), "effect not achieved: success probability below the floor"),
        (
            (False, True, False, True),
            "effect not achieved: no condition window of the required length; completion falls after the deadline",
        ),
        (
            (False, False, False, False),
            "effect not achieved: no condition window of the required length; not every waypoint was visited; "
            "completion falls after the deadline; success probability below the floor",
        ),
    ],
)
def test_the_verdict_text_names_each_failed_check_in_order(flags, text):
    verdict = RPOEffectVerdict(*flags)
    assert str(verdict) == text and repr(verdict) == f"RPOEffectVerdict('{text}')"
    assert verdict.is_satisfied == all(flags)
    assert (
        verdict.is_window_satisfied,
        verdict.are_visits_satisfied,
        verdict.is_deadline_satisfied,
        verdict.is_success_floor_satisfied,
    ) == flags
    assert verdict == RPOEffectVerdict(*flags) and verdict != RPOEffectVerdict(*[not f for f in flags])
    with pytest.raises(TypeError):
        hash(verdict)
