"""Residuals of an integrated satellite, run in a child whose data directory holds the tabulated
Sun and Moon the integrator's force model reads."""

from norvane.bodies import Satellite, Sensor
from norvane.elements import CartesianState, CartesianVector, TopocentricElements, TopocentricState
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.estimation import Observation
from norvane.time import ModifiedJulianDate, TimeSpan

TEME = ReferenceFrame.TEME
START = ModifiedJulianDate(58700, 0, TimeSystem.UTC)


def plain_observation(epoch):
    """Angles and range from an inertial observer; the values need not fit the orbit."""
    e = TopocentricElements(0.4, -0.2)
    e.range = 5000.0
    origin = CartesianState(epoch, TEME, CartesianVector(-2100.0, 4900.0, 3600.0), CartesianVector(-0.36, -0.15, 0.0))
    return Observation(Sensor(), TopocentricState(epoch, e, TEME, origin))


def check_integrated():
    """Several observations go through one window propagation of a copy, one observation through
    a direct integration; both agree with integrating up to each observation on its own, and the
    satellite keeps no cache."""
    satellite = Satellite().with_cartesian_state(
        CartesianState(START, TEME, CartesianVector(7000.0, 0.0, 0.0), CartesianVector(0.0, 7.5, 1.0))
    )
    observations = [plain_observation(START + TimeSpan.from_minutes(m)) for m in (50.0, 10.0, 30.0, 20.0)]
    window = satellite.get_residuals(observations)
    singles = satellite.get_residuals_per_observation(observations)
    one = satellite.get_residuals(observations[:1])
    assert abs(one[0].range - singles[0].range) <= 1e-9, (one[0].range, singles[0].range)
    worst = 0.0
    for a, b in zip(window, singles):
        worst = max(worst, abs(a.range - b.range), abs(a.right_ascension - b.right_ascension) * 5000.0)
    assert worst <= 1e-6, worst
    assert satellite.ephemeris is None
    print("integrated residuals agree", worst)
