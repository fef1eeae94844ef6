"""Tesseral resonance of the extended theory: the inclination functions against Kaula's sum in
exact fractions, the eccentricity functions against Hansen coefficients by quadrature, the
resonant rates against the plain Lagrange-equation form, their limits for circular and
equatorial orbits, and element sets in each resonance band."""

import math
import random
import warnings
from fractions import Fraction
from math import comb, factorial

import pytest
from scipy.integrate import quad

KE = 0.07436685995417885
TYPE_OF_INDEX = {}


@pytest.fixture(scope="module")
def t(testing_module):
    return testing_module


def f_at(l, m, p):
    return 139 + l + 5 * m + 35 * p


def g_at(l, p, q):
    return 979 + l + 5 * p + 35 * q


def written(table, lo, hi):
    return [k for k in range(lo, hi) if table[k] != 0]


def decode(index, base, second):
    """(l, second-axis, third-axis) of a section position."""
    r = index - base + 138  # first axis starts at 2, third at -4
    return r % 5 + 2, (r // 5) % 7, r // 35 - 4


def kaula_f(l, m, p, s, c):
    """Kaula's unnormalised inclination function, exactly, at sin i = s, cos i = c."""
    k = (l - m) // 2
    total = Fraction(0)
    for t in range(min(p, k) + 1):
        lead = Fraction(
            factorial(2 * l - 2 * t), factorial(t) * factorial(l - t) * factorial(l - m - 2 * t) * 2 ** (2 * l - 2 * t)
        )
        inner = Fraction(0)
        for si in range(m + 1):
            acc = sum(
                comb(l - m - 2 * t + si, cc) * comb(m - si, p - t - cc) * (-1) ** (cc - k)
                for cc in range(l - m - 2 * t + si + 1)
                if 0 <= p - t - cc <= m - si
            )
            inner += comb(m, si) * c**si * acc
        total += lead * s ** (l - m - 2 * t) * inner
    return total


def hansen_g(l, p, q, e):
    """G_lpq(e) = X_{l-2p+q}^{-(l+1), l-2p}(e), averaged over the mean anomaly via E."""
    j, k = l - 2 * p, l - 2 * p + q

    def integrand(big_e):
        r = 1 - e * math.cos(big_e)
        f = 2 * math.atan2(math.sqrt(1 + e) * math.sin(big_e / 2), math.sqrt(1 - e) * math.cos(big_e / 2))
        m = big_e - e * math.sin(big_e)
        return r ** (-(l + 1)) * math.cos(j * f - k * m) * r

    # Near-cancelling integrals of the high-order terms warn of roundoff; the tolerances of the
    # comparisons allow for it.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return quad(integrand, 0, math.pi, epsabs=1e-14, epsrel=1e-13, limit=200)[0] / math.pi


ANGLES = [
    (Fraction(3, 5), Fraction(4, 5)),
    (Fraction(5, 13), Fraction(12, 13)),
    (Fraction(4, 5), Fraction(-3, 5)),
    (Fraction(20, 29), Fraction(21, 29)),
]


@pytest.mark.parametrize("rtype", [1, 2, 3, 4])
def test_inclination_functions_match_kaulas_sum(t, rtype):
    for s, c in ANGLES:
        i = math.atan2(float(s), float(c))
        _, table = t.xp_tesseral_table(rtype, 0.0, i, 1681)
        _, up = t.xp_tesseral_table(rtype, 0.0, i + 1e-6, 1681)
        _, down = t.xp_tesseral_table(rtype, 0.0, i - 1e-6, 1681)
        entries = written(table, 1, 421)
        assert len(entries) == {1: 28, 2: 29, 3: 20, 4: 20}[rtype]
        for pos in entries:
            l, m, p = decode(pos, 139, None)
            assert table[pos] == pytest.approx(float(kaula_f(l, m, p, s, c)), rel=1e-12, abs=1e-12)
            slope = (up[pos] - down[pos]) / 2e-6
            assert table[pos + 420] == pytest.approx(slope, rel=1e-7, abs=1e-7)


def test_inclination_check_values(t):
    i = 0.7
    _, table = t.xp_tesseral_table(1, 0.0, i, 1681)
    c, s = math.cos(i), math.sin(i)
    assert table[f_at(2, 2, 0)] == pytest.approx(0.75 * (1 + c) ** 2, rel=1e-14)
    assert table[f_at(2, 2, 1)] == pytest.approx(1.5 * s * s, rel=1e-14)
    assert table[f_at(2, 2, 2)] == pytest.approx(0.75 * (1 - c) ** 2, rel=1e-14)
    assert table[f_at(3, 2, 0)] == pytest.approx(1.875 * s * (1 + c) ** 2, rel=1e-14)


@pytest.mark.parametrize("rtype", [1, 2, 3, 4])
# The series stop after e^27: at e = 0.5 the truncation of the degree-6 terms shows in the fourth digit.
@pytest.mark.parametrize("e, rel", [(0.01, 1e-11), (0.2, 1e-10), (0.35, 1e-6), (0.5, 1e-3)])
def test_eccentricity_functions_match_hansen_coefficients(t, rtype, e, rel):
    _, table = t.xp_tesseral_table(rtype, e, 0.5, 1681)
    _, up = t.xp_tesseral_table(rtype, e + 1e-6, 0.5, 1681)
    entries = written(table, 841, 1261)
    assert len(entries) == {1: 21, 2: 29, 3: 19, 4: 20}[rtype]
    assert [k - 420 for k in written(table, 1261, 1681)] == entries
    for pos in entries:
        l, p, q = decode(pos, 979, None)
        assert table[pos] == pytest.approx(hansen_g(l, p, q, e), rel=rel, abs=1e-13)
        slope = (hansen_g(l, p, q, e + 1e-5) - hansen_g(l, p, q, e - 1e-5)) / 2e-5
        assert table[pos + 420] == pytest.approx(slope, rel=max(rel, 1e-6) * 10, abs=1e-6)
        # the derivative is that of the same truncated series
        assert (up[pos] - table[pos]) / 1e-6 == pytest.approx(table[pos + 420], rel=1e-4, abs=1e-4)


def test_eccentricity_check_values(t):
    e = 0.1
    _, table = t.xp_tesseral_table(2, e, 0.5, 1681)
    assert table[g_at(2, 0, -1)] == pytest.approx(-0.5 * e + 0.0625 * e**3 - 0.01302083333333333 * e**5, rel=1e-7)
    assert table[g_at(3, 1, 0)] == pytest.approx(1 + 2 * e**2 + 3.734375 * e**4, rel=1e-5)
    assert table[g_at(3, 1, 0) + 420] == pytest.approx(4 * e + 14.9375 * e**3, rel=2e-3)
    _, table = t.xp_tesseral_table(1, 0.0, 0.5, 1681)
    assert table[g_at(2, 0, 0)] == 1.0 and table[g_at(3, 1, 1) + 420] == 3.0


def test_table_layout_and_short_tables(t):
    rtype, table = t.xp_tesseral_table(1, 0.1, 0.4, 1681)
    assert rtype == 1 and len(table) == 1681
    assert len(written(table, 841, 1681)) == 42 and len(written(table, 1, 841)) == 56
    rtype, table = t.xp_tesseral_table(0, 0.1, 0.4, 1681)
    assert rtype == 0 and written(table, 1, 1681) == []
    # the fill writes only below the given length
    _, table = t.xp_tesseral_table(3, 0.1, 0.4, 600)
    assert written(table, 1, 421) and written(table, 600, 841) == []
    kep = [KE ** (2 / 3) / 0.0131 ** (2 / 3), 0.1, 0.4, 1.0, 2.0, 3.0]
    assert t.xp_tesral(kep, 3, table[:1600], 0.3) == (0.0,) * 6
    assert t.xp_tesral(kep, 3, [], 0.3) == (0.0,) * 6


@pytest.mark.parametrize(
    "index, unit32, ok",
    [
        (0, False, True),
        (1680, False, True),
        (1681, False, False),
        (-1, False, False),
        (0, True, True),
        (3360, True, True),
        (3361, True, False),
        (3362, True, False),
        (-2, True, False),
    ],
)
def test_table_reads(t, index, unit32, ok):
    _, table = t.xp_tesseral_table(2, 0.3, 0.4, 1681)
    got = t.xp_table_read(table, index, unit32)
    assert (got is not None) == ok
    if ok:
        assert got == table[index // 2 if unit32 else index]


@pytest.mark.parametrize(
    "n, expected",
    [
        (0.0035003818, 0),
        (0.0035003819, 1),
        (0.0052505727, 4),
        (0.0070007636, 2),
        (0.0105011454, 2),
        (0.0105011455, 3),
        (0.015751718, 3),
        (0.015751719, 0),
        (0.0, 0),
        (-1.0, 0),
    ],
)
def test_resonance_type_boundaries(t, n, expected):
    assert t.xp_resonance_type(n) == expected


HARMONICS = {
    (2, 2): (1.57446037456404e-06, -9.03803806638557e-07),
    (3, 1): (2.19263852916859e-06, 2.68424890296779e-07),
    (3, 2): (3.08989206880511e-07, -2.11437612437343e-07),
    (3, 3): (1.00548778064384e-07, 1.97222559005906e-07),
    (4, 1): (-5.08799360403833e-07, -4.49144872839336e-07),
    (4, 2): (7.84175859843762e-08, 1.48177868295612e-07),
    (4, 3): (5.92099402629132e-08, -1.20077667633627e-08),
    (4, 4): (-3.98407411766274e-09, 6.5257142537043e-09),
    (5, 2): (1.05587168390898e-7, -5.23291936216342e-8),
    (5, 3): (-1.49300637492288e-8, -7.09734236889537e-9),
    (5, 4): (-2.29930029012696e-9, 3.86712335850938e-10),
    (6, 3): (1.18542072651316e-9, 1.87163685038141e-10),
}
RATIO = {1: lambda m: m, 2: lambda m: m // 2, 3: lambda m: 1, 4: lambda m: 2}


def lagrange_rates(kep, rtype, table, theta):
    """The resonant rates straight from Lagrange's equations, with their 1/e and 1/sin i."""
    a, e, i, mm, node, w = kep
    nk, beta = KE / a**1.5, math.sqrt(1 - e * e)
    si, ci = math.sin(i), math.cos(i)
    da = de = di = dnode = dw = dm = 0.0
    terms = 0
    for fpos in written(table, 1, 421):
        l, m, p = decode(fpos, 139, None)
        for q in range(-4, 8):
            gpos = g_at(l, p, q)
            if l - 2 * p + q != RATIO[rtype](m) or (table[gpos] == 0 and table[gpos + 420] == 0):
                continue
            terms += 1
            j, k = l - 2 * p, l - 2 * p + q
            c, s_ = HARMONICS[(l, m)]
            psi = j * w + k * mm + m * (node - theta)
            if (l - m) % 2 == 0:
                s, s1 = c * math.cos(psi) + s_ * math.sin(psi), s_ * math.cos(psi) - c * math.sin(psi)
            else:
                s, s1 = c * math.sin(psi) - s_ * math.cos(psi), c * math.cos(psi) + s_ * math.sin(psi)
            amp = nk / a**l
            f, df, g, dg = table[fpos], table[fpos + 420], table[gpos], table[gpos + 420]
            da += 2 * a * amp * k * f * g * s1
            de += beta * (beta * k - j) * amp * f * g * s1 / e
            di += (ci * j - m) * amp * f * g * s1 / (si * beta)
            dnode += amp * g * df * s / (si * beta)
            dw += amp * s * (beta * f * dg / e - ci * g * df / (si * beta))
            dm += amp * f * s * ((2 * l + 2) * g - beta**2 * dg / e)
    assert terms == {1: 21, 2: 29, 3: 19, 4: 20}[rtype]
    return [-1.5 * nk / a * da, de, di, e * (dw + dnode), si * dnode, dnode + dw + dm]


BANDS = [(1, 0.00437526), (2, 0.0087505), (3, 0.0131), (4, 0.006)]


@pytest.mark.parametrize("rtype, n", BANDS)
def test_rates_match_lagrange_equations(t, rtype, n):
    rng = random.Random(rtype)
    a = (KE / n) ** (2 / 3)
    for _ in range(5):
        e, i = rng.uniform(0.001, 0.7), rng.uniform(0.05, 3.0)
        kep = [a, e, i] + [rng.uniform(0, 2 * math.pi) for _ in range(3)]
        _, table = t.xp_tesseral_table(rtype, rng.uniform(0.001, 0.7), rng.uniform(0.05, 3.0), 1681)
        theta = rng.uniform(0, 2 * math.pi)
        got, want = t.xp_tesral(kep, rtype, table, theta), lagrange_rates(kep, rtype, table, theta)
        scale = max(abs(x) for x in want)
        assert got == pytest.approx(want, abs=1e-11 * scale)


@pytest.mark.parametrize("rtype, n", BANDS)
def test_circular_and_equatorial_limits(t, rtype, n):
    """Rates at e = 0 and i = 0 are finite and are the limits of nearly circular, nearly
    equatorial ones (the table built at the same e and i, as at initialisation)."""
    a = (KE / n) ** (2 / 3)

    def rates(e, i):
        _, table = t.xp_tesseral_table(rtype, e, i, 1681)
        return t.xp_tesral([a, e, i, 1.1, 0.4, 2.3], rtype, table, 0.9)

    scale = max(abs(x) for x in rates(0.05, 0.3))
    for e0, i0 in [(0.0, 0.0), (0.0, 0.3), (0.2, 0.0)]:
        at_zero = rates(e0, i0)
        assert all(math.isfinite(x) for x in at_zero)
        for h in (1e-6, 1e-9):
            near = rates(e0 + h * (e0 == 0), i0 + h * (i0 == 0))
            assert near == pytest.approx(at_zero, abs=1e-5 * scale)


def elements_lines(ephemeris_type, n_rev_day, e, i_deg):
    def checksum(line):
        return str(sum(int(c) if c.isdigit() else c == "-" for c in line[:68]) % 10)

    l1 = f"1 25544U 98067A   24001.50000000  .00000000  00000-0  00000-0 {ephemeris_type}  9990"
    l2 = f"2 25544 {i_deg:8.4f} 208.9163 {round(e * 1e7):07d}  69.9862  25.2906 {n_rev_day:11.8f} 10000"
    return l1 + checksum(l1), l2 + checksum(l2)


@pytest.mark.parametrize("ephemeris_type", [1, 4, 5, 7])
@pytest.mark.parametrize(
    "n_rev_day, e, i_deg, rtype",
    [
        (1.00273791, 0.0, 0.0, 1),
        (1.0027, 0.0002, 0.05, 1),
        (2.00561, 0.004, 55.0, 2),
        (2.00614, 0.72, 63.4, 2),
        (3.0, 0.001, 20.0, 3),
        (1.5, 0.0, 10.0, 4),
    ],
)
def test_resonant_element_sets_initialise(t, ephemeris_type, n_rev_day, e, i_deg, rtype):
    out = t.xp_initialise(*elements_lines(ephemeris_type, n_rev_day, e, i_deg))
    assert "error" not in out
    assert out["context"][2] == rtype
    assert all(math.isfinite(x) for x in out["seed"])


@pytest.mark.parametrize("e, i", [(0.0, 0.0), (1e-9, 1e-9), (0.0, 0.5), (0.3, 0.0)])
def test_geosynchronous_steps_stay_finite(t, e, i):
    n = 0.00437526
    th = math.tan(i / 2)
    y0 = [n, 0.0, th, e, 0.0, 0.5]
    context = [27000.25, 3, 0.0, 0.0, 1]
    y, flag, text = t.xp_newrk4(720.0, y0, 0.0, context)
    assert flag == 0 and text == ""
    assert all(math.isfinite(x) for x in y)
    assert y[0] != n  # the resonance acts on the mean motion


def test_two_revolution_resonance_writes_its_trace_records(t):
    """At the trace level a type-2 evaluation logs its inputs, the table values of its leading
    terms, the angles its arguments are built from, each (l, m) group's share of the
    semi-major-axis sum, the sums and the rate vector before its last step; below that level,
    and for the other types, nothing."""
    import re

    from support.processes import run_python

    a, theta = (KE / 0.0087505) ** (2 / 3), 0.9
    kep = [a, 0.02, 0.96, 1.1, 0.4, 2.3]
    _, table = t.xp_tesseral_table(2, 0.02, 0.96, 1681)
    _, table3 = t.xp_tesseral_table(3, 0.02, 0.96, 1681)
    out = (
        run_python(f"""
        import logging, _norvane_testing as t
        records = []
        class Keep(logging.Handler):
            def emit(self, record): records.append((record.name, record.getMessage()))
        logging.getLogger().addHandler(Keep()); logging.getLogger().setLevel(1)
        t.set_level(4)
        t.xp_tesral({kep!r}, 2, {table!r}, {theta!r})
        quiet = len(records)
        t.set_level(5)
        t.xp_tesral({kep!r}, 3, {table3!r}, {theta!r})
        other = len(records)
        rates = t.xp_tesral({kep!r}, 2, {table!r}, {theta!r})
        print(repr((quiet, other, rates, [m for n, m in records if n == "norvane.propagation.xp.forces_runtime"])))
    """)
        .stdout.strip()
        .splitlines()[-1]
    )
    quiet, other, rates, messages = eval(out)
    assert quiet == 0 and other == 0
    keys = [
        "base a e inc m node argp theta",
        "coeff " + " ".join(f"t{j}" for j in range(31, 41)),
        "rot rot1c rot1s rot2c rot2s rot3c rot3s",
        "z z0 z1 z2 z3 z4 z5",
        "sums l0 l20 l30 l40 q0 pre_tail0",
        "sums pre_tail",
    ]
    fields = []
    for message, expected in zip(messages, keys, strict=True):
        words = expected.split()
        prefix = "xp_tesral res2 " + " ".join(w for w in words if w in ("base", "coeff", "rot", "z", "sums"))
        assert message.startswith(prefix + " "), message
        pairs = re.findall(r"(\w+)=(\[[^\]]*\]|\S+)", message[len(prefix) :])
        assert [k for k, _ in pairs] == [w for w in words if w not in ("base", "coeff", "rot", "z", "sums")]
        fields.append(
            {k: [float(x) for x in v.strip("[]").split(",")] if v.startswith("[") else float(v) for k, v in pairs}
        )
    base, coeff, rot, z, sums, tail = fields
    assert [base[k] for k in ("a", "e", "inc", "m", "node", "argp", "theta")] == kep + [theta]
    leading = [(2, 2, 0, -1), (2, 2, 1, 1), (3, 2, 1, 0), (4, 4, 1, 0), (5, 2, 2, 0)]
    assert list(coeff.values()) == [table[pos] for l, m, p, q in leading for pos in (f_at(l, m, p), g_at(l, p, q))]
    lam, w = kep[3] + 2 * (kep[4] - theta), kep[5]
    angles = [math.cos(lam), math.sin(lam), math.cos(2 * lam), math.sin(2 * lam), math.cos(w), math.sin(w)]
    assert list(rot.values()) == pytest.approx(angles, abs=1e-15)

    # Each term's share from Lagrange's equations, as in lagrange_rates.
    a_, e, i, mm, node, w = kep
    nk, beta, si, ci = KE / a_**1.5, math.sqrt(1 - e * e), math.sin(i), math.cos(i)
    groups, by_degree, q0 = {}, {}, 0.0
    for fpos in written(table, 1, 421):
        l, m, p = decode(fpos, 139, None)
        q = m // 2 - l + 2 * p
        gpos = g_at(l, p, q)
        if table[gpos] == 0 and table[gpos + 420] == 0:
            continue
        j, k = l - 2 * p, m // 2
        c, s_ = HARMONICS[(l, m)]
        psi = j * w + k * mm + m * (node - theta)
        s = c * math.cos(psi) + s_ * math.sin(psi) if (l - m) % 2 == 0 else c * math.sin(psi) - s_ * math.cos(psi)
        s1 = s_ * math.cos(psi) - c * math.sin(psi) if (l - m) % 2 == 0 else c * math.cos(psi) + s_ * math.sin(psi)
        amp = nk / a_**l
        f, df, g, dg = table[fpos], table[fpos + 420], table[gpos], table[gpos + 420]
        da = 2 * a_ * amp * k * f * g * s1
        dnode = amp * g * df * s / (si * beta)
        dw = amp * s * (beta * f * dg / e - ci * g * df / (si * beta))
        dm = amp * f * s * ((2 * l + 2) * g - beta**2 * dg / e)
        groups[(l, m)] = groups.get((l, m), 0.0) + da
        by_degree[l] = by_degree.get(l, 0.0) + dnode + dw + dm
        q0 += da * (q == 0)
    scale = max(abs(x) for x in groups.values())
    order = [(2, 2), (3, 2), (4, 2), (4, 4), (5, 2), (5, 4)]
    assert list(z.values()) == pytest.approx([groups[g] for g in order], abs=1e-12 * scale)
    longitude = max(abs(x) for x in by_degree.values())
    assert [sums[k] for k in ("l20", "l30", "l40")] == pytest.approx(
        [by_degree[2], by_degree[3], by_degree[4]], abs=1e-12 * longitude
    )
    assert sums["l0"] == pytest.approx(sum(by_degree.values()), abs=1e-12 * longitude)
    assert sums["q0"] == pytest.approx(q0, abs=1e-12 * scale) and q0 != 0
    # The sums are those the rate vector is made of.
    pre_tail = tail["pre_tail"]
    assert sums["pre_tail0"] == pre_tail[0] and sums["l0"] == pre_tail[5]
    assert list(rates[1:]) == pre_tail[1:] and rates[0] == pytest.approx(-1.5 * (nk / a_) * pre_tail[0], rel=1e-14)
    assert rates == pytest.approx(lagrange_rates(kep, 2, table, theta), abs=1e-11 * max(map(abs, rates)))
