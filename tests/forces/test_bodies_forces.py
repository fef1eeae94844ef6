"""Sun and Moon positions, third-body accelerations, solar radiation pressure with the Earth's
shadow, solid tides and CelestialBody, against independent references: ERFA's epv00 and moon98
with its precession matrix, the DE421 ephemeris read by jplephem, mpmath, a circle-overlap area and
a numerical gradient of the tidal potential written here."""

import json
import math
import os
import shutil
import subprocess
import sys

import de421
import erfa
import mpmath
import numpy as np
import pytest
from jplephem.ephem import Ephemeris

from norvane import bodies
from norvane.bodies import Moon, Sun
from norvane.elements import CartesianVector
from norvane.enums import CelestialBody, EarthGravityModel, PerformancePriority, TimeSystem
from norvane.time import ModifiedJulianDate
from support.paths import DATA, ROOT
from support.processes import run_python

AU_KM = 149597870.7
SUN_MU = 132712440041.27942
MOON_MU = 4902.80011845755
EARTH_RADIUS = 6378.136
SUN_RADIUS = 695700.0


@pytest.fixture(scope="module")
def kernel():
    return Ephemeris(de421)


def de421_geocentric(kernel, body, jd_tdb):
    """Geocentric Sun (10) or Moon (301) position of DE421 in the ICRF [km]."""
    moon = kernel.position("moon", jd_tdb).ravel()  # the package's Moon is already geocentric
    if body == 301:
        return moon
    earth = kernel.position("earthmoon", jd_tdb).ravel() - kernel.earth_share * moon
    return kernel.position("sun", jd_tdb).ravel() - earth


def angle_deg(a, b):
    return math.degrees(math.acos(min(1.0, float(np.dot(a, b) / np.linalg.norm(a) / np.linalg.norm(b)))))


def vec(v):
    return np.array([v.x, v.y, v.z])


# The series are short: they promise about 0.015 degrees and 15000 km for the Sun, and (the
# main term of each argument only) about 3 degrees and 8000 km for the Moon, from 1975 to 2035.
# A wrong frame, time scale, sign or unit is off by far more.
SERIES = [
    ("sun", Sun, 10, lambda mjd: -erfa.epv00(2400000.5, mjd)[0][0] * AU_KM, 0.015, 15000.0),
    ("moon", Moon, 301, lambda mjd: erfa.moon98(2400000.5, mjd)[0] * AU_KM, 3.0, 8000.0),
]


@pytest.mark.parametrize("name, body, code, erfa_model, degrees, km", SERIES, ids=[s[0] for s in SERIES])
def test_series_against_erfa_and_de421(kernel, name, body, code, erfa_model, degrees, km):
    for mjd in np.linspace(42413.0, 64328.0, 181):  # 1975 to 2035, negative and positive d
        epoch = ModifiedJulianDate.from_float(float(mjd), TimeSystem.TT)
        # Both references are in the GCRS; the series are referred to the mean equator and
        # equinox of date.
        to_mean_of_date = erfa.pmat06(2400000.5, mjd)
        for reference in (erfa_model(mjd), de421_geocentric(kernel, code, 2400000.5 + mjd)):
            expected = to_mean_of_date @ reference
            for priority in (PerformancePriority.Balanced, PerformancePriority.Speed):
                got = vec(body.get_position_at_epoch(epoch, priority))
                assert angle_deg(got, expected) < degrees
                assert abs(np.linalg.norm(got) - np.linalg.norm(expected)) < km


def test_sun_series_at_j2000():
    """At d = 0 the series reduces to its constant terms (J2000 in TT: MJD 51544.5)."""
    m = math.radians(357.528)
    lam = math.radians(280.46 + 1.915 * math.sin(m) + 0.02 * math.sin(2 * m))
    r = AU_KM * (1.00014 - 0.01671 * math.cos(m) - 0.00014 * math.cos(2 * m))
    eps = math.radians(23.439)
    expected = r * np.array([math.cos(lam), math.cos(eps) * math.sin(lam), math.sin(eps) * math.sin(lam)])
    got = vec(
        Sun.get_position_at_epoch(
            ModifiedJulianDate(51544, 43_200_000_000_000, TimeSystem.TT), PerformancePriority.Balanced
        )
    )
    np.testing.assert_allclose(got, expected, rtol=1e-12)


def test_utc_epoch_is_converted_to_tt():
    """A UTC epoch gives the series value of the same instant in TT (64.184 s later in 2000)."""
    utc = ModifiedJulianDate(51544, 0, TimeSystem.UTC)
    tt = ModifiedJulianDate(51544, 64_184_000_000, TimeSystem.TT)
    for body in (Sun, Moon):
        assert vec(body.get_position_at_epoch(utc, PerformancePriority.Speed)) == pytest.approx(
            vec(body.get_position_at_epoch(tt, PerformancePriority.Speed)), abs=1e-6
        )


def test_precision_without_table_gives_none_and_series_still_answer():
    """The fixture directory of this process holds no Sun or Moon table."""
    epoch = ModifiedJulianDate(58800, 0, TimeSystem.UTC)
    for body in (Sun, Moon):
        assert body.get_position_at_epoch(epoch, PerformancePriority.Precision) is None
        assert body.get_state_at_epoch(epoch) is None
        assert body.get_position_at_epoch(epoch, PerformancePriority.Balanced) is not None
    assert CelestialBody.Sun.get_position_at_epoch(epoch, PerformancePriority.Precision) is None


TABLE_QUERY = """
import json
from norvane.bodies import Sun, Moon
from norvane.enums import CelestialBody, PerformancePriority, ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate

out = {}
for name, body in (("sun", Sun), ("moon", Moon)):
    rows = []
    # knots at 00:00 TDB fall near 23:58:51 UTC; these are mid-knot and near-knot epochs
    for days, ns in ((58500, 0), (58600, 43_200_000_000_000), (58700, 21_600_000_000_000),
                     (58800, 80_000_000_000_000)):
        epoch = ModifiedJulianDate(days, ns, TimeSystem.UTC)
        state = body.get_state_at_epoch(epoch)
        j2000 = state.to_reference_frame(ReferenceFrame.J2000, PerformancePriority.Precision)
        p = body.get_position_at_epoch(epoch, PerformancePriority.Precision)
        rows.append({"mjd_utc": days + ns / 8.64e13, "teme": [p.x, p.y, p.z],
                     "state_teme": [state.position.x, state.position.y, state.position.z],
                     "j2000": [j2000.position.x, j2000.position.y, j2000.position.z],
                     "frame": str(state.reference_frame)})
    after = ModifiedJulianDate(59200, 0, TimeSystem.UTC)
    # Before the first record, just after the last one, in 2020 and in 2025.
    outside = [ModifiedJulianDate(58480, 0, TimeSystem.UTC), ModifiedJulianDate(58845, 0, TimeSystem.UTC), after,
               ModifiedJulianDate(60676, 0, TimeSystem.UTC)]
    out[name] = {"rows": rows, "state_after": body.get_state_at_epoch(after) is None,
                 "precision_outside": [body.get_position_at_epoch(t, PerformancePriority.Precision) for t in outside]
                                      + [CelestialBody.Sun.get_position_at_epoch(t, PerformancePriority.Precision)
                                         for t in outside if name == "sun"],
                 "series_after": body.get_position_at_epoch(after, PerformancePriority.Balanced) is not None}
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def table_answers():
    env = {"NORVANE_ASSET_DIRECTORY": os.path.join(DATA, "datadir")}
    return json.loads(run_python(TABLE_QUERY, env=env).stdout)


@pytest.mark.parametrize("name, code, km", [("sun", 10, 5.0), ("moon", 301, 5.0)])
def test_tables_against_de421(table_answers, kernel, name, code, km):
    """The sample tables are DE421 vectors: interpolated and turned back to J2000, they match
    DE421 within the interpolation and frame-chain error (a few km), and the Precision position
    is the table state's position."""
    answer = table_answers[name]
    for row in answer["rows"]:
        assert row["frame"] == "TEME"
        assert row["teme"] == row["state_teme"]
        whole = math.floor(row["mjd_utc"])
        tai1, tai2 = erfa.utctai(2400000.5 + whole, row["mjd_utc"] - whole)
        tt1, tt2 = erfa.taitt(tai1, tai2)
        expected = de421_geocentric(kernel, code, tt1 + tt2)  # TDB - TT < 2 ms, under 0.1 km here
        assert np.linalg.norm(np.array(row["j2000"]) - expected) < km


@pytest.mark.parametrize("name", ["sun", "moon"])
def test_tables_outside_their_span(table_answers, name):
    answer = table_answers[name]
    assert answer["state_after"]  # None after the last record
    # No value outside the span, rather than the nearest record passed off as one.
    assert answer["precision_outside"] == [None] * (8 if name == "sun" else 4)
    assert answer["series_after"]


BEYOND_TABLES = """
import json, logging, math
messages = []


class Records(logging.Handler):
    def emit(self, record):
        messages.append(record.getMessage())


logging.getLogger("norvane").setLevel(logging.DEBUG)
logging.getLogger("norvane").addHandler(Records())
from norvane import propagation
from norvane.bodies import Satellite
from norvane.elements import CartesianState, CartesianVector
from norvane.enums import EphemerisSource, PerformancePriority, ReferenceFrame, TimeSystem
from norvane.time import ModifiedJulianDate, TimeSpan

# A GEO orbit, where the Sun and Moon pull hardest against the Earth's field, over 1.5 days from
# after the last record of the sample tables to near the end of the EOP fixture.
START = ModifiedJulianDate(58845, 8_640_000_000_000, TimeSystem.UTC)
speed = math.sqrt(398600.4415 / 42164.0)
state = CartesianState(START, ReferenceFrame.TEME, CartesianVector(42164.0, 0.0, 0.0),
                       CartesianVector(0.0, speed * math.cos(0.2), speed * math.sin(0.2)))
satellite = Satellite()
satellite.id = "geo"
out = {}
for source in ("Horizons", "Analytical"):
    settings = propagation.IntegratorSettings(PerformancePriority.Precision)
    forces = settings.force_model
    forces.ephemeris_source = getattr(EphemerisSource, source)
    settings.force_model = forces
    end = propagation.Integrator(settings).get_state_at_epoch(START + TimeSpan.from_seconds(1.5 * 86400.0), state,
                                                              satellite)
    out[source] = [end.position.x, end.position.y, end.position.z]
out["log"] = [m for m in messages if "table" in m]
print(json.dumps(out))
"""


def test_force_model_uses_the_series_beyond_the_tables(tmp_path):
    fixture = os.path.join(DATA, "datadir")
    beyond = json.loads(run_python(BEYOND_TABLES, env={"NORVANE_ASSET_DIRECTORY": fixture}).stdout)
    # The tabulated source beyond the tables is the analytic source, not the last records.
    assert beyond["Horizons"] == beyond["Analytical"]
    span = "(2019-01-02T23:58:50.816023135Z to 2019-12-27T23:58:50.816219576Z)"
    assert beyond["log"] == [
        f"{body} position at 2019-12-28T02:24:00.000000000Z lies outside the {body} table {span}; the force model "
        f"uses the analytic {body} series outside the table (reported once)"
        for body in ("Sun", "Moon")
    ]

    # The reference: DE421 tables that cover the window, written by the script that wrote the samples.
    shutil.copytree(fixture, tmp_path, dirs_exist_ok=True)
    subprocess.run(
        [
            sys.executable,
            os.path.join(ROOT, "scripts", "make_body_tables.py"),
            str(tmp_path),
            "--start",
            "2019-12-01",
            "--days",
            "40",
        ],
        check=True,
        timeout=120,
    )
    covered = json.loads(run_python(BEYOND_TABLES, env={"NORVANE_ASSET_DIRECTORY": str(tmp_path)}).stdout)
    assert covered["log"] == []
    # The series' errors (0.015 degrees for the Sun, a few degrees for the Moon) move this orbit by
    # well under 2 km in 1.5 days; without the Sun and Moon it ends 18 km away.
    assert np.linalg.norm(np.subtract(beyond["Horizons"], covered["Horizons"])) < 2.0


def battin_reference(mu, r, s):
    """-mu ((r - s)/|r - s|^3 + s/|s|^3) with 50 digits, where the two terms' cancellation is harmless."""
    mpmath.mp.dps = 50
    r = [mpmath.mpf(x) for x in r]
    s = [mpmath.mpf(x) for x in s]
    d = [a - b for a, b in zip(r, s)]
    nd = mpmath.sqrt(sum(x * x for x in d)) ** 3
    ns = mpmath.sqrt(sum(x * x for x in s)) ** 3
    return np.array([float(-mu * (a / nd + b / ns)) for a, b in zip(d, s)])


# LEO and GEO against the Sun and the Moon, a satellite beyond the Moon, one near the Moon.
THIRD_BODY_CASES = [
    (SUN_MU, (6778.0, 1200.0, -300.0), (1.3e8, -6.5e7, -2.8e7)),
    (SUN_MU, (42164.0, 10.0, 5.0), (-2.6e7, 1.33e8, 5.8e7)),
    (MOON_MU, (-3100.0, -4200.0, -4100.0), (3.6e5, 1.2e5, 4.0e4)),
    (MOON_MU, (5.0e5, 1.0e5, -2.0e4), (3.6e5, 1.2e5, 4.0e4)),
    (MOON_MU, (3.59e5, 1.21e5, 4.0e4), (3.6e5, 1.2e5, 4.0e4)),
]


@pytest.mark.parametrize("mu, r, s", THIRD_BODY_CASES)
def test_third_body_matches_high_precision_difference(mu, r, s):
    expected = battin_reference(mu, r, s)
    scale = np.linalg.norm(expected)
    got = np.array(bodies.acceleration_third_body(r, s, mu))
    assert np.linalg.norm(got - expected) < 1e-13 * scale
    body = CelestialBody.Sun if mu == SUN_MU else CelestialBody.Moon
    through_enum = vec(body.get_third_body_acceleration(CartesianVector(*r), CartesianVector(*s)))
    assert np.linalg.norm(through_enum - expected) < 1e-13 * scale


def test_third_body_degenerate_positions():
    s = (1.3e8, -6.5e7, -2.8e7)
    assert bodies.acceleration_third_body(s, s, SUN_MU) == (0.0, 0.0, 0.0)
    assert bodies.acceleration_third_body((0.0, 0.0, 0.0), s, SUN_MU) == (0.0, 0.0, 0.0)
    at = CartesianVector(*s)
    assert vec(CelestialBody.Moon.get_third_body_acceleration(at, at)).tolist() == [0.0, 0.0, 0.0]


def srp(r, s, shadow=True, cr=1.2, am=0.01):
    return vec(Sun.get_srp_acceleration_with_shadow(CartesianVector(*r), CartesianVector(*s), cr, am, shadow))


SUN = np.array([AU_KM, 0.0, 0.0])


def test_srp_worked_example_and_direction():
    """cr = 1.2, A/m = 0.01 m^2/kg at 1 AU, lit: 4.5e-6 x 1.2 x 0.01 x 0.001 = 5.4e-11 km/s^2."""
    r = np.array([0.0, 7000.0, 0.0]) + SUN * 0.0  # off the Sun-Earth line, lit
    s = r + np.array([AU_KM, 0.0, 0.0])
    for a in (
        srp(r, s),
        srp(r, s, shadow=False),
        vec(Sun.get_srp_acceleration(CartesianVector(*r), CartesianVector(*s), 1.2, 0.01)),
    ):
        assert np.linalg.norm(a) == pytest.approx(5.4e-11, rel=1e-12)
        assert a / np.linalg.norm(a) == pytest.approx([-1.0, 0.0, 0.0])  # away from the Sun


def test_srp_lit_umbra_and_degenerate_cases():
    sun_side = np.array([7000.0, 0.0, 0.0])
    assert np.array_equal(srp(sun_side, SUN), srp(sun_side, SUN, shadow=False))
    assert srp(-sun_side, SUN).tolist() == [0.0, 0.0, 0.0]  # behind the Earth, theta = 0
    assert srp(-sun_side, SUN, shadow=False)[0] < 0.0
    surface = np.array([0.0, EARTH_RADIUS, 0.0])
    assert srp(surface, SUN).tolist() == [0.0, 0.0, 0.0]
    assert np.linalg.norm(srp(surface, SUN, shadow=False)) > 0.0
    assert srp(SUN, SUN).tolist() == [0.0, 0.0, 0.0]  # at the Sun
    assert srp(SUN + [1000.0, 0, 0], SUN).tolist() == [0.0, 0.0, 0.0]  # inside the Sun
    # A Sun at the origin casts no shadow: lit, as without the shadow.
    inside = np.array([100.0, 0.0, 0.0])
    assert np.array_equal(srp(inside, np.zeros(3)), srp(inside, np.zeros(3), shadow=False))


def overlap_area(d, r1, r2):
    """Area common to two discs of radii r1, r2 whose centres are d apart."""
    if d >= r1 + r2:
        return 0.0
    if d <= abs(r1 - r2):
        return math.pi * min(r1, r2) ** 2
    lens = math.sqrt((-d + r1 + r2) * (d + r1 - r2) * (d - r1 + r2) * (d + r1 + r2))
    return (
        r1 * r1 * math.acos((d * d + r1 * r1 - r2 * r2) / (2 * d * r1))
        + r2 * r2 * math.acos((d * d + r2 * r2 - r1 * r1) / (2 * d * r2))
        - 0.5 * lens
    )


def test_shadow_fraction_matches_disc_overlap():
    """Across the penumbra of a GEO satellite the lit fraction (the shadowed over the unshadowed
    acceleration) is 1 minus the overlap of the apparent discs over the solar disc, and runs
    continuously from 1 to 0."""
    radius = 42164.0
    fractions = []
    half_width = math.degrees(math.asin(EARTH_RADIUS / radius)) + 0.6
    # umbra to lit across one edge of the penumbra, in steps of 0.001 degrees
    for offset in np.linspace(half_width - 1.2, half_width, 1201):
        angle = math.radians(180.0 + offset)  # near the anti-Sun direction
        r = radius * np.array([math.cos(angle), math.sin(angle), 0.0])
        to_sun = SUN - r
        distance = np.linalg.norm(to_sun)
        theta = math.acos(np.dot(-r, to_sun) / (radius * distance))
        a_sun = math.asin(SUN_RADIUS / distance)
        a_earth = math.asin(EARTH_RADIUS / radius)
        expected = 1.0 - overlap_area(theta, a_sun, a_earth) / (math.pi * a_sun**2)
        lit = srp(r, SUN)
        full = srp(r, SUN, shadow=False)
        got = np.linalg.norm(lit) / np.linalg.norm(full)
        assert got == pytest.approx(expected, abs=1e-9)
        fractions.append(got)
    assert min(fractions) == 0.0 and max(fractions) == 1.0
    assert any(0.01 < f < 0.99 for f in fractions)
    assert max(np.abs(np.diff(fractions))) < 0.02  # no jump at the umbra or penumbra edges


def rotation_z(angle):
    """Maps inertial vectors to a frame turned by `angle` about z."""
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[c, s, 0.0], [-s, c, 0.0], [0.0, 0.0, 1.0]])


def normalised_p2(m, sin_phi):
    cos_phi = math.sqrt(max(0.0, 1.0 - sin_phi * sin_phi))
    return [
        math.sqrt(5.0) * 0.5 * (3 * sin_phi**2 - 1),
        math.sqrt(15.0) * sin_phi * cos_phi,
        math.sqrt(15.0) * 0.5 * cos_phi**2,
    ][m]


def tidal_potential(p_fixed, bodies_fixed, radius, mu):
    """Degree-2 potential of the tidal coefficient changes (IERS 2010 eq. 6.6, step 1) at a
    body-fixed point, from the body-fixed Sun and Moon."""
    love = [0.30190, 0.29830, 0.3010299956639812]
    dc, ds = np.zeros(3), np.zeros(3)
    for position, body_mu in bodies_fixed:
        dist = np.linalg.norm(position)
        lon = math.atan2(position[1], position[0])
        for m in range(3):
            term = love[m] / 5.0 * body_mu / mu * (radius / dist) ** 3 * normalised_p2(m, position[2] / dist)
            dc[m] += term * math.cos(m * lon)
            ds[m] += term * math.sin(m * lon)
    r = np.linalg.norm(p_fixed)
    lon = math.atan2(p_fixed[1], p_fixed[0])
    total = sum(
        normalised_p2(m, p_fixed[2] / r) * (dc[m] * math.cos(m * lon) + ds[m] * math.sin(m * lon)) for m in range(3)
    )
    return mu / r * (radius / r) ** 2 * total


TIDE_SUN = np.array([1.2e8, -7.1e7, 3.0e7])
TIDE_MOON = np.array([-2.1e5, 3.0e5, -1.1e5])


@pytest.mark.parametrize(
    "position", [(6778.0, 1200.0, -300.0), (150.0, -420.0, 7050.0), (-3100.0, -4200.0, -4100.0), (26560.0, 0.0, 5000.0)]
)
@pytest.mark.parametrize("angle", [0.0, math.pi / 2, 2.1])
def test_tide_matches_numerical_gradient(position, angle):
    """The acceleration is the gradient of the tidal potential, with the rotation taken as the
    inertial-to-body-fixed matrix its docstring names (a 90 degree turn about z with Sun and
    Moon off the axes tells the two directions apart)."""
    rotation = rotation_z(angle)
    earth = EarthGravityModel.EGM2008.earth_model()
    radius, mu = earth.equatorial_radius, earth.mu
    fixed_bodies = [(rotation @ TIDE_SUN, SUN_MU), (rotation @ TIDE_MOON, MOON_MU)]
    p = np.array(position)
    step = 1e-3
    gradient = np.zeros(3)
    for i in range(3):
        e = np.zeros(3)
        e[i] = step
        gradient[i] = (
            tidal_potential(rotation @ (p + e), fixed_bodies, radius, mu)
            - tidal_potential(rotation @ (p - e), fixed_bodies, radius, mu)
        ) / (2 * step)
    got = np.array(
        bodies.solid_earth_tide_acceleration(
            tuple(p),
            tuple(TIDE_SUN),
            tuple(TIDE_MOON),
            tuple(map(tuple, rotation)),
            EarthGravityModel.EGM2008,
            SUN_MU,
            MOON_MU,
        )
    )
    assert np.linalg.norm(got - gradient) < 1e-7 * np.linalg.norm(gradient)
    assert np.linalg.norm(got) > 1e-12  # a real tide, tens of nm/s^2 in LEO


def test_tide_close_to_uniform_love_number_closed_form():
    """With nearly equal Love numbers the tide is close to k2 GM_b R^5 / (d^3 r^4) times the
    gradient of P2(cos psi) form; 0.3 stands in for all three within about 1 %."""
    p = np.array([6778.0, 1200.0, -300.0])
    identity = np.eye(3)
    expected = np.zeros(3)
    radius = EarthGravityModel.EGM96.earth_model().equatorial_radius
    for body, body_mu in ((TIDE_SUN, SUN_MU), (TIDE_MOON, MOON_MU)):

        def potential(x):
            r, d = np.linalg.norm(x), np.linalg.norm(body)
            cos_psi = np.dot(x, body) / (r * d)
            return 0.3 * body_mu * radius**5 / (d**3 * r**3) * 0.5 * (3 * cos_psi**2 - 1)

        for i in range(3):
            e = np.zeros(3)
            e[i] = 1e-3
            expected[i] += (potential(p + e) - potential(p - e)) / 2e-3
    got = np.array(
        bodies.solid_earth_tide_acceleration(
            tuple(p),
            tuple(TIDE_SUN),
            tuple(TIDE_MOON),
            tuple(map(tuple, identity)),
            EarthGravityModel.EGM96,
            SUN_MU,
            MOON_MU,
        )
    )
    assert np.linalg.norm(got - expected) < 0.01 * np.linalg.norm(expected)


def test_tide_degenerate_geometry():
    identity = tuple(map(tuple, np.eye(3)))
    call = bodies.solid_earth_tide_acceleration
    assert call(
        (0.0, 0.0, 0.0), tuple(TIDE_SUN), tuple(TIDE_MOON), identity, EarthGravityModel.EGM96, SUN_MU, MOON_MU
    ) == (0.0, 0.0, 0.0)
    assert call((7000.0, 0.0, 0.0), tuple(TIDE_SUN), tuple(TIDE_MOON), identity, EarthGravityModel.EGM96, 0.0, 0.0) == (
        0.0,
        0.0,
        0.0,
    )
    polar = call(
        (0.0, 0.0, 7000.0), tuple(TIDE_SUN), tuple(TIDE_MOON), identity, EarthGravityModel.EGM96, SUN_MU, MOON_MU
    )
    assert polar[0] == 0.0 and polar[1] == 0.0 and polar[2] != 0.0


def test_celestial_body_members():
    assert [CelestialBody.Earth.get_name(), CelestialBody.Sun.get_name(), str(CelestialBody.Moon)] == [
        "Earth",
        "Sun",
        "Moon",
    ]
    assert repr(CelestialBody.Moon) == "CelestialBody('Moon')"
    assert [b.equatorial_radius() for b in (CelestialBody.Earth, CelestialBody.Sun, CelestialBody.Moon)] == [
        6378.136,
        695700.0,
        1737.4,
    ]
    assert CelestialBody.Sun == CelestialBody.Sun and CelestialBody.Sun != CelestialBody.Moon
    with pytest.raises(TypeError):
        hash(CelestialBody.Sun)
    assert not hasattr(CelestialBody.Sun, "get_value")
    epoch = ModifiedJulianDate(58800, 0, TimeSystem.UTC)
    for priority in (PerformancePriority.Precision, PerformancePriority.Speed):
        assert vec(CelestialBody.Earth.get_position_at_epoch(epoch, priority)).tolist() == [0.0, 0.0, 0.0]
    assert (
        vec(CelestialBody.Moon.get_position_at_epoch(epoch, PerformancePriority.Balanced)).tolist()
        == vec(Moon.get_position_at_epoch(epoch, PerformancePriority.Balanced)).tolist()
    )


def test_argument_errors_name_the_argument():
    epoch = ModifiedJulianDate(58800, 0, TimeSystem.UTC)
    with pytest.raises(TypeError, match="epoch"):
        CelestialBody.Sun.get_position_at_epoch(1.0, 2)  # the first failing argument is reported
    with pytest.raises(TypeError, match="priority"):
        CelestialBody.Sun.get_position_at_epoch(epoch, 0)
    with pytest.raises(TypeError, match="position_third_body"):
        CelestialBody.Sun.get_third_body_acceleration(CartesianVector(1.0, 0.0, 0.0), (1.0, 2.0, 3.0))
    with pytest.raises(TypeError, match="priority"):
        Sun.get_position_at_epoch(epoch=epoch, priority="Precision")
    with pytest.raises(TypeError, match="position_sat"):
        bodies.acceleration_third_body([7000.0, 0.0, 0.0], (1.0, 2.0, 3.0), 1.0)
    with pytest.raises(TypeError, match="inertial_to_body_fixed"):
        bodies.solid_earth_tide_acceleration(
            (7000.0, 0.0, 0.0),
            (1.0, 2.0, 3.0),
            (1.0, 2.0, 3.0),
            ((1.0, 0.0, 0.0), (0.0, 1.0, 0.0)),
            EarthGravityModel.EGM96,
            1.0,
            1.0,
        )
    with pytest.raises(TypeError, match="use_shadow"):
        Sun.get_srp_acceleration_with_shadow(
            CartesianVector(1.0, 0.0, 0.0), CartesianVector(2.0, 0.0, 0.0), 1.0, 1.0, None
        )


@pytest.mark.parametrize(
    "function, signature",
    [
        (bodies.acceleration_third_body, "(position_sat, position_third_body, mu_third_body)"),
        (
            bodies.solid_earth_tide_acceleration,
            "(position, sun_position, moon_position, inertial_to_body_fixed, earth_model, mu_sun, mu_moon)",
        ),
        (Sun.get_state_at_epoch, "(epoch)"),
        (Moon.get_state_at_epoch, "(epoch)"),
        (Sun.get_position_at_epoch, "(epoch, priority)"),
        (Moon.get_position_at_epoch, "(epoch, priority)"),
        (Sun.get_srp_acceleration, "(position_sat, position_sun, cr, area_mass_ratio)"),
        (Sun.get_srp_acceleration_with_shadow, "(position_sat, position_sun, cr, area_mass_ratio, use_shadow)"),
    ],
)
def test_text_signatures(function, signature):
    assert function.__text_signature__ == signature


def test_sun_and_moon_have_no_instances():
    for cls in (Sun, Moon):
        with pytest.raises(TypeError):
            cls()
