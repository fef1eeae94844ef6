"""The injection envelope: its grid, its admission rule against a numpy transcription of the
elements, its configuration checks, and thread-count independence."""

import math

import numpy as np
import pytest

from norvane import _norvane as nv
from support import launch as L
from support.processes import run_python

E = nv.elements
P = nv.enums.PerformancePriority
# Low kicks that put the fixture vehicle on orbit.
ORBITAL = (
    E.InjectionEnvelopeConfig().with_kick_trigger(E.KickTrigger.Altitude(1000.0)).with_kick_angle_range(0.05, 0.12)
)


def _sweep(config, vehicle=None, site=None):
    return E.InjectionEnvelope.sweep(vehicle or L.two_stage_vehicle(), site or L.pad(), L.epoch(), config)


def test_samples_are_the_injections_with_their_osculating_elements():
    env = _sweep(ORBITAL)
    assert len(env) + env.excluded_count == env.total_grid_points == 125
    assert 0 < len(env) and env.excluded_fraction == env.excluded_count / 125
    columns = zip(
        env.semi_major_axes,
        env.eccentricities,
        env.inclinations,
        env.ascending_nodes,
        env.arguments_of_periapsis,
        env.mean_anomalies,
    )
    positions = np.array(env.positions).reshape(-1, 3)
    velocities = np.array(env.velocities).reshape(-1, 3)
    for k, got in enumerate(columns):
        a, e, i, raan, argp, mean = L.elements_from_rv(positions[k], velocities[k])
        assert got[0] == pytest.approx(a, rel=1e-10) and got[1] == pytest.approx(e, rel=1e-10)
        for angle, expected in zip(got[2:], (i, raan, argp, mean)):
            assert abs(math.remainder(angle - expected, 2 * math.pi)) < 1e-10
        # Admitted: closed and with the perigee on or above the floor.
        assert e < 1.0 and a * (1.0 - e) - 6378.137 >= 0.0
    assert env.inclination_band == (min(env.inclinations), max(env.inclinations))
    assert env.raan_band == (min(env.ascending_nodes), max(env.ascending_nodes))
    perigees = [a * (1 - e) - 6378.137 for a, e in zip(env.semi_major_axes, env.eccentricities)]
    assert env.perigee_range == (min(perigees), max(perigees))
    sample = env.samples[3]
    assert (sample.launch_azimuth, sample.kick_angle, sample.energy_allocation) == (
        env.launch_azimuths[3],
        env.kick_angles[3],
        env.energy_allocations[3],
    )
    assert repr(env) == f"InjectionEnvelope(samples={len(env)}, excluded={env.excluded_count})"


def test_default_grid_values_and_traversal_order():
    # A floor far below the ground admits every closed trajectory, so the whole grid shows.
    env = _sweep(E.InjectionEnvelopeConfig().with_perigee_altitude_floor(-7000.0))
    assert env.total_grid_points == 125
    assert sorted(set(env.kick_angles)) == [0.3 + (0.6 - 0.3) * k / 4 for k in range(5)]
    assert sorted(set(env.energy_allocations)) == [0.85 + (1.0 - 0.85) * k / 4 for k in range(5)]
    assert [round(x, 12) for x in sorted(set(env.energy_allocations))] == [0.85, 0.8875, 0.925, 0.9625, 1.0]
    keys = [(a, k, e) for a, k, e in zip(env.launch_azimuths, env.kick_angles, env.energy_allocations)]
    assert keys == sorted(keys)


def test_wrapping_corridor_and_degenerate_axes():
    site = L.pad((5.5, 0.5))
    config = ORBITAL.with_priority(P.Speed).with_perigee_altitude_floor(-7000.0).with_energy_range(0.9, 0.9)
    env = _sweep(config, site=site)
    assert env.total_grid_points == 27
    azimuths = sorted(set(env.launch_azimuths))
    assert azimuths == [0.5, 5.5, pytest.approx(5.5 + (0.5 + 2 * math.pi - 5.5) / 2, abs=1e-15)]
    assert set(env.energy_allocations) == {0.9}


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda c: c.with_kick_angle_range(0.2, 0.1), "kick-angle range must satisfy 0 <= min <= max <= pi/2"),
        (lambda c: c.with_kick_angle_range(-0.1, 0.5), "kick-angle range must satisfy 0 <= min <= max <= pi/2"),
        (lambda c: c.with_kick_angle_range(0.0, 1.6), "kick-angle range must satisfy 0 <= min <= max <= pi/2"),
        (lambda c: c.with_kick_angle_range(math.nan, 0.5), "kick-angle bounds must be finite"),
        (lambda c: c.with_energy_range(0.0, 1.0), "energy-allocation range must satisfy 0 < min <= max <= 1"),
        (lambda c: c.with_energy_range(0.5, 1.01), "energy-allocation range must satisfy 0 < min <= max <= 1"),
        (lambda c: c.with_energy_range(0.5, math.inf), "energy-allocation bounds must be finite"),
        (lambda c: c.with_perigee_altitude_floor(math.nan), "perigee-altitude floor must be finite"),
    ],
)
def test_configuration_checks(change, message):
    with pytest.raises(ValueError) as raised:
        _sweep(change(ORBITAL))
    assert str(raised.value) == "invalid injection-envelope configuration: " + message


def test_failures_of_the_grid_points():
    with pytest.raises(ValueError) as raised:
        _sweep(ORBITAL.with_kick_trigger(E.KickTrigger.Altitude(-1.0)))
    assert str(raised.value) == (
        "ascent failed during the injection sweep: kick trigger threshold -1 is not finite and non-negative"
    )
    dry = nv.bodies.LaunchVehicle([L.stage(1000.0, 0.0, 1e6, 300.0)], 0.0)
    with pytest.raises(ValueError) as raised:
        _sweep(ORBITAL, vehicle=dry)
    assert str(raised.value) == (
        "ascent failed during the injection sweep: commanded cutoff time 0 s is not finite and strictly positive"
    )
    with pytest.raises(ValueError) as raised:
        _sweep(ORBITAL.with_perigee_altitude_floor(1e6))
    assert str(raised.value) == "no admissible injection orbit over 125 grid points (all suborbital or non-elliptic)"


def test_configuration_builders_copy():
    base = E.InjectionEnvelopeConfig()
    assert (base.priority, base.kick_angle_range, base.energy_range, base.perigee_altitude_floor) == (
        P.Balanced,
        (0.3, 0.6),
        (0.85, 1.0),
        0.0,
    )
    assert repr(base.kick_trigger) == "KickTrigger.Altitude(2000)"
    assert ORBITAL.kick_angle_range == (0.05, 0.12) and base.kick_angle_range == (0.3, 0.6)


THREADS = """
import sys, hashlib, struct
sys.path.insert(0, {tests!r})
import norvane
norvane.set_thread_count({threads})
from support import launch as L
from norvane import _norvane as nv
E = nv.elements
config = E.InjectionEnvelopeConfig().with_kick_trigger(E.KickTrigger.Altitude(1000.0)).with_kick_angle_range(0.05, 0.12)
env = E.InjectionEnvelope.sweep(L.two_stage_vehicle(), L.pad(), L.epoch(), config.with_priority(nv.enums.PerformancePriority.Precision))
values = env.positions + env.velocities + env.mean_anomalies + env.launch_azimuths + [env.excluded_count]
print(hashlib.sha256(struct.pack(f"{{len(values)}}d", *values)).hexdigest())
"""


def test_identical_at_one_and_eight_threads():
    import os

    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    one, eight = (run_python(THREADS.format(tests=tests, threads=n)).stdout for n in (1, 8))
    assert one == eight and len(one.strip()) == 64
