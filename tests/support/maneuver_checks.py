"""Finite burns and trial flights of a satellite under the default force model. Run by
bodies/test_maneuver_flights.py in a fresh interpreter whose asset directory holds the Sun and
Moon tables the integrator presets read."""

import math

from norvane.bodies import Satellite, Tank, TankConnection, Thruster
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.propagation import Maneuver, TrialBurn
from norvane.time import ModifiedJulianDate, TimeSpan

EPOCH = ModifiedJulianDate(58700, 0, TimeSystem.UTC)
G0 = 9.80665


def minutes(m):
    return EPOCH + TimeSpan.from_minutes(m)


def chaser(fractions=(0.25, 0.75)):
    speed = math.sqrt(398600.4415 / 7000.0)
    state = CartesianState(
        EPOCH, ReferenceFrame.TEME, CartesianVector(7000.0, 0.0, 0.0), CartesianVector(0.0, speed * 0.8, speed * 0.6)
    )
    s = Satellite().with_id("chaser").with_cartesian_state(state).with_dry_mass(500.0)
    s.add_tank(Tank("ox", 60.0))
    s.add_tank(Tank("fuel", 90.0))
    engine = Thruster("main", 400.0, 300.0)
    for tank_id, fraction in zip(("ox", "fuel"), fractions):
        engine = engine.with_connection(TankConnection(tank_id, fraction))
    s.add_thruster(engine)
    return s


def state_tuple(state):
    return tuple(state.position) + tuple(state.velocity)


def check_finite_burn():
    # A sum of 1.0000005 is inside the tolerance.
    s = chaser((0.25, 0.7500005))
    result = s.execute_maneuver(Maneuver(minutes(10), CartesianVector(0.0, 1.0, 0.0), ReferenceFrame.RIC, 0.01), "main")
    mass = 650.0
    propellant = mass - mass * math.exp(-0.01 / (300.0 * G0 / 1000.0))
    assert math.isclose(result.duration, propellant / (400.0 / (300.0 * G0)), rel_tol=1e-12), result
    ox, fuel = (t.mass for t in s.tanks)
    assert math.isclose(60.0 - ox, 0.25 * propellant, rel_tol=1e-12) and math.isclose(
        90.0 - fuel, 0.7500005 * propellant, rel_tol=1e-12
    ), (ox, fuel)
    # The report is what left the tanks (the shares sum to 1.0000005), not the rocket equation's
    # charge.
    assert math.isclose(result.fuel_consumed, (60.0 - ox) + (90.0 - fuel), rel_tol=1e-12), result
    assert math.isclose(result.fuel_consumed, 1.0000005 * propellant, rel_tol=1e-12), result
    assert s.mass == 500.0 + ox + fuel and s.wet_mass == s.mass
    start, centre, end = (b.epoch for b in result.burn_states)
    assert centre == minutes(10) and end.nanoseconds - centre.nanoseconds == centre.nanoseconds - start.nanoseconds
    assert state_tuple(s.cartesian_state) == state_tuple(result.state) and s.cartesian_state.epoch == end
    assert s.tle is None and s.ephemeris is None
    # Burning well after the first: the chaser now integrates from the post-burn state.
    later = s.get_state_at_epoch(minutes(30))
    assert later.epoch == minutes(30)
    # Only the connected tanks pay: 101.6 kg is more than the 60 kg tank the thruster draws on,
    # however much the other holds, and nothing is drawn.
    small = chaser((1.0, 0.0))
    try:
        small.execute_maneuver(Maneuver(minutes(5), CartesianVector(1.0, 0.0, 0.0), ReferenceFrame.TEME, 0.5), "main")
        raise AssertionError("a burn beyond its connected tank must fail")
    except ValueError as error:
        assert str(error) == "Fuel was exhausted before the maneuver completed", error
    assert [t.mass for t in small.tanks] == [60.0, 90.0] and small.mass == 1000.0 and small.tle is None
    # A thruster on one tank draws that tank alone and reports what it drew.
    one = chaser((1.0, 0.0))
    flown = one.execute_maneuver(Maneuver(minutes(5), CartesianVector(1.0, 0.0, 0.0), ReferenceFrame.TEME, 0.2), "main")
    assert one.tanks[1].mass == 90.0 and flown.fuel_consumed == 60.0 - one.tanks[0].mass > 0.0, one.tanks
    print("ok")


def rounding_magnitude():
    """A magnitude whose burn lasts an odd number of nanoseconds plus at least one half after
    rounding, so that the half-duration rounds up while the duration on its own does not."""

    def nearest_ns(seconds):
        return math.floor(seconds * 1e9 + 0.5)

    flow = 400.0 / (300.0 * G0)
    for k in range(10000):
        magnitude = 0.001 + k * 1e-9
        duration = (650.0 - 650.0 * math.exp(-magnitude / (300.0 * G0 / 1000.0))) / flow
        if 2 * nearest_ns(duration * 0.5) == nearest_ns(duration) + 1:
            return magnitude, duration
    raise AssertionError("no rounding magnitude found")


def check_symmetric_arc():
    magnitude, duration = rounding_magnitude()
    s = chaser()
    centre_epoch = minutes(10)
    result = s.execute_maneuver(
        Maneuver(centre_epoch, CartesianVector(0.0, 1.0, 0.0), ReferenceFrame.RIC, magnitude), "main"
    )
    assert math.isclose(result.duration, duration, rel_tol=1e-15), (result.duration, duration)
    start, centre, end = (b.epoch for b in result.burn_states)
    before = (centre - start).in_seconds()
    after = (end - centre).in_seconds()
    assert centre == centre_epoch and before == after, (before, after)
    assert result.state.epoch == end and s.cartesian_state.epoch == end
    print("ok")


def check_trial_flights():
    s = chaser()
    s.cache_ephemeris(EPOCH, minutes(60), TimeSpan.from_minutes(5))
    cached = s.ephemeris_positions
    before = state_tuple(s.get_state_at_epoch(minutes(45)))
    burns = [
        TrialBurn.finite(minutes(30), CartesianVector(0.0, 0.002, 0.0), "main"),
        TrialBurn.impulsive(minutes(20), CartesianVector(0.0, 0.0, 0.0)),
        TrialBurn.impulsive(minutes(10), CartesianVector(0.001, 0.0, 0.0)),
    ]
    flight = s.trial_flight(burns, minutes(45), ReferenceFrame.TEME)
    assert flight.burn_results[1] is None and flight.burn_durations[1] == 0.0 and flight.burn_durations[2] == 0.0
    assert flight.burn_durations[0] == flight.burn_results[0].duration > 0.0
    assert flight.fuel_consumed == flight.burn_results[0].fuel_consumed
    assert flight.longest_burn_duration == flight.burn_durations[0]
    assert repr(flight) == f"TrialFlight(burns=3, fuel_consumed={flight.fuel_consumed!r})"
    # Flown chronologically: the same burns in time order on a copy arrive at the same state.
    copy = s.clear_ephemeris_cache()
    copy.execute_maneuver(burns[2].get_maneuver())
    copy.execute_maneuver(burns[0].get_maneuver(), "main")
    assert state_tuple(copy.get_state_at_epoch(minutes(45))) == state_tuple(flight.arrival_state)
    # The satellite itself is untouched, its cache included, also after a failing flight.
    failing = [burns[2], TrialBurn.finite(minutes(30), CartesianVector(0.0, 0.002, 0.0), "nope")]
    try:
        s.trial_flight(failing, minutes(45), ReferenceFrame.TEME)
        raise AssertionError("a missing thruster must fail the flight")
    except ValueError as error:
        assert str(error) == "Thruster nope was not found", error
    assert s.ephemeris_positions == cached and [t.mass for t in s.tanks] == [60.0, 90.0]
    assert state_tuple(s.get_state_at_epoch(minutes(45))) == before
    empty = s.trial_flight([], minutes(45), ReferenceFrame.J2000)
    assert empty.burn_results == [] and empty.burn_durations == [] and empty.fuel_consumed == 0.0
    assert empty.arrival_state.reference_frame == ReferenceFrame.J2000 and empty.longest_burn_duration == 0.0
    print("ok")
