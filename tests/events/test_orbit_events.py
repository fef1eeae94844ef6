"""Orbit events of a satellite (next apsis and next node) against scipy's brentq on the same SGP4
propagator, the bracketing edge cases and the error texts."""

import math

import pytest
from scipy.optimize import brentq

from norvane.bodies import Satellite
from norvane.elements import TLE, CartesianState, CartesianVector, Ephemeris
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.propagation import SGP4
from norvane.time import ModifiedJulianDate, TimeSpan
from support import sgp4_cases

MU = 398600.4415
NO_EVENT = "Maneuver is invalid because no orbital event found within 2 orbits"
EVENTS = ("apogee", "perigee", "tangent", "descending_node", "ascending_node", "node")
# Elliptical (e 0.19, 134 min) near-Earth and deep-space (12 h) element sets.
TLES = {"near": TLE(*sgp4_cases.NEAR), "deep": TLE(*sgp4_cases.DEEP_RESONANT)}


def next_event(satellite, event):
    return getattr(satellite, f"get_next_{event}_epoch")()


def scan_step_ns(state):
    """1/36 of the two-body period of `state`, to the nanosecond."""
    r = math.sqrt(sum(c * c for c in state.position))
    energy = sum(c * c for c in state.velocity) / 2.0 - MU / r
    a = -MU / (2.0 * energy)
    return round(2.0 * math.pi * math.sqrt(a**3 / MU) / 36.0 * 1e9)


def radial_velocity(state):
    p, v = tuple(state.position), tuple(state.velocity)
    return sum(a * b for a, b in zip(p, v)) / math.sqrt(sum(a * a for a in p))


def z(state):
    return state.position.z


class Reference:
    """The event functions of SGP4 from Python, as functions of seconds after the TLE epoch."""

    def __init__(self, tle, start=None):
        """`start`: a reference state other than the TLE's epoch state."""
        self.sgp4 = SGP4(tle)
        start = start or tle.cartesian_state
        self.t0 = start.epoch
        self.h_ns = scan_step_ns(start)

    def epoch(self, seconds):
        return self.t0 + TimeSpan.from_seconds(seconds)

    def seconds(self, epoch):
        return (epoch - self.t0).in_seconds()

    def state(self, seconds):
        return self.sgp4.get_state_at_epoch(self.epoch(seconds))

    def first_bracket(self, g, brackets):
        """The first scan step (seconds at both ends) whose end values satisfy `brackets`."""
        ends = [i * self.h_ns / 1e9 for i in range(73)]
        values = [g(self.state(t)) for t in ends]
        for i in range(72):
            if brackets(values[i], values[i + 1]):
                return ends[i], ends[i + 1]
        raise AssertionError("no bracket")

    def root(self, g, bracket):
        return brentq(lambda t: g(self.state(t)), *bracket, xtol=1e-9, rtol=1e-15)


FALLING = lambda a, b: a > 0 >= b  # noqa: E731
RISING = lambda a, b: a < 0 <= b  # noqa: E731


@pytest.mark.parametrize("which", TLES)
@pytest.mark.parametrize("event, brackets", [("descending_node", FALLING), ("ascending_node", RISING)])
def test_node_epochs_match_brentq_on_the_same_propagator(which, event, brackets):
    """A node's refinement is a true Newton iteration on z, so the epoch is the root itself: within
    10 µs of brentq's (z moves at most about 8 m in that time), inside the first scan step that
    brackets it."""
    reference = Reference(TLES[which])
    bracket = reference.first_bracket(z, brackets)
    found = reference.seconds(next_event(Satellite.from_tle(TLES[which]), event))
    assert bracket[0] <= found <= bracket[1]
    assert found == pytest.approx(reference.root(z, bracket), abs=1e-5)


# Apsis shapes: the elliptical near-Earth set, a near-circular LEO (e 0.003, 92 min), a GPS-like
# MEO (e 0.005, 12 h) and the Molniya deep-space set (e 0.71, 12 h), where the radial velocity is
# small and steep in turn and the two-body rate used by the refinement is least like the
# propagator's own.
APSIS_TLES = {
    "near": TLES["near"],
    "leo": TLE(
        "1 06251U 62025E   06176.82412014  .00008885  00000-0  12808-3 0  3985",
        "2 06251  58.0579  54.0425 0030035 139.1568 221.1854 15.56387291  6774",
    ),
    "meo": TLE(
        "1 28129U 03058A   06175.57071136 -.00000104  00000-0  10000-3 0   459",
        "2 28129  54.7298 324.8098 0048506 266.2640  93.1663  2.00562768 18443",
    ),
    "molniya": TLES["deep"],
}


@pytest.mark.parametrize("which", APSIS_TLES)
@pytest.mark.parametrize("event, brackets", [("apogee", FALLING), ("perigee", RISING)])
def test_apsis_epochs_match_brentq_on_the_same_propagator(which, event, brackets):
    """The apsis epoch is the root of the radial velocity in the first scan step that brackets it,
    within 10 µs of brentq's on the same SGP4 states (a refinement whose steps were |r| times
    too short stayed near the middle of the step, 93 s off in LEO and up to 814 s at 12 h)."""
    reference = Reference(APSIS_TLES[which])
    bracket = reference.first_bracket(radial_velocity, brackets)
    root = reference.root(radial_velocity, bracket)
    found = reference.seconds(next_event(Satellite.from_tle(APSIS_TLES[which]), event))
    assert bracket[0] <= found <= bracket[1]
    assert found == pytest.approx(root, abs=1e-5)


@pytest.mark.parametrize("which", TLES)
def test_either_sign_searches_return_the_earlier_event_in_the_starting_time_system(which):
    satellite = Satellite.from_tle(TLES[which])
    epochs = {event: next_event(satellite, event) for event in EVENTS}
    assert epochs["tangent"] == min(epochs["apogee"], epochs["perigee"])
    assert epochs["node"] == min(epochs["ascending_node"], epochs["descending_node"])
    assert all(epoch.time_system == TLES[which].epoch.time_system for epoch in epochs.values())
    assert all(epoch > TLES[which].epoch for epoch in epochs.values())


# ---- synthetic orbits held in an ephemeris cache ---------------------------------------------

T0 = ModifiedJulianDate(60000, 0, TimeSystem.UTC)
RADIUS = 7000.0
SPEED = math.sqrt(MU / RADIUS)
PERIOD = 2.0 * math.pi * math.sqrt(RADIUS**3 / MU)


def circular_state(seconds, inclination, z_sign=1.0):
    """A circular orbit crossing the equator at T0 (u = 0), where z is +0 exactly, as it is
    everywhere on an equatorial orbit; `z_sign` -1 mirrors it so that T0 is a descending node."""
    u = 2.0 * math.pi * seconds / PERIOD
    s, c = math.sin(u), math.cos(u)
    si, ci = math.sin(inclination), math.cos(inclination)
    z = 0.0 if seconds == 0 or inclination == 0 else z_sign * RADIUS * s * si
    return CartesianState(
        T0 + TimeSpan.from_seconds(seconds),
        ReferenceFrame.TEME,
        CartesianVector(RADIUS * c, RADIUS * s * ci, z),
        CartesianVector(-SPEED * s, SPEED * c * ci, z_sign * SPEED * c * si),
    )


def cached_satellite(inclination, z_sign=1.0):
    """The orbit sampled every 30 s over 2.2 periods as the cache, the T0 state as the reference."""
    states = [circular_state(30.0 * i, inclination, z_sign) for i in range(int(2.2 * PERIOD / 30.0))]
    satellite = Satellite().with_id("synthetic").with_ephemeris(Ephemeris.from_teme_states("synthetic", states))
    satellite.cartesian_state = states[0]
    return satellite


def seconds_after_t0(epoch):
    return (epoch - T0).in_seconds()


@pytest.mark.parametrize(
    "z_sign, same, other", [(1.0, "ascending_node", "descending_node"), (-1.0, "descending_node", "ascending_node")]
)
def test_a_node_exactly_at_the_start_counts_only_for_either_sign_after_plus_zero(z_sign, same, other):
    """z0 = +0: the one-sided searches need a strict sign before the crossing, so the node at T0 is
    skipped and the next of its kind comes a period later; the either-sign search sees +0 as
    positive, so a falling z brackets at once and a rising z waits for the opposite node."""
    satellite = cached_satellite(math.radians(50.0), z_sign)
    assert seconds_after_t0(next_event(satellite, same)) == pytest.approx(PERIOD, abs=1e-3)
    assert seconds_after_t0(next_event(satellite, other)) == pytest.approx(PERIOD / 2.0, abs=1e-3)
    node = seconds_after_t0(next_event(satellite, "node"))
    if z_sign > 0:
        assert node == pytest.approx(PERIOD / 2.0, abs=1e-3)
    else:
        assert 0.0 < node <= PERIOD / 36.0 + 1e-9


def test_an_equatorial_orbit_has_no_node():
    satellite = cached_satellite(0.0)
    for event in ("descending_node", "ascending_node", "node"):
        with pytest.raises(ValueError) as raised:
            next_event(satellite, event)
        assert str(raised.value) == NO_EVENT


def test_a_hyperbolic_reference_state_scans_with_a_zero_step_and_finds_nothing():
    state = CartesianState(
        T0, ReferenceFrame.TEME, CartesianVector(7000.0, 0.0, 100.0), CartesianVector(1.0, 12.0, 1.0)
    )
    satellite = Satellite().with_id("escape").with_ephemeris(Ephemeris("escape", state))
    satellite.cartesian_state = state
    for event in EVENTS:
        with pytest.raises(ValueError) as raised:
            next_event(satellite, event)
        assert str(raised.value) == NO_EVENT


def test_a_cartesian_state_sets_the_start_even_beside_a_tle():
    """The start is a minute after the TLE's own first node, so the search must find a later node,
    the one brentq finds from there with the step of the Cartesian state's period; the states
    still come from SGP4."""
    tle = TLES["near"]
    start = next_event(Satellite.from_tle(tle), "node") + TimeSpan.from_seconds(60.0)
    satellite = Satellite.from_tle(tle)
    satellite.cartesian_state = SGP4(tle).get_state_at_epoch(start)
    reference = Reference(tle, satellite.cartesian_state)
    bracket = reference.first_bracket(z, lambda a, b: math.copysign(1, a) != math.copysign(1, b))
    found = reference.seconds(next_event(satellite, "node"))
    assert bracket[0] > 0.0 and bracket[0] <= found <= bracket[1]
    assert found == pytest.approx(reference.root(z, bracket), abs=1e-5)


@pytest.mark.parametrize(
    "satellite, message",
    [
        (Satellite().with_id("bare"), "Satellite bare has neither a TLE nor a Cartesian state"),
        # The start state has no velocity, so the integrator refuses the very first state.
        (
            Satellite()
            .with_id("still")
            .with_cartesian_state(CartesianState(T0, ReferenceFrame.TEME, CartesianVector(7000.0, 0.0, 0.0), None)),
            "Propagation requires a velocity state",
        ),
    ],
    ids=["no-source", "first-state-fails"],
)
def test_errors_surface_as_value_errors_with_their_text(satellite, message):
    for event in EVENTS:
        with pytest.raises(ValueError) as raised:
            next_event(satellite, event)
        assert str(raised.value) == message


def test_methods_take_no_argument():
    for event in EVENTS:
        method = getattr(Satellite, f"get_next_{event}_epoch")
        assert method.__text_signature__ == "($self)"
        with pytest.raises(TypeError):
            method(Satellite(), 1)
