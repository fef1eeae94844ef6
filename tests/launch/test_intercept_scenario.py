"""Intercept truth scenarios on a low-orbit element-set target near the pad's plane: the arcs meet
at the intercept epoch, the report carries the screen's delta-v and the flown burns, the rendezvous
matches the target's velocity and dispersed runs repeat (full force, in a child interpreter with
Sun and Moon tables); the refusals and the configuration in process."""

import math
import time

import pytest

from norvane import _norvane as nv
from support import launch as L
from support.launch_truth import run_truth

ev = nv.events
MODE = nv.enums.BurnExecutionMode
END = nv.enums.InterceptEndgame


@pytest.mark.parametrize(
    "check",
    [
        "check_impulsive_kinetic_hit",
        "check_finite_kinetic_hit",
        "check_rendezvous",
        "check_dispersed_runs_repeat",
        "check_high_velocity",
        "check_high_velocity_from_real_pads",
        "check_high_velocity_tail_ends_on_the_ground",
        "check_arcs_end_at_the_tail_end",
        "check_high_velocity_arcs_stay_above_the_ground",
        "check_tail_end_is_the_intercept_plus_the_tail",
        "check_sea_level_departures_rise_from_their_pads",
        "check_tails_end_in_flight_or_on_the_ground",
        "check_burn_arcs_follow_their_flight",
        "check_finite_trials_in_the_ground_are_named",
    ],
)
def test_truth_scenarios(check, tmp_path):
    run_truth(check, tmp_path)


# Scenarios of other dates, over the fixture with that date's tables laid over it.
@pytest.mark.parametrize(
    "check, overlay",
    [
        ("check_direct_ascents_pick_crossings_that_fly", "launch_truth_2017_november"),
        ("check_sea_level_finite_departure_converges", "launch_truth_2018_april"),
        ("check_refusals_at_the_end_of_the_tables", "datadir"),
    ],
)
def test_truth_scenarios_of_other_dates(check, overlay, tmp_path):
    run_truth(check, tmp_path, overlay=overlay)


def target():
    return nv.bodies.Satellite.from_tle(nv.elements.TLE(*L.small_catalogue()[1][1:]))


def impulsive():
    return ev.ScenarioConfig().with_burn_mode(MODE.Impulsive)


def test_refusals_before_any_truth_arc():
    rendezvous = ev.ScenarioConfig().with_endgame(END.Rendezvous)
    with pytest.raises(ValueError, match="^rendezvous endgame is only supported for co-orbital intercepts$"):
        ev.high_velocity_intercept(L.pad(), L.epoch(), target(), rendezvous)
    with pytest.raises(ValueError, match="^the reused intercept screen found no crossing within bounds$"):
        ev.co_orbital_intercept(
            L.two_stage_vehicle(),
            L.pad(),
            1.2,
            L.steering(),
            L.epoch(),
            target(),
            impulsive().with_max_time_of_flight(-5.0),
        )
    with pytest.raises(ValueError, match="^the co-orbital injection ascent failed: launch azimuth 3 rad is outside"):
        ev.co_orbital_intercept(L.two_stage_vehicle(), L.pad(), 3.0, L.steering(), L.epoch(), target())
    # A microsecond step over the target's six-hour element-set arc is refused before anything is
    # allocated, and its text reaches the user inside the truth-arc error.
    tiny = impulsive().with_ephemeris_step(nv.time.TimeSpan.from_seconds(1e-6))
    with pytest.raises(ValueError, match="^truth-arc propagation failed: .+"):
        ev.co_orbital_intercept(L.two_stage_vehicle(), L.pad(), 1.2, L.steering(), L.epoch(), target(), tiny)
    backwards = impulsive().with_post_intercept_tail(nv.time.TimeSpan.from_seconds(-600.0))
    with pytest.raises(ValueError, match="^truth-arc propagation failed: post-intercept tail -600 s is negative$"):
        ev.co_orbital_intercept(L.two_stage_vehicle(), L.pad(), 1.2, L.steering(), L.epoch(), target(), backwards)
    with pytest.raises(TypeError, match="target"):
        ev.high_velocity_intercept(L.pad(), L.epoch(), "x")


def test_arcs_through_the_earth_are_named():
    """An equatorial target on the far side of the Earth from the 28.5 degree pad for the whole
    ten-minute horizon: every Lambert arc to it passes through the Earth. Before, the cheapest was
    handed to the full-force correction, which reported only that it did not converge."""
    far_side = nv.bodies.Satellite.from_tle(nv.elements.TLE(*L.tle_lines(40300, 0.5, 0.0, 0.001, 0.0, 200.0, 15.5)))
    with pytest.raises(ValueError) as raised:
        ev.high_velocity_intercept(L.pad(), L.epoch(), far_side, impulsive().with_max_time_of_flight(600.0))
    assert str(raised.value) == (
        "the intercept screen found crossings, but every arc to them passes below the Earth's surface (40 arcs left "
        "out)"
    )


LONGEST = "2592000 s (30 days)"


@pytest.mark.parametrize(
    "config, message",
    [
        (
            impulsive().with_post_intercept_tail(nv.time.TimeSpan.from_seconds(1e9)),
            f"post_intercept_tail 1000000000 s is beyond the longest tail, {LONGEST}",
        ),
        (
            impulsive().with_max_time_of_flight(1e12),
            f"max_time_of_flight 1000000000000 s is beyond the longest intercept horizon, {LONGEST}",
        ),
        (
            impulsive().with_max_time_of_flight(math.nan),
            f"max_time_of_flight NaN s is beyond the longest intercept horizon, {LONGEST}",
        ),
    ],
)
def test_spans_are_bounded_before_any_work(config, message):
    """Before, a tail of 1e9 s was refused after 14 s and 1.23 GB by the integrator's step text,
    and a horizon of 1e12 s searched crossings without end."""
    for call in (
        lambda: ev.high_velocity_intercept(L.pad(), L.epoch(), target(), config),
        lambda: ev.co_orbital_intercept(L.two_stage_vehicle(), L.pad(), 1.2, L.steering(), L.epoch(), target(), config),
    ):
        began = time.perf_counter()
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == message
        assert time.perf_counter() - began < 5.0


def test_config_surface():
    c = ev.ScenarioConfig()
    assert (c.burn_mode, c.endgame) == (MODE.Finite, END.KineticHit)
    d = c.with_endgame(END.Rendezvous).with_burn_mode(MODE.Impulsive)
    assert (d.burn_mode, d.endgame) == (MODE.Impulsive, END.Rendezvous)
    assert (c.burn_mode, c.endgame) == (MODE.Finite, END.KineticHit)
    for built in (
        c.with_max_time_of_flight(-5.0),
        c.with_dispersion(None),
        c.with_post_intercept_tail(nv.time.TimeSpan.from_seconds(1.0)),
    ):
        assert isinstance(built, ev.ScenarioConfig) and built is not c
    with pytest.raises(TypeError):
        c.with_dispersion()
    with pytest.raises(TypeError):
        ev.LaunchScenario()
