"""Pieces of the extended semi-analytic theory against independent references: the sidereal
angle and the Sun and Moon series against ERFA, the zonal and lunar-solar rates against their
textbook and Gauss-equation counterparts, the integration step against a fine RK4, the data
store mechanics, the memory budget rule and the element-set initialisation."""

import math
import random

import erfa
import numpy as np
import pytest

KE = 0.07436685995417885
J2 = 1.08262668355315e-3
DS50_JD = 2433281.5
AU_ER = 149597870.0 / 6378.1363


@pytest.fixture(scope="module")
def t(testing_module):
    return testing_module


def true_of_date(ds50, vector):
    """An ICRS vector rotated to the true equator and equinox of date."""
    return erfa.pnm06a(DS50_JD, ds50) @ np.asarray(vector)


def angle(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return math.atan2(np.linalg.norm(np.cross(a, b)), float(a @ b))


@pytest.mark.parametrize("ds50", [7305.0, 10000.25, 18263.5, 20000.75, 27400.1, 32000.0])
def test_sidereal_angle_matches_gmst82(t, ds50):
    expected = erfa.gmst82(DS50_JD, ds50)
    diff = (t.xp_gmst(ds50) - expected + math.pi) % (2 * math.pi) - math.pi
    assert abs(diff) < 2e-7
    assert 0 <= t.xp_gmst(ds50) < 2 * math.pi


DATES = [18263.5 + 365.25 * k + 37.3 * k * k for k in range(-20, 26, 3)]


@pytest.mark.parametrize("ds50", DATES)
def test_sun_series_matches_epv00(t, ds50):
    ls = t.xp_lsdata(ds50)
    heliocentric, _ = erfa.epv00(DS50_JD, ds50)
    sun = true_of_date(ds50, -heliocentric[0])
    # The elliptic series ignores planetary perturbations and nutation: about 0.01°.
    assert angle(ls[5:8], sun) < 2.5e-4
    assert ls[8] / AU_ER == pytest.approx(np.linalg.norm(sun), rel=1e-4)
    assert ls[9] == pytest.approx((ls[8] / AU_ER) ** 2, rel=1e-12)
    for unit in (ls[1:4], ls[5:8]):
        assert np.linalg.norm(unit) == pytest.approx(1.0, abs=1e-14)
    assert ls[0] == ls[12] == ls[13] == 0.0
    assert 0 <= ls[11] < 2 * math.pi


@pytest.mark.parametrize("ds50", DATES)
def test_moon_series_matches_moon98(t, ds50):
    ls = t.xp_lsdata(ds50)
    pv = erfa.moon98(DS50_JD, ds50)
    moon = true_of_date(ds50, pv[0]) * AU_ER
    # A dozen terms of longitude, latitude and parallax: a few hundredths of a degree.
    assert angle(ls[1:4], moon) < 1.5e-3
    assert ls[4] == pytest.approx(np.linalg.norm(moon), rel=1.5e-3)


def test_series_at_j2000(t):
    ls = t.xp_lsdata(18263.5)
    assert ls[11] == pytest.approx(math.radians(23.4392635861111), abs=1e-15)


def test_equinoctial_conversion_handles_circular_and_equatorial(t):
    n = KE / 6.6 ** 1.5
    a, e, i, m, node, w = t.xp_eqnx2kep([n, 0.0, 0.0, 0.0, 0.0, 1.25])
    assert (e, i, node, w) == (0.0, 0.0, 0.0, 0.0)
    assert m == 1.25 and a == pytest.approx(6.6, rel=1e-14)
    inc, om, ww, e0, mm = 0.9, 2.0, 0.7, 0.3, 1.1
    th = math.tan(inc / 2)
    state = [n, th * math.sin(om), th * math.cos(om), e0 * math.cos(om + ww), e0 * math.sin(om + ww), mm + om + ww]
    kep = t.xp_eqnx2kep(state)
    assert kep[1:] == pytest.approx([e0, inc, mm, om, ww], abs=1e-14)


@pytest.mark.parametrize("e,m", [(0.0, 1.0), (0.1, 0.3), (0.7, 2.9), (0.95, 0.05), (0.999, 6.0)])
def test_kepler_solver(t, e, m):
    big_e, one_minus = t.xp_finde(e, m)
    assert big_e - e * math.sin(big_e) == pytest.approx(m, abs=1e-13)
    assert one_minus == pytest.approx(1 - e * math.cos(big_e), abs=1e-15)


def test_zonal_rates_reduce_to_first_order_j2(t):
    a, e, i = 1.2, 0.01, 0.8
    n = KE / a ** 1.5
    p = a * (1 - e * e)
    rates = t.xp_term("gdotz", [a, e, i, 0.3, 1.0, 0.4], 20000.0, n)
    node_rate = rates[4] / math.sin(i)
    first_order = -1.5 * n * J2 * math.cos(i) / p ** 2
    # Second-order J2 and J4 contribute about J2 relative.
    assert node_rate == pytest.approx(first_order, rel=5e-3)
    assert rates[0] == 0.0


def test_averaged_lunar_solar_rates_match_point_mass_average(t):
    """The orbit-averaged expansion and the exact attraction through Gauss's equations describe
    the same physics: averaging the second over the mean anomaly reproduces the first."""
    a, e, i, node, w = 6.61, 0.15, 0.6, 1.3, 0.9
    n = KE / a ** 1.5
    ds50 = 27000.3
    averaged = np.zeros(6)
    samples = 720
    for k in range(samples):
        averaged += np.array(t.xp_term("lsrate", [a, e, i, 2 * math.pi * k / samples, node, w], ds50, n))
    averaged /= samples
    expansion = np.array(t.xp_term("lsdotz", [a, e, i, 0.0, node, w], ds50, n))
    scale = np.max(np.abs(expansion[1:5]))
    assert np.max(np.abs(averaged[1:5] - expansion[1:5])) < 0.03 * scale


CONTEXT = [27000.0, 0, 0.0, 0.0, 0]


def fmt_failure(kind, tt, e, n):
    return f"Derivs: corrected {kind} (t={tt:.9f}, e={e:.15e}, n={n:.15e})"


@pytest.mark.parametrize(
    "n,e,expected",
    [
        (0.06, 1.0, None),
        (0.06, 1.0 + 1e-9, "eccentricity hyperbolic"),
        (0.0, 0.5, "mean-motion negative"),
        (-0.01, 0.5, "mean-motion negative"),
        (0.0, 1.5, "eccentricity hyperbolic"),
    ],
)
def test_derivative_guards(t, n, e, expected):
    err, *_ = t.xp_derivs([n, 0.1, 0.2, e, 0.0, 1.0], CONTEXT, 12.5)
    if expected is None:
        assert err == ""
    else:
        assert err == fmt_failure(expected, 12.5, e, n)


def test_rates_without_drag_resonance_or_pressure_are_zonal_plus_lunar_solar(t):
    n = KE / 1.15 ** 1.5
    inc, om, w, e, m = 0.9, 2.0, 0.7, 0.02, 1.1
    th = math.tan(inc / 2)
    state = [n, th * math.sin(om), th * math.cos(om), e * math.cos(om + w), e * math.sin(om + w), m + om + w]
    err, rate, drag, rp, n_first = t.xp_derivs(state, CONTEXT, 60.0)
    assert err == "" and n_first == n
    assert list(drag) == [0.0] * 7 and list(rp) == [0.0] * 7
    kep = t.xp_eqnx2kep(state)
    r = np.array(t.xp_term("gdotz", kep, CONTEXT[0] + 60.0 / 1440, n))
    r += np.array(t.xp_term("lsdotz", kep, CONTEXT[0] + 60.0 / 1440, n))
    k = 1 / (1 + math.cos(inc))
    varpi = om + w
    expected = [
        r[0],
        k * (math.sin(om) * r[2] + math.cos(om) * r[4]),
        k * (math.cos(om) * r[2] - math.sin(om) * r[4]),
        math.cos(varpi) * r[1] - math.sin(varpi) * r[3],
        math.sin(varpi) * r[1] + math.cos(varpi) * r[3],
        n + r[5],
    ]
    assert rate == pytest.approx(expected, rel=1e-12, abs=1e-22)


def rk4(f, y, t0, h, steps):
    dt = h / steps
    y = np.array(y)
    tt = t0
    for _ in range(steps):
        k1 = f(y, tt)
        k2 = f(y + dt / 2 * k1, tt + dt / 2)
        k3 = f(y + dt / 2 * k2, tt + dt / 2)
        k4 = f(y + dt * k3, tt + dt)
        y = y + dt / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
        tt += dt
    return y


def step_error(t, a, h):
    n = KE / a ** 1.5
    inc, om, w, e, m = 0.5, 1.0, 2.0, 0.05, 0.3
    th = math.tan(inc / 2)
    y0 = [n, th * math.sin(om), th * math.cos(om), e * math.cos(om + w), e * math.sin(om + w), m + om + w]
    context = [25000.0, 3 if 2 * math.pi / n >= 1100 else 0, 0.0, 0.0, 0]

    def f(y, tt):
        err, rate, *_ = t.xp_derivs(list(y), context, tt)
        assert err == ""
        return np.array(rate)

    y, flag, text = t.xp_newrk4(h, y0, 100.0, context)
    assert flag == 0 and text == ""
    reference = rk4(f, y0, 100.0, h, 64)
    return np.abs(np.array(y) - reference), np.abs(reference - np.array(y0))


@pytest.mark.parametrize("a,h", [(1.1, 20.0), (4.2, 360.0)])
def test_step_agrees_with_fine_rk4(t, a, h):
    error, change = step_error(t, a, h)
    assert np.all(error <= 1e-5 * change + 1e-13)


def test_step_is_third_order(t):
    """Under the unaveraged point-mass term of a high orbit the step's error shrinks with the
    fourth power of the step, as a third-order rule's local error must."""
    coarse, _ = step_error(t, 6.61, 120.0)
    fine, _ = step_error(t, 6.61, 60.0)
    assert np.max(coarse[1:]) / np.max(fine[1:]) > 12


def test_step_records_a_failed_evaluation(t):
    y, flag, text = t.xp_newrk4(10.0, [0.0, 0.1, 0.1, 0.01, 0.0, 0.0], 0.0, CONTEXT)
    assert flag == 1 and text.startswith("Derivs: corrected mean-motion negative (t=")
    assert list(y) == [0.0, 0.1, 0.1, 0.01, 0.0, 0.0]


def test_data_store_growth_and_bounds(t):
    big = 2 ** 63 - 1
    out = t.xp_store_script(["get", "save", "get", "save", "get", "get", "save", "get"],
                            [1, 1, 1, 0, 1, -1, 1002, 1002],
                            [0.0, 3.5, 0.0, 7.0, 0.0, 0.0, 9.0, 0.0])
    assert out[0] == ("retrieveintegdata row out of range", 0.0, big, -big - 1, 0, 0)
    assert out[1] == ("", 0.0, 1, 501, 501, -1)
    assert out[2][:2] == ("", 3.5)
    assert out[3] == ("", 0.0, 0, 1002, 1003, 0)
    assert out[4][:2] == ("", 3.5)
    assert out[5][0] == "retrieveintegdata row out of range"
    assert out[6][0] == "" and out[6][2:4] == (0, 1002)
    assert out[7][:2] == ("", 9.0)


MIB = 1 << 20


@pytest.fixture
def memfiles(tmp_path):
    def make(meminfo=None, v2=None, v1=None):
        paths = []
        for name, text in (("meminfo", meminfo), ("max", v2), ("limit", v1)):
            path = tmp_path / name
            if text is not None:
                path.write_text(text)
            paths.append(str(path))
        return paths

    return make


@pytest.mark.parametrize(
    "env,configured,expected",
    [
        (" +1000 ", None, MIB),  # clamped up: a row cap of one would refuse every integration
        (" +300000000 ", 5, 300000000),
        ("99999999999999999999", None, 512 * MIB),
        ("18446744073709551615", None, 64 << 30),
        ("0", 2000 * MIB, 2000 * MIB),
        ("-5", None, 512 * MIB),
        ("+", None, 512 * MIB),
        ("12ab", None, 512 * MIB),
        (None, 0, 512 * MIB),
    ],
)
def test_budget_from_environment_and_configuration(t, memfiles, env, configured, expected):
    assert t.xp_budget_from(env, configured, *memfiles(), 8) == expected


@pytest.mark.parametrize(
    "meminfo,v2,v1,threads,expected",
    [
        ("MemFree: 5 kB\nMemTotal:       16777216 kB\r\n", "max\n", None, 8, 512 * MIB),
        ("MemTotal: 16777216 kB\n", "max", None, 64, 128 * MIB),
        ("MemTotal: 16777216 kB\n", "4294967296\n", None, 1, 1024 * MIB),
        (None, None, "68719476736", 2, 4096 * MIB),
        ("MemTotal: 16777216 kB\n", None, "8589934592", 1, 2048 * MIB),
        ("MemTotal: lots\nMemTotal: 16777216 kB\n", None, None, 1, 512 * MIB),
        (None, None, None, 4, 512 * MIB),
    ],
)
def test_budget_from_machine_memory(t, memfiles, meminfo, v2, v1, threads, expected):
    assert t.xp_budget_from(None, None, *memfiles(meminfo, v2, v1), threads) == expected


def test_budget_readers_survive_mutated_files(t, memfiles):
    rng = random.Random(11)
    seed = "MemTotal:       16777216 kB\nMemFree: 1 kB\n"
    for _ in range(300):
        text = list(seed)
        for _ in range(rng.randint(1, 6)):
            pos = rng.randrange(len(text))
            text[pos] = chr(rng.choice([0, 9, 10, 13, 32, 43, 45, 48, 57, 58, 77, 255, rng.randrange(1, 0x2FF)]))
        text = "".join(text)[: rng.randint(0, len(seed))]
        budget = t.xp_budget_from(None, None, *memfiles(text, text[::-1], text), rng.randint(0, 16))
        assert 128 * MIB <= budget <= 4096 * MIB


def tle_lines(ephemeris_type, bstar="00000-0"):
    def checksum(line):
        return str(sum(int(c) if c.isdigit() else c == "-" for c in line[:68]) % 10)

    l1 = f"1 25544U 98067A   24001.50000000  .00000000  00000-0  {bstar} {ephemeris_type}  9990"
    l2 = "2 25544  51.6400 208.9163 0006317  69.9862  25.2906 15.50000000 10000"
    return l1 + checksum(l1), l2 + checksum(l2)


@pytest.mark.parametrize("ephemeris_type", [1, 4, 5, 7])
def test_initialisation_of_a_drag_free_element_set(t, ephemeris_type):
    out = t.xp_initialise(*tle_lines(ephemeris_type))
    seed, row1, context = out["seed"], out["row1"], out["context"]
    n = seed[0]
    assert 2 * math.pi / n == pytest.approx(1440 / 15.5, rel=1e-9)
    inc, node, w, e, m = (math.radians(x) for x in (51.64, 208.9163, 69.9862, 0, 25.2906))
    e = 0.0006317
    th = math.tan(inc / 2)
    assert seed[1:6] == pytest.approx(
        [th * math.sin(node), th * math.cos(node), e * math.cos(node + w), e * math.sin(node + w),
         (m + node + w) % (2 * math.pi)], abs=1e-12)
    assert seed[12] == 0.0 and list(row1) == list(seed) + [0.0] * 28
    ds50 = 60310.5 - 33281
    assert context[0] == pytest.approx(ds50, abs=1e-9)
    assert context[1] == pytest.approx(erfa.gmst82(DS50_JD, ds50), abs=2e-7)
    assert list(context[2:7]) == [0.0, 0.0, 0.0, 0.0, n]
    aux = out["aux"]
    assert len(aux) == 43 and list(aux[13:19]) == list(seed[:6]) and aux[19] == pytest.approx(e, rel=1e-12)
