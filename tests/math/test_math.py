"""norvane.math: statistics, angle helpers, Hermite and barycentric interpolation and Chebyshev
fitting, checked against numpy, scipy and interpolants written here."""

import math
import random

import numpy as np
import pytest
from numpy.polynomial import chebyshev as npcheb
from scipy.interpolate import CubicHermiteSpline

import norvane.math as nm
from norvane.math import HermiteEndpoint

PI = math.pi
NAN = float("nan")
INF = float("inf")


def same(a, b):
    """Equal as floats, telling -0.0 from 0.0 and NaN equal to NaN."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


# ---- statistics ------------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["rms", "mean", "median"])
def test_statistics_of_an_empty_list_are_none(name):
    assert getattr(nm, name)([]) is None


def test_statistics_against_numpy():
    rng = np.random.default_rng(1)
    for n in (1, 2, 3, 4, 7, 10, 101, 1000):
        for values in (rng.normal(size=n) * 1e3, rng.integers(0, 4, size=n).astype(float)):
            listed = values.tolist()
            assert nm.median(listed) == np.median(values)
            assert nm.mean(listed) == pytest.approx(np.mean(values), rel=1e-13, abs=1e-13)
            assert nm.rms(listed) == pytest.approx(math.sqrt(np.mean(values**2)), rel=1e-13)
    assert nm.median([3, 1, 2]) == 2.0
    assert nm.median([4, 1, 3, 2]) == 2.5
    assert nm.median((5,)) == 5.0  # any sequence of numbers


def test_median_leaves_the_list_alone_and_survives_nan():
    values = [5.0, 1.0, NAN, 3.0, 2.0, NAN]
    before = list(values)
    result = nm.median(values)
    assert isinstance(result, float)
    assert values == before or all(same(a, b) for a, b in zip(values, before))


def test_linear_regression_against_numpy_and_its_none_cases():
    rng = np.random.default_rng(2)
    for n in (2, 3, 50):
        t = rng.uniform(-10, 10, n)
        y = 3.5 - 0.25 * t + rng.normal(scale=0.1, size=n)
        slope, intercept = np.polyfit(t, y, 1)
        got = nm.linear_regression(t.tolist(), y.tolist())
        assert got == pytest.approx((intercept, slope), rel=1e-10, abs=1e-12)
    assert nm.linear_regression([0, 1, 2], [1, 3, 5]) == (1.0, 2.0)
    assert nm.linear_regression([1.0], [2.0]) is None
    assert nm.linear_regression([0, 1, 2], [1, 2]) is None
    assert nm.linear_regression([2, 2], [1, 3]) is None
    # Rounding leaves the determinant just above the absolute threshold: a line comes out.
    assert nm.linear_regression([0.3, 0.3, 0.3], [1, 2, 3]) is not None


# ---- angles and guarded functions ------------------------------------------------------------


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: nm.actan(-1, 0), 3 * PI / 2),
        (lambda: nm.actan(0, -1), PI),
        (lambda: nm.actan(-0.0, 1.0), -0.0),
        (lambda: nm.actan(NAN, 1.0), NAN),
        (lambda: nm.safe_ln(0), -690.7755278982137),
        (lambda: nm.safe_ln(-5), -690.7755278982137),
        (lambda: nm.safe_ln(NAN), NAN),
        (lambda: nm.safe_ln(math.e), 1.0),
        (lambda: nm.safe_acos(1.0000001), 0.0),
        (lambda: nm.safe_acos(NAN), NAN),
        (lambda: nm.safe_asin(-2), -PI / 2),
        (lambda: nm.safe_asin(0.5), math.asin(0.5)),
        (lambda: nm.wrap_angle(-PI / 2), 3 * PI / 2),
        (lambda: nm.wrap_angle(2 * PI), 0.0),
        (lambda: nm.wrap_angle(-1e-20), 6.283185307179586),
        (lambda: nm.wrap_angle(-2 * PI), -0.0),
        (lambda: nm.wrap_angle(INF), NAN),
        (lambda: nm.wrap_angle(NAN), NAN),
        (lambda: nm.wrap_degrees(-30), 330.0),
        (lambda: nm.wrap_degrees(-INF), NAN),
        (lambda: nm.wrap_delta_angle(PI), -PI),
        (lambda: nm.wrap_delta_angle(-PI), -PI),
        (lambda: nm.wrap_delta_angle(3 * PI / 2), math.fmod(3 * PI / 2 + PI, 2 * PI) - PI),
        (lambda: nm.get_fractional_modulo(-7, 3), -1.0),
        (lambda: nm.get_fractional_modulo(7, -3), 1.0),
        (lambda: nm.get_fractional_modulo(1, 0), NAN),
    ],
)
def test_angle_and_guard_edges(call, expected):
    assert same(call(), expected)


def test_wrapping_matches_python_on_random_angles():
    rng = random.Random(4)
    for _ in range(500):
        a = rng.uniform(-100, 100)
        r = math.fmod(a, 2 * PI)
        assert nm.wrap_angle(a) == (r + 2 * PI if r < 0 else r)
        d = math.fmod(a + PI, 2 * PI)
        assert nm.wrap_delta_angle(a) == (d + 2 * PI if d < 0 else d) - PI
        assert nm.get_fractional_modulo(a, 0.7) == a - 0.7 * math.trunc(a / 0.7)


# ---- Hermite interpolation -------------------------------------------------------------------


def random_knots(rng, n):
    t = np.cumsum(rng.uniform(10.0, 120.0, n))
    p = rng.normal(scale=7000.0, size=(n, 3))
    v = rng.normal(scale=7.0, size=(n, 3))
    a = rng.normal(scale=0.01, size=(n, 3))
    return t, p, v, a


def test_cubic_hermite_against_scipy_on_random_knots():
    rng = np.random.default_rng(5)
    t, p, v, _ = random_knots(rng, 40)
    spline = CubicHermiteSpline(t, p, v, axis=0)
    for i in range(len(t) - 1):
        h = t[i + 1] - t[i]
        for tau in rng.uniform(0, 1, 5):
            pos, vel = nm.cubic_hermite(tuple(p[i]), tuple(v[i]), tuple(p[i + 1]), tuple(v[i + 1]), h, tau)
            x = t[i] + tau * h
            np.testing.assert_allclose(pos, spline(x), rtol=1e-12, atol=1e-12 * 7000)
            np.testing.assert_allclose(vel, spline(x, 1), rtol=1e-12, atol=1e-12 * 7000 / h)


def quintic_reference(p0, v0, a0, p1, v1, a1, h, tau):
    """The quintic through both endpoints' value and first two derivatives, solved per component
    from its six conditions in physical time, then evaluated with numpy."""
    conditions = np.array(
        [
            [1, 0, 0, 0, 0, 0],
            [0, 1, 0, 0, 0, 0],
            [0, 0, 2, 0, 0, 0],
            [1, h, h**2, h**3, h**4, h**5],
            [0, 1, 2 * h, 3 * h**2, 4 * h**3, 5 * h**4],
            [0, 0, 2, 6 * h, 12 * h**2, 20 * h**3],
        ]
    )
    coefficients = np.linalg.solve(conditions, np.array([p0, v0, a0, p1, v1, a1]))
    s = tau * h
    poly = np.polynomial.polynomial
    return poly.polyval(s, coefficients), poly.polyval(s, poly.polyder(coefficients))


def test_quintic_hermite_against_a_reference_quintic():
    rng = np.random.default_rng(6)
    t, p, v, a = random_knots(rng, 30)
    for i in range(len(t) - 1):
        h = t[i + 1] - t[i]
        start = HermiteEndpoint(tuple(p[i]), tuple(v[i]), tuple(a[i]))
        end = HermiteEndpoint(tuple(p[i + 1]), tuple(v[i + 1]), tuple(a[i + 1]))
        for tau in (0.0, *rng.uniform(0, 1, 4), 1.0):
            pos, vel = nm.quintic_hermite(start, end, h, tau)
            ref_p, ref_v = quintic_reference(p[i], v[i], a[i], p[i + 1], v[i + 1], a[i + 1], h, tau)
            np.testing.assert_allclose(pos, ref_p, rtol=1e-12, atol=1e-12 * 7000)
            np.testing.assert_allclose(vel, ref_v, rtol=1e-12, atol=1e-12 * 7000 / h)
        assert nm.quintic_hermite(start, end, h, 0.0)[0] == tuple(p[i])
        assert nm.quintic_hermite(start, end, h, 1.0)[0] == tuple(p[i + 1])


def test_cubic_hermite_start_and_zero_interval():
    p0, v0, p1, v1 = (1.5, -2.0, 3.25), (0.1, 0.2, 0.3), (4.0, 5.0, 6.0), (0.0, 0.5, 1.0)
    position, velocity = nm.cubic_hermite(p0, v0, p1, v1, 60.0, 0.0)
    assert position == p0
    _, velocity = nm.cubic_hermite(p0, v0, p1, v1, 0.0, 0.5)
    assert not any(math.isfinite(c) for c in velocity)


# ---- HermiteEndpoint -------------------------------------------------------------------------


def test_hermite_endpoint_fields_and_setters():
    e = HermiteEndpoint((1, 2, 3), (4.5, 5, 6), (7, 8, 9))
    assert (e.position, e.velocity, e.acceleration) == ((1.0, 2.0, 3.0), (4.5, 5.0, 6.0), (7.0, 8.0, 9.0))
    assert all(isinstance(c, float) for c in e.position)
    e.velocity = (0.5, -0.5, 0.25)
    e.acceleration = (NAN, 0, 0)
    assert e.velocity == (0.5, -0.5, 0.25) and e.position == (1.0, 2.0, 3.0)
    assert math.isnan(e.acceleration[0])
    for name in ("position", "velocity", "acceleration"):
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(e, name)


@pytest.mark.parametrize(
    "position, text",
    [
        ((1, -0.0, 0.1), "(1.0, -0.0, 0.1)"),
        ((1e-5, 1.5e16, -2.5e-7), "(1e-5, 1.5e16, -2.5e-7)"),
        ((NAN, INF, -INF), "(NaN, inf, -inf)"),
        ((1e-4, 9999999999999998.0, 123456.789), "(0.0001, 9999999999999998.0, 123456.789)"),
    ],
)
def test_hermite_endpoint_repr(position, text):
    e = HermiteEndpoint(position, (0, 0, 0), (1, 2, 3))
    expected = f"HermiteEndpoint(position={text}, velocity=(0.0, 0.0, 0.0), acceleration=(1.0, 2.0, 3.0))"
    assert repr(e) == expected
    assert str(e) == expected


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: nm.cubic_hermite([1, 2, 3], (0, 0, 0), (1, 1, 1), (0, 0, 0), 1.0, 0.5), "p0"),
        (lambda: nm.cubic_hermite((1, 2), (0, 0, 0), (1, 1, 1), (0, 0, 0), 1.0, 0.5), "p0"),
        (lambda: nm.cubic_hermite((1, 2, 3), (0, 0, 0), (1, 1, 1), (0, "x", 0), 1.0, 0.5), "v1"),
        (lambda: nm.cubic_hermite((1, 2, 3), (0, 0, 0), (1, 1, 1), (0, 0, 0), "1", 0.5), "h"),
        (lambda: nm.quintic_hermite((1, 2, 3), HermiteEndpoint((0, 0, 0), (0, 0, 0), (0, 0, 0)), 1.0, 0.5), "start"),
        (lambda: HermiteEndpoint((1, 2, 3, 4), (0, 0, 0), (0, 0, 0)), "position"),
        (lambda: nm.mean("123"), "values"),
        (lambda: nm.median([1.0, None]), "values"),
        (lambda: nm.linear_regression([1, 2], 5), "y"),
        (lambda: nm.get_4pt_barycentric_weights([0, 1, 2, 3]), "xs"),
        (lambda: nm.apply_4pt_coefficients((0, 1, 2, 3), (0, 1, 2)), "ys"),
        (lambda: nm.fit_chebyshev("abc", [1, 2, 3], 1), "xs"),
        (lambda: nm.fit_chebyshev_multi([1, 2, 3], [[1, 2, 3], "abc"], 1), "ys_columns"),
        (lambda: nm.eval_chebyshev([1, 2], None), "x"),
    ],
)
def test_argument_conversion_failures_name_the_argument(call, argument):
    with pytest.raises(TypeError, match=f"'{argument}'"):
        call()


def test_setter_refuses_a_list():
    e = HermiteEndpoint((1, 2, 3), (4, 5, 6), (7, 8, 9))
    for name in ("position", "velocity", "acceleration"):
        with pytest.raises(TypeError, match="^argument 'value': 'list' object cannot be cast as 'tuple'$"):
            setattr(e, name, [1, 2, 3])
    assert (e.position, e.velocity, e.acceleration) == ((1.0, 2.0, 3.0), (4.0, 5.0, 6.0), (7.0, 8.0, 9.0))


def test_arguments_by_keyword():
    assert nm.actan(x=-1, y=0) == PI
    assert nm.eval_chebyshev(coefficients=[0, 1], x=0.25) == 0.25
    start = HermiteEndpoint(position=(0, 0, 0), velocity=(1, 1, 1), acceleration=(0, 0, 0))
    end = HermiteEndpoint(position=(2, 2, 2), velocity=(1, 1, 1), acceleration=(0, 0, 0))
    assert nm.quintic_hermite(start=start, end=end, h=2.0, tau=0.5)[0] == pytest.approx((1.0, 1.0, 1.0), rel=1e-15)


# ---- four-point barycentric interpolation ----------------------------------------------------


def test_barycentric_against_numpy_cubic():
    rng = np.random.default_rng(8)
    for _ in range(50):
        xs = tuple(np.sort(rng.uniform(-5, 5, 4)).tolist())
        ys = tuple(rng.normal(size=4).tolist())
        weights = nm.get_4pt_barycentric_weights(xs)
        assert isinstance(weights, tuple) and len(weights) == 4
        cubic = np.polyfit(xs, ys, 3)
        for x in rng.uniform(xs[0], xs[3], 3):
            c = nm.get_4pt_barycentric_coefficients(x, xs, weights)
            assert sum(c) == pytest.approx(1.0, abs=1e-12)
            assert nm.apply_4pt_coefficients(c, ys) == pytest.approx(np.polyval(cubic, x), rel=1e-9, abs=1e-9)
        for i, x in enumerate(xs):
            assert nm.get_4pt_barycentric_coefficients(x, xs, weights) == tuple(float(j == i) for j in range(4))
    weights = nm.get_4pt_barycentric_weights((0.0, 0.0, 1.0, 2.0))
    assert math.isinf(weights[0]) and math.isinf(weights[1])


# ---- Chebyshev fitting -----------------------------------------------------------------------


def test_chebyshev_fit_and_evaluation_against_numpy():
    rng = np.random.default_rng(9)
    for degree in (0, 1, 3, 8, 15):
        for n in (degree + 1, degree + 7, 200):
            # Jittered Chebyshev nodes keep even the square systems well conditioned, so the
            # comparison measures the fit, not the conditioning of a bad node set.
            xs = np.cos(np.pi * (np.arange(n) + rng.uniform(0.25, 0.75, n)) / n)
            ys = np.sin(3 * xs) + 0.1 * rng.normal(size=n)
            ours = nm.fit_chebyshev(xs.tolist(), ys.tolist(), degree)
            assert len(ours) == degree + 1
            np.testing.assert_allclose(ours, npcheb.chebfit(xs, ys, degree), rtol=1e-12, atol=1e-12)
            for x in np.linspace(-1, 1, 9):
                assert nm.eval_chebyshev(ours, x) == pytest.approx(npcheb.chebval(x, ours), rel=1e-12, abs=1e-12)


def test_chebyshev_multi_shares_one_decomposition_bit_for_bit():
    rng = np.random.default_rng(10)
    xs = np.cos(np.pi * (np.arange(60) + 0.5) / 60).tolist()
    columns = [rng.normal(size=60).tolist() for _ in range(6)]
    multi = nm.fit_chebyshev_multi(xs, columns, 11)
    assert multi == [nm.fit_chebyshev(xs, column, 11) for column in columns]
    assert nm.fit_chebyshev_multi(xs, [], 7) == []
    assert nm.fit_chebyshev_multi([1.0], [], 2**64 - 1) == []


def test_chebyshev_degree_reproduces_polynomials():
    xs = [-1.0, -0.2, 0.4, 1.0]
    coefficients = [0.5, -1.0, 0.25, 2.0]
    ys = [npcheb.chebval(x, coefficients) for x in xs]
    np.testing.assert_allclose(nm.fit_chebyshev(xs, ys, 3), coefficients, rtol=1e-12, atol=1e-13)
    assert nm.fit_chebyshev([-1, 0, 1], [1, 2, 6], 0) == pytest.approx([3.0], rel=1e-15)


@pytest.mark.parametrize(
    "xs, ys, degree, message",
    [
        ([0, 0.5, 1], [1, 2], 5, "Chebyshev fit requires equal-length samples but got 3 abscissae and 2 ordinates"),
        ([0, 1], [1, 2], 2, "Chebyshev fit of degree 2 needs at least 3 samples but only 2 were supplied"),
        ([], [], 0, "Chebyshev fit of degree 0 needs at least 1 samples but only 0 were supplied"),
        (
            [-1, -1, 1, 1],
            [1, 2, 3, 4],
            2,
            "Chebyshev fit of degree 2 is rank-deficient (design-matrix rank 2 < 3 required); "
            "the abscissae do not span enough distinct points",
        ),
        (
            [0.5, 0.5, 0.5],
            [1, 2, 3],
            1,
            "Chebyshev fit of degree 1 is rank-deficient (design-matrix rank 1 < 2 required); "
            "the abscissae do not span enough distinct points",
        ),
    ],
)
def test_chebyshev_fit_errors(xs, ys, degree, message):
    with pytest.raises(ValueError) as single:
        nm.fit_chebyshev(xs, ys, degree)
    assert str(single.value) == message
    with pytest.raises(ValueError) as multi:
        nm.fit_chebyshev_multi(xs, [list(xs), ys], degree)
    assert str(multi.value) == message


def test_chebyshev_degree_conversion():
    with pytest.raises(OverflowError):
        nm.fit_chebyshev([0, 1], [0, 1], -1)
    with pytest.raises(OverflowError):
        nm.fit_chebyshev([0, 1], [0, 1], 2**64)
    with pytest.raises(ValueError, match="needs at least 18446744073709551616 samples"):
        nm.fit_chebyshev([0, 1], [0, 1], 2**64 - 1)


@pytest.mark.parametrize("x", [-1.0, -0.3, 0.0, 0.6, 1.0, 2.5])
def test_chebyshev_evaluation_edges(x):
    assert nm.eval_chebyshev([], x) == 0.0
    assert nm.eval_chebyshev([1.25], x) == 1.25
    assert nm.eval_chebyshev([0, 1], x) == x
    assert nm.eval_chebyshev([0, 0, 1], x) == pytest.approx(2 * x * x - 1, abs=1e-15)


def test_chebyshev_non_finite_samples_end_cleanly():
    rng = random.Random(12)
    specials = [NAN, INF, -INF, 1e308]
    for _ in range(200):
        n = rng.randint(1, 12)
        xs = [rng.choice(specials) if rng.random() < 0.2 else rng.uniform(-1, 1) for _ in range(n)]
        ys = [rng.choice(specials) if rng.random() < 0.2 else rng.uniform(-1, 1) for _ in range(n)]
        try:
            result = nm.fit_chebyshev(xs, ys, rng.randint(0, n))
        except ValueError:
            continue
        assert len(result) <= n
