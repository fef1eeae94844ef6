"""Divert reachable sets: the seeded directions against a Python transcription, particles against
scipy two-body flights, the budget rule, the checks, and thread-count independence."""

import math
import os

import numpy as np
import pytest

from norvane import _norvane as nv
from support import launch as L
from support.processes import run_python

E = nv.elements
P = nv.enums.PerformancePriority


@pytest.fixture(scope="module")
def flight():
    vehicle = L.two_stage_vehicle()
    return vehicle, E.AscentProfile.fly(vehicle, L.pad(), 1.2, L.steering(), L.epoch())


def test_directions_are_the_seeded_stream_bit_for_bit(flight):
    assert L.splitmix64(0)[1] == 0xE220A8397B1DCDAF
    vehicle, profile = flight
    t = profile.epochs[1000]
    state = profile.states[1000]
    for seed, cone in [(7323590847172059, None), (0, None), (12345, 0.4)]:
        config = E.DivertConfig(profile.epochs[1200]).with_seed(seed)
        if cone is not None:
            config = config.with_max_divert_angle(cone)
        s = E.LaunchReachableSet.divert(profile, vehicle, t, config)
        v = np.array(L._xyz(state.velocity))
        speed = math.sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2])
        axis = (v[0] / speed, v[1] / speed, v[2] / speed)
        expected = L.divert_directions(axis, 256, seed, cone)
        assert s.delta_vs == [s.budget * c for d in expected for c in d]
        assert len(s) == len(s.samples) == len(s.delta_vs) // 3 == len(expected)
        if cone is None:
            assert len(s) == 256
        else:
            assert 1 < len(s) < 256


def test_particles_follow_two_body_flights(flight):
    from scipy.integrate import solve_ivp

    vehicle, profile = flight
    index = 1000
    r0, v0 = np.array(L._xyz(profile.states[index].position)), np.array(L._xyz(profile.states[index].velocity))
    for query in (profile.epochs[-1], profile.epochs[200]):  # forward, then backward in time
        s = E.LaunchReachableSet.divert(profile, vehicle, profile.epochs[index], E.DivertConfig(query))
        dt = L.seconds_between(query, profile.epochs[index])
        dvs = np.array(s.delta_vs).reshape(-1, 3)
        positions, velocities = np.array(s.positions).reshape(-1, 3), np.array(s.velocities).reshape(-1, 3)

        def rhs(t, y):
            return np.concatenate([y[3:], -L.MU * y[:3] / np.linalg.norm(y[:3]) ** 3])

        for k in (0, 1, 77, 255):
            y0 = np.concatenate([r0, v0 + dvs[k]])
            sol = solve_ivp(rhs, (0.0, dt), y0, method="DOP853", rtol=1e-13, atol=1e-13)
            assert np.max(np.abs(positions[k] - sol.y[:3, -1])) < 1e-6
            assert np.max(np.abs(velocities[k] - sol.y[3:, -1])) < 1e-9
        assert s.samples[0].state.epoch.to_iso() == query.to_iso()


def test_budget_is_what_the_burning_stage_has_left(flight):
    vehicle, profile = flight
    (sep,) = profile.separation_indices
    g0 = 0.00980665
    upper = vehicle.stages[1]
    # In the second stage's first sample: its whole propellant less what burned since ignition.
    s = E.LaunchReachableSet.divert(profile, vehicle, profile.epochs[sep + 1], E.DivertConfig(profile.epochs[-1]))
    burnout = vehicle.payload_mass + upper.dry_mass
    assert s.budget == upper.thruster.isp * g0 * math.log(profile.masses[sep + 1] / burnout)
    # At the separation sample the bottom stage is still counted: it is dry, so nothing is left.
    at_sep = E.LaunchReachableSet.divert(profile, vehicle, profile.epochs[sep - 1], E.DivertConfig(profile.epochs[-1]))
    assert 0.0 < at_sep.budget < 0.01
    # At injection the top stage is empty: every particle is the nominal state.
    done = E.LaunchReachableSet.divert(profile, vehicle, profile.epochs[-1], E.DivertConfig(profile.epochs[-1]))
    assert done.budget == 0.0 and done.extent == 0.0
    assert set(done.positions[0::3]) == {done.nominal.position.x}
    assert set(done.delta_vs) == {0.0}
    assert repr(done) == "LaunchReachableSet(samples=256, budget=0)"


def test_priorities_and_cones(flight):
    vehicle, profile = flight
    t, query = profile.epochs[1000], profile.epochs[1100]
    counts = [
        len(E.LaunchReachableSet.divert(profile, vehicle, t, E.DivertConfig(query).with_priority(p)))
        for p in (P.Precision, P.Speed)
    ]
    assert counts == [1024, 64]
    narrow = E.LaunchReachableSet.divert(profile, vehicle, t, E.DivertConfig(query).with_max_divert_angle(0.0))
    assert len(narrow) == 1
    full = E.LaunchReachableSet.divert(profile, vehicle, t, E.DivertConfig(query).with_max_divert_angle(math.pi))
    assert full.delta_vs == E.LaunchReachableSet.divert(profile, vehicle, t, E.DivertConfig(query)).delta_vs
    other = E.LaunchReachableSet.divert(profile, vehicle, t, E.DivertConfig(query).with_seed(1))
    assert other.delta_vs != full.delta_vs and other.budget == full.budget
    assert other.nominal.position.x == full.nominal.position.x
    config = E.DivertConfig(query).with_max_divert_angle(0.3)
    assert config.without_cone().max_divert_angle is None and config.max_divert_angle == 0.3
    assert E.DivertConfig(query).seed == 7323590847172059 and E.DivertConfig(query).priority == P.Balanced


def test_refusals(flight):
    vehicle, profile = flight
    query = profile.epochs[-1]
    liftoff = profile.epochs[0]
    cases = [
        (liftoff - nv.time.TimeSpan.from_seconds(1.5), E.DivertConfig(query), "divert time is 1.5 s before liftoff"),
        (query + nv.time.TimeSpan.from_seconds(2.0), E.DivertConfig(query), "divert time is 2 s after injection"),
    ]
    for half_angle, text in [(-0.1, "-0.1"), (4.0, "4"), (math.nan, "NaN")]:
        message = f"invalid divert configuration: steering-cone half-angle {text} rad must be finite and within [0, pi]"
        cases.append((liftoff, E.DivertConfig(query).with_max_divert_angle(half_angle), message))
    for t, config, message in cases:
        with pytest.raises(ValueError) as raised:
            E.LaunchReachableSet.divert(profile, vehicle, t, config)
        assert str(raised.value) == message
    # Liftoff and injection themselves are inside the flight.
    E.LaunchReachableSet.divert(profile, vehicle, liftoff, E.DivertConfig(query).with_priority(P.Speed))


def test_a_profile_of_another_vehicle_is_refused(flight):
    _, profile = flight
    three = nv.bodies.LaunchVehicle(
        [
            L.stage(8000.0, 90000.0, 1.6e6, 290.0),
            L.stage(1500.0, 16000.0, 1.6e5, 340.0),
            L.stage(300.0, 2000.0, 2e4, 320.0),
        ],
        500.0,
    )
    three_profile = E.AscentProfile.fly(three, L.pad(), 1.2, L.steering(), L.epoch())
    assert len(three_profile.separation_indices) == 2
    one = nv.bodies.LaunchVehicle([L.stage(8000.0, 90000.0, 1.6e6, 290.0)], 0.0)
    with pytest.raises(ValueError) as raised:
        E.LaunchReachableSet.divert(three_profile, one, L.epoch(), E.DivertConfig(L.epoch()))
    assert str(raised.value) == "the ascent profile was not flown by this vehicle: 2 separations for 1 stages"


THREADS = """
import sys, hashlib, struct
sys.path.insert(0, {tests!r})
import norvane
norvane.set_thread_count({threads})
from support import launch as L
from norvane import _norvane as nv
E = nv.elements
vehicle = L.two_stage_vehicle()
profile = E.AscentProfile.fly(vehicle, L.pad(), 1.2, L.steering(), L.epoch())
config = E.DivertConfig(profile.epochs[-1]).with_priority(nv.enums.PerformancePriority.Precision)
s = E.LaunchReachableSet.divert(profile, vehicle, profile.epochs[900], config)
values = s.positions + s.velocities + s.delta_vs
print(len(s), hashlib.sha256(struct.pack(f"{{len(values)}}d", *values)).hexdigest())
"""


def test_same_cloud_at_one_and_eight_threads():
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    one, eight = (run_python(THREADS.format(tests=tests, threads=n)).stdout for n in (1, 8))
    assert one == eight and one.startswith("1024 ")
