"""The constant tables of the batch Gauss-Jackson 8 kernels, checked against independent sources:
the published fully normalised EGM96 field, the NRLMSISE-00 coefficient file, exact rational
arithmetic for the Pines factors, and integrator ordinates derived here from the backward-difference
generating series. The device objects are built on the software adapter."""

import math
import os
from fractions import Fraction

import numpy as np
import pytest

from support.gpu import gpu  # noqa: F401 (fixture)
from support.gravity_reference import acceleration, read_normalised
from support.paths import DATA

DEGREE = 36
ROW = DEGREE + 1


def test_gravity_tables_are_the_published_normalised_egm96_field(testing_module):
    c, s = testing_module.gpu_gj8_gravity_tables()
    assert len(c) == len(s) == ROW * ROW
    published = read_normalised("EGM96_120.gfc", DEGREE)
    for n in range(ROW):
        for m in range(ROW):
            at = n * ROW + m
            if m > n:
                assert (c[at], s[at]) == (0.0, 0.0), (n, m)
                continue
            if n < 2:
                # Degrees 0 and 1 pass unchanged: C00 = 1, the rest zero (origin at the centre of mass).
                assert (c[at], s[at]) == ((1.0, 0.0) if n == 0 else (0.0, 0.0)), (n, m)
                continue
            want_c, want_s = (float(v) for v in published[(n, m)])
            # The published values carry 12 significant digits; normalising back must return them.
            assert c[at] == pytest.approx(want_c, rel=1e-11, abs=1e-25), (n, m)
            assert s[at] == pytest.approx(want_s, rel=1e-11, abs=1e-25), (n, m)
    assert c[2 * ROW] == pytest.approx(-4.84165371736e-4, rel=1e-11)


def product(a, b):
    """The integers a..b multiplied; 1 when a > b."""
    return math.prod(range(a, b + 1))


def pines_squares():
    """{index: exact square of the entry} for every entry the formulas define (all non-negative)."""
    squares = {}
    for n in range(2, ROW):
        squares[2 * (n - 2)] = Fraction(2 * n - 1, n) ** 2 * Fraction(2 * n + 1, 2 * n - 1)
        squares[2 * (n - 2) + 1] = Fraction(n - 1, n) ** 2 * Fraction(2 * n + 1, 2 * n - 3)
        for m in range(min(n, DEGREE)):
            at = 70 + 2 * (DEGREE * n + m)
            upper = Fraction(2 * (2 * n + 1), product(n - m, n + m + 1))
            if m < n - 2:
                squares[at] = upper / Fraction(2 * (2 * n - 3), product(n - m - 2, n + m - 1))
            k = 1 if m == 0 else 2
            squares[at + 1] = (2 * n - 1) ** 2 * upper / Fraction(k * (2 * n - 1), product(n - m, n + m - 1))
        for m in range(n + 1):
            squares[2734 + ROW * n + m] = Fraction(n * (n + 1), 2) if m == 0 else Fraction((n - m) * (n + m + 1))
    return squares


def test_pines_factors_match_their_formulas_in_exact_arithmetic(testing_module):
    table = testing_module.gpu_gj8_pines_norm()
    assert len(table) == 4103
    squares = pines_squares()
    for at, value in enumerate(table):
        if not squares.get(at):
            # n < 2, m >= n (delta), m >= n - 2 (gamma), m >= n (H): nothing to scale by.
            assert value == 0.0, at
            continue
        # A double carries about 16 digits; the square doubles the relative error.
        assert abs(Fraction(value) ** 2 / squares[at] - 1) < Fraction(1, 10**14), at


def published_nrlmsise_arrays():
    arrays, name = {}, None
    with open(os.path.join(DATA, "atmosphere", "nrlmsise00_coefficients.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            if line.startswith("array"):
                name = line.split()[1]
                arrays[name] = []
            else:
                arrays[name].extend(float(v) for v in line.split())
    return arrays


def test_nrlmsise_buffer_packs_the_published_coefficients_narrowed_to_32_bits(testing_module):
    packed = testing_module.gpu_gj8_nrlmsise_coeff()
    arrays = published_nrlmsise_arrays()
    layout = [("pt", 0, 150), ("pd", 150, 1350), ("ps", 1500, 150), ("pdl", 1650, 50), ("ptl", 1700, 400)]
    layout += [("pma", 2100, 1000), ("ptm", 3100, 10), ("pdm", 3110, 80), ("sam", 3190, 100), ("pavgm", 3290, 10)]
    assert len(packed) == 3300 == sum(count for _, _, count in layout)
    for name, offset, count in layout:
        want = np.asarray(arrays[name][:count], dtype=np.float32).astype(np.float64)
        np.testing.assert_array_equal(packed[offset : offset + count], want, err_msg=name)
    assert packed[3100] == float(np.float32(1041.3))


def series(kind, terms=10):
    """Backward-difference coefficients from their generating series in t, with L(t) = -ln(1-t)/t:
    Adams-Moulton 1/L, Adams-Bashforth 1/((1-t) L), Cowell 1/L^2, Stormer 1/((1-t) L^2)."""
    log_series = [Fraction(1, k + 1) for k in range(terms)]
    inverse = [Fraction(1)]
    for k in range(1, terms):
        inverse.append(-sum(log_series[i] * inverse[k - i] for i in range(1, k + 1)))
    square = [sum(inverse[i] * inverse[k - i] for i in range(k + 1)) for k in range(terms)]
    base = square if kind in ("cowell", "stormer") else inverse
    if kind in ("bashforth", "stormer"):
        base = [sum(base[: k + 1]) for k in range(terms)]
    return base


def ordinates(kind, count):
    """The weights of the newest `count` ordinates: sum over j of g_j (-1)^i C(j, i)."""
    g = series(kind)
    return [sum(g[j] * (-1) ** i * math.comb(j, i) for j in range(i, count)) for i in range(count)]


def dormand_prince():
    a = [[Fraction(1, 5)], [Fraction(3, 40), Fraction(9, 40)]]
    a += [[Fraction(44, 45), Fraction(-56, 15), Fraction(32, 9)]]
    a += [[Fraction(19372, 6561), Fraction(-25360, 2187), Fraction(64448, 6561), Fraction(-212, 729)]]
    a += [[Fraction(9017, 3168), Fraction(-355, 33), Fraction(46732, 5247), Fraction(49, 176), Fraction(-5103, 18656)]]
    return a


def test_integrator_weights_are_the_derived_ordinates_as_double_single_pairs(testing_module):
    words = testing_module.gpu_gj8_weights()
    assert len(words) == 110
    pairs = [(words[2 * i], words[2 * i + 1]) for i in range(55)]
    blocks = [("stormer", 0, 9), ("cowell", 9, 9), ("bashforth", 18, 8), ("moulton", 26, 9)]
    for kind, first, count in blocks:
        for i, exact in enumerate(ordinates(kind, count)):
            hi, lo = pairs[first + i]
            assert hi == float(np.float32(float(exact))), (kind, i)
            assert lo == float(np.float32(float(exact) - hi)), (kind, i)
            assert abs(Fraction(hi) + Fraction(lo) - exact) <= abs(exact) * Fraction(1, 2**46), (kind, i)
    # The Runge-Kutta start-up block: rows a21..a65, then b1, b3, b4, b5, b6 (b2 = 0). Checked by
    # its own conditions: each row sums to its node, and the weights integrate t^k exactly to 5th order.
    values = [Fraction(hi) + Fraction(lo) for hi, lo in pairs[35:]]
    rows, at = [], 0
    for length in range(1, 6):
        rows.append(values[at : at + length])
        at += length
    b = [values[at], Fraction(0)] + values[at + 1 :]
    for row, want in zip(rows, dormand_prince(), strict=True):
        assert all(abs(x - y) <= abs(y) * Fraction(1, 2**46) for x, y in zip(row, want, strict=True))
    nodes = [Fraction(0)] + [sum(row) for row in rows]
    for k in range(5):
        assert abs(sum(bi * c**k for bi, c in zip(b, nodes, strict=True)) - Fraction(1, k + 1)) < Fraction(1, 10**12), k
    assert pairs[35] == (float(np.float32(0.2)), float(np.float32(0.2 - float(np.float32(0.2)))))


def test_device_record_holds_every_table_at_its_size(gpu):  # noqa: F811 (fixture)
    built, sizes, degree = gpu.gpu_gj8_device_resources()
    assert built
    # gravity_c, gravity_s, pines_norm, nrlmsise_coeff, gj8_weights, gj8_inline_barrier, dummy density
    assert sizes == [10952, 10952, 32824, 13200, 440, 4, 8]
    assert degree == 36


def test_force_library_compiles_into_a_pipeline_on_the_gj8_layout(gpu):  # noqa: F811 (fixture)
    present, _, _, _, shader_f64, *_ = gpu.gpu_status()
    if not shader_f64:
        pytest.skip("the adapter offers no 64-bit shader floats")
    built, size = gpu.gpu_gj8_compile_probe(False)
    assert built and size > 10_000
    # A text the device refuses gives no pipeline, and the process goes on.
    assert gpu.gpu_gj8_compile_probe(True)[0] is False
    assert gpu.gpu_gj8_compile_probe(False)[0]


def test_workgroup_substitution_replaces_every_token(testing_module):
    text = "@compute @workgroup_size(GJ8_WG_SIZE)\nconst N = GJ8_WG_SIZE;"
    assert testing_module.gpu_gj8_substitute_workgroup_size(text) == "@compute @workgroup_size(64)\nconst N = 64;"


@pytest.fixture(scope="module")
def probe(gpu):  # noqa: F811 (fixture)
    if not gpu.gpu_status()[4]:
        pytest.skip("the adapter offers no 64-bit shader floats")

    def run(mode, items):
        values, failure = gpu.gpu_gj8_probe(mode, [v for item in items for v in item])
        assert failure == ""
        return np.asarray(values).reshape(-1, 3)

    return run


MU_EARTH, R_EARTH, MU_MOON = 398600.4415, 6378.1363, 4902.800066


def test_harmonic_gravity_on_the_device_matches_the_published_field(probe):
    terms = read_normalised("EGM96_120.gfc", DEGREE)
    # LEO over mid-latitude, near a pole, on the equator, and a GEO-distance point.
    points = [(5500.0, -3100.0, 2800.0), (120.0, 80.0, -6900.0), (7000.0, 0.0, 0.0), (30000.0, 28000.0, 1500.0)]
    got = probe(0, [p + (0.0, 0.0, 0.0) for p in points])
    for row, p in zip(got, points, strict=True):
        total = np.asarray(acceleration(terms, DEGREE, MU_EARTH, R_EARTH, p))
        r = np.asarray(p)
        harmonic = total + MU_EARTH * r / np.linalg.norm(r) ** 3  # the kernel term starts at degree 2
        np.testing.assert_allclose(row, harmonic, rtol=0, atol=1e-9 * np.linalg.norm(harmonic))


def test_third_body_term_is_the_direct_difference_of_attractions(probe):
    cases = [((6800.0, 100.0, -200.0), (-250000.0, 280000.0, 90000.0)), ((0.0, 42164.0, 0.0), (384400.0, 0.0, 0.0))]
    got = probe(1, [sat + moon for sat, moon in cases])
    for row, (sat, moon) in zip(got, cases, strict=True):
        r, s = np.asarray(sat), np.asarray(moon)
        d = s - r
        want = MU_MOON * (d / np.linalg.norm(d) ** 3 - s / np.linalg.norm(s) ** 3)
        np.testing.assert_allclose(row, want, rtol=1e-10)


def test_shadow_and_scalar_helpers_at_their_edges(probe):
    au = 149597870.7
    sun = (au, 0.0, 0.0)
    lighting = probe(
        2,
        [
            (3000.0, 0.0, 0.0) + sun,  # inside the Earth
            (7000.0, 0.0, 0.0) + sun,  # sunward side
            (-7000.0, 0.0, 0.0) + sun,  # straight behind the Earth's centre: umbra, not lit
            (-7000.0, 6378.1363 * 0.9995, 0.0) + sun,  # on the shadow edge: penumbra
            (0.0, 0.0, 0.0) + (0.0, 0.0, 0.0),  # no Sun position: lit
        ],
    )[:, 0]
    assert lighting[0] == 0.0 and lighting[1] == 1.0 and lighting[2] == 0.0 and lighting[4] == 1.0
    assert 0.0 < lighting[3] < 1.0
    roots = [0.0, -4.0, 2.0, 1e-300, 1e300, 1e-40]
    orders = [9999.9, 10000.0, 39999.0, 40000.0, 1e5, 1e5]
    scalars = probe(3, [(order, x, 0, 0, 0, 0) for order, x in zip(orders, roots, strict=True)])
    assert scalars[:4, 0].tolist() == [36, 30, 10, 8]
    assert scalars[:2, 1].tolist() == [0.0, 0.0]
    # Arguments outside the 32-bit range (a first guess of 0 or infinity) still get their root.
    np.testing.assert_allclose(scalars[2:, 1], np.sqrt(roots[2:]), rtol=1e-15)


def tide_potential(p, sun):
    """The degree-2 potential of the Sun's tide at p, from the normalised coefficient changes."""
    mu_sun, k = 132712440018.0, (0.30190, 0.29830, 0.3010299956639812)

    def angles(v):
        r = np.linalg.norm(v)
        return r, v[2] / r, np.arctan2(v[1], v[0])

    def legendre(sin_phi):
        cos_phi = np.sqrt(1 - sin_phi**2)
        return (
            0.5 * np.sqrt(5) * (3 * sin_phi**2 - 1),
            np.sqrt(15) * sin_phi * cos_phi,
            0.5 * np.sqrt(15) * cos_phi**2,
        )

    r_b, sin_b, lam_b = angles(np.asarray(sun))
    scale = (mu_sun / MU_EARTH) * (R_EARTH / r_b) ** 3
    p_b = legendre(sin_b)
    dc = [k[m] / 5 * scale * p_b[m] * np.cos(m * lam_b) for m in range(3)]
    ds = [k[m] / 5 * scale * p_b[m] * np.sin(m * lam_b) for m in range(3)]
    r, sin_phi, lam = angles(np.asarray(p))
    p_s = legendre(sin_phi)
    terms = sum(p_s[m] * (dc[m] * np.cos(m * lam) + ds[m] * np.sin(m * lam)) for m in range(3))
    return MU_EARTH / r * (R_EARTH / r) ** 2 * terms


def test_solid_tide_is_the_gradient_of_its_degree_2_potential(probe):
    sun = (1.2e8, -7.5e7, 3.2e7)
    sats = [(6800.0, 1200.0, 900.0), (-2000.0, 3000.0, 6500.0), (0.0, 0.0, 7000.0)]  # the last on the polar axis
    got = probe(4, [sat + sun for sat in sats] + [sats[0] + (0.0, 0.0, 0.0)])
    h = 1e-2
    for row, sat in zip(got[:3], sats, strict=True):
        want = []
        for axis in range(3):
            step = np.zeros(3)
            step[axis] = h
            want.append((tide_potential(sat + step, sun) - tide_potential(sat - step, sun)) / (2 * h))
        np.testing.assert_allclose(row, want, rtol=0, atol=1e-6 * np.linalg.norm(want))
    assert got[3].tolist() == [0.0, 0.0, 0.0]  # neither body given: no tide


@pytest.mark.parametrize(
    ("n_sats", "rows", "indices"),
    [(1, 5, [4, 0, 2]), (3, 10, [9, 3]), (257, 4, [1]), (2, 3, [])],
    ids=["one-satellite", "several", "two-workgroups", "nothing-asked"],
)
def test_sampled_output_gathers_the_requested_rows_of_every_satellite(probe, gpu, n_sats, rows, indices):  # noqa: F811
    values, failure = gpu.gpu_gj8_sample_output(n_sats, rows, indices)
    assert failure == ""
    want = [s * 1000 + k + c / 10 for s in range(n_sats) for k in indices for c in range(6)]
    assert values == want


def test_a_sampled_row_outside_the_satellites_rows_is_refused(probe, gpu):  # noqa: F811
    values, failure = gpu.gpu_gj8_sample_output(2, 3, [0, 3])
    assert values == [] and "outside" in failure


def test_profiled_pipeline_build_logs_both_steps(probe, gpu, monkeypatch, caplog):  # noqa: F811
    monkeypatch.setenv("NORVANE_GPU_PROFILE", "1")
    gpu.set_level(4)  # native debug records; the bridge installs Info
    try:
        with caplog.at_level("DEBUG", logger="norvane"):
            assert gpu.gpu_gj8_compile_probe(False)[0]
    finally:
        gpu.set_level(3)
    # The device's own start-up timing joins these when this call is the process's first GPU use.
    lines = [
        r.getMessage()
        for r in caplog.records
        if r.getMessage().startswith("[gj8_gpu] ") and not r.getMessage().startswith("[gj8_gpu] init.")
    ]
    keys = [line.split(" = ")[0] for line in lines]
    assert keys == ["[gj8_gpu] gj8_probe.create_shader_module", "[gj8_gpu] gj8_probe.create_compute_pipeline"]
    assert all(line.endswith(" s") for line in lines)
