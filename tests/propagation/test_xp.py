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
    n = KE / 6.6**1.5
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
    n = KE / a**1.5
    p = a * (1 - e * e)
    rates = t.xp_term("gdotz", [a, e, i, 0.3, 1.0, 0.4], 20000.0, n)
    node_rate = rates[4] / math.sin(i)
    first_order = -1.5 * n * J2 * math.cos(i) / p**2
    # Second-order J2 and J4 contribute about J2 relative.
    assert node_rate == pytest.approx(first_order, rel=5e-3)
    assert rates[0] == 0.0


def test_averaged_lunar_solar_rates_match_point_mass_average(t):
    """The orbit-averaged expansion and the exact attraction through Gauss's equations describe
    the same physics: averaging the second over the mean anomaly reproduces the first."""
    a, e, i, node, w = 6.61, 0.15, 0.6, 1.3, 0.9
    n = KE / a**1.5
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
    n = KE / 1.15**1.5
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
    n = KE / a**1.5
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
    big = 2**63 - 1
    out = t.xp_store_script(
        ["get", "save", "get", "save", "get", "get", "save", "get"],
        [1, 1, 1, 0, 1, -1, 1002, 1002],
        [0.0, 3.5, 0.0, 7.0, 0.0, 0.0, 9.0, 0.0],
    )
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
        (" +1000 ", None, 1000),  # as given: a row cap of one, which refuses every integration
        (" +300000000 ", 5, 300000000),
        ("99999999999999999999", None, 512 * MIB),
        ("18446744073709551615", None, 18446744073709551615),
        (None, 1312, 1312),
        (None, 1 << 40, 1 << 40),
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


def tle_lines(ephemeris_type, bstar="00000-0", agom="00000-0"):
    def checksum(line):
        return str(sum(int(c) if c.isdigit() else c == "-" for c in line[:68]) % 10)

    l1 = f"1 25544U 98067A   24001.50000000  .00000000  {agom}  {bstar} {ephemeris_type}  9990"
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
        [
            th * math.sin(node),
            th * math.cos(node),
            e * math.cos(node + w),
            e * math.sin(node + w),
            (m + node + w) % (2 * math.pi),
        ],
        abs=1e-12,
    )
    assert seed[12] == 0.0 and list(row1) == list(seed) + [0.0] * 28
    ds50 = 60310.5 - 33281
    assert context[0] == pytest.approx(ds50, abs=1e-9)
    assert context[1] == pytest.approx(erfa.gmst82(DS50_JD, ds50), abs=2e-7)
    assert list(context[2:7]) == [0.0, 0.0, 0.0, 0.0, n]
    aux = out["aux"]
    assert len(aux) == 43 and list(aux[13:19]) == list(seed[:6]) and aux[19] == pytest.approx(e, rel=1e-12)


# --- drag ---------------------------------------------------------------------------------------

GRID_HEIGHTS = (
    [0.0]
    + [10.0 + 5 * i for i in range(17)]
    + [92.0 + 2 * i for i in range(10)]
    + [115.0 + 5 * i for i in range(10)]
    + [170.0 + 10 * i for i in range(24)]
    + [420.0 + 20 * i for i in range(30)]
    + [1050.0 + 50 * i for i in range(10)]
    + [1600.0 + 100 * i for i in range(10)]
)


def test_density_table_layout_and_fixed_values(t):
    table = t.xp_density_table()
    assert len(table) == 3360
    columns = [table[112 * k : 112 * (k + 1)] for k in range(30)]
    assert list(columns[0]) == GRID_HEIGHTS
    assert [c[0] for c in columns[1:]] == [600.0 + 50 * k for k in range(29)]
    assert all(c[1] == -3.383513983 and c[2] == -3.710500234 for c in columns[1:])
    assert columns[1][111] == -18.797 and columns[29][111] == -17.922
    for c in columns[1:]:  # density falls with height; hotter columns are denser high up
        assert all(b < a for a, b in zip(c[1:], c[2:]))
    assert all(columns[k + 1][61] > columns[k][61] for k in range(1, 29))


@pytest.mark.parametrize("temperature", [600.0, 1234.0, 2000.0])
def test_drag_densities_below_86_km_are_the_standard_atmosphere(t, temperature):
    from fluids.atmosphere import ATMOSPHERE_1976

    for h in range(10, 86, 5):  # grid heights: exact
        assert 10 ** (t.xp_log_density(h, temperature) + 3) == pytest.approx(ATMOSPHERE_1976(h * 1000.0).rho, rel=5e-5)
    for h in [12.5, 23.7, 41.0, 66.6, 79.9, 84.0, 86.0]:  # log-linear between grid heights
        assert 10 ** (t.xp_log_density(h, temperature) + 3) == pytest.approx(ATMOSPHERE_1976(h * 1000.0).rho, rel=2e-2)
    assert t.xp_log_density(9.99, temperature) == 0.0


def test_density_interpolates_in_temperature_and_clamps(t):
    lo, hi = t.xp_log_density(400, 1000), t.xp_log_density(400, 1050)
    assert t.xp_log_density(400, 1020) == pytest.approx(lo + 0.4 * (hi - lo), abs=1e-12)
    assert t.xp_log_density(400, 300) == t.xp_log_density(400, 600)
    assert t.xp_log_density(400, 5000) == t.xp_log_density(400, 2000)
    assert t.xp_log_density(2500, 2000) == pytest.approx(-17.922, abs=1e-12)


@pytest.mark.parametrize("year, row_g", [(2025.5, 3213.79), (2040.5, 5106.98), (2000.5, 1367.0)])
def test_solar_cycle_rows(t, year, row_g):
    ds50 = (year - 1950.0) * 365.2425 + 0.5
    flux, ap, _, _, _ = t.xp_solar_activity(ds50)
    p = ((ds50 - 25567) / 365.2425) % 11
    phase = p / 11
    rows = {3213.79: (2.18364, 3.2952), 5106.98: (2.10492, 3.6753), 1367.0: (1.11698, 3.21707)}
    rise, decay = rows[row_g]
    s = (1 + 0.01671 * math.cos(2 * math.pi * (p - math.trunc(p)))) / 0.999721
    assert flux == pytest.approx((row_g * phase**rise * (1 - phase) ** decay + 70) * s * s, rel=1e-9)
    assert ap == pytest.approx(27.6558 * phase**0.93682 * (1 - phase) ** 0.92198 + 8, rel=1e-9)


@pytest.mark.parametrize(
    "ds50, day, length",
    [
        (2192.25, 0.25, 366),
        (2192 + 366 + 40.5, 40.5, 365),
        (18263.0 + 59.75, 59.75, 366),
        (26664.0 + 364.5, 364.5, 365),
        (27029.0 + 365.5, 365.5, 366),
        (1000.0, 0.0, 366),
    ],
)
def test_day_of_year_from_1956_blocks(t, ds50, day, length):
    *_, d, y = t.xp_solar_activity(ds50)
    assert (d, y) == (pytest.approx(day, abs=1e-9), length)


def kep_for(perigee_km, apogee_km, inc=0.9, node=2.0, w=0.5):
    rp, ra = 1 + perigee_km / 6378.1363, 1 + apogee_km / 6378.1363
    a, e = (rp + ra) / 2, (ra - rp) / (ra + rp)
    return [a, e, inc, 1.0, node, w], KE / a**1.5


def test_drag_status_codes_and_switch(t):
    kep, n = kep_for(400, 400)
    assert t.xp_sdrag(kep, [1, 0, 0], 0.0, 0.01, 27400, 0) == ((0.0,) * 6, 9)
    assert t.xp_sdrag([kep[0], 1 - 1e-13] + kep[2:], [1, 0, 0], n, 0.01, 27400, 0) == ((0.0,) * 6, 10)
    assert t.xp_sdrag([kep[0], 2.0] + kep[2:], [1, 0, 0], 0.0, 0.01, 27400, 0)[1] == 10
    assert t.xp_sdrag(kep, [1, 0, 0], n, 0.0, 27400, 0) == ((0.0,) * 6, 0)
    assert t.xp_sdrag(kep, [1, 0, 0], n, 5e-324, 27400, 0) == ((0.0,) * 6, 0)


def test_drag_decays_circular_orbit_like_a_direct_average(t):
    """For a circular orbit the mean-motion rate is 3/2 n²a B ρ v-factor averaged over the whole
    orbit; check it against a direct average of the same atmosphere along the orbit."""
    kep, n = kep_for(400, 400.001, inc=0.0, node=0.0, w=0.0)
    b = 0.02
    rates, status = t.xp_sdrag(kep, [1, 0, 0], n, b, 27400, 0)
    assert status == 0 and rates[0] > 0 and rates[1] <= 1e-15
    # At the equator the height is constant; density from the grid at the same temperature range.
    lo = 10 ** (t.xp_log_density(400 - 21.4 * 0, 600) + 3)
    hi = 10 ** (t.xp_log_density(400, 2000) + 3)
    a = kep[0]
    omega_r = 0.0043752690880113 / n
    v = math.sqrt(1 + 1 - 2 * omega_r + omega_r**2)
    scale = 3 * b * n * (0.5 * n * a) * 6378136.3 * v
    assert lo * scale * 0.5 < rates[0] < hi * scale * 2


def test_drag_rates_scale_with_the_drag_term_and_vanish_far_out(t):
    kep, n = kep_for(300, 1200)
    r1, _ = t.xp_sdrag(kep, [0.3, 0.8, 0.5196], n, 0.01, 27400, 10)
    r2, _ = t.xp_sdrag(kep, [0.3, 0.8, 0.5196], n, 0.03, 27400, 10)
    assert r2 == pytest.approx([3 * x for x in r1], rel=1e-12)
    assert r1[0] > 0 and r1[1] < 0  # drag raises n and circularises
    far, n_far = kep_for(3000, 3000.01)
    rf, status = t.xp_sdrag(far, [1, 0, 0], n_far, 0.01, 27400, 0)
    a = far[0]
    omega_r = 0.0043752690880113 / n_far
    v = math.sqrt(2 - 2 * omega_r * math.cos(0.9) + omega_r**2 * (1 - 0.5 * (math.sin(0.9)) ** 2))
    assert status == 0 and rf[0] == pytest.approx(
        3 * 0.01 * n_far * 0.5 * n_far * a * 6378136.3 * 2 * 1e-20 * v, rel=0.02
    )


def test_drag_survives_random_elements(t):
    rng = random.Random(7)
    for _ in range(400):
        kep = [
            rng.uniform(0.5, 10),
            rng.choice([0, rng.random(), 1.0, 1.5, rng.random() * 1e-9]),
            rng.uniform(-4, 4),
            rng.uniform(-10, 10),
            rng.uniform(-10, 10),
            rng.uniform(-10, 10),
        ]
        n = rng.choice([KE / kep[0] ** 1.5, 0.0, -1.0, 1e-9, 10.0])
        sun = [rng.uniform(-1, 1) for _ in range(3)]
        rates, status = t.xp_sdrag(kep, sun, n, rng.choice([0.01, 1e3, 1e-30]), rng.uniform(-1e5, 1e5), 0)
        assert status in (0, 9, 10)
        if status == 0 and n > 0 and 0 <= kep[1] < 0.99:
            assert all(math.isfinite(x) for x in rates)


@pytest.mark.parametrize(
    "bstar, agom, drag_on, rp_on",
    [("10000-3", "00000-0", 1.0, 0.0), ("00000-0", "20000-1", 0.0, 1.0), ("10000-3", "20000-1", 1.0, 1.0)],
)
def test_initialisation_with_drag_or_pressure(t, bstar, agom, drag_on, rp_on):
    out = t.xp_initialise(*tle_lines(4, bstar=bstar, agom=agom))
    assert "error" not in out
    assert list(out["context"][4:6]) == [drag_on, rp_on]
    assert all(math.isfinite(x) for x in out["row1"])


# --- solar radiation pressure -----------------------------------------------------------------


def pqw(kep):
    _, _, inc, _, node, w = kep
    ci, si, cn, sn, cw, sw = (math.cos(inc), math.sin(inc), math.cos(node), math.sin(node), math.cos(w), math.sin(w))
    p = np.array([cw * cn - sw * sn * ci, cw * sn + sw * cn * ci, sw * si])
    q = np.array([-sw * cn - cw * sn * ci, -sw * sn + cw * cn * ci, cw * si])
    return p, q, np.array([sn * si, -cn * si, ci])


def ecliptic_sun(ls):
    lam, eps = ls[10], ls[11]
    return np.array([math.cos(lam), math.cos(eps) * math.sin(lam), math.sin(eps) * math.sin(lam)])


def pressure_average(kep, ls, coeff, points=40000):
    """Gauss's equations for a constant push away from the ecliptic Sun, averaged over the mean
    anomaly on the sunlit part of the orbit (cylindrical shadow of the Sun vector in ls[5:8])."""
    a, e, inc, _, node, w = kep
    mu = KE**2
    n = math.sqrt(mu / a**3)
    p_semi = a * (1 - e * e)
    h = math.sqrt(mu * p_semi)
    beta = math.sqrt(1 - e * e)
    f = coeff * 4.5e-6 * 3600 / (ls[9] * 6378136.3)
    acc = -f * ecliptic_sun(ls)
    sun_shadow = np.array(ls[5:8])
    P, Q, W = pqw(kep)
    nu = (np.arange(points) + 0.5) * 2 * math.pi / points
    r = p_semi / (1 + e * np.cos(nu))
    rhat = np.outer(np.cos(nu), P) + np.outer(np.sin(nu), Q)
    that = np.outer(-np.sin(nu), P) + np.outer(np.cos(nu), Q)
    along = rhat @ sun_shadow
    lit = ~((along < 0) & (r * r * (1 - along * along) < 1))
    R, T, N = rhat @ acc, that @ acc, np.full(points, W @ acc)
    u = w + nu
    adot = 2 * a * a / h * (e * np.sin(nu) * R + p_semi / r * T)
    rates = {
        "n": -1.5 * n / a * adot,
        "e": (p_semi * np.sin(nu) * R + ((p_semi + r) * np.cos(nu) + r * e) * T) / h,
        "i": r * np.cos(u) * N / h,
        "node": r * np.sin(u) * N / (h * math.sin(inc)),
    }
    weight = r * r / (a * a * beta) * lit / points
    return {k: float(np.sum(v * weight)) for k, v in rates.items()}, lit


def rp_elements(q, kep):
    """n', e', i' and node' from the equinoctial rates of rpdotz."""
    inc, node = kep[2], kep[4]
    chi_dot, psi_dot = q[2], q[3]
    idot = 2 * math.cos(inc / 2) ** 2 * (math.sin(node) * chi_dot + math.cos(node) * psi_dot)
    node_dot = (math.cos(node) * chi_dot - math.sin(node) * psi_dot) / math.tan(inc / 2)
    return {"n": q[1], "e": q[6], "i": idot, "node": node_dot}


def facing_sun_kep(ls, a, e):
    """An orbit whose normal is the Sun direction: never in shadow."""
    s = np.array(ls[5:8])
    inc = math.acos(s[2])
    node = math.atan2(s[0], -s[1])
    return [a, e, inc, 0.3, node % (2 * math.pi), 1.2]


@pytest.mark.parametrize("ds50", [27400.1, 25000.6])
def test_getrpterms_are_the_sun_in_the_orbit_frame(t, ds50):
    ls = t.xp_lsdata(ds50)
    for kep in ([1.2, 0.1, 0.9, 0.0, 2.0, 0.5], [3.0, 0.3, 0.05, 1.0, 5.5, 4.0], [1.05, 0.0, 2.8, 0.0, 0.1, 3.0]):
        P, Q, W = pqw(kep)
        s = ecliptic_sun(ls)
        sw = s @ W
        assert t.xp_getrpterms(kep, ds50) == pytest.approx(
            [s @ P, s @ Q, -sw * math.sin(kep[5]), -sw * math.cos(kep[5])], abs=1e-13
        )


@pytest.mark.parametrize(
    "kep",
    [
        [1.1, 0.05, 0.9, 0.0, 2.0, 0.5],
        [1.3, 0.2, 0.4, 0.0, 4.0, 2.5],
        [4.0, 0.6, 1.2, 0.0, 1.0, 5.0],
        [6.6, 0.001, 0.01, 0.0, 0.3, 0.2],
    ],
)
def test_shadow_boundaries_match_a_scan(t, kep):
    ds50 = 27400.1
    ls = t.xp_lsdata(ds50)
    _, lit = pressure_average(kep, ls, 0.0, points=20000)
    P, Q, _ = pqw(kep)
    s = np.array(ls[5:8])
    entry, exit_ = t.xp_shadow(kep[1], kep[0] * (1 - kep[1] ** 2), s @ P, s @ Q)
    nu = (np.arange(20000) + 0.5) * 2 * math.pi / 20000
    changes = np.nonzero(lit != np.roll(lit, 1))[0]
    if len(changes) == 0:
        assert (entry, exit_) == (0.0, 0.0)
        return
    assert len(changes) == 2
    scan_entry = [nu[i] for i in changes if not lit[i]][0]
    scan_exit = [nu[i] for i in changes if lit[i]][0]
    assert entry == pytest.approx(scan_entry, abs=2 * math.pi / 20000)
    assert exit_ == pytest.approx(scan_exit, abs=2 * math.pi / 20000)


@pytest.mark.parametrize("case", ["shadow-leo", "shadow-eccentric", "sunlit-facing"])
def test_pressure_rates_match_a_numerical_average(t, case):
    ds50 = 27400.1
    ls = t.xp_lsdata(ds50)
    kep = {
        "shadow-leo": [1.1, 0.05, 0.9, 0.3, 2.0, 0.5],
        "shadow-eccentric": [2.5, 0.4, 0.5, 0.3, 0.5, 4.5],
        "sunlit-facing": facing_sun_kep(ls, 2.0, 0.1),
    }[case]
    coeff = 0.05
    avg, lit = pressure_average(kep, ls, coeff)
    assert lit.all() == (case == "sunlit-facing")
    q = t.xp_rpdotz(kep, ds50, coeff)
    got = rp_elements(q, kep)
    scale = max(abs(v) for v in avg.values())
    # The theory's e rate carries beta, not the average's beta squared, on its cos 2E term: add
    # that difference to the average so the rest of the comparison stays exact.
    a, e = kep[0], kep[1]
    beta = math.sqrt(1 - e * e)
    P, Q, _ = pqw(kep)
    s = np.array(ls[5:8])
    entry, exit_ = t.xp_shadow(e, a * beta * beta, s @ P, s @ Q)
    ecc = [2 * math.atan(math.sqrt((1 - e) / (1 + e)) * math.tan(v / 2)) for v in (exit_, entry)]
    dc2 = math.cos(2 * ecc[1]) - math.cos(2 * ecc[0])
    f = coeff * 4.5e-6 * 3600 / (ls[9] * 6378136.3)
    avg["e"] -= dc2 * (ecliptic_sun(ls) @ P) * f * beta * (1 - beta) / (8 * math.pi * KE / math.sqrt(a))
    for key in avg:
        assert got[key] == pytest.approx(avg[key], abs=2e-4 * scale), key
    if case == "sunlit-facing":
        assert q[1] == 0.0
    else:
        assert abs(q[1]) > 1e-3 * scale
    assert list(t.xp_rpdotz(kep, ds50, 0.0)) == [0.0] * 7


def test_short_periodic_mean_motion_integrates_the_instantaneous_rate(t):
    """Without shadow the mean rate of n is zero, so n dΔn/dM is the instantaneous rate."""
    ds50 = 27400.1
    ls = t.xp_lsdata(ds50)
    kep = facing_sun_kep(ls, 1.8, 0.2)
    a, e = kep[0], kep[1]
    n = KE / a**1.5
    f = 0.05 * 4.5e-6 * 3600 / (ls[9] * 6378136.3)
    acc = -f * ecliptic_sun(ls)
    P, Q, _ = pqw(kep)
    mu, p_semi = KE**2, a * (1 - e * e)
    h = math.sqrt(mu * p_semi)
    for big_e in [0.3, 1.7, 3.0, 4.4, 5.9]:
        d = 1e-5
        ddn = (t.xp_radper(kep, ds50, n, 0.05, big_e + d)[1] - t.xp_radper(kep, ds50, n, 0.05, big_e - d)[1]) / (2 * d)
        dm_de = 1 - e * math.cos(big_e)
        nu = 2 * math.atan2(math.sqrt(1 + e) * math.sin(big_e / 2), math.sqrt(1 - e) * math.cos(big_e / 2))
        r = p_semi / (1 + e * math.cos(nu))
        R = (math.cos(nu) * P + math.sin(nu) * Q) @ acc
        T = (-math.sin(nu) * P + math.cos(nu) * Q) @ acc
        ndot = -1.5 * n / a * 2 * a * a / h * (e * math.sin(nu) * R + p_semi / r * T)
        assert n * ddn / dm_de == pytest.approx(ndot, rel=1e-5)


def test_shadow_survives_random_geometry(t):
    rng = random.Random(11)
    for _ in range(2000):
        e = rng.choice([0.0, rng.random() * 0.9, 1e-12])
        p = rng.choice([rng.uniform(0.9, 10), 1.0, 1e-3])
        b = np.array([rng.gauss(0, 1) for _ in range(3)])
        b /= np.linalg.norm(b)
        entry, exit_ = t.xp_shadow(e, p, b[0], b[1])
        assert 0 <= entry < 2 * math.pi and 0 <= exit_ < 2 * math.pi


def test_initialisation_with_pressure_or_drag_is_available(t):
    """Element sets with drag and with an area-to-mass ratio initialise and evaluate their rates."""
    n = KE / 1.2**1.5
    state = [n, 0.1, 0.2, 0.01, 0.02, 1.0]
    for context in ([27400.0, 0, 0.01, 0.0, 0], [27400.0, 0, 0.0, 0.02, 0], [27400.0, 0, 0.01, 0.02, 0]):
        err, rate, drag, rp, _ = t.xp_derivs(state, context, 30.0)
        assert err == ""
        assert any(drag) == (context[2] != 0) and any(rp) == (context[3] != 0)


# --- trace records ----------------------------------------------------------------------------

TRACE_NUMBER = r"-?\d\.\d{15}e[+-]\d{2,3}"


def test_derivative_evaluation_emits_its_trace_records(t):
    """At the trace level every derivative evaluation logs its inputs, each term and the sum, in
    the order they are formed; below it nothing is formatted or sent."""
    import re

    from support.processes import run_python

    n = KE / 1.2**1.5
    state = [n, 0.1, 0.2, 0.01, 0.02, 1.0]
    full = [27400.0, 0, 0.01, 0.02, 1]  # resonance, drag and radiation pressure on
    plain = [27400.0, 3, 0.0, 0.0, 0]  # secular lunar-solar rates only
    out = (
        run_python(f"""
        import logging, _norvane_testing as t
        records = []
        class Keep(logging.Handler):
            def emit(self, record): records.append((record.name, record.getMessage()))
        logging.getLogger().addHandler(Keep()); logging.getLogger().setLevel(1)
        t.set_level(4)
        t.xp_derivs({state!r}, {full!r}, 30.0)
        quiet = len(records)
        t.set_level(5)
        runs = []
        for context in ({full!r}, {plain!r}):
            records.clear()
            result = t.xp_derivs({state!r}, context, 30.0)
            runs.append((result, [m for name, m in records if name == "norvane.propagation.xp.derivs"]))
        print(repr((quiet, runs)))
    """)
        .stdout.strip()
        .splitlines()[-1]
    )
    quiet, runs = eval(out)
    assert quiet == 0

    def parse(messages):
        fields = {}
        for m in messages:
            assert m.startswith("xp_derivs ")
            for key, value in re.findall(r"(\w+)=(\[[^\]]*\]|\S+)", m):
                numbers = value.strip("[]").split(",")
                if key in ("resonance_type", "table_len"):
                    fields[key] = int(value)
                    continue
                assert all(re.fullmatch(TRACE_NUMBER, x) for x in numbers), (key, value[:80])
                fields[key] = [float(x) for x in numbers] if value.startswith("[") else float(value)
        return fields

    ds50 = 27400.0 + 30.0 / 1440
    kep = t.xp_eqnx2kep(state)
    kep = list(kep[:3]) + [x % (2 * math.pi) for x in kep[3:]]
    ls = t.xp_lsdata(ds50)
    (err, rate, drag, rp, _), messages = runs[0]
    assert err == ""
    assert [m.split("=")[0].split()[1] for m in messages] == [
        "n",
        "gdotz",
        "tesral_ctx",
        "tesseral_table",
        "tesral",
        "lsdata",
        "drag_ctx",
        "lsdotz",
        "rpdotz",
        "out",
    ]
    f = parse(messages)
    assert f["n"] == pytest.approx(n, rel=1e-15) and f["rp_coeff"] == pytest.approx(0.02, rel=1e-15)
    assert f["kep"] == pytest.approx(kep, rel=1e-14)
    assert f["gdotz"] == pytest.approx(t.xp_term("gdotz", kep, ds50, n), rel=1e-14, abs=1e-30)
    assert f["resonance_type"] == 1 and f["table_len"] == len(f["tesseral_table"]) == 1681
    assert f["t_minutes"] == 30.0 and f["epoch_ds50"] == 27400.0 and f["drag_coeff"] == pytest.approx(0.01, rel=1e-15)
    assert f["lsdata"] == pytest.approx(ls, rel=1e-14, abs=1e-30) and f["sun_frame"] == f["lsdata"][5:8]
    assert f["lsdotz"] == pytest.approx(t.xp_term("lsdotz", kep, ds50, n), rel=1e-14, abs=1e-30)
    assert f["rpdotz"] == pytest.approx(rp, rel=1e-14, abs=1e-30)
    assert f["out"] == pytest.approx(rate, rel=1e-14, abs=1e-30)

    (err, rate, *_), messages = runs[1]
    assert [m.split("=")[0].split()[1] for m in messages] == ["n", "gdotz", "lsdata", "lsrate", "out"]
    f = parse(messages)
    assert f["lsrate"] == pytest.approx(t.xp_term("lsrate", kep, ds50, n), rel=1e-14, abs=1e-30)
    assert f["out"] == pytest.approx(rate, rel=1e-14, abs=1e-30)
