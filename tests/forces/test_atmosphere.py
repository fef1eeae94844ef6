"""norvane.bodies.AtmosphereModel: the density models behind drag, at the altitude-only context
(no epoch, no positions, quiet space weather), checked against pymsis for NRLMSISE-00."""

import math

import numpy as np
import pymsis
import pytest

from norvane.bodies import AtmosphereModel
from norvane.elements import CartesianVector

FACTORIES = [
    (AtmosphereModel.exponential, "Exponential"),
    (AtmosphereModel.nrlmsise00, "NRLMSISE00"),
    (AtmosphereModel.jacchia_bowman_2008, "JacchiaBowman2008"),
]


@pytest.mark.parametrize("factory, name", FACTORIES)
def test_name_repr_and_read_only(factory, name):
    model = factory()
    assert model.name == name
    assert repr(model) == f"AtmosphereModel(name={name})"
    assert factory() is not model and factory().name == name
    with pytest.raises(AttributeError):
        model.name = "x"
    with pytest.raises(TypeError):
        AtmosphereModel()


def test_nrlmsise00_altitude_only_matches_pymsis():
    # The altitude-only context: day 172 at 12:00 UT, longitude 0 so local solar time 12 h,
    # F10.7 = 81-day mean = 150, every ap 4.
    alts = np.concatenate([np.linspace(-2.0, 1450.0, 300), [72.4, 72.6, 120.0, 300.0]])
    date = np.datetime64("2003-06-21T12:00")
    want = pymsis.calculate(
        np.full(alts.size, date),
        np.zeros(alts.size),
        np.zeros(alts.size),
        alts,
        np.full(alts.size, 150.0),
        np.full(alts.size, 150.0),
        np.full((alts.size, 7), 4.0),
        version=0,
        geomagnetic_activity=-1,
    )[:, pymsis.Variable.MASS_DENSITY]
    model = AtmosphereModel.nrlmsise00()
    got = np.array([model.density(float(h)) for h in alts])
    # pymsis computes in single precision; its rounding grows with the hydrostatic exponent.
    tolerance = 1e-5 + 3e-6 * np.abs(np.log(want / 1.225))
    assert np.all(np.abs(got / want - 1.0) < tolerance)


@pytest.mark.parametrize(
    "altitude, density",
    [(400.0, 3.725e-12), (-5.0, 1.225), (999.9, 5.245e-15 * math.exp(-99.9 / 181.05)), (1000.0, 0.0)],
)
def test_exponential_bands(altitude, density):
    assert AtmosphereModel.exponential().density(altitude) == pytest.approx(density, rel=1e-15)


@pytest.mark.parametrize(
    "factory, top", [(AtmosphereModel.nrlmsise00, 1500.0), (AtmosphereModel.jacchia_bowman_2008, 2500.0)]
)
def test_altitude_range(factory, top):
    model = factory()
    assert model.density(top + 0.001) == 0.0
    assert 0.0 < model.density(top - 1.0) < 1e-13


@pytest.mark.parametrize("factory, name", FACTORIES)
def test_drag_acceleration(factory, name):
    model = factory()
    v = CartesianVector(7.2, -0.5, 1.1)
    a = model.drag_acceleration(400.0, v, 2.2, 0.02)
    rho = model.density(400.0)
    speed = math.sqrt(7.2**2 + 0.5**2 + 1.1**2)
    k = -0.5 * rho * 2.2 * 0.02 * speed * 1000.0
    assert (a.x, a.y, a.z) == pytest.approx((k * 7.2, k * -0.5, k * 1.1), rel=1e-14)
    zero = model.drag_acceleration(400.0, CartesianVector(0.0, 0.0, 0.0), 2.2, 0.02)
    assert (zero.x, zero.y, zero.z) == (0.0, 0.0, 0.0)
    above = model.drag_acceleration(3000.0, v, 2.2, 0.02)
    assert (above.x, above.y, above.z) == (0.0, 0.0, 0.0)


HARRIS_PRIESTER = "DragModel.HarrisPriester is not available: its 50 x 15 Harris-Priester density table is not supplied"


def test_harris_priester_is_refused_naming_its_missing_table():
    with pytest.raises(NotImplementedError) as refused:
        AtmosphereModel.harris_priester()
    assert str(refused.value) == HARRIS_PRIESTER
    # Callers that catch the propagation paths' RuntimeError catch this one too.
    assert isinstance(refused.value, RuntimeError)


def test_arguments_are_checked():
    model = AtmosphereModel.exponential()
    with pytest.raises(TypeError, match="velocity_rel"):
        model.drag_acceleration(400.0, [7.0, 0.0, 0.0], 2.2, 0.02)
    with pytest.raises(TypeError, match="altitude"):
        model.density("400")
    assert model.density(altitude=400.0) == 3.725e-12
