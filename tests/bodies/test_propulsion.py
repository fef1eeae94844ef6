"""Propulsion records, a satellite's tanks and thrusters, impulsive maneuvers and separation on an
SGP4 satellite against numpy, and the refusals that must leave the satellite as it was."""

import logging
import math
import re

import numpy as np
import pytest
from scipy.constants import g

from norvane.bodies import ManeuverLimits, Satellite, Tank, TankConnection, Thruster
from norvane.elements import CartesianVector
from norvane.enums import ReferenceFrame
from norvane.propagation import Maneuver
from norvane.time import TimeSpan
from support.satellite_cases import NEAR

EPOCH = NEAR.epoch + TimeSpan.from_minutes(30)
INF, NAN = math.inf, math.nan


def vec(state_vector):
    return np.array(tuple(state_vector))


def sgp4_satellite(**fields):
    s = Satellite.from_tle(NEAR)
    for name, value in fields.items():
        setattr(s, name, value)
    return s


# ---- records ---------------------------------------------------------------------------------


@pytest.mark.parametrize("thrust, isp, mass", [(400.0, 300.0, 1000.0), (0.5, 2200.0, 37.5), (22.0, 1e-300, 0.0)])
def test_thruster_rates_follow_standard_gravity(thrust, isp, mass):
    t = Thruster("main", thrust, isp)
    with np.errstate(divide="ignore"):
        assert t.mass_flow_rate() == np.float64(thrust) / np.float64(isp * g)
        assert t.acceleration(mass) == np.float64(thrust) / np.float64(mass * 1000.0)
    assert t.exhaust_velocity() == isp * g / 1000.0 or math.isclose(
        t.exhaust_velocity(), isp * g / 1000.0, rel_tol=1e-15
    )


def test_record_reprs_copies_and_equality():
    engine = Thruster("main_engine", 400.0, 300.0)
    two = engine.with_connection(TankConnection("ox", 0.25)).with_connection(TankConnection("fuel", 0.9))
    assert repr(engine) == "Thruster(id='main_engine', thrust=400, isp=300, connections=0)"
    assert repr(two) == "Thruster(id='main_engine', thrust=400, isp=300, connections=2)"
    assert [c.tank_id for c in two.connections] == ["ox", "fuel"] and engine.connections == []
    assert repr(TankConnection("ox", 0.25)) == "TankConnection(tank_id='ox', fraction=0.25)"
    assert repr(Tank("hydrazine", 2.5)) == "Tank(id='hydrazine', mass=2.5)"
    assert Tank("a", 1.0) != Tank("a", 1.0)  # identity

    unlimited = ManeuverLimits.unlimited()
    assert repr(unlimited) == "ManeuverLimits(max_delta_v_per_burn=inf, max_burn_duration=inf, minimum_burn_spacing=0)"
    assert unlimited == ManeuverLimits(INF, INF, 0.0) and hash(unlimited) == hash(ManeuverLimits(INF, INF, -0.0))
    shorter = unlimited.with_max_burn_duration(60.0)
    assert (shorter.max_delta_v_per_burn, shorter.max_burn_duration, shorter.minimum_burn_spacing) == (INF, 60.0, 0.0)
    assert unlimited.max_burn_duration == INF and shorter != unlimited
    assert ManeuverLimits(NAN, 1.0, 0.0) != ManeuverLimits(NAN, 1.0, 0.0)
    assert unlimited.with_max_delta_v_per_burn(0.01).with_minimum_burn_spacing(5.0) == ManeuverLimits(0.01, INF, 5.0)


@pytest.mark.parametrize(
    "build, text",
    [
        # A negative tank would be clamped to zero by a burn: the satellite would gain mass.
        (lambda v: Tank("a", v), "tank propellant mass {} kg is not finite and non-negative"),
        # A negative specific impulse runs the rocket equation backwards and fills the tanks.
        (lambda v: Thruster("m", 400.0, v), "thruster specific impulse {} s is not finite and strictly positive"),
    ],
    ids=["tank", "thruster"],
)
@pytest.mark.parametrize("value, shown", [(-1.0, "-1"), (NAN, "NaN"), (INF, "inf"), (-INF, "-inf")])
def test_propulsion_records_refuse_impossible_values(build, text, value, shown):
    with pytest.raises(ValueError) as raised:
        build(value)
    assert str(raised.value) == text.format(shown)


def test_zero_isp_is_refused_and_an_empty_tank_is_kept():
    with pytest.raises(ValueError, match="^thruster specific impulse 0 s is not finite and strictly positive$"):
        Thruster("m", 400.0, 0.0)
    assert Tank("a", 0.0).mass == 0.0 and Tank("b", -0.0).mass == 0.0


def test_satellite_propulsion_members_copy_in_and_out():
    s = Satellite()
    assert s.tanks == [] and s.thrusters == [] and s.maneuver_limits is None
    copy = s.with_tank(Tank("a", 10.0))
    assert s.tanks == [] and [t.mass for t in copy.tanks] == [10.0]
    assert s.add_tank(Tank("b", 5.0)) is None and [t.id for t in s.tanks] == ["b"]
    s.add_thruster(Thruster("m", 1.0, 200.0).with_connection(TankConnection("b", 1.0)))
    assert s.with_thruster(Thruster("n", 2.0, 220.0)).thrusters[1].id == "n" and len(s.thrusters) == 1
    limited = s.with_maneuver_limits(ManeuverLimits(0.01, 60.0, 10.0))
    assert s.maneuver_limits is None and limited.maneuver_limits == ManeuverLimits(0.01, 60.0, 10.0)
    assert s.tanks[0] is not s.tanks[0] and s.wet_mass == 5.0


# ---- impulsive maneuvers ---------------------------------------------------------------------


def ric_axes(r, v):
    radial = r / np.linalg.norm(r)
    cross = np.cross(r, v) / np.linalg.norm(np.cross(r, v))
    return radial, np.cross(cross, radial), cross


@pytest.mark.parametrize(
    "direction, frame",
    [
        ((1.0, 0.0, 0.0), ReferenceFrame.RIC),
        ((0.0, 3.0, 4.0), ReferenceFrame.RIC),
        ((1.0, -2.0, 2.0), ReferenceFrame.TEME),
        ((0.0, 0.0, 2.0), ReferenceFrame.J2000),
    ],
)
def test_impulsive_burn_adds_the_impulse_to_the_velocity(direction, frame):
    s = sgp4_satellite()
    before = s.get_state_at_epoch(EPOCH)
    r, v = vec(before.position), vec(before.velocity)
    result = s.execute_maneuver(Maneuver(EPOCH, CartesianVector(*direction), frame, 0.002))
    u = np.array(direction) / np.linalg.norm(direction)
    if frame == ReferenceFrame.RIC:
        u = sum(c * axis for c, axis in zip(u, ric_axes(r, v)))
    after = result.state
    np.testing.assert_allclose(vec(after.velocity), v + 0.002 * u, rtol=0, atol=1e-12)
    assert vec(after.position).tolist() == r.tolist() and after.epoch == EPOCH
    assert (result.fuel_consumed, result.duration, len(result.burn_states)) == (0.0, 0.0, 1)
    assert s.tle is None and s.ephemeris is None and tuple(s.cartesian_state.velocity) == tuple(after.velocity)


BAD_MANEUVERS = [
    ((0.0, 0.0, 0.0), 0.001, "the burn direction has no unit vector"),
    ((NAN, 1.0, 0.0), 0.001, "the burn direction has no unit vector"),
    ((INF, 0.0, 0.0), 0.001, "the burn direction has no unit vector"),
    # Finite, but its length overflows: it would normalise to the zero vector.
    ((1e200, 1e200, 0.0), 0.001, "the burn direction has no unit vector"),
    ((0.0, 1.0, 0.0), NAN, "magnitude must be positive"),
    ((0.0, 1.0, 0.0), 0.0, "magnitude must be positive"),
    ((0.0, 1.0, 0.0), -1.0, "magnitude must be positive"),
    ((0.0, 1.0, 0.0), INF, "magnitude must be finite"),
    # Finite but absurd: 1e308 km/s would be committed as the velocity.
    ((0.0, 1.0, 0.0), 1e308, "magnitude must be at most 100 km/s"),
    ((0.0, 1.0, 0.0), math.nextafter(100.0, INF), "magnitude must be at most 100 km/s"),
]


@pytest.mark.parametrize("thruster", [None, "main"])
@pytest.mark.parametrize("direction, magnitude, detail", BAD_MANEUVERS)
def test_refused_maneuvers_change_nothing(direction, magnitude, detail, thruster):
    s = sgp4_satellite(dry_mass=500.0)
    s.add_tank(Tank("a", 50.0))
    s.add_thruster(Thruster("main", 400.0, 300.0).with_connection(TankConnection("a", 1.0)))
    with pytest.raises(ValueError, match=f"^Maneuver is invalid because {detail}$"):
        s.execute_maneuver(Maneuver(EPOCH, CartesianVector(*direction), ReferenceFrame.RIC, magnitude), thruster)
    assert s.tle is not None and s.cartesian_state is None and s.tanks[0].mass == 50.0


def finite_satellite(connections, tanks=(("a", 50.0),), thrust=400.0, isp=300.0):
    s = sgp4_satellite(dry_mass=500.0)
    for name, mass in tanks:
        s.add_tank(Tank(name, mass))
    engine = Thruster("main", thrust, isp)
    for tank_id, fraction in connections:
        engine = engine.with_connection(TankConnection(tank_id, fraction))
    s.add_thruster(engine)
    return s


@pytest.mark.parametrize(
    "satellite, thruster, magnitude, text",
    [
        (finite_satellite([("a", 1.0)]), "other", 0.001, "Thruster other was not found"),
        (
            finite_satellite([("a", 0.5), ("a", 0.4)]),
            "main",
            0.001,
            "Maneuver is invalid because thruster main tank-connection fractions sum to 0.9, expected 1.0 within 1e-6",
        ),
        (
            finite_satellite([("a", NAN)]),
            "main",
            0.001,
            "Maneuver is invalid because thruster main tank-connection fractions sum to NaN, expected 1.0 within 1e-6",
        ),
        (
            finite_satellite([("a", 1.0)], tanks=[("a", 1.0)]),
            "main",
            0.5,
            "Fuel was exhausted before the maneuver completed",
        ),
        (finite_satellite([("a", 1.0)], tanks=[]), "main", 0.001, "Fuel was exhausted before the maneuver completed"),
        (
            finite_satellite([("a", 1.0)], thrust=0.0),
            "main",
            0.001,
            "Maneuver is invalid because the burn duration inf is not valid",
        ),
        (
            finite_satellite([("a", 1.0)], thrust=1e12),
            "main",
            1e-6,
            "Maneuver is invalid because backward propagation through a finite burn is not supported",
        ),
        # The connections, not every tank, pay for the burn: an empty or unknown connected tank
        # cannot feed it however full the others are, nor can a 1 kg tank its half of 3.7 kg.
        (
            finite_satellite([("e", 1.0)], tanks=[("a", 50.0), ("e", 0.0)]),
            "main",
            0.001,
            "Fuel was exhausted before the maneuver completed",
        ),
        (
            finite_satellite([("x", 1.0)], tanks=[("a", 50.0)]),
            "main",
            0.001,
            "Fuel was exhausted before the maneuver completed",
        ),
        (
            finite_satellite([("a", 0.5), ("b", 0.5)], tanks=[("a", 1.0), ("b", 50.0)]),
            "main",
            0.02,
            "Fuel was exhausted before the maneuver completed",
        ),
        # Repeated connections to one tank add up: 0.6 + 0.4 of 3.7 kg is more than 3 kg.
        (
            finite_satellite([("a", 0.6), ("b", 0.0), ("a", 0.4)], tanks=[("a", 3.0), ("b", 50.0)]),
            "main",
            0.02,
            "Fuel was exhausted before the maneuver completed",
        ),
        # Shares summing to one may not pour propellant back into a tank.
        (
            finite_satellite([("a", 1.5), ("b", -0.5)], tanks=[("a", 50.0), ("b", 1.0)]),
            "main",
            0.001,
            "Maneuver is invalid because thruster main tank-connection fraction 1.5 for tank a is outside [0, 1]",
        ),
    ],
    ids=[
        "missing",
        "fractions",
        "nan-fraction",
        "fuel",
        "no-tanks",
        "no-thrust",
        "zero-arc",
        "empty-connected-tank",
        "unknown-connected-tank",
        "small-connected-share",
        "repeated-connection",
        "negative-share",
    ],
)
def test_finite_burn_refusals_leave_sources_and_tanks(satellite, thruster, magnitude, text):
    masses = [t.mass for t in satellite.tanks]
    with pytest.raises(ValueError, match=f"^{re.escape(text)}$"):
        satellite.execute_maneuver(
            Maneuver(EPOCH, CartesianVector(0.0, 1.0, 0.0), ReferenceFrame.RIC, magnitude), thruster
        )
    assert satellite.tle is not None and [t.mass for t in satellite.tanks] == masses and satellite.mass == 1000.0


# ---- separation ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "tanks, dry, child_mass",
    [([], 0.0, 120.0), ([("a", 100.0), ("b", 300.0)], 500.0, 120.0), ([("a", 100.0), ("b", 300.0)], 50.0, 250.0)],
    ids=["no-tanks", "light-child", "heavy-child"],
)
def test_separation_conserves_momentum_and_mass(tanks, dry, child_mass):
    s = sgp4_satellite(dry_mass=dry)
    for name, mass in tanks:
        s.add_tank(Tank(name, mass))
    total = s.wet_mass
    v = vec(s.get_state_at_epoch(EPOCH).velocity)
    dv = CartesianVector(0.001, -0.002, 0.0005)
    event = s.separate(EPOCH, dv, child_mass, "child")
    child = event.child
    assert child.mass == child_mass and child.id == "child" and event.parent_id == s.id
    np.testing.assert_allclose(s.wet_mass + child_mass, total, rtol=1e-12)
    momentum = s.wet_mass * vec(event.parent_state_at_separation.velocity) + child_mass * vec(
        event.child_state_at_separation.velocity
    )
    np.testing.assert_allclose(momentum, total * v, rtol=1e-12, atol=1e-12 * total)
    np.testing.assert_allclose(vec(event.child_state_at_separation.velocity), v + vec(dv), rtol=0, atol=1e-15)
    assert s.tle is None and tuple(s.cartesian_state.velocity) == tuple(event.parent_state_at_separation.velocity)
    if tanks and child_mass < dry:
        assert [t.mass for t in s.tanks] == [100.0, 300.0]
    elif tanks:
        assert s.dry_mass == 0.0
        np.testing.assert_allclose([t.mass for t in s.tanks], np.array([100.0, 300.0]) * (400.0 - 200.0) / 400.0)


@pytest.mark.parametrize(
    "child_mass, child_id, text",
    [
        (1000.0, "c", "child mass must be finite and in (0, 1000) kg"),
        (NAN, "c", "child mass must be finite and in (0, 1000) kg"),
        (0.0, "c", "child mass must be finite and in (0, 1000) kg"),
        (1.0, "   ", "child id must be non-empty and different from parent id"),
        (
            1.0,
            NEAR.name if NEAR.name else str(NEAR.satellite_number),
            "child id must be non-empty and different from parent id",
        ),
    ],
)
def test_separation_refusals(child_mass, child_id, text):
    s = sgp4_satellite()
    with pytest.raises(ValueError) as raised:
        s.separate(EPOCH, CartesianVector(0.0, 0.0, 0.0), child_mass, child_id)
    assert str(raised.value) == "Maneuver is invalid because " + text
    assert s.tle is not None and s.mass == 1000.0
    # Just below the parent's mass passes; surrounding spaces make a different id.
    event = s.separate(EPOCH, CartesianVector(0.0, 0.0, 0.0), math.nextafter(1000.0, 0.0), f" {s.id} ")
    assert 0.0 < s.mass < 1e-9 and tuple(event.child_state_at_separation.velocity) == tuple(
        event.parent_state_at_separation.velocity
    )


@pytest.mark.parametrize(
    "delta_v, child_mass",
    [
        ((NAN, 0.0, 0.0), 10.0),
        ((0.0, INF, 0.0), 10.0),
        ((0.0, 0.0, -INF), 10.0),
        ((1e308, 0.0, 0.0), 10.0),
        ((0.0, 100.001, 0.0), 10.0),
        # A child of nearly the whole mass multiplies a modest increment into the parent's recoil.
        ((0.0, 0.01, 0.0), 999.99),
    ],
)
def test_separation_refuses_an_unusable_increment_and_changes_nothing(delta_v, child_mass):
    s = sgp4_satellite()
    with pytest.raises(ValueError) as raised:
        s.separate(EPOCH, CartesianVector(*delta_v), child_mass, "child")
    assert str(raised.value) == (
        "Maneuver is invalid because child delta-v and the parent's recoil must be finite and at most 100 km/s"
    )
    assert s.tle is not None and s.cartesian_state is None and s.mass == 1000.0


def test_each_maneuver_is_logged_before_its_thruster_is_checked(caplog):
    s = sgp4_satellite()
    with caplog.at_level(logging.INFO, logger="norvane"):
        s.execute_maneuver(Maneuver(EPOCH, CartesianVector(0.0, 1.0, 0.0), ReferenceFrame.RIC, 0.0012345))
        with pytest.raises(ValueError, match="^Thruster x was not found$"):
            s.execute_maneuver(Maneuver(EPOCH, CartesianVector(0.0, 1.0, 0.0), ReferenceFrame.RIC, 0.002), "x")
    messages = [(r.name, r.levelname, r.getMessage()) for r in caplog.records if "Executing" in r.getMessage()]
    assert messages == [
        (
            "norvane.bodies.satellite",
            "INFO",
            f"Executing impulsive maneuver for satellite {s.id} at epoch {EPOCH} (1.234 m/s)",
        ),
        (
            "norvane.bodies.satellite",
            "INFO",
            f"Executing finite-burn maneuver for satellite {s.id} at epoch {EPOCH} (2.000 m/s)",
        ),
    ]
