"""The Clohessy-Wiltshire model against the matrix exponential of the Hill equations (scipy) and
against two nonlinear two-body orbits (scipy DOP853), its failures and texts, the two velocity
conventions, and every targeting error's text and exception class."""

import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.linalg import expm

from norvane.elements import CartesianState, CartesianVector
from norvane.enums import ReferenceFrame, TimeSystem
from norvane.propagation import ClohessyWiltshireModel, hill_velocity_from_ric, ric_velocity_from_hill
from norvane.time import ModifiedJulianDate
from support.processes import run_python

MU = 398600.4418
N = 0.0011


def hill_matrix(n):
    a = np.zeros((6, 6))
    a[0:3, 3:6] = np.eye(3)
    a[3, 0], a[3, 4] = 3 * n * n, 2 * n
    a[4, 3] = -2 * n
    a[5, 2] = -n * n
    return a


@pytest.mark.parametrize("tau", np.linspace(-4 * math.pi, 4 * math.pi, 17).tolist() + [0.3, 1e-6])
def test_transition_matrix_is_the_exponential_of_the_hill_equations(tau):
    model = ClohessyWiltshireModel(N)
    t = tau / N
    phi = np.array(model.get_state_transition_matrix(t))
    reference = expm(hill_matrix(N) * t)
    # Entries that vanish in closed form are compared absolutely, the rest relatively.
    assert np.allclose(phi, reference, rtol=1e-12, atol=1e-12 * np.abs(reference).max())
    assert np.allclose(phi @ np.array(model.get_state_transition_matrix(-t)), np.eye(6), atol=1e-9)
    s, c = math.sin(tau), math.cos(tau)
    assert model.get_in_plane_determinant(t) == pytest.approx((8 - 8 * c - 3 * tau * s) / N**2, rel=1e-12, abs=1e-3)
    in_plane = phi[np.ix_([0, 1], [3, 4])]
    assert model.get_in_plane_determinant(t) == pytest.approx(np.linalg.det(in_plane), rel=1e-9, abs=1e-3)
    assert model.get_cross_track_term(t) == pytest.approx(phi[2, 5], rel=1e-15, abs=1e-12)


def test_closed_form_quantities_at_their_zeros():
    model = ClohessyWiltshireModel(N)
    period = model.relative_period
    assert period == 6.283185307179586 / N
    assert model.get_state_transition_matrix(0.0) == np.eye(6).tolist()
    # A whole relative period: no in-plane authority; a relative node: no cross-track authority.
    assert abs(model.get_in_plane_determinant(period)) < 1e-6 * (16 / N**2)
    assert abs(model.get_cross_track_term(period / 2)) < 1e-9 / N
    assert model.get_in_plane_determinant(period / 2) == pytest.approx(16 / N**2, rel=1e-12)
    # t² as nt → 0 (the closed form loses digits to cancellation below about a second).
    assert model.get_in_plane_determinant(1.0) == pytest.approx(1.0, rel=1e-6)
    for elapsed in (0.0, -5.0, 1e9, float("nan")):
        assert tuple(model.get_frame_angular_velocity(elapsed)) == (0.0, 0.0, N)
    nan_phi = np.array(model.get_state_transition_matrix(float("inf")))
    assert nan_phi[0, 1] == 0.0 and nan_phi[1, 1] == 1.0 and math.isnan(nan_phi[0, 0]) and math.isnan(nan_phi[2, 5])


def ric_axes(r, v):
    radial = r / np.linalg.norm(r)
    cross = np.cross(r, v) / np.linalg.norm(np.cross(r, v))
    return np.array([radial, np.cross(cross, radial), cross])


def two_body(t, y):
    r = y[:3]
    return np.concatenate([y[3:], -MU * r / np.linalg.norm(r) ** 3])


def test_model_agrees_with_two_nonlinear_orbits_over_one_period():
    radius = 6378.137 + 500.0
    speed = math.sqrt(MU / radius)
    chief = np.array([radius, 0.0, 0.0, 0.0, speed * math.cos(0.9), speed * math.sin(0.9)])
    model = ClohessyWiltshireModel.from_semi_major_axis(radius, MU)
    n = model.mean_motion
    rel = np.array([0.4, -0.7, 0.5])
    hill = np.array([0.0003, -2 * n * rel[0] + 0.0002, -0.0004])
    static = ric_velocity_from_hill(CartesianVector(*rel), CartesianVector(*hill), model.get_frame_angular_velocity(0))
    axes = ric_axes(chief[:3], chief[3:])
    chaser = chief + np.concatenate([axes.T @ rel, axes.T @ np.array(tuple(static))])
    times = np.linspace(0.0, model.relative_period, 25)
    options = dict(method="DOP853", rtol=1e-12, atol=1e-12, t_eval=times)
    flown_chief = solve_ivp(two_body, (0, times[-1]), chief, **options).y.T
    flown_chaser = solve_ivp(two_body, (0, times[-1]), chaser, **options).y.T
    worst = 0.0
    for t, c, d in zip(times, flown_chief, flown_chaser):
        measured = ric_axes(c[:3], c[3:]) @ (d[:3] - c[:3])
        predicted = np.array(model.get_state_transition_matrix(t)) @ np.concatenate([rel, hill])
        worst = max(worst, np.linalg.norm(measured - predicted[:3]))
    # Second-order terms of a 1 km separation: about 2e-3 km after one revolution.
    assert worst < 5e-3


def test_constructors_and_their_failures():
    assert ClohessyWiltshireModel.from_semi_major_axis(7000.0, MU).mean_motion == math.sqrt(MU / (7000.0 * 7000.0**2))
    assert ClohessyWiltshireModel(5e-324).mean_motion == 5e-324
    cases = [
        (lambda: ClohessyWiltshireModel(0.0), "0.000000e0"),
        (lambda: ClohessyWiltshireModel(-0.001), "-1.000000e-3"),
        (lambda: ClohessyWiltshireModel(float("nan")), "NaN"),
        (lambda: ClohessyWiltshireModel(float("inf")), "inf"),
        (lambda: ClohessyWiltshireModel.from_semi_major_axis(0.0, MU), "NaN"),
        (lambda: ClohessyWiltshireModel.from_semi_major_axis(7000.0, 0.0), "0.000000e0"),
        (lambda: ClohessyWiltshireModel.from_semi_major_axis(-7000.0, MU), "NaN"),
    ]
    epoch = ModifiedJulianDate(60000, 0, TimeSystem.UTC)
    hyperbolic = CartesianState(epoch, ReferenceFrame.J2000, CartesianVector(7000.0, 0, 0), CartesianVector(0, 11.0, 0))
    cases.append((lambda: ClohessyWiltshireModel.from_chief_state(hyperbolic, MU), "NaN"))
    for build, value in cases:
        with pytest.raises(ValueError) as raised:
            build()
        assert str(raised.value) == f"mean motion {value} rad/s must be finite and strictly positive"
    bare = CartesianState(epoch, ReferenceFrame.TEME, CartesianVector(7000.0, 0, 0), None)
    with pytest.raises(ValueError, match="^the relative-dynamics layer requires a state carrying a velocity$"):
        ClohessyWiltshireModel.from_chief_state(bare, MU)
    # An eccentric chief gives the model of its mean orbit (the axis of its energy).
    eccentric = CartesianState(epoch, ReferenceFrame.TEME, CartesianVector(7000.0, 0, 0), CartesianVector(0, 8.0, 0))
    a = -MU / (2 * (32.0 - MU / 7000.0))
    assert ClohessyWiltshireModel.from_chief_state(eccentric, MU).mean_motion == pytest.approx(
        math.sqrt(MU / a**3), rel=1e-15
    )
    with pytest.raises(TypeError, match="mean_motion"):
        ClohessyWiltshireModel("fast")


def test_velocity_conventions_invert_each_other():
    rng = np.random.default_rng(7)
    omega = ClohessyWiltshireModel(N).get_frame_angular_velocity(0.0)
    for _ in range(20):
        p, v = rng.normal(size=3), rng.normal(size=3) * 1e-3
        hill = hill_velocity_from_ric(CartesianVector(*p), CartesianVector(*v), omega)
        assert np.allclose(tuple(hill), v - np.cross([0, 0, N], p), rtol=0, atol=1e-18)
        back = ric_velocity_from_hill(CartesianVector(*p), hill, omega)
        assert np.allclose(tuple(back), v, rtol=1e-15, atol=1e-18)


def test_text_equality_and_hash():
    model = ClohessyWiltshireModel(0.001)
    assert repr(model) == "ClohessyWiltshireModel(mean_motion=0.001)"
    assert model.name == "Clohessy-Wiltshire"
    assert model == ClohessyWiltshireModel(0.001) and hash(model) == hash(ClohessyWiltshireModel(0.001))
    assert model != ClohessyWiltshireModel(0.0011) and (model == 0.001) is False
    with pytest.raises(TypeError):
        model < ClohessyWiltshireModel(0.002)  # noqa: B015
    out = run_python(
        """
        import struct, sys
        from norvane.propagation import ClohessyWiltshireModel
        print(sys.hash_info.algorithm)
        print(hash(ClohessyWiltshireModel(0.00113)) == hash(struct.pack("<d", 0.00113)))
        """,
        env={"PYTHONHASHSEED": "0"},
    ).stdout.split()
    if out[0] != "siphash13":
        pytest.skip("this interpreter does not hash bytes with SipHash-1-3")
    assert out[1] == "True"


STALL = (
    "the corrector stalled after 3 iterations at 2.500× the target's tolerance, down from 2.600×: this plan is "
    "outside the relative model's validity envelope, so the truth trajectory no longer agrees with it to first "
    "order. Check chief eccentricity, the number of revolutions J2 has to act over, and the separation relative "
    "to the chief's orbit radius"
)
TARGETING_ERRORS = [
    (ValueError, "mean motion -1.000000e-3 rad/s must be finite and strictly positive"),
    (ValueError, "the relative-dynamics layer requires a state carrying a velocity"),
    (ValueError, "targeting requires a chief-relative state tagged RIC, got TEME"),
    (ValueError, "the satellite carries no thruster named main; name one it carries"),
    (ValueError, "the burn schedule is empty; at least one burn epoch is required"),
    (ValueError, "the arrival epoch must be strictly after the initial epoch; span is 0.000000e0 s"),
    (ValueError, "burn 0 falls 9.000000e1 s outside the transfer span [initial, arrival]"),
    (
        ValueError,
        "burn 2 would fall 1.250000e1 s before the burn it follows, so this arrival is too soon for the shape's "
        "burns to happen in the order that defines it; move the arrival 1.250000e1 s later, or ask for a shape "
        "with fewer burns",
    ),
    (
        ValueError,
        "6 constraints against 3 unknowns is overdetermined; add a burn or drop the velocity constraint",
    ),
    (
        ValueError,
        "this relative motion has no next relative node: the condition holds at every epoch, so there is nothing "
        "for a schedule to anchor to. Anchor the schedule on the other relative event, or on an epoch of the "
        "caller's choosing",
    ),
    (
        ValueError,
        "no burn at these epochs can reach this target's cross-track position: a Δv applied at any epoch in this "
        "schedule produces no change in it by arrival, so adding more burns at the same epochs will not help. The "
        "usual cause is a schedule spaced by whole half relative periods, where relative nodes recur — move a burn "
        "off the node, or shift the arrival epoch",
    ),
    (RuntimeError, "the chief could not be propagated across the targeting session: decayed"),
    (RuntimeError, "a trial propagation of the candidate plan failed: no thrust"),
    (RuntimeError, STALL),
    (
        RuntimeError,
        "the corrector was still converging at inf× the target's tolerance when it reached its 0-iteration limit; "
        "raise the limit",
    ),
]


@pytest.mark.parametrize("tag", range(15))
def test_every_targeting_error_text_and_exception_class(testing_module, tag):
    exception, text = TARGETING_ERRORS[tag]
    with pytest.raises(Exception) as raised:
        testing_module.targeting_error(tag)
    assert type(raised.value) is exception and str(raised.value) == text


def yamanaka_ankersen(n, e, t):
    """The elliptic-chief transition matrix (Yamanaka and Ankersen), written from its published
    in-plane fundamental matrix (transformed variables, derivatives in true anomaly, axes x along
    track, y against the orbit normal, z towards the Earth) and its out-of-plane solution; the
    chief passes perigee at t = 0. Returned in this system's RIC axes and Hill rates."""
    k2 = n / (1 - e * e) ** 1.5

    def true_anomaly(time):
        mean = n * time
        eccentric = mean
        for _ in range(50):
            eccentric -= (eccentric - e * math.sin(eccentric) - mean) / (1 - e * math.cos(eccentric))
        return 2 * math.atan2(math.sqrt(1 + e) * math.sin(eccentric / 2), math.sqrt(1 - e) * math.cos(eccentric / 2))

    def fundamental(theta, j):
        rho = 1 + e * math.cos(theta)
        s, c = rho * math.sin(theta), rho * math.cos(theta)
        ds, dc = math.cos(theta) + e * math.cos(2 * theta), -(math.sin(theta) + e * math.sin(2 * theta))
        return np.array(
            [
                [1, -c * (1 + 1 / rho), s * (1 + 1 / rho), 3 * rho * rho * j],
                [0, s, c, 2 - 3 * e * s * j],
                [0, 2 * s, 2 * c - e, 3 * (1 - 2 * e * s * j)],
                [0, ds, dc, -3 * e * (ds * j + s / rho**2)],
            ]
        )

    def to_transformed(theta):
        # [x, z, ẋ, ż] → [x̃, z̃, x̃', z̃'] with x̃ = ρx, x̃' = −e sinθ·x + ẋ/(k²ρ).
        rho = 1 + e * math.cos(theta)
        m = np.zeros((4, 4))
        m[0, 0] = m[1, 1] = rho
        m[2, 0] = m[3, 1] = -e * math.sin(theta)
        m[2, 2] = m[3, 3] = 1 / (k2 * rho)
        return m

    theta0, theta = true_anomaly(0.0), true_anomaly(t)
    in_plane = (
        np.linalg.inv(to_transformed(theta))
        @ fundamental(theta, k2 * t)
        @ np.linalg.inv(fundamental(theta0, 0.0))
        @ to_transformed(theta0)
    )
    d = theta - theta0
    rho_d = 1 + e * math.cos(d)
    s_d, c_d = rho_d * math.sin(d), rho_d * math.cos(d)
    out_of_plane_transformed = np.array([[c_d, s_d], [-s_d, c_d]]) / rho_d
    rho0, rho1 = 1 + e * math.cos(theta0), 1 + e * math.cos(theta)
    y_in = np.array([[rho0, 0], [-e * math.sin(theta0), 1 / (k2 * rho0)]])
    y_out = np.linalg.inv(np.array([[rho1, 0], [-e * math.sin(theta), 1 / (k2 * rho1)]]))
    out_of_plane = y_out @ out_of_plane_transformed @ y_in
    # Their [x, z, ẋ, ż] and [y, ẏ] in this system's [R, I, C, Ṙ, İ, Ċ]: R = −z, I = x, C = −y.
    phi = np.zeros((6, 6))
    index = {"x": (1, 4, 1.0), "z": (0, 3, -1.0)}
    names = ["x", "z"]
    for a, row_name in enumerate(names):
        for b, col_name in enumerate(names):
            ra, rva, sa = index[row_name]
            cb, cvb, sb = index[col_name]
            phi[ra, cb] = sa * sb * in_plane[a, b]
            phi[ra, cvb] = sa * sb * in_plane[a, b + 2]
            phi[rva, cb] = sa * sb * in_plane[a + 2, b]
            phi[rva, cvb] = sa * sb * in_plane[a + 2, b + 2]
    phi[2, 2], phi[2, 5], phi[5, 2], phi[5, 5] = (
        out_of_plane[0, 0],
        out_of_plane[0, 1],
        out_of_plane[1, 0],
        out_of_plane[1, 1],
    )
    return phi


@pytest.mark.parametrize("tau", [0.3, 1.0, 2.5, 4.0, 7.0])
def test_the_elliptic_transition_matrix_at_zero_eccentricity_is_this_one(tau):
    model = ClohessyWiltshireModel(N)
    t = tau / N
    # Rates in units of n·km make every entry dimensionless and of order τ.
    scale = np.diag([1, 1, 1, N, N, N])
    reference = np.linalg.inv(scale) @ yamanaka_ankersen(N, 0.0, t) @ scale
    phi = np.linalg.inv(scale) @ np.array(model.get_state_transition_matrix(t)) @ scale
    assert np.allclose(phi, reference, rtol=1e-10, atol=1e-10 * np.abs(reference).max())
    # The same fundamental matrix with an eccentric chief departs from the circular model.
    assert not np.allclose(yamanaka_ankersen(N, 0.05, t), yamanaka_ankersen(N, 0.0, t), rtol=1e-3)
