"""The injection target of suspected elements against scipy's Newton solve of Kepler's equation
and vis-viva, with the anomalies where the flight-path angle changes sign."""

import math

import pytest
from scipy import optimize

from norvane.elements import InjectionTarget, KeplerianElements

MU = 398600.4418


def reference(a, e, mean_anomaly):
    big_e = optimize.newton(
        lambda x: x - e * math.sin(x) - mean_anomaly,
        mean_anomaly,
        fprime=lambda x: 1.0 - e * math.cos(x),
        tol=1e-15,
        maxiter=100,
    )
    nu = 2.0 * math.atan2(math.sqrt(1 + e) * math.sin(big_e / 2), math.sqrt(1 - e) * math.cos(big_e / 2))
    r = a * (1.0 - e * math.cos(big_e))
    return big_e, r, math.sqrt(MU * (2.0 / r - 1.0 / a)), math.atan2(e * math.sin(nu), 1.0 + e * math.cos(nu))


@pytest.mark.parametrize(
    "a, e, mean_anomaly, sign",
    [
        (6778.0, 0.0, 2.0, 0),
        (7000.0, 0.1, 0.0, 0),
        (7000.0, 0.1, math.pi, 0),
        (8000.0, 0.3, 1.0, 1),
        (26000.0, 0.7, 5.0, -1),
        (42164.0, 0.95, 0.2, 1),
        (7000.0, 0.01, 4.0, -1),
    ],
)
def test_matches_newton_and_vis_viva(a, e, mean_anomaly, sign):
    t = InjectionTarget.from_suspected(KeplerianElements(a, e, 0.9, 4.0, 1.0, mean_anomaly), MU)
    big_e, r, speed, gamma = reference(a, e, mean_anomaly)
    # A radius error of 1e-12 rad in E is at most a·e·1e-12 km.
    assert t.injection_radius == pytest.approx(r, abs=a * 1e-12 + 1e-12)
    assert t.injection_speed == pytest.approx(speed, rel=1e-12)
    assert t.flight_path_angle == pytest.approx(gamma, abs=1e-12)
    assert (t.inclination, t.raan) == (0.9, 4.0)
    assert (t.flight_path_angle > 1e-12) - (t.flight_path_angle < -1e-12) == sign
    if mean_anomaly == 0.0:
        assert t.injection_radius == pytest.approx(a * (1 - e), rel=1e-15)
    if mean_anomaly == math.pi:
        assert t.injection_radius == pytest.approx(a * (1 + e), rel=1e-15)
    if e == 0.0:
        assert (t.injection_radius, t.flight_path_angle) == (a, 0.0)
        assert t.injection_speed == pytest.approx(math.sqrt(MU / a), rel=1e-15)


def test_outside_the_domain_is_evaluated_not_refused():
    t = InjectionTarget.from_suspected(KeplerianElements(7000.0, 1.5, 0.5, 1.0, 0.0, 0.3), MU)
    assert math.isnan(t.flight_path_angle)


def test_surface():
    t = InjectionTarget.from_suspected(KeplerianElements(6778.0, 0.0, 0.1, 0.2, 0.0, 0.0), MU)
    assert repr(t) == "InjectionTarget(inclination=0.1, raan=0.2, injection_radius=6778)"
    # Bit-identical for equal inputs.
    again = InjectionTarget.from_suspected(KeplerianElements(6778.0, 0.0, 0.1, 0.2, 0.0, 0.0), MU)
    assert (again.injection_speed, again.flight_path_angle) == (t.injection_speed, t.flight_path_angle)
    with pytest.raises(TypeError, match="elements"):
        InjectionTarget.from_suspected(3.0, MU)
    with pytest.raises(TypeError, match="mu"):
        InjectionTarget.from_suspected(KeplerianElements(6778.0, 0.0, 0.1, 0.2, 0.0, 0.0), "x")
    with pytest.raises(TypeError):
        InjectionTarget()
