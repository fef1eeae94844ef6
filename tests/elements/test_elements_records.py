"""CartesianVector, CartesianState, the Keplerian/equinoctial/spherical classes and
propagate_two_body, checked against sgp4's rv2coe and a scipy-integrated two-body orbit."""

import math
import re

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from sgp4.ext import rv2coe

from norvane._norvane import elements, enums, propagation
from norvane._norvane import time as nvtime
from support.processes import run_python

CartesianVector = elements.CartesianVector
CartesianState = elements.CartesianState
KeplerianElements = elements.KeplerianElements
EquinoctialElements = elements.EquinoctialElements
EquinoctialState = elements.EquinoctialState
SphericalVector = elements.SphericalVector
ReferenceFrame = enums.ReferenceFrame
RelativeFrame = enums.RelativeFrame
TimeSystem = enums.TimeSystem
MJD = nvtime.ModifiedJulianDate

MU = 398600.4418
EPOCH = MJD(60310, 0, TimeSystem.UTC)  # 2024-01-01


def state(r, v, frame=ReferenceFrame.TEME, epoch=EPOCH):
    return CartesianState(epoch, frame, CartesianVector(*r), None if v is None else CartesianVector(*v))


def wrap(angle):
    return math.fmod(math.fmod(angle, 2 * math.pi) + 2 * math.pi, 2 * math.pi)


def angle_close(a, b, tol):
    return abs(math.remainder(a - b, 2 * math.pi)) < tol


# Elliptic, non-circular, inclined states from LEO to HEO, prograde and retrograde.
RV_CASES = [
    ((6524.834, 6862.875, 6448.296), (4.901327, 5.533756, -1.976341)),
    ((-4400.594, 5100.27, 1200.5), (-3.1, -4.2, 5.3)),
    ((7000.0, -1200.0, 300.0), (1.1, 6.9, 3.2)),
    ((-20000.0, 15000.0, 8000.0), (-1.9, -2.6, 1.4)),
    ((6678.0, 0.0, 100.0), (0.0, -7.3, -6.2)),
    ((42164.0, 100.0, -30.0), (0.0, 3.07, 0.05)),
]


@pytest.mark.parametrize("r,v", RV_CASES)
def test_to_keplerian_matches_sgp4_rv2coe(r, v):
    k = state(r, v).to_keplerian(MU)
    p, a, ecc, incl, node, argp, nu, m, arglat, truelon, lonper = rv2coe(list(r), list(v), MU)
    assert k.semi_major_axis == pytest.approx(a, rel=1e-9)
    assert k.eccentricity == pytest.approx(ecc, rel=1e-9)
    assert k.inclination == pytest.approx(incl, rel=1e-9)
    assert angle_close(k.ascending_node, node, 1e-9)
    assert angle_close(k.argument_of_periapsis, argp, 1e-9)
    assert angle_close(k.mean_anomaly, m, 1e-9)
    for angle in (k.ascending_node, k.argument_of_periapsis, k.mean_anomaly):
        assert 0.0 <= angle < 2 * math.pi
    assert state(r, v).get_period(MU) == pytest.approx(2 * math.pi * math.sqrt(a**3 / MU), rel=1e-9)


@pytest.mark.parametrize(
    "a,e,i,node,argp,m",
    [
        (7000.0, 0.01, 0.9, 1.0, 2.0, 3.0),
        (26560.0, 0.74, 1.1, 5.9, 4.7, 0.2),
        (9000.0, 0.3, 2.5, 3.2, 0.05, 6.2),
        (42164.0, 0.001, 0.2, 4.0, 1.0, -7.0),
        (7500.0, 0.99, 0.5, 0.5, 0.5, 0.001),
    ],
)
def test_to_cartesian_reads_back_through_rv2coe(a, e, i, node, argp, m):
    s = KeplerianElements(a, e, i, node, argp, m).to_cartesian(EPOCH, ReferenceFrame.J2000, MU)
    assert s.reference_frame == ReferenceFrame.J2000
    assert s.acceleration is None
    assert s.epoch.days == 60310
    r, v = list(s.position), list(s.velocity)
    _, a2, e2, i2, node2, argp2, _, m2, *_ = rv2coe(r, v, MU)
    assert a2 == pytest.approx(a, rel=1e-9)
    assert e2 == pytest.approx(e, rel=1e-9)
    assert i2 == pytest.approx(i, rel=1e-9)
    assert angle_close(node2, node, 1e-9)
    # Near e = 0.99 and M ≈ 0 the periapsis direction is well defined; rv2coe's angles are too.
    assert angle_close(argp2, argp, 1e-8)
    assert angle_close(m2, m, 1e-8)


def two_body_reference(r, v, dt):
    def f(_t, y):
        rr = y[:3]
        return np.concatenate([y[3:], -MU * rr / np.linalg.norm(rr) ** 3])

    sol = solve_ivp(f, (0.0, dt), np.concatenate([r, v]), method="DOP853", rtol=1e-13, atol=1e-12)
    return sol.y[:3, -1], sol.y[3:, -1]


@pytest.mark.parametrize(
    "r,v,dt",
    [
        ((7000.0, 100.0, -20.0), (0.1, 7.5, 0.3), 5400.0),
        ((-4400.594, 5100.27, 1200.5), (-3.1, -4.2, 5.3), -3000.0),
        ((26000.0, 1000.0, 500.0), (-0.5, 3.5, 1.8), 20000.0),
        ((7000.0, 0.0, 0.0), (0.0, 10.67, 1.0), 7200.0),  # hyperbolic
        ((7000.0, 0.0, 0.0), (0.0, 0.0, math.sqrt(2 * MU / 7000.0)), 2500.0),  # parabolic
        # Parabolic away from periapsis, backwards: the universal anomaly's ψ lands just above 1e-12.
        ((-6535.272866544948, 19467.604892803854, 0.0), (-5.058443638333111, 3.6377464678524816, 0.0), -3000.0),
        # Near-parabolic on either side: small |ψ| where the closed Stumpff forms lose their digits.
        ((7000.0, 0.0, 0.0), (0.0, math.sqrt(2 * MU / 7000.0) * (1 - 1e-9), 0.0), 20000.0),
        ((7000.0, 0.0, 0.0), (0.0, math.sqrt(2 * MU / 7000.0) * (1 + 1e-9), 0.0), -20000.0),
        ((7000.0, 0.0, 0.0), (0.0, math.sqrt(2 * MU / 7000.0) * (1 + 1e-6), 0.0), 20000.0),
    ],
)
def test_propagate_two_body_matches_integration(r, v, dt):
    out = propagation.propagate_two_body(state(r, v), dt, MU, 50)
    r_ref, v_ref = two_body_reference(np.array(r), np.array(v), dt)
    assert np.linalg.norm(np.array(out.position.as_tuple()) - r_ref) < 1e-9 * np.linalg.norm(r_ref)
    assert np.linalg.norm(np.array(out.velocity.as_tuple()) - v_ref) < 1e-9 * np.linalg.norm(v_ref)


def test_propagate_two_body_epoch_frame_and_errors():
    s = CartesianState(
        MJD(60000, 0, TimeSystem.TAI), ReferenceFrame.GCRS, CartesianVector(7000, 0, 0), CartesianVector(0, 7.5, 0)
    )
    half = propagation.propagate_two_body(s, 0.5, MU, 50)
    assert (half.epoch.days, half.epoch.nanoseconds, half.epoch.time_system) == (60000, 500_000_000, TimeSystem.TAI)
    assert half.reference_frame == ReferenceFrame.GCRS
    tiny = propagation.propagate_two_body(s, 1e-10, MU, 50)
    assert tiny.epoch.nanoseconds == 0
    assert tiny.position.y > 0.0
    same = propagation.propagate_two_body(s, 0.0, MU, 0)
    assert same.position.as_tuple() == (7000.0, 0.0, 0.0)
    for limit in (0, 1):
        with pytest.raises(
            ValueError, match=f"^two-body propagation: χ iteration failed to converge within {limit} iterations$"
        ):
            propagation.propagate_two_body(s, 60.0, MU, limit)
    with pytest.raises(ValueError, match="^state must have velocity for two-body propagation$"):
        propagation.propagate_two_body(state((7000, 0, 0), None), 60.0, MU, 50)
    with pytest.raises(ValueError, match="^two-body propagation requires non-zero initial radius$"):
        propagation.propagate_two_body(state((0, 0, 0), (1, 0, 0)), 60.0, MU, 50)
    with pytest.raises(TypeError, match="argument 'max_iterations'"):
        propagation.propagate_two_body(s, 60.0, MU, 1.5)
    with pytest.raises(OverflowError):
        propagation.propagate_two_body(s, 60.0, MU, -1)
    out = propagation.propagate_two_body(state=s, dt=60.0, mu=MU, max_iterations=50)
    assert out.velocity is not None and out.acceleration is None


def test_propagate_two_body_refuses_input_that_cannot_converge():
    # The solver keeps the interpreter lock, so input that can never converge must end at once
    # even with a budget that would otherwise run for ages; a fresh interpreter with a timeout
    # keeps a regression from hanging the suite.
    out = run_python("""
        from norvane._norvane import elements, enums, propagation, time
        s = elements.CartesianState(time.ModifiedJulianDate(60000, 0, enums.TimeSystem.TAI), enums.ReferenceFrame.GCRS,
                                    elements.CartesianVector(7000, 0, 0), elements.CartesianVector(0, 7.5, 0))
        for dt, mu in [(60.0, -398600.4418), (60.0, 0.0), (60.0, float("nan")), (60.0, float("inf")),
                       (60.0, float("-inf")), (0.0, -1.0), (float("nan"), 398600.4418), (float("inf"), 398600.4418)]:
            try:
                propagation.propagate_two_body(s, dt, mu, 2**64 - 1)
            except ValueError as e:
                print(e)
    """).stdout.splitlines()
    assert out == [
        "mu must be finite and positive; got -398600.4418 km^3/s^2",
        "mu must be finite and positive; got 0 km^3/s^2",
        "mu must be finite and positive; got NaN km^3/s^2",
        "mu must be finite and positive; got inf km^3/s^2",
        "mu must be finite and positive; got -inf km^3/s^2",
        "mu must be finite and positive; got -1 km^3/s^2",
        "dt must be finite; got NaN s",
        "dt must be finite; got inf s",
    ]


MAX_DAYS = 106_751_991_167_300


@pytest.mark.parametrize(
    "days, dt",
    [
        (60000, 2.0**63),
        (60000, -(2.0**63)),
        (60000, 1e300),
        (MAX_DAYS - 1, 2 * 86400.0),
        (-MAX_DAYS + 1, -2 * 86400.0),
        (MAX_DAYS, 86400.0),
    ],
)
def test_propagate_two_body_refuses_a_span_that_saturates_the_epoch(days, dt):
    """2**63 s returned the epoch saturated at the representable end with a state computed for
    2**63 s, which is no state of that epoch."""
    s = CartesianState(
        MJD(days, 0, TimeSystem.TAI), ReferenceFrame.GCRS, CartesianVector(7000, 0, 0), CartesianVector(0, 7.5, 0)
    )
    shown = re.sub(r"e\+?(-?)0*(\d)", r"e\1\2", repr(dt))  # the exponent as the texts write it
    text = f"dt {shown} s moves the epoch beyond the representable epochs (MJD -{MAX_DAYS} to {MAX_DAYS})"
    with pytest.raises(ValueError) as raised:
        propagation.propagate_two_body(s, dt, MU, 50)
    assert str(raised.value) == text
    # Just inside the range the epoch moves by exactly the span.
    back = -dt if days in (MAX_DAYS - 1, MAX_DAYS) else None
    if back is not None:
        out = propagation.propagate_two_body(s, back, MU, 50)
        assert out.epoch.days * 86400 * 10**9 + out.epoch.nanoseconds == days * 86400 * 10**9 + round(back * 1e9)


def test_vector_protocol_and_texts():
    v = CartesianVector(7000, 0.5, -0.0)
    assert repr(v) == "CartesianVector(x=7000, y=0.5, z=-0)"
    assert str(v) == repr(v)
    assert str(CartesianVector(1e-7, float("nan"), float("-inf"))) == "CartesianVector(x=0.0000001, y=NaN, z=-inf)"
    w = CartesianVector(1, 2, 3)
    assert len(w) == 3
    assert (w[0], w[1], w[2], w[-1], w[-2], w[-3]) == (1.0, 2.0, 3.0, 3.0, 2.0, 1.0)
    for bad in (3, -4):
        with pytest.raises(IndexError, match="^index out of range$"):
            w[bad]
    with pytest.raises(TypeError, match="argument 'index'"):
        w[1.0]
    assert list(w) == [1.0, 2.0, 3.0]
    assert w.as_tuple() == (1.0, 2.0, 3.0)
    neg = -CartesianVector(0, 1, -2)
    assert neg.as_tuple() == (-0.0, -1.0, 2.0) and math.copysign(1, neg.x) == -1.0
    assert (w + CartesianVector(1, 1, 1)).as_tuple() == (2.0, 3.0, 4.0)
    assert (w - CartesianVector(1, 1, 1)).as_tuple() == (0.0, 1.0, 2.0)
    with pytest.raises(TypeError):
        w + (1, 2, 3)
    with pytest.raises(TypeError):
        w * 2
    assert w.magnitude == pytest.approx(math.sqrt(14))
    assert w.dot(CartesianVector(4, 5, 6)) == 32.0
    assert w.distance(CartesianVector(1, 2, 4)) == 1.0
    # Identity comparison and hashing.
    other = CartesianVector(1, 2, 3)
    assert w != other and w == w and hash(w) != hash(other)
    with pytest.raises(TypeError):
        w < other
    assert CartesianVector(x=1, y=2, z=3).z == 3.0
    with pytest.raises(TypeError, match="argument 'y'"):
        CartesianVector(1, "2", 3)


def test_vector_angle_and_shadow():
    w = CartesianVector(1, 2, 3)
    assert not math.isnan(w.get_angle(w)) and w.get_angle(w) < 1e-7
    assert math.isnan(w.get_angle(CartesianVector(0, 0, 0)))
    sun = CartesianVector(1.496e8, 0, 0)
    assert CartesianVector(-7000, 0, 0).in_earth_shadow(sun)
    assert not CartesianVector(-7000, 6378.137, 0).in_earth_shadow(sun)
    assert CartesianVector(-7000, 6378.1, 0).in_earth_shadow(sun)
    assert not CartesianVector(10, 0, 0).in_earth_shadow(sun)  # sunlit half-space, deep in the cylinder
    assert not CartesianVector(-7000, 0, 0).in_earth_shadow(CartesianVector(0, 0, 0))
    assert not CartesianVector(-7000, 0, 0).in_earth_shadow(CartesianVector(float("inf"), 0, 0))
    assert not CartesianVector(float("nan"), 0, 0).in_earth_shadow(sun)


def test_state_construction_properties_and_text():
    s = state((7000, 0, 0), None)
    assert repr(s) == (
        "CartesianState(epoch=2024-01-01T00:00:00.000000000Z, reference_frame=TEME, "
        "position=(7000, 0, 0), velocity=None)"
    )
    assert s.velocity is None and s.acceleration is None
    with_v = state((7000, 0, 0), (0, 7.5, 0.25))
    assert str(with_v).endswith("velocity=(0, 7.5, 0.25))")
    assert with_v.position is not with_v.position
    assert with_v.position.as_tuple() == with_v.to_cartesian_vector().as_tuple()
    accelerated = with_v.with_acceleration(CartesianVector(1e-3, 0, 0))
    assert with_v.acceleration is None
    assert accelerated.acceleration.as_tuple() == (1e-3, 0.0, 0.0)
    assert repr(accelerated) == repr(with_v)
    with pytest.raises(TypeError):
        CartesianState(EPOCH, ReferenceFrame.TEME, CartesianVector(1, 2, 3))
    with pytest.raises(TypeError, match="argument 'reference_frame'"):
        CartesianState(EPOCH, 0, CartesianVector(1, 2, 3), None)
    with pytest.raises(TypeError, match="argument 'position'"):
        CartesianState(EPOCH, ReferenceFrame.TEME, (1, 2, 3), None)
    with pytest.raises(ValueError, match="^state is missing velocity$"):
        s.to_keplerian(MU)
    with pytest.raises(ValueError, match="^state is missing velocity$"):
        s.get_period(MU)
    with pytest.raises(ValueError, match="^non-elliptic state is unsupported$"):
        state((7000, 0, 0), (0, 20, 0)).to_keplerian(MU)
    with pytest.raises(ValueError, match="^non-elliptic orbit$"):
        state((7000, 0, 0), (0, 20, 0)).get_period(MU)
    for cls in (CartesianVector, CartesianState, KeplerianElements, SphericalVector):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        CartesianVector(1, 2, 3).extra = 1
    with pytest.raises(AttributeError):
        s.position = CartesianVector(1, 2, 3)


def test_relative_states():
    chief = state((7000, 0, 0), (0, 7.5, 0.5))
    deputy = state((7000, 1, 0), (0, 7.5, 0.5))
    inertial = deputy.relative_to(chief, RelativeFrame.Inertial)
    assert inertial.reference_frame == ReferenceFrame.RIC
    assert inertial.position.as_tuple() == (0.0, 1.0, 0.0)
    assert inertial.velocity.as_tuple() == (0.0, 0.0, 0.0)
    rotating = deputy.relative_to(origin_state=chief, frame=RelativeFrame.Rotating)
    # 1 km along-track ahead with no inertial velocity difference: the velocity is only rotated
    # into the RIC axes, so it stays zero (a transport term would add ω·1 km radially).
    assert rotating.position.as_tuple()[0] == pytest.approx(0.0, abs=1e-15)
    assert rotating.velocity.as_tuple() == (0.0, 0.0, 0.0)
    # At rest in inertial space 10 km radially out: the chief's speed backwards along the track,
    # without the extra ω·10 km a transport term would add.
    still = state((7010, 0, 0), (0, 0, 0)).relative_to(chief, RelativeFrame.Rotating)
    assert still.position.as_tuple() == pytest.approx((10.0, 0.0, 0.0), abs=1e-12)
    assert still.velocity.as_tuple() == pytest.approx((0.0, -math.hypot(7.5, 0.5), 0.0), abs=1e-12)
    tai = state((7000, 1, 0), (0, 7.5, 0.5), epoch=MJD(60310, 0, TimeSystem.TAI))
    with pytest.raises(ValueError, match="^Relative state requires matching epochs$"):
        tai.relative_to(chief, RelativeFrame.Inertial)
    with pytest.raises(ValueError, match="^Relative state requires matching reference frames$"):
        state((7000, 1, 0), (0, 7.5, 0.5), frame=ReferenceFrame.GCRS).relative_to(chief, RelativeFrame.Inertial)
    with pytest.raises(ValueError, match="angular momentum magnitude"):
        deputy.relative_to(state((7000, 0, 0), (7, 0, 0)), RelativeFrame.Rotating)


def test_keplerian_equinoctial_spherical_classes():
    k = KeplerianElements(7000, 0.1, 0.5, 6.0, 1.0, 0.0)
    assert (k.periapsis, k.apoapsis) == (pytest.approx(6300), pytest.approx(7700))
    eq = k.to_equinoctial()
    assert eq.mean_longitude == pytest.approx(math.fmod(7.0, 2 * math.pi))
    back = eq.to_keplerian()
    assert (back.ascending_node, back.argument_of_periapsis) == (pytest.approx(6.0), pytest.approx(1.0))
    s1 = k.to_cartesian(EPOCH, ReferenceFrame.TEME, MU)
    s2 = eq.to_cartesian(EPOCH, ReferenceFrame.TEME, MU)
    assert s1.position.distance(s2.position) < 1e-8
    with pytest.raises(ValueError, match=r"^eccentricity must be in \[0,1\)$"):
        KeplerianElements(7000, 1.2, 0, 0, 0, 0).to_cartesian(EPOCH, ReferenceFrame.TEME, MU)
    with pytest.raises(ValueError, match="^semi-major axis must be positive$"):
        KeplerianElements(-1, 0.1, 0, 0, 0, 0).to_cartesian(EPOCH, ReferenceFrame.TEME, MU)
    with pytest.raises(TypeError, match=r"^cannot create 'norvane.elements.KeplerianState' instances$"):
        elements.KeplerianState()
    state_eq = EquinoctialState(EPOCH, eq, MU)
    assert state_eq.mean_motion == pytest.approx(math.sqrt(MU / 7000**3) * 86400 / (2 * math.pi))
    with pytest.raises(ValueError, match="^Semi-major axis must be positive$"):
        EquinoctialState(EPOCH, EquinoctialElements(0, 0, 0, 0, 0, 0), MU).mean_motion
    assert math.isnan(EquinoctialState(EPOCH, EquinoctialElements(7000, 0, 0, 0, 0, 0), -1.0).mean_motion)
    assert state_eq.elements is not state_eq.elements
    sv = SphericalVector(1, 0.5, -0.25)
    assert repr(sv) == "SphericalVector(range=1, right_ascension=0.5, declination=-0.25)"
    up = SphericalVector.from_cartesian(CartesianVector(0, 0, 5))
    assert (up.range, up.right_ascension, up.declination) == (5.0, 0.0, math.pi / 2)
    west = SphericalVector(1, math.pi, 0).to_cartesian()
    assert west.x == -1.0 and west.y != 0.0 and abs(west.y) < 1e-15
    assert repr(k).startswith("<norvane.elements.KeplerianElements object at ")


# Inside the Earth-orientation fixture tables, so that Earth-fixed states can be converted.
FIXTURE_EPOCH = MJD(57750, 3 * 3600 * 10**9, TimeSystem.UTC)


@pytest.mark.parametrize("frame", [ReferenceFrame.ITRF, ReferenceFrame.PEF])
def test_elements_of_earth_fixed_states_are_those_of_their_teme_state(frame):
    # The elements of an Earth-fixed velocity describe no orbit: for this LEO state they gave
    # a = 6,155 km and e = 0.10 instead of a = 6,593 km and e = 0.03.
    r, v = (6524.834, 6862.875, 6448.296), (4.901327, 5.533756, -1.976341)
    teme = state(r, v, epoch=FIXTURE_EPOCH)
    fixed = teme.to_reference_frame(frame, enums.PerformancePriority.Precision)
    p, a, ecc, incl, node, argp, nu, m, *_ = rv2coe(list(r), list(v), MU)
    k = fixed.to_keplerian(MU)
    assert k.semi_major_axis == pytest.approx(a, abs=1e-6)
    assert k.eccentricity == pytest.approx(ecc, abs=1e-10)
    assert k.inclination == pytest.approx(incl, abs=1e-10)
    assert angle_close(k.ascending_node, node, 1e-10) and angle_close(k.mean_anomaly, m, 1e-10)
    assert fixed.get_period(MU) == pytest.approx(2 * math.pi * math.sqrt(a**3 / MU), abs=1e-6)
    # The way back gives the Earth-fixed state again, from either element set.
    for back in (
        k.to_cartesian(FIXTURE_EPOCH, frame, MU),
        k.to_equinoctial().to_cartesian(FIXTURE_EPOCH, frame, MU),
    ):
        assert back.reference_frame == frame
        assert back.position.distance(fixed.position) < 1e-6
        assert back.velocity.distance(fixed.velocity) < 1e-9


def test_elements_refuse_relative_states():
    relative = state((1.0, 2.0, 3.0), (0.001, 0.002, 0.0), frame=ReferenceFrame.RIC)
    for call in (
        lambda: relative.to_keplerian(MU),
        lambda: relative.get_period(MU),
        lambda: KeplerianElements(7000, 0.1, 0.5, 6.0, 1.0, 0.0).to_cartesian(EPOCH, ReferenceFrame.RIC, MU),
    ):
        with pytest.raises(ValueError, match="not one in RIC: a RIC state is relative to another orbit$"):
            call()
