"""Earth gravity models and the gravity functions of norvane.bodies, against an independent
high-precision spherical-harmonic sum (tests/support/gravity_reference.py) and closed forms."""

import math
import os
import random
import subprocess
import sys

import numpy as np
import pytest

from norvane import bodies
from norvane.bodies import Earth, EarthModel
from norvane.enums import EarthGravityModel
from support import gravity_reference

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
IDENTITY = ((1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0))

# model, .gfc file, the table's mu and radius (the ones the recursion uses)
FIELDS = {
    "EGM96": (EarthGravityModel.EGM96, "EGM96_120.gfc", 398600.4415, 6378.1363),
    "EGM2008": (EarthGravityModel.EGM2008, "EGM2008_120.gfc", 398600.4415, 6378.136),
}

# LEO, a near-polar point, a point on the body-fixed polar axis, a low point over the
# southern hemisphere and GEO.
POSITIONS = [
    (6778.0, 1200.0, -300.0),
    (150.0, -420.0, 7050.0),
    (0.0, 0.0, -6900.0),
    (-3100.0, -4200.0, -4100.0),
    (42164.0 * math.cos(1.1), 42164.0 * math.sin(1.1), 12.0),
]


def rotation_z(angle):
    """Passive rotation about z: maps inertial vectors to a frame turned by `angle`."""
    c, s = math.cos(angle), math.sin(angle)
    return ((c, s, 0.0), (-s, c, 0.0), (0.0, 0.0, 1.0))


def generic_rotation():
    a, b, c = 0.7, -0.4, 2.3
    rz = np.array(rotation_z(a))
    rx = np.array([[1, 0, 0], [0, math.cos(b), math.sin(b)], [0, -math.sin(b), math.cos(b)]])
    rz2 = np.array(rotation_z(c))
    return tuple(tuple(float(v) for v in row) for row in rz2 @ rx @ rz)


def central(position, mu):
    return mu / float(np.dot(position, position))


@pytest.fixture(scope="module")
def normalised_terms():
    return {name: gravity_reference.read_normalised(file_name, 36) for name, (_, file_name, _, _) in FIELDS.items()}


@pytest.mark.parametrize("name", sorted(FIELDS))
@pytest.mark.parametrize("rotation_name", ["identity", "quarter_turn_z", "generic"])
@pytest.mark.parametrize("degree", [2, 7, 36])
def test_harmonics_match_independent_sum(normalised_terms, name, rotation_name, degree):
    model, _, mu, radius = FIELDS[name]
    rotation = {"identity": IDENTITY, "quarter_turn_z": rotation_z(math.pi / 2), "generic": generic_rotation()}[
        rotation_name
    ]
    m = np.array(rotation)
    for position in POSITIONS if degree == 36 else POSITIONS[:3]:
        body_fixed = m @ np.array(position)
        expected = m.T @ np.array(
            gravity_reference.acceleration(normalised_terms[name], degree, mu, radius, body_fixed)
        )
        got = np.array(bodies.acceleration_spherical_harmonics(position, rotation, model, degree))
        assert np.max(np.abs(got - expected)) <= 1e-15 * central(position, mu), (position, got - expected)


def test_quarter_turn_applies_the_matrix_from_inertial_to_body_fixed():
    # C22 and S22 make the field differ under a quarter turn: rotating the position into the
    # body-fixed frame by M and the result back by M^T must equal the evaluation there.
    position = (6778.0, 1200.0, -300.0)
    m = np.array(rotation_z(math.pi / 2))
    turned = bodies.acceleration_spherical_harmonics(position, rotation_z(math.pi / 2), EarthGravityModel.EGM96, 8)
    body = bodies.acceleration_spherical_harmonics(tuple(m @ position), IDENTITY, EarthGravityModel.EGM96, 8)
    np.testing.assert_allclose(turned, m.T @ np.array(body), rtol=0, atol=1e-18)
    wrong = m @ np.array(
        bodies.acceleration_spherical_harmonics(tuple(m.T @ position), IDENTITY, EarthGravityModel.EGM96, 8)
    )
    assert np.max(np.abs(np.array(turned) - wrong)) > 1e-9


def degree_two_closed_form(position, mu, radius, c20, c21, s21, c22, s22):
    """Gradient of mu R^2 / r^5 [C20 (2z^2 - x^2 - y^2)/2 + 3z (C21 x + S21 y) + 3 (C22 (x^2 - y^2) + 2 S22 x y)]
    plus the point mass; unnormalised coefficients, so C20 = -J2."""
    x, y, z = position
    r2 = x * x + y * y + z * z
    r = math.sqrt(r2)
    q = (
        c20 * (2 * z * z - x * x - y * y) / 2
        + 3 * z * (c21 * x + s21 * y)
        + 3 * (c22 * (x * x - y * y) + 2 * s22 * x * y)
    )
    dq = np.array(
        [
            -c20 * x + 3 * z * c21 + 6 * (c22 * x + s22 * y),
            -c20 * y + 3 * z * s21 + 6 * (-c22 * y + s22 * x),
            2 * c20 * z + 3 * (c21 * x + s21 * y),
        ]
    )
    k = mu * radius * radius
    return k * (dq / r**5 - 5 * q * np.array(position) / r**7) - mu * np.array(position) / r**3


@pytest.mark.parametrize("name", sorted(FIELDS))
def test_degree_two_equals_j2_closed_form(normalised_terms, name):
    model, _, mu, radius = FIELDS[name]

    def unnormalised(n, m):
        f = math.sqrt((2 - (m == 0)) * (2 * n + 1) * math.factorial(n - m) / math.factorial(n + m))
        c, s = normalised_terms[name][(n, m)]
        return float(c) * f, float(s) * f

    (c20, _), (c21, s21), (c22, s22) = unnormalised(2, 0), unnormalised(2, 1), unnormalised(2, 2)
    for position in POSITIONS:
        expected = degree_two_closed_form(position, mu, radius, c20, c21, s21, c22, s22)
        got = np.array(bodies.acceleration_spherical_harmonics(position, IDENTITY, model, 2))
        assert np.max(np.abs(got - expected)) <= 1e-15 * central(position, mu)


@pytest.mark.parametrize("degree", [0, 1])
@pytest.mark.parametrize("model", [EarthGravityModel.EGM96, EarthGravityModel.EGM2008, EarthGravityModel.WGS84])
def test_degree_zero_and_one_are_the_point_mass_of_the_table(degree, model):
    mu = 398600.4415  # every evaluated table's GM, WGS84's included (it evaluates EGM96)
    for position in POSITIONS:
        assert bodies.acceleration_spherical_harmonics(
            position, generic_rotation(), model, degree
        ) == bodies.acceleration_point_mass(position, mu)


def test_degree_beyond_the_table_and_wgs84_use_the_whole_egm96_table():
    position, rotation = POSITIONS[0], generic_rotation()
    whole = bodies.acceleration_spherical_harmonics(position, rotation, EarthGravityModel.EGM96, None)
    for model, degree in [
        (EarthGravityModel.EGM96, 36),
        (EarthGravityModel.EGM96, 100),
        (EarthGravityModel.EGM96, 2**32 - 1),
        (EarthGravityModel.WGS84, None),
        (EarthGravityModel.WGS84, 50),
    ]:
        assert bodies.acceleration_spherical_harmonics(position, rotation, model, degree) == whole
    assert bodies.acceleration_spherical_harmonics(position, rotation, EarthGravityModel.EGM96, 35) != whole
    assert bodies.acceleration_spherical_harmonics(position, rotation, EarthGravityModel.EGM2008, None) != whole


def test_degenerate_positions():
    zero = (0.0, 0.0, 0.0)
    assert bodies.acceleration_point_mass(zero, 398600.0) == zero
    assert bodies.acceleration_zonal(zero, 398600.0, 1e-3, -2e-6, -1.6e-6, 6378.0) == zero
    for degree in (None, 1):
        assert bodies.acceleration_spherical_harmonics(zero, IDENTITY, EarthGravityModel.EGM96, degree) == zero
    # Non-finite inputs are not validated: they propagate.
    assert math.isnan(bodies.acceleration_point_mass((math.nan, 1.0, 1.0), 398600.0)[0])


def test_zonal_closed_form_matches_the_zonal_sum():
    mu, j2, j3, j4, radius = 398600.4418, 0.001082629989052, -2.53241e-06, -1.61989e-06, 6378.137
    # Fully normalised zonal coefficients: C_n0 = -J_n / sqrt(2n + 1).
    terms = {(n, 0): (-j / math.sqrt(2 * n + 1), 0.0) for n, j in ((2, j2), (3, j3), (4, j4))}
    for position in POSITIONS:
        expected = gravity_reference.acceleration(terms, 4, mu, radius, position)
        got = bodies.acceleration_zonal(position, mu, j2, j3, j4, radius)
        assert np.max(np.abs(np.array(got) - expected)) <= 1e-15 * central(position, mu)


def test_point_mass():
    x = (3000.0, -4000.0, 12000.0)  # |x| = 13000
    expected = [-2.0 * v / 13000.0**3 for v in x]
    np.testing.assert_allclose(bodies.acceleration_point_mass(x, 2.0), expected, rtol=1e-15)


EARTH_CONSTANTS = {
    # attribute: equatorial_radius, mu, j2, j3, j4, flattening
    "egm_96": (
        6378.1363,
        398600.4415,
        0.00108262668355315,
        -2.53265648533224e-06,
        -1.619621591367e-06,
        1 / 298.257223563,
    ),
    "egm_2008": (6378.136, 398600.4415, 0.0010826358542068, -2.53215306865e-06, -1.61998168565e-06, 1 / 298.257223563),
    "wgs_84": (6378.137, 398600.4418, 0.001082629989052, -2.53241e-06, -1.61989e-06, 1 / 298.257223563),
    "wgs_72": (6378.135, 398600.8, 0.001082616, -2.53881e-06, -1.65597e-06, 1 / 298.26),
}
PROPERTIES = ("equatorial_radius", "mu", "j2", "j3", "j4", "flattening")


@pytest.mark.parametrize("attribute", sorted(EARTH_CONSTANTS))
def test_earth_model_constants(attribute):
    model = getattr(Earth, attribute)
    assert isinstance(model, EarthModel)
    assert model is getattr(Earth, attribute)
    assert tuple(getattr(model, p) for p in PROPERTIES) == EARTH_CONSTANTS[attribute]
    for p in PROPERTIES:
        with pytest.raises(AttributeError):
            setattr(model, p, 1.0)
        with pytest.raises(AttributeError):
            delattr(model, p)


@pytest.mark.parametrize(
    "member, attribute",
    [(EarthGravityModel.EGM96, "egm_96"), (EarthGravityModel.EGM2008, "egm_2008"), (EarthGravityModel.WGS84, "wgs_84")],
)
def test_gravity_model_member_gives_its_earth_model(member, attribute):
    first, second = member.earth_model(), member.earth_model()
    assert first is not second and isinstance(first, EarthModel)
    assert (
        tuple(getattr(first, p) for p in PROPERTIES)
        == tuple(getattr(second, p) for p in PROPERTIES)
        == EARTH_CONSTANTS[attribute]
    )


def test_classes_refuse_construction():
    for cls in (Earth, EarthModel):
        with pytest.raises(TypeError):
            cls()


def test_text_signatures():
    import inspect

    assert str(inspect.signature(bodies.acceleration_point_mass)) == "(position, mu)"
    assert str(inspect.signature(bodies.acceleration_zonal)) == "(position, mu, j2, j3, j4, r_eq)"
    assert (
        str(inspect.signature(bodies.acceleration_spherical_harmonics))
        == "(position_inertial, inertial_to_body_fixed, model, max_degree)"
    )


@pytest.mark.parametrize(
    "args, error, text",
    [
        (
            ([7000.0, 0.0, 0.0], IDENTITY, EarthGravityModel.EGM96, None),
            TypeError,
            "argument 'position_inertial': 'list' object cannot be cast as 'tuple'",
        ),
        (
            ((7000.0, 0.0), IDENTITY, EarthGravityModel.EGM96, None),
            TypeError,
            "argument 'position_inertial': expected tuple of length 3, but got tuple of length 2",
        ),
        (((7000.0, 0.0, 0.0), IDENTITY[:2], EarthGravityModel.EGM96, None), TypeError, "inertial_to_body_fixed"),
        (((7000.0, 0.0, 0.0), IDENTITY, 0, None), TypeError, "argument 'model'"),
        (
            ((7000.0, 0.0, 0.0), IDENTITY, EarthGravityModel.EGM96, -1),
            OverflowError,
            "out of range integral type conversion attempted",
        ),
        (
            ((7000.0, 0.0, 0.0), IDENTITY, EarthGravityModel.EGM96, 2**32),
            OverflowError,
            "out of range integral type conversion attempted",
        ),
        (((7000.0, 0.0, 0.0), IDENTITY, EarthGravityModel.EGM96, 2.0), TypeError, "argument 'max_degree'"),
    ],
)
def test_argument_errors(args, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        bodies.acceleration_spherical_harmonics(*args)


def test_every_argument_is_required():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'max_degree'"):
        bodies.acceleration_spherical_harmonics((7000.0, 0.0, 0.0), IDENTITY, EarthGravityModel.EGM96)
    got = bodies.acceleration_spherical_harmonics(
        position_inertial=(7000.0, 0.0, 0.0),
        inertial_to_body_fixed=IDENTITY,
        model=EarthGravityModel.EGM96,
        max_degree=4,
    )
    assert got == bodies.acceleration_spherical_harmonics((7000.0, 0.0, 0.0), IDENTITY, EarthGravityModel.EGM96, 4)


# The generator of the coefficient sources: it reads outside files, so it is checked to reproduce
# the committed tables and to end every damaged input in a clean refusal.


def run_generator(data_dir, out_dir):
    return subprocess.run(
        [
            sys.executable,
            os.path.join(ROOT, "scripts", "make_gravity_tables.py"),
            "--data",
            str(data_dir),
            "--out",
            str(out_dir),
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_generator_reproduces_the_committed_tables(tmp_path):
    result = run_generator(os.path.join(ROOT, "data", "gravity"), tmp_path)
    assert result.returncode == 0, result.stderr
    for name in ("egm96", "egm2008", "wgs72"):
        generated = (tmp_path / f"{name}_coefficients.cpp").read_text()
        committed = open(os.path.join(ROOT, "src", "forces", "gravity", f"{name}_coefficients.cpp")).read()
        assert generated == committed, name


def test_generator_refuses_damaged_fields_cleanly(tmp_path):
    sys.path.insert(0, os.path.join(ROOT, "scripts"))
    try:
        import make_gravity_tables as generator
    finally:
        sys.path.pop(0)
    source = open(os.path.join(ROOT, "data", "gravity", "EGM96_120.gfc"), encoding="utf-8").read()
    cut = source[: source.index("gfc    36   12")]
    path = tmp_path / "field.gfc"
    path.write_text(cut)
    with pytest.raises(SystemExit, match="no coefficient of degree 36 and order 12"):
        generator.read_gfc(path, 36)
    rng = random.Random(3)
    for _ in range(200):
        data = bytearray(source[:60000].encode())
        for _ in range(rng.randint(1, 8)):
            data[rng.randrange(len(data))] = rng.choice(b"0123456789 .-+eEdgfcx\n\t\x00\xff")
        data = data[: rng.randrange(len(data))] if rng.random() < 0.5 else data
        path.write_bytes(bytes(data))
        try:
            generator.read_gfc(path, 8)
        except SystemExit:
            pass
