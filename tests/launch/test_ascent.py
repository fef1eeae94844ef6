"""Gravity-turn ascents: the flight against an independent scipy integration of the same
dynamics, the pad against astropy, the checks in their order, and the step-count guard."""

import math
import time

import numpy as np
import pytest

from norvane import _norvane as nv
from support import launch as L

E = nv.elements
P = nv.enums.PerformancePriority
AZIMUTH = 1.2


def _fly(priority=P.Balanced, steering=None, vehicle=None, site=None, azimuth=AZIMUTH):
    return E.AscentProfile.fly_with_priority(
        vehicle or L.two_stage_vehicle(), site or L.pad(), azimuth, steering or L.steering(), L.epoch(), priority
    )


def _injection_error(priority):
    vehicle = L.two_stage_vehicle()
    profile = _fly(priority, vehicle=vehicle)
    r, v = L.reference_injection(profile, vehicle, AZIMUTH, 0.08)
    state = profile.injection_state
    return np.linalg.norm(np.array(L._xyz(state.position)) - r), np.linalg.norm(np.array(L._xyz(state.velocity)) - v)


def test_injection_matches_a_dop853_integration_with_fourth_order_convergence():
    coarse, _ = _injection_error(P.Speed)
    fine, fine_velocity = _injection_error(P.Balanced)
    assert fine < 1e-2 and fine_velocity < 1e-5
    # Steps 0.5 s and 0.1 s: a fourth-order method gains 5^4.
    order = math.log(coarse / fine) / math.log(5.0)
    assert 3.6 < order < 4.4


def test_pad_is_the_wgs84_point_of_the_site():
    import astropy.units as u
    from astropy.coordinates import EarthLocation

    profile = _fly()
    itrf = profile.states[0].to_reference_frame(nv.enums.ReferenceFrame.ITRF, P.Balanced)
    pad = EarthLocation.from_geodetic(lon=-80.6 * u.deg, lat=28.5 * u.deg, height=10.0 * u.m)
    expected = np.array([pad.x.to_value(u.km), pad.y.to_value(u.km), pad.z.to_value(u.km)])
    assert np.max(np.abs(np.array(L._xyz(itrf.position)) - expected)) < 1e-8
    # At rest on the pad: the TEME velocity is the Earth's rotation alone.
    r = np.array(L._xyz(profile.states[0].position))
    assert np.allclose(L._xyz(profile.states[0].velocity), [-L.EARTH_RATE * r[1], L.EARTH_RATE * r[0], 0.0], atol=1e-6)


def test_profile_shape_and_columns():
    vehicle = L.two_stage_vehicle()
    profile = _fly(vehicle=vehicle)
    n = len(profile.states)
    assert repr(profile) == f"AscentProfile(n_samples={n})"
    assert len(profile.masses) == n and len(profile.positions) == len(profile.velocities) == 3 * n
    assert [len(profile.epochs), len(profile.epochs_days)] == [n, n]
    for epoch, days in zip(profile.epochs[::500], profile.epochs_days[::500]):
        assert days == epoch.days + epoch.nanoseconds / 8.64e13
    # One separation, at the bottom stage's burnout; the mass there still holds the spent stage.
    (sep,) = profile.separation_indices
    phases = L.burn_phases(vehicle)
    assert L.seconds_between(profile.epochs[sep], profile.epochs[0]) == pytest.approx(phases[0][1], abs=1e-6)
    assert profile.masses[sep] == phases[0][5] and profile.masses[sep + 1] < phases[1][4]
    assert profile.masses[0] == phases[0][4] and profile.masses[-1] == phases[1][5]
    assert profile.kick_index is not None and 0 < profile.kick_index < sep
    assert profile.injection_state.epoch.to_iso() == profile.epochs[-1].to_iso()
    satellite = profile.injection_satellite
    assert satellite.tle is None


def test_cutoffs_and_triggers():
    early = _fly(steering=L.steering().with_cutoff(0.05))
    assert len(early.states) == 2
    assert L.seconds_between(early.epochs[1], early.epochs[0]) == 0.05
    late = _fly(steering=L.steering().with_cutoff(1e9))
    assert len(late.states) == len(_fly().states)
    cut = _fly(steering=L.steering().with_cutoff(100.0))
    assert L.seconds_between(cut.epochs[-1], cut.epochs[0]) == 100.0 and cut.separation_indices == []
    never = _fly(steering=E.GravityTurnSteering(0.08, E.KickTrigger.Time(1e6)))
    assert never.kick_index is None
    # Kicked on the pad, the thrust follows the horizontal rotation velocity and the vehicle sinks:
    # cut off before it reaches the ground.
    at_liftoff = _fly(steering=E.GravityTurnSteering(0.08, E.KickTrigger.Time(0.0)).with_cutoff(5.0))
    assert at_liftoff.kick_index == 0
    # No Earth-relative velocity on the pad: the kick leaves it as it was.
    assert L._xyz(at_liftoff.states[0].velocity) == L._xyz(never.states[0].velocity)


def test_coasts_and_pitch_tables():
    vehicle, site, epoch = L.two_stage_vehicle(), L.pad(), L.epoch()
    plain = _fly()
    zero = E.AscentProfile.fly_with_coasts(vehicle, site, AZIMUTH, L.steering(), epoch, P.Balanced, [-0.0])
    assert zero.positions == plain.positions
    coast = E.AscentProfile.fly_with_coasts(vehicle, site, AZIMUTH, L.steering(), epoch, P.Balanced, [10.0])
    assert len(coast.states) == len(plain.states) + 100
    with pytest.raises(ValueError, match=r"^expected 1 inter-stage coast durations, got 2$"):
        E.AscentProfile.fly_with_coasts(vehicle, site, AZIMUTH, L.steering(), epoch, P.Balanced, [math.nan, 1.0])
    with pytest.raises(ValueError, match=r"^inter-stage coast duration NaN s is not finite and non-negative$"):
        E.AscentProfile.fly_with_coasts(vehicle, site, AZIMUTH, L.steering(), epoch, P.Balanced, [math.nan])
    table = E.AscentProfile.fly_with_pitch_table(
        vehicle, site, AZIMUTH, [(10.0, 0.0), (200.0, math.pi / 2)], 150.0, epoch, P.Speed, []
    )
    assert table.kick_index is None and len(table.states) == 301
    for knots, message in [
        ([], "table is empty"),
        ([(1.0, 0.1), (1.0, 0.2)], "knot times must strictly increase: 1 <= 1"),
        ([(-1.0, 0.1)], "knot time -1 s is not finite and non-negative"),
        ([(0.0, 1.6)], "pitch 1.6 rad is not finite and within [0, pi/2]"),
    ]:
        with pytest.raises(ValueError) as raised:
            E.AscentProfile.fly_with_pitch_table(vehicle, site, AZIMUTH, knots, None, epoch, P.Speed, [])
        assert str(raised.value) == "invalid pitch(t) override table: " + message
    with pytest.raises(TypeError):
        E.AscentProfile.fly_with_pitch_table(vehicle, site, AZIMUTH, [(1.0, 0.1, 2.0)], None, epoch, P.Speed, [])


def test_steering_records():
    trigger = E.KickTrigger.Altitude(-1.0)
    assert (trigger.kind, trigger.threshold, repr(trigger)) == ("Altitude", -1.0, "KickTrigger.Altitude(-1)")
    assert repr(E.KickTrigger.Time(2.5)) == "KickTrigger.Time(2.5)"
    with pytest.raises(ValueError, match=r"^kick trigger threshold -1 is not finite and non-negative$"):
        E.GravityTurnSteering(0.1, trigger)
    for angle, text in [(math.nan, "NaN"), (1.6, "1.6"), (-0.1, "-0.1")]:
        with pytest.raises(ValueError) as raised:
            E.GravityTurnSteering(angle, E.KickTrigger.Time(1.0))
        assert str(raised.value) == f"kick angle {text} rad is not finite and within [0, pi/2]"
    steering = E.GravityTurnSteering(-0.0, E.KickTrigger.Time(-0.0))
    assert steering.cutoff is None and repr(steering) == "GravityTurnSteering(kick_angle=-0, cutoff=None)"
    for cutoff, text in [(0.0, "0"), (-1.0, "-1"), (math.inf, "inf"), (math.nan, "NaN")]:
        with pytest.raises(ValueError) as raised:
            steering.with_cutoff(cutoff)
        assert str(raised.value) == f"commanded cutoff time {text} s is not finite and strictly positive"
    assert repr(steering.with_cutoff(300.0)) == "GravityTurnSteering(kick_angle=-0, cutoff=Some(300.0))"
    assert repr(steering.with_cutoff(2e16)).endswith("cutoff=Some(2e16))")
    with pytest.raises(TypeError, match="meters"):
        E.KickTrigger.Altitude("1")


@pytest.mark.parametrize(
    "azimuth, refused", [(0.5, None), (2.0, None), (2 * math.pi + 0.6, None), (3.0, "3"), (math.nan, "NaN")]
)
def test_azimuth_corridor(azimuth, refused):
    if refused is None:
        _fly(P.Speed, azimuth=azimuth)
        return
    with pytest.raises(ValueError) as raised:
        _fly(P.Speed, azimuth=azimuth)
    assert str(raised.value) == f"launch azimuth {refused} rad is outside the site range-safety corridor"


def test_thrust_to_weight_and_step_limit():
    weak = nv.bodies.LaunchVehicle([L.stage(8000.0, 90000.0, 1e5, 290.0)], 0.0)
    with pytest.raises(ValueError, match=r"^liftoff thrust-to-weight ratio 0\.10\d* <= 1; vehicle cannot lift off$"):
        _fly(vehicle=weak)
    # A 1 N upper stage burns 1 t for 2.9e6 s: refused before anything is reserved or flown.
    slow = nv.bodies.LaunchVehicle([L.stage(8000.0, 90000.0, 1.6e6, 290.0), L.stage(100.0, 1000.0, 1.0, 300.0)], 0.0)
    started = time.perf_counter()
    with pytest.raises(ValueError) as raised:
        _fly(vehicle=slow)
    assert time.perf_counter() - started < 5.0  # flying it would take minutes
    assert str(raised.value).startswith("ascent of 29")
    assert str(raised.value).endswith("integration steps at 0.1 s, above the limit of 10000000")


def test_a_steering_into_the_ground_is_refused_not_flown_through_the_earth():
    # A 0.1 rad kick at 300 m tips the vehicle over before it has the speed to climb: the flight
    # meets the ground instead of injecting thousands of kilometres inside the Earth.
    with pytest.raises(ValueError, match=r"^ascent goes below the Earth's surface [\d.]+ s after liftoff \(altitude -"):
        _fly(steering=L.steering(kick=0.1, altitude_m=300.0))
    # The nominal steering still flies, and every state it records is above the ground.
    profile = _fly()
    for state in profile.states:
        assert np.linalg.norm(L._xyz(state.position)) > 6356.0


@pytest.mark.parametrize("kick_time", [8.0, 8.05, 15.0])
def test_a_time_kick_fires_at_its_trigger(kick_time):
    """Before, a kick at 8 s on the 0.1 s grid fired at 8.1 s (the summed steps reach 7.99999...
    after eighty steps), and one at 8.05 s at 8.1 s too; a kick late by a step moves the state
    hundreds of metres by 100 s. The step is now cut at the trigger."""
    vehicle = L.two_stage_vehicle()
    steering = E.GravityTurnSteering(0.02, E.KickTrigger.Time(kick_time)).with_cutoff(100.0)
    profile = E.AscentProfile.fly(vehicle, L.pad(), AZIMUTH, steering, L.epoch())
    kicked_at = L.seconds_between(profile.epochs[profile.kick_index], profile.epochs[0])
    assert kicked_at == pytest.approx(kick_time, abs=1e-9)
    r, v = L.reference_injection(profile, vehicle, AZIMUTH, 0.02, cutoff=100.0, kick_time=kick_time)
    state = profile.injection_state
    assert np.linalg.norm(np.array(L._xyz(state.position)) - r) < 1e-4
    assert np.linalg.norm(np.array(L._xyz(state.velocity)) - v) < 1e-6
